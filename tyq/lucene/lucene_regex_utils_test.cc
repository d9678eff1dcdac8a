// Lucene patterns as rules write them, converted to PCRE text and then
// compiled and matched by real PCRE2 with the options the expression machine
// uses (anchored, UTF, multi-line, dot-all), so each row shows both the text
// and what it means. Also the grammar's fixed numbering, the refused
// constructs and inputs, and the bound on nesting.
#include "tyq/lucene/lucene_regex_utils.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>
#include <thread>
#include <vector>

#include "LuceneRegexLexer.h"
#include "LuceneRegexParser.h"
#include "core/logging/log_capture_test_util.h"

namespace LuceneRegexUtils {
namespace {

// Compiles `pattern` as the machine does and matches `subject` from offset 0.
bool Matches(const std::string& pattern, const std::string& subject, bool caseless = false) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_ANCHORED | PCRE2_UTF | PCRE2_MULTILINE | PCRE2_DOTALL;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                   PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  EXPECT_NE(code, nullptr) << "PCRE2 rejects " << pattern;
  if (code == nullptr) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             0, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return rc > 0;
}

struct Row {
  const char* lucene;
  const char* pcre;
  std::vector<std::string> matching;
  std::vector<std::string> other;
};

TEST(LuceneRegexUtilsTest, PatternsTranslateToAnchoredPcreThatMatchesTheSameTexts) {
  const std::vector<Row> rows = {
      {"a", "^a$", {"a"}, {"", "b", "ab"}},
      {"ab*", "^ab*?$", {"a", "abbb"}, {"b", "aba"}},
      {".*", "^.*?$", {"", "anything", "two\nlines"}, {}},
      {"ab.*", "^ab.*?$", {"ab", "abc"}, {"a", "xab"}},
      // Both anchors hold for every alternative of a top-level union.
      {"a|b", "^(?:a|b)$", {"a", "b"}, {"ab", "ba", ""}},
      {"ab|cd|ef", "^(?:ab|cd|ef)$", {"ab", "cd", "ef"}, {"abcd", "a"}},
      {"x(a|b)y", "^x(?:a|b)y$", {"xay", "xby"}, {"xy", "xaby"}},
      {"(ab)+", "^(?:ab)+?$", {"ab", "abab"}, {"", "aba"}},
      {"(ab)*", "^(?:ab)*?$", {"", "abab"}, {"a"}},
      // Two suffixes: the second repeats the first repetition.
      {"a*+", "^(?:a*?)+?$", {"", "aaa"}, {"b"}},
      {"a?{2}*", "^(?:(?:a?\?){2}?)*?$", {"", "aaaa"}, {"b"}},
      {"a{3}", "^a{3}?$", {"aaa"}, {"aa", "aaaa"}},
      {"a{2,}", "^a{2,}?$", {"aa", "aaaaa"}, {"a"}},
      {"a{2,5}", "^a{2,5}?$", {"aa", "aaaaa"}, {"a", "aaaaaa"}},
      {"ab?c", "^ab??c$", {"ac", "abc"}, {"abbc"}},
      // Quoted strings: no escapes inside, every special character literal,
      // and a suffix repeats the whole string.
      {"\"a.*\"", "^a\\.\\*$", {"a.*"}, {"abc"}},
      {"\"ab\"*", "^(?:ab)*?$", {"", "abab"}, {"aab"}},
      {"\"a\\b\"", "^a\\\\b$", {"a\\b"}, {"ab"}},
      {"\"\"", "^$", {""}, {"a"}},
      // Escaped characters are literal; braces are escaped too, so an escaped
      // count stays text.
      {"\\.", "^\\.$", {"."}, {"a"}},
      {"\\n", "^n$", {"n"}, {"\n"}},
      {"a\\{2\\}", "^a\\{2\\}$", {"a{2}"}, {"aa"}},
      {"\\\\", "^\\\\$", {"\\"}, {""}},
      {"\\\"", "^\"$", {"\""}, {}},
      {"a,b", "^a,b$", {"a,b"}, {"ab"}},
      {"a b", "^a b$", {"a b"}, {"ab"}},
      {"12", "^12$", {"12"}, {"1"}},
      // A digit run is one element of the tree, but a suffix repeats its
      // last digit only, as in Lucene.
      {"42{2}", "^42{2}?$", {"422"}, {"4242"}},
      {"$x!", "^\\$x\\!$", {"$x!"}, {}},
      {"\xC3\xA9+", "^\xC3\xA9+?$", {"\xC3\xA9\xC3\xA9"}, {"e"}},
      // Classes: members escaped as outside, the range dash bare.
      {"[a-z09]", "^[a-z09]$", {"q", "0", "9"}, {"5", "A", "-"}},
      {"[^-a-z]", "^[^\\-a-z]$", {"5", "A"}, {"-", "q"}},
      {"[-x]", "^[\\-x]$", {"-", "x"}, {"y"}},
      {"[0-9]+", "^[0-9]+?$", {"2026"}, {"", "x1"}},
      {"[\\]\\^]", "^[\\]\\^]$", {"]", "^"}, {"a"}},
      {"[,$]", "^[,\\$]$", {",", "$"}, {"a"}},
      // Precedence: '|' binds more tightly than '&', both looser than
      // concatenation (the intersection itself is refused below).
      {"(ab|cd)e", "^(?:ab|cd)e$", {"abe", "cde"}, {"ab", "cd"}},
      // A maximum below the minimum is left to the pattern compiler.
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i << ": " << row.lucene);
    std::string pcre;
    ASSERT_EQ(ConvertToPcre(row.lucene, pcre), kStatusSuccess);
    EXPECT_EQ(pcre, row.pcre);
    for (const auto& text : row.matching) EXPECT_TRUE(Matches(pcre, text)) << text;
    for (const auto& text : row.other) EXPECT_FALSE(Matches(pcre, text)) << text;
  }
}

