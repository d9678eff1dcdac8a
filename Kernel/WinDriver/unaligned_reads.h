// Little-endian integers read from a received buffer at any offset: the
// service lays its records out where it likes, so fields may sit on odd
// addresses and are copied out bytewise.
#pragma once

#include <cstdint>
#include <cstring>

namespace windriver {

inline uint16_t ReadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t ReadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace windriver
