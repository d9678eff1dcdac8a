#include "document/text/string_extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace StringLib {
namespace {

// The character sets of the only caller: 0x20 to 0x7E printable.
class ExtractStringsTest : public ::testing::Test {
 protected:
  ExtractStringsTest() : bytes_(256, false), units_(65536, false) {
    for (int c = 0x20; c <= 0x7E; ++c) bytes_[c] = units_[c] = true;
  }

  std::vector<std::string> Extract(const std::string& data) {
    std::vector<std::string> out;
    EXPECT_EQ(ExtractStrings(reinterpret_cast<const uint8_t*>(data.data()), data.size(), Bytes(),
                             Units(), out),
              kStatusSuccess);
    return out;
  }

  const bool* Bytes() const { return reinterpret_cast<const bool*>(bytes_.data()); }
  const bool* Units() const { return reinterpret_cast<const bool*>(units_.data()); }

  static std::string Utf16Le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  }

  std::vector<char> bytes_;  // bool tables (std::vector<bool> has no data())
  std::vector<char> units_;
};

TEST_F(ExtractStringsTest, NarrowRunsNeedEightBytes) {
  EXPECT_TRUE(Extract(std::string("abcdefg\0", 8)).empty());
  EXPECT_EQ(Extract("abcdefgh"), std::vector<std::string>{"abcdefgh"});
  EXPECT_EQ(Extract(std::string("abcdefgh\0", 9)), std::vector<std::string>{"abcdefgh"});
  EXPECT_EQ(Extract(std::string("\x01short\x02long enough\x7f", 19)),
            std::vector<std::string>{"long enough"});
  // 0x7F and bytes from 0x80 are not printable and end runs.
  EXPECT_EQ(Extract("first one\x80second one"),
            (std::vector<std::string>{"first one", "second one"}));
}

TEST_F(ExtractStringsTest, Utf16RunsAtEvenAndOddOffsets) {
  EXPECT_EQ(Extract(Utf16Le("ABCDEFGH")), std::vector<std::string>{"ABCDEFGH"});
  EXPECT_EQ(Extract(std::string(1, '\0') + Utf16Le("ABCDEFGH")),
            std::vector<std::string>{"ABCDEFGH"});
  EXPECT_TRUE(Extract(Utf16Le("ABCDEFG")).empty());
  // Seven units of text and a NUL unit at an odd offset: too short.
  EXPECT_TRUE(Extract(std::string(1, '\x01') + Utf16Le("ABCDEFG")).empty());
}

TEST_F(ExtractStringsTest, StringsComeInTheOrderTheirRunsEnded) {
  // A wide run ended by a zero unit, then a narrow run ended by the end of
  // the data: the wide string comes first.
  std::string data = Utf16Le("WIDESTRING") + std::string(2, '\0') + "narrow string";
  EXPECT_EQ(Extract(data), (std::vector<std::string>{"WIDESTRING", "narrow string"}));
  // A printable byte just after a narrow run's eighth byte extends it; the
  // UTF-16 text after it forms its own run.
  EXPECT_EQ(Extract("12345678" + Utf16Le("ABCDEFGH")),
            (std::vector<std::string>{"12345678A", "ABCDEFGH"}));
}

TEST_F(ExtractStringsTest, OpenRunsAreFlushedNarrowThenEvenThenOdd) {
  // With the unit 'AA' (U+4141) accepted, 18 letters A keep all three runs
  // open to the end: 18 bytes, 9 even units, 8 odd units.
  units_[0x4141] = true;
  std::string even, odd;
  for (int i = 0; i < 9; ++i) even += "\xe4\x85\x81";
  for (int i = 0; i < 8; ++i) odd += "\xe4\x85\x81";
  EXPECT_EQ(Extract(std::string(18, 'A')),
            (std::vector<std::string>{std::string(18, 'A'), even, odd}));
}

TEST_F(ExtractStringsTest, PrintablePairsAlsoFormUnitsButRarelyPrintableOnes) {
  // Bytes 'a' 'b' form the unit 0x6261, which is outside the set; a long
  // narrow run therefore yields no wide strings.
  EXPECT_EQ(Extract("plain ascii text only"), std::vector<std::string>{"plain ascii text only"});
}

TEST_F(ExtractStringsTest, UnitsOutsideAsciiAreConvertedToUtf8) {
  units_[0x00E9] = true;
  std::string data, expected;
  for (int i = 0; i < 8; ++i) {
    data += std::string("\xe9\0", 2);
    expected += "\xc3\xa9";
  }
  EXPECT_EQ(Extract(data), std::vector<std::string>{expected});
}

TEST_F(ExtractStringsTest, UnconvertibleUnitRunIsDropped) {
  // A set that lets lone surrogates through: the run cannot become UTF-8.
  units_[0xD800] = true;
  std::string data;
  for (int i = 0; i < 8; ++i) data += std::string("\x00\xd8", 2);
  EXPECT_TRUE(Extract(data).empty());
}

TEST_F(ExtractStringsTest, ArgumentsAndAppending) {
  std::vector<std::string> out = {"kept"};
  const uint8_t data[] = "abcdefghij";
  EXPECT_EQ(ExtractStrings(data, 10, Bytes(), Units(), out), kStatusSuccess);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "abcdefghij"}));
  EXPECT_EQ(ExtractStrings(data, 0, Bytes(), Units(), out), kStatusSuccess);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(ExtractStrings(nullptr, 10, Bytes(), Units(), out), kStatusInvalidParameter);
  EXPECT_EQ(ExtractStrings(data, 10, nullptr, Units(), out), kStatusInvalidParameter);
  EXPECT_EQ(ExtractStrings(data, 10, Bytes(), nullptr, out), kStatusInvalidParameter);
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(ExtractStringsTest, LastByteNeverStartsAUnit) {
  // Odd length: eight units at offsets 1..15 need byte 16, which exists;
  // with the final byte cut, the odd run has seven units only.
  std::string data = std::string(1, '\x01') + Utf16Le("ABCDEFGH");
  data.pop_back();  // the high byte of the last unit is gone
  EXPECT_TRUE(Extract(data).empty());
}

}  // namespace
}  // namespace StringLib
