/*
 * Exercises the rollback path and text helpers through their public functions. The filter tests
 * join three steps: exclusion calls write a filter document, Compile loads it into a filter list,
 * and IsPathAllowed is asked about sample paths, so escaping, document shape and matching are
 * proved together. The attribute checks read back the document that the helper filled. Only the
 * device-name test needs the sandbox, where injected API faults drive the retry and the failure
 * path.
 */
#include "protections/rollback/rollback_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/errors.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volume_info.h"

namespace RollbackUtils {
namespace {

// A failed load is reported by EXPECT, because ASSERT cannot be used in a function that returns a
// value; the list is then still returned, and later checks may fail as a consequence.
FilterLib::FilterList Compile(const Quorvel::QuorvelMap& document, const char* name) {
  FilterLib::FilterList list;
  EXPECT_EQ(list.Load(document, name), kStatusSuccess);
  return list;
}

Quorvel::QuorvelMap Json(const std::string& text) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(text, 0), kStatusSuccess) << text;
  return map;
}

// A document without an "attributes" vector reads back as an empty list, so a value of 0 can be
// compared like the others. The result does not tell a missing vector from an empty one.
std::vector<std::string> AttributesOf(int32_t value) {
  Quorvel::QuorvelMap document;
  AppendFileAttributes(value, document);
  std::vector<std::string> names;
  uint64_t size = 0;
  if (document.GetVectorSize("attributes", size) != kStatusSuccess) return names;
  for (uint64_t i = 0; i < size; ++i) {
    std::string name;
    EXPECT_EQ(document.GetStringAt("attributes", i, name), kStatusSuccess);
    names.push_back(name);
  }
  return names;
}

TEST(RollbackUtilsTest, AttributeNamesInTableOrderWithTheRestAsHex) {
  using V = std::vector<std::string>;
  // 0x80000021 is 0x80000000 + 0x20 + 0x1. The order is that of the name table, not of bit values,
  // and the unnamed top bit follows as hex. The value is negative as int32_t, yet only -1 may read
  // as "invalid".
  EXPECT_EQ(AttributesOf(static_cast<int32_t>(0x80000021u)),
            (V{"archive", "readonly", "0x80000000"}));
  EXPECT_EQ(AttributesOf(0x10 | 0x2 | 0x4), (V{"directory", "hidden", "system"}));
  EXPECT_EQ(AttributesOf(-1), (V{"invalid"}));
  EXPECT_EQ(AttributesOf(0), V{});
  // Two unnamed bits are reported as one combined number: 0x1000000 | 0x800000 gives 0x1800000.
  EXPECT_EQ(AttributesOf(0x1000000 | 0x800000), (V{"0x1800000"}));
}

TEST(RollbackUtilsTest, SplitKeepsEmptyPiecesAndHonoursTheStart) {
  using V = std::vector<WString>;
  EXPECT_EQ(SplitString(u"\\a\\b", 0, u"\\"), (V{u"", u"a", u"b"}));
  // Starting at 1 steps past the leading separator, so the empty first piece of the line before
  // disappears.
  EXPECT_EQ(SplitString(u"\\a\\b", 1, u"\\"), (V{u"a", u"b"}));
  EXPECT_EQ(SplitString(u"a\\", 0, u"\\"), (V{u"a", u""}));
  EXPECT_EQ(SplitString(u"a::b::", 0, u"::"), (V{u"a", u"b", u""}));
  // Empty text still yields one empty piece, not an empty list.
  EXPECT_EQ(SplitString(u"", 0, u"\\"), (V{u""}));
}

TEST(RollbackUtilsTest, EscapingPutsABackslashBeforeEachSpecial) {
  // In plain characters, C:\Program Files\a.b(1) becomes C:\\Program Files\\a\.b\(1\); the colon
  // and the space stay as they are.
  EXPECT_EQ(EscapeRegex(u"C:\\Program Files\\a.b(1)"), u"C:\\\\Program Files\\\\a\\.b\\(1\\)");
  EXPECT_EQ(EscapeRegex(u"/^$|[]!?*+-"), u"\\/\\^\\$\\|\\[\\]\\!\\?\\*\\+\\-");
  EXPECT_EQ(EscapeRegex(u"\u00e9t\u00e9"), u"\u00e9t\u00e9");
  // The first ':' comes after the drive letter, so a "\\?\" prefix is cut off together with the
  // drive.
  EXPECT_EQ(GetPartialPath(u"\\\\?\\C:\\x\\y"), u"\\x\\y");
  EXPECT_EQ(GetPartialPath(u"\\x"), u"");
  EXPECT_EQ(ToUpper(u"abc\\d1"), u"ABC\\D1");
}

