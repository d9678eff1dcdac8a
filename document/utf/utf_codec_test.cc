/*
 * Tests the Unicode decoders, encoders, buffer growth, conversion and validity checks by feeding
 * them byte tables and comparing status, cursor, remaining count and output. The tables name
 * encodings by number: 1 is UTF-8, 2 and 3 are UTF-16 little- and big-endian, 4 and 5 are UTF-32
 * in the same order. DecoderOf and EncoderOf turn such a number into a function, and Swapped
 * derives a little-endian row from its big-endian twin, so a new row must keep to this numbering.
 * ConvertBytes wraps the allocating Convert call and frees its output for the conversion tests.
 */
#include "document/utf/utf_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Decoder = NimboStatus (*)(const uint8_t**, size_t*, uint32_t*);
using Encoder = NimboStatus (*)(uint8_t**, size_t*, size_t*, uint32_t, bool);

// The default takes every number not named above it, so a mistyped encoding would quietly run the
// UTF-32BE decoder. The callers here pass 1 to 5, which makes 5 the one value that reaches it.
Decoder DecoderOf(uint8_t encoding) {
  switch (encoding) {
    case Unicode::kEncodingUtf8:
      return &Unicode::DecodeUtf8;
    case Unicode::kEncodingUtf16LE:
      return &Unicode::DecodeUtf16LE;
    case Unicode::kEncodingUtf16BE:
      return &Unicode::DecodeUtf16BE;
    case Unicode::kEncodingUtf32LE:
      return &Unicode::DecodeUtf32LE;
    default:
      return &Unicode::DecodeUtf32BE;
  }
}

Encoder EncoderOf(uint8_t encoding) {
  switch (encoding) {
    case Unicode::kEncodingUtf8:
      return &Unicode::EncodeUtf8;
    case Unicode::kEncodingUtf16LE:
      return &Unicode::EncodeUtf16LE;
    case Unicode::kEncodingUtf16BE:
      return &Unicode::EncodeUtf16BE;
    case Unicode::kEncodingUtf32LE:
      return &Unicode::EncodeUtf32LE;
    default:
      return &Unicode::EncodeUtf32BE;
  }
}

// The bytes of one text in an encoding, unit order reversed for the
// little-endian forms so that one table row serves both byte orders.
Bytes Swapped(const Bytes& big_endian, size_t unit) {
  // Works on a copy, so the table row stays usable in its big-endian form. With unit 2, {D8, 3D,
  // DE, 00} becomes {3D, D8, 00, DE}: the bytes turn round inside each unit while the units keep
  // their order.
  Bytes out = big_endian;
  // A tail shorter than one unit is left as it is. {D8, 3D, DE} with unit 2 becomes {3D, D8, DE},
  // so a truncated row is still truncated in its little-endian form.
  for (size_t i = 0; i + unit <= out.size(); i += unit) {
    std::reverse(out.begin() + static_cast<long>(i), out.begin() + static_cast<long>(i + unit));
  }
  return out;
}

struct DecodeCase {
  uint8_t encoding;
  Bytes bytes;
  NimboStatus status;
  uint32_t code_point;  // when status is 0
  size_t consumed;      // when status is 0
};

class UtfCodecTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees messages captured during
  // another.
  tktest::LogCapture log_{kLogTrace};
};

