// Byte-order reversal of 16- and 32-bit values, for the big-endian UTF-16
// and UTF-32 converters and for wire fields. Pure functions, usable anywhere.
#pragma once

#include <cstdint>

// The value with its two bytes swapped (0x1234 -> 0x3412).
constexpr uint16_t ByteSwap16(uint16_t value) {
  return static_cast<uint16_t>((value << 8) | (value >> 8));
}

// The value with its four bytes reversed (0x12345678 -> 0x78563412).
constexpr uint32_t ByteSwap32(uint32_t value) {
  return (value << 24) | ((value & 0x0000FF00u) << 8) | ((value & 0x00FF0000u) >> 8) |
         (value >> 24);
}
