/*
 * Finds the allocations of another process that are worth scanning and copies their bytes out in
 * windows. MemoryReader::Next opens the process on first use, then lets ClassifyAllocation fold
 * neighbouring regions into allocations until one qualifies. Read describes its bytes with
 * firstRegion_ and allocationSize_, which the latest ClassifyAllocation left behind, so it belongs
 * after the Next that returned the allocation. MemoryIterator::NextWindow sits on top and turns
 * one allocation into a series of overlapping reads.
 */
#include "protections/memory/memory_reader.h"

#include <algorithm>
#include <cstring>

#include "core/logging/logging.h"
#include "platform/process/process_texts.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/memory/working_set.h"
#include "winemu/processes/processes.h"

namespace MemoryProtection {
namespace {

// Covers the four PAGE_EXECUTE protections, 0x10 to 0x80, so one AND tells whether a region is
// executable; modifiers such as PAGE_GUARD (0x100) lie outside the mask.
constexpr uint32_t kExecutableBits = 0xF0;
constexpr uint32_t kUnreadableBits = winemu::PAGE_GUARD | winemu::PAGE_NOACCESS;

uint64_t PageSize() {
  static const uint64_t size = [] {
    winemu::SYSTEM_INFO info;
    winemu::GetSystemInfo(&info);
    // The fallback keeps the page size above zero: it is a divisor in ImagePagesUnmodified and a
    // factor of the slice step in ClassifyAllocation, which would not advance with 0.
    return info.dwPageSize != 0 ? static_cast<uint64_t>(info.dwPageSize) : uint64_t{4096};
  }();
  return size;
}

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

bool Query(winemu::HANDLE process, uint64_t address, winemu::MEMORY_BASIC_INFORMATION& info) {
  return winemu::VirtualQueryEx(process, address, &info, sizeof(info)) == sizeof(info);
}

// The build of the system, 0 when it cannot be read.
uint32_t WindowsBuild() {
  winemu::OSVERSIONINFOEXA version;
  // The call reads this field to learn which structure it was given, so it has to be set first.
  version.dwOSVersionInfoSize = sizeof(version);
  if (!winemu::GetVersionExA(&version)) return 0;
  return version.dwBuildNumber;
}

NimboStatus Cleanup(NimboStatus status) {
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

MemoryReader::~MemoryReader() {
  if (winemu::IsValidHandleValue(process_)) winemu::CloseHandle(process_);
}

bool MemoryReader::PageIsOriginal(uint64_t attributes, uint32_t build) {
  const uint64_t bit =
      build < kSharedOriginalBuild ? winemu::kWorkingSetShared : winemu::kWorkingSetSharedOriginal;
  return (attributes & bit) != 0;
}

bool MemoryReader::ImagePagesUnmodified(winemu::HANDLE process, uint64_t address, uint64_t size) {
  const uint64_t page = PageSize();
  // Rounds up, so a partial last page is tested too: 4097 bytes with 4096-byte pages give 2
  // entries.
  const uint64_t pages = (size + page - 1) / page;
  if (pages > kPagesPerQuery || !winemu::IsValidHandleValue(process)) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return true;
  }
  std::vector<winemu::PSAPI_WORKING_SET_EX_INFORMATION> entries(pages);
  for (uint64_t i = 0; i < pages; ++i) entries[i].VirtualAddress = address + i * page;
  if (!winemu::K32QueryWorkingSetEx(
          process, entries.data(),
          static_cast<winemu::DWORD>(pages * sizeof(winemu::PSAPI_WORKING_SET_EX_INFORMATION)))) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    return true;
  }
  // Which bit marks an unmodified page depends on the build: without one
  // no page can be judged, and none counts as altered.
  const uint32_t build = WindowsBuild();
  if (build == 0) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return true;
  }
  for (const auto& entry : entries) {
    if (!PageIsOriginal(entry.VirtualAttributes, build)) return false;
  }
  return true;
}

