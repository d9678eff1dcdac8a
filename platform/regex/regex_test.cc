#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "winemu/base/wstring.h"

namespace {

using winemu::Utf16ToUtf8;

TEST(RegexIsFullMatch, WholeSubjectOnly) {
  const struct {
    const char* subject;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"localhost", "([a-z]+5?:\\/\\/)?localhost", true},
      {"https://localhost", "([a-z]+5?:\\/\\/)?localhost", true},
      {"localhost:8080", "([a-z]+5?:\\/\\/)?localhost", false},
      {"abc", "b", false},  // a search would find it; a full match must not
      {"abc", "abc", true},
      {"ABC", "(?i)abc", true},
      {"", "", true},
      {"", "a*", true},
      {"a", "", false},
      // A trailing newline does not slip through, with or without "$".
      {"abc\n", "abc", false},
      {"abc\n", "abc$", false},
      {"abc\n", "^abc$", false},
      {"abc\n", "abc\\n", true},
      {"abc\n", "abc\\s?", true},
      {"a\nabc", "abc", false},
      // Alternatives are anchored as a whole.
      {"xab", "a|xa", false},
      {"axx", "a|b", false},
      {"xxb", "a|b", false},
      {"ab", "a|ab", true},
      {"xa", "a|xa", true},
      {"C:\\Windows\\System32\\cmd.exe", "C:\\\\Windows\\\\System32\\\\.*\\.exe", true},
      {"C:\\Windows\\System32\\cmd.exe.bak", "C:\\\\Windows\\\\System32\\\\.*\\.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.subject + "\"");
    EXPECT_EQ(Regex::IsFullMatch(c.subject, c.pattern), c.expected);
  }
}

TEST(RegexIsFullMatch, NullArgumentsAreFalse) {
  EXPECT_FALSE(Regex::IsFullMatch(nullptr, "a"));
  EXPECT_FALSE(Regex::IsFullMatch("a", nullptr));
}

TEST(RegexIsFullMatch, InvalidPatternIsFalseAndLoggedOnce) {
  tktest::LogCapture log;
  EXPECT_FALSE(Regex::IsFullMatch("abc", "(abc"));
  EXPECT_EQ(log.Count(kLogDebug,
                      "Regex (abc compilation error 114 at offset 4: "
                      "missing closing parenthesis"),
            1u);
  EXPECT_EQ(log.Count(kLogDebug, "compilation error"), 1u);
}

TEST(RegexIsFullMatch, MatchErrorIsFalseAndLogged) {
  tktest::LogCapture log;
  EXPECT_FALSE(Regex::IsFullMatch("aaaaaaaaaaaaaaaaaaaabc", "(*LIMIT_MATCH=10)(a+)+c"));
  EXPECT_EQ(log.Count(kLogDebug,
                      "Failed to match regex (*LIMIT_MATCH=10)(a+)+c, error -47: "
                      "match limit exceeded"),
            1u);
}

TEST(RegexCompiledPattern, SearchesFromTheStart) {
  Regex::CompiledPattern pattern;
  EXPECT_FALSE(pattern.IsCompiled());
  EXPECT_EQ(pattern.Match("abc"), kStatusInvalidState);
  ASSERT_EQ(pattern.Compile("b+c"), kStatusSuccess);
  EXPECT_TRUE(pattern.IsCompiled());
  EXPECT_EQ(pattern.pattern(), "b+c");
  EXPECT_EQ(pattern.Match("abbbc"), kStatusSuccess);
  EXPECT_EQ(pattern.Match("bc\n"), kStatusSuccess);
  EXPECT_EQ(pattern.Match("ac"), kStatusNotFound);
  EXPECT_EQ(pattern.Match(""), kStatusNotFound);
  EXPECT_EQ(pattern.Match(nullptr), kStatusInvalidParameter);
}

