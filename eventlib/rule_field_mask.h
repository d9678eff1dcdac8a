// RuleFieldMask: which leaves of a record's rule document a conversion
// writes, by presence bit (bit i of word i / 64), for the base record's
// fields and for the class's own, which object rows it writes (by their
// number in the conversion, from 1), and whether it fills the host object.
// A record's RuleFieldMaskOf makes it from the document paths the loaded
// rules can read (TyqLib::FieldReads); Event::BuildRuleDocument takes it.
// A row or leaf no read is at, above or below is left out: no rule can
// tell it from a missing one.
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
  std::array<uint64_t, kWords> rows{};
  bool host = false;
};

}  // namespace EventLib