NimboStatus MemoryReader::ClassifyAllocation(Facts& facts) {
  if (!winemu::IsValidHandleValue(process_)) return Cleanup(kStatusInvalidState);
  facts = Facts{};
  winemu::MEMORY_BASIC_INFORMATION region;
  // No region at this address means that the walk has passed the last one; end_ makes later calls
  // of Next finish without another query.
  if (!Query(process_, nextAddress_, region)) {
    end_ = true;
    return kStatusCompleted;
  }
  // Kept beyond this call: Read takes the allocation's base, type and protection from it, and the
  // loop below compares each following region with it.
  firstRegion_ = region;
  allocationSize_ = 0;
  while (!stopRequested_) {
    // Regions of every state count, so 4 KiB of committed code followed by 64 KiB of reserve gives
    // 68 KiB.
    allocationSize_ += region.RegionSize;
    nextAddress_ = Address(region.BaseAddress) + region.RegionSize;
    if (region.State == winemu::MEM_COMMIT) facts.committed = true;
    const bool executable = (region.Protect & kExecutableBits) != 0;
    if (executable && region.Type == winemu::MEM_PRIVATE) facts.privateExecutable = true;
    if (executable && region.Type == winemu::MEM_MAPPED) facts.mappedExecutable = true;
    // One altered page settles the flag for the allocation, so later image regions skip the
    // working-set queries.
    if (executable && region.Type == winemu::MEM_IMAGE && !facts.imageModified) {
      // ImagePagesUnmodified answers true for more than kPagesPerQuery pages, so a large region
      // passed whole would look unmodified. A region of 2500 pages is tested as 1000, 1000 and
      // 500.
      const uint64_t slice = kPagesPerQuery * PageSize();
      const uint64_t base = Address(region.BaseAddress);
      for (uint64_t at = 0; at < region.RegionSize; at += slice) {
        const uint64_t length = std::min<uint64_t>(slice, region.RegionSize - at);
        if (!ImagePagesUnmodified(process_, base + at, length)) {
          facts.imageModified = true;
          break;
        }
      }
    }
    winemu::MEMORY_BASIC_INFORMATION following;
    if (!Query(process_, nextAddress_, following)) {
      end_ = true;
      break;
    }
    // A different base starts the next allocation. nextAddress_ already points at it, so the next
    // call resumes there and queries it again.
    if (following.AllocationBase != firstRegion_.AllocationBase) break;
    region = following;
  }
  // Looks for an image laid out by hand in shared memory: the first region must still have its
  // initial read-write protection, start with both bytes of "MZ", and yield no mapped file name.
  if (firstRegion_.Type == winemu::MEM_MAPPED &&
      firstRegion_.AllocationProtect == winemu::PAGE_READWRITE &&
      firstRegion_.Protect == winemu::PAGE_READWRITE && firstRegion_.State == winemu::MEM_COMMIT) {
    uint8_t start[2] = {0, 0};
    size_t read = 0;
    if (winemu::ReadProcessMemory(process_, Address(firstRegion_.BaseAddress), start, 2, &read) &&
        read == 2 && start[0] == 'M' && start[1] == 'Z') {
      char16_t name[520];
      if (winemu::K32GetMappedFileNameW(process_, Address(firstRegion_.BaseAddress), name, 520) ==
          0) {
        facts.unnamedMappedImage = true;
      }
    }
  }
  facts.size = allocationSize_;
  return kStatusSuccess;
}

