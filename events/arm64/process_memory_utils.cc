/*
 * Describes another process's memory for the stack walker and for event reporting. One walk lists
 * the committed regions in ascending address order, and FindRegion relies on that order for its
 * binary search. Module paths are sorted into user code or known modules by comparing lower-cased
 * file names with fixed lists. Printable strings are gathered from the memory behind given
 * addresses, where an unreadable address is skipped instead of failing the call.
 */
#include "events/arm64/process_memory_utils.h"

#include <algorithm>
#include <set>

#include "core/logging/logging.h"
#include "document/text/string_extraction.h"
#include "document/values/quorvel_map.h"
#include "events/sources/call_stack_fields.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr const char* kUnit = "StealthDetection";
constexpr uint64_t kStringRegionLimit = 0x2000000;
// Longer strings are dropped whole, not shortened.
constexpr size_t kLongestString = 512;

// Entries must be lower case, and there must be exactly 15: ModuleNameInList compares every slot
// without a null check.
const char16_t* const kSystemModules[15] = {
    u"ntdll.dll",   u"kernel32.dll", u"kernelbase.dll", u"win32u.dll",   u"user32.dll",
    u"gdi32.dll",   u"sechost.dll",  u"advapi32.dll",   u"ws2_32.dll",   u"winhttp.dll",
    u"wininet.dll", u"urlmon.dll",   u"mswsock.dll",    u"wintrust.dll", u"crypt32.dll"};
const char16_t* const kRuntimeModules[3] = {u"msvcrt.dll", u"ucrtbase.dll", u"shcore.dll"};
const char16_t* const kHookModules[15] = {u"atcuf32.dll",
                                          u"atcuf64.dll",
                                          u"bdhkm32.dll",
                                          u"bdhkm64.dll",
                                          u"cymemdef.dll",
                                          u"cymemdef64.dll",
                                          u"guard32.dll",
                                          u"guard64.dll",
                                          u"inprocessclient32.dll",
                                          u"inprocessclient64.dll",
                                          u"jitv.dll",
                                          u"payloadrestrictions.dll",
                                          u"pghook.dll",
                                          u"tmmon.dll",
                                          u"tmmon64.dll"};

WString FileNameOf(const WString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == WString::npos ? path : path.substr(slash + 1);
}

WString LowerAscii(WString text) {
  for (char16_t& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  }
  return text;
}

struct PrintableTables {
  bool bytes[256] = {};
  bool units[65536] = {};
  // Marks space to tilde, 95 characters, in both tables; tabs and line breaks are not marked.
  PrintableTables() {
    for (unsigned c = 0x20; c <= 0x7E; ++c) {
      bytes[c] = true;
      units[c] = true;
    }
  }
};

const PrintableTables& Printable() {
  static const PrintableTables* tables = new PrintableTables();
  return *tables;
}

}  // namespace

// The array parameter is only a pointer, so a list shorter than 15, such as kRuntimeModules, would
// be read past its end. The comparison is case-sensitive: the caller lower-cases the path first.
bool ModuleNameInList(const WString& path, const char16_t* const names[15]) {
  const WString name = FileNameOf(path);
  for (int i = 0; i < 15; ++i) {
    if (name == names[i]) return true;
  }
  return false;
}

namespace StealthDetection {

// Appends without clearing. Pass an empty list, or the result is no longer in one ascending order
// and FindRegion can miss regions. After a failed query the regions found so far stay in the list.
NimboStatus BuildCommittedRegionList(winemu::HANDLE process, CommittedRegionList& regions) {
  const size_t before = regions.size();
  uint64_t address = 0;
  while (true) {
    winemu::MEMORY_BASIC_INFORMATION info;
    if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) {
      const uint32_t error = winemu::GetLastError();
      // This error means the address is above the last one that can be queried, which is the
      // normal end of the walk.
      if (error == winemu::ERROR_INVALID_PARAMETER) break;
      TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, error);
      return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
    }
    const uint64_t base = reinterpret_cast<uintptr_t>(info.BaseAddress);
    if (info.State == kRegionCommitted) {
      auto region = std::make_shared<CommittedRegion>();
      region->baseAddress = base;
      region->allocationBase = reinterpret_cast<uintptr_t>(info.AllocationBase);
      region->allocationProtect = info.AllocationProtect;
      region->regionSize = info.RegionSize;
      region->state = info.State;
      region->protect = info.Protect;
      region->type = info.Type;
      regions.push_back(std::move(region));
      if (regions.size() - before > kMaxCommittedRegions) break;
    }
    const uint64_t next = base + info.RegionSize;
    if (info.RegionSize == 0 || next <= address) break;  // no progress: the end
    address = next;
  }
  if (regions.size() == before) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  return kStatusSuccess;
}

}  // namespace StealthDetection

