#include "rules/alerts/memory/memory_region.h"

#include <algorithm>
#include <exception>
#include <new>
#include <string_view>

#include "core/logging/logging.h"
#include "document/values/quorvel_map.h"
#include "platform/process/process_image_paths.h"
#include "platform/process/process_modules.h"
#include "platform/process/process_texts.h"
#include "platform/process/region_strings.h"
#include "rules/alerts/memory/string_list_trim.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/processes.h"

namespace {

bool UsableHandle(winemu::HANDLE handle) {
  return handle != nullptr && handle != winemu::INVALID_HANDLE_VALUE;
}

uint64_t AddressOf(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

const char16_t* StateWord(uint32_t state) {
  if (state & winemu::MEM_COMMIT) return u"COMMIT";
  if (state & winemu::MEM_RESERVE) return u"RESERVE";
  if (state & winemu::MEM_FREE) return u"FREE";
  return u"UNKNOWN";
}

// Every image starts with the two-byte DOS header signature.
bool StartsLikeAnImage(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
}

}  // namespace

MemoryRegionInfo::BytesWindow MemoryRegionInfo::ComputeBytesWindow(uint64_t allocation_base,
                                                                   uint64_t allocation_size,
                                                                   uint64_t address,
                                                                   uint64_t region_base,
                                                                   uint64_t region_size) {
  constexpr uint64_t kWindow = kBytesWindowLimit;
  constexpr uint64_t kHalf = kWindow / 2;
  if (allocation_size <= kWindow) return {allocation_base, allocation_size};
  uint64_t start = 0;
  if (region_size >= kWindow) {
    const uint64_t region_end = region_base + region_size;
    const uint64_t after = region_end > address ? region_end - address : 0;
    start = after < kWindow ? region_end - kWindow : address;
  } else {
    start = address > allocation_base && address - allocation_base > kHalf ? address - kHalf
                                                                           : allocation_base;
  }
  const uint64_t allocation_end = allocation_base + allocation_size;
  if (start < allocation_base) {
    start = allocation_base;
  } else if (start + kWindow > allocation_end) {
    start = allocation_end - kWindow;
  }
  return {start, kWindow};
}

MemoryRegionInfo::MemoryRegionInfo(winemu::HANDLE caller_process, uint64_t region_address)
    : address(region_address) {
  if (!UsableHandle(caller_process) || address == 0) {
    status = TK_FAIL(kStatusInvalidParameter);
    return;
  }
  try {
    status = Gather(caller_process);
  } catch (const std::bad_alloc&) {
    status = TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    status = TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

MemoryRegionInfo::~MemoryRegionInfo() {
  if (UsableHandle(process)) (void)winemu::CloseHandle(process);
}

uint64_t MemoryRegionInfo::AllocationBase() const { return AddressOf(basicInfo.AllocationBase); }

NimboStatus MemoryRegionInfo::Gather(winemu::HANDLE caller_process) {
  winemu::HANDLE duplicate = nullptr;
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), caller_process,
                               winemu::GetCurrentProcess(), &duplicate, 0, false,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  if (!UsableHandle(duplicate)) return TK_FAIL(kStatusInvalidHandle);
  process = duplicate;
  if (winemu::VirtualQueryEx(process, address, &basicInfo, sizeof(basicInfo)) == 0) {
    return TK_FAIL(kStatusExternalFailure);
  }
  PlatformProcesses::PageProtectionToText(basicInfo.AllocationProtect, allocationProtectionText);
  stateText = StateWord(basicInfo.State);
  PlatformProcesses::PageProtectionToText(basicInfo.Protect, regionProtectionText);
  PlatformProcesses::MemoryTypeToString(basicInfo.Type, typeText);
  if (stateText != u"FREE") {
    WalkAllocation();
    if (basicInfo.Type == winemu::MEM_MAPPED || basicInfo.Type == winemu::MEM_IMAGE) {
      if (PlatformProcesses::GetMappedFileName(process, address, mappedPath) != kStatusSuccess) {
        mappedPath = basicInfo.Type == winemu::MEM_MAPPED ? u"Unbacked" : u"Unknown";
      }
    } else if (basicInfo.Type == winemu::MEM_PRIVATE) {
      mappedPath = u"Unbacked";
    }
  }
  return kStatusSuccess;
}

void MemoryRegionInfo::WalkAllocation() {
  const uint64_t base = AllocationBase();
  uint64_t offset = 0;
  NimboStatus walk = kStatusSuccess;
  for (;;) {
    winemu::MEMORY_BASIC_INFORMATION region{};
    if (winemu::VirtualQueryEx(process, base + offset, &region, sizeof(region)) == 0) {
      walk = kStatusExternalFailure;
      break;
    }
    if (region.AllocationBase != basicInfo.AllocationBase) break;
    // A region past the limit: the allocation is not described at all
    // rather than by a part of it. The limit also ends a walk that a
    // region of size 0 would never end.
    if (allocationRegions.size() >= kMaxAllocationRegions) {
      walk = kStatusTooManyResultsFound;
      break;
    }
    offset += region.RegionSize;
    allocationRegions.push_back(AddressOf(region.BaseAddress));
  }
  if (walk != kStatusSuccess) {
    TK_TRACE_CLEANUP(walk);
    allocationRegions.clear();
    offset = 0;
  }
  allocationSize = offset;
}

NimboStatus MemoryRegionInfo::ReadAllocation(std::vector<uint8_t>& out) const {
  const size_t length = static_cast<size_t>(std::min(allocationSize, kAllocationReadLimit));
  const NimboStatus read = PlatformProcesses::ReadRemoteMemory(process, AllocationBase(), out,
                                                               length, /*zero_fill=*/true,
                                                               /*strict=*/false);
  if (read != kStatusSuccess) return TK_FAIL(read);
  return kStatusSuccess;
}

NimboStatus MemoryRegionInfo::WriteRegionFields(Quorvel::QuorvelMap& target, bool with_signature) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  try {
    (void)target.SetU64("region_base", AddressOf(basicInfo.BaseAddress));
    (void)target.SetU64("allocation_base", AllocationBase());
    TK_RETURN_IF_ERROR(target.SetString("allocation_protection", allocationProtectionText));
    (void)target.SetU64("region_size", basicInfo.RegionSize);
    TK_RETURN_IF_ERROR(target.SetStringFromWide("region_state", stateText));
    TK_RETURN_IF_ERROR(target.SetString("region_protection", regionProtectionText));
    TK_RETURN_IF_ERROR(target.SetString("allocation_type", typeText));
    if (allocationSize != 0) (void)target.SetU64("allocation_size", allocationSize);
    if (basicInfo.Type != winemu::MEM_PRIVATE) {
      TK_RETURN_IF_ERROR(target.SetStringFromWide("mapped_path", mappedPath));
    }
    if (basicInfo.Type == winemu::MEM_IMAGE) return kStatusSuccess;

    // The allocation is read once, before the strings, so that its first
    // region is scanned from these bytes instead of a second read; the image
    // check and the bytes window use them afterwards.
    std::vector<uint8_t> allocation;
    const NimboStatus read = ReadAllocation(allocation);
    const PlatformProcesses::KnownRegionBytes known{AllocationBase(), allocation.data(),
                                                    allocation.size()};
    // The strings are held until the scan ends and only those that stay
    // after the cut to 4 MiB go into the list: the same list as appending
    // them all and trimming it, without building and rewriting the larger
    // one.
    PlatformProcesses::RegionStringCollector collector(target, "strings", /*defer=*/true);
    NimboStatus strings = PlatformProcesses::ExtractRegionStrings(
        process, allocationRegions, collector, read == kStatusSuccess ? &known : nullptr);
    if (strings != kStatusSuccess) TK_TRACE_CLEANUP(strings);
    Alerts::StringListCut cut;
    if (collector.AppendedBytes() > Alerts::kStringListLimit) {
      std::vector<size_t> lengths;
      lengths.reserve(collector.Strings().size());
      for (const std::string_view text : collector.Strings()) lengths.push_back(text.size());
      cut = Alerts::CutStringList(lengths, collector.AppendedBytes());
    }
    strings = collector.AppendKept(cut.from, cut.to);
    if (strings != kStatusSuccess) TK_TRACE_CLEANUP(strings);
    TK_RETURN_IF_ERROR(WritePeAndBytesFrom(target, read, allocation));
    (void)with_signature;  // see WritePeAndBytesFrom
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    return TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

NimboStatus MemoryRegionInfo::WritePeAndBytes(Quorvel::QuorvelMap& target, bool with_signature) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  (void)with_signature;  // see WritePeAndBytesFrom
  try {
    std::vector<uint8_t> allocation;
    const NimboStatus read = ReadAllocation(allocation);
    return WritePeAndBytesFrom(target, read, allocation);
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  } catch (...) {
    return TK_FAIL(kStatusUnknownExceptionOccurred);
  }
}

NimboStatus MemoryRegionInfo::WritePeAndBytesFrom(Quorvel::QuorvelMap& target, NimboStatus read,
                                                  const std::vector<uint8_t>& allocation) {
  if (read != kStatusSuccess) return TK_FAIL(read);

  // Image facts. The platform has no reader of image headers, import hash,
  // code-signature verifier or version-resource reader yet, so only what is
  // certain without one is written: bytes that do not start with the DOS
  // header signature hold no image at the allocation's base, and
  // "memory_pe_detected" is false. For bytes that do start so, neither
  // "memory_pe_detected" nor "memory_pe" is written: the key stays absent
  // rather than claim an image (or its absence) that nothing checked.
  // When the signature part comes, the image goes to a file for the
  // verifier: that file must be a new one in the agent's protected cache
  // directory (InstallLib::GetCacheDirectory), created exclusively with
  // mode 0600 and removed on every path, never a name picked in the shared
  // temporary directory, where another local account could take the name
  // between the pick and the write and read or replace the remote bytes.
  if (!StartsLikeAnImage(allocation)) (void)target.SetBool("memory_pe_detected", false);

  const uint64_t base = AllocationBase();
  const BytesWindow window = ComputeBytesWindow(
      base, allocationSize, address, AddressOf(basicInfo.BaseAddress), basicInfo.RegionSize);
  const uint64_t offset = window.start - base;
  const bool inside = window.start >= base && offset <= allocation.size() &&
                      window.length <= allocation.size() - offset &&
                      window.length < allocation.size();
  if (inside) {
    TK_RETURN_IF_ERROR(
        target.SetBinary("bytes", allocation.data() + offset, static_cast<size_t>(window.length)));
  } else {
    std::vector<uint8_t> bytes;
    const NimboStatus again = PlatformProcesses::ReadRemoteMemory(
        process, window.start, bytes, static_cast<size_t>(window.length),
        /*zero_fill=*/true, /*strict=*/true);
    if (again != kStatusSuccess) return TK_FAIL(again);
    if (bytes.empty()) return TK_FAIL(kStatusExternalFailure);
    TK_RETURN_IF_ERROR(target.SetBinary("bytes", bytes.data(), bytes.size()));
  }
  (void)target.SetU64("bytes_address", window.start);
  (void)target.SetU64("bytes_allocation_offset", offset);
  return kStatusSuccess;
}

NimboStatus MemoryRegionInfo::WriteStartAddressFields(Quorvel::QuorvelMap& target,
                                                      bool is_start_address) {
  if (status != kStatusSuccess) return TK_FAIL(kStatusObjectIsNotInitialized);
  try {
    (void)target.SetU64(is_start_address ? "start_address" : "original_start_address", address);
    (void)target.SetU64(is_start_address ? "start_address_allocation_offset"
                                         : "original_start_address_allocation_offset",
                        address - AllocationBase());
    TK_RETURN_IF_ERROR(target.SetStringFromWide(
        is_start_address ? "start_address_module" : "original_start_address_module", mappedPath));
    return kStatusSuccess;
  } catch (const std::bad_alloc&) {
    return TK_FAIL(kStatusOutOfMemory);
  }
}
