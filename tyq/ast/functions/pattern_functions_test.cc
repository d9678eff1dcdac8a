// The pattern tests as rules use them (like, like~, regex, regex~, and the
// PCRE test of the filter lists): typed, lowered, compiled with real PCRE2
// and evaluated on the fixture event; and the shape of what they lower to.
#include "tyq/ast/functions/pattern_functions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Field;
using tktest::Nul;
using tktest::Str;

enum class Kind { kLike, kLikeFolded, kRegex, kRegexFolded, kPcre };

ExprPtr MakeTest(Kind kind, ExprPtr subject, const std::vector<std::string>& patterns) {
  std::vector<ExprPtr> constants;
  for (const auto& p : patterns) constants.push_back(Str(p));
  switch (kind) {
    case Kind::kLike:
    case Kind::kLikeFolded:
      return std::make_shared<Like>(EmptyLocation(), std::move(subject), std::move(constants),
                                    kind == Kind::kLike);
    case Kind::kRegex:
    case Kind::kRegexFolded:
      return std::make_shared<LuceneRegexMatch>(EmptyLocation(), std::move(subject),
                                                std::move(constants), kind == Kind::kRegex);
    case Kind::kPcre:
      break;
  }
  return std::make_shared<PCRERegexMatch>(EmptyLocation(), std::move(subject), std::move(constants),
                                          true);
}

struct Case {
  Kind kind;
  ExprPtr subject;
  std::vector<std::string> patterns;
  NimboStatus status;
  DataElement value;  // a boolean, or null
};

const DataElement kTrue(true);
const DataElement kFalse(false);
const DataElement kNull;

void RunCases(const std::vector<Case>& cases) {
  const auto event = tktest::FixtureEvent();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << " first pattern "
                                    << (c.patterns.empty() ? "(none)" : c.patterns[0]));
    const tktest::Outcome outcome =
        tktest::EvaluateExpression(MakeTest(c.kind, c.subject, c.patterns), event.get());
    ASSERT_EQ(outcome.status, c.status);
    if (c.status != kStatusSuccess) continue;
    EXPECT_EQ(outcome.value.kind(), c.value.kind());
    EXPECT_FALSE(outcome.value < c.value || c.value < outcome.value);
  }
}

