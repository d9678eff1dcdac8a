// The driver's call-stack record read into frames.
#include "driverlink/translation/call_stacks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/unit_trace.h"

namespace Kernel {
namespace {

constexpr char kUnit[] = "KernelCallStacks";

static_assert(sizeof(wire::CallStackRecord) == kCallStackRecordSize);
static_assert(sizeof(wire::CodeBlock::code) == 2 * kCallSiteHalf);

constexpr size_t kMaxFrames = sizeof(wire::CallStackRecord::frames) / sizeof(wire::StackFrameEntry);
constexpr size_t kMaxCallSites =
    sizeof(wire::CallStackRecord::code_blocks) / sizeof(wire::CodeBlock);
constexpr uint32_t kPageSize = 4096;
static_assert(kMaxFrames < kNoCallSite && kMaxCallSites < kNoCallSite);
static_assert(uint64_t{wire::kFrameModifiedPagesMask} * kPageSize <=
              std::numeric_limits<decltype(CapturedStackFrame::privateBytes)>::max());
static_assert(wire::kFrameProtectionMask <=
              std::numeric_limits<decltype(CapturedStackFrame::protection)>::max());
// Bit 0 of the record's capture flags.
constexpr uint8_t kCaptureHardwareBreakpoint = 0x1;

// Decodes and logs a record that gives no frames; false when nothing is to
// be set (the size is wrong).
bool DecodeForRecord(const uint8_t* record, size_t size, CapturedCallStack& stack,
                     NimboStatus& status) {
  status = DecodeCallStack(record, size, stack);
  if (status == kStatusSuccess) return true;
  TK_UNIT_LOG(kUnit, kLogWarning, "Call stack record of %zu bytes gives no frames (%s)", size,
              NimboStatusToString(status));
  return status != kStatusDataSizeIsIncorrect;
}

}  // namespace

NimboStatus DecodeCallStack(const uint8_t* raw, size_t size, CapturedCallStack& out) {
  if (raw == nullptr || size != sizeof(wire::CallStackRecord)) return kStatusDataSizeIsIncorrect;
  wire::CallStackRecord record;
  std::memcpy(&record, raw, sizeof record);
  out = CapturedCallStack{};
  out.hardwareBreakpoint = (record.capture_flags & kCaptureHardwareBreakpoint) != 0;
  out.processId = record.process_id;
  out.processCreateTime = record.process_create_time;
  // Counts beyond the record's slots are refused rather than read past
  // its end.
  if (record.frame_count > kMaxFrames || record.code_blocks_used > kMaxCallSites) {
    out.readStatus = kStatusInvalidValue;
    return kStatusInvalidValue;
  }
  // A frame's call site is the first sample that names it; samples that
  // name no frame in the count, or a frame already given one, are not kept.
  // The frames and the kept samples are counted first so that each list is
  // allocated once, to its size.
  uint8_t site_of_frame[kMaxFrames];
  std::fill_n(site_of_frame, kMaxFrames, kNoCallSite);
  size_t kept_blocks[kMaxCallSites];
  size_t kept = 0;
  for (size_t j = 0; j < record.code_blocks_used; ++j) {
    const uint8_t index = record.code_blocks[j].frame_index;
    if (index >= record.frame_count || site_of_frame[index] != kNoCallSite) continue;
    site_of_frame[index] = static_cast<uint8_t>(kept);
    kept_blocks[kept++] = j;
  }
  out.frames.reserve(record.frame_count);
  out.callSites.reserve(kept);
  for (size_t k = 0; k < kept; ++k) {
    const wire::CodeBlock& site = record.code_blocks[kept_blocks[k]];
    CapturedCallSite& sample = out.callSites.emplace_back();
    std::copy_n(site.code, kCallSiteHalf, sample.leadingBytes.begin());
    std::copy_n(site.code + kCallSiteHalf, kCallSiteHalf, sample.trailingBytes.begin());
  }
  for (size_t i = 0; i < record.frame_count; ++i) {
    const wire::StackFrameEntry& slot = record.frames[i];
    const uint32_t flags = slot.frame_flags;
    CapturedStackFrame& frame = out.frames.emplace_back();
    frame.address = (static_cast<uint64_t>(slot.allocation_base_high) << 16) + slot.offset;
    frame.offset = slot.offset;
    frame.privateMemory = (flags & wire::kFramePrivate) != 0;
    frame.mapped = (flags & wire::kFrameMapped) != 0;
    frame.image = (flags & wire::kFrameImage) != 0;
    frame.protection =
        static_cast<uint16_t>((flags >> wire::kFrameProtectionShift) & wire::kFrameProtectionMask);
    frame.privateBytes = (flags & wire::kFrameModifiedPagesMask) * kPageSize;
    frame.callSite = site_of_frame[i];
  }
  return kStatusSuccess;
}

NimboStatus SetStackCapture(Event& event, const uint8_t* record, size_t size) {
  CapturedCallStack stack;
  NimboStatus status = kStatusSuccess;
  if (DecodeForRecord(record, size, stack, status)) event.SetStackCaptureMove(std::move(stack));
  return status;
}

NimboStatus SetParentStackCapture(ProcessEvent& event, const uint8_t* record, size_t size) {
  CapturedCallStack stack;
  NimboStatus status = kStatusSuccess;
  if (DecodeForRecord(record, size, stack, status)) {
    event.SetParentStackCaptureMove(std::move(stack));
  }
  return status;
}

}  // namespace Kernel