TEST(RegexCompiledPattern, OnlyTheFirstCompileCounts) {
  tktest::LogCapture log;
  Regex::CompiledPattern bad;
  EXPECT_EQ(bad.Compile("[a-"), kStatusInvalidInput);
  EXPECT_EQ(log.Count(kLogDebug, "Regex [a- compilation error"), 1u);
  // The compiled flag stays set: a later call neither compiles nor logs.
  EXPECT_EQ(bad.Compile("a"), kStatusInvalidInput);
  EXPECT_FALSE(bad.IsCompiled());
  EXPECT_EQ(bad.Match("a"), kStatusInvalidState);
  EXPECT_EQ(log.Count(kLogDebug, "compilation error"), 1u);

  Regex::CompiledPattern good;
  ASSERT_EQ(good.Compile("a"), kStatusSuccess);
  EXPECT_EQ(good.Compile("zzz"), kStatusSuccess);
  EXPECT_EQ(good.pattern(), "a");
  EXPECT_EQ(good.Match("a"), kStatusSuccess);
}

TEST(RegexCompiledPattern, MatchErrorIsNotFoundAndLogged) {
  tktest::LogCapture log;
  Regex::CompiledPattern pattern;
  ASSERT_EQ(pattern.Compile("(*LIMIT_MATCH=10)(a+)+c"), kStatusSuccess);
  EXPECT_EQ(pattern.Match("aaaaaaaaaaaaaaaaaaaabc"), kStatusNotFound);
  EXPECT_EQ(log.Count(kLogDebug, "Failed to match regex (*LIMIT_MATCH=10)(a+)+c, error -47"), 1u);
}

TEST(RegexCompiledPattern, SharedBetweenThreads) {
  Regex::CompiledPattern pattern;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      if (pattern.Compile("^svc-[0-9]+$") != kStatusSuccess) ++failures;
      for (int i = 0; i < 200; ++i) {
        const std::string subject = "svc-" + std::to_string(i);
        if (pattern.Match(subject.c_str()) != kStatusSuccess) ++failures;
        if (pattern.Match("svc-x") != kStatusNotFound) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RegexMatchGroupsWide, Groups) {
  const struct {
    const char16_t* pattern;
    uint32_t options;
    const char16_t* subject;
    std::vector<WString> expected;
  } cases[] = {
      {u"VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4})",
       0,
       u"\\\\?\\USB#VID_046D&PID_C52B#5&2d3f1a&0&1",
       {u"VID_046D&PID_C52B", u"046D", u"C52B"}},
      {u"vid_([0-9a-f]{4})", Regex::kCaseless, u"USB\\VID_046D", {u"VID_046D", u"046D"}},
      // An optional group that did not take part yields an empty string,
      // in the middle as well as at the end.
      {u"(a)?(b)", 0, u"b", {u"b", u"", u"b"}},
      {u"(a)(b)?", 0, u"a", {u"a", u"a", u""}},
      {u"(a)(b)?(c)?", 0, u"xa", {u"a", u"a", u"", u""}},
      {u"x*", 0, u"abc", {u""}},
      // Groups are cut by code units; a surrogate pair stays whole here.
      {u"x(.+)y", 0, u"x\U0001F600y", {u"x\U0001F600y", u"\U0001F600"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.pattern) + " on " + Utf16ToUtf8(c.subject));
    Regex::CompiledWidePattern pattern;
    ASSERT_EQ(pattern.Compile(c.pattern, c.options), kStatusSuccess);
    std::vector<WString> groups = {u"stale"};
    EXPECT_EQ(Regex::MatchGroupsWide(pattern, c.subject, groups), kStatusSuccess);
    EXPECT_EQ(groups, c.expected);
  }
}

TEST(RegexMatchGroupsWide, FailuresEmptyTheGroups) {
  tktest::LogCapture log;
  std::vector<WString> groups = {u"stale"};
  Regex::CompiledWidePattern none;
  EXPECT_EQ(Regex::MatchGroupsWide(none, u"abc", groups), kStatusInvalidState);
  EXPECT_TRUE(groups.empty());

  Regex::CompiledWidePattern pattern;
  ASSERT_EQ(pattern.Compile(u"VID_([0-9A-F]{4})"), kStatusSuccess);
  groups = {u"stale"};
  EXPECT_EQ(Regex::MatchGroupsWide(pattern, u"vid_046d", groups), kStatusNotFound);
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(log.Count(kLogDebug, "Failed to match"), 0u);  // no match is silent

  Regex::CompiledWidePattern limited;
  ASSERT_EQ(limited.Compile(u"(*LIMIT_MATCH=10)(a+)+c"), kStatusSuccess);
  EXPECT_EQ(Regex::MatchGroupsWide(limited, u"aaaaaaaaaaaaaaaaaaaabc", groups), kStatusNotFound);
  EXPECT_EQ(log.Count(kLogDebug,
                      "Failed to match regex (*LIMIT_MATCH=10)(a+)+c, error -47: "
                      "match limit exceeded"),
            1u);
}

TEST(RegexCompiledWidePattern, CompileFailureAndRetry) {
  tktest::LogCapture log;
  Regex::CompiledWidePattern pattern;
  EXPECT_EQ(pattern.Compile(u"(abc"), kStatusInvalidInput);
  EXPECT_FALSE(pattern.IsCompiled());
  EXPECT_EQ(log.Count(kLogDebug,
                      "Regex (abc compilation error 114 at offset 4: "
                      "missing closing parenthesis"),
            1u);
  // A later call compiles again (the device reader retries a failed one).
  EXPECT_EQ(pattern.Compile(u"(abc)"), kStatusSuccess);
  std::vector<WString> groups;
  EXPECT_EQ(Regex::MatchGroupsWide(pattern, u"xabc", groups), kStatusSuccess);
  EXPECT_EQ(groups, (std::vector<WString>{u"abc", u"abc"}));
  // Compiling a bad pattern over a good one drops the old code.
  EXPECT_EQ(pattern.Compile(u"[z-a]"), kStatusInvalidInput);
  EXPECT_EQ(Regex::MatchGroupsWide(pattern, u"xabc", groups), kStatusInvalidState);
}

TEST(RegexCompiledWidePattern, CrlfNewlineConvention) {
  const struct {
    const char16_t* pattern;
    bool crlf;
  } cases[] = {
      {u"a", false},      {u"(*CRLF)a", true}, {u"(*ANYCRLF)a", true},
      {u"(*ANY)a", true}, {u"(*CR)a", false},  {u"(*LF)a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.pattern));
    Regex::CompiledWidePattern pattern;
    ASSERT_EQ(pattern.Compile(c.pattern), kStatusSuccess);
    EXPECT_EQ(pattern.crlf_is_newline(), c.crlf);
  }
}

TEST(RegexErrorText, Table) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1, ""},
      {99, ""},
      {-1, "no match"},
      {-47, "match limit exceeded"},
      {101, "\\ at end of pattern"},
      {114, "missing closing parenthesis"},
      {100000, ""},
      {-100000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Regex::Pcre2ErrorText(c.code), c.text);
    EXPECT_EQ(Utf16ToUtf8(Regex::Pcre2ErrorTextWide(c.code)), c.text);
  }
}

