// The parser driver: rule texts become syntax trees or fail with -236 and
// a positioned message in the debug log; and the whole road of a rule,
// text to syntax tree to compiled query, evaluated on fixture events.
#include "tyq/parser/parser.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "tyq/ast/operators/sequence.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/parser/antlr_visitor.h"
#include "tyq/parser/parse_session.h"
#include "tyq/parser/small_stack_test_util.h"
#include "tyq/parser/tree_print_test_util.h"
#include "tyq/vm/compiled_filter.h"

namespace TyqLib::Parser {
namespace {

// The debug lines written while a test runs.
std::mutex& LinesMutex() {
  // Guards DebugLines, since DebugSink runs on whichever thread is logging. A function-local
  // static is initialized thread-safely on first use.
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& DebugLines() {
  static std::vector<std::string> lines;
  return lines;
}
// Being a plain function, the sink has to keep its lines in static state. vsnprintf cuts a line at
// 8191 characters, so a message compared in full must fit in that.
void DebugSink(unsigned level, const char*, unsigned, const char* format, va_list args) {
  if (level != kLogDebug || format == nullptr) return;
  char buffer[8192];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> lock(LinesMutex());
  DebugLines().push_back(buffer);
}

class ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is static and outlives each fixture, so without this clear LastMessage could return
    // a line from an earlier test.
    DebugLines().clear();
    Logging::AddSink(kLogDebug, DebugSink);
  }
  void TearDown() override { (void)Logging::RemoveSink(DebugSink, 0); }

  // The last debug line without its "unit:line " prefix.
  static std::string LastMessage() {
    std::lock_guard<std::mutex> lock(LinesMutex());
    if (DebugLines().empty()) return "";
    const std::string& line = DebugLines().back();
    // Cuts at the first blank only, so blanks inside the message survive: "Parser:7 Error at
    // line:1" gives "Error at line:1". A line without a blank comes back whole.
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? line : line.substr(blank + 1);
  }
};

struct DriverCase {
  std::string text;
  // The tree print; for a failure, the message logged (its first line and
  // last line, the header and the excerpt, joined by "|").
  std::string expected;
  bool parses = true;
};

// Drops the middle of a message: "H\nM\nX" becomes "H|X". For an empty source nothing follows the
// last newline, so the result ends in "|". Without a newline, find gives npos and rfind + 1 wraps
// to 0, so the whole message stands on both sides.
std::string HeaderAndExcerpt(const std::string& message) {
  return message.substr(0, message.find('\n')) + "|" + message.substr(message.rfind('\n') + 1);
}

// Columns count from 1 and by character, not byte: in the last row the string "\q" starts at
// column 14, though the two-byte letter before it would make that 15 in bytes. The rows ending in
// ")" and "garbage" show that such tokens after a complete statement are ignored, while "#" in the
// same place fails at column 20.
TEST_F(ParserTest, TextsBecomeTreesOrFailWithTheirPositionedMessage) {
  const DriverCase cases[] = {
      {"process where true", "EventFilter[process](Boolean(true))"},
      {"\xEF\xBB\xBFprocess where true", "EventFilter[process](Boolean(true))"},
      {"process where true )", "EventFilter[process](Boolean(true))"},
      {"process where true garbage", "EventFilter[process](Boolean(true))"},
      {"process where process.pid == 4 and process.name != null",
       "EventFilter[process](And(Equal(Attribute(TopLevelField(process), pid), "
       "UnsignedInteger(4)), NullToBoolean<43, 45>(Attribute(TopLevelField(process), name))))"},
      {"process where true #", "Error at line:1,column:20|process where true #", false},
      {"", "Error at line:1,column:1|", false},
      {"process where\n  a == == 1", "Error at line:2,column:8|  a == == 1", false},
      // The visitor's errors carry the position of the construct.
      {"process where true | head 5", "Error at line:1,column:1|process where true | head 5",
       false},
      {"sequence with maxspan=5min\n  [a where true] [b where true]",
       "Error at line:1,column:23|sequence with maxspan=5min", false},
      {"process where a ==\n \"\xC3\xA9\" or b == \"\\q\"",
       "Error at line:2,column:14| \"\xC3\xA9\" or b == \"\\q\"", false},
  };
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.text);
    DebugLines().clear();
    std::shared_ptr<Ast::Query> root;
    const NimboStatus status = Parse(c.text.c_str(), root);
    if (c.parses) {
      ASSERT_EQ(status, kStatusSuccess) << LastMessage();
      EXPECT_EQ(tktest::TreePrint(root.get()), c.expected);
    } else {
      ASSERT_EQ(status, kStatusFailedToParseTYQSource);
      EXPECT_EQ(root, nullptr);
      EXPECT_EQ(HeaderAndExcerpt(LastMessage()), c.expected) << LastMessage();
    }
  }
}