// Accepted rows sit on the edges of each UTF-8 length: 0x7FF is the last two-byte value, 0x800 the
// first of three bytes, 0x10000 the first of four. 0xD7FF and 0xE000 enclose the surrogates.
// Refused rows lie just across those edges: E0 9F BF would spell 0x7FF in three bytes, F0 8F BF BF
// would spell 0xFFFF in four, and F4 90 80 80 would be 0x110000.
TEST_F(UtfCodecTest, DecodersAcceptOnlyWellFormedSequences) {
  // UTF-16 and UTF-32 rows are written big-endian and also run little-endian.
  const std::vector<DecodeCase> cases = {
      {1, {0x41}, kStatusSuccess, 0x41, 1},
      {1, {0x00, 0x41}, kStatusSuccess, 0, 1},
      {1, {0xC3, 0xA9}, kStatusSuccess, 0xE9, 2},
      {1, {0xDF, 0xBF}, kStatusSuccess, 0x7FF, 2},
      {1, {0xE0, 0xA0, 0x80}, kStatusSuccess, 0x800, 3},
      {1, {0xED, 0x9F, 0xBF}, kStatusSuccess, 0xD7FF, 3},
      {1, {0xEE, 0x80, 0x80}, kStatusSuccess, 0xE000, 3},
      {1, {0xEF, 0xBF, 0xBD}, kStatusSuccess, 0xFFFD, 3},
      {1, {0xF0, 0x90, 0x80, 0x80}, kStatusSuccess, 0x10000, 4},
      {1, {0xF0, 0x9F, 0x98, 0x80}, kStatusSuccess, 0x1F600, 4},
      {1, {0xF4, 0x8F, 0xBF, 0xBF}, kStatusSuccess, 0x10FFFF, 4},
      {1, {}, kStatusInvalidInput, 0, 0},
      {1, {0x80}, kStatusInvalidInput, 0, 0},  // stray continuation
      {1, {0xBF}, kStatusInvalidInput, 0, 0},
      {1, {0xC3}, kStatusInvalidInput, 0, 0},        // truncated
      {1, {0xC3, 0x28}, kStatusInvalidInput, 0, 0},  // bad continuation
      {1, {0xE2, 0x82}, kStatusInvalidInput, 0, 0},
      {1, {0xC0, 0x80}, kStatusInvalidInput, 0, 0},        // overlong NUL
      {1, {0xC1, 0xBF}, kStatusInvalidInput, 0, 0},        // overlong 0x7F
      {1, {0xE0, 0x80, 0x80}, kStatusInvalidInput, 0, 0},  // overlong
      {1, {0xE0, 0x9F, 0xBF}, kStatusInvalidInput, 0, 0},
      {1, {0xF0, 0x80, 0x80, 0x80}, kStatusInvalidInput, 0, 0},
      {1, {0xF0, 0x8F, 0xBF, 0xBF}, kStatusInvalidInput, 0, 0},
      {1, {0xED, 0xA0, 0x80}, kStatusInvalidInput, 0, 0},  // encoded surrogates
      {1, {0xED, 0xB0, 0x80}, kStatusInvalidInput, 0, 0},
      {1, {0xED, 0xBF, 0xBF}, kStatusInvalidInput, 0, 0},
      {1, {0xF4, 0x90, 0x80, 0x80}, kStatusInvalidInput, 0, 0},  // above U+10FFFF
      {1, {0xF5, 0x80, 0x80, 0x80}, kStatusInvalidInput, 0, 0},
      {1, {0xF8, 0x88, 0x80, 0x80, 0x80}, kStatusInvalidInput, 0, 0},  // old 5-byte form
      {1, {0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, kStatusInvalidInput, 0, 0},
      {1, {0xFE}, kStatusInvalidInput, 0, 0},
      {1, {0xFF}, kStatusInvalidInput, 0, 0},
      {1, {0xF0, 0x9F, 0x98}, kStatusInvalidInput, 0, 0},
      {3, {0x00, 0x41}, kStatusSuccess, 0x41, 2},
      {3, {0x00, 0x00}, kStatusSuccess, 0, 2},
      {3, {0xFF, 0xFD}, kStatusSuccess, 0xFFFD, 2},
      {3, {0xFE, 0xFF}, kStatusSuccess, 0xFEFF, 2},  // a byte-order mark is a character
      {1, {0xEF, 0xBB, 0xBF}, kStatusSuccess, 0xFEFF, 3},
      {3, {0xD8, 0x3D, 0xDE, 0x00}, kStatusSuccess, 0x1F600, 4},  // pair -> one
      {3, {0xDB, 0xFF, 0xDF, 0xFF}, kStatusSuccess, 0x10FFFF, 4},
      {3, {0x00}, kStatusInvalidInput, 0, 0},
      {3, {0xDC, 0x00}, kStatusInvalidInput, 0, 0},              // lone low
      {3, {0xD8, 0x3D}, kStatusInvalidInput, 0, 0},              // high at end
      {3, {0xD8, 0x3D, 0x00, 0x41}, kStatusInvalidInput, 0, 0},  // high, no low
      {3, {0xD8, 0x3D, 0xD8, 0x3D}, kStatusInvalidInput, 0, 0},
      {3, {0xD8, 0x3D, 0xDE}, kStatusInvalidInput, 0, 0},
      {5, {0x00, 0x00, 0x00, 0x41}, kStatusSuccess, 0x41, 4},
      {5, {0x00, 0x10, 0xFF, 0xFF}, kStatusSuccess, 0x10FFFF, 4},
      {5, {0x00, 0x00, 0x00}, kStatusInvalidInput, 0, 0},
      {5, {0x00, 0x11, 0x00, 0x00}, kStatusInvalidInput, 0, 0},  // above U+10FFFF
      {5, {0x00, 0x00, 0xD8, 0x00}, kStatusInvalidInput, 0, 0},  // surrogate
      {5, {0x80, 0x00, 0x00, 0x00}, kStatusInvalidInput, 0, 0},
  };
  for (size_t row = 0; row < cases.size(); ++row) {
    const DecodeCase& c = cases[row];
    std::vector<std::pair<uint8_t, Bytes>> forms = {{c.encoding, c.bytes}};
    // Rows for encodings 3 and 5 gain a second form under the number one lower, the little-endian
    // twin. UTF-8 has no byte order and runs once.
    if (c.encoding != Unicode::kEncodingUtf8) {
      forms.push_back(
          {static_cast<uint8_t>(c.encoding - 1), Swapped(c.bytes, Unicode::UnitSize(c.encoding))});
    }
    for (const auto& [encoding, bytes] : forms) {
      SCOPED_TRACE(testing::Message() << "row " << row << " encoding " << int{encoding});
      const uint8_t* cursor = bytes.data();
      const uint8_t kSentinel = 0;
      // data() of an empty vector may be null, and a null cursor is answered with
      // kStatusUnexpectedFailure. The empty row expects kStatusInvalidInput, so it needs a real
      // address with a remaining count of 0.
      if (cursor == nullptr) cursor = &kSentinel;
      const uint8_t* start = cursor;
      size_t remaining = bytes.size();
      // The start value lies above 0x10FFFF, so no successful decode can produce it. If it is
      // still there after a failure, the decoder did not write its output.
      uint32_t code_point = 0xABCDEF;
      EXPECT_EQ(DecoderOf(encoding)(&cursor, &remaining, &code_point), c.status);
      if (c.status == kStatusSuccess) {
        EXPECT_EQ(code_point, c.code_point);
        // Cursor and remaining are separate variables that must move by the same amount. For {00,
        // 41} in UTF-8 the cursor advances by 1 and 1 byte remains, which shows that a decoder
        // takes one character and no more.
        EXPECT_EQ(static_cast<size_t>(cursor - start), c.consumed);
        EXPECT_EQ(remaining, bytes.size() - c.consumed);
      } else {
        EXPECT_EQ(cursor, start) << "a failing decoder must not move";
        EXPECT_EQ(remaining, bytes.size());
        EXPECT_EQ(code_point, 0xABCDEFu);
      }
    }
  }
}

TEST_F(UtfCodecTest, DecodersRefuseNullArguments) {
  const uint8_t byte = 0x41;
  const uint8_t* cursor = &byte;
  const uint8_t* null_text = nullptr;
  // One byte of valid ASCII is on offer, so the refusals below cannot come from an empty text,
  // which has a status of its own, kStatusInvalidInput.
  size_t remaining = 1;
  uint32_t code_point = 0;
  for (uint8_t encoding = 1; encoding <= 5; ++encoding) {
    const Decoder decode = DecoderOf(encoding);
    EXPECT_EQ(decode(nullptr, &remaining, &code_point), kStatusUnexpectedFailure);
    // Here the cursor's address is good but the text it points to is null. Both levels of the
    // pointer have to be checked.
    EXPECT_EQ(decode(&null_text, &remaining, &code_point), kStatusUnexpectedFailure);
    EXPECT_EQ(decode(&cursor, nullptr, &code_point), kStatusUnexpectedFailure);
    EXPECT_EQ(decode(&cursor, &remaining, nullptr), kStatusUnexpectedFailure);
  }
}

// An empty vector can stand for a refusal because every accepted code point, U+0000 included,
// takes at least one byte in each encoding.
struct EncodeCase {
  uint32_t code_point;
  Bytes utf8;      // empty: refused
  Bytes utf16_be;  // empty: refused
  Bytes utf32_be;  // empty: refused
};

// The pair for 0x1F600 comes from subtracting 0x10000, which leaves 0xF600. Its upper ten bits,
// 0x3D, are added to 0xD800 and its lower ten, 0x200, to 0xDC00, giving D83D DE00. The last
// refused row, 0x80000000, would turn negative in a signed 32-bit comparison and slip under an
// upper limit.
TEST_F(UtfCodecTest, EncodersWriteScalarValuesAndRefuseTheRest) {
  const std::vector<EncodeCase> cases = {
      {0x00, {0x00}, {0x00, 0x00}, {0, 0, 0, 0}},
      {0x41, {0x41}, {0x00, 0x41}, {0, 0, 0, 0x41}},
      {0xE9, {0xC3, 0xA9}, {0x00, 0xE9}, {0, 0, 0, 0xE9}},
      {0x7FF, {0xDF, 0xBF}, {0x07, 0xFF}, {0, 0, 0x07, 0xFF}},
      {0x800, {0xE0, 0xA0, 0x80}, {0x08, 0x00}, {0, 0, 0x08, 0x00}},
      {0xD7FF, {0xED, 0x9F, 0xBF}, {0xD7, 0xFF}, {0, 0, 0xD7, 0xFF}},
      {0xE000, {0xEE, 0x80, 0x80}, {0xE0, 0x00}, {0, 0, 0xE0, 0x00}},
      {0xFFFF, {0xEF, 0xBF, 0xBF}, {0xFF, 0xFF}, {0, 0, 0xFF, 0xFF}},
      {0x10000, {0xF0, 0x90, 0x80, 0x80}, {0xD8, 0x00, 0xDC, 0x00}, {0, 1, 0, 0}},
      {0x1F600, {0xF0, 0x9F, 0x98, 0x80}, {0xD8, 0x3D, 0xDE, 0x00}, {0, 1, 0xF6, 0x00}},
      {0x10FFFF, {0xF4, 0x8F, 0xBF, 0xBF}, {0xDB, 0xFF, 0xDF, 0xFF}, {0, 0x10, 0xFF, 0xFF}},
      {0xD800, {}, {}, {}},
      {0xDC00, {}, {}, {}},
      {0xDFFF, {}, {}, {}},
      {0x110000, {}, {}, {}},
      {0x7FFFFFFF, {}, {}, {}},
      {0x80000000, {}, {}, {}},
  };
  for (const EncodeCase& c : cases) {
    for (uint8_t encoding = 1; encoding <= 5; ++encoding) {
      SCOPED_TRACE(testing::Message()
                   << std::hex << "U+" << c.code_point << " encoding " << int{encoding});
      Bytes expected = encoding == 1 ? c.utf8 : encoding <= 3 ? c.utf16_be : c.utf32_be;
      // Swapping an empty vector gives an empty vector, so a refused row stays marked as refused
      // in the little-endian forms.
      if (encoding == 2 || encoding == 4) expected = Swapped(expected, encoding == 2 ? 2 : 4);
      uint8_t* buffer = nullptr;
      size_t length = 0;
      size_t capacity = 0;
      // An 'A' goes in first so that the call under test starts with an existing buffer and a
      // length of 1, 2 or 4. This shows that an encoder appends at length, and that a refusal
      // keeps what was already written.
      ASSERT_EQ(EncoderOf(encoding)(&buffer, &length, &capacity, 0x41, true), kStatusSuccess);
      const size_t before = length;
      // Cleared after the first encode, so that the count below covers the call under test alone.
      log_.Clear();
      const NimboStatus status =
          EncoderOf(encoding)(&buffer, &length, &capacity, c.code_point, true);
      if (expected.empty()) {
        // The encoders do not share one refusal status: UTF-8 answers kStatusConversionFailure,
        // the UTF-16 and UTF-32 forms kStatusOutOfRange.
        EXPECT_EQ(status, encoding == 1 ? kStatusConversionFailure : kStatusOutOfRange);
        EXPECT_EQ(length, before);
        const char* message = encoding == 1   ? "Impossible UTF8 codepoint"
                              : encoding <= 3 ? "Impossible UTF16 codepoint"
                                              : "Impossible UTF32 codepoint";
        EXPECT_EQ(log_.Count(kLogError, message), 1u);
      } else {
        ASSERT_EQ(status, kStatusSuccess);
        EXPECT_EQ(Bytes(buffer + before, buffer + length), expected);
      }
      // The encoder allocated this buffer and the caller owns it. It goes back through
      // Memory::Free, and the next encoding starts again from null.
      Memory::Free(buffer);
    }
  }
}

TEST_F(UtfCodecTest, EnsureRoomCreatesAndDoublesTheBuffer) {
  uint8_t* buffer = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  // With the last argument false the encoder may not allocate, so even a first byte is refused and
  // the buffer stays null.
  EXPECT_EQ(Unicode::EncodeUtf8(&buffer, &length, &capacity, 0x41, false), kStatusInvalidInput);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(Unicode::EnsureRoom(nullptr, &length, &capacity, 4, true), kStatusUnexpectedFailure);

  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(Unicode::EncodeUtf8(&buffer, &length, &capacity, 'a' + i % 26, true), kStatusSuccess);
    if (i == 0) {
      EXPECT_EQ(capacity, 256u);
    }
  }
  EXPECT_EQ(length, 256u);
  // 256 bytes would just fit into the first allocation, yet the capacity has already doubled.
  // Growth therefore comes before the buffer is completely full.
  EXPECT_EQ(capacity, 512u);
  // Reads back the whole text to show that the bytes written before the doubling were carried
  // over.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(buffer[i], 'a' + i % 26);

  // A full buffer that may not grow is refused and left as it was.
  size_t fixed_length = 510;
  size_t fixed_capacity = 512;
  // U+1F600 takes four bytes in UTF-16, and 510 + 4 is 514, more than 512. Growth is forbidden, so
  // the call has to fail. The separate counters make the buffer look nearly full without filling
  // it.
  EXPECT_EQ(Unicode::EncodeUtf16LE(&buffer, &fixed_length, &fixed_capacity, 0x1F600, false),
            kStatusInvalidInput);
  EXPECT_EQ(fixed_length, 510u);
  // An odd length cannot hold UTF-16 units.
  size_t odd_length = 3;
  // Growth is allowed and there is plenty of room, so the odd length is the one thing left to
  // refuse.
  EXPECT_EQ(Unicode::EncodeUtf16LE(&buffer, &odd_length, &capacity, 0x41, true),
            kStatusUnexpectedFailure);
  Memory::Free(buffer);
}