TEST(RegexLogMatchError, LogsThenClearsTheText) {
  tktest::LogCapture log;
  std::string text = "no match";
  Regex::LogMatchError("a+", -1, text);
  EXPECT_TRUE(text.empty());
  WString wide = u"match limit exceeded";
  Regex::LogMatchError(WString(u"b+"), -47, wide);
  EXPECT_TRUE(wide.empty());
  EXPECT_EQ(log.Count(kLogDebug, "Failed to match regex a+, error -1: no match"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Failed to match regex b+, error -47: match limit exceeded"), 1u);
}

TEST(RegexMatchGroupsWide, LimitsStopARunawayMatch) {
  Regex::CompiledWidePattern pattern;
  ASSERT_EQ(pattern.Compile(u"^(a+)+$"), kStatusSuccess);
  const WString subject = WString(40, u'a') + u"b";
  std::vector<WString> groups;
  EXPECT_EQ(Regex::MatchGroupsWide(pattern, subject, groups, Regex::MatchLimits{10000, 100}),
            kStatusNotFound);
  EXPECT_TRUE(groups.empty());
  // Within the limits an ordinary subject still matches.
  ASSERT_EQ(Regex::MatchGroupsWide(pattern, u"aaa", groups, Regex::MatchLimits{10000, 100}),
            kStatusSuccess);
  EXPECT_EQ(groups, (std::vector<WString>{u"aaa", u"aaa"}));
}

}  // namespace