// Compares whole messages, including the middle line that HeaderAndExcerpt drops. Time units are
// case-sensitive: 5M is refused here, while maxspan=5m is accepted in
// SequencesAndAncestryChecksCompile.
TEST_F(ParserTest, RejectedConstructsLogTheirMessageBetweenHeaderAndExcerpt) {
  std::shared_ptr<Ast::Query> root;
  ASSERT_EQ(Parse("sequence with maxspan=5M [a where true] [b where true]", root),
            kStatusFailedToParseTYQSource);
  EXPECT_EQ(LastMessage(),
            "Error at line:1,column:23\nInvalid time unit: M\n"
            "sequence with maxspan=5M [a where true] [b where true]");
  // Text that is not UTF-8 fails before any token is read.
  ASSERT_EQ(Parse("process where \xFF", root), kStatusFailedToParseTYQSource);
  EXPECT_EQ(LastMessage(), "UTF-8 string contains an illegal byte sequence");
  EXPECT_EQ(root, nullptr);
  // A caller's root is left untouched by a failure.
  ASSERT_EQ(Parse("process where true", root), kStatusSuccess);
  // The second reference keeps the first tree alive, so a newly allocated tree could not reuse its
  // address and pass the comparison by chance.
  const std::shared_ptr<Ast::Query> kept = root;
  EXPECT_EQ(Parse("process where", root), kStatusFailedToParseTYQSource);
  EXPECT_EQ(root, kept);
}

// Stored positions count from 0 and the end is inclusive: "process where true" has 18 characters,
// so it ends at column and index 17. A byte-order mark does not shift them, although the shared
// source still contains it.
TEST_F(ParserTest, TheRootCarriesItsPositionAndTheSharedText) {
  for (const std::string text : {"process where true", "\xEF\xBB\xBFprocess where true"}) {
    std::shared_ptr<Ast::Query> root;
    ASSERT_EQ(Parse(text.c_str(), root), kStatusSuccess);
    const Ast::Location& location = root->location;
    EXPECT_EQ(location.startLine, 0u);
    EXPECT_EQ(location.startColumn, 0u);
    EXPECT_EQ(location.startIndex, 0u);
    EXPECT_EQ(location.endLine, 0u);
    EXPECT_EQ(location.endColumn, 17u);
    EXPECT_EQ(location.endIndex, 17u);
    ASSERT_NE(location.source, nullptr);
    EXPECT_EQ(*location.source, text);
    auto* filter = dynamic_cast<Ast::EventFilter*>(root.get());
    ASSERT_NE(filter, nullptr);
    // Compares pointers, not text: the root and its condition must share one source string, not
    // hold equal copies.
    EXPECT_EQ(filter->condition->location.source, location.source);
  }
}

TEST_F(ParserTest, ParsesOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 50;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < kTexts; ++i) {
        const std::string name = "p" + std::to_string(t) + "_" + std::to_string(i);
        // Thread t indents its text by t blanks, so a correct tree starts at column t; for thread
        // 3 that is column 3. The name built from t and i ties the tree to its own text.
        const std::string text = std::string(t, ' ') + "process where process.name == \"" + name +
                                 "\" and process.pid > " + std::to_string(i);
        std::shared_ptr<Ast::Query> root;
        // A failure skips the increment instead of asserting, so it shows up as a count below
        // kTexts once the threads are joined.
        if (Parse(text.c_str(), root) != kStatusSuccess) continue;
        auto* filter = dynamic_cast<Ast::EventFilter*>(root.get());
        if (filter == nullptr || filter->location.startColumn != static_cast<uint64_t>(t)) {
          continue;
        }
        if (tktest::TreePrint(root.get()).find(name) != std::string::npos) ++good[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(kThreads, kTexts));
}

// The road of a rule as the engine takes it: text, resolve against the
// event schema, compile on the rule's tracker, evaluate.
struct RoadCase {
  std::string text;
  // Status expected from Resolve. Unless it is success, the match flags below are not read, so
  // such rows leave them out.
  NimboStatus resolveStatus = kStatusSuccess;
  bool matchesCmd = false;       // on the cmd.exe event (pid 42)
  bool matchesExplorer = false;  // on the explorer.exe event (pid 7)
};

