// The field-by-field merges of network and process records, driven by the
// generated field tables of each class (Event::Fields and the class's own),
// with the exceptions the aggregators and the process cache rely on.
#include <string_view>

#include "core/unit_trace.h"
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

void WalkBase(Event& target, const Event& source, Mode mode) {
  for (const Event::FieldOps& field : Event::Fields()) {
    if (field.copy == nullptr || !field.has(source)) continue;
    if (mode == Mode::kMerge) {
      if (field.bit == kTimestampBit) continue;
      if ((field.bit == kEventActionBit || field.bit == kEventTypeOrxBit) && field.has(target)) {
        AppendList(target, source, field.bit);
        continue;
      }
      field.copy(target, source);
    } else {
      if (field.bit == kPerformanceEntryBit || field.has(target)) continue;
      field.copy(target, source);
    }
  }
}

template <class Record>
void WalkOwn(Record& target, const Record& source, Mode mode,
             std::initializer_list<std::string_view> never_filled) {
  for (const typename Record::FieldOps& field : Record::Fields()) {
    if (field.copy == nullptr || !field.has(source)) continue;
    if (mode == Mode::kFillMissing) {
      bool skip = field.has(target);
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
