/*
 * Walks the calling thread's user-mode stack and turns its return addresses into fixed-size
 * records, asking the memory manager about the region behind each one. CaptureCallStack reads its
 * settings once, gathers the facts frame by frame, and then applies the thresholds and picks code
 * bytes in later passes. When the settings put path lookups off, it records the process id and
 * creation time instead, and ResolveStackPaths later attaches to that process to fill in the
 * module keys. System-call numbers sit apart in g_slots: a number can be read only after a
 * successful resolve, and a reset allows a new attempt.
 */
#include "Kernel/WinDriver/process/user_context.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/driver_globals.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"

namespace windriver {

using namespace kernelemu;

namespace {

constexpr uint32_t kMaxFrames = 64;
constexpr uint32_t kMaxAllocationRegions = 65536;
constexpr uint32_t kCodeBytesAround = 64;

// Copies all four words under one shared lock, so a capture works with a single consistent set
// even if the settings change while it runs.
void ReadCaptureConfig(uint32_t config[4]) {
  SharedPushLockGuard guard(g_settings.settings_lock);
  std::memcpy(config, g_settings.CallStackConfig, 16);
}

// Compares the distance from the base instead of computing base + size, which could wrap. For base
// 0x1000 and size 0x1000, 0x1FFF gives 0xFFF and is inside, while 0x2000 gives 0x1000 and is
// outside.
bool Contains(const MemoryRegion& region, uint64_t address) {
  return address >= region.base && address - region.base < region.size;
}

// Pages of the allocation's committed executable regions that no longer
// come from the image file.
uint32_t CountModifiedPages(uint64_t allocation_base) {
  uint64_t count = 0;
  uint64_t address = allocation_base;
  for (uint32_t i = 0; i < kMaxAllocationRegions; ++i) {
    MemoryRegion region;
    // The walk ends at the first address that belongs to another allocation. A region of size zero
    // must end it too, as the next address would be the same again.
    if (!NT_SUCCESS(ZwQueryVirtualMemory(address, &region)) ||
        region.allocation_base != allocation_base || region.size == 0) {
      break;
    }
    if (region.state == MEM_COMMIT && (region.protection & kExecuteProtections) != 0) {
      count += region.modified_pages.size();
    }
    address = region.base + region.size;
  }
  // Clipped to the mask because the caller ORs the result straight into the frame flags, where a
  // larger count would spill into other bits.
  return static_cast<uint32_t>(std::min<uint64_t>(count, wire::kFrameModifiedPagesMask));
}

// Returns 0 when the address has no file name, which callers store as "no module". The byte length
// is capped before the cast, since a 16-bit length would otherwise wrap for very long names.
uint64_t KeyOfMappedFile(uint64_t allocation_base) {
  std::u16string name;
  uint64_t key = 0;
  if (NT_SUCCESS(MmGetMappedFileName(allocation_base, &name))) {
    const size_t bytes = std::min<size_t>(name.size() * 2, 0xFFFF);
    (void)g_long_paths.Insert(name.data(), static_cast<uint16_t>(bytes), &key);  // 0 if not ready
  }
  return key;
}

// Copies the bytes around the frame's return address, clipped to its
// region, into the next free code block.
void TakeCodeBlock(wire::CallStackRecord* record, uint8_t frame_index, uint64_t address,
                   const MemoryRegion& region) {
  // An address of 64 or less would make the subtraction below wrap around.
  if (record->code_blocks_used >= 3 || address <= kCodeBytesAround) return;
  const uint64_t want_begin = address - kCodeBytesAround;
  const uint64_t begin = std::max(want_begin, region.base);
  const uint64_t end = std::min(address + kCodeBytesAround, region.base + region.size);
  if (end <= begin) return;
  wire::CodeBlock& block = record->code_blocks[record->code_blocks_used];
  // The destination is shifted by whatever was clipped at the front, so the return address stays
  // at code[64]. With a region at 0x1000 and an address of 0x1010, the copy starts at 0x1000 and
  // goes to code[0x30], which puts 0x1010 at code[0x40]. A failed copy leaves code_blocks_used
  // alone, so the next frame reuses the block.
  if (!NT_SUCCESS(CopyUserMemory(begin, block.code + (begin - want_begin), end - begin))) return;
  block.frame_index = frame_index;
  ++record->code_blocks_used;
}

// One system-call number and its state, all guarded by lock. attempted without resolved means that
// the one try failed, and number has meaning only when resolved is set.
struct Slot {
  std::mutex lock;
  bool attempted = false;
  bool resolved = false;
  uint32_t number = 0;
};
Slot g_slots[2];

}  // namespace

// Success does not imply frames: the quiet period, a low-integrity process and a failed process
// lookup all return STATUS_SUCCESS with frame_count 0. A record that already has a count or flags
// is refused, because the code below relies on zeroed module keys and block counts.
NTSTATUS CaptureCallStack(wire::CallStackRecord* record) {
  if (record == nullptr || record->frame_count != 0 || record->capture_flags != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const uint64_t delay = g_settings.CallStackCaptureDelay;
  if (delay != 0 && KeTickCountMs() - g_last_power_transition_ms.load() < delay) {
    return STATUS_SUCCESS;  // quiet after a sleep transition
  }
  uint32_t config[4];
  ReadCaptureConfig(config);
  const uint32_t modified_threshold = config[wire::kCallStackModifiedThresholdWord];
  const uint32_t code_threshold = config[wire::kCallStackCodeThresholdWord];
  int64_t deadline = 0;
  // Converts the budget from microseconds to counter ticks: 10 microseconds at 10,000,000 ticks
  // per second is 100 ticks. A deadline of 0 means no limit.
  if (config[wire::kCallStackBudgetWord] != 0) {
    deadline =
        KeQueryPerformanceCounter() + static_cast<int64_t>(config[wire::kCallStackBudgetWord]) *
                                          KeQueryPerformanceFrequency() / 1000000;
  }
  // Set before the checks that follow, so even a refused or empty capture is marked as run. The
  // quiet-period return above leaves the record untouched.
  record->capture_flags |= kCaptureRan;
  if (KeIsAttachedProcess() || PsIsSystemThread()) return STATUS_NOT_SUPPORTED;
  const uint64_t process_id = PsGetCurrentProcessId();
  ProcessObject self;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &self)) ||
      self->integrity_level < 0x2000) {
    return STATUS_SUCCESS;  // no stacks of low-integrity processes
  }
  wire::CallStackRecord probe{};
  (void)ProbeThreadContext(record, &probe);  // only its effect on the thread matters
  if (!HasRoutine(kRtlWalkFrameChain)) return STATUS_NOT_IMPLEMENTED;
  const bool resolve_at_send = (config[wire::kCallStackFlagsWord] & wire::kResolvePathsAtSend) != 0;

  uint64_t addresses[kMaxFrames] = {};
  uint32_t walked = RtlWalkFrameChain(addresses, kMaxFrames);
  // When the walk reports no frames, counts the entries before the first zero instead. This works
  // only because the array starts zeroed.
  if (walked == 0) {
    while (walked < kMaxFrames && addresses[walked] != 0) ++walked;
  }
  MemoryRegion regions[kMaxFrames];
  MemoryRegion region;
  bool have_region = false;
  uint8_t count = 0;
  // Each pass either leaves the loop or adds one frame, so i and count stay equal. The later
  // passes depend on this when they pair addresses[i] with frames[i] and regions[i].
  for (uint32_t i = 0; i < walked; ++i) {
    const uint64_t address = addresses[i];
    if (address == 0 || address > kHighestUserAddress) break;
    // The first frame is exempt, so the budget is checked only once some work has been done.
    // Running over it gives up the whole stack: entries already written stay behind, but the count
    // is 0.
    if (i > 0 && deadline != 0 && KeQueryPerformanceCounter() > deadline) {
      record->frame_count = 0;
      return STATUS_TIMEOUT;
    }
    wire::StackFrameEntry& frame = record->frames[count];
    const wire::StackFrameEntry* previous = count > 0 ? &record->frames[count - 1] : nullptr;
    bool page_known = false;
    if (have_region && Contains(region, address)) {
      // Same region as the frame before: its facts and its module stand.
      frame.module_key = previous->module_key;
      // The modified bit describes a single page, so it is dropped here and taken over below only
      // if both addresses share that page. 0x1010 and 0x1020 differ only in their low 12 bits, so
      // they do.
      frame.frame_flags = previous->frame_flags & ~wire::kFramePageModified;
      if (((addresses[i - 1] ^ address) & ~uint64_t{kPageSize - 1}) == 0) {
        frame.frame_flags |= previous->frame_flags & wire::kFramePageModified;
        page_known = true;
      }
    } else {
      // Has to be saved before the query overwrites region. All ones stands for "no previous
      // frame" and matches no allocation base.
      const uint64_t previous_base = have_region ? region.allocation_base : ~uint64_t{0};
      if (!NT_SUCCESS(ZwQueryVirtualMemory(address, &region))) break;
      have_region = true;
      if ((region.protection & kExecuteProtections) == 0) break;
      frame.frame_flags = 0;
      // A different region of the same allocation, such as another section of one image. The
      // module and the page count belong to the whole allocation and carry over; protection and
      // type are set anew.
      if (previous != nullptr && region.allocation_base == previous_base) {
        frame.module_key = previous->module_key;
        if (previous->frame_flags & wire::kFrameCountComputed) {
          frame.frame_flags |=
              previous->frame_flags & (wire::kFrameCountComputed | wire::kFrameModifiedPagesMask);
        }
      }
      frame.frame_flags |= (region.protection & wire::kFrameProtectionMask)
                           << wire::kFrameProtectionShift;
      if (region.type == MEM_IMAGE) frame.frame_flags |= wire::kFrameImage;
      if (region.type == MEM_MAPPED) frame.frame_flags |= wire::kFrameMapped;
      if (region.type == MEM_PRIVATE) frame.frame_flags |= wire::kFramePrivate;
    }
    // Allocations start on 64 KB boundaries, so the low 16 bits of the base are zero and can be
    // dropped. 0x7ffa00000000 is stored as 0x7ffa0000, and ResolveStackPaths shifts it back.
    frame.allocation_base_high = static_cast<uint32_t>(region.allocation_base >> 16);
    frame.offset = static_cast<uint32_t>(address - region.allocation_base);
    const bool image = region.type == MEM_IMAGE;
    // Counting walks the whole allocation, so it is done only when the frame's own page is
    // modified and no earlier frame has passed on a count.
    if (modified_threshold != 0 && image && (frame.frame_flags & wire::kFrameCountComputed) == 0) {
      if (!page_known && PageIsModified(address)) frame.frame_flags |= wire::kFramePageModified;
      if (frame.frame_flags & wire::kFramePageModified) {
        frame.frame_flags |= CountModifiedPages(region.allocation_base) | wire::kFrameCountComputed;
      }
    }
    if (frame.module_key == 0 && region.type != MEM_PRIVATE && !resolve_at_send) {
      frame.module_key = KeyOfMappedFile(region.allocation_base);
    }
    regions[count] = region;
    ++count;
  }
  record->frame_count = count;
  // Drops counts that are too small to report but keeps the page bit. Two pages are 8192 bytes:
  // kept for a threshold of 4096, cleared for 12288. This runs before the code blocks are chosen,
  // so an image frame cleared here counts as zero pages there.
  for (uint8_t i = 0; i < count; ++i) {
    wire::StackFrameEntry& frame = record->frames[i];
    const uint64_t pages = frame.frame_flags & wire::kFrameModifiedPagesMask;
    if (pages * kPageSize < modified_threshold) {
      frame.frame_flags &= ~(wire::kFrameModifiedPagesMask | wire::kFrameCountComputed);
    }
  }
  // Code around frames outside images first, then around image frames
  // with enough modified pages.
  for (uint8_t i = 0; i < count; ++i) {
    if ((record->frames[i].frame_flags & wire::kFrameImage) == 0) {
      TakeCodeBlock(record, i, addresses[i], regions[i]);
    }
  }
  // Zero turns this pass off. Without the test, every image frame would satisfy >= 0 and could use
  // up the remaining blocks.
  if (code_threshold != 0) {
    for (uint8_t i = 0; i < count; ++i) {
      const wire::StackFrameEntry& frame = record->frames[i];
      if ((frame.frame_flags & wire::kFrameImage) != 0 &&
          (frame.frame_flags & wire::kFrameModifiedPagesMask) * kPageSize >= code_threshold) {
        TakeCodeBlock(record, i, addresses[i], regions[i]);
      }
    }
  }
  // Names the process for ResolveStackPaths, which does nothing while either value is zero.
  if (resolve_at_send) {
    record->process_id = static_cast<uint32_t>(process_id);
    record->process_create_time = self->create_time;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ResolveStackPaths(void* body) {
  uint32_t config[4];
  ReadCaptureConfig(config);
  if ((config[wire::kCallStackFlagsWord] & wire::kResolvePathsAtSend) == 0 || body == nullptr)
    return STATUS_SUCCESS;
  // A body is a whole kBodySize buffer; its head names its layout.
  auto* bytes = static_cast<uint8_t*>(body);
  wire::CallStackRecord* record = nullptr;
  switch (wire::BodyAs<wire::BodyHead>(bytes, wire::kBodySize)->type) {
    case wire::ASYNC_LOCAL_FILE:
    case wire::SYNC_LOCAL_FILE:
      record = &wire::BodyAs<wire::FileBody>(bytes, wire::kBodySize)->call_stack;
      break;
    case wire::ASYNC_PROCESS:
    case wire::SYNC_PROCESS:
      record = &wire::BodyAs<wire::ProcessBody>(bytes, wire::kBodySize)->call_stack;
      break;
    case wire::ASYNC_REGISTRY:
      record = &wire::BodyAs<wire::RegistryBody>(bytes, wire::kBodySize)->call_stack;
      break;
    case wire::ASYNC_IMAGE_LOAD:
      record = &wire::BodyAs<wire::ImageLoadBody>(bytes, wire::kBodySize)->call_stack;
      break;
    default:
      return STATUS_NOT_SUPPORTED;
  }
  // Nothing to complete: the capture was empty or did not ask for send-time lookups.
  if (record->process_id == 0 || record->process_create_time == 0 || record->frame_count == 0) {
    return STATUS_SUCCESS;
  }
  ProcessObject process;
  // Process ids are reused, so the creation time must match as well. Otherwise the keys could come
  // from the memory of an unrelated process.
  if (!NT_SUCCESS(PsLookupProcessByProcessId(record->process_id, &process)) ||
      process->create_time != record->process_create_time) {
    return STATUS_NOT_FOUND;
  }
  // From here to the detach there is no return, so each successful attach is undone exactly once.
  if (const NTSTATUS status = KeStackAttachProcess(record->process_id); !NT_SUCCESS(status)) {
    return status;
  }
  const wire::StackFrameEntry* resolved = nullptr;
  const uint8_t count = std::min<uint8_t>(record->frame_count, kMaxFrames);
  for (uint8_t i = 0; i < count; ++i) {
    wire::StackFrameEntry& frame = record->frames[i];
    if (frame.frame_flags & wire::kFramePrivate) continue;
    // Neighbouring frames of one module share a single lookup. Private frames are skipped without
    // touching resolved, so the sharing also works across them.
    if (resolved != nullptr && resolved->allocation_base_high == frame.allocation_base_high) {
      frame.module_key = resolved->module_key;
    } else {
      frame.module_key = KeyOfMappedFile(uint64_t{frame.allocation_base_high} << 16);
    }
    resolved = &frame;
  }
  KeUnstackDetachProcess();
  return STATUS_SUCCESS;
}

// Needs a zeroed record, as the sum is added to and the paths are copied without a terminator.
// Unlike the full capture, it goes on after an address that cannot be queried and marks that frame
// "Unbacked". A path that does not fit the field is left empty.
NTSTATUS CaptureShortCallStack(wire::ShortCallStackRecord* record) {
  uint64_t addresses[wire::kShortStackFrames] = {};
  const uint32_t walked = RtlWalkFrameChain(addresses, wire::kShortStackFrames);
  if (walked == 0) return STATUS_UNSUCCESSFUL;
  uint32_t count = 0;
  for (uint32_t i = 0; i < walked; ++i) {
    if (addresses[i] == 0) continue;
    wire::ShortStackFrame& frame = record->frames[count++];
    frame.address = addresses[i];
    record->address_sum += addresses[i];
    MemoryRegion region;
    if (!NT_SUCCESS(ZwQueryVirtualMemory(addresses[i], &region))) {
      std::u16string_view unbacked = u"Unbacked";
      std::copy(unbacked.begin(), unbacked.end(), frame.module_path);
      continue;
    }
    frame.offset = addresses[i] - region.allocation_base;
    std::u16string name;
    const NTSTATUS status = MmGetMappedFileName(region.allocation_base, &name);
    if (status == STATUS_INVALID_ADDRESS) {
      std::u16string_view unbacked = u"Unbacked";
      std::copy(unbacked.begin(), unbacked.end(), frame.module_path);
    } else if (NT_SUCCESS(status) && name.size() < wire::kShortPathFieldChars) {
      std::copy(name.begin(), name.end(), frame.module_path);
    }
  }
  record->frame_count = count;
  return STATUS_SUCCESS;
}

NTSTATUS CaptureSyscall(SyscallCapture* capture) {
  if (capture == nullptr) return STATUS_INVALID_PARAMETER;
  if (PsIsSystemThread() || KeIsAttachedProcess()) return STATUS_NOT_SUPPORTED;
  SyscallState state;
  if (const NTSTATUS status = PsGetContextThread(&state); !NT_SUCCESS(status)) return status;
  // The ARM64 supervisor call is 0xD4000001 with a 16-bit immediate in bits 5 to 20, which the
  // mask ignores. 0xD4000AA1 passes, and shifting it right by 5 gives number 0x55.
  if (!state.in_syscall || (state.instruction & 0xFFE0001Fu) != 0xD4000001u) {
    return STATUS_NOT_IMPLEMENTED;
  }
  capture->number = (state.instruction >> 5) & 0xFFFF;
  std::memcpy(capture->x, state.x, sizeof capture->x);
  std::memcpy(capture->stack_arguments, state.stack, sizeof capture->stack_arguments);
  return STATUS_SUCCESS;
}

NTSTATUS ProbeThreadContext(const wire::CallStackRecord* stack, const void* second) {
  if (!HasRoutine(kPsGetContextThread)) return STATUS_SUCCESS;
  uint32_t config[4];
  ReadCaptureConfig(config);
  const bool debug =
      (config[wire::kCallStackFlagsWord] & wire::kProbeDebugContext) != 0 && stack != nullptr;
  const bool control =
      (config[wire::kCallStackFlagsWord] & wire::kProbeControlContext) != 0 && second != nullptr;
  // Comes before the thread checks, so a system thread also gets success when no probe is asked
  // for.
  if (!debug && !control) return STATUS_SUCCESS;
  if (PsIsSystemThread() || KeIsAttachedProcess()) return STATUS_NOT_SUPPORTED;
  SyscallState state;
  return PsGetContextThread(&state);
}

NTSTATUS GetProcessTokenUniqueId(uint64_t process_id, wire::TokenUniqueId* out) {
  ProcessObject process;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(process_id, &process))) {
    return STATUS_INVALID_PARAMETER;
  }
  if (!process->has_unique_id) return STATUS_NOT_FOUND;
  *out = {process->unique_id_low, process->unique_id_high};
  return STATUS_SUCCESS;
}