// A decoder leaves its cursor in place on bad input, and a loop built on it alone would never end.
// NextCodePoint instead returns success, yields 0xFFFD, sets had_error and steps over the bad
// part. The empty text is the one row that consumes nothing; it yields 0 with had_error set.
TEST_F(UtfCodecTest, NextCodePointAlwaysMakesProgress) {
  struct Step {
    uint8_t encoding;
    Bytes bytes;
    uint32_t code_point;
    size_t consumed;
    bool had_error;
  };
  // The step over bad input is one byte in UTF-8 and one unit in the wider encodings, or whatever
  // is left if that is less. After {D8, 3D, 00, 41} only the lone high surrogate is consumed, so
  // the next call still finds the 'A'.
  const std::vector<Step> steps = {
      {1, {}, 0, 0, true},  // the end
      {1, {0xFF, 0x41}, 0xFFFD, 1, true},
      {1, {0xED, 0xA0, 0x80}, 0xFFFD, 1, true},  // encoded surrogate: one byte skipped
      {1, {0xC3, 0xA9}, 0xE9, 2, false},
      {2, {0x41}, 0xFFFD, 1, true},  // a byte short of a unit
      {2, {0x00, 0xDC, 0x41, 0x00}, 0xFFFD, 2, true},
      {2, {0x3D, 0xD8, 0x00, 0xDE}, 0x1F600, 4, false},
      {3, {0xD8, 0x3D, 0x00, 0x41}, 0xFFFD, 2, true},
      {4, {0x00, 0x00, 0x11, 0x00}, 0xFFFD, 4, true},
      {5, {0x00, 0x00}, 0xFFFD, 2, true},
  };
  for (size_t row = 0; row < steps.size(); ++row) {
    SCOPED_TRACE(row);
    const Step& s = steps[row];
    const uint8_t empty = 0;
    const uint8_t* start = s.bytes.empty() ? &empty : s.bytes.data();
    const uint8_t* cursor = start;
    size_t remaining = s.bytes.size();
    // No row expects 1, so a call that forgets to write the code point is caught, also at the end
    // of the text, where 0 is expected.
    uint32_t code_point = 1;
    bool had_error = false;
    ASSERT_EQ(Unicode::NextCodePoint(s.encoding, &cursor, &remaining, &code_point, &had_error),
              kStatusSuccess);
    EXPECT_EQ(code_point, s.code_point);
    EXPECT_EQ(static_cast<size_t>(cursor - start), s.consumed);
    EXPECT_EQ(remaining, s.bytes.size() - s.consumed);
    EXPECT_EQ(had_error, s.had_error);
  }
  const uint8_t byte = 0x41;
  const uint8_t* cursor = &byte;
  size_t remaining = 1;
  uint32_t code_point = 0;
  bool had_error = true;  // success leaves it as it was
  EXPECT_EQ(Unicode::NextCodePoint(1, &cursor, &remaining, &code_point, &had_error),
            kStatusSuccess);
  EXPECT_TRUE(had_error);
  // The single byte has been consumed by now, yet the calls below fail instead of reporting the
  // end of the text. Bad arguments are refused even when nothing remains.
  EXPECT_EQ(Unicode::NextCodePoint(7, &cursor, &remaining, &code_point, &had_error),
            kStatusInvalidParameter);
  EXPECT_EQ(Unicode::NextCodePoint(1, &cursor, &remaining, &code_point, nullptr),
            kStatusUnexpectedFailure);
}