// The arithmetic rows depend on the pids and names. length("cmd.exe") + -1 is 7 - 1 = 6 and
// matches, while explorer.exe gives 11. Pid 7 satisfies both pid * 2 == 14 and pid % 6 == 1. Pid
// 42 makes the divisor pid - 42 zero, and the row expects no match with a success status, not an
// error. The args rows show that comparing an array succeeds when one element is equal.
TEST_F(ParserTest, RuleTextsCompileAndMatchFixtureEvents) {
  const Types::TypeSchema schema = tktest::TestSchema();
  const RoadCase cases[] = {
      {"process where process.name == \"cmd.exe\"", kStatusSuccess, true, false},
      {"process where process.pid > 10 and process.parent.name == \"explorer.exe\"", kStatusSuccess,
       true, false},
      {"process where process.pid in (7, 42) and not process.exit_code >= 0", kStatusSuccess, true,
       true},
      {"process where process.args[1] == \"whoami\"", kStatusSuccess, true, true},
      {"process where process.args == \"/c\"", kStatusSuccess, true, true},
      {"process where process.ports == 443 or process.pid * 2 == 14", kStatusSuccess, true, true},
      {"process where process.name != null and process.user == null",
       kStatusSemanticErrorInTYQSource},
      {"process where startswith~(process.name, \"CMD\")", kStatusSuccess, true, false},
      {"process where length(process.name) + -1 == 6", kStatusSuccess, true, false},
      {"process where 10 / (process.pid - 42) == 1 or process.pid % 6 == 1", kStatusSuccess, false,
       true},
      {"any where process.name in~ (\"CMD.EXE\", \"x\")", kStatusSuccess, true, false},
      {"file where file.size > 1", kStatusSuccess, false, false},
      {"process where process.name : \"CMD*\" and process.args like (\"/c\", \"-x\")",
       kStatusSuccess, true, false},
      {"process where process.parent.name like~ \"*PLORER.exe\"", kStatusSuccess, true, true},
      {"process where process.name regex~ \"ex.*e\" or process.args regex \"who.mi\"",
       kStatusSuccess, true, true},
      {"process where process.name like 1", kStatusSemanticErrorInTYQSource},
      {"process where nosuchfunction(process.name)", kStatusSemanticErrorInTYQSource},
      {"process where process.name", kStatusSemanticErrorInTYQSource},
      {"process where process.args", kStatusSemanticErrorInTYQSource},
      {"nosuchtype where true", kStatusSemanticErrorInTYQSource},
  };
  const auto cmd = tktest::ProcessEvent("cmd.exe", 42);
  const auto explorer = tktest::ProcessEvent("explorer.exe", 7);
  for (const RoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::shared_ptr<Ast::Query> root;
    // Parsing must succeed even for the semantic-error rows: an unknown function, an unknown event
    // type or a non-boolean condition is reported by Resolve, which has the schema.
    ASSERT_EQ(Parse(c.text.c_str(), root), kStatusSuccess) << LastMessage();
    ASSERT_EQ(root->Resolve(schema), c.resolveStatus) << LastMessage();
    if (c.resolveStatus != kStatusSuccess) continue;
    Mem::MemoryTracker engine;
    Mem::MemoryTracker rule(&engine);
    // Declared after both trackers, so it is destroyed before them and the query is released while
    // the tracker it was compiled on still exists.
    std::shared_ptr<CompiledQuery> compiled;
    ASSERT_EQ(root->Compile(&rule, compiled), kStatusSuccess);
    ASSERT_NE(compiled, nullptr);
    for (const auto& [event, expected] :
         {std::pair{cmd, c.matchesCmd}, std::pair{explorer, c.matchesExplorer}}) {
      // Starts as the opposite of the expected value, so an Evaluate that succeeds without writing
      // matched fails the check.
      bool matched = !expected;
      RuleMatch match;
      ASSERT_EQ(compiled->Evaluate(event, matched, match), kStatusSuccess);
      EXPECT_EQ(matched, expected) << event->pid;
    }
  }
}

// A pattern the regular-expression translation rejects fails the compile
// with the regex error, not the parse.
TEST_F(ParserTest, ARejectedPatternFailsTheCompileWithTheRegexError) {
  // The second pattern asks for at least 2 and at most 1 repetitions, an impossible range. Resolve
  // still has to succeed, because the bad pattern surfaces at Compile.
  const Types::TypeSchema schema = tktest::TestSchema();
  for (const std::string text : {"process where process.args regex~ \"(vbs|j] x)$\"",
                                 "process where process.name regex \"a{2,1}\""}) {
    SCOPED_TRACE(text);
    std::shared_ptr<Ast::Query> root;
    ASSERT_EQ(Parse(text.c_str(), root), kStatusSuccess);
    ASSERT_EQ(root->Resolve(schema), kStatusSuccess);
    Mem::MemoryTracker rule;
    std::shared_ptr<CompiledQuery> compiled;
    EXPECT_EQ(root->Compile(&rule, compiled), kStatusErrorWithTYQRegex);
    EXPECT_EQ(compiled, nullptr);
  }
}

