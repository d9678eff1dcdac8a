// The value of one hexadecimal digit, for every reader of hexadecimal text,
// narrow or wide: 0-9, a-f and A-F give 0 to 15, anything else -1. A unit is
// read as the unsigned value it holds, so a signed char from 0x80 is not a
// digit.
#pragma once

#include <type_traits>

namespace winemu {

template <typename Unit>
constexpr int HexDigitValue(Unit c) {
  static_assert(std::is_integral_v<Unit>, "a code unit");
  const auto unit = static_cast<std::make_unsigned_t<Unit>>(c);
  if (unit >= '0' && unit <= '9') return static_cast<int>(unit - '0');
  if (unit >= 'a' && unit <= 'f') return static_cast<int>(unit - 'a') + 10;
  if (unit >= 'A' && unit <= 'F') return static_cast<int>(unit - 'A') + 10;
  return -1;
}

}  // namespace winemu
