// The field-by-field merges of network and process records, driven by the
// generated field tables of each class (Event::Fields and the class's own),
// with the exceptions the aggregators and the process cache rely on.
#include <bit>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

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

// The table index of each field bit of Record (-1 for a bit no field has),
// made once: a walk visits the bits its records hold rather than every
// field of the table.
template <class Record>
const std::vector<int16_t>& IndexByBit() {
  static const std::vector<int16_t> index = [] {
    std::vector<int16_t> made(std::tuple_size_v<typename Record::Bits> * 64, -1);
    const auto& fields = Record::Fields();
    for (size_t i = 0; i < fields.size(); ++i) made[fields[i].bit] = static_cast<int16_t>(i);
    return made;
  }();
  return index;
}

// Calls visit(field) for each field of Record whose bit is set in `bits`
// and that can be copied.
template <class Record, class Visit>
void ForEachField(const typename Record::Bits& bits, Visit visit) {
  static_assert(sizeof(typename Record::Word) == 8);
  const std::vector<int16_t>& index = IndexByBit<Record>();
  const auto& fields = Record::Fields();
  for (size_t word = 0; word < bits.size(); ++word) {
    for (uint64_t left = bits[word]; left != 0; left &= left - 1) {
      const int16_t at = index[word * 64 + static_cast<unsigned>(std::countr_zero(left))];
      if (at < 0 || fields[static_cast<size_t>(at)].copy == nullptr) continue;
      visit(fields[static_cast<size_t>(at)]);
    }
  }
}

// The source's bits less the target's: the fields a fill takes.
template <class Bits>
Bits Missing(const Bits& source, const Bits& target) {
  Bits missing{};
  for (size_t word = 0; word < missing.size(); ++word) missing[word] = source[word] & ~target[word];
  return missing;
}

// The walks read both records' presence bits once, at the start: a field's
// bit in the target changes only by the copy of that field. A walk over a
// Source that is not const (one about to be discarded) takes its fields
// rather than copying them.
template <class Record, class Source>
void Carry(const typename Record::FieldOps& field, Record& target, Source& source) {
  if constexpr (std::is_const_v<Source>) {
    field.copy(target, source);
  } else {
    field.take(target, source);
  }
}

template <class Source>
void WalkBase(Event& target, Source& source, Mode mode) {
  const Event::Bits in_source = source.Event::PresentFields();
  const Event::Bits in_target = target.Event::PresentFields();
  if (mode == Mode::kMerge) {
    ForEachField<Event>(in_source, [&](const Event::FieldOps& field) {
      if (field.bit == kTimestampBit) return;
      if ((field.bit == kEventActionBit || field.bit == kEventTypeOrxBit) &&
          Event::Holds(in_target, field.bit)) {
        AppendList(target, source, field.bit);
        return;
      }
      Carry<Event>(field, target, source);
    });
    return;
  }
  ForEachField<Event>(Missing(in_source, in_target), [&](const Event::FieldOps& field) {
    if (field.bit != kPerformanceEntryBit) Carry<Event>(field, target, source);
  });
}

// `never_filled`: the bits a fill leaves alone.
template <class Record, class Source>
void WalkOwn(Record& target, Source& source, Mode mode, const typename Record::Bits& never_filled) {
  const typename Record::Bits in_source = source.Record::PresentFields();
  const typename Record::Bits in_target = target.Record::PresentFields();
  const typename Record::Bits walked =
      mode == Mode::kMerge ? in_source : Missing(Missing(in_source, in_target), never_filled);
  ForEachField<Record>(walked, [&](const typename Record::FieldOps& field) {
    Carry<Record>(field, target, source);
  });
}

// Both walks of a merge or a fill; refused for a missing record.
template <class Record, class Source>
NimboStatus WalkRecords(Record* target, Source* source, Mode mode,
                        const typename Record::Bits& never_filled = {}) {
  if (target == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  if (source == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kEventLibUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  WalkBase(*target, *source, mode);
  WalkOwn<Record>(*target, *source, mode, never_filled);
  return kStatusSuccess;
}

// The bits of the named fields of Record.
template <class Record>
typename Record::Bits BitsNamed(std::initializer_list<std::string_view> names) {
  typename Record::Bits bits{};
  for (const typename Record::FieldOps& field : Record::Fields()) {
    for (std::string_view name : names) {
      if (name == field.name) bits[field.bit / 64] |= uint64_t{1} << (field.bit % 64);
    }
  }
  return bits;
}

}  // namespace

NimboStatus NetworkEvent::Merge(NetworkEvent* target, const NetworkEvent* source) {
  return WalkRecords(target, source, Mode::kMerge);
}

NimboStatus NetworkEvent::MergeTaking(NetworkEvent* target, NetworkEvent* source) {
  return WalkRecords(target, source, Mode::kMerge);
}

NimboStatus ProcessEvent::Merge(ProcessEvent* target, const ProcessEvent* source) {
  return WalkRecords(target, source, Mode::kMerge);
}

NimboStatus ProcessEvent::MergeTaking(ProcessEvent* target, ProcessEvent* source) {
  return WalkRecords(target, source, Mode::kMerge);
}

NimboStatus ProcessEvent::FillMissing(ProcessEvent* target, const ProcessEvent* source) {
  static const ProcessEvent::Bits kNeverFilled =
      BitsNamed<ProcessEvent>({"ArgsCount", "ParentArgsCount"});
  return WalkRecords(target, source, Mode::kFillMissing, kNeverFilled);
}
