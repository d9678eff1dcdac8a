// The driver's call-stack record read into frames.
#include "driverlink/translation/call_stacks.h"

#include <algorithm>
#include <cstring>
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
constexpr uint64_t kPageSize = 4096;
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
  out.frames.reserve(record.frame_count);
  for (size_t i = 0; i < record.frame_count; ++i) {
    const wire::StackFrameEntry& slot = record.frames[i];
    const uint32_t flags = slot.frame_flags;
    CapturedStackFrame& frame = out.frames.emplace_back();
    frame.address = (static_cast<uint64_t>(slot.allocation_base_high) << 16) + slot.offset;
    frame.offset = slot.offset;
    frame.privateMemory = (flags & wire::kFramePrivate) != 0;
    frame.mapped = (flags & wire::kFrameMapped) != 0;
    frame.image = (flags & wire::kFrameImage) != 0;
    frame.protection = (flags >> wire::kFrameProtectionShift) & wire::kFrameProtectionMask;
    frame.privateBytes = (flags & wire::kFrameModifiedPagesMask) * kPageSize;
    // The first sample of the frame is its call site.
    for (size_t j = 0; j < record.code_blocks_used; ++j) {
      const wire::CodeBlock& site = record.code_blocks[j];
      if (site.frame_index != i) continue;
      frame.hasCallSite = true;
      std::copy_n(site.code, kCallSiteHalf, frame.leadingBytes.begin());
      std::copy_n(site.code + kCallSiteHalf, kCallSiteHalf, frame.trailingBytes.begin());
      break;
    }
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