// The same text in the five encodings (without terminator).
struct Sample {
  // Indexed directly by encoding number, 1 to 5; slot 0 stays empty.
  Bytes forms[6];
};

// The characters take 1, 2, 3, 4 and 1 bytes in UTF-8, so every sequence length occurs, and
// U+1F600 adds a surrogate pair in UTF-16. The text is 11 bytes in UTF-8, 12 in UTF-16 and 20 in
// UTF-32.
Sample MakeSample() {
  // 'A', U+00E9, U+20AC, U+1F600, 'z'
  Sample s;
  s.forms[1] = {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x7A};
  s.forms[3] = {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x7A};
  // The big-endian form must be filled in before the little-endian one is derived from it.
  s.forms[2] = Swapped(s.forms[3], 2);
  s.forms[5] = {0, 0, 0, 0x41, 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 1, 0xF6, 0, 0, 0, 0, 0x7A};
  s.forms[4] = Swapped(s.forms[5], 4);
  return s;
}

Bytes ConvertBytes(const Bytes& source, uint8_t from, uint8_t to, uint32_t flags,
                   NimboStatus* status, bool* had_errors) {
  uint8_t* output = nullptr;
  size_t length = 0;
  // Convert refuses a null source with kStatusInvalidParameter, so an empty vector is passed as
  // this byte's address with size 0.
  static const uint8_t kNothing = 0;
  *status = Unicode::Convert(source.empty() ? &kNothing : source.data(), source.size(), from, to,
                             flags, &output, &length, had_errors);
  if (*status != kStatusSuccess) {
    // A failed conversion must hand back no buffer, which is why this path has nothing to free.
    EXPECT_EQ(output, nullptr);
    return {};
  }
  Bytes out(output, output + length);
  Memory::Free(output);
  return out;
}

