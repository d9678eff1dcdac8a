/*
 * Compares UTF-16 texts by unit value, upper-casing both sides first when case is ignored.
 */
#include "winemu/base/string_compare.h"

#include <algorithm>

#include "winemu/base/string_mapping.h"

namespace winemu {

char16_t OrdinalUpper(char16_t unit) {
  // ASCII is mapped here without the library call: 'a' 0x61 becomes 0x41. This path leaves the
  // last error alone, whereas LCMapStringEx sets it.
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;  // a surrogate keeps its value
  char16_t upper = unit;
  const int mapped = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1,
                                   nullptr, nullptr, 0);
  return mapped == 1 ? upper : unit;
}

int CompareStringOrdinal(WStringView first, WStringView second, bool ignore_case) {
  const size_t common = std::min(first.size(), second.size());
  for (size_t i = 0; i < common; ++i) {
    char16_t a = first[i];
    char16_t b = second[i];
    if (ignore_case) {
      a = OrdinalUpper(a);
      b = OrdinalUpper(b);
    }
    // The first differing unit decides, whatever the lengths; they matter only when the common
    // part is equal.
    if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (first.size() == second.size()) return CSTR_EQUAL;
  return first.size() < second.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

}  // namespace winemu
