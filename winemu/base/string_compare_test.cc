/*
 * Checks the comparison through a table of pairs, then its use as the ordering of a set. The table
 * runs each pair with the arguments in both orders, so an asymmetric result would show up.
 */
#include "winemu/base/string_compare.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "winemu/base/utf_codec.h"

namespace winemu {
namespace {

// The rows with '_' (0x5F) tell the two case maps apart: against 'a' it is smaller than 0x61, but
// greater than the upper-case 0x41.
TEST(StringCompareTest, ComparesUnitValuesAfterTheUpperCaseMapWhenCaseIsIgnored) {
  struct Case {
    std::u16string first;
    std::u16string second;
    bool ignore_case;
    int expected;
  } cases[] = {
      {u"version.dll", u"version.dll", false, CSTR_EQUAL},
      {u"version.DLL", u"VERSION.dll", false, CSTR_GREATER_THAN},  // 'v' > 'V'
      {u"version.DLL", u"VERSION.dll", true, CSTR_EQUAL},
      {u"ver", u"version", true, CSTR_LESS_THAN},  // a prefix sorts first
      {u"versions", u"VERSION", true, CSTR_GREATER_THAN},
      {u"", u"", true, CSTR_EQUAL},
      // The upper-case map, not the lower-case one: '_' lies between 'Z' and 'a'.
      {u"_", u"a", false, CSTR_LESS_THAN},
      {u"_", u"a", true, CSTR_GREATER_THAN},
      {u"Z", u"a", false, CSTR_LESS_THAN},
      {u"Z", u"a", true, CSTR_GREATER_THAN},
      // Beyond ASCII each unit takes its simple upper case; ß has none.
      {u"\u00e9cole", u"\u00c9COLE", true, CSTR_EQUAL},
      {u"\u0434\u043e\u043c", u"\u0414\u041e\u041c", true, CSTR_EQUAL},
      {u"stra\u00dfe", u"STRASSE", true, CSTR_GREATER_THAN},
      {u"\u00e9cole", u"\u00c9COLE", false, CSTR_GREATER_THAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToWtf8(c.first) + " / " + Utf16ToWtf8(c.second) +
                 (c.ignore_case ? " ignoring case" : ""));
    EXPECT_EQ(CompareStringOrdinal(c.first, c.second, c.ignore_case), c.expected);
    // CSTR_LESS_THAN is 1 and CSTR_GREATER_THAN is 3, so subtracting from 4 swaps them: 4 - 1 = 3.
    const int mirrored = c.expected == CSTR_EQUAL ? CSTR_EQUAL : 4 - c.expected;
    EXPECT_EQ(CompareStringOrdinal(c.second, c.first, c.ignore_case), mirrored);
  }
}

// The set treats two names as one when neither orders before the other, so the predicate must find
// no difference between spellings that vary only in case.
TEST(StringCompareTest, ACaseInsensitiveSetHoldsOneEntryPerNameInAnyCase) {
  std::set<std::u16string, OrdinalIgnoreCaseLess> names;
  EXPECT_TRUE(names.insert(u"C:\\Windows\\System32\\Version.dll").second);
  EXPECT_FALSE(names.insert(u"c:\\windows\\system32\\VERSION.DLL").second);
  // Not a duplicate of the first name: after the common directory the mapped units are 0xC9 and
  // 0x56.
  EXPECT_TRUE(names.insert(u"C:\\Windows\\System32\\\u00c9cole.dll").second);
  EXPECT_FALSE(names.insert(u"C:\\WINDOWS\\SYSTEM32\\\u00e9COLE.DLL").second);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.count(u"C:\\WINDOWS\\system32\\version.dll"), 1u);
  // One unit short of the stored name; a prefix orders before the full text and so does not match.
  EXPECT_EQ(names.count(u"C:\\Windows\\System32\\version.dl"), 0u);
  // The spelling stored is that of the first insertion, since a refused insert leaves the existing
  // entry unchanged.
  EXPECT_EQ(*names.begin(), u"C:\\Windows\\System32\\Version.dll");  // 'V' < 'É'
}

}  // namespace
}  // namespace winemu
