// The field-by-field merges of network and process records, driven by the
// generated field tables of each class (Event::Fields and the class's own),
// with the exceptions the aggregators and the process cache rely on.
#include <string_view>

#include "core/logging/unit_trace.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"

namespace {

// Bits of the base fields with rules of their own.
constexpr unsigned kEventActionBit = 26;
constexpr unsigned kEventTypeOrxBit = 37;
constexpr unsigned kPerformanceEntryBit = 47;
constexpr unsigned kTimestampBit = 64;

enum class Mode { kMerge, kFillMissing };

void AppendList(Event& target, const Event& source, unsigned bit) {
  std::vector<std::string> combined =
      bit == kEventActionBit ? target.GetEventAction() : target.GetEventTypeOrx();
  const std::vector<std::string> added =
      bit == kEventActionBit ? source.GetEventAction() : source.GetEventTypeOrx();
  combined.insert(combined.end(), added.begin(), added.end());
  if (bit == kEventActionBit) {
    target.SetEventActionMove(std::move(combined));
  } else {
    target.SetEventTypeOrxMove(std::move(combined));
  }
}

// The walks read both records' presence bits once, at the start: a field's
// bit in the target changes only by the copy of that field.
void WalkBase(Event& target, const Event& source, Mode mode) {
  const Event::Bits in_source = source.Event::PresentFields();
  const Event::Bits in_target = target.Event::PresentFields();
  for (const Event::FieldOps& field : Event::Fields()) {
    if (field.copy == nullptr || !Event::Holds(in_source, field.bit)) continue;
    const bool held = Event::Holds(in_target, field.bit);
    if (mode == Mode::kMerge) {
      if (field.bit == kTimestampBit) continue;
      if ((field.bit == kEventActionBit || field.bit == kEventTypeOrxBit) && held) {
        AppendList(target, source, field.bit);
        continue;
      }
      field.copy(target, source);
    } else {
      if (field.bit == kPerformanceEntryBit || held) continue;
      field.copy(target, source);
    }
  }
}

template <class Record>
void WalkOwn(Record& target, const Record& source, Mode mode,
             std::initializer_list<std::string_view> never_filled) {
  const typename Record::Bits in_source = source.Record::PresentFields();
  const typename Record::Bits in_target = target.Record::PresentFields();
  for (const typename Record::FieldOps& field : Record::Fields()) {
    if (field.copy == nullptr || !Record::Holds(in_source, field.bit)) continue;
    if (mode == Mode::kFillMissing) {
      bool skip = Record::Holds(in_target, field.bit);
      for (std::string_view name : never_filled) skip = skip || name == field.name;
      if (skip) continue;
    }
    field.copy(target, source);
  }
}

}  // namespace

NimboStatus NetworkEvent::Merge(NetworkEvent* target, const NetworkEvent* source) {
  if (target == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (source == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WalkBase(*target, *source, Mode::kMerge);
  WalkOwn(*target, *source, Mode::kMerge, {});
  return kStatusSuccess;
}

NimboStatus ProcessEvent::Merge(ProcessEvent* target, const ProcessEvent* source) {
  if (target == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (source == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WalkBase(*target, *source, Mode::kMerge);
  WalkOwn(*target, *source, Mode::kMerge, {});
  return kStatusSuccess;
}

NimboStatus ProcessEvent::FillMissing(ProcessEvent* target, const ProcessEvent* source) {
  if (target == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (source == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WalkBase(*target, *source, Mode::kFillMissing);
  WalkOwn(*target, *source, Mode::kFillMissing, {"ArgsCount", "ParentArgsCount"});
  return kStatusSuccess;
}
