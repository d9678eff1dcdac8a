#include "winemu/base/string_compare.h"

#include <algorithm>

namespace winemu {

char16_t OrdinalUpper(char16_t u) {
  if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - 0x20);
  if (u < 0xE0) return u;
  if (u <= 0xFE) return u == 0xF7 ? u : static_cast<char16_t>(u - 0x20);
  if (u == 0xFF) return 0x178;
  // Latin Extended-A: pairs of an upper (even or odd) and a lower form.
  if (u >= 0x100 && u <= 0x17F) {
    if (u == 0x131 || u == 0x138 || u == 0x149 || u == 0x178 || u == 0x17F) return u;
    const bool odd_lower = (u >= 0x100 && u <= 0x137) || (u >= 0x14A && u <= 0x177);
    if (odd_lower) return (u & 1) != 0 ? static_cast<char16_t>(u - 1) : u;
    return (u & 1) == 0 ? static_cast<char16_t>(u - 1) : u;  // 0x139..0x148, 0x179..0x17E
  }
  if (u >= 0x3B1 && u <= 0x3C9 && u != 0x3C2) return static_cast<char16_t>(u - 0x20);
  if (u >= 0x430 && u <= 0x44F) return static_cast<char16_t>(u - 0x20);
  if (u >= 0x450 && u <= 0x45F) return static_cast<char16_t>(u - 0x50);
  return u;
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
    if (a != b) return a < b ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
  }
  if (first.size() == second.size()) return CSTR_EQUAL;
  return first.size() < second.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}

}  // namespace winemu
