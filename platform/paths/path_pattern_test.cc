// Pattern normalisation, splitting and component matching.
#include "platform/paths/path_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

NimboStatus Parse(const std::string& text, std::string& normalized,
                  FileEnum::ParsedPattern& parsed) {
  return FileEnum::ParsePattern(text.data(), text.size(), normalized, parsed);
}

bool Match(const std::string& component, const std::string& name, bool ignore_case = true) {
  return FileEnum::WildcardMatch(component.data(), component.size(), name.data(), name.size(),
                                 ignore_case);
}

TEST(PathPatternTest, ParsesIntoRootComponentsAndFlags) {
  struct Case {
    std::string text;
    std::string normalized;
    std::string root;
    std::vector<std::string> components;
    bool recursive;
    bool trailing;
  } cases[] = {
      {"C:\\a\\b.txt", "C:\\a\\b.txt", "C:\\a\\b.txt", {}, false, false},
      {"c:/a//b/./*.log", "C:\\a\\b\\*.log", "C:\\a\\b", {"*.log"}, false, false},
      {"\\\\?\\C:\\x\\**", "C:\\x\\**", "C:\\x", {}, true, false},
      {"C:\\x\\*\\y\\", "C:\\x\\*\\y", "C:\\x", {"*", "y"}, false, true},
      {"C:\\a\\.", "C:\\a", "C:\\a", {}, false, true},
      {"C:\\", "C:\\", "C:\\", {}, false, true},
      {"C:\\a\\**", "C:\\a\\**", "C:\\a", {}, true, false},
      {"C:\\**", "C:\\**", "C:\\", {}, true, false},
      {"a:\\x", "A:\\x", "A:\\x", {}, false, false},
      {"C:/x/y", "C:\\x\\y", "C:\\x\\y", {}, false, false},
      // Three stars are an ordinary wildcard component, not "**".
      {"C:\\x\\***", "C:\\x\\***", "C:\\x", {"***"}, false, false},
      {"C:\\d\\?at\\*.txt", "C:\\d\\?at\\*.txt", "C:\\d", {"?at", "*.txt"}, false, false},
      // Non-ASCII bytes and spaces inside a name pass through.
      {"C:\\Dokumente und Dateien\\\xc3\xa9t\xc3\xa9\\*",
       "C:\\Dokumente und Dateien\\\xc3\xa9t\xc3\xa9\\*",
       "C:\\Dokumente und Dateien\\\xc3\xa9t\xc3\xa9",
       {"*"},
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string normalized;
    FileEnum::ParsedPattern parsed;
    ASSERT_EQ(Parse(c.text, normalized, parsed), kStatusSuccess);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(parsed.root, c.root);
    EXPECT_EQ(parsed.components, c.components);
    EXPECT_EQ(parsed.recursive, c.recursive);
    EXPECT_EQ(parsed.trailingSeparator, c.trailing);
  }
}

TEST(PathPatternTest, RefusesWhatIsNoDrivePathAndLeavesOutputsAlone) {
  const std::string too_long = "C:\\" + std::string(4094, 'a');  // 4097 bytes
  const std::string longest = "C:\\" + std::string(4093, 'a');   // 4096 bytes
  const std::string cases[] = {
      "",
      too_long,
      "\\\\?\\UNC\\srv\\share\\x",
      "\\\\srv\\share\\x",
      "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x",
      "C:x\\y",
      "x\\y",
      "C:\\a\\..\\b",
      "C:\\a\\b.",
      "C:\\a\\b \\c",
      "C:\\a\\b|c",
      "C:\\a\\b<c",
      "C:\\a\\b\"c",
      "C:\\a\\b:stream",
      "C:\\a\\b\tc",
      std::string("C:\\a\0b", 6),
      "C:\\a\\**\\b",
      "1:\\x",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.size() > 60 ? text.substr(0, 60) + "..." : text);
    std::string normalized = "untouched";
    FileEnum::ParsedPattern parsed;
    parsed.root = "untouched";
    EXPECT_EQ(Parse(text, normalized, parsed), kStatusInvalidInput);
    EXPECT_EQ(normalized, "untouched");
    EXPECT_EQ(parsed.root, "untouched");
  }
  std::string normalized;
  FileEnum::ParsedPattern parsed;
  EXPECT_EQ(Parse(longest, normalized, parsed), kStatusSuccess);
  EXPECT_EQ(normalized, longest);
  // The long and the plain form are the same path.
  std::string a;
  std::string b;
  const std::string long_form = "\\\\?\\C:\\x";
  const std::string plain_form = "C:\\x";
  ASSERT_EQ(FileEnum::NormalizeDrivePath(long_form.data(), long_form.size(), a), kStatusSuccess);
  ASSERT_EQ(FileEnum::NormalizeDrivePath(plain_form.data(), plain_form.size(), b), kStatusSuccess);
  EXPECT_EQ(a, b);
}

