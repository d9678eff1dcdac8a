// The walk from parse tree to syntax tree: which node every construct
// becomes, the literal conversions, the messages and positions of rejected
// constructs, and the bound on nesting.
#include "tyq/parser/antlr_visitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <typeinfo>

#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/sequence.h"
#include "tyq/parser/parse_session.h"
#include "tyq/parser/small_stack_test_util.h"
#include "tyq/parser/tree_print_test_util.h"

namespace TyqLib::Parser {
namespace {

// Checks the walk by parsing real query text with a ParseSession, running AntlrVisitor over the
// result and comparing what comes out. VisitCondition walks just a filter's condition and
// VisitText a whole statement, and both copy the visitor's status and error fields into a Visited
// before the session goes away. Two parameterised tables compare printed trees or error messages.
// The separate tests look at what a print cannot show: positions, exact doubles, node sharing,
// depth bounds and stack use.
struct Visited {
  NimboStatus status = kStatusSuccess;
  // Kept so a test can inspect the node itself. VisitText leaves it empty, since its root is a
  // Query held in a local.
  Ast::ExprPtr node;
  // Filled only when the walk succeeded.
  std::string print;
  // Tells a rejected construct, which records a message, from an internal failure, which may
  // return a status alone.
  bool hasError = false;
  std::string message;
  Ast::Location errorLocation;
};

// The condition of "process where <condition>" walked with a visitor of
// the given depth bound.
Visited VisitCondition(const std::string& condition, uint64_t max_depth = kMaxExpressionDepth) {
  Visited out;
  ParseSession session;
  // The prefix is 14 characters long, so column c of a one-line condition is column 14 + c of the
  // source. The nesting test relies on this.
  const std::string text = "process where " + condition;
  // A non-fatal check, because GoogleTest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(session.Parse(text.c_str()), kStatusSuccess) << session.errorText();
  // Without a tree there is nothing to walk. The expectation above has already failed the test;
  // this merely avoids a null dereference.
  if (session.statement() == nullptr) {
    out.status = kStatusFailedToParseTYQSource;
    return out;
  }
  AntlrVisitor visitor(session.source(), max_depth);
  // Goes straight to the condition, so VisitStatement and VisitEventFilter take no part and the
  // condition is the first level counted against max_depth.
  out.status =
      visitor.VisitExpression(session.statement()->query()->eventFilter()->expression(), out.node);
  if (out.status == kStatusSuccess) out.print = tktest::TreePrint(out.node.get());
  out.hasError = visitor.hasError;
  out.message = visitor.errorMessage;
  out.errorLocation = visitor.errorLocation;
  return out;
}

struct ExpressionCase {
  std::string condition;
  // The tree print, or for a rejected condition the message recorded.
  std::string expected;
  // Defaults to success, so rows for accepted conditions need just the text and the print.
  NimboStatus status = kStatusSuccess;
};

// Test names carry the condition; a long literal is cut to its start and
// its length, so that the names (and every line of the suite's log, which
// is padded to the longest name) stay short and still tell cases apart.
std::string ShortName(const std::string& text) {
  // A name of up to 48 characters is printed whole. The literal of 400 sevens becomes its first 24
  // in quotes, followed by "...400chars".
  if (text.size() <= 48) return ::testing::PrintToString(text);
  return ::testing::PrintToString(text.substr(0, 24)) + "..." + std::to_string(text.size()) +
         "chars";
}

// GoogleTest finds this overload through the namespace of its argument, so it has to stay beside
// the struct. Without it a parameter would be shown as raw bytes.
void PrintTo(const ExpressionCase& c, std::ostream* os) { *os << ShortName(c.condition); }

class ExpressionTable : public ::testing::TestWithParam<ExpressionCase> {};

// Runs one row: the walk's status first, then either the print or the message.
TEST_P(ExpressionTable, BuildsTheNodeOrRecordsTheError) {
  const ExpressionCase& c = GetParam();
  const Visited v = VisitCondition(c.condition);
  // Fatal, because the status decides whether expected is read as a print or as a message. The
  // recorded message is shown when a condition fails unexpectedly.
  ASSERT_EQ(v.status, c.status) << v.message;
  if (c.status == kStatusSuccess) {
    EXPECT_EQ(v.print, c.expected);
    // A successful walk must not leave an error recorded on the visitor.
    EXPECT_FALSE(v.hasError);
  } else {
    EXPECT_TRUE(v.hasError);
    EXPECT_EQ(v.message, c.expected);
  }
}

constexpr NimboStatus kFail = kStatusFailedToParseTYQSource;

// The rows sit on the edges of the number types. 18446744073709551615 is the largest 64-bit
// integer and one more turns into a double; a 1 with 308 zeros still fits a double, with 309 it
// does not. At the small end 3e-324 rounds up to the smallest subnormal, about 4.94e-324, while
// 2e-324 lies below half of it, would round to zero and is refused. A written zero such as 0e400
// is accepted whatever its exponent. Leading zeros do not mean octal: 007 is 7.
INSTANTIATE_TEST_SUITE_P(
    Literals, ExpressionTable,
    ::testing::Values(
        ExpressionCase{"007", "UnsignedInteger(7)"}, ExpressionCase{"0", "UnsignedInteger(0)"},
        ExpressionCase{"18446744073709551615", "UnsignedInteger(18446744073709551615)"},
        ExpressionCase{"18446744073709551616", "Double(1.84467e+19)"},
        ExpressionCase{std::string(400, '7'),
                       "Unable to parse large integer: " + std::string(400, '7'), kFail},
        ExpressionCase{"1" + std::string(308, '0'), "Double(1e+308)"},
        ExpressionCase{"1" + std::string(309, '0'),
                       "Unable to parse large integer: 1" + std::string(309, '0'), kFail},
        ExpressionCase{"1.5", "Double(1.5)"}, ExpressionCase{".5", "Double(0.5)"},
        ExpressionCase{"5.", "Double(5)"}, ExpressionCase{"1e3", "Double(1000)"},
        ExpressionCase{"1e308", "Double(1e+308)"},
        ExpressionCase{"1e400", "Unable to parse double: 1e400", kFail},
        ExpressionCase{"1.8e308", "Unable to parse double: 1.8e308", kFail},
        ExpressionCase{"1e-310", "Double(1e-310)"},
        ExpressionCase{"3e-324", "Double(4.94066e-324)"},
        ExpressionCase{"1e-400", "Unable to parse double: 1e-400", kFail},
        ExpressionCase{"2e-324", "Unable to parse double: 2e-324", kFail},
        ExpressionCase{"0e400", "Double(0)"}, ExpressionCase{"0.0e-999", "Double(0)"},
        ExpressionCase{"true", "Boolean(true)"}, ExpressionCase{"false", "Boolean(false)"},
        ExpressionCase{"null", "Null"}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ExpressionTable,
    ::testing::Values(ExpressionCase{R"("a\tb")", "String(a\\x09b)"},
                      ExpressionCase{R"("\"\'\\\b\f\n\r")", "String(\"'\\\\\\x08\\x0c\\x0a\\x0d)"},
                      ExpressionCase{R"("\u{41}")", "String(A)"},
                      ExpressionCase{R"("\u{1F600}")", "String(\\xf0\\x9f\\x98\\x80)"},
                      ExpressionCase{R"("\u{e9}")", "String(\\xc3\\xa9)"},
                      ExpressionCase{R"("\u{0010FFFF}x")", "String(\\xf4\\x8f\\xbf\\xbfx)"},
                      ExpressionCase{R"("\u{4}")", "Invalid escape sequence \\u", kFail},
                      ExpressionCase{R"("\u{000000041}")", "Invalid escape sequence \\u", kFail},
                      ExpressionCase{R"("\u{D800}")", "Invalid unicode code point: 0xD800", kFail},
                      ExpressionCase{R"("\u{00}")", "Invalid unicode code point: 0x00", kFail},
                      ExpressionCase{R"("\u{110000}")", "Invalid unicode code point: 0x110000",
                                     kFail},
                      ExpressionCase{R"("\q")", "Invalid escape sequence \\q", kFail},
                      ExpressionCase{"\"\\\xC3\xA9\"", "Invalid escape sequence \\\xC3\xA9", kFail},
                      ExpressionCase{R"("""a\nb""")", "String(a\\\\nb)"},
                      ExpressionCase{R"("""""")", "String()"},
                      ExpressionCase{R"("""a"""")", "String(a\")"},
                      ExpressionCase{R"('abc')", "Invalid string syntax", kFail},
                      ExpressionCase{R"(?"a\"b")", "Invalid string syntax", kFail},
                      ExpressionCase{R"("")", "String()"}));

// IsNullTest prints as NullToBoolean<42, 44> and IsNotNullTest as NullToBoolean<43, 45>; a "~"
// after a node's name marks the case-insensitive form. Several rows fix precedence: "in" and
// "like" bind tighter than signs and sums, so "1 + 2 in (3)" adds 1 to the result of the set test,
// and "-1 like" negates the result of the match. "6 / 2 % 4" groups from the left, and "not true
// and false" negates true alone.
INSTANTIATE_TEST_SUITE_P(
    Operators, ExpressionTable,
    ::testing::Values(
        ExpressionCase{"1 == null", "NullToBoolean<42, 44>(UnsignedInteger(1))"},
        ExpressionCase{"null == 1", "NullToBoolean<42, 44>(UnsignedInteger(1))"},
        ExpressionCase{"1 != null", "NullToBoolean<43, 45>(UnsignedInteger(1))"},
        ExpressionCase{"null == null", "NullToBoolean<42, 44>(Null)"},
        ExpressionCase{"1 == (null)", "Equal(UnsignedInteger(1), ParenthesizedNull)"},
        ExpressionCase{"(null) == null", "NullToBoolean<42, 44>(ParenthesizedNull)"},
        ExpressionCase{"1 < null", "LessThan(UnsignedInteger(1), Null)"},
        ExpressionCase{"1 > 2", "GreaterThan(UnsignedInteger(1), UnsignedInteger(2))"},
        ExpressionCase{"1 >= 2", "GreaterThanOrEqual(UnsignedInteger(1), UnsignedInteger(2))"},
        ExpressionCase{"1 <= 2", "LessThanOrEqual(UnsignedInteger(1), UnsignedInteger(2))"},
        ExpressionCase{"1 != 2", "NotEqual(UnsignedInteger(1), UnsignedInteger(2))"},
        ExpressionCase{"-5", "Negate(UnsignedInteger(5))"},
        ExpressionCase{"+5", "Add(UnsignedInteger(0), UnsignedInteger(5))"},
        ExpressionCase{"--5", "Negate(Negate(UnsignedInteger(5)))"},
        ExpressionCase{"1 - 2 - 3",
                       "Subtract(Subtract(UnsignedInteger(1), UnsignedInteger(2)), "
                       "UnsignedInteger(3))"},
        ExpressionCase{"1 + 2 * 3",
                       "Add(UnsignedInteger(1), Multiply(UnsignedInteger(2), UnsignedInteger(3)))"},
        ExpressionCase{
            "6 / 2 % 4",
            "Modulo(Divide(UnsignedInteger(6), UnsignedInteger(2)), UnsignedInteger(4))"},
        ExpressionCase{"1 not in (1, 2)",
                       "Not(InSet(UnsignedInteger(1), UnsignedInteger(1), UnsignedInteger(2)))"},
        ExpressionCase{"\"a\" in~ (\"A\")", "InSet~(String(a), String(A))"},
        ExpressionCase{"\"a\" not in~ (\"A\", 2)",
                       "Not(InSet~(String(a), String(A), UnsignedInteger(2)))"},
        ExpressionCase{"\"x\" : \"a*\"", "Like~(String(x), String(a*))"},
        ExpressionCase{"\"x\" like \"a*\"", "Like(String(x), String(a*))"},
        ExpressionCase{"\"x\" like~ (\"a*\", 1)",
                       "Like~(String(x), String(a*), UnsignedInteger(1))"},
        ExpressionCase{"\"x\" regex~ (\"a.*\", \"b\")",
                       "LuceneRegexMatch~(String(x), String(a.*), String(b))"},
        ExpressionCase{"\"x\" regex \"a\"", "LuceneRegexMatch(String(x), String(a))"},
        ExpressionCase{"-1 like \"x*\"", "Negate(Like(UnsignedInteger(1), String(x*)))"},
        ExpressionCase{"\"x\" : (\"\\q\")", "Invalid escape sequence \\q", kFail},
        ExpressionCase{"((1))", "UnsignedInteger(1)"},
        ExpressionCase{"(null)", "ParenthesizedNull"},
        ExpressionCase{"((null))", "ParenthesizedNull"},
        ExpressionCase{"length()", "UnresolvedFunction<length>()"},
        ExpressionCase{"startsWith~(1, \"b\")",
                       "UnresolvedFunction<startsWith~>(UnsignedInteger(1), String(b))"},
        ExpressionCase{R"(f("\q", "\z"))", "Invalid escape sequence \\q", kFail},
        ExpressionCase{"not 1 == 2", "Not(Equal(UnsignedInteger(1), UnsignedInteger(2)))"},
        ExpressionCase{"not not true", "Not(Not(Boolean(true)))"},
        ExpressionCase{"true and false or true",
                       "Or(And(Boolean(true), Boolean(false)), Boolean(true))"},
        ExpressionCase{"not true and false", "And(Not(Boolean(true)), Boolean(false))"},
        ExpressionCase{"1 + 2 in (3)",
                       "Add(UnsignedInteger(1), InSet(UnsignedInteger(2), UnsignedInteger(3)))"}));

// Backquotes make one name of their content: `x.y` is a single attribute, and a doubled backquote
// inside stays doubled. An index has to fit 32 bits, so 4294967295 passes and 4294967296 does not.
// The "$" of a variable is dropped from its name, while the "@" of @timestamp stays. Relationship
// words are matched with their case, so "Descendant" is an error.
INSTANTIATE_TEST_SUITE_P(
    Names, ExpressionTable,
    ::testing::Values(
        ExpressionCase{"process.name", "Attribute(TopLevelField(process), name)"},
        ExpressionCase{"process.args[0]", "Index(Attribute(TopLevelField(process), args), 0)"},
        ExpressionCase{"a.b[0].c", "Attribute(Index(Attribute(TopLevelField(a), b), 0), c)"},
        ExpressionCase{"`my field` and `a``b`.`x.y`",
                       "And(TopLevelField(my field), Attribute(TopLevelField(a``b), x.y))"},
        ExpressionCase{"a[4294967295]", "Index(TopLevelField(a), 4294967295)"},
        ExpressionCase{"a[4294967296]", "Unable to parse integer: 4294967296", kFail},
        ExpressionCase{"a[007]", "Index(TopLevelField(a), 7)"},
        ExpressionCase{"$x.y", "Attribute(Variable(x), y)"},
        ExpressionCase{"$var_1", "Variable(var_1)"},
        ExpressionCase{"@timestamp > 1",
                       "GreaterThan(TopLevelField(@timestamp), UnsignedInteger(1))"},
        ExpressionCase{"descendant of [file where true]",
                       "DescendantOf(EventFilter[file](Boolean(true)))"},
        ExpressionCase{"child of [any where a]", "ChildOf(EventFilter[any](TopLevelField(a)))"},
        ExpressionCase{"not event of [network where true]",
                       "Not(EventOf(EventFilter[network](Boolean(true))))"},
        ExpressionCase{"Descendant of [file where true]",
                       "Unknown relationship type: Descendant. Expected child|descendant|event.",
                       kFail},
        // The inner filter is built before the word is looked at.
        ExpressionCase{"parent of [file where \"\\q\"]", "Invalid escape sequence \\q", kFail}));

// Locations count lines and columns from 0, indexes in characters; the end
// is the last character of the last token.
TEST(AntlrVisitor, NodesCarryTheSourcePositionOfTheirContext) {
  ParseSession session;
  // The accented letter is two bytes in UTF-8 but one character, so the test tells indexes in
  // characters from indexes in bytes. The condition is spread over two lines to exercise line and
  // column separately.
  ASSERT_EQ(session.Parse("process where\n  \"\xC3\xA9\" ==\n (null)"), kStatusSuccess);
  AntlrVisitor visitor(session.source());
  Ast::ExprPtr node;
  ASSERT_EQ(
      visitor.VisitExpression(session.statement()->query()->eventFilter()->expression(), node),
      kStatusSuccess);
  // The null is in parentheses, so the comparison stays an Equal with both operands; a bare null
  // would have become a null test.
  auto* equal = dynamic_cast<Ast::Equal*>(node.get());
  ASSERT_NE(equal, nullptr);
  const Ast::Location& all = equal->location;
  EXPECT_EQ(all.startLine, 1u);
  EXPECT_EQ(all.startColumn, 2u);
  // "process where" takes indexes 0 to 12, the line break 13 and two spaces 14 and 15, so the
  // opening quote is at 16.
  EXPECT_EQ(all.startIndex, 16u);
  EXPECT_EQ(all.endLine, 2u);
  EXPECT_EQ(all.endColumn, 6u);
  // The string ends at 18, "==" stands at 20 and 21, the second line break at 22 and a space at
  // 23. "(null)" then fills 24 to 29; counting bytes would give 30.
  EXPECT_EQ(all.endIndex, 29u);
  // Nodes refer to the session's source itself, not to some other text.
  EXPECT_EQ(all.source, session.source());
  const Ast::Location& string = equal->left->location;
  EXPECT_EQ(string.startIndex, 16u);
  EXPECT_EQ(string.endIndex, 18u);
  // Quote, letter and quote stand in columns 2, 3 and 4 of their line.
  EXPECT_EQ(string.endColumn, 4u);
  // The parenthesised null covers its parentheses.
  const Ast::Location& paren = equal->right->location;
  // One space precedes the bracket on its line, so the six characters run from column 1 to 6.
  EXPECT_EQ(paren.startColumn, 1u);
  EXPECT_EQ(paren.endColumn, 6u);
}

// An error deep inside a condition points at the literal, not at the call or the "and" around it.
TEST(AntlrVisitor, ARejectedLiteralIsLocatedAtItsContext) {
  const Visited v = VisitCondition("1 == 2 and\n  f(1, \"\\q\")");
  ASSERT_EQ(v.status, kFail);
  EXPECT_EQ(v.errorLocation.startLine, 1u);
  // On the second line two spaces and "f(1, " fill columns 0 to 6. The literal "\q" with its
  // quotes takes 7 to 10.
  EXPECT_EQ(v.errorLocation.startColumn, 7u);
  EXPECT_EQ(v.errorLocation.endColumn, 10u);
  EXPECT_NE(v.errorLocation.source, nullptr);
}

// Needed beside the Literals table because the print rounds: 18446744073709551616 shows as
// 1.84467e+19 there.
TEST(AntlrVisitor, DoublesKeepTheirExactValue) {
  for (const auto& [text, value] : std::vector<std::pair<std::string, double>>{
           {"1e-310", 1e-310},
           {"3e-324", 4.9406564584124654e-324},
           {"0.1", 0.1},
           {"18446744073709551616", 18446744073709551616.0}}) {
    const Visited v = VisitCondition(text);
    ASSERT_EQ(v.status, kStatusSuccess) << text;
    auto* number = dynamic_cast<Ast::Double*>(v.node.get());
    ASSERT_NE(number, nullptr) << text;
    // Compares the bytes of the two doubles, so a neighbouring value fails, and so would a zero of
    // the wrong sign, which == would let through.
    EXPECT_EQ(std::memcmp(&number->value, &value, sizeof value), 0) << text;
  }
}

TEST(AntlrVisitor, TreesNotMadeByTheGrammarFailWithoutAMessage) {
  ParseSession session;
  ASSERT_EQ(session.Parse("process where 1 == 2"), kStatusSuccess);
  AntlrVisitor visitor(session.source());
  Ast::ExprPtr node;
  // Visitors rely on this: they hand over child contexts that may be null without checking them
  // first.
  EXPECT_EQ(visitor.VisitExpression(nullptr, node), kStatusUnexpectedFailure);
  // A context of two children and no expression class: the filter itself.
  EXPECT_EQ(visitor.VisitExpression(session.statement()->query()->eventFilter(), node),
            kStatusUnexpectedFailure);
  // These failures are not the query author's doing, so the visitor records no message for them.
  EXPECT_FALSE(visitor.hasError);
  // A visitor without the source text cannot place a node.
  AntlrVisitor sourceless(nullptr);
  // The tree is valid this time; only the source is absent, so the failure comes from placing the
  // node.
  EXPECT_EQ(
      sourceless.VisitExpression(session.statement()->query()->eventFilter()->expression(), node),
      kStatusUnexpectedFailure);
}

// Every level of nesting is one level of the walk; past the visitor's bound
// the walk stops with the parse error before going deeper.
TEST(AntlrVisitor, NestingPastTheBoundFailsWithTheParseError) {
  // Builds a text of the given number of levels: levels - 1 minus signs around a literal.
  // nested(3) is "--1", two Negate nodes and the integer. The argument must be at least 1, as 0
  // gives the same text as 1.
  const auto nested = [](size_t levels) {
    std::string text = "1";
    for (size_t i = 1; i < levels; ++i) text = "-" + text;
    return text;
  };
  // Nine signs and the literal make exactly ten levels, so the bound itself is still allowed; the
  // next case has one more.
  EXPECT_EQ(VisitCondition(nested(10), 10).status, kStatusSuccess);
  const Visited past = VisitCondition(nested(11), 10);
  ASSERT_EQ(past.status, kFail);
  EXPECT_EQ(past.message, "Query nested too deeply: more than 10 levels of expressions");
  // Reported at the outermost expression that does not fit: the eleventh
  // level, the literal.
  EXPECT_EQ(past.errorLocation.startColumn, 14u + 10u);

  // The grammar's wrappers around one expression do not count; parentheses
  // do, as the walk recurses through them.
  EXPECT_EQ(VisitCondition("((((1))))", 5).status, kStatusSuccess);
  EXPECT_EQ(VisitCondition("((((1))))", 4).status, kFail);

  // A long chain of operators, the deepest text the parse lets through.
  std::string chain = "1";
  // Operators group from the left, so the first literal is the deepest. kMaxExpressionDepth - 1
  // operators put it at exactly kMaxExpressionDepth levels.
  for (uint64_t i = 1; i < kMaxExpressionDepth; ++i) chain += " + 1";
  EXPECT_EQ(VisitCondition(chain).status, kStatusSuccess);
  // One more operator pushes that first literal one level past the default bound.
  const Visited too_long = VisitCondition(chain + " + 1");
  EXPECT_EQ(too_long.status, kFail);
  // Only the start of the message is compared, so the test does not depend on the value of the
  // bound.
  EXPECT_NE(too_long.message.find("Query nested too deeply"), std::string::npos);
}

// The deepest walks the bounds allow, and the destruction of the trees they
// build, fit on a thread with a small stack (the agent's threads are far
// larger).
TEST(AntlrVisitor, WalksAtTheBoundsFitOnASmallStack) {
  // Carries the inputs to the other thread and the statuses back, so that the result is checked
  // here once the run is over.
  struct Job {
    std::vector<std::string> conditions;
    std::vector<NimboStatus> results;
  } job;
  // The same depth as the sum chain above, by way of products.
  std::string chain = "1";
  for (uint64_t i = 1; i < kMaxExpressionDepth; ++i) chain += " * 1";
  job.conditions.push_back(chain);
  // Reaches the bound through logical operators, which have a visitor of their own with its own
  // stack frame.
  std::string ors = "true";
  for (uint64_t i = 1; i < kMaxExpressionDepth; ++i) ors += " or true";
  job.conditions.push_back(ors);
  // Brackets leave no nodes, so this loads the parser and the walk rather than the destruction of
  // the tree.
  job.conditions.push_back(std::string(kMaxNestingDepth, '(') + "1" +
                           std::string(kMaxNestingDepth, ')'));
  std::string calls = "1";
  // Each round wraps the text in one more call, giving kMaxNestingDepth calls around the literal.
  // Here the recursion passes through argument lists.
  for (uint64_t i = 0; i < kMaxNestingDepth; ++i) calls = "f(" + calls + ")";
  job.conditions.push_back(calls);
  tktest::RunOnSmallStack([&job] {
    for (const std::string& condition : job.conditions) {
      // The Visited is a temporary that dies at the end of this statement, so the tree is
      // destroyed on the small stack too, as are the parse and the walk.
      job.results.push_back(VisitCondition(condition).status);
    }
  });
  // Comparing whole vectors also fails if a condition left no result.
  EXPECT_EQ(job.results, std::vector<NimboStatus>(job.conditions.size(), kStatusSuccess));
}

// Statements: the root of the syntax tree, and what the system accepts of
// the grammar's query forms.
struct StatementCase {
  // The complete query, not just a condition as in ExpressionCase.
  std::string text;
  // The tree print, or for a rejected text the message recorded.
  std::string expected;
  NimboStatus status = kStatusSuccess;
};

void PrintTo(const StatementCase& c, std::ostream* os) { *os << ShortName(c.text); }

// An empty fixture that binds StatementCase rows to the test below.
class StatementTable : public ::testing::TestWithParam<StatementCase> {};

// Like VisitCondition, but enters through VisitStatement, so pipes, sequences and the choice of
// query form are covered, with the default depth bound.
Visited VisitText(const std::string& text) {
  Visited out;
  ParseSession session;
  EXPECT_EQ(session.Parse(text.c_str()), kStatusSuccess) << session.errorText();
  if (session.statement() == nullptr) {
    out.status = kStatusFailedToParseTYQSource;
    return out;
  }
  AntlrVisitor visitor(session.source());
  // Lives only until the function returns. Tests that need the nodes themselves therefore run
  // their own session and visitor.
  std::shared_ptr<Ast::Query> root;
  out.status = visitor.VisitStatement(session.statement(), root);
  if (out.status == kStatusSuccess) out.print = tktest::TreePrint(root.get());
  out.hasError = visitor.hasError;
  out.message = visitor.errorMessage;
  out.errorLocation = visitor.errorLocation;
  return out;
}

TEST_P(StatementTable, BuildsTheRootOrRecordsTheError) {
  const StatementCase& c = GetParam();
  const Visited v = VisitText(c.text);
  // Also separates the two kinds of rejection: pipes give the semantic status, the other refused
  // rows the parse status.
  ASSERT_EQ(v.status, c.status) << v.message;
  if (c.status == kStatusSuccess) {
    EXPECT_EQ(v.print, c.expected);
  } else {
    EXPECT_TRUE(v.hasError);
    EXPECT_EQ(v.message, c.expected);
  }
}

// Term@N prints a term's position and [x] its alias. maxspan prints as unit:value with the unit's
// number, so 3:5 is five minutes and 0:500 is 500 milliseconds; reordering the TimeUnit
// enumerators would change these rows. A repeated term prints once for each run with the same
// position, so runs=3 gives Term@0 three times and then Term@3. The row with 100, 100 and 57 runs
// asks for 257 entries, one too many. Quantities keep their leading digits, so 1.5h prints as 2:1.
INSTANTIATE_TEST_SUITE_P(
    Statements, StatementTable,
    ::testing::Values(
        StatementCase{"any where true", "EventFilter[any](Boolean(true))"},
        StatementCase{"process where true", "EventFilter[process](Boolean(true))"},
        StatementCase{"ANY where true", "EventFilter[ANY](Boolean(true))"},
        StatementCase{"process where true | head 5", "Pipes are not supported yet.",
                      kStatusSemanticErrorInTYQSource},
        StatementCase{"join [process where true] [file where true]", "Invalid base query type",
                      kFail},
        StatementCase{"sequence [process where true] [file where true]",
                      "Sequence(Term@0(EventFilter[process](Boolean(true))); "
                      "Term@1(EventFilter[file](Boolean(true))))"},
        StatementCase{
            "sequence by host.id [process where true] by process.pid [file where true]",
            "Sequence(Term@0(EventFilter[process](Boolean(true)); "
            "Attribute(TopLevelField(host), id); Attribute(TopLevelField(process), pid)); "
            "Term@1(EventFilter[file](Boolean(true)); Attribute(TopLevelField(host), id)))"},
        StatementCase{"sequence [process where true] with runs=3 [file where true]",
                      "Sequence(Term@0(EventFilter[process](Boolean(true))); "
                      "Term@0(EventFilter[process](Boolean(true))); "
                      "Term@0(EventFilter[process](Boolean(true))); "
                      "Term@3(EventFilter[file](Boolean(true))))"},
        StatementCase{"sequence [a where true] with runs=0 [b where true]",
                      "Runs integer too big (between 1, 100 supported): 0", kFail},
        StatementCase{"sequence [a where true] with runs=101 [b where true]",
                      "Runs integer too big (between 1, 100 supported): 101", kFail},
        StatementCase{"sequence [a where true] with runs=1234567890123456789012345 [b where true]",
                      "Runs integer too big (between 1, 100 supported): 1234567890123456789012345",
                      kFail},
        StatementCase{"sequence [process where true] with repeat=5 [file where true]",
                      "Sequence(Term@0(EventFilter[process](Boolean(true))); "
                      "Term@1(EventFilter[file](Boolean(true))))"},
        StatementCase{"sequence [a where true] with runs=2 as x [b where true]",
                      "Cannot use an alias with a 'with runs' syntax", kFail},
        StatementCase{"sequence [a where true] with runs=1 as x [b where true] as y",
                      "Sequence(Term@0[x](EventFilter[a](Boolean(true))); "
                      "Term@1[y](EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence [a where true] with runs=100 [b where true] with runs=100 "
                      "[c where true] with runs=57",
                      "We only support up to 256 sequence terms in a sequence", kFail},
        StatementCase{"sequence [process where true] [file where true] until [network where true]",
                      "Sequence(Term@0(EventFilter[process](Boolean(true))); "
                      "Term@1(EventFilter[file](Boolean(true))); "
                      "until Term@2(EventFilter[network](Boolean(true))))"},
        // An until term written with runs leaves its other entries as terms.
        StatementCase{"sequence [a where true] [b where true] until [c where true] with runs=2",
                      "Sequence(Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))); "
                      "Term@2(EventFilter[c](Boolean(true))); "
                      "until Term@2(EventFilter[c](Boolean(true))))"},
        StatementCase{"sequence with maxspan=5m by host.id [a where true] [b where true]",
                      "Expected 'by' before 'with'", kFail},
        StatementCase{"sequence by host.id with maxspan=5m [a where true] [b where true]",
                      "Sequence(maxspan=3:5; Term@0(EventFilter[a](Boolean(true)); "
                      "Attribute(TopLevelField(host), id)); Term@1(EventFilter[b](Boolean(true)); "
                      "Attribute(TopLevelField(host), id)))"},
        StatementCase{"sequence with maxspan=500ms [a where true] [b where true]",
                      "Sequence(maxspan=0:500; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=2h [a where true] [b where true]",
                      "Sequence(maxspan=2:2; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=1d [a where true] [b where true]",
                      "Sequence(maxspan=4:1; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=5 s [a where true] [b where true]",
                      "Sequence(maxspan=1:5; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=1.5h [a where true] [b where true]",
                      "Sequence(maxspan=2:1; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=0s [a where true] [b where true]",
                      "Sequence(maxspan=1:0; Term@0(EventFilter[a](Boolean(true))); "
                      "Term@1(EventFilter[b](Boolean(true))))"},
        StatementCase{"sequence with maxspan=.5s [a where true] [b where true]",
                      "Unable to parse quantity: .5", kFail},
        StatementCase{"sequence with maxspan=99999999999999999999s [a where true] [b where true]",
                      "Unable to parse quantity: 99999999999999999999", kFail},
        StatementCase{"sequence with maxspan=5 [a where true] [b where true]",
                      "Time unit is required", kFail},
        StatementCase{"sequence with maxspan=5M [a where true] [b where true]",
                      "Invalid time unit: M", kFail},
        StatementCase{"sequence with maxspan=5min [a where true] [b where true]",
                      "Invalid time unit: min", kFail},
        // An error inside a term comes before the order of the keys.
        StatementCase{"sequence with maxspan=5m by x [a where parent of [b where true]] "
                      "[c where true]",
                      "Unknown relationship type: parent. Expected child|descendant|event.",
                      kFail}));

// A term repeated with runs is one node standing several times; every term
// owns its own copy of the sequence's keys.
TEST(AntlrVisitor, RepeatedTermsShareOneNodeAndKeysAreCopied) {
  ParseSession session;
  ASSERT_EQ(session.Parse("sequence by host.id [a where true] with runs=3 [b where true]"),
            kStatusSuccess);
  AntlrVisitor visitor(session.source());
  std::shared_ptr<Ast::Query> root;
  ASSERT_EQ(visitor.VisitStatement(session.statement(), root), kStatusSuccess);
  auto* sequence = dynamic_cast<Ast::Sequence*>(root.get());
  ASSERT_NE(sequence, nullptr);
  // Three runs of the first term and one of the second.
  ASSERT_EQ(sequence->terms.size(), 4u);
  // These compare pointers, not contents: the entries are one and the same node.
  EXPECT_EQ(sequence->terms[0], sequence->terms[1]);
  EXPECT_EQ(sequence->terms[0], sequence->terms[2]);
  // Both keys are host.id, but the sequence's key list was walked again for the second term, so
  // the nodes differ.
  EXPECT_NE(sequence->terms[0]->keys[0], sequence->terms[3]->keys[0]);
  // Parts left out of the query are null pointers, not empty nodes.
  EXPECT_EQ(sequence->maxspan, nullptr);
  EXPECT_EQ(sequence->until, nullptr);
}

TEST(AntlrVisitor, RunsUpToAHundredAndTwoHundredFiftySixEntriesFit) {
  ParseSession session;
  // Both limits are met exactly: 100 runs in one term, and 100 + 100 + 56 = 256 entries in all.
  ASSERT_EQ(session.Parse("sequence [a where true] with runs=100 [b where true] with runs=100 "
                          "[c where true] with runs=56"),
            kStatusSuccess);
  AntlrVisitor visitor(session.source());
  std::shared_ptr<Ast::Query> root;
  ASSERT_EQ(visitor.VisitStatement(session.statement(), root), kStatusSuccess);
  auto* sequence = dynamic_cast<Ast::Sequence*>(root.get());
  ASSERT_NE(sequence, nullptr);
  ASSERT_EQ(sequence->terms.size(), 256u);
  // Entries 0 to 99 belong to the first term and share its position 0; the second starts at entry
  // 100 and the third at entry 200, which is why the last entry, 255, reports 200.
  EXPECT_EQ(sequence->terms[99]->position, 0u);
  EXPECT_EQ(sequence->terms[100]->position, 100u);
  EXPECT_EQ(sequence->terms[255]->position, 200u);
  // Confirms that the final entry comes from the third term, not merely that its number is right.
  EXPECT_EQ(sequence->terms[255]->filter->eventType, "c");
}

// The key list written after the parameters is reported where it stands.
TEST(AntlrVisitor, KeysAfterTheParametersAreLocatedAtTheirList) {
  const Visited v = VisitText("sequence with maxspan=5m by host.id [a where true] [b where true]");
  ASSERT_EQ(v.status, kFail);
  // "sequence with maxspan=5m " is 25 characters long, so "by" starts at column 25 and "host.id"
  // ends at 34. The location of the whole sequence would start at 0.
  EXPECT_EQ(v.errorLocation.startColumn, 25u);
  EXPECT_EQ(v.errorLocation.endColumn, 34u);
}

}  // namespace
}  // namespace TyqLib::Parser
