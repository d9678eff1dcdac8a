/*
 * Checks Base64Encode, Base64Decode and Base64DecodeString against fixed pairs, malformed text and
 * strings of growing length. Several outputs start with old content, so the tests can tell a
 * success that replaces it from a failure that must leave it alone. The tests share no state, only
 * the Encode helper, which fails the running test if encoding fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/guarded_input_test_util.h"
#include "document/text/text_conversion.h"

namespace {

// The data pointer must not be null even for no bytes, because Base64Encode checks it whatever the
// length.
std::string Encode(std::string_view bytes) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(bytes.data(), bytes.size(), out), kStatusSuccess);
  return out;
}

TEST(Base64Test, EncodesWithPadding) {
  // The last row reaches '+' and '/': bytes FB FF split into the 6-bit values 62, 63 and 60,
  // giving "+/8" and one '='.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},          {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.bytes), c.text) << c.bytes;
}

TEST(Base64Test, EmptyInputGivesEmptyText) {
  std::string out = "Zm9v";
  EXPECT_EQ(StringLib::Base64Encode("", 0, out), kStatusSuccess);
  EXPECT_EQ(out, "");
  EXPECT_EQ(StringLib::Base64Encode(nullptr, 3, out), kStatusInvalidParameter);
}

TEST(Base64Test, Decode) {
  // Padding may stand only in the last two positions: "Z===" fails at index 1, and "Zg==Zg==" at
  // index 2 of 8.
  const struct {
    const char* text;
    NimboStatus status;
    std::string bytes;
  } cases[] = {
      {"Zg==", kStatusSuccess, "f"},
      {"Zm8=", kStatusSuccess, "fo"},
      {"Zm9vYmFy", kStatusSuccess, "foobar"},
      {"Zh==", kStatusSuccess, "f"},  // unused low bits are ignored
      {"AAAA", kStatusSuccess, std::string(3, '\0')},
      {"//79", kStatusSuccess, "\xff\xfe\xfd"},
      {"", kStatusSuccess, ""},
      {"Zg=", kStatusInvalidParameter, ""},
      {"Zm9vY", kStatusInvalidParameter, ""},
      {"Z===", kStatusInvalidInput, ""},
      {"====", kStatusInvalidInput, ""},
      {"Zg=a", kStatusInvalidInput, ""},
      {"Zg==Zg==", kStatusInvalidInput, ""},
      {"Zm9v\nZg==", kStatusInvalidParameter, ""},  // 9 characters
      {"Zm9\n", kStatusInvalidInput, ""},
      {"Zm-_", kStatusInvalidInput, ""},  // the URL alphabet is not ours
      {"Zm 9", kStatusInvalidInput, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    tktest::GuardedInput input(c.text);
    // A failing row must keep these bytes, since the decoder assigns out only after the whole text
    // has passed.
    std::vector<uint8_t> out = {1, 2, 3};
    ASSERT_EQ(StringLib::Base64Decode(input.data(), input.size(), out), c.status);
    const std::vector<uint8_t> expected = c.status == kStatusSuccess
                                              ? std::vector<uint8_t>(c.bytes.begin(), c.bytes.end())
                                              : std::vector<uint8_t>{1, 2, 3};
    EXPECT_EQ(out, expected);
  }
  std::vector<uint8_t> out;
  EXPECT_EQ(StringLib::Base64Decode(nullptr, 4, out), kStatusInvalidParameter);
}

TEST(Base64Test, FailuresAreTracedByBothUnits) {
  tktest::LogCapture capture;
  std::vector<uint8_t> out;
  // Base64Decode is called directly because Base64DecodeString would add a second StringLib trace
  // line.
  EXPECT_EQ(StringLib::Base64Decode("Z===", 4, out), kStatusInvalidInput);
  EXPECT_EQ(capture.Count(kLogTrace, "Encoding:"), 1u);
  EXPECT_EQ(capture.Count(kLogTrace, "StringLib:"), 1u);
}

TEST(Base64Test, DecodeStringKeepsNulBytes) {
  std::string out = "old";
  // The characters stand for 0, 6, 4 and 0, which join to the bytes 00 61 00.
  ASSERT_EQ(StringLib::Base64DecodeString("AGEA", out), kStatusSuccess);
  EXPECT_EQ(out, std::string("\0a\0", 3));
  out = "kept";
  EXPECT_EQ(StringLib::Base64DecodeString("A", out), kStatusInvalidParameter);
  EXPECT_EQ(out, "kept");
  ASSERT_EQ(StringLib::Base64DecodeString("", out), kStatusSuccess);
  EXPECT_EQ(out, "");
}

TEST(Base64Test, EveryLengthAndByteRoundTrips) {
  std::string bytes;
  for (int length = 0; length < 300; ++length) {
    SCOPED_TRACE(length);
    const std::string text = Encode(bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    std::string back;
    ASSERT_EQ(StringLib::Base64DecodeString(text, back), kStatusSuccess);
    ASSERT_EQ(back, bytes);
    // 97 is odd, so any 256 consecutive steps produce every byte value once; 299 bytes therefore
    // cover them all.
    bytes.push_back(static_cast<char>((length * 97 + 13) & 0xFF));
  }
}

}  // namespace
