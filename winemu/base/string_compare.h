// Stands in for CompareStringOrdinal: compares two UTF-16 texts unit by
// unit, by their numeric values, optionally ignoring case. Ignoring case
// maps every unit to its simple upper-case form first (LCMapStringEx of
// base/string_mapping.h, one unit for one), as the ordinal comparison does,
// so "version.DLL" and "VERSION.dll" are equal.
// Also the ordering predicate of case-insensitive sets of paths and names.
// Thread-safety: no state.
#pragma once

#include "winemu/base/wstring.h"

namespace winemu {

inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

// The simple upper-case form of one unit (the unit itself when it has none).
char16_t OrdinalUpper(char16_t unit);

// CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN.
int CompareStringOrdinal(WStringView first, WStringView second, bool ignore_case);

// Orders texts as CompareStringOrdinal with case ignored.
struct OrdinalIgnoreCaseLess {
  bool operator()(WStringView a, WStringView b) const {
    return CompareStringOrdinal(a, b, true) == CSTR_LESS_THAN;
  }
};

}  // namespace winemu
