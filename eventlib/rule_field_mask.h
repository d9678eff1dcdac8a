// RuleFieldMask: which leaves of a record's rule document a conversion
// writes, by presence bit (bit i of word i / 64), for the base record's
// fields and for the class's own, and whether it fills the host object.
// A record's RuleFieldMaskOf makes it from the document paths the loaded
// rules can read (TyqLib::FieldReads); Event::BuildRuleDocument takes it.
// Object rows are written whatever the mask holds.
// Thread-safety: a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace EventLib {

struct RuleFieldMask {
  static constexpr size_t kWords = 4;
  std::array<uint64_t, kWords> base{};
  std::array<uint64_t, kWords> own{};
  bool host = false;
};

}  // namespace EventLib
