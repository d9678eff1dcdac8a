/*
 * Checks how Unicode reads, edits, compares, searches and formats its text. Most tests build an
 * object from a UTF-8 or UTF-16 literal, sometimes move it to another encoding through InEncoding,
 * run an operation, and read the result back as UTF-8 or UTF-16. Encoding tags are 1 for UTF-8, 2
 * and 3 for UTF-16 little and big endian, 4 and 5 for UTF-32 little and big endian, and 0 for an
 * object without text. An object also keeps converted forms of its text, so several tests read a
 * form before an edit to prove that the edit drops it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/logging/logging.h"
#include "document/utf/unicode.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using StringLib::Unicode;
using Bytes = std::vector<uint8_t>;

// The two ways to count an index. In UTF-8 'aé' the letter é is code point 1, but covers code
// units 1 and 2.
constexpr uint32_t kPoints = Unicode::kIndexCodePoints;
constexpr uint32_t kUnits = Unicode::kIndexCodeUnits;
constexpr uint32_t kNoCase = Unicode::kCompareCaseInsensitive;
constexpr uint32_t kExact = Unicode::kCompareExact;

// Converts strictly, so the literal must be valid UTF-8. A failed conversion is recorded as a test
// failure, but the text is still returned and the calling test goes on.
Unicode InEncoding(const char* utf8, uint8_t encoding) {
  Unicode text(utf8);
  EXPECT_EQ(text.ConvertTo(encoding, 0), kStatusSuccess);
  return text;
}

// Gives the bytes in the stored encoding without converting them, so byte order stays visible to
// the caller.
Bytes Raw(const Unicode& text) {
  Buffer raw;
  EXPECT_EQ(text.GetRawBytes(raw), kStatusSuccess);
  return Bytes(raw.Data(), raw.Data() + raw.Size());
}

// The results of one GetAt call. The position has to start as null, because GetAt refuses a
// pointer that is already set.
struct At {
  NimboStatus status;
  uint32_t code_point = 0;
  bool flag = false;
  const void* position = nullptr;
};

// Uses a fresh At for each call; passing the position of an earlier result back in would be
// refused.
At GetAt(Unicode& text, uint64_t index, uint32_t mode) {
  At at;
  at.status = text.GetAt(index, mode, &at.code_point, &at.position, &at.flag);
  return at;
}

class UnicodeEditTest : public ::testing::Test {
 protected:
  tktest::LogCapture log_{kLogTrace};
};

TEST_F(UnicodeEditTest, GetAtByCodePoint) {
  // Three bytes but two code points: 'a' is byte 0, é is bytes 1 and 2. Hence index 1 gives
  // position GetUtf8() + 1.
  Unicode text("a\xC3\xA9");  // 'aé'
  At at = GetAt(text, 1, kPoints);
  ASSERT_EQ(at.status, kStatusSuccess);
  EXPECT_EQ(at.code_point, 0xE9u);
  EXPECT_FALSE(at.flag);
  EXPECT_EQ(at.position, text.GetUtf8() + 1);

  // An index equal to the number of code points succeeds with code point 0 and the flag set; one
  // more is out of range.
  at = GetAt(text, 2, kPoints);
  ASSERT_EQ(at.status, kStatusSuccess);
  EXPECT_EQ(at.code_point, 0u);
  EXPECT_TRUE(at.flag);                                          // the end
  EXPECT_EQ(GetAt(text, 3, kPoints).status, kStatusOutOfRange);  // within units, past points
  EXPECT_EQ(GetAt(text, 4, kPoints).status, kStatusOutOfRange);

  log_.Clear();
  // The reads above had moved past index 0, so this one goes backwards and raises the warning. The
  // log was cleared just before, so the count belongs to this call.
  EXPECT_EQ(GetAt(text, 0, kPoints).code_point, u'a');
  EXPECT_EQ(log_.Count(kLogWarning, "Non-linear value access (performance risk)"), 1u);
  // A forward walk is linear: no warning.
  log_.Clear();
  Unicode walk(u"x\U0001F600y\u00e9");
  // The emoji takes two UTF-16 units but one index, so 'y' is at 2. The final 0 is the value read
  // at the end position.
  const std::vector<uint32_t> expected = {u'x', 0x1F600, u'y', 0xE9, 0};
  for (uint64_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(GetAt(walk, i, kPoints).code_point, expected[i]) << i;
  }
  EXPECT_EQ(log_.Count(kLogWarning, "Non-linear"), 0u);
}

TEST_F(UnicodeEditTest, GetAtFlagsInvalidInput) {
  // The literal is split because a hex escape takes in all hex digits that follow, and 'b' is one
  // of them.
  Unicode text(
      "a\xFF"
      "b");
  At at = GetAt(text, 1, kPoints);
  ASSERT_EQ(at.status, kStatusSuccess);
  EXPECT_EQ(at.code_point, 0xFFFDu);
  // The flag also marks invalid input. The code point tells the cases apart: U+FFFD for a bad
  // unit, 0 for the end.
  EXPECT_TRUE(at.flag);
  // The bad byte uses up one index, so 'b' is at 2. The count below shows one warning for both
  // reads together.
  at = GetAt(text, 2, kPoints);
  EXPECT_EQ(at.code_point, u'b');
  EXPECT_EQ(log_.Count(kLogWarning, "Error encountered in Unicode string"), 1u);
}

TEST_F(UnicodeEditTest, GetAtByCodeUnit) {
  Unicode utf8("\xC3\xA9");
  At at = GetAt(utf8, 0, kUnits);
  EXPECT_EQ(at.code_point, 0xC3u);  // a byte as 0-255, never negative
  EXPECT_FALSE(at.flag);
  // Two bytes are stored, so unit index 2 is the end, just as in code point mode.
  at = GetAt(utf8, 2, kUnits);
  EXPECT_EQ(at.code_point, 0u);
  EXPECT_TRUE(at.flag);

  Unicode be16 = InEncoding("AB", 3);
  EXPECT_EQ(GetAt(be16, 1, kUnits).code_point, u'B');  // swapped to its value
  // In UTF-32 a unit holds a whole code point, so unit 0 is the full emoji.
  Unicode be32 = InEncoding("\xF0\x9F\x98\x80", 5);
  EXPECT_EQ(GetAt(be32, 0, kUnits).code_point, 0x1F600u);
  // U+1F600 is stored as D83D DE00. Unit mode does not join the pair, so index 1 gives the low
  // surrogate alone.
  Unicode le16(u"\U0001F600");
  EXPECT_EQ(GetAt(le16, 1, kUnits).code_point, 0xDE00u);

  // Without a tag, unit mode fails while code point mode accepts index 0.
  Unicode none;
  EXPECT_EQ(GetAt(none, 0, kUnits).status, kStatusUnexpectedFailure);
  EXPECT_EQ(GetAt(none, 0, kPoints).status, kStatusSuccess);
}

TEST_F(UnicodeEditTest, GetAtRefusesBadArguments) {
  Unicode text("abc");
  uint32_t code_point = 0;
  bool flag = false;
  const void* position = nullptr;
  // Any non-null address will do here, since the refusal depends on the pointer being set
  // beforehand.
  const void* occupied = &flag;
  EXPECT_EQ(text.GetAt(0, kPoints, nullptr, &position, &flag), kStatusInvalidParameter);
  EXPECT_EQ(text.GetAt(0, kPoints, &code_point, nullptr, &flag), kStatusInvalidParameter);
  EXPECT_EQ(text.GetAt(0, kPoints, &code_point, &occupied, &flag), kStatusInvalidParameter);
  EXPECT_EQ(text.GetAt(0, kPoints, &code_point, &position, nullptr), kStatusInvalidParameter);
  // An unknown index mode gives a different status from a bad pointer.
  EXPECT_EQ(text.GetAt(0, 2, &code_point, &position, &flag), kStatusUnexpectedFailure);
}

TEST_F(UnicodeEditTest, InsertAndAppend) {
  Unicode empty;
  ASSERT_EQ(empty.Insert(0, Unicode(u"xy"), kPoints), kStatusSuccess);
  EXPECT_EQ(empty.Encoding(), 2);  // adopts the other's encoding
  EXPECT_EQ(WString(empty.GetWide()), u"xy");

  // The characters start at bytes 0, 1 and 3, so code point index 2 means byte offset 3, just
  // before the euro sign.
  Unicode text("a\xC3\xA9\xE2\x82\xAC");  // 'aé€'
  ASSERT_EQ(text.Insert(2, Unicode("X"), kPoints), kStatusSuccess);
  EXPECT_STREQ(text.GetUtf8(), "a\xC3\xA9X\xE2\x82\xAC");
  // The index counts units of the target, here UTF-8 bytes, not those of the UTF-16 operand. Byte
  // 1 lies between 'a' and é.
  ASSERT_EQ(text.Insert(1, Unicode(u"Y"), kUnits), kStatusSuccess);  // converted first
  EXPECT_STREQ(text.GetUtf8(), "aY\xC3\xA9X\xE2\x82\xAC");
  EXPECT_EQ(text.Insert(99, Unicode("Z"), kPoints), kStatusOutOfRange);
  EXPECT_STREQ(text.GetUtf8(), "aY\xC3\xA9X\xE2\x82\xAC");

  // Appending UTF-8 'b' to UTF-16LE 'a' gives the UTF-16LE 'ab'; the kept
  // forms of the old text are dropped.
  Unicode wide(u"a");
  // Makes the object keep a UTF-8 form of the old text. Without this read, the last check could
  // not catch a stale "a".
  EXPECT_STREQ(wide.GetUtf8(), "a");
  ASSERT_EQ(wide.Append(Unicode("b")), kStatusSuccess);
  EXPECT_EQ(wide.Encoding(), 2);
  EXPECT_EQ(WString(wide.GetWide()), u"ab");
  EXPECT_STREQ(wide.GetUtf8(), "ab");

  // Mixes three encodings: the target is UTF-32BE, the operand UTF-16LE, and the result is read as
  // UTF-8.
  Unicode big_endian = InEncoding("ab", 5);
  ASSERT_EQ(big_endian.Insert(1, Unicode(u"\u00e9"), kPoints), kStatusSuccess);
  EXPECT_STREQ(big_endian.GetUtf8(),
               "a\xC3\xA9"
               "b");
}

TEST_F(UnicodeEditTest, InsertFailuresLeaveTheObject) {
  // An operand that cannot be converted strictly fails the operation.
  Unicode text(u"abc");
  // The byte FF never occurs in valid UTF-8, so no strict conversion to UTF-16 can succeed.
  const Unicode broken("\xFF");
  EXPECT_NE(text.Insert(0, broken, kPoints), kStatusSuccess);
  EXPECT_EQ(WString(text.GetWide()), u"abc");
  EXPECT_NE(text.Append(broken), kStatusSuccess);
  EXPECT_EQ(WString(text.GetWide()), u"abc");

  // An object without tag that fails goes back to having none.
  Unicode none;
  // Index 5 lies past the end of an empty text. The operand's encoding must not stay behind as the
  // tag after this failure.
  EXPECT_EQ(none.Insert(5, Unicode("x"), kPoints), kStatusOutOfRange);
  EXPECT_EQ(none.Encoding(), 0);
  // An operand with an invalid tag is refused rather than adopted.
  EXPECT_EQ(none.Insert(0, Unicode::ConstructFromBuffer(Buffer("ab"), 9), kPoints),
            kStatusUnexpectedFailure);
  EXPECT_EQ(none.Encoding(), 0);
}

TEST_F(UnicodeEditTest, EraseAndReplace) {
  Unicode text("abc");
  // Erasing nothing succeeds and changes nothing.
  EXPECT_EQ(text.Erase(0, 0), kStatusSuccess);
  EXPECT_EQ(text.Erase(1, 5), kStatusOutOfRange);  // the count is not clamped
  EXPECT_STREQ(text.GetUtf8(), "abc");
  EXPECT_EQ(text.Erase(1, 2), kStatusSuccess);
  EXPECT_STREQ(text.GetUtf8(), "a");
  Unicode none;
  EXPECT_EQ(none.Erase(0, 1), kStatusOutOfRange);

  for (uint8_t encoding = 1; encoding <= 5; ++encoding) {
    SCOPED_TRACE(int{encoding});
    Unicode mixed = InEncoding("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", encoding);
    // Removes é, the euro sign and the emoji: 9 bytes in UTF-8, 8 in UTF-16 and 12 in UTF-32, each
    // time for the same index and count.
    ASSERT_EQ(mixed.Erase(1, 3), kStatusSuccess);  // code points, whatever their size
    EXPECT_STREQ(mixed.GetUtf8(), "az");
    // For encodings 2 to 5 the read above left a kept UTF-8 form, so the next read also shows that
    // Replace drops it.
    ASSERT_EQ(mixed.Replace(1, 1, Unicode(u"\u00e9t\u00e9")), kStatusSuccess);
    EXPECT_STREQ(mixed.GetUtf8(), "a\xC3\xA9t\xC3\xA9");
  }

  Unicode sentence("hello world");
  ASSERT_EQ(sentence.Replace(6, 5, Unicode(u"there")), kStatusSuccess);
  EXPECT_STREQ(sentence.GetUtf8(), "hello there");
  // Position 6 is inside the 11 code points, but 6 + 50 is not, and the whole call is refused.
  EXPECT_EQ(sentence.Replace(6, 50, Unicode("x")), kStatusOutOfRange);
  EXPECT_NE(sentence.Replace(
                0, 1, Unicode::ConstructFromBuffer(Buffer(std::string_view("\x00\xDC", 2)), 2)),
            kStatusSuccess);  // a lone low surrogate cannot be converted strictly
  EXPECT_STREQ(sentence.GetUtf8(), "hello there");
}

TEST_F(UnicodeEditTest, CompareOrdersByLengthFirst) {
  struct Case {
    Unicode a;
    Unicode b;
    uint32_t mode;
    int result;
  };
  std::vector<Case> cases;
  // The shorter text comes first, even though 'b' sorts after 'a'. Contents decide only between
  // texts of equal length.
  cases.push_back({Unicode("b"), Unicode("aa"), kExact, -1});
  cases.push_back({Unicode("aa"), Unicode("b"), kExact, 1});
  cases.push_back({Unicode("ABC"), Unicode("abc"), kNoCase, 0});
  // Equal lengths, so the first difference decides: 'A' is 0x41 and 'a' is 0x61.
  cases.push_back({Unicode("ABC"), Unicode("abc"), kExact, -1});
  cases.push_back({Unicode("abd"), Unicode("abc"), kExact, 1});
  // An object without a tag equals an object with an empty text.
  cases.push_back({Unicode(), Unicode(""), kExact, 0});
  cases.push_back({Unicode(), Unicode(), 3, 0});
  // A failure also gives -1, so the result alone does not tell "less" from "could not compare".
  cases.push_back({Unicode("abc"), Unicode("abc"), 3, -1});
  cases.push_back(
      {Unicode("abcd"), Unicode("abc"), 3, -1});  // a bad mode fails, whatever the lengths
  cases.push_back({Unicode(), Unicode("x"), kExact, -1});
  cases.push_back({Unicode("x"), Unicode(), kExact, 1});
  cases.push_back({Unicode(u"ABC"), Unicode("abc"), kNoCase, 0});  // b converted
  cases.push_back({Unicode(u"abc"), Unicode("abd"), kNoCase, -1});
  // Case is not ignored for UTF-32 text, so this pair is unequal although the same letters in
  // UTF-8 or UTF-16 give 0.
  cases.push_back({InEncoding("ABC", 4), InEncoding("abc", 4), kNoCase, -1});
  cases.push_back({InEncoding("abc", 4), Unicode("abc"), kExact, 0});
  // The second operand is a lone surrogate that cannot become UTF-8. It is the shorter text, so
  // the -1 comes from the failed conversion, not from the length.
  cases.push_back({Unicode("abc"),
                   Unicode::ConstructFromBuffer(Buffer(std::string_view("\x00\xDC", 2)), 2), kExact,
                   -1});
  for (size_t row = 0; row < cases.size(); ++row) {
    EXPECT_EQ(cases[row].a.Compare(cases[row].b, cases[row].mode), cases[row].result) << row;
  }
}

TEST_F(UnicodeEditTest, FindGivesTheCodePointIndex) {
  struct Case {
    Unicode text;
    Unicode needle;
    uint32_t mode;
    int64_t result;
  };
  std::vector<Case> cases;
  cases.push_back({Unicode("abc"), Unicode("c"), kExact, 2});
  // An empty needle, with or without a tag, is found at index 0.
  cases.push_back({Unicode("abc"), Unicode(""), kExact, 0});
  cases.push_back({Unicode("abc"), Unicode(), kExact, 0});
  cases.push_back({Unicode("abc"), Unicode("C"), kNoCase, 2});
  cases.push_back({Unicode("abc"), Unicode("C"), kExact, -1});
  cases.push_back({Unicode("abc"), Unicode("C"), 7, 2});  // any mode but 2 ignores case
  cases.push_back({Unicode(), Unicode("a"), kExact, -1});
  cases.push_back({Unicode("ab"), Unicode("abc"), kNoCase, -1});
  // The first 'a' matches but the next letter does not, so the search has to start again at index
  // 1.
  cases.push_back({Unicode("aab"), Unicode("AB"), kNoCase, 1});
  cases.push_back({Unicode("abab"), Unicode("bab"), kNoCase, 1});
  // The 'z' is at byte 9 (2 + 3 + 4 bytes before it), but the result counts code points and is 3.
  cases.push_back({Unicode("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"), Unicode("z"), kExact, 3});
  // Here 'z' is UTF-16 unit 4, because the emoji takes two units; the result is still 3.
  cases.push_back({Unicode(u"\u00e9\u20ac\U0001F600z"), Unicode("Z"), kNoCase, 3});
  // Case folding beyond ASCII, in both stored encodings.
  cases.push_back({Unicode("CAF\xC3\x89"), Unicode("\xC3\xA9"), kNoCase, 3});
  cases.push_back({Unicode(u"CAF\u00c9"), Unicode(u"\u00e9"), kNoCase, 3});
  cases.push_back(
      {Unicode(u"\u041c\u041e\u0421\u041a\u0412\u0410"), Unicode(u"\u0441\u043a"), kNoCase, 2});
  cases.push_back({Unicode("\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91"),  // ΑΘΗΝΑ
                   Unicode("\xCE\xB7\xCE\xBD"), kNoCase, 2});            // ην
  cases.push_back({Unicode("CAF\xC3\x89"), Unicode("\xC3\xA9"), kExact, -1});
  // Text after an embedded NUL is not searched.
  cases.push_back({Unicode::ConstructFromBuffer(Buffer(std::string_view("a\0b", 3)), 1),
                   Unicode("b"), kExact, -1});
  // Invalid bytes only match themselves, and count as one code point each.
  cases.push_back({Unicode("a\xFF"
                           "b"),
                   Unicode("b"), kNoCase, 2});
  cases.push_back({InEncoding("abc", 3), Unicode("c"), kExact, -1});  // UTF-16BE unsupported
  cases.push_back({Unicode("abc"), Unicode("\xFF"), kExact, -1});     // needle not convertible
  for (size_t row = 0; row < cases.size(); ++row) {
    EXPECT_EQ(cases[row].text.Find(cases[row].needle, cases[row].mode), cases[row].result) << row;
  }
}

TEST_F(UnicodeEditTest, StartsWith) {
  EXPECT_TRUE(Unicode("ABCdef").StartsWith(Unicode("abc"), kNoCase));
  EXPECT_FALSE(Unicode("ABCdef").StartsWith(Unicode("abc"), kExact));
  EXPECT_TRUE(Unicode(u"ABCdef").StartsWith(Unicode("abc"), kNoCase));
  EXPECT_TRUE(Unicode(u"ABCdef").StartsWith(Unicode(u"ABC"), kExact));
  EXPECT_TRUE(Unicode("abc").StartsWith(Unicode(), kExact));
  // An empty prefix matches even with an unknown mode, while a prefix with text fails in mode 3
  // below.
  EXPECT_TRUE(Unicode("abc").StartsWith(Unicode(""), 9));
  EXPECT_FALSE(Unicode().StartsWith(Unicode("a"), kExact));
  EXPECT_FALSE(Unicode("ab").StartsWith(Unicode("abc"), kNoCase));
  EXPECT_FALSE(Unicode("abc").StartsWith(Unicode("a"), 3));
  // UTF-32 text gives false here even though it does begin with the prefix.
  EXPECT_FALSE(InEncoding("abc", 4).StartsWith(Unicode("a"), kExact));
}

TEST_F(UnicodeEditTest, ToLowerInEveryEncoding) {
  Unicode be16 = InEncoding("A", 3);
  be16.ToLower();
  EXPECT_EQ(be16.Encoding(), 3);
  // The high byte still comes first, so the change was made in the stored byte order.
  EXPECT_EQ(Raw(be16), (Bytes{0x00, 0x61}));

  for (uint8_t encoding = 1; encoding <= 5; ++encoding) {
    SCOPED_TRACE(int{encoding});
    Unicode text = InEncoding(
        "\xC3\x80"
        "BC-xY",
        encoding);  // 'ÀBC-xY'
    // Besides checking the start value, this read fills the kept UTF-8 form for encodings 2 to 5,
    // which would show the old capitals if ToLower left it in place.
    EXPECT_STREQ(text.GetUtf8(),
                 "\xC3\x80"
                 "BC-xY");
    text.ToLower();
    EXPECT_EQ(text.Encoding(), encoding);
    // Only ASCII letters change; the kept UTF-8 form follows the change.
    EXPECT_STREQ(text.GetUtf8(),
                 "\xC3\x80"
                 "bc-xy");
  }
  Unicode none;
  none.ToLower();
  EXPECT_EQ(none.Encoding(), 0);
}

TEST_F(UnicodeEditTest, ExpandEnvironmentVariables) {
  const WString value = u"v\u00e4lue";
  winemu::SetEnvironmentVariableW(u"tk_unicode_test_var", &value);
  // Only the first name is set. The second has no value and stays in the text together with its
  // percent signs.
  Unicode narrow("x%tk_unicode_test_var%y%tk_no_such_var%");
  EXPECT_STREQ(narrow.GetUtf8(), "x%tk_unicode_test_var%y%tk_no_such_var%");
  // The call returns the object itself, so it can be chained.
  EXPECT_EQ(&narrow.ExpandEnvironmentVariables(), &narrow);
  EXPECT_STREQ(narrow.GetUtf8(), "xv\xC3\xA4luey%tk_no_such_var%");

  Unicode wide(u"%tk_unicode_test_var%");
  // Leaves a kept UTF-8 form of the unexpanded text, which must not come back after the expansion.
  const std::string before = wide.GetUtf8();
  wide.ExpandEnvironmentVariables();
  EXPECT_EQ(WString(wide.GetWide()), value);
  EXPECT_STREQ(wide.GetUtf8(), "v\xC3\xA4lue");  // kept form dropped

  // UTF-32 text is left as it is, variable name and all.
  Unicode utf32 = InEncoding("%tk_unicode_test_var%", 4);
  utf32.ExpandEnvironmentVariables();
  EXPECT_STREQ(utf32.GetUtf8(), "%tk_unicode_test_var%");
  winemu::SetEnvironmentVariableW(u"tk_unicode_test_var", nullptr);
}

TEST_F(UnicodeEditTest, Formatting) {
  Unicode text(u"old");
  text.GetUtf8();
  // In the narrow format %s takes a char string and %S a UTF-16 one, which is turned into UTF-8: é
  // becomes C3 A9.
  ASSERT_EQ(text.Format("%d-%s-%S", 5, "x", u"\u00e9"), kStatusSuccess);
  EXPECT_EQ(text.Encoding(), 1);
  EXPECT_STREQ(text.GetUtf8(), "5-x-\xC3\xA9");
  // No kept form is left from "old", and reading UTF-8 from UTF-8 text adds none.
  EXPECT_EQ(text.TEST_CacheFlags(), 0);

  // In the wide format %s takes a UTF-16 string, and the object changes its tag to 2.
  ASSERT_EQ(text.FormatWide(u"%u/%s", 7u, u"w"), kStatusSuccess);
  EXPECT_EQ(text.Encoding(), 2);
  EXPECT_EQ(WString(text.GetWide()), u"7/w");

  // A null format is refused before the text is touched, so the result of the last good call
  // remains.
  EXPECT_EQ(text.Format(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(text.FormatWide(nullptr), kStatusInvalidParameter);
  EXPECT_EQ(WString(text.GetWide()), u"7/w");
}

}  // namespace
