/*
 * Checks how Unicode takes in text, converts it between five encodings, and keeps the converted
 * forms for later reads. One sample text, written out by hand in each encoding, serves as the
 * expected value for reads and conversions in all directions. FormOf compares contents, while
 * PointerOf compares addresses, which shows whether a read gave out the same storage again. Flags
 * value 0 asks for a strict conversion that fails on bad input, and 1 for a lenient one that puts
 * U+FFFD in its place. The last test reads shared objects from several threads and relies on the
 * pointers staying good while the objects live.
 */
#include "document/utf/unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"

namespace {

using StringLib::Unicode;
using Bytes = std::vector<uint8_t>;

// The length is passed along, so zero bytes inside the list stay part of the text.
Buffer BufferOf(const Bytes& bytes) {
  Buffer buffer;
  buffer.Assign(bytes.data(), bytes.size());
  return buffer;
}

// Counts up to the first unit that is zero as a whole, so a single zero byte as in 00 41 does not
// end the text, but an embedded NUL does. The bytes come back in memory order, which makes big
// endian forms comparable on their own terms.
template <typename Unit>
Bytes BytesOf(const Unit* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  return Bytes(p, p + n * sizeof(Unit));
}

// 'A', U+00E9, U+20AC, U+1F600, 'z' in the five encodings.
const Bytes kSample[6] = {
    {},
    {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0x7A},
    {0x41, 0x00, 0xE9, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x7A, 0x00},
    {0x00, 0x41, 0x00, 0xE9, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x7A},
    {0x41, 0, 0, 0, 0xE9, 0, 0, 0, 0xAC, 0x20, 0, 0, 0x00, 0xF6, 1, 0, 0x7A, 0, 0, 0},
    {0, 0, 0, 0x41, 0, 0, 0, 0xE9, 0, 0, 0x20, 0xAC, 0, 1, 0xF6, 0, 0, 0, 0, 0x7A},
};

// The text of each form as bytes, read through the getters.
Bytes FormOf(const Unicode& text, uint8_t form, uint32_t flags) {
  // Form numbers equal the encoding tags. Every value other than 1 to 4 ends up at UTF-32BE, so
  // callers must stay within 1 to 5.
  switch (form) {
    case 1:
      return BytesOf(text.GetUtf8(flags));
    case 2:
      return BytesOf(text.GetWide(flags));
    case 3:
      return BytesOf(text.GetUtf16BE(flags));
    case 4:
      return BytesOf(text.GetUtf32(flags));
    default:
      return BytesOf(text.GetUtf32BE(flags));
  }
}

// Returns the address without looking at the text. Equal addresses from two calls mean that the
// second gave out the same storage.
const void* PointerOf(const Unicode& text, uint8_t form, uint32_t flags) {
  switch (form) {
    case 1:
      return text.GetUtf8(flags);
    case 2:
      return text.GetWide(flags);
    case 3:
      return text.GetUtf16BE(flags);
    case 4:
      return text.GetUtf32(flags);
    default:
      return text.GetUtf32BE(flags);
  }
}

class UnicodeTest : public ::testing::Test {
 protected:
  // Counts trace lines that report a status by its text; this needs the capture to start at trace
  // level.
  size_t Traced(const char* status_text) {
    return log_.Count(kLogTrace, std::string("Cleanup status (") + status_text + ")");
  }
  tktest::LogCapture log_{kLogTrace};
};

TEST_F(UnicodeTest, ConstructionGivesTagAndText) {
  EXPECT_EQ(Unicode().Encoding(), 0);
  // A null pointer gives an object without a tag, while an empty string below gives a tagged
  // object with no text.
  EXPECT_EQ(Unicode::ConstructFromChars(nullptr).Encoding(), 0);
  EXPECT_EQ(Unicode::ConstructFromWChars(nullptr).Encoding(), 0);

  const Unicode empty_string = Unicode::ConstructFromString(std::string());
  EXPECT_EQ(empty_string.Encoding(), 1);
  EXPECT_TRUE(empty_string.IsEmpty());
  EXPECT_EQ(Unicode::ConstructFromWString(WString()).Encoding(), 2);

  // Strings are taken up to their first NUL.
  const Unicode cut = Unicode::ConstructFromString(std::string("ab\0cd", 5));
  EXPECT_EQ(cut.Length(), 2u);
  EXPECT_STREQ(cut.GetUtf8(), "ab");
  // The explicit length gets the NUL into the WString; without it the literal would already end at
  // 'x'.
  const Unicode wide_cut = Unicode::ConstructFromWString(WString(u"x\0y", 3));
  EXPECT_EQ(wide_cut.Length(), 1u);

  const Unicode chars("h\xC3\xA9");
  EXPECT_EQ(chars.Encoding(), 1);
  // Length counts units, not characters: 'h' is one byte and é two. With argument 1 the terminator
  // is counted too, which gives 4.
  EXPECT_EQ(chars.Length(), 3u);
  EXPECT_EQ(chars.Length(1), 4u);
  EXPECT_EQ(chars.UnitSize(), 1u);
  const Unicode wide(u"h\u00e9");
  EXPECT_EQ(wide.Encoding(), 2);
  // The same two characters are two units in UTF-16.
  EXPECT_EQ(wide.Length(), 2u);
  EXPECT_EQ(wide.UnitSize(), 2u);
}

TEST_F(UnicodeTest, BufferConstructionKeepsWholeUnits) {
  // Five bytes hold two whole 16-bit units or one 32-bit unit; the bytes left over are not
  // counted.
  const Bytes five = {0x41, 0x00, 0x42, 0x00, 0x43};
  EXPECT_EQ(Unicode::ConstructFromBuffer(BufferOf(five), 2).Length(), 2u);
  EXPECT_EQ(Unicode::ConstructFromBuffer(BufferOf(five), 1).Length(), 5u);
  EXPECT_EQ(Unicode::ConstructFromBuffer(BufferOf(five), 5).Length(), 1u);
  const Unicode utf32 = Unicode::ConstructFromBuffer(BufferOf(kSample[4]), 4);
  EXPECT_EQ(utf32.Length(), 5u);
  EXPECT_EQ(utf32.UnitSize(), 4u);

  log_.Clear();
  const Unicode bad = Unicode::ConstructFromBuffer(BufferOf(five), 9);
  // The bad tag is kept as given, not reset to 0, and the operations below answer with empty or
  // default values.
  EXPECT_EQ(bad.Encoding(), 9);
  EXPECT_EQ(Traced("Unexpected failure"), 1u);
  EXPECT_TRUE(bad.IsEmpty());
  EXPECT_EQ(bad.UnitSize(), 1u);
  EXPECT_EQ(bad.Length(), 0u);
  EXPECT_STREQ(bad.GetUtf8(1), "");
  // Holds old content so that the check after the failure can prove the buffer was not touched.
  Buffer raw("keep");
  EXPECT_EQ(bad.GetRawBytes(raw), kStatusUnexpectedFailure);
  EXPECT_EQ(raw.View(), "keep");
  // The bound of six is the construction plus the five calls after it: IsEmpty, UnitSize, Length,
  // GetUtf8 and GetRawBytes.
  EXPECT_GE(Traced("Unexpected failure"), 6u);  // every operation traces it
}

TEST_F(UnicodeTest, EmptyObjectGivesEmptyTexts) {
  const Unicode empty;
  // Starts at a wrong value, so the test fails if the getter leaves the length unset for an empty
  // object.
  size_t length = 99;
  EXPECT_STREQ(empty.GetUtf8(0, &length), "");
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(empty.IsEmpty());
  // An object without a tag counts no terminator, unlike tagged text.
  EXPECT_EQ(empty.Length(1), 0u);
  EXPECT_EQ(empty.UnitSize(), 1u);
  EXPECT_TRUE(empty.IsValid());
  // The getters give a terminated empty text here, not null, so the first unit can be read.
  EXPECT_EQ(empty.GetWide()[0], 0);
  EXPECT_EQ(empty.GetUtf32BE()[0], 0u);
  Buffer raw("old");
  // Succeeds and empties the buffer, in contrast to an object with a bad tag, which leaves the old
  // content.
  EXPECT_EQ(empty.GetRawBytes(raw), kStatusSuccess);
  EXPECT_TRUE(raw.Empty());
  std::string out = "old";
  EXPECT_EQ(empty.CopyUtf8(out), kStatusSuccess);
  EXPECT_EQ(out, "");
}

TEST_F(UnicodeTest, EveryFormFromEveryStoredEncoding) {
  // Covers all 25 pairs of stored encoding and requested form, including those where both are the
  // same.
  for (uint8_t stored = 1; stored <= 5; ++stored) {
    const Unicode text = Unicode::ConstructFromBuffer(BufferOf(kSample[stored]), stored);
    EXPECT_TRUE(text.IsValid());
    for (uint8_t form = 1; form <= 5; ++form) {
      SCOPED_TRACE(testing::Message() << "stored " << int{stored} << " form " << int{form});
      EXPECT_EQ(FormOf(text, form, 0), kSample[form]);
      // A second read is the same text at the same place.
      EXPECT_EQ(PointerOf(text, form, 0), PointerOf(text, form, 1));
    }
    size_t length = 0;
    text.GetUtf8(0, &length);
    EXPECT_EQ(length, kSample[1].size());
    Buffer raw;
    // The raw bytes stay in the stored encoding even after the five reads above.
    ASSERT_EQ(text.GetRawBytes(raw), kStatusSuccess);
    EXPECT_EQ(Bytes(raw.Data(), raw.Data() + raw.Size()), kSample[stored]);
    std::string utf8;
    ASSERT_EQ(text.CopyUtf8(utf8), kStatusSuccess);
    EXPECT_EQ(Bytes(utf8.begin(), utf8.end()), kSample[1]);
  }
}

TEST_F(UnicodeTest, StoredFormIsHandedOutWithoutConversion) {
  const std::string source(1000, 'q');
  const Unicode text(source);
  size_t length = 0;
  const char* first = text.GetUtf8(0, &length);
  EXPECT_EQ(length, 1000u);
  EXPECT_EQ(text.GetUtf8(1), first);
  EXPECT_EQ(text.TEST_CacheFlags(), 0) << "UTF-8 out of a UTF-8 string must not convert";
  const Unicode wide(u"abc");
  // Both names give the same pointer, as UTF-16LE is already the stored text.
  EXPECT_EQ(wide.GetWide(), wide.GetUtf16());
  EXPECT_EQ(wide.TEST_CacheFlags(), 0);
}

TEST_F(UnicodeTest, LoneSurrogateFailsStrictAndIsReplacedWhenLenient) {
  // 'a', lone high surrogate, 'b' in UTF-16LE.
  const Unicode text = Unicode::ConstructFromBuffer(BufferOf({0x61, 0, 0x3D, 0xD8, 0x62, 0}), 2);
  // D83D must be followed by a low surrogate, but the next unit is 'b'.
  EXPECT_FALSE(text.IsValid());
  log_.Clear();
  // A strict getter reports failure by an empty text and a trace line, so the caller gets no
  // status back.
  EXPECT_STREQ(text.GetUtf8(0), "");
  EXPECT_GE(Traced("Conversion failure"), 1u);

  size_t length = 0;
  const char* lenient = text.GetUtf8(Unicode::kConvertLenient, &length);
  EXPECT_STREQ(lenient,
               "a\xEF\xBF\xBD"
               "b");
  // One byte for 'a', three for U+FFFD and one for 'b'.
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(log_.Count(kLogWarning, "Conversion had errors!"), 1u);
  // Kept: the next lenient read neither converts again nor moves the text,
  // and a strict read still fails.
  EXPECT_EQ(text.GetUtf8(Unicode::kConvertLenient), lenient);
  EXPECT_EQ(log_.Count(kLogWarning, "Conversion had errors!"), 1u);
  EXPECT_STREQ(text.GetUtf8(0), "");
  EXPECT_STREQ(lenient,
               "a\xEF\xBF\xBD"
               "b");
  std::string out = "untouched";
  // CopyUtf8 is strict even though a lenient UTF-8 form is already kept, and it leaves the output
  // alone when it fails.
  EXPECT_EQ(text.CopyUtf8(out), kStatusConversionFailure);
  EXPECT_EQ(out, "untouched");

  // UTF-32 of the same text: U+FFFD in place of the surrogate.
  EXPECT_EQ(FormOf(text, 4, Unicode::kConvertLenient),
            (Bytes{0x61, 0, 0, 0, 0xFD, 0xFF, 0, 0, 0x62, 0, 0, 0}));
  // The strict read fails and gives only a terminator.
  EXPECT_EQ(text.GetUtf32BE(0)[0], 0u);
}

TEST_F(UnicodeTest, ConvertToReEncodesInPlace) {
  Unicode text = Unicode::ConstructFromBuffer(BufferOf(kSample[1]), 1);
  // The order makes each step start from another encoding: 1 to 3, 3 to 5, 5 to 2, 2 to 4 and 4 to
  // 1. An error in one step would show in the bytes of that step.
  for (uint8_t target : {3, 5, 2, 4, 1}) {
    SCOPED_TRACE(int{target});
    ASSERT_EQ(text.ConvertTo(target, 0), kStatusSuccess);
    EXPECT_EQ(text.Encoding(), target);
    Buffer raw;
    ASSERT_EQ(text.GetRawBytes(raw), kStatusSuccess);
    EXPECT_EQ(Bytes(raw.Data(), raw.Data() + raw.Size()), kSample[target]);
  }
  // A kept form becomes the stored text.
  EXPECT_EQ(FormOf(text, 3, 0), kSample[3]);
  ASSERT_EQ(text.ConvertTo(3, 0), kStatusSuccess);
  EXPECT_EQ(text.Encoding(), 3);
  // No kept form is left after the conversion: the UTF-16BE one is now the stored text.
  EXPECT_EQ(text.TEST_CacheFlags(), 0);
  EXPECT_EQ(FormOf(text, 1, 0), kSample[1]);
}

TEST_F(UnicodeTest, ConvertToEdgeCases) {
  Unicode text("abc");
  log_.Clear();
  EXPECT_EQ(text.ConvertTo(7, 0), kStatusUnexpectedFailure);
  EXPECT_EQ(log_.Count(kLogError, "dest encoding 7"), 1u);
  EXPECT_EQ(text.Encoding(), 1);
  EXPECT_STREQ(text.GetUtf8(), "abc");
  // Tag 0 means "no text" and is no valid target, although an object can have it.
  EXPECT_EQ(text.ConvertTo(0, 0), kStatusUnexpectedFailure);

  Unicode none;
  // With no text to convert, only the tag changes.
  EXPECT_EQ(none.ConvertTo(4, 0), kStatusSuccess);
  EXPECT_EQ(none.Encoding(), 4);
  EXPECT_TRUE(none.IsEmpty());
  Unicode empty_text("");
  EXPECT_EQ(empty_text.ConvertTo(3, 0), kStatusSuccess);
  EXPECT_EQ(empty_text.Encoding(), 3);

  // Invalid UTF-8: strict fails and leaves the object; lenient reports errors.
  Unicode broken(
      "a\xFF"
      "b");
  log_.Clear();
  // The failed strict conversion has to leave both tag and bytes, because the lenient call below
  // starts from the same object.
  EXPECT_EQ(broken.ConvertTo(2, 0), kStatusConversionFailure);
  EXPECT_EQ(log_.Count(kLogWarning, "Converted a corrupt unicode string"), 1u);
  EXPECT_EQ(broken.Encoding(), 1);
  EXPECT_STREQ(broken.GetUtf8(),
               "a\xFF"
               "b");
  bool had_errors = false;
  // Lenient conversion returns success even for broken input; the optional flag is how the caller
  // learns that something was replaced.
  EXPECT_EQ(broken.ConvertTo(2, 1, &had_errors), kStatusSuccess);
  EXPECT_TRUE(had_errors);
  EXPECT_EQ(WString(broken.GetWide()), u"a\uFFFDb");

  Unicode bad_tag = Unicode::ConstructFromBuffer(BufferOf({1, 2}), 9);
  // Lenient mode excuses bad text but not a bad source tag.
  EXPECT_EQ(bad_tag.ConvertTo(1, 1), kStatusUnexpectedFailure);
}

TEST_F(UnicodeTest, EmbeddedNulSurvivesOnlyTheFastPair) {
  // UTF-32LE 'A', NUL, 'B': the general path ends at the NUL.
  Unicode utf32 =
      Unicode::ConstructFromBuffer(BufferOf({0x41, 0, 0, 0, 0, 0, 0, 0, 0x42, 0, 0, 0}), 4);
  // Everything after the NUL is lost for good here, since the conversion replaces the stored text.
  ASSERT_EQ(utf32.ConvertTo(1, 0), kStatusSuccess);
  EXPECT_EQ(utf32.Length(), 1u);
  EXPECT_STREQ(utf32.GetUtf8(), "A");

  // UTF-16LE 'a', NUL, 'b' to UTF-8 keeps all three.
  const Unicode utf16 = Unicode::ConstructFromBuffer(BufferOf({0x61, 0, 0, 0, 0x62, 0}), 2);
  size_t length = 0;
  const char* utf8 = utf16.GetUtf8(0, &length);
  ASSERT_EQ(length, 3u);
  // Compares by length, because a string comparison would stop at the NUL and miss a lost 'b'.
  EXPECT_EQ(std::memcmp(utf8, "a\0b", 3), 0);
  std::string copied;
  ASSERT_EQ(utf16.CopyUtf8(copied), kStatusSuccess);
  EXPECT_EQ(copied, "a");  // CopyUtf8 gives the text up to its first NUL
}

TEST_F(UnicodeTest, SiblingFormsAreKeptApart) {
  const Unicode text("abc");
  const char16_t* wide = text.GetWide();
  const char16_t* big_endian = text.GetUtf16BE();
  EXPECT_EQ(WString(wide), u"abc");
  // Big endian 'a' is the bytes 00 61, which a little endian machine reads as 0x6100.
  EXPECT_EQ(big_endian[0], 0x6100);
  // Reading the sibling form did not replace the first one.
  EXPECT_EQ(text.GetWide(), wide);
  EXPECT_EQ(WString(wide), u"abc");
  const char32_t* utf32 = text.GetUtf32();
  const char32_t* utf32_be = text.GetUtf32BE();
  EXPECT_EQ(text.GetUtf32(), utf32);
  EXPECT_EQ(utf32[0], U'a');
  EXPECT_EQ(utf32_be[0], 0x61000000u);
  // Four bits are set for the four converted forms read above. UTF-8 is the stored text and adds
  // none.
  EXPECT_EQ(text.TEST_CacheFlags(), 0x1E);
}

TEST_F(UnicodeTest, CopiesAndAssignment) {
  Unicode original(u"h\u00e9llo");
  // Fills a kept form, so that the copy below has something it could wrongly take over.
  original.GetUtf8();
  ASSERT_NE(original.TEST_CacheFlags(), 0);

  const Unicode copy = Unicode::ConstructCopy(original);
  EXPECT_EQ(copy.Encoding(), 2);
  EXPECT_EQ(copy.TEST_CacheFlags(), 0);  // caches are not copied
  EXPECT_STREQ(copy.GetUtf8(), "h\xC3\xA9llo");

  Unicode target("other");
  // Gives the target a kept form of "other", which would be wrong text after the assignment.
  target.GetWide();
  ASSERT_NE(target.TEST_CacheFlags(), 0);
  target = original;
  EXPECT_EQ(target.TEST_CacheFlags(), 0);  // the target's kept forms are dropped
  EXPECT_EQ(target.Encoding(), 2);
  EXPECT_STREQ(target.GetUtf8(), "h\xC3\xA9llo");

  const char* before = original.GetUtf8();
  Unicode& self = original;
  // Self-assignment must change nothing. Clearing the target first would lose the text and free
  // the storage that an earlier pointer refers to.
  original = self;
  EXPECT_EQ(original.GetUtf8(), before);
  EXPECT_NE(original.TEST_CacheFlags(), 0);

  Unicode moved(std::move(original));
  // The address is the same as before the move, so pointers from earlier reads now depend on the
  // life of the new object.
  EXPECT_EQ(moved.GetUtf8(), before);  // the kept form moves along
  // The source goes back to tag 0 and can be read like a newly made empty object.
  EXPECT_EQ(original.Encoding(), 0);   // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(original.IsEmpty());
  Unicode assigned;
  assigned = std::move(moved);
  EXPECT_STREQ(assigned.GetUtf8(), "h\xC3\xA9llo");
  EXPECT_EQ(WString(assigned.GetWide()), u"h\u00e9llo");
}

TEST_F(UnicodeTest, ClearDropsEverything) {
  Unicode text(u"abc");
  // Creates two kept forms, so that the flags check after Clear is not met by an object that never
  // had any.
  text.GetUtf8();
  text.GetUtf32BE();
  text.Clear();
  EXPECT_EQ(text.Encoding(), 0);
  EXPECT_EQ(text.TEST_CacheFlags(), 0);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_STREQ(text.GetUtf8(), "");
}

TEST_F(UnicodeTest, IsValidChecksTheStoredText) {
  struct Case {
    uint8_t encoding;
    Bytes bytes;
    bool valid;
  };
  // The invalid rows are a NUL spelled in two bytes, a surrogate spelled in UTF-8, a lone low
  // surrogate, and 0x110000, one past the last code point. The valid UTF-16BE row is the pair D83D
  // DE00.
  const std::vector<Case> cases = {
      {1, {0x61, 0xC3, 0xA9}, true},
      {1, {0xC0, 0x80}, false},
      {1, {0xED, 0xA0, 0x80}, false},
      {2, {0x00, 0xDC}, false},
      {3, {0xD8, 0x3D, 0xDE, 0x00}, true},
      {4, {0x00, 0x00, 0x11, 0x00}, false},
      {5, {}, true},  // no text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.encoding});
    EXPECT_EQ(Unicode::ConstructFromBuffer(BufferOf(c.bytes), c.encoding).IsValid(), c.valid);
  }
}

// Several threads read different forms of one string at once; every pointer
// handed out must stay valid and unchanged while the others read. No log
// sink is installed, so that the logger's lock does not serialise the threads.
TEST(UnicodeConcurrencyTest, GettersNeverFreeHandedOutText) {
  // Valid text, and text with a lone surrogate that only lenient reads give.
  WString valid_text;
  // Mixes ASCII, accented letters and emoji, so that UTF-8, UTF-16 and UTF-32 forms differ in
  // size.
  for (int i = 0; i < 200; ++i) valid_text += u"r\u00e9sum\u00e9 \U0001F600 ";
  Bytes broken_bytes;
  for (int i = 0; i < 200; ++i) {
    // The units are 'a', D83D and é in little endian order, so each high surrogate is left without
    // its partner.
    for (uint8_t b : {0x61, 0x00, 0x3D, 0xD8, 0xE9, 0x00}) broken_bytes.push_back(b);
  }
  // Separate objects supply the expected bytes. Reading the shared ones beforehand would fill
  // their kept forms and take away the race under test.
  const Unicode reference_valid{WStringView(valid_text)};
  const Unicode reference_broken = Unicode::ConstructFromBuffer(BufferOf(broken_bytes), 2);
  Bytes expected[2][6];
  for (uint8_t form = 1; form <= 5; ++form) {
    expected[0][form] = FormOf(reference_valid, form, 1);
    expected[1][form] = FormOf(reference_broken, form, 1);
  }
  // Were this empty, the comparison for the broken text would accept a getter that returns
  // nothing.
  ASSERT_FALSE(expected[1][1].empty());

  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Threads add to this counter and the main thread checks it once at the end.
  std::atomic<int> failures{0};
  for (int round = 0; round < kRounds; ++round) {
    // New objects in every round, so the first conversion of each form is contested again each
    // time.
    const Unicode valid{WStringView(valid_text)};
    const Unicode broken = Unicode::ConstructFromBuffer(BufferOf(broken_bytes), 2);
    // Holds every thread back until all eight have arrived, which makes their first reads overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The rest is
      // captured by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Threads 0 to 7 read forms 1, 2, 3, 4, 5, 1, 2, 3, so the first three forms each have two
        // readers.
        const uint8_t form = static_cast<uint8_t>(1 + t % 5);
        const uint8_t sibling = static_cast<uint8_t>(form == 5 ? 1 : form + 1);
        // Threads 2 and 5 read strictly, which covers forms 3 and 1; the other six read leniently.
        const uint32_t flags = t % 3 == 2 ? 0u : 1u;
        for (int which = 0; which < 2; ++which) {
          const Unicode& text = which == 0 ? valid : broken;
          const void* first = PointerOf(text, form, flags);
          for (int i = 0; i < 20; ++i) {
            // Siblings and strict reads interleave with this thread's form.
            PointerOf(text, sibling, 1);
            PointerOf(text, form, 0);
            std::string copy;
            (void)text.CopyUtf8(copy);
            // A changed address means that a later read replaced the text behind a pointer already
            // given out.
            if (PointerOf(text, form, flags) != first) failures.fetch_add(1);
          }
          // The first pointer still holds the whole text.
          const bool strict_on_broken = which == 1 && flags == 0 && form != 2;
          // The cast has to match the unit size of the form, because BytesOf looks for a zero of
          // that width.
          const Bytes seen = form == 1   ? BytesOf(static_cast<const char*>(first))
                             : form <= 3 ? BytesOf(static_cast<const char16_t*>(first))
                                         : BytesOf(static_cast<const char32_t*>(first));
          // A strict read of the broken text gives nothing, except in form 2: that is the stored
          // encoding, so it needs no conversion.
          if (seen != (strict_on_broken ? Bytes{} : expected[which][form])) {
            failures.fetch_add(1);
          }
        }
      });
    }
    // All threads must end before the round does, as the two texts and the latch are destroyed
    // there.
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