TEST(RollbackUtilsTest, BlockAndAllowLists) {
  Quorvel::QuorvelMap block_document;
  // The document starts without "entries", so this also covers their creation. Unescaped from C++,
  // the pattern is ^\\Windows\\.*$, which matches a path beginning with \Windows\.
  ASSERT_EQ(AddPathExclusion(block_document, u"^\\\\Windows\\\\.*$"), kStatusSuccess);
  const FilterLib::FilterList block = Compile(block_document, "Test Rollback Blocklist");
  Quorvel::QuorvelMap allow_document;
  ASSERT_EQ(AddPathExclusion(allow_document, u"^\\\\Users\\\\.*$"), kStatusSuccess);
  const FilterLib::FilterList allow = Compile(allow_document, "Test Rollback Allowlist");
  // A list that was never loaded stands for "no entries": as a block list it blocks nothing, and
  // as an allow list it restricts nothing.
  const FilterLib::FilterList none;

  struct Case {
    const char16_t* path;
    const FilterLib::FilterList* block;
    const FilterLib::FilterList* allow;
    bool allowed;
  };
  // With both lists loaded, \Temp\a.txt passes the block list but is refused because the allow
  // list has entries and none matches it; with two empty lists the same path is allowed.
  const Case cases[] = {
      {u"\\Windows\\x.dll", &block, &none, false},
      {u"\\windows\\X.DLL", &block, &none, false},  // caseless
      {u"\\Users\\a.txt", &block, &none, true},
      {u"\\Users\\a.txt", &block, &allow, true},
      {u"\\Temp\\a.txt", &block, &allow, false},
      {u"\\Temp\\a.txt", &none, &none, true},
      {u"\\Windows\\x.dll", &none, &none, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    EXPECT_EQ(IsPathAllowed(c.path, *c.block, *c.allow), c.allowed);
  }
}

// The install and quarantine directories come with their drive, while the
// restore shows the filters volume-relative paths: the exclusion must be
// built without the drive or it never matches, and a rollback would delete
// a quarantined copy.
TEST(RollbackUtilsTest, DirectoryExclusionsMatchVolumeRelativePaths) {
  // An existing empty "entries" array must be appended to, unlike the absent one in the list test.
  Quorvel::QuorvelMap document = Json(R"({"entries":[]})");
  ASSERT_EQ(AddDirectoryExclusion(document, u"C:\\ProgramData\\Tarnvik (x86)\\Quarantine\\"),
            kStatusSuccess);
  ASSERT_EQ(AddDirectoryExclusion(document, u"\\\\?\\C:\\Program Files\\Tarnvik\\Vodazere\\"),
            kStatusSuccess);
  // The refused directory must leave the document loadable, since the same document is compiled
  // next.
  EXPECT_EQ(AddDirectoryExclusion(document, u"\\NoDrive\\"), kStatusInvalidParameter);
  const FilterLib::FilterList block = Compile(document, "Test Rollback Blocklist");
  const FilterLib::FilterList none;
  EXPECT_FALSE(IsPathAllowed(u"\\ProgramData\\Tarnvik (x86)\\Quarantine\\f00d.bin", block, none));
  EXPECT_FALSE(IsPathAllowed(u"\\programdata\\tarnvik (X86)\\quarantine\\f00d.bin", block, none));
  EXPECT_FALSE(IsPathAllowed(u"\\Program Files\\Tarnvik\\Vodazere\\agent.exe", block, none));
  // A sibling under the same parent stays revertible, because the pattern includes the whole
  // directory path.
  EXPECT_TRUE(IsPathAllowed(u"\\ProgramData\\Tarnvik (x86)\\Other\\f.bin", block, none));
  // The dot and parentheses are literal, not pattern characters.
  EXPECT_TRUE(IsPathAllowed(u"\\ProgramData\\Tarnvik x86\\Quarantine\\f.bin", block, none));
  // The drive form (what the filter never sees) is no longer what matches.
  EXPECT_TRUE(IsPathAllowed(u"C:\\ProgramData\\Tarnvik (x86)\\Quarantine\\f.bin", block, none));
}

class DosDeviceNamesTest : public tktest::SandboxFixture {};

// The drive's device names, asked again in a doubled buffer when the first
// is short; another failure is logged and gives none.
TEST_F(DosDeviceNamesTest, AShortBufferIsDoubledAndAFailureIsLogged) {
  // The direct API answer is the reference. Building a WString from the buffer stops at the first
  // terminator, so the first name is compared.
  char16_t expected[1024] = {};
  ASSERT_NE(winemu::QueryDosDeviceW(u"C:", expected, 1024), 0u);
  const std::vector<WString> names = QueryDosDeviceNames(u"\\\\?\\C:\\Users\\a.txt");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], WString(expected));
  {
    // The fault lives only as long as its scope. The result must equal the undisturbed one, so the
    // retry may neither lose nor repeat a name.
    const winemu::ScopedApiFault short_buffer("QueryDosDevice",
                                              "C:", winemu::ERROR_INSUFFICIENT_BUFFER, 2);
    EXPECT_EQ(QueryDosDeviceNames(u"C:\\x"), names);
  }
  {
    tktest::LogCapture log(kLogError);
    const winemu::ScopedApiFault denied("QueryDosDevice", "C:", winemu::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(QueryDosDeviceNames(u"C:\\x").empty());
    // 5 is the numeric value of ERROR_ACCESS_DENIED; the count of one also rules out a repeated
    // log line.
    EXPECT_EQ(log.Count(kLogError, "QueryDosDeviceW failed: 5"), 1u);
  }
  EXPECT_TRUE(QueryDosDeviceNames(u"no drive").empty());
  // A colon with no letter before it names no drive.
  EXPECT_TRUE(QueryDosDeviceNames(u":x").empty());
}

}  // namespace
}  // namespace RollbackUtils