NimboStatus MemoryReader::Next(uint64_t& base, uint64_t& size) {
  // opened_ is set only after a successful open, so after a failure the next call tries to open
  // the process again.
  if (!opened_) {
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, static_cast<winemu::DWORD>(pid_));
    if (!winemu::IsValidHandleValue(process_)) {
      process_ = winemu::INVALID_HANDLE_VALUE;
      TK_LOG(kLogDebug, "Unable to open the process with pid %d", static_cast<int>(pid_));
      return Cleanup(kStatusInvalidHandle);
    }
    opened_ = true;
  }
  if (!winemu::IsValidHandleValue(process_)) return Cleanup(kStatusInvalidState);
  if (end_) return kStatusCompleted;
  for (;;) {
    if (stopRequested_) {
      base = 0;
      size = 0;
      return kStatusSuccess;
    }
    Facts facts;
    const NimboStatus status = ClassifyAllocation(facts);
    if (status != kStatusSuccess) return status;
    if (facts.committed && (facts.imageModified || facts.mappedExecutable ||
                            facts.privateExecutable || facts.unnamedMappedImage)) {
      base = Address(firstRegion_.AllocationBase);
      size = facts.size;
      return kStatusSuccess;
    }
    // Reached when the last allocation did not qualify. A last one that does is returned above
    // first, and the call after it ends at the earlier end_ check.
    if (end_) return kStatusCompleted;
  }
}

NimboStatus MemoryReader::Read(std::shared_ptr<ByteWindow>& holder, uint64_t address,
                               uint64_t length, MemoryRegionInfo& out) {
  if (!winemu::IsValidHandleValue(process_)) return Cleanup(kStatusInvalidState);
  if (holder == nullptr) return Cleanup(kStatusInvalidParameter);
  if (holder->size() < length) return Cleanup(kStatusAProvidedBufferIsTooSmall);
  uint64_t done = 0;
  // One read when the whole window is readable; region by region otherwise.
  if (length != 0 && winemu::ReadCommittedMemory(process_, address, holder->data(), length)) {
    done = length;
  }
  while (done < length) {
    const uint64_t at = address + done;
    winemu::MEMORY_BASIC_INFORMATION region;
    if (!Query(process_, at, region)) break;
    const uint64_t region_base = Address(region.BaseAddress);
    const uint64_t region_end = region_base + region.RegionSize;
    // Without this check region_end - at could wrap around and give a chunk far beyond the region.
    if (at < region_base || at >= region_end) return Cleanup(kStatusExternalFailure);
    if (region.State != winemu::MEM_COMMIT || (region.Protect & kUnreadableBits) != 0) break;
    const uint64_t chunk = std::min(region_end - at, length - done);
    size_t read = 0;
    if (!winemu::ReadProcessMemory(process_, at, holder->data() + done, chunk, &read)) {
      done += read;
      break;
    }
    if (read == 0) break;
    done += read;
  }
  // The holder's size is the only report of how much was read; it can be 0 together with
  // kStatusSuccess.
  holder->resize(done);
  out.address = address;
  out.allocationBase = Address(firstRegion_.AllocationBase);
  out.allocationSize = allocationSize_;
  out.typeText.clear();
  PlatformProcesses::MemoryTypeToString(firstRegion_.Type, out.typeText);
  out.protectionText.clear();
  PlatformProcesses::PageProtectionToString(firstRegion_.AllocationProtect, out.protectionText);
  return kStatusSuccess;
}

NimboStatus MemoryIterator::NextWindow(std::shared_ptr<ByteWindow>& holder, MemoryRegionInfo& out) {
  if (reader == nullptr) return Cleanup(kStatusInvalidState);
  if (holder != nullptr) return Cleanup(kStatusInvalidParameter);
  const uint64_t window = std::min(windowLimit, bytesLeft);
  holder = std::make_shared<ByteWindow>(window);
  const NimboStatus status = reader->Read(holder, current, window, out);
  // With 100 MiB left, a 32 MiB limit and 32 KiB overlap, current moves on by 32 MiB less 32 KiB,
  // and 68 MiB plus 32 KiB remain.
  if (windowLimit < bytesLeft) {
    // An overlap as large as the window would leave current and bytesLeft unchanged and the walk
    // would never end, so it is dropped in that case.
    const uint64_t step = overlap < window ? overlap : 0;
    current += window - step;
    bytesLeft = bytesLeft + step - window;
  } else {
    bytesLeft = 0;
  }
  return status;
}

}  // namespace MemoryProtection
