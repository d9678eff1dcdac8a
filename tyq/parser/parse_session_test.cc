// The parse of query texts into parse trees: which texts parse, the shape of
// their trees, and the positioned message of every kind of failure.
#include "tyq/parser/parse_session.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tyq/parser/error_text.h"
#include "tyq/parser/small_stack_test_util.h"

namespace TyqLib::Parser {
namespace {

// A compact print of a parse tree: a token is its text, a context with one
// child is that child, any other context is "(rule child child ...)".
std::string Shape(antlr4::tree::ParseTree* tree, const std::vector<std::string>& rules) {
  // Leaves are handled first, because a token node has no rule index to look up.
  if (auto* terminal = dynamic_cast<antlr4::tree::TerminalNode*>(tree)) {
    return terminal->getText();
  }
  auto* context = dynamic_cast<antlr4::ParserRuleContext*>(tree);
  // Chains of single-child contexts vanish from the print. "process where true" therefore starts
  // at eventFilter, while a text with a pipe shows its statement context, which then has two
  // children.
  if (context->children.size() == 1) return Shape(context->children[0], rules);
  std::string out = "(" + rules[context->getRuleIndex()];
  for (auto* child : context->children) out += " " + Shape(child, rules);
  return out + ")";
}

// Needs a session whose Parse succeeded: after a failure statement() is null, and Shape would
// dereference it.
std::string ShapeOf(const ParseSession& session) {
  return Shape(session.statement(), session.parser()->getRuleNames());
}

// The first and last lines of a message: the position header and the excerpt.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
// For a text without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole text is
// returned.
std::string LastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// One row of the table below. An empty header marks a text that must parse, and shape is compared
// only then; otherwise header and excerpt are compared and shape is ignored.
struct ParseCase {
  std::string text;
  // For a text that parses: its shape. For one that fails: the header and
  // the excerpt of its message.
  std::string shape;
  std::string header = {};
  std::string excerpt = {};
};

// Found by googletest through argument-dependent lookup, so a failing row is listed by its query
// text instead of by the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Runs one row in a session of its own. Only the first and last lines of a failure message are
// compared, so the wording in between, part of which comes from the ANTLR runtime, may change
// without breaking the table.
TEST_P(ParseTable, ParsesOrReportsThePosition) {
  const ParseCase& c = GetParam();
  ParseSession session;
  const NimboStatus status = session.Parse(c.text.c_str());
  if (c.header.empty()) {
    // Fatal on purpose: ShapeOf on the next line needs the tree that only a successful parse
    // leaves.
    ASSERT_EQ(status, kStatusSuccess) << session.errorText();
    EXPECT_EQ(ShapeOf(session), c.shape);
    EXPECT_EQ(session.errorText(), "");
  } else {
    // The shape is printed only if the assertion fails, which tells what tree an unexpectedly
    // accepted text produced.
    ASSERT_EQ(status, kStatusFailedToParseTYQSource) << ShapeOf(session);
    EXPECT_EQ(session.statement(), nullptr);
    EXPECT_EQ(FirstLine(session.errorText()), c.header) << session.errorText();
    EXPECT_EQ(LastLine(session.errorText()), c.excerpt) << session.errorText();
  }
}

// Columns in the headers count from 1. In "process where x in ()" the "(" is character 20, and the
// error is at the ")" in column 21, where an element should stand. "sequence [a where true]" has
// 23 characters and fails at column 24, the end of input, where a second term is missing. "process
// where true #" fails at the "#", since the parser looks one token past "true"; with "foo" in
// between, that look is satisfied by "foo" and the "#" is never requested.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseTable,
    ::testing::Values(
        ParseCase{"process where true", "(eventFilter process where true)"},
        // Precedence and associativity.
        ParseCase{"process where a == 1 and b == 2 or c == 3",
                  "(eventFilter process where (booleanExpression (booleanExpression "
                  "(valueExpression a == 1) and (valueExpression b == 2)) or (valueExpression c "
                  "== 3)))"},
        ParseCase{"process where not a == 1 and b",
                  "(eventFilter process where (booleanExpression (booleanExpression not "
                  "(valueExpression a == 1)) and b))"},
        ParseCase{"process where a - b - c == 1",
                  "(eventFilter process where (valueExpression (operatorExpression "
                  "(operatorExpression a - b) - c) == 1))"},
        ParseCase{"process where a + b * c",
                  "(eventFilter process where (operatorExpression a + (operatorExpression b * "
                  "c)))"},
        ParseCase{"process where -a * b",
                  "(eventFilter process where (operatorExpression (operatorExpression - a) * "
                  "b))"},
        ParseCase{"process where a + b in (1, 2)",
                  "(eventFilter process where (operatorExpression a + (operatorExpression b in ( "
                  "1 , 2 ))))"},
        ParseCase{"process where -a like \"x*\"",
                  "(eventFilter process where (operatorExpression - (operatorExpression a like "
                  "\"x*\")))"},
        ParseCase{"process where a < b < c", "(eventFilter process where (valueExpression a < b))"},
        // What follows a complete statement is not read.
        ParseCase{"process where true foo #", "(eventFilter process where true)"},
        ParseCase{"process where true )", "(eventFilter process where true)"},
        ParseCase{"process where true garbage", "(eventFilter process where true)"},
        ParseCase{"process where true #", "", "Error at line:1,column:20", "process where true #"},
        // Names and paths.
        ParseCase{"process where descendant of [file where true]",
                  "(eventFilter process where (booleanExpression descendant of (subquery [ "
                  "(eventFilter file where true) ])))"},
        ParseCase{"process where a.b[0].c == 1",
                  "(eventFilter process where (valueExpression (qualifiedName (qualifiedName "
                  "(qualifiedName a . b) [ 0 ]) . c) == 1))"},
        ParseCase{"process where $x.y", "(eventFilter process where (qualifiedName $x . y))"},
        ParseCase{"process where `a b`.c", "(eventFilter process where (qualifiedName `a b` . c))"},
        // Sets, predicates and calls.
        ParseCase{"process where x not in~ (1, y)",
                  "(eventFilter process where (operatorExpression x not in~ ( 1 , y )))"},
        ParseCase{"process where x in ()", "", "Error at line:1,column:21",
                  "process where x in ()"},
        ParseCase{"process where x : (\"a\", 'b')",
                  "(eventFilter process where (operatorExpression x : ( \"a\" , 'b' )))"},
        ParseCase{"process where x regex~ ?\"a\\d\"",
                  "(eventFilter process where (operatorExpression x regex~ ?\"a\\d\"))"},
        ParseCase{"process where f()", "(eventFilter process where (functionExpression f ( )))"},
        ParseCase{"process where startswith~(a, b)",
                  "(eventFilter process where (functionExpression startswith~ ( a , b )))"},
        ParseCase{"process where null == 1.5",
                  "(eventFilter process where (valueExpression null == 1.5))"},
        // Sequences, joins and pipes.
        ParseCase{"sequence by host.id with maxspan=5m [a where true] [b where true] until [c "
                  "where true]",
                  "(sequence sequence (joinKeys by (qualifiedName host . id)) (sequenceParams "
                  "with maxspan = (timeUnit 5 m)) (subquery [ (eventFilter a where true) ]) "
                  "(subquery [ (eventFilter b where true) ]) until (subquery [ (eventFilter c "
                  "where true) ]))"},
        ParseCase{"sequence [a where true]", "", "Error at line:1,column:24",
                  "sequence [a where true]"},
        ParseCase{"sequence [a where true] with runs=3 as x [b where true]",
                  "(sequence sequence (sequenceTerm (subquery [ (eventFilter a where true) ]) "
                  "with runs = 3 as x) (subquery [ (eventFilter b where true) ]))"},
        ParseCase{"join [a where true] by x [b where true]",
                  "(join join (joinTerm (subquery [ (eventFilter a where true) ]) (joinKeys by "
                  "x)) (subquery [ (eventFilter b where true) ]))"},
        ParseCase{"any where true | head 5",
                  "(statement (eventFilter any where true) (pipe | head 5))"},
        // Syntax errors.
        ParseCase{"process WHERE true", "", "Error at line:1,column:9", "process WHERE true"},
        ParseCase{"", "", "Error at line:1,column:1", ""},
        ParseCase{"where", "", "Error at line:1,column:1", "where"},
        ParseCase{"process where", "", "Error at line:1,column:14", "process where"},
        ParseCase{"process where\n  a == == 1", "", "Error at line:2,column:8", "  a == == 1"},
        ParseCase{"process where a ==\n", "", "Error at line:2,column:1", ""},
        // The excerpt is cut by characters, not bytes.
        ParseCase{"process where a == \"\xc3\xa9\xc3\xa9\" and\n  b ==", "",
                  "Error at line:2,column:7", "  b =="},
        ParseCase{"process where \xc3\xa9", "", "Error at line:1,column:15",
                  "process where \xc3\xa9"},
        // Comments and whitespace never reach the parser.
        ParseCase{"process /* c */ where // x\n true", "(eventFilter process where true)"}));

TEST(ParseSession, LocationsCountFromTheStartOfTheText) {
  ParseSession session;
  ASSERT_EQ(session.Parse("process where true"), kStatusSuccess);
  const antlr4::Token* start = session.statement()->getStart();
  const antlr4::Token* stop = session.statement()->getStop();
  // The runtime counts lines from 1 but columns and character indexes from 0, and its stop index
  // is that of the last character, not one past it.
  EXPECT_EQ(start->getLine(), 1u);
  EXPECT_EQ(start->getCharPositionInLine(), 0u);
  EXPECT_EQ(start->getStartIndex(), 0u);
  // The last token "true" covers 14 to 17, so its column 14 plus 17 - 14 gives 17, the column of
  // its last character.
  EXPECT_EQ(stop->getCharPositionInLine() + stop->getStopIndex() - stop->getStartIndex(), 17u);
  EXPECT_EQ(stop->getStopIndex(), 17u);
  EXPECT_EQ(*session.source(), "process where true");
}

TEST(ParseSession, ByteOrderMarkIsSkippedButKeptInTheSource) {
  const std::string text = "\xEF\xBB\xBFprocess where true";
  ParseSession session;
  ASSERT_EQ(session.Parse(text.c_str()), kStatusSuccess) << session.errorText();
  EXPECT_EQ(ShapeOf(session), "(eventFilter process where true)");
  // The indexes are the same as without the mark, because the runtime drops it before it counts.
  // Code that maps them back into source() has to add the three bytes again.
  EXPECT_EQ(session.statement()->getStart()->getStartIndex(), 0u);
  EXPECT_EQ(session.statement()->getStop()->getStopIndex(), 17u);
  EXPECT_EQ(*session.source(), text);

  // Only one mark is skipped: a second one is a character that starts no
  // token.
  ParseSession twice;
  ASSERT_EQ(twice.Parse("\xEF\xBB\xBF\xEF\xBB\xBFprocess where true"),
            kStatusFailedToParseTYQSource);
  // The runtime removes the first mark, so the second one is character 0 and is reported in column
  // 1.
  EXPECT_EQ(FirstLine(twice.errorText()), "Error at line:1,column:1");

  // An error after the mark is placed and excerpted as without it.
  ParseSession failing;
  ASSERT_EQ(failing.Parse("\xEF\xBB\xBFprocess WHERE true"), kStatusFailedToParseTYQSource);
  // "process " takes eight characters, so "WHERE" starts in column 9. It is an error because
  // keywords are matched in lower case only.
  EXPECT_EQ(FirstLine(failing.errorText()), "Error at line:1,column:9");
  EXPECT_EQ(LastLine(failing.errorText()), "process WHERE true");
}

TEST(ParseSession, IllFormedUtf8FailsBeforeAnyToken) {
  // A byte that UTF-8 never uses, an overlong form, an encoded surrogate and a value above
  // U+10FFFF. The last one follows a byte-order mark, which shows that the check also covers the
  // text behind the mark.
  for (const std::string text :
       {"process where \xFF", "process where \"\xC0\xAF\"", "process where \"\xED\xA0\x80\"",
        "\xEF\xBB\xBF\xF4\x90\x80\x80"}) {
    ParseSession session;
    EXPECT_EQ(session.Parse(text.c_str()), kStatusFailedToParseTYQSource);
    // The message has no position, since the check runs on the raw bytes before there is any token
    // to point at.
    EXPECT_EQ(session.errorText(), "UTF-8 string contains an illegal byte sequence");
    // Still null, as the check throws before the lexer and the parser are created.
    EXPECT_EQ(session.parser(), nullptr);
  }
}

TEST(ParseSession, NullTextAndSecondUseFail) {
  ParseSession session;
  // Even a call with no text uses up the session, because Parse marks it used before it looks at
  // its argument. The second call therefore fails with the state error and not with the parse
  // error.
  EXPECT_EQ(session.Parse(nullptr), kStatusFailedToParseTYQSource);
  EXPECT_EQ(session.Parse("process where true"), kStatusInvalidOrUnpermittedStateEncountered);
}

// A text that nests deeper than the bound fails with a positioned message at
// the token that crossed it, instead of running the parser's recursion (or
// its lookahead) off the end of the stack.
struct NestCase {
  std::string name;
  // Must return a text that the nesting scan counts as exactly depth levels; the tests rely on
  // kMaxNestingDepth passing and one more failing. A plain function pointer is enough because the
  // lambdas capture nothing.
  std::string (*build)(size_t depth);
};

std::string Repeat(const std::string& part, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += part;
  return out;
}

// The first entry has to stay the parentheses case: NestingIsBounded uses it by index to compute a
// column.
const NestCase kNestCases[] = {
    {"parentheses",
     [](size_t n) { return "process where " + Repeat("(", n) + "a" + Repeat(")", n); }},
    {"not", [](size_t n) { return "process where " + Repeat("not ", n) + "a"; }},
    {"negation", [](size_t n) { return "process where " + Repeat("-", n) + "a == 1"; }},
    {"calls", [](size_t n) { return "process where " + Repeat("f(", n) + "a" + Repeat(")", n); }},
    {"mixed",
     [](size_t n) {
       // Each "-(" counts as two levels, the sign and the bracket, and an odd n is filled up with
       // one "not". For 101 this gives 50 pairs and one "not", 100 + 1 levels.
       return "process where " + Repeat("-(", n / 2) + Repeat("not ", n % 2) + "a" +
              Repeat(")", n / 2);
     }},
    {"subqueries",
     [](size_t n) {
       // Only the "[" of each round counts. The words between the brackets are neither brackets
       // nor prefix operators, so they set the pending prefix count back to 0.
       return "process where " + Repeat("descendant of [x where ", n) + "true" + Repeat("]", n);
     }},
};

TEST(ParseSession, NestingIsBounded) {
  for (const NestCase& c : kNestCases) {
    SCOPED_TRACE(c.name);
    ParseSession at_bound;
    // The bound itself is allowed: the scan refuses a text only when its level exceeds
    // kMaxNestingDepth.
    EXPECT_EQ(at_bound.Parse(c.build(kMaxNestingDepth).c_str()), kStatusSuccess)
        << at_bound.errorText();
    ParseSession past_bound;
    const std::string text = c.build(kMaxNestingDepth + 1);
    ASSERT_EQ(past_bound.Parse(text.c_str()), kStatusFailedToParseTYQSource);
    EXPECT_NE(past_bound.errorText().find("Query nested too deeply"), std::string::npos)
        << past_bound.errorText();
    // The text is a single line, so the excerpt repeats it in full although the scan stopped
    // partway through.
    EXPECT_EQ(LastLine(past_bound.errorText()), text);
  }
  // The scan stops at the token that crosses the bound: the 101st bracket.
  ParseSession session;
  ASSERT_EQ(session.Parse(kNestCases[0].build(kMaxNestingDepth + 1).c_str()),
            kStatusFailedToParseTYQSource);
  // "process where " is 14 characters long, so the first "(" is in column 15 and the 101st in
  // column 15 + 100 = 115.
  EXPECT_EQ(FirstLine(session.errorText()),
            "Error at line:1,column:" + std::to_string(15 + kMaxNestingDepth));
}

TEST(ParseSession, VeryDeepTextsFailWithoutExhaustingTheStack) {
  const size_t huge = 50000;
  for (const std::string& text :
       {"process where " + Repeat("(", huge) + "a", "process where " + Repeat("not ", huge) + "a",
        "process where " + Repeat("-", huge) + "a", "process where " + Repeat("a + ", huge) + "a",
        "process where " + Repeat("a.b", huge), Repeat("/* ", huge) + "process where true",
        "process where a or " + Repeat("/*/", huge)}) {
    ParseSession session;
    EXPECT_EQ(session.Parse(text.c_str()), kStatusFailedToParseTYQSource) << text.substr(0, 40);
  }
}

// Every "/*" that starts a token makes the lexer consider every way the
// openers after it could nest; their number is bounded.
TEST(ParseSession, CommentOpenersAreBounded) {
  // Gives n openers followed by n closers, so the comment is complete and the number of openers is
  // the only thing that can make the text fail.
  const auto nested = [](size_t n) {
    return "process where /* " + Repeat("/* ", n - 1) + Repeat("*/ ", n) + "true";
  };
  ParseSession at_bound;
  EXPECT_EQ(at_bound.Parse(nested(kMaxCommentOpeners).c_str()), kStatusSuccess)
      << at_bound.errorText();
  EXPECT_EQ(ShapeOf(at_bound), "(eventFilter process where true)");

  ParseSession past_bound;
  ASSERT_EQ(past_bound.Parse(nested(kMaxCommentOpeners + 1).c_str()),
            kStatusFailedToParseTYQSource);
  // The position is where the first comment starts, after the 14 characters of "process where ",
  // and not where the 33rd opener stands.
  EXPECT_EQ(FirstLine(past_bound.errorText()), "Error at line:1,column:15");
  EXPECT_NE(past_bound.errorText().find("Too many comment openers"), std::string::npos);

  // Openers before the first comment, inside strings, do not count; those
  // after it do, wherever they are.
  const std::string strings = "process where a : (" + Repeat("\"/*\", ", 40) + "\"x\") /* c */";
  ParseSession in_strings;
  EXPECT_EQ(in_strings.Parse(strings.c_str()), kStatusSuccess) << in_strings.errorText();
  // Like a lexical error, the refusal counts only when the parser reads that
  // far: here it looks at the comment for the token after "true".
  ParseSession after;
  EXPECT_EQ(after.Parse(("process where true " + Repeat("/* */ ", 40)).c_str()),
            kStatusFailedToParseTYQSource);
}

// Operator chains are loops in the parser but deepen the tree by one level
// per operator, so the tree depth has its own bound.
TEST(ParseSession, TreeDepthIsBounded) {
  // "a or a or ... a": the statement, the query, the filter, the expression,
  // then one level per "or" above the innermost comparison's levels.
  size_t fits = 0;
  // Searches for the longest chain that still parses instead of fixing its length, since the
  // levels around the innermost operand depend on the grammar. If even the first length, 1980,
  // fails, fits stays 0 and the assertion after the loop reports it.
  for (size_t n = kMaxTreeDepth - 20; n < kMaxTreeDepth; ++n) {
    ParseSession session;
    const std::string text = "process where a" + Repeat(" or a", n);
    if (session.Parse(text.c_str()) != kStatusSuccess) break;
    fits = n;
  }
  ASSERT_GT(fits, 0u);
  ParseSession session;
  const std::string text = "process where a" + Repeat(" or a", fits + 1);
  ASSERT_EQ(session.Parse(text.c_str()), kStatusFailedToParseTYQSource);
  // The message is checked too, so that a refusal for some other reason does not pass as the depth
  // bound. It is cut for output because the excerpt holds thousands of characters.
  EXPECT_NE(session.errorText().find("parse tree has more than"), std::string::npos)
      << session.errorText().substr(0, 200);
}

// A text at both bounds parses on a thread with a small stack (the agent's
// threads are far larger), so the bounds leave room for the walks that come
// after the parse.
TEST(ParseSession, TextsAtTheBoundsParseOnASmallStack) {
  // Shared with the small-stack thread by reference. The thread only fills results; they are
  // compared after RunOnSmallStack returns, on the thread that runs the test.
  struct Job {
    std::vector<std::string> texts;
    std::vector<NimboStatus> results;
  } job;
  for (const NestCase& c : kNestCases) job.texts.push_back(c.build(kMaxNestingDepth));
  // 1980 operators, the shortest chain that TreeDepthIsBounded tries, so this is a little under
  // the depth bound and does not depend on the exact limit found there.
  job.texts.push_back("process where a" + Repeat(" or a", kMaxTreeDepth - 20));
  tktest::RunOnSmallStack(
      [&job] {
        for (const std::string& text : job.texts) {
          ParseSession session;
          job.results.push_back(session.Parse(text.c_str()));
        }
      },
      512 * 1024);
  // The expected list has one success for each text, so a missing result fails the comparison just
  // as a wrong status does.
  EXPECT_EQ(job.results, std::vector<NimboStatus>(job.texts.size(), kStatusSuccess));
}

TEST(ParseSession, ParsesOnSeveralThreadsAtOnce) {
  // The last text is incomplete on purpose, so that the error path runs at the same time as
  // successful parses.
  const std::vector<std::string> texts = {
      "process where process.parent.name == \"cmd.exe\"",
      "sequence by process.entity_id [process where true] [file where file.size > 10]",
      "file where file.path like~ \"C:\\\\Windows\\\\*\" and not file.name : \"x\"",
      "process where a ==",
  };
  std::vector<std::thread> threads;
  // Sized before any thread starts: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed. Four threads work on each text, since slot t uses text t %
  // 4.
  std::vector<std::string> shapes(texts.size() * 4);
  for (size_t t = 0; t < shapes.size(); ++t) {
    // t is captured by value because the loop changes it while the threads run; everything else is
    // shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      // Each round overwrites the slot, so the comparison sees the result of the last round. The
      // rounds before it keep the threads overlapping in the shared grammar data.
      for (int round = 0; round < 20; ++round) {
        ParseSession session;
        if (session.Parse(texts[t % texts.size()].c_str()) == kStatusSuccess) {
          shapes[t] = ShapeOf(session);
        } else {
          shapes[t] = FirstLine(session.errorText());
        }
      }
    });
  }
  // All threads must be joined before shapes is read, and also before the vector of threads is
  // destroyed, as destroying a joinable thread terminates the program.
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < shapes.size(); ++t) {
    ParseSession alone;
    // The expected result comes from a parse with no other thread running, so the test needs no
    // fixed shapes.
    const std::string expected = alone.Parse(texts[t % texts.size()].c_str()) == kStatusSuccess
                                     ? ShapeOf(alone)
                                     : FirstLine(alone.errorText());
    EXPECT_EQ(shapes[t], expected);
  }
}