namespace StealthCallStack {

// Finds the first region that ends above the address, then checks that it also starts at or below
// it. With regions 0x10000 to 0x12000 and 0x20000 to 0x21000, address 0x12000 passes the first,
// lands on the second and is not found. The output is then left unchanged.
NimboStatus FindRegion(uint64_t address, const CommittedRegionList& regions,
                       std::shared_ptr<const CommittedRegion>& region) {
  auto it = std::partition_point(regions.begin(), regions.end(), [address](const auto& entry) {
    return entry->baseAddress + entry->regionSize <= address;
  });
  if (it == regions.end() || address < (*it)->baseAddress) return kStatusNotFound;
  region = *it;
  return kStatusSuccess;
}

// Copies the highest set bit into every lower position: 0x50 becomes 0x78, 0x7E, then 0x7F. Zero
// stays zero.
uint64_t UserAddressMaskFor(uint64_t value) {
  for (unsigned shift : {1u, 2u, 4u, 8u, 16u, 32u}) value |= value >> shift;
  return value;
}

// Clears the bits above the user address range, where 64-bit Arm keeps pointer authentication
// codes. The mask is computed once, on first use.
uint64_t ToUserAddress(uint64_t address) {
  static const uint64_t mask = [] {
    winemu::SYSTEM_INFO info;
    winemu::GetNativeSystemInfo(&info);
    return UserAddressMaskFor(reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress));
  }();
  return address & mask;
}

void ProtectionToString(uint32_t protect, std::string& text) {
  text = EventsUtils::PageProtectionToLetters(protect);
}

bool WideEndsWith(const WString& text, const char16_t* suffix) {
  if (suffix == nullptr || suffix[0] == 0) return false;
  const WString tail(suffix);
  // Keeps the subtraction below from wrapping.
  if (tail.size() > text.size()) return false;
  return text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsUserModule(const WString& module_path) {
  // Tested before lower-casing, so only this exact spelling matches.
  if (module_path == u"Unbacked") return false;
  const WString lower = LowerAscii(module_path);
  if (ModuleNameInList(lower, kSystemModules)) return false;
  const WString name = FileNameOf(lower);
  for (const char16_t* runtime : kRuntimeModules) {
    if (name == runtime) return false;
  }
  return !ModuleNameInList(lower, kHookModules);
}

void CollectMemoryStrings(winemu::HANDLE process, const std::vector<uint64_t>& addresses,
                          Quorvel::QuorvelMap& target, uint64_t* total_length) {
  std::set<std::string> emitted;
  uint64_t total = 0;
  const PrintableTables& printable = Printable();
  for (uint64_t address : addresses) {
    winemu::MEMORY_BASIC_INFORMATION info;
    if (winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == 0) continue;
    if (info.State != kRegionCommitted) continue;
    const uint64_t page = address & ~uint64_t{0xFFF};
    const uint64_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    // The limit counts from the start of the address's page, the read from the address itself. For
    // 0x10234 in a region ending at 0x30000, 0x20000 is tested and 0x1FDCC bytes are read.
    if (end <= address || end - page > kStringRegionLimit) continue;
    // The read runs from the address to the region's end, never past it.
    std::vector<uint8_t> bytes(static_cast<size_t>(end - address));
    size_t got = 0;
    if (!winemu::ReadProcessMemory(process, address, bytes.data(), bytes.size(), &got)) continue;
    std::vector<std::string> found;
    if (StringLib::ExtractStrings(bytes.data(), bytes.size(), printable.bytes, printable.units,
                                  found) != kStatusSuccess) {
      continue;
    }
    for (std::string& text : found) {
      // The set spans all addresses, so a string found in two regions is emitted and counted once.
      if (text.size() > kLongestString || !emitted.insert(text).second) continue;
      total += text.size();
      (void)target.AppendString("strings", text);
    }
  }
  if (total_length != nullptr) *total_length = total;
}

}  // namespace StealthCallStack
