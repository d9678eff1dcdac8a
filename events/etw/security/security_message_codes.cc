// The process-wide message-code table and the msobjs formatting.
#include "events/etw/security/security_message_codes.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <new>
#include <string>
#include <unordered_map>

#include "core/logging/unit_trace.h"
#include "core/sync/mutex.h"
#include "winemu/base/message_table.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/security/security.h"

namespace ETW {
namespace {

// Turns message codes such as "%%1833" into their text. TranslateSecurityMessageCode looks in one
// table for the whole process, which starts with a few fixed entries, and asks
// FormatSecurityMessageCode for the rest, which reads the message module held in g_module.
// Results, failures included, are stored under the table's lock. LoadSecurityMessageModule or
// SetSecurityMessageModule should therefore run before the first translation: a code that failed
// earlier keeps its "Unknown(...)" text even after the module is there.
constexpr char kUnit[] = "EtwSecurityMessageCodes";

struct SeedEntry {
  const char16_t* code;
  const char16_t* text;
};
// These entries work without the message module. The field mapping compares against the text
// "Yes", so that wording is more than display.
constexpr SeedEntry kSeed[] = {
    {u"%%1832", u"Identification"},
    {u"%%1833", u"Impersonation"},
    {u"%%1840", u"Delegation"},
    {u"%%1841", u"Denied by Process Trust Label ACE"},
    {u"%%1842", u"Yes"},
    {u"%%1843", u"No"},
    {u"%%1844", u"System"},
    {u"%%1845", u"Not Available"},
    {u"%%1846", u"Default"},
    {u"%%1847", u"DisallowMmConfig"},
    {u"%%1848", u"Off"},
    {u"%%1849", u"Auto"},
    {u"%%2313", u"Unknown user name or bad password"},
};

// Hashes the characters through a view, so equal texts get equal hashes, as the map requires.
struct WStringHash {
  size_t operator()(const WString& text) const noexcept {
    return std::hash<std::u16string_view>()(std::u16string_view(text));
  }
};

struct CodeTable {
  Mutex::SrwLock lock;
  std::unordered_map<WString, WString, WStringHash> entries;
  CodeTable() { Seed(); }
  // Takes no lock itself. The constructor runs before another thread can see the table; a later
  // caller must hold the lock.
  void Seed() {
    entries.clear();
    for (const SeedEntry& e : kSeed) entries.emplace(e.code, e.text);
  }
};

// The table is never deleted, so code that still runs during process exit can use it. The local
// static also makes a call from another static initialiser work, whichever runs first.
CodeTable& Table() {
  static CodeTable* table = new CodeTable();
  return *table;
}

// Created before any handler runs (static initialisation), so the first
// event does not pay for the seeding.
[[maybe_unused]] const CodeTable& kEarly = Table();

std::atomic<winemu::HMODULE> g_module{nullptr};

// Both null and the all-ones handle count as "no module".
bool ModuleLoaded(winemu::HMODULE module) {
  return module != nullptr && module != reinterpret_cast<winemu::HMODULE>(-1);
}

bool IsCode(const WString& value) {
  return value.size() >= 3 && value[0] == u'%' && value[1] == u'%';
}

bool IsSpace(char16_t c) { return std::iswspace(static_cast<wint_t>(c)) != 0; }

// Cuts the end first, so for a text of only spaces both positions are 0 and the result is empty.
void Trim(WString& text) {
  size_t end = text.size();
  while (end > 0 && IsSpace(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsSpace(text[begin])) ++begin;
  text = text.substr(begin, end - begin);
}

NimboStatus Failed(NimboStatus status) {
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace

// Works in place: kept never runs ahead of the char being read, so no unread char is overwritten.
// For "a b" it ends at 2 and the resize drops the rest.
void RemoveWhitespace(WString& text) {
  size_t kept = 0;
  for (char16_t c : text) {
    if (!IsSpace(c)) text[kept++] = c;
  }
  text.resize(kept);
}

// Skips the first two chars without looking at them, so the caller must have checked the "%%". On
// failure out is left as it was.
NimboStatus FormatSecurityMessageCode(const WString& code, WString& out) {
  if (code.size() <= 2) return Failed(kStatusInvalidParameter);
  const winemu::HMODULE module = g_module.load(std::memory_order_acquire);
  if (!ModuleLoaded(module)) return Failed(kStatusInvalidParameter);
  unsigned long number = 0;
  try {
    const std::string digits = winemu::Utf16ToUtf8(std::u16string_view(code).substr(2));
    size_t used = 0;
    number = std::stoul(digits, &used, 10);
    // unsigned long can be wider than the 32-bit message number; without this test 4294967296
    // would be cast to 0 and fetch another message.
    if (number > UINT32_MAX) throw std::out_of_range("message number");
  } catch (const std::bad_alloc&) {
    return Failed(kStatusOutOfMemory);
  } catch (...) {
    return Failed(kStatusUnknownExceptionOccurred);
  }
  char16_t* message = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in message, hence
  // the cast of the pointer's own address and the LocalFree below. IGNORE_INSERTS leaves
  // placeholders such as %1 in place, as no arguments are passed.
  const winemu::DWORD length = winemu::FormatMessageW(
      winemu::FORMAT_MESSAGE_ALLOCATE_BUFFER | winemu::FORMAT_MESSAGE_FROM_HMODULE |
          winemu::FORMAT_MESSAGE_FROM_SYSTEM | winemu::FORMAT_MESSAGE_IGNORE_INSERTS,
      module, static_cast<winemu::DWORD>(number), 0x0409, reinterpret_cast<char16_t*>(&message), 0,
      nullptr);
  if (length == 0 || message == nullptr) return Failed(kStatusUnexpectedFailure);
  out.assign(message, length);
  (void)winemu::LocalFree(message);
  // Only the ends are trimmed: the line end the table puts after every
  // message goes, the spaces between the words stay.
  Trim(out);
  return kStatusSuccess;
}

WString TranslateSecurityMessageCode(const WString& code) {
  if (!IsCode(code)) return code;
  CodeTable& table = Table();
  // Exclusive even for a lookup, because a miss inserts. It is held while formatting too, so two
  // threads with the same new code do not both format it.
  Mutex::SrwLockGuard hold(table.lock, Mutex::SrwMode::kExclusive);
  auto found = table.entries.find(code);
  if (found != table.entries.end()) return found->second;
  WString text;
  if (FormatSecurityMessageCode(code, text) != kStatusSuccess) {
    text = u"Unknown(";
    text += code;
    text += u")";
  }
  // Cached whichever way it went, so a code is formatted once per process.
  table.entries.emplace(code, text);
  return text;
}

// Keeps order and length: the result at index i belongs to the code at index i. The lock is taken
// anew for each code.
std::vector<WString> TranslateSecurityMessageCodes(const std::vector<WString>& codes) {
  std::vector<WString> out;
  out.reserve(codes.size());
  for (const WString& code : codes) out.push_back(TranslateSecurityMessageCode(code));
  return out;
}

void SetSecurityMessageModule(winemu::HMODULE module) {
  // The release store pairs with the acquire loads, so a thread that sees the handle also sees
  // what was written before it was published.
  g_module.store(module, std::memory_order_release);
}

winemu::HMODULE SecurityMessageModule() { return g_module.load(std::memory_order_acquire); }

bool LoadSecurityMessageModule() {
  // Repeated calls are cheap: once a module is set, by this function or by the setter, it is kept
  // and nothing is loaded.
  if (ModuleLoaded(SecurityMessageModule())) return true;
  const winemu::HMODULE module = winemu::LoadLibraryExW(
      u"C:\\Windows\\System32\\msobjs.dll", nullptr, winemu::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!ModuleLoaded(module)) return false;
  SetSecurityMessageModule(module);
  return true;
}

size_t SecurityMessageCodeCountForTesting() {
  CodeTable& table = Table();
  Mutex::SrwLockGuard hold(table.lock, Mutex::SrwMode::kExclusive);
  return table.entries.size();
}

// Drops the cached results, failures included, and returns to the 13 seeded entries. The module
// handle is not touched.
void ResetSecurityMessageCodesForTesting() {
  CodeTable& table = Table();
  Mutex::SrwLockGuard hold(table.lock, Mutex::SrwMode::kExclusive);
  table.Seed();
}

}  // namespace ETW
