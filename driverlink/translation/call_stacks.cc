// The driver's call-stack record read into frames.
#include "driverlink/translation/call_stacks.h"

#include <algorithm>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"

namespace Kernel {
namespace {

static_assert(sizeof(wire::CallStackRecord) == kCallStackRecordSize);
static_assert(sizeof(wire::CodeBlock::code) == 2 * kCallSiteHalf);

constexpr size_t kMaxFrames = sizeof(wire::CallStackRecord::frames) / sizeof(wire::StackFrameEntry);
constexpr size_t kMaxCallSites =
    sizeof(wire::CallStackRecord::code_blocks) / sizeof(wire::CodeBlock);
constexpr uint64_t kPageSize = 4096;
// Bit 0 of the record's capture flags.
constexpr uint8_t kCaptureHardwareBreakpoint = 0x1;

}  // namespace

NimboStatus DecodeCallStack(const std::vector<uint8_t>& raw, CallStack& out) {
  if (raw.size() != sizeof(wire::CallStackRecord)) return kStatusDataSizeIsIncorrect;
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  out = CallStack{};
  out.hardwareBreakpoint = (record.capture_flags & kCaptureHardwareBreakpoint) != 0;
  out.processId = record.process_id;
  out.processCreateTime = record.process_create_time;
  // Counts beyond the record's slots are refused rather than read past
  // its end.
  if (record.frame_count > kMaxFrames || record.code_blocks_used > kMaxCallSites) {
    return kStatusInvalidValue;
  }
  out.frames.reserve(record.frame_count);
  for (size_t i = 0; i < record.frame_count; ++i) {
    const wire::StackFrameEntry& slot = record.frames[i];
    const uint32_t flags = slot.frame_flags;
    CallStackFrame& frame = out.frames.emplace_back();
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

}  // namespace Kernel
