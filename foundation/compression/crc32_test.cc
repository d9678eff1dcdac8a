#include "foundation/compression/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace {

// Bytes that are neither constant nor periodic within a fold (a linear
// congruential sequence's high bytes).
std::vector<uint8_t> Noise(size_t length, uint32_t seed) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = seed;
  for (uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

uint32_t Zlib(uint32_t crc, const uint8_t* bytes, size_t length) {
  return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(length)));
}

TEST(Crc32Test, EqualsZlibForEveryLengthAndAlignment) {
  const std::vector<uint8_t> bytes = Noise(300 + 16, 7);
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 300; ++length) {
      const uint8_t* at = bytes.data() + offset;
      ASSERT_EQ(CompressLib::Crc32(0, at, length), Zlib(0, at, length))
          << "offset " << offset << " length " << length;
    }
  }
}

TEST(Crc32Test, EqualsZlibForLargeInputsAndSpecialBytes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"1 MiB and 13 bytes of noise", Noise((1u << 20) + 13, 99)},
      {"64 KiB of zeros", std::vector<uint8_t>(65536, 0)},
      {"4099 bytes of 0xFF", std::vector<uint8_t>(4099, 0xFF)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompressLib::Crc32(0, c.bytes.data(), c.bytes.size()),
              Zlib(0, c.bytes.data(), c.bytes.size()))
        << c.name;
  }
  // The check value of the polynomial.
  const char nine[] = "123456789";
  EXPECT_EQ(CompressLib::Crc32(0, nine, 9), 0xCBF43926u);
  EXPECT_EQ(CompressLib::Crc32(0, nullptr, 0), 0u);
  EXPECT_EQ(CompressLib::Crc32(0x12345678u, nullptr, 0), 0x12345678u);
}

// A CRC continued over a split input is the CRC of the whole, for every
// split point, from a start value other than zero too.
TEST(Crc32Test, ChainedCallsEqualOneCall) {
  const std::vector<uint8_t> bytes = Noise(300, 3);
  for (const uint32_t start : {0u, 0xDEADBEEFu}) {
    const uint32_t whole = Zlib(start, bytes.data(), bytes.size());
    for (size_t split = 0; split <= bytes.size(); ++split) {
      const uint32_t first = CompressLib::Crc32(start, bytes.data(), split);
      ASSERT_EQ(CompressLib::Crc32(first, bytes.data() + split, bytes.size() - split), whole)
          << "start " << start << " split " << split;
    }
  }
}

}  // namespace