TEST_F(UtfCodecTest, ConvertRoundTripsBetweenEveryPair) {
  const Sample sample = MakeSample();
  for (uint8_t from = 1; from <= 5; ++from) {
    for (uint8_t to = 1; to <= 5; ++to) {
      SCOPED_TRACE(testing::Message() << int{from} << " -> " << int{to});
      for (uint32_t flags : {Unicode::kConvertStrict, Unicode::kConvertLenient}) {
        NimboStatus status;
        // Starts as true so that the check below proves Convert itself writes false on clean
        // input. NextCodePoint differs here: it leaves the flag alone on success.
        bool had_errors = true;
        const Bytes out = ConvertBytes(sample.forms[from], from, to, flags, &status, &had_errors);
        ASSERT_EQ(status, kStatusSuccess);
        EXPECT_FALSE(had_errors);
        Bytes expected = sample.forms[to];
        // The terminator is as wide as one unit of the target: 1 byte for UTF-8, 2 for UTF-16, 4
        // for UTF-32.
        expected.insert(expected.end(), Unicode::UnitSize(to), 0);  // one zero unit
        EXPECT_EQ(out, expected);
      }
    }
  }
}

TEST_F(UtfCodecTest, ConvertReplacesInvalidInputOnlyWhenLenient) {
  struct Case {
    uint8_t from;
    uint8_t to;
    Bytes source;
    Bytes lenient;  // with the terminator
  };
  // The number of replacements follows the steps of NextCodePoint. In {41 00 3D D8 42 00} only the
  // two bytes of the high surrogate are replaced, so the 'B' behind it survives.
  const std::vector<Case> cases = {
      // a, 0xFF, b -> UTF-16LE a, U+FFFD, b, 0
      {1, 2, {0x61, 0xFF, 0x62}, {0x61, 0, 0xFD, 0xFF, 0x62, 0, 0, 0}},
      // An encoded surrogate becomes three U+FFFD, one per byte.
      {1, 1, {0xED, 0xA0, 0x80}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0}},
      // Overlong NUL: two replacements, not an early end.
      {1, 1, {0xC0, 0x80, 0x41}, {0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD, 0x41, 0}},
      // A lone high surrogate in UTF-16LE.
      {2, 1, {0x41, 0x00, 0x3D, 0xD8, 0x42, 0x00}, {0x41, 0xEF, 0xBF, 0xBD, 0x42, 0}},
      // A lone low surrogate in UTF-16BE.
      {3, 1, {0xDC, 0x00}, {0xEF, 0xBF, 0xBD, 0}},
      // A trailing odd byte: one final U+FFFD before the terminator.
      {2, 1, {0x41, 0x00, 0x42}, {0x41, 0xEF, 0xBF, 0xBD, 0}},
      // UTF-32 above U+10FFFF.
      {4, 2, {0x00, 0x00, 0x11, 0x00}, {0xFD, 0xFF, 0, 0}},
  };
  for (size_t row = 0; row < cases.size(); ++row) {
    SCOPED_TRACE(row);
    const Case& c = cases[row];
    NimboStatus status;
    bool had_errors = false;
    ConvertBytes(c.source, c.from, c.to, Unicode::kConvertStrict, &status, &had_errors);
    EXPECT_EQ(status, kStatusConversionFailure);
    EXPECT_TRUE(had_errors);
    // Reset because the strict run has just set it; the lenient run has to report the errors by
    // itself.
    had_errors = false;
    const Bytes out =
        ConvertBytes(c.source, c.from, c.to, Unicode::kConvertLenient, &status, &had_errors);
    ASSERT_EQ(status, kStatusSuccess);
    EXPECT_TRUE(had_errors);
    EXPECT_EQ(out, c.lenient);
  }
}

