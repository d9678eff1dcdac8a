/*
 * Answers module handle, name, path and procedure queries from a fixed name table and one
 * lock-guarded map. A handle stands for a position in the name table, so GetProcAddress first
 * turns it back into a name and then looks up that name with the procedure's. RegisterProcAddress
 * writes the same map, which already holds the ntdll entries when it is first used, so a
 * registration can replace or remove those too.
 */
#include "winemu/processes/modules/modules.h"

#include <unistd.h>

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Names must be lower case with their extension, since lookups compare a lower-cased name exactly.
// The position of a name selects its anchor below.
constexpr const char16_t* kSystemModules[] = {
    u"ntdll.dll",    u"kernel32.dll", u"kernelbase.dll", u"advapi32.dll", u"user32.dll",
    u"shell32.dll",  u"shlwapi.dll",  u"powrprof.dll",   u"pdh.dll",      u"setupapi.dll",
    u"cfgmgr32.dll", u"crypt32.dll",  u"wtsapi32.dll",   u"netapi32.dll", u"ws2_32.dll",
    u"ole32.dll",    u"wintrust.dll", u"bcrypt.dll",     u"secur32.dll",  u"iphlpapi.dll",
    u"dbghelp.dll",  u"fltlib.dll",   u"msobjs.dll",
};

// Module handles are the addresses of these bytes, so they are distinct,
// never null and never look like a heap block.
alignas(64) const uint8_t kModuleAnchors[std::size(kSystemModules) + 1][64] = {};

// The index one past the last name is valid: that extra anchor is the main module's handle.
HMODULE HandleOfIndex(size_t index) { return const_cast<uint8_t*>(kModuleAnchors[index]); }

WString LowerAscii(WStringView text) {
  WString lower(text);
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return lower;
}

// Keyed by lower-case module name and procedure name; the latter stays case-sensitive.
struct ProcedureTable {
  std::mutex lock;
  std::map<std::pair<WString, std::string>, void*> procedures;
};

// The emulated ntdll's dispatchers and loader entry (modules.h).
void PlaceNtdllEntries(ProcedureTable& table) {
  const std::pair<const char*, uint64_t> entries[] = {
      {"KiUserApcDispatcher", kKiUserApcDispatcherOffset},
      {"KiUserCallbackDispatcher", kKiUserCallbackDispatcherOffset},
      {"KiUserExceptionDispatcher", kKiUserExceptionDispatcherOffset},
      {"KiRaiseUserExceptionDispatcher", kKiRaiseUserExceptionDispatcherOffset},
      {"LdrInitializeThunk", kLdrInitializeThunkOffset},
      {"RtlUserThreadStart", kRtlUserThreadStartOffset},
      {"NtTestAlert", kNtTestAlertOffset},
  };
  for (const auto& [name, offset] : entries) {
    // For example, KiUserApcDispatcher gets 0x7FFB5A000000 + 0xA0D40 = 0x7FFB5A0A0D40.
    table.procedures[{u"ntdll.dll", name}] =
        reinterpret_cast<void*>(static_cast<uintptr_t>(kEmulatedNtdllBase + offset));
  }
}

// The table is filled inside the static's initializer, before another thread can see it, so that
// step takes no lock. It is never deleted, so calls during static destruction still find it.
ProcedureTable& Procedures() {
  static ProcedureTable* table = [] {
    auto* made = new ProcedureTable;
    PlaceNtdllEntries(*made);
    return made;
  }();
  return *table;
}

}  // namespace

std::vector<WString> SystemModuleNames() {
  return std::vector<WString>(std::begin(kSystemModules), std::end(kSystemModules));
}

HMODULE GetModuleHandleW(const char16_t* module_name) {
  if (module_name == nullptr) return HandleOfIndex(std::size(kSystemModules));
  WString name = LowerAscii(module_name);
  // "NTDLL" becomes "ntdll.dll", but a name with a dot anywhere is left as it is, and a directory
  // part is not stripped.
  if (name.find(u'.') == WString::npos) name += u".dll";
  for (size_t i = 0; i < std::size(kSystemModules); ++i) {
    if (name == kSystemModules[i]) return HandleOfIndex(i);
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

WString ModuleNameOf(HMODULE module) {
  // Stops before the extra anchor, so the main module yields an empty name and GetProcAddress
  // finds nothing for it.
  for (size_t i = 0; i < std::size(kSystemModules); ++i) {
    if (module == HandleOfIndex(i)) return kSystemModules[i];
  }
  return WString();
}

DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size) {
  if (module != nullptr && module != HandleOfIndex(std::size(kSystemModules))) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  char path[4096];
  // readlink writes no terminator, so the length travels in `got`.
  const ssize_t got = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (got <= 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  WString dos;
  if (!LinuxPathToDos(std::string_view(path, static_cast<size_t>(got)), &dos)) {
    dos = Utf8ToUtf16(std::string_view(path, static_cast<size_t>(got)));
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The terminator needs a place too: 10 characters with size 10 are cut to 9 and return 10, while
  // size 11 holds them all and also returns 10. Only the last error tells the two apart, which is
  // why success sets it as well.
  if (dos.size() >= size) {
    std::memcpy(buffer, dos.data(), (size - 1) * sizeof(char16_t));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, dos.c_str(), (dos.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(dos.size());
}

void* GetProcAddress(HMODULE module, const char* procedure_name) {
  // An injected fault wins over a registered procedure and is taken before the module is looked
  // at.
  if (procedure_name != nullptr && AnyApiFaults()) {
    int64_t code = 0;
    if (TakeApiFault("GetProcAddress", procedure_name, &code)) {
      SetLastError(static_cast<DWORD>(code));
      return nullptr;
    }
  }
  const WString name = ModuleNameOf(module);
  if (procedure_name != nullptr && !name.empty()) {
    ProcedureTable& table = Procedures();
    std::lock_guard<std::mutex> hold(table.lock);
    auto it = table.procedures.find({name, procedure_name});
    if (it != table.procedures.end()) return it->second;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

void RegisterProcAddress(std::u16string_view module_name, std::string_view procedure_name,
                         void* procedure) {
  ProcedureTable& table = Procedures();
  std::lock_guard<std::mutex> hold(table.lock);
  // No ".dll" is added here, so the module name must carry it to match what GetProcAddress looks
  // up.
  auto key = std::make_pair(LowerAscii(module_name), std::string(procedure_name));
  if (procedure == nullptr) {
    table.procedures.erase(key);
  } else {
    table.procedures[key] = procedure;
  }
}

}  // namespace winemu
