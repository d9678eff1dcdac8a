// Fuzz-shaped checks of every parser of outside text in the strings unit.
// FuzzTextParsers takes raw bytes like a libFuzzer entry point; the tests
// feed it seeded pseudo-random inputs drawn from alphabets that reach the
// parsers' deeper paths. Each input sits right before an unreadable page, so
// a read past the input faults, and each success is checked against its
// inverse (a parsed number prints back as the text, a converted text
// converts back).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "document/guarded_input_test_util.h"
#include "document/text/string_lib.h"

namespace {

void FuzzTextParsers(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  tktest::GuardedInput input(bytes);
  const char* text = input.data();

  int64_t s64 = 0;
  if (String::ParseS64(text, size, &s64) == kStatusSuccess) {
    const std::string back = std::to_string(s64);
    // "-0" is the one text that does not print back as itself.
    if (bytes != "-0") {
      EXPECT_EQ(back, bytes);
    }
  }
  uint64_t u64 = 0;
  if (String::ParseU64(text, size, &u64) == kStatusSuccess) {
    EXPECT_EQ(std::to_string(u64), bytes);
  }
  uint32_t u32 = 0;
  if (String::ParseU32(text, size, &u32) == kStatusSuccess) {
    EXPECT_EQ(std::to_string(u32), bytes);
  }
  uint16_t u16 = 0;
  (void)StringLib::ParseU16(text, size, &u16);
  int32_t s32 = 0;
  (void)StringLib::ParseS32(text, size, &s32);
  double d = 0;
  (void)String::ParseDouble(text, size, &d);

  WString wide;
  if (StringLib::Utf8ToWide(input.view(), wide) == kStatusSuccess) {
    std::string narrow;
    ASSERT_EQ(StringLib::WideToUtf8(wide, narrow), kStatusSuccess);
    EXPECT_EQ(narrow, bytes);
    // A text the strict converter takes is structurally well-formed.
    std::string copy(bytes);
    EXPECT_EQ(StringLib::ReplaceInvalidUtf8(copy), bytes);
  }
  // The input read as UTF-16 units (an odd last byte left out).
  WString units(size / 2, u'\0');
  for (size_t i = 0; i + 1 < size; i += 2) {
    units[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  }
  std::string narrow;
  if (StringLib::WideToUtf8(units, narrow) == kStatusSuccess) {
    WString back;
    ASSERT_EQ(StringLib::Utf8ToWide(narrow, back), kStatusSuccess);
    EXPECT_EQ(back, units);
  }

  Buffer hex_bytes;
  if (StringLib::HexToBytes(input.view(), hex_bytes) == kStatusSuccess) {
    std::string hex;
    ASSERT_EQ(StringLib::BytesToHex(hex_bytes.Data(), hex_bytes.Size(), hex), kStatusSuccess);
    std::string lowered(bytes);
    StringLib::ToLowerInPlace(lowered);
    EXPECT_EQ(hex, lowered);
  }

  std::vector<uint8_t> decoded;
  // (An empty text decodes to no bytes, whose null data the encoder refuses.)
  if (StringLib::Base64Decode(text, size, decoded) == kStatusSuccess && !decoded.empty()) {
    EXPECT_LE(decoded.size(), size / 4 * 3);
    std::string encoded;
    ASSERT_EQ(StringLib::Base64Encode(decoded.data(), decoded.size(), encoded), kStatusSuccess);
    EXPECT_EQ(encoded.size(), size);
  }

  std::string repaired;
  bool had_invalid = false;
  bool needs_escape = false;
  ASSERT_EQ(StringLib::RepairUtf8(text, size, repaired, had_invalid, needs_escape), kStatusSuccess);
  std::string check = repaired;
  EXPECT_EQ(StringLib::ReplaceInvalidUtf8(check), repaired);
  EXPECT_EQ(needs_escape, StringLib::JsonEscapeExtra(repaired.data(), repaired.size()) != 0);

  std::string escaped;
  const size_t extra = StringLib::JsonEscapeExtra(text, size);
  ASSERT_EQ(StringLib::EscapeJson(text, size, extra, escaped), kStatusSuccess);
  EXPECT_EQ(escaped.size(), size + extra);
  for (char c : escaped) EXPECT_GE(static_cast<unsigned char>(c), 0x20);

  std::vector<std::string> pieces;
  (void)StringLib::Split(input.view(), ',', pieces);
  std::string trimmed(bytes);
  StringLib::Trim(trimmed);
}

void RunRandom(std::string_view alphabet, size_t max_length, int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data;
  for (int i = 0; i < count; ++i) {
    data.resize(random() % (max_length + 1));
    for (uint8_t& b : data) {
      b = alphabet.empty() ? static_cast<uint8_t>(random())
                           : static_cast<uint8_t>(alphabet[random() % alphabet.size()]);
    }
    FuzzTextParsers(data.data(), data.size());
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input of " << data.size() << " bytes, case " << i;
      return;
    }
  }
}

TEST(TextParsersFuzzTest, SeedInputs) {
  const std::string seeds[] = {
      "",
      "0",
      "-0",
      "-",
      "9223372036854775808",
      "-9223372036854775808",
      "18446744073709551615",
      "1.5",
      ".",
      "Zm9vYg==",
      "0aFf",
      std::string("\xc3\xa9\xed\xa0\x80\xf4\x90\x80\x80", 9),
      std::string("\0\x01\x1f\"\\", 5),
  };
  for (const std::string& seed : seeds) {
    FuzzTextParsers(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

TEST(TextParsersFuzzTest, RandomBytes) { RunRandom("", 64, 3000, 1); }
TEST(TextParsersFuzzTest, RandomNumbers) { RunRandom("0123456789-.", 24, 5000, 2); }
TEST(TextParsersFuzzTest, RandomHexAndBase64) {
  RunRandom("0123456789abcdefABCDEF", 16, 2000, 3);
  RunRandom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/==", 16, 3000, 4);
}
TEST(TextParsersFuzzTest, RandomUtf8Structure) {
  RunRandom("a\"\\\n\x80\xbf\xc2\xc3\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 24, 4000, 5);
}

}  // namespace