TEST_F(UtfCodecTest, ConvertStopsAtTheFirstNul) {
  // 'A', a zero unit, then 'B' in UTF-32LE. The 'B' must not reach the output, and the zero counts
  // as the end of the text, not as an error.
  const Bytes utf32 = {0x41, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0};
  NimboStatus status;
  bool had_errors = true;
  EXPECT_EQ(ConvertBytes(utf32, 4, 1, 0, &status, &had_errors), (Bytes{0x41, 0}));
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_FALSE(had_errors);
  // An empty text gives the terminator alone, without errors.
  EXPECT_EQ(ConvertBytes({}, 1, 3, 0, &status, &had_errors), (Bytes{0, 0}));
  EXPECT_FALSE(had_errors);
  // An unknown source encoding and null bytes are refused.
  uint8_t* output = nullptr;
  size_t length = 0;
  EXPECT_EQ(Unicode::Convert(utf32.data(), utf32.size(), 6, 1, 0, &output, &length, nullptr),
            kStatusInvalidParameter);
  // Convert reports null bytes as kStatusInvalidParameter, whereas the decoders answer a null text
  // with kStatusUnexpectedFailure.
  EXPECT_EQ(Unicode::Convert(nullptr, 4, 1, 2, 0, &output, &length, nullptr),
            kStatusInvalidParameter);
}