TEST(LikeTest, WildcardsLiteralsAndCase) {
  const auto name = Field("name", Types::String);  // "Explorer.EXE"
  const auto city = Field("city", Types::String);  // "MÜNCHEN"
  RunCases({
      // "" and "*" match every present subject, whatever else the list holds.
      {Kind::kLike, Str("abc"), {"*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str(""), {"x", ""}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abc"), {"x", "**"}, kStatusSuccess, kTrue},
      {Kind::kLike, Nul(), {"*"}, kStatusSuccess, kNull},
      {Kind::kLike, Nul(), {"a", "b*"}, kStatusSuccess, kNull},
      // A literal pattern compares the whole text.
      {Kind::kLike, Str("abc"), {"abc"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abcd"), {"abc"}, kStatusSuccess, kFalse},
      {Kind::kLike, Str("ABC"), {"abc"}, kStatusSuccess, kFalse},
      {Kind::kLikeFolded, Str("abc"), {"ABC"}, kStatusSuccess, kTrue},
      {Kind::kLikeFolded, name, {"explorer.exe"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("a.c"), {"a.c"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abc"), {"a.c"}, kStatusSuccess, kFalse},
      // Wildcards.
      {Kind::kLike, Str("abc"), {"a*c"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("ac"), {"a*c"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abc"), {"a?c"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("ac"), {"a?c"}, kStatusSuccess, kFalse},
      {Kind::kLike, Str("a.cx"), {"a.c*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abcx"), {"a.c*"}, kStatusSuccess, kFalse},
      {Kind::kLike, name, {"*.EXE", "x"}, kStatusSuccess, kTrue},
      {Kind::kLike, name, {"*.exe"}, kStatusSuccess, kFalse},
      {Kind::kLikeFolded, name, {"*.exe"}, kStatusSuccess, kTrue},
      {Kind::kLikeFolded, city, {"m\xC3\xBC*"}, kStatusSuccess, kTrue},
      {Kind::kLikeFolded, city, {"m\xC3\xBCnchen"}, kStatusSuccess, kTrue},
      {Kind::kLike, city, {"m\xC3\xBC*"}, kStatusSuccess, kFalse},
      // "$" also matches before a newline: the first line decides.
      {Kind::kLike, Str("abc\nzzz"), {"a*c"}, kStatusSuccess, kTrue},
      // A backslash is an ordinary character; braces stay text.
      {Kind::kLike, Str("a\\b"), {"a\\*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("x{2}y"), {"x{2}*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("xxy"), {"x{2}*"}, kStatusSuccess, kFalse},
      // Literals and wildcards together; three or more literals use a set.
      {Kind::kLike, Str("b"), {"a", "b", "c", "d*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("dd"), {"a", "b", "c", "d*"}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("e"), {"a", "b", "c", "d*"}, kStatusSuccess, kFalse},
      {Kind::kLikeFolded, Str("B"), {"A", "b", "C"}, kStatusSuccess, kTrue},
      // Types: the subject is a string or null, the patterns strings.
      {Kind::kLike,
       Field("u", Types::UnsignedInteger),
       {"1"},
       kStatusSemanticErrorInTYQSource,
       kNull},
  });
}

TEST(LikeTest, LoweringShapes) {
  auto lower = [](Kind kind, const std::vector<std::string>& patterns, ExprPtr& out) {
    auto node = MakeTest(kind, Field("name", Types::String), patterns);
    return static_cast<Like&>(*node).Lower(out);
  };
  ExprPtr out;
  ASSERT_EQ(lower(Kind::kLike, {"abc", "a*", "abc", "a*"}, out), kStatusSuccess);
  auto* either = dynamic_cast<Or*>(out.get());
  ASSERT_NE(either, nullptr);
  auto* set = dynamic_cast<InSet*>(either->left.get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->rest.size(), 1u);  // repeated patterns are entered once
  EXPECT_TRUE(set->caseSensitive);
  auto* regex = dynamic_cast<PCRERegexMatch*>(either->right.get());
  ASSERT_NE(regex, nullptr);
  ASSERT_EQ(regex->rest.size(), 1u);
  std::string text;
  ASSERT_EQ(static_cast<String&>(*regex->rest[0]).GetString(text), kStatusSuccess);
  EXPECT_EQ(text, "a.*?$");

  // like~ without letters compiles as a case-sensitive like.
  ASSERT_EQ(lower(Kind::kLikeFolded, {"123*"}, out), kStatusSuccess);
  regex = dynamic_cast<PCRERegexMatch*>(out.get());
  ASSERT_NE(regex, nullptr);
  EXPECT_TRUE(regex->caseSensitive);
  // With a letter or a non-ASCII byte it lowers the patterns and folds.
  ASSERT_EQ(lower(Kind::kLikeFolded, {"1\xC3\x9C*"}, out), kStatusSuccess);
  regex = dynamic_cast<PCRERegexMatch*>(out.get());
  ASSERT_NE(regex, nullptr);
  EXPECT_FALSE(regex->caseSensitive);
  ASSERT_EQ(static_cast<String&>(*regex->rest[0]).GetString(text), kStatusSuccess);
  EXPECT_EQ(text, "1\xC3\xBC.*?$");

  ASSERT_EQ(lower(Kind::kLike, {"a", "*"}, out), kStatusSuccess);
  EXPECT_NE(dynamic_cast<PresentToTrueTest*>(out.get()), nullptr);
  // No pattern at all is a malformed node.
  EXPECT_EQ(lower(Kind::kLike, {}, out), kStatusUnexpectedFailure);
}

TEST(LuceneRegexMatchTest, MatchesThroughTheTranslatedPattern) {
  const auto name = Field("name", Types::String);
  RunCases({
      {Kind::kRegex, Str("abc"), {"ab.*"}, kStatusSuccess, kTrue},
      {Kind::kRegex, Str("xabc"), {"ab.*"}, kStatusSuccess, kFalse},
      {Kind::kRegex, Str("ab"), {"AB"}, kStatusSuccess, kFalse},
      {Kind::kRegexFolded, Str("ab"), {"AB"}, kStatusSuccess, kTrue},
      {Kind::kRegex, Str("ab"), {"a|b"}, kStatusSuccess, kFalse},
      {Kind::kRegex, Str("b"), {"x", "a|b"}, kStatusSuccess, kTrue},
      {Kind::kRegex, name, {"[A-Z][a-z]+\\.EXE"}, kStatusSuccess, kTrue},
      {Kind::kRegexFolded, name, {"explorer\\.exe"}, kStatusSuccess, kTrue},
      {Kind::kRegex, Nul(), {"a"}, kStatusSuccess, kNull},
      // A subject that is not UTF-8 never matches: false, not null.
      {Kind::kRegex, Str("a\xFF"), {"a.*"}, kStatusSuccess, kFalse},
      // No patterns: the empty pattern, true for every present subject.
      {Kind::kRegex, Str("anything"), {}, kStatusSuccess, kTrue},
      {Kind::kRegex, Nul(), {}, kStatusSuccess, kNull},
      // Refused patterns.
      {Kind::kRegex, Str("a"), {"@"}, kStatusErrorWithTYQRegex, kNull},
      {Kind::kRegex, Str("a"), {"a", "a&b"}, kStatusErrorWithTYQRegex, kNull},
      {Kind::kRegex, Str("a"), {"(a"}, kStatusErrorWithTYQRegex, kNull},
      // A count that PCRE2 refuses after translation.
      {Kind::kRegex, Str("a"), {"a{5,2}"}, kStatusErrorWithTYQRegex, kNull},
      {Kind::kRegex, Field("d", Types::Double), {"a"}, kStatusSemanticErrorInTYQSource, kNull},
  });
}

TEST(LuceneRegexMatchTest, InvalidPatternIsLoggedAtItsPosition) {
  tktest::LogCapture capture(kLogDebug);
  Location at;
  at.startLine = 2;
  at.startColumn = 4;
  auto pattern = std::make_shared<String>(at, "a~b");
  LuceneRegexMatch node(EmptyLocation(), Str("x"), {pattern}, true);
  ExprPtr out;
  EXPECT_EQ(node.Lower(out), kStatusErrorWithTYQRegex);
  EXPECT_EQ(capture.Count(kLogDebug, "Complements are not supported"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Error at line:3,column:5\nInvalid Lucene regex"), 1u);
}

// The compiled form: one alternation, one pool entry, one instruction 79.
TEST(PCRERegexMatchTest, PatternsShareOnePoolEntry) {
  auto node = MakeTest(Kind::kRegex, Str("b"), {"a", "b", "c"});
  Types::TypeInfo type;
  ASSERT_EQ(node->GetType(type), kStatusSuccess);
  VM::Program program;
  uint64_t emitted = 0;
  ASSERT_EQ(node->Compile(program, emitted, false), kStatusSuccess);
  EXPECT_EQ(program.regexes.size(), 1u);
  EXPECT_EQ(std::count_if(program.code.begin(), program.code.end(),
                          [](const VM::Instruction& i) { return i.opcode == VM::RegexMatch; }),
            1);
  EXPECT_EQ(emitted, program.code.size());
  EXPECT_EQ(program.code.back().opcode, VM::RegexMatch);
  EXPECT_EQ(program.code.back().operand, 0u);
}

TEST(PCRERegexMatchTest, FilterListPatternsAndTheirErrors) {
  RunCases({
      {Kind::kPcre, Str("abc"), {"a.c"}, kStatusSuccess, kTrue},
      // Anchored at the start only: a prefix match is a match.
      {Kind::kPcre, Str("abcd"), {"abc"}, kStatusSuccess, kTrue},
      {Kind::kPcre, Str("xabc"), {"abc"}, kStatusSuccess, kFalse},
      {Kind::kPcre, Str("a\nb"), {"a.b$"}, kStatusSuccess, kTrue},
      // An empty pattern after a non-empty one adds an empty alternative.
      {Kind::kPcre, Str("zzz"), {"a", ""}, kStatusSuccess, kTrue},
      {Kind::kPcre, Str("zzz"), {"", "a"}, kStatusSuccess, kFalse},
      // A zero byte is a character of the pattern, not its end.
      {Kind::kPcre, Str("ab"), {std::string("a\0b$", 4)}, kStatusSuccess, kFalse},
      {Kind::kPcre, Str(std::string("a\0b", 3)), {std::string("a\0b$", 4)}, kStatusSuccess, kTrue},
      {Kind::kLike, Str("abc"), {std::string("a\0*", 3)}, kStatusSuccess, kFalse},
      // Each pattern is checked alone: "(" then ")" would join into "(|)".
      {Kind::kPcre, Str("a"), {"(", ")"}, kStatusErrorWithTYQRegex, kNull},
      {Kind::kPcre, Str("a"), {"a", "[b"}, kStatusErrorWithTYQRegex, kNull},
      {Kind::kPcre,
       Field("u", Types::UnsignedInteger),
       {"a"},
       kStatusSemanticErrorInTYQSource,
       kNull},
  });
  // The status trace names the regular-expression helpers first.
  tktest::LogCapture capture(kLogTrace);
  auto node = MakeTest(Kind::kPcre, Str("a"), {"(("});
  EXPECT_EQ(tktest::EvaluateExpression(node, nullptr).status, kStatusErrorWithTYQRegex);
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().text.rfind("StringUtils:", 0), 0u) << lines.front().text;
  EXPECT_NE(lines.front().text.find("Cleanup status (Error with TYQ regex)"), std::string::npos);
}

TEST(PCRERegexMatchTest, PatternsMustBeStringConstants) {
  // A string field in the pattern list types as a string but does not compile.
  auto node = std::make_shared<PCRERegexMatch>(
      EmptyLocation(), Str("a"), std::vector<ExprPtr>{Field("name", Types::String)}, true);
  EXPECT_EQ(tktest::EvaluateExpression(node, nullptr).status, kStatusUnexpectedFailure);
  auto typed = std::make_shared<PCRERegexMatch>(EmptyLocation(), Str("a"),
                                                std::vector<ExprPtr>{tktest::U(1)}, true);
  EXPECT_EQ(tktest::EvaluateExpression(typed, nullptr).status, kStatusSemanticErrorInTYQSource);
  auto null_pattern = std::make_shared<PCRERegexMatch>(EmptyLocation(), Str("a"),
                                                       std::vector<ExprPtr>{Nul()}, true);
  EXPECT_EQ(tktest::EvaluateExpression(null_pattern, nullptr).status,
            kStatusSemanticErrorInTYQSource);
}

TEST(PCRERegexMatchTest, FullRegexPoolFailsCompilation) {
  auto compile_into = [](size_t already) {
    VM::Program program;
    for (size_t i = 0; i < already; ++i) program.regexes.emplace_back(nullptr);
    auto node = MakeTest(Kind::kPcre, Str("a"), {"a"});
    Types::TypeInfo type;
    EXPECT_EQ(node->GetType(type), kStatusSuccess);
    uint64_t emitted = 0;
    const NimboStatus status = node->Compile(program, emitted, false);
    if (status == kStatusSuccess) {
      EXPECT_EQ(program.code.back().operand, already);
    }
    return status;
  };
  EXPECT_EQ(compile_into(65533), kStatusSuccess);  // index 65533, the last one
  EXPECT_EQ(compile_into(65534), kStatusTYQCompilationFailed);
}

}  // namespace
}  // namespace TyqLib::Ast