NTSTATUS GetImpersonationTokenUniqueId(wire::TokenUniqueId* out) {
  uint32_t level = 0;
  uint64_t low = 0, high = 0;
  if (const NTSTATUS status = PsReferenceImpersonationToken(&level, &low, &high);
      !NT_SUCCESS(status)) {
    return status;
  }
  // A token at Identification level or below cannot act for its user, so it is reported as if
  // there were none.
  if (level <= kSecurityIdentification) return STATUS_NO_IMPERSONATION_TOKEN;
  if (low == 0 && high == 0) return STATUS_NOT_FOUND;
  *out = {low, high};
  return STATUS_SUCCESS;
}

bool CallerHasUnbackedFrame() {
  if (!HasRoutine(kRtlWalkFrameChain)) return false;
  uint64_t addresses[kMaxFrames] = {};
  const uint32_t walked = RtlWalkFrameChain(addresses, kMaxFrames);
  MemoryRegion region;
  bool have_region = false;
  for (uint32_t i = 0; i < walked; ++i) {
    // A region seen before can be skipped because an unbacked one would have ended the loop at
    // once.
    if (have_region && Contains(region, addresses[i])) continue;
    if (!NT_SUCCESS(ZwQueryVirtualMemory(addresses[i], &region))) {
      // The failed query leaves region without usable facts, so it must not be matched against the
      // next address.
      have_region = false;
      continue;
    }
    have_region = true;
    if ((region.protection & kExecuteProtections) != 0 && region.type != MEM_IMAGE) return true;
  }
  return false;
}

