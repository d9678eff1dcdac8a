#include "document/text/wildcard.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/logging/log_capture_test_util.h"

namespace StringLib {
namespace {

// The group as the expected texts spell it.
const std::string kGroup = "([\r\n]|.)";

TEST(WildcardToRegexTest, TranslationTable) {
  struct Case {
    std::string pattern;
    std::string regex;
  };
  const Case cases[] = {
      {"", "^$"},
      {"*", "^" + kGroup + "*$"},
      {"?", "^" + kGroup + "$"},
      {"a*.txt", "^a" + kGroup + "*\\.txt$"},
      {"x.y", "^x\\.y$"},
      {"a]b}", "^a]b}$"},
      // Every metacharacter of the special set is escaped, in any position.
      {".[/{()\\+|^$", "^\\.\\[\\/\\{\\(\\)\\\\\\+\\|\\^\\$$"},
      {"C:\\Windows\\*.exe", "^C:\\\\Windows\\\\" + kGroup + "*\\.exe$"},
      {"file(1)+[2].log", "^file\\(1\\)\\+\\[2]\\.log$"},
      {"a??b", "^a" + kGroup + kGroup + "b$"},
      // Characters outside the set, bytes from 0x80 included, pass as they are.
      {"\xc3\xa9-#%&=~ ", "^\xc3\xa9-#%&=~ $"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WildcardToRegex(cases[i].pattern), cases[i].regex);
  }
}

TEST(WildcardToRegexTest, WideTwinFollowsTheSameRules) {
  EXPECT_EQ(WildcardToRegexWide(u"a*.t?t"), u"^a([\r\n]|.)*\\.t([\r\n]|.)t$");
  EXPECT_EQ(WildcardToRegexWide(u"(\u00e9)|$"), u"^\\(\u00e9\\)\\|\\$$");
  EXPECT_EQ(WildcardToRegexWide(u""), u"^$");
}

// The translated expressions behave as wildcards when compiled: only '*'
// and '?' are special, metacharacters match themselves, and line breaks are
// characters like any other.
TEST(WildcardToRegexTest, CompiledExpressionMatchesLikeTheWildcard) {
  struct Case {
    std::string pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {"a*.txt", "abc.txt", true}, {"a*.txt", "a.txt", true},      {"a*.txt", "abcXtxt", false},
      {"a*.txt", "xa.txt", false}, {"a*.txt", "a.txt.bak", false}, {"a?c", "abc", true},
      {"a?c", "ac", false},        {"a?c", "a\nc", true},          {"*", "line\r\nbreak", true},
      {"a+b", "a+b", true},        {"a+b", "aab", false},          {"(x)", "(x)", true},
      {"(x)", "x", false},         {"[ab]", "[ab]", true},         {"[ab]", "a", false},
      {"^$|", "^$|", true},        {"1.5", "1x5", false},          {"{2}", "{2}", true},
      {"Case", "case", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::regex expression(WildcardToRegex(cases[i].pattern));
    EXPECT_EQ(std::regex_search(cases[i].subject, expression), cases[i].matches);
  }
}

TEST(WildcardToRegexTest, LogsTheConversionAtDebugLevel) {
  tktest::LogCapture capture(kLogDebug);
  (void)WildcardToRegex("a*");
  (void)WildcardToRegexWide(u"b?");
  EXPECT_EQ(capture.Count(kLogDebug, "Converted wildcard pattern [a*] to regex pattern [^a(["), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Converted wildcard pattern [b?] to regex pattern [^b(["), 1u);
}

}  // namespace
}  // namespace StringLib
