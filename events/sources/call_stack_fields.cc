#include "events/sources/call_stack_fields.h"

#include <cstring>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/unit_trace.h"
#include "eventlib/stack_frame_nested.h"

namespace EventsUtils {

namespace {

constexpr char kUnit[] = "EventsUtils";
// The frame flag the driver sets for a return address in private memory.
constexpr uint32_t kFramePrivate = 1u << 29;
constexpr size_t kMaxFrames = sizeof(wire::CallStackRecord::frames) / sizeof(wire::StackFrameEntry);

}  // namespace

NimboStatus EnrichCallStack(Event& event) {
  if (!event.HasRawCallstack()) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  const std::vector<uint8_t> raw = event.GetRawCallstack();
  if (raw.size() != sizeof(wire::CallStackRecord)) return TK_UNIT_FAIL(kUnit, kStatusInvalidValue);
  wire::CallStackRecord record;
  std::memcpy(&record, raw.data(), sizeof record);
  if (record.frame_count > kMaxFrames) return TK_UNIT_FAIL(kUnit, kStatusInvalidValue);
  if (record.frame_count == 0) return kStatusSuccess;

  std::vector<StackFrameNested> frames(record.frame_count);
  WString summary;
  const char16_t* last = nullptr;
  bool unbacked = false;
  for (size_t i = 0; i < record.frame_count; ++i) {
    const wire::StackFrameEntry& entry = record.frames[i];
    const uint64_t base = static_cast<uint64_t>(entry.allocation_base_high) << 16;
    frames[i].SetInstructionPointer(base + entry.offset);
    const bool is_private = (entry.frame_flags & kFramePrivate) != 0;
    const char16_t* module = is_private ? kUnbackedModule : kUnknownModule;
    if (is_private) {
      frames[i].SetModulePath(kUnbackedModule);
      unbacked = true;
    }
    if (module != last) {
      if (!summary.empty()) summary += u'|';
      summary += module;
      last = module;
    }
  }
  event.SetCallStack(frames);
  event.SetCallStackSummary(summary);
  event.SetCallStackContainsUnbacked(unbacked);
  return kStatusSuccess;
}

}  // namespace EventsUtils