bool ResolveSyscallNumber(const char* function, SyscallSlot slot) {
  Slot& s = g_slots[slot];
  std::lock_guard guard(s.lock);
  if (s.attempted) return s.resolved;
  // Set before the read, so a failure also uses up the slot's only try until ResetSyscallSlots.
  // The lock stays held throughout, so a second caller waits and then gets the same answer.
  s.attempted = true;
  uint32_t code[2];
  ScopedSyscallResolutionWorker worker;
  if (!NT_SUCCESS(ReadSystemLibraryExport(function, code))) return false;
  // Only a stub that is a supervisor call followed by a return gives its
  // number.
  if ((code[0] & 0xFFE0001Fu) != 0xD4000001u || code[1] != kReturnInstruction) return false;
  s.number = (code[0] >> 5) & 0xFFFF;
  s.resolved = true;
  return true;
}

bool ResolvedSyscallNumber(SyscallSlot slot, uint32_t* number) {
  Slot& s = g_slots[slot];
  std::lock_guard guard(s.lock);
  if (!s.resolved) return false;
  *number = s.number;
  return true;
}

namespace {
// Kept per thread, so image loads on other threads are not taken for the worker's own.
thread_local bool g_resolution_worker = false;
}  // namespace

ScopedSyscallResolutionWorker::ScopedSyscallResolutionWorker() : previous_(g_resolution_worker) {
  g_resolution_worker = true;
}
// Puts back the saved value instead of false, so an inner scope does not end the marking of an
// outer one.
ScopedSyscallResolutionWorker::~ScopedSyscallResolutionWorker() { g_resolution_worker = previous_; }
bool IsSyscallResolutionWorker() { return g_resolution_worker; }

void ResetSyscallSlots() {
  for (Slot& s : g_slots) {
    std::lock_guard guard(s.lock);
    s.attempted = false;
    s.resolved = false;
    s.number = 0;
  }
}

}  // namespace windriver