TEST_F(UtfCodecTest, ValidityTests) {
  struct Case {
    uint8_t encoding;
    Bytes bytes;
    bool valid;
  };
  // An empty text is valid in UTF-8 but not in UTF-16. In the long ASCII row the bad byte is the
  // tenth, beyond the first eight, so a check that reads several bytes at a time must still
  // examine the tail.
  const std::vector<Case> cases = {
      {1, {}, true},
      {1, {0x61, 0x00, 0x62}, true},
      {1, {0x61, 0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80}, true},
      {1, {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xFF}, false},  // after a word
      {1, {0xC0, 0x80}, false},
      {1, {0xED, 0xA0, 0x80}, false},
      {1, {0xF4, 0x90, 0x80, 0x80}, false},
      {1, {0xC3}, false},
      {2, {}, false},
      {2, {0x41, 0x00, 0x00, 0x00, 0x00, 0xD8}, true},  // checking stops at the NUL
      {2, {0x41, 0x00, 0x00, 0xD8}, false},
      {2, {0x41, 0x00, 0x42}, false},  // ends inside a unit
      {3, {0xD8, 0x3D, 0xDE, 0x00}, true},
      {4, {0x41, 0, 0, 0}, true},
      {4, {0x00, 0xD8, 0, 0}, false},
      {5, {0, 0x11, 0, 0}, false},
      {5, {0, 0, 0, 0x41, 0}, false},
  };
  for (size_t row = 0; row < cases.size(); ++row) {
    SCOPED_TRACE(row);
    const Case& c = cases[row];
    const uint8_t empty = 0;
    const uint8_t* bytes = c.bytes.empty() ? &empty : c.bytes.data();
    EXPECT_EQ(Unicode::IsValid(c.encoding, bytes, c.bytes.size()), c.valid);
    // ValidateUtf8 gives the same verdict as a status, and the two must agree on every UTF-8 row.
    if (c.encoding == 1) {
      EXPECT_EQ(Unicode::ValidateUtf8(bytes, c.bytes.size()),
                c.valid ? kStatusSuccess : kStatusInvalidInput);
    }
  }
  // The empty row above is valid with a real address, so it is the null pointer that fails here,
  // not the zero length.
  EXPECT_FALSE(Unicode::IsValid(1, nullptr, 0));
  // 0 and 6 are the nearest numbers outside the range 1 to 5.
  EXPECT_FALSE(Unicode::IsValid(0, "a", 1));
  EXPECT_FALSE(Unicode::IsValid(6, "a", 1));
}

}  // namespace