TEST(CustomListener, PredictionReportsEndTheParseWithTheirRange) {
  // The reports are called directly with made-up ranges, so the test does not depend on finding a
  // query text that triggers them.
  CustomListener listener(std::make_shared<const std::string>("x"));
  // A decision of the real grammar: the reports are given one.
  antlr4::ANTLRInputStream input("");
  TyqLexer lexer(&input);
  antlr4::CommonTokenStream tokens(&lexer);
  TyqParser parser(&tokens);
  // The report methods take a DFA by reference, so a real one is borrowed from the parser, which
  // is never run here.
  antlr4::dfa::DFA* dfa =
      &parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->decisionToDFA[0];
  antlrcpp::BitSet alts;
  try {
    listener.reportAttemptingFullContext(nullptr, *dfa, 3, 7, alts, nullptr);
    // Reached only if the report returned. It has to throw, since that is what ends the parse and
    // keeps full-context prediction out.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reportAttemptingFullContext: start=3, stop=7");
  }
  try {
    listener.reportAmbiguity(nullptr, *dfa, 0, 12, true, alts, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reportAmbiguity: start=0, stop=12");
  }
  try {
    listener.reportContextSensitivity(nullptr, *dfa, 5, 5, 1, nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "reportContextSensitivity: start=5, stop=5");
  }
  try {
    listener.syntaxError(nullptr, nullptr, 4, 2, "boom", nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The line is printed as given and the column one higher, 2 becoming 3, because the runtime
    // counts lines from 1 and columns from 0.
    EXPECT_STREQ(e.what(), "Unknown error at line:4,column:3\nboom");
  }
}

TEST(ErrorText, ExcerptCoversTheLinesOfThePosition) {
  const std::string two_lines = "a == 1 and\nb == 1";
  ErrorPosition position;
  // Lines and columns count from 0 here and are printed from 1. The first line takes indexes 0 to
  // 9 and its line break 10, so "b == 1" covers 11 to 16.
  position.startLine = position.endLine = 1;
  position.startIndex = 11;
  position.endIndex = 16;
  position.endColumn = 5;
  EXPECT_EQ(FormatErrorText(two_lines, position, "msg"), "Error at line:2,column:1\nmsg\nb == 1");
  // An end past the text prints to its end; a start on the first line of a
  // range that spans two lines prints both.
  position.startLine = 0;
  position.startColumn = 2;
  position.startIndex = 2;
  // The text has 17 characters, so 99 stands for its end. endLine is still 1 from above, which
  // makes the range span both lines.
  position.endIndex = 99;
  EXPECT_EQ(FormatErrorText(two_lines, position, "m"), "Error at line:1,column:3\nm\n" + two_lines);
  // The header comes from the position alone, so it is the same for an empty text, and just the
  // excerpt is empty.
  EXPECT_EQ(FormatErrorText("", position, "m"), "Error at line:1,column:3\nm\n");
  // The mark's three bytes are skipped without being counted and the first character takes two, so
  // character 1 starts at byte 5. An index past the end, as in the next check, gives the size of
  // the text.
  EXPECT_EQ(CodePointToByteOffset("\xEF\xBB\xBF\xC3\xA9x", 1), 5u);
  EXPECT_EQ(CodePointToByteOffset("ab", 7), 2u);
}

// The recognizers report the grammar they were generated from.
TEST(TyqParser, ReportsItsGrammar) {
  // A parse is needed even though only names are read, because parser() is null until Parse has
  // created it.
  ParseSession session;
  ASSERT_EQ(session.Parse("process where true"), kStatusSuccess);
  const std::vector<std::string>& rules = session.parser()->getRuleNames();
  // Fatal, so that the indexes up to 29 below stay in range. The order matters as well: a
  // context's rule index is its place in this list.
  ASSERT_EQ(rules.size(), 30u);
  EXPECT_EQ(rules[0], "singleStatement");
  EXPECT_EQ(rules[2], "statement");
  EXPECT_EQ(rules[14], "booleanExpression");
  EXPECT_EQ(rules[16], "operatorExpression");
  EXPECT_EQ(rules[24], "qualifiedName");
  EXPECT_EQ(rules[29], "eventValue");
  EXPECT_EQ(session.parser()->getGrammarFileName(), "Tyq.g4");
  EXPECT_EQ(session.parser()->getVocabulary().getSymbolicName(TyqParser::WS), "WS");
  // A token with one fixed spelling is displayed as that spelling in quotes; IDENTIFIER has none,
  // so its symbolic name is used. Syntax error messages show tokens in this form.
  EXPECT_EQ(session.parser()->getVocabulary().getDisplayName(TyqParser::WHERE), "'where'");
  EXPECT_EQ(session.parser()->getVocabulary().getDisplayName(TyqParser::IDENTIFIER), "IDENTIFIER");
}

// The labelled alternatives give the context classes the tree walk tells
// apart, with their label fields.
TEST(TyqParser, LabelledAlternativesAndFields) {
  ParseSession session;
  ASSERT_EQ(session.Parse("sequence with maxspan=5m by host.id [a where x not in~ (1, y) or "
                          "not b] [b where a.b[0].c == 1]"),
            kStatusSuccess)
      << session.errorText();
  auto* sequence = session.statement()->query()->sequence();
  ASSERT_NE(sequence, nullptr);
  // The grammar has one field for each place of the keys. They follow the parameters here, so
  // byAfterWith is set and by stays null; a tree walk has to look at both.
  EXPECT_EQ(sequence->by, nullptr);
  ASSERT_NE(sequence->byAfterWith, nullptr);
  EXPECT_EQ(sequence->until, nullptr);
  ASSERT_EQ(sequence->sequenceTerm().size(), 2u);

  auto* first = sequence->sequenceTerm(0)->subquery()->eventFilter();
  EXPECT_EQ(first->event->getText(), "a");
  // "or" binds more loosely than the other operators in the first filter, so it is the root, with
  // the set test on its left and "not b" on its right.
  auto* top =
      dynamic_cast<TyqParser::LogicalBinaryContext*>(first->expression()->booleanExpression());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->op->getType(), TyqParser::OR);
  ASSERT_NE(dynamic_cast<TyqParser::LogicalNotContext*>(top->right), nullptr);
  auto* left = dynamic_cast<TyqParser::BooleanDefaultContext*>(top->left);
  ASSERT_NE(left, nullptr);
  // "x not in~ (1, y)" lies below two default alternatives, which only pass one child through: the
  // boolean level and then the value level.
  auto* in_set = dynamic_cast<TyqParser::InSetContext*>(
      dynamic_cast<TyqParser::ValueExpressionDefaultContext*>(left->valueExpression())
          ->operatorExpression());
  ASSERT_NE(in_set, nullptr);
  // Negation is an optional token of the same context, not a LogicalNot around it, so a walk that
  // skips NOT() would read "not in~" as "in~".
  EXPECT_NE(in_set->NOT(), nullptr);
  EXPECT_EQ(in_set->op->getType(), TyqParser::IN_I);
  EXPECT_EQ(in_set->expression().size(), 2u);

  auto* second = sequence->sequenceTerm(1)->subquery()->eventFilter();
  auto* comparison = dynamic_cast<TyqParser::ComparisonContext*>(
      dynamic_cast<TyqParser::BooleanDefaultContext*>(second->expression()->booleanExpression())
          ->valueExpression());
  ASSERT_NE(comparison, nullptr);
  // The comparison's op is a context of its own, so it is asked for its EQ token, whereas the op
  // of "or" and "in~" above is a token with a type.
  EXPECT_NE(comparison->op->EQ(), nullptr);
  auto* name = dynamic_cast<TyqParser::DereferenceContext*>(
                   dynamic_cast<TyqParser::OperatorExpressionDefaultContext*>(comparison->left)
                       ->primaryExpression())
                   ->qualifiedName();
  // Paths nest to the left, so the last step is outermost: for a.b[0].c the root is ".c", its base
  // is "[0]" and the base of that is "a.b".
  auto* attribute = dynamic_cast<TyqParser::AttributeContext*>(name);
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(attribute->field->getText(), "c");
  auto* index = dynamic_cast<TyqParser::ArrayIndexContext*>(attribute->base);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->index->getText(), "0");
  EXPECT_NE(dynamic_cast<TyqParser::AttributeContext*>(index->base), nullptr);
  // Labelled alternatives share the index of their rule, so getRuleIndex cannot tell an
  // ArrayIndexContext from an AttributeContext; only the class can, which is why the walk uses
  // dynamic_cast.
  EXPECT_EQ(index->getRuleIndex(), TyqParser::RuleQualifiedName);
}

}  // namespace
}  // namespace TyqLib::Parser