TEST(PathPatternTest, SplitChecksOnlyWhatFollowsTheFirstWildcard) {
  FileEnum::ParsedPattern parsed;
  // Before the split nothing is looked at (a normalised path has no dots
  // left there anyway); after it "." and ".." are refused.
  ASSERT_EQ(FileEnum::SplitPattern("C:\\a\\..\\b", parsed), kStatusSuccess);
  EXPECT_EQ(parsed.root, "C:\\a\\..\\b");
  EXPECT_EQ(FileEnum::SplitPattern("C:\\*\\..", parsed), kStatusInvalidInput);
  EXPECT_EQ(FileEnum::SplitPattern("C:\\*\\.", parsed), kStatusInvalidInput);
  EXPECT_EQ(FileEnum::SplitPattern("C:\\**\\a", parsed), kStatusInvalidInput);
  EXPECT_EQ(FileEnum::SplitPattern("C:", parsed), kStatusInvalidInput);
  ASSERT_EQ(FileEnum::SplitPattern("c:/x/", parsed), kStatusSuccess);
  EXPECT_EQ(parsed.root, "C:\\x");
  EXPECT_FALSE(parsed.trailingSeparator);
}

TEST(PathPatternTest, MatchesWholeComponents) {
  struct Case {
    std::string component;
    std::string name;
    bool ignore_case;
    bool matches;
  } cases[] = {
      {"*.txt", "Report.TXT", true, true},
      {"*.txt", "Report.TXT", false, false},
      {"?.txt", "\xc3\xa9.txt", true, true},   // one two-byte letter
      {"?.txt", "\xc3\xa9.txt", false, true},  // the same without the case rule
      {"??.txt", "\xc3\xa9.txt", false, false},
      {"a*b*c", "aXbYc", true, true},
      {"a*b*c", "aXbY", true, false},
      {"\xc3\x89*",
       "\xc3\xa9"
       "cole",
       true, true},  // É* and école
      {"\xc3\x89*",
       "\xc3\xa9"
       "cole",
       false, false},
      {"a", "ab", false, false},
      {"a", "A", false, false},
      {"a", "A", true, true},
      {"*", "", true, true},
      {"", "", true, true},
      {"?", "", true, false},
      {"***", "x.y.z", true, true},
      {"*.*", "noextension", true, false},
      {"*a", "banana", true, true},
      {"*ab", "aab", true, true},
      {"*\xce\xa3*", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", true, true},  // Σ in σοφία
      // A name that is not UTF-8 is matched as bytes.
      {"*.TXT", "\xff\xfe.txt", true, true},
      {"?.txt", "\xff.txt", true, true},
      // A space is an ordinary character.
      {"my *.doc", "My Report.DOC", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.component + " / " + c.name);
    EXPECT_EQ(Match(c.component, c.name, c.ignore_case), c.matches);
  }
}

TEST(PathPatternTest, FindsWildcardBytes) {
  EXPECT_TRUE(FileEnum::HasWildcard("a*", 2));
  EXPECT_TRUE(FileEnum::HasWildcard("?", 1));
  EXPECT_FALSE(FileEnum::HasWildcard("abc", 3));
  EXPECT_FALSE(FileEnum::HasWildcard("a*", 1));  // only the given length counts
}

}  // namespace
