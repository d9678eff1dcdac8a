// MemoryRegionInfo: the memory region that holds one address of another
// process, as alerts about code in suspicious memory describe it: where its
// allocation starts and how large it is, how it is protected, what kind of
// memory it is and which file backs it, the printable strings found in it,
// whether it holds a PE image (its import hash, code signature and version
// entries) and up to 4 MiB of its bytes (as base64 text). The constructor gathers the
// facts of the address once; the writers put them into a map of the alert.
// Thread monitoring writes the region of a thread's (original) start address
// and the start-address fields; the rules engine's API-event memory
// populator writes the region fields of the address an event names.
//
// Thread-safety: an object is built, written and destroyed on the thread that
// builds one alert; it is never shared or copied. The target process may
// change its memory meanwhile: every fact reflects one query, and the bytes
// may be read twice (for the allocation, then for the bytes window).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/system/info/system_info.h"

namespace Quorvel {
class QuorvelMap;
}

class MemoryRegionInfo {
 public:
  // The most regions walked in one allocation; an allocation with more is
  // described without its size and region list.
  static constexpr size_t kMaxAllocationRegions = 25000;
  // The most bytes of the allocation read at once (from its base) to look
  // for an image and to take the bytes window from.
  static constexpr uint64_t kAllocationReadLimit = 33554432;
  // The most bytes an alert carries in "bytes" (before base64).
  static constexpr uint64_t kBytesWindowLimit = 4194304;

  // The bytes of the allocation an alert carries: `length` bytes from
  // `start`.
  struct BytesWindow {
    uint64_t start = 0;
    uint64_t length = 0;
    friend bool operator==(const BytesWindow&, const BytesWindow&) = default;
  };

  // The window of at most kBytesWindowLimit bytes inside the allocation
  // [allocation_base, allocation_base + allocation_size) around `address`,
  // whose region (as queried at the address) is [region_base, region_base +
  // region_size). A small allocation is taken whole. Otherwise, in a region
  // of at least the window's size the window starts at the address (or ends
  // at the region's end when fewer bytes follow the address); in a smaller
  // region it starts 2 MiB before the address (at the allocation's base when
  // the address is closer to it). A start below the base is raised to it,
  // and a window that would end past the allocation is moved back so that it
  // ends with it.
  static BytesWindow ComputeBytesWindow(uint64_t allocation_base, uint64_t allocation_size,
                                        uint64_t address, uint64_t region_base,
                                        uint64_t region_size);

  // Gathers the facts of `address` in the process `caller_process` (which
  // needs query and read access; the handle is duplicated, the caller keeps
  // its own). The outcome is in `status`: 0; kStatusInvalidParameter for a
  // null or INVALID_HANDLE_VALUE handle or address 0; kStatusExternalFailure
  // when the handle cannot be duplicated or the address cannot be queried;
  // kStatusInvalidHandle for an unusable duplicate; kStatusOutOfMemory.
  // A failure of the allocation walk or the mapped path only leaves those
  // facts out (allocation size 0, "Unbacked" or "Unknown").
  MemoryRegionInfo(winemu::HANDLE caller_process, uint64_t address);
  // Closes the duplicated process handle.
  ~MemoryRegionInfo();
  MemoryRegionInfo(const MemoryRegionInfo&) = delete;
  MemoryRegionInfo& operator=(const MemoryRegionInfo&) = delete;

  // Writes into `target`: "region_base", "allocation_base",
  // "allocation_protection", "region_size", "region_state",
  // "region_protection", "allocation_type", "allocation_size" (when not 0),
  // "mapped_path" (unless private memory), and, unless image memory, the
  // list "strings" (the printable strings of the allocation's committed
  // regions, each once, cut to 4 MiB of text) and the fields of
  // WritePeAndBytes. kStatusObjectIsNotInitialized (nothing written) when
  // the gathering failed; the failure of a text store, of trimming the
  // strings or of WritePeAndBytes. A failure of the string extraction itself
  // is only traced.
  [[nodiscard]] NimboStatus WriteRegionFields(Quorvel::QuorvelMap& target, bool with_signature);

  // Writes "memory_pe_detected", "memory_pe" for an image (its "imphash";
  // with `with_signature` also its version entries and an "Ext" map with
  // the "code_signature" list), "bytes" (base64 of the bytes window),
  // "bytes_address" and "bytes_allocation_offset". 0;
  // kStatusObjectIsNotInitialized when the gathering failed; the failure of
  // reading the allocation or the window (an empty window fails, as for a
  // free region: no "bytes" then); kStatusOutOfMemory; kStatusUnknownExceptionOccurred.
  [[nodiscard]] NimboStatus WritePeAndBytes(Quorvel::QuorvelMap& target, bool with_signature);

  // Writes "start_address", "start_address_allocation_offset" and
  // "start_address_module" (or the "original_start_address..." keys when
  // `is_start_address` is false): the address, its offset from the
  // allocation's base and the mapped path. kStatusObjectIsNotInitialized
  // when the gathering failed; the failure of the module store.
  [[nodiscard]] NimboStatus WriteStartAddressFields(Quorvel::QuorvelMap& target,
                                                    bool is_start_address);

  // The facts, valid when status is 0.
  NimboStatus status = kStatusObjectIsNotInitialized;
  uint64_t address = 0;
  // This object's duplicate of the caller's handle, with the same access.
  winemu::HANDLE process = nullptr;
  winemu::MEMORY_BASIC_INFORMATION basicInfo{};
  std::string allocationProtectionText;
  std::string regionProtectionText;
  // "COMMIT", "RESERVE", "FREE" or "UNKNOWN".
  WString stateText;
  // "PRIVATE", "MAPPED", "IMAGE", or empty for another type.
  std::string typeText;
  // The drive-letter path of the file mapped at the address, "Unbacked"
  // (private memory, or mapped memory whose file cannot be named),
  // "Unknown" (image memory whose file cannot be named), or empty.
  WString mappedPath;
  // The base addresses of the allocation's regions, in address order.
  std::vector<uint64_t> allocationRegions;
  // The sum of their sizes; 0 when the walk failed.
  uint64_t allocationSize = 0;

 private:
  NimboStatus Gather(winemu::HANDLE caller_process);
  void WalkAllocation();
  uint64_t AllocationBase() const;
  // The first min(allocationSize, kAllocationReadLimit) bytes of the
  // allocation, unreadable pages as zeros.
  NimboStatus ReadAllocation(std::vector<uint8_t>& out) const;
  // WritePeAndBytes on bytes read already (`read` is the status of that
  // read).
  NimboStatus WritePeAndBytesFrom(Quorvel::QuorvelMap& target, NimboStatus read,
                                  const std::vector<uint8_t>& allocation, bool with_signature);
  // "memory_pe_detected" and, for an image, "memory_pe": its import hash
  // and, `with_signature`, the code signature and version entries of a
  // copy of the image in a file of the agent's cache directory (removed
  // before it returns). Failures are traced; the bytes are written after.
  void WritePeFacts(Quorvel::QuorvelMap& target, const std::vector<uint8_t>& allocation,
                    bool with_signature);
};
