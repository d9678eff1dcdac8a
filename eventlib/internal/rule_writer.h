// The frame helpers of the generated rule-document converters: one maker per
// conversion of the field tables' "rkind" column, and the object rows.
//
// A converter builds each object of the rule document bottom-up: it
// collects the object's entries in a vector, makes the object (sorted by
// name, see TyqLib::DataElement::Object) and appends it to its parent under
// its name. Object rows are written empty or not (unless the conversion's
// mask leaves them out); a leaf only when its field is present (and the mask
// holds it), with the field's hidden bit as its hidden flag.
// Every value is copied once out of the field it is made from (the converter
// holds the record's field lock and reads the fields in place).
//
// Thread-safety: not thread-safe; a converter owns the vectors it fills.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "eventlib/rule_field_mask.h"
#include "rules/common_schema/orx_utilities.h"
#include "tyq/event/data_element.h"
#include "tyq/event/field_reads.h"
#include "winemu/base/wstring.h"

namespace EventLibInternal {

// How many of the fields in `mask` are present.
template <class Word, size_t N>
inline uint32_t CountPresent(const std::array<Word, N>& present, const std::array<Word, N>& mask) {
  uint32_t count = 0;
  for (size_t i = 0; i < N; ++i)
    count += static_cast<uint32_t>(std::popcount(present[i] & mask[i]));
  return count;
}

// The presence bits a conversion writes leaves of: all of them without a
// mask, else those the mask words also hold.
template <class Word, size_t N>
inline std::array<Word, N> MaskedPresence(
    const std::array<Word, N>& present,
    const std::array<uint64_t, EventLib::RuleFieldMask::kWords>* mask) {
  constexpr size_t kWidth = sizeof(Word) * 8;
  static_assert(kWidth == 32 || kWidth == 64);
  static_assert(N * kWidth <= EventLib::RuleFieldMask::kWords * 64);
  if (mask == nullptr) return present;
  std::array<Word, N> out = present;
  for (size_t i = 0; i < N; ++i) {
    const size_t first = i * kWidth;
    out[i] &= static_cast<Word>((*mask)[first / 64] >> (first % 64));
  }
  return out;
}

// Whether a conversion writes object row `row`: always without a mask.
inline bool RowWanted(const EventLib::RuleFieldMask* mask, unsigned row) {
  return mask == nullptr || ((mask->rows[row / 64] >> (row % 64)) & 1) != 0;
}

// Sets presence bit `bit` of a mask when `reads` reaches `path`.
inline void MaskLeaf(const TyqLib::FieldReads& reads, const char* path, unsigned bit,
                     std::array<uint64_t, EventLib::RuleFieldMask::kWords>& words) {
  if (reads.Reads(path)) words[bit / 64] |= uint64_t{1} << (bit % 64);
}

// The entries of one object being collected, with room for exactly the
// entries it will get (its child objects and its present leaves, counted
// from the presence bits first): an object that stays empty costs no
// allocation, and none grows.
struct RuleGroup {
  explicit RuleGroup(uint32_t count) { entries.reserve(count); }
  RuleGroup(const RuleGroup&) = delete;
  RuleGroup& operator=(const RuleGroup&) = delete;

  std::vector<TyqLib::DataEntry> entries;
};

// The entry is made empty in its place and its value made there from
// `args`: a whole entry built first would be moved once more into the vector
// (clang 14 builds no aggregate from emplace_back's parenthesised list), and
// a value built first once more into the entry. A value that cannot be made
// leaves no entry.
template <size_t N, class... Args>
inline void RuleValue(RuleGroup& group, const char (&name)[N], Args&&... args) {
  TyqLib::DataEntry& entry = group.entries.emplace_back();
  entry.name.assign(name, N - 1);
  std::destroy_at(&entry.value);
  try {
    std::construct_at(&entry.value, std::forward<Args>(args)...);
  } catch (...) {
    std::construct_at(&entry.value);
    group.entries.pop_back();
    throw;
  }
}

// The object row `name`: the collected entries under their parent.
template <size_t N>
inline void RuleObject(RuleGroup& group, const char (&name)[N], RuleGroup& members) {
  RuleValue(group, name, TyqLib::DataElement::Object(std::move(members.entries)));
}

template <class T, size_t N>
inline void RuleScalar(RuleGroup& group, const char (&name)[N], const T& value, bool hidden) {
  RuleValue(group, name, value, hidden);
}

template <size_t N>
inline void RuleString(RuleGroup& group, const char (&name)[N], const std::string& value,
                       bool hidden) {
  RuleValue(group, name, std::string(value), hidden);
}

// UTF-8 of wide text; text that is not valid UTF-16 gives an empty string.
template <size_t N>
inline void RuleUtf8(RuleGroup& group, const char (&name)[N], const WString& value, bool hidden) {
  RuleValue(group, name, value, hidden);
}

// A FILETIME as ISO-8601 UTC text with milliseconds; every time up to the
// 1970 epoch is the epoch's text, a time past the formatter's range an empty
// text (the entry is still written).
template <size_t N>
inline void RuleTime(RuleGroup& group, const char (&name)[N], const uint64_t& value, bool hidden) {
  RuleValue(group, name, OrxUtilities::FormatFileTime(value), hidden);
}

// Lists: the list carries the field's hidden flag, its elements none.
template <class T, size_t N>
inline void RuleList(RuleGroup& group, const char (&name)[N], const std::vector<T>& values,
                     bool hidden) {
  std::vector<TyqLib::DataElement> elements;
  elements.reserve(values.size());
  for (const T& value : values) {
    if constexpr (std::is_same_v<T, std::string>) {
      elements.emplace_back(std::string(value));
    } else if constexpr (std::is_same_v<T, uint8_t>) {
      elements.emplace_back(static_cast<uint64_t>(value));
    } else {
      elements.emplace_back(value);
    }
  }
  RuleValue(group, name, std::move(elements), hidden);
}

// A list of nested records, each element the object its own conversion
// fills; an element whose conversion fails is left out.
template <class Nested, size_t N>
inline void RuleNestedList(RuleGroup& group, const char (&name)[N],
                           const std::vector<Nested>& records, bool hidden) {
  std::vector<TyqLib::DataElement> elements;
  elements.reserve(records.size());
  for (const Nested& record : records) {
    TyqLib::DataElement element;
    if (record.ToRuleDocument(element) == kStatusSuccess) elements.push_back(std::move(element));
  }
  RuleValue(group, name, std::move(elements), hidden);
}

}  // namespace EventLibInternal
