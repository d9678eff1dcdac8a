// What the call-stack capture and the stealth checks know about another
// process's memory: the list of its committed regions with a bisection
// lookup, the reduction of code addresses to user-mode addresses, the
// three-letter protection text, the test of a module path against the
// system, runtime and security-product hook modules, and the printable
// strings of memory regions.
//
// Callers: the ARM64 unwinder and the call-stack capture (this folder), the
// start-address checks and the alert builders.
// Thread-safety: every operation is re-entrant; the user-address mask is
// computed once, thread-safely, on first use. Regions are never changed
// after creation, so lookups may hand them to other threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

// A copy of one memory-basic-information record of the target process.
struct CommittedRegion {
  uint64_t baseAddress = 0;
  uint64_t allocationBase = 0;
  uint32_t allocationProtect = 0;
  uint64_t regionSize = 0;
  uint32_t state = 0;
  uint32_t protect = 0;
  uint32_t type = 0;
};

using CommittedRegionList = std::vector<std::shared_ptr<const CommittedRegion>>;

inline constexpr uint32_t kRegionCommitted = 0x1000;
inline constexpr uint32_t kRegionImage = 0x1000000;
inline constexpr uint32_t kProtectExecutableMask = 0xF0;
inline constexpr uint32_t kProtectGuard = 0x100;
// The most regions a list holds (the walk stops once it holds more than
// this).
inline constexpr size_t kMaxCommittedRegions = 25000;

inline bool IsExecutableProtection(uint32_t protect) {
  return (protect & kProtectExecutableMask) != 0;
}

namespace StealthDetection {

// Appends the process's committed regions in ascending address order
// (query rights needed). 0, or kStatusExternalFailure when a query fails
// with anything but the end of the address space or no committed region
// was found.
[[nodiscard]] NimboStatus BuildCommittedRegionList(winemu::HANDLE process,
                                                   CommittedRegionList& regions);

}  // namespace StealthDetection

namespace StealthCallStack {

// The entry whose [base, base + size) holds address; kStatusNotFound (region
// unchanged) when none does.
[[nodiscard]] NimboStatus FindRegion(uint64_t address, const CommittedRegionList& regions,
                                     std::shared_ptr<const CommittedRegion>& region);
// The address with the bits above the user address range cleared.
uint64_t ToUserAddress(uint64_t address);
// The mask ToUserAddress applies for a largest user address (every bit
// from its highest set bit down).
uint64_t UserAddressMaskFor(uint64_t maximum_user_address);
// The three-letter access text of a protection ("RW-", "R-X", ...).
void ProtectionToString(uint32_t protect, std::string& text);
// Whether text ends with suffix (case-sensitive); false for a null or empty
// suffix.
bool WideEndsWith(const WString& text, const char16_t* suffix);
// Whether the module is a user module: not "Unbacked", and its file name is
// no system, runtime or security-product hook module.
bool IsUserModule(const WString& module_path);
// Appends the printable strings (runs of at least 8 characters, one-byte or
// UTF-16, at most 512) found from each address to the end of its region to
// the list "strings" of target, each string once per call; unreadable,
// uncommitted and oversized (above 32 MiB) regions are skipped. The total
// length appended goes to *total_length when given.
void CollectMemoryStrings(winemu::HANDLE process, const std::vector<uint64_t>& addresses,
                          Quorvel::QuorvelMap& target, uint64_t* total_length);

}  // namespace StealthCallStack

// Whether the file-name component of path (compared as it is; callers lower
// the case first) is one of the 15 names.
bool ModuleNameInList(const WString& path, const char16_t* const names[15]);