TEST_F(ParserTest, SequencesAndAncestryChecksCompile) {
  // The texts cover a join key with maxspan and until, a step alias used by a later step, a
  // repeated step, and ancestry filters. Nothing is evaluated; each text only has to compile.
  const Types::TypeSchema schema = tktest::TestSchema();
  for (const std::string text : {
           "sequence by process.pid with maxspan=5m [process where process.name == \"a\"] "
           "[file where file.size > 10] until [process where process.pid == 1]",
           "sequence [process where true] as first [file where file.name == first.process.name]",
           "sequence [authentication where user.name == \"x\"] with runs=3 "
           "[session where true]",
           "process where descendant of [process where process.name == \"explorer.exe\"] and "
           "not child of [process where process.pid == 1]",
       }) {
    SCOPED_TRACE(text);
    std::shared_ptr<Ast::Query> root;
    ASSERT_EQ(Parse(text.c_str(), root), kStatusSuccess) << LastMessage();
    ASSERT_EQ(root->Resolve(schema), kStatusSuccess) << LastMessage();
    Mem::MemoryTracker rule;
    std::shared_ptr<CompiledQuery> compiled;
    ASSERT_EQ(root->Compile(&rule, compiled), kStatusSuccess);
    EXPECT_NE(compiled, nullptr);
  }
}

// The deepest rules the bounds let through parse, resolve, compile, evaluate
// and are released on a thread with a small stack (the agent's threads are
// far larger), so no pass over a syntax tree can run out of stack either.
TEST_F(ParserTest, RulesAtTheBoundsCompileOnASmallStack) {
  struct Job {
    std::vector<std::string> texts;
    std::vector<NimboStatus> results;
  } job;
  std::string sum = "process.pid";
  // Starting at 3 appends kMaxExpressionDepth - 3 additions; a bound of 10 would give 7. That
  // leaves room under the bound for levels that are not additions, such as the comparison.
  for (uint64_t i = 3; i < kMaxExpressionDepth; ++i) sum += " + 1";
  job.texts.push_back("process where " + sum + " > 0");
  // Matches only when the pid is 1 or lies from 3 to kMaxExpressionDepth - 1, so the fixture's
  // default pid has to be one of these.
  std::string ors = "process.pid == 1";
  for (uint64_t i = 3; i < kMaxExpressionDepth; ++i)
    ors += " or process.pid == " + std::to_string(i);
  job.texts.push_back("process where " + ors);
  // Repeated negation leaves either the pid or its negative, so != 0 holds for a nonzero pid
  // whether the number of "-(" is odd or even.
  std::string nested = "process.pid";
  // Each "-(" counts twice: a prefix operator and a bracket.
  for (uint64_t i = 0; i < kMaxNestingDepth / 2; ++i) nested = "-(" + nested + ")";
  job.texts.push_back("process where " + nested + " != 0");
  tktest::RunOnSmallStack([&job] {
    const Types::TypeSchema schema = tktest::TestSchema();
    const auto event = tktest::ProcessEvent();
    for (const std::string& text : job.texts) {
      // Declared inside the loop, so the tree, the tracker and the compiled query are destroyed on
      // this thread before the next text, which puts their release under the small stack too.
      std::shared_ptr<Ast::Query> root;
      NimboStatus status = Parse(text.c_str(), root);
      if (status == kStatusSuccess) status = root->Resolve(schema);
      Mem::MemoryTracker rule;
      std::shared_ptr<CompiledQuery> compiled;
      if (status == kStatusSuccess) status = root->Compile(&rule, compiled);
      bool matched = false;
      RuleMatch match;
      if (status == kStatusSuccess) status = compiled->Evaluate(event, matched, match);
      // A rule that runs but does not match is recorded as a failure status, since results holds
      // nothing but statuses.
      if (status == kStatusSuccess && !matched) status = kStatusNotEqual;
      job.results.push_back(status);
    }
  });
  EXPECT_EQ(job.results, std::vector<NimboStatus>(job.texts.size(), kStatusSuccess));
}

}  // namespace
}  // namespace TyqLib::Parser