TEST(LuceneRegexUtilsTest, CaselessMatchingReliesOnTheCompileOption) {
  std::string pcre;
  ASSERT_EQ(ConvertToPcre("AB", pcre), kStatusSuccess);
  EXPECT_EQ(pcre, "^AB$");
  EXPECT_TRUE(Matches(pcre, "ab", true));
  EXPECT_FALSE(Matches(pcre, "ab", false));
}

TEST(LuceneRegexUtilsTest, ReversedCountsAreTranslatedAndLeftToThePatternCompiler) {
  std::string pcre;
  ASSERT_EQ(ConvertToPcre("a{5,2}", pcre), kStatusSuccess);
  EXPECT_EQ(pcre, "^a{5,2}?$");
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pcre.c_str()),
                                   PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error, &offset, nullptr);
  EXPECT_EQ(code, nullptr);
  pcre2_code_free(code);
}

struct Refused {
  const char* lucene;
  const char* logged;  // a fragment of the debug line
};

TEST(LuceneRegexUtilsTest, RefusedPatternsFailWithRegexErrorAndKeepTheOutput) {
  const std::vector<Refused> rows = {
      // Constructs without a PCRE counterpart, anywhere in the pattern.
      {"a&b", "Intersection is not supported"},
      {"a|b&c", "Intersection is not supported"},
      {"x(a&b)", "Intersection is not supported"},
      {"~a", "Complements are not supported"},
      {"(b~a*)", "Complements are not supported"},
      {"<1-10>", "Interval is not supported"},
      {"a#", "Empty language # is not supported"},
      {"(a|@)", "Any string @ is not supported"},
      // Syntax and token errors.
      {"", "Error at line:1,column:1"},
      {"(ab", "Error at line:1"},
      {"ab)", "Error at line:1"},
      {"[ab", "Error at line:1"},
      {"[a.b]", "Error at line:1"},
      {"{,5}", "Error at line:1"},
      {"a{,5}", "Error at line:1"},
      {"a>", "Error at line:1,column:2"},
      {"a]", "Error at line:1"},
      {"a-b", "Error at line:1"},
      {"^a", "Error at line:1"},
      {"\"open", "token recognition error"},
      {"ab\\", "token recognition error"},
      // Not UTF-8.
      {"a\xC3", "illegal byte sequence"},
      {"\xED\xA0\x80", "illegal byte sequence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lucene);
    tktest::LogCapture capture(kLogDebug);
    std::string out = "kept";
    EXPECT_EQ(ConvertToPcre(row.lucene, out), kStatusErrorWithTYQRegex);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(capture.Count(kLogDebug, row.logged), 1u);
  }
}

// The reason of a refusal, for a rule's own message: what is wrong, without
// the position inside the pattern or its excerpt.
TEST(LuceneRegexUtilsTest, ARefusalGivesItsReasonOnOneLine) {
  const struct {
    const char* lucene;
    const char* reason;
  } rows[] = {
      {"[ab", "expecting"},
      {"\"open", "token recognition error"},
      {"a\xC3", "UTF-8 string contains an illegal byte sequence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lucene);
    std::string out;
    std::string reason;
    EXPECT_EQ(ConvertToPcre(row.lucene, out, &reason), kStatusErrorWithTYQRegex);
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(reason.find("Error at line"), std::string::npos) << reason;
  }
}

TEST(LuceneRegexUtilsTest, UnsupportedConstructIsPlacedAtItsToken) {
  tktest::LogCapture capture(kLogDebug);
  std::string out;
  ASSERT_EQ(ConvertToPcre("ab\xC3\xA9|c&d", out), kStatusErrorWithTYQRegex);
  // The '&' is the sixth character (the two-byte letter counts once).
  EXPECT_EQ(capture.Count(kLogDebug, "LuceneRegexVisitor"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug,
                          "Error at line:1,column:6\nIntersection is not supported\n"
                          "ab\xC3\xA9|c&d"),
            1u);
}

TEST(LuceneRegexUtilsTest, LeadingByteOrderMarkIsNotPartOfThePattern) {
  std::string out;
  ASSERT_EQ(ConvertToPcre("\xEF\xBB\xBF"
                          "a",
                          out),
            kStatusSuccess);
  EXPECT_EQ(out, "^a$");
}

TEST(LuceneRegexUtilsTest, NestingIsBoundedBeforeTheParserRecurses) {
  std::string deep(kMaxNestingDepth, '(');
  deep += "a" + std::string(kMaxNestingDepth, ')');
  std::string out;
  ASSERT_EQ(ConvertToPcre(deep, out), kStatusSuccess);
  EXPECT_EQ(out.size(), 2 + kMaxNestingDepth * 4 + 1);

  tktest::LogCapture capture(kLogDebug);
  const std::string too_deep = "(" + deep + ")";
  EXPECT_EQ(ConvertToPcre(too_deep, out), kStatusErrorWithTYQRegex);
  EXPECT_EQ(capture.Count(kLogDebug, "Pattern nested too deeply"), 1u);
  // Complements count as levels too (refused before translation).
  EXPECT_EQ(ConvertToPcre(std::string(100000, '~') + "a", out), kStatusErrorWithTYQRegex);
  EXPECT_EQ(capture.Count(kLogDebug, "Pattern nested too deeply"), 2u);
  // Long chains nest the tree but not the walk: they translate.
  std::string suffixes = "a" + std::string(5000, '*');
  ASSERT_EQ(ConvertToPcre(suffixes, out), kStatusSuccess);
  EXPECT_EQ(out.substr(0, 5), "^(?:(");
  std::string alternatives = "a";
  for (int i = 0; i < 5000; ++i) alternatives += "|a";
  ASSERT_EQ(ConvertToPcre(alternatives, out), kStatusSuccess);
  EXPECT_EQ(out.size(), alternatives.size() + 6);
}

TEST(LuceneRegexUtilsTest, ConcurrentConversionsShareTheGrammarData) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        const std::string pattern = "(x" + std::to_string(i) + "|[a-c]+)\"q\"{2}";
        if (ConvertToPcre(pattern, out) != kStatusSuccess ||
            out != "^(?:x" + std::to_string(i) + "|[a-c]+?)(?:q){2}?$") {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Token types, rule indexes and the grammar's shared data are fixed: the
// translator and the parse-tree tests address them by number.
TEST(LuceneRegexGrammarTest, TokenTypesRuleIndexesAndDecisionsAreFixed) {
  antlr4::ANTLRInputStream input("a");
  LuceneRegexLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  LuceneRegexParser parser(&tokens);
  const auto& vocabulary = parser.getVocabulary();
  const std::vector<std::string> literals = {"'|'", "'&'", "'?'", "'*'", "'+'", "'{'", "'}'",
                                             "','", "'~'", "'['", "'^'", "'-'", "']'", "'@'",
                                             "'.'", "'('", "')'", "'<'", "'>'", "'#'"};
  for (size_t type = 1; type <= literals.size(); ++type) {
    EXPECT_EQ(vocabulary.getLiteralName(type), literals[type - 1]) << type;
    EXPECT_EQ(vocabulary.getSymbolicName(type), "") << type;
    EXPECT_EQ(lexer.getRuleNames()[type - 1], "T__" + std::to_string(type - 1));
  }
  EXPECT_EQ(vocabulary.getMaxTokenType(), 24u);
  EXPECT_EQ(LuceneRegexLexer::DIGITS, 21u);
  EXPECT_EQ(LuceneRegexLexer::QUOTED_STR, 22u);
  EXPECT_EQ(LuceneRegexLexer::ESCAPED_CHAR, 23u);
  EXPECT_EQ(LuceneRegexLexer::DEFAULT_CHAR, 24u);
  EXPECT_EQ(vocabulary.getSymbolicName(24), "DEFAULT_CHAR");
  EXPECT_EQ(vocabulary.getLiteralName(21), "");
  const std::vector<std::string> rules = {
      "singleRegExp",  "regExp",    "repeatTest", "repeatSuffix", "complTest",
      "charClassTest", "charClass", "simpleExp",  "charExp",      "number"};
  EXPECT_EQ(parser.getRuleNames(), rules);
  EXPECT_EQ(LuceneRegexParser::RuleCharExp, 8u);
  EXPECT_EQ(parser.getGrammarFileName(), "LuceneRegex.g4");
  EXPECT_EQ(lexer.getGrammarFileName(), "LuceneRegex.g4");
  EXPECT_EQ(lexer.getInterpreter<antlr4::atn::LexerATNSimulator>()->atn.getNumberOfDecisions(), 3u);
  EXPECT_EQ(parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->atn.getNumberOfDecisions(),
            14u);
  EXPECT_EQ(lexer.getModeNames(), std::vector<std::string>{"DEFAULT_MODE"});
  EXPECT_EQ(lexer.getChannelNames(), (std::vector<std::string>{"DEFAULT_TOKEN_CHANNEL", "HIDDEN"}));
}

// The shape of the tree the translator relies on.
TEST(LuceneRegexGrammarTest, PrecedenceAndNestingOfTheTree) {
  auto parse = [](const std::string& text, auto&& check) {
    antlr4::ANTLRInputStream input(text);
    LuceneRegexLexer lexer(&input);
    antlr4::CommonTokenStream tokens(&lexer);
    LuceneRegexParser parser(&tokens);
    check(parser.singleRegExp());
    EXPECT_EQ(parser.getNumberOfSyntaxErrors(), 0u) << text;
  };
  using P = LuceneRegexParser;
  parse("a|b&c", [](P::SingleRegExpContext* tree) {
    auto* inter = dynamic_cast<P::InterExpContext*>(tree->regExp());
    ASSERT_NE(inter, nullptr);
    EXPECT_NE(dynamic_cast<P::UnionExpContext*>(inter->left), nullptr);
    EXPECT_NE(dynamic_cast<P::ConcatExpContext*>(inter->right), nullptr);
  });
  parse("ab*", [](P::SingleRegExpContext* tree) {
    auto* concat = dynamic_cast<P::ConcatExpContext*>(tree->regExp());
    ASSERT_NE(concat, nullptr);
    ASSERT_EQ(concat->repeatTest().size(), 2u);
    EXPECT_NE(dynamic_cast<P::RepeatTest_Context*>(concat->repeatTest(0)), nullptr);
    EXPECT_NE(dynamic_cast<P::RepeatExpContext*>(concat->repeatTest(1)), nullptr);
  });
  parse("a*+", [](P::SingleRegExpContext* tree) {
    auto* concat = dynamic_cast<P::ConcatExpContext*>(tree->regExp());
    ASSERT_NE(concat, nullptr);
    auto* outer = dynamic_cast<P::RepeatExpContext*>(concat->repeatTest(0));
    ASSERT_NE(outer, nullptr);
    EXPECT_NE(dynamic_cast<P::AtLeastOneContext*>(outer->repeatSuffix()), nullptr);
    EXPECT_NE(dynamic_cast<P::RepeatExpContext*>(outer->repeatTest()), nullptr);
  });
  parse("[^-a-z]", [](P::SingleRegExpContext* tree) {
    auto* concat = dynamic_cast<P::ConcatExpContext*>(tree->regExp());
    ASSERT_NE(concat, nullptr);
    auto* test = dynamic_cast<P::RepeatTest_Context*>(concat->repeatTest(0));
    ASSERT_NE(test, nullptr);
    auto* compl_test = dynamic_cast<P::ComplTest_Context*>(test->complTest());
    ASSERT_NE(compl_test, nullptr);
    auto* cls = dynamic_cast<P::CharClassExpContext*>(compl_test->charClassTest());
    ASSERT_NE(cls, nullptr);
    EXPECT_NE(cls->negated, nullptr);
    EXPECT_NE(cls->leadingDash, nullptr);
    ASSERT_EQ(cls->charClass().size(), 1u);
    EXPECT_NE(dynamic_cast<P::CharRangeContext*>(cls->charClass(0)), nullptr);
  });
}

}  // namespace
}  // namespace LuceneRegexUtils
