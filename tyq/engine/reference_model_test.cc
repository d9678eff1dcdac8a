// Compares the engine with an independent model (testdata/reference_model.py)
// on seeded random event streams: sequences with and without join keys,
// maximum spans and until queries, and the three lineage checks over
// random process lifecycles.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tyq/engine/engine_test_util.h"
#include "tyq/engine/environment.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

// Spec draws from the first two types only, while events draw from all three, so authentication
// events are noise that no generated term names.
const char* const kTypes[] = {"process", "file", "authentication"};
const char* const kNames[] = {"A", "B", "C"};

// Returns "type:name", the short form the model reads. With any_name the pick runs from 0 to 3 and
// 3 gives "*", so a type draw of 1 and a pick of 3 give "file:*"; without it the wildcard cannot
// occur.
std::string Spec(std::mt19937_64& random, bool any_name) {
  const char* type = kTypes[random() % 2];
  const uint64_t pick = random() % (any_name ? 4 : 3);
  return std::string(type) + ":" + (pick == 3 ? "*" : kNames[pick]);
}

// Turns the short form into a query term: "file:B" becomes [file where process.name == "B"], and a
// "*" becomes a condition that holds for every event of the type.
std::string TermText(const std::string& spec) {
  const size_t colon = spec.find(':');
  const std::string type = spec.substr(0, colon);
  const std::string name = spec.substr(colon + 1);
  if (name == "*") return "[" + type + " where true]";
  return "[" + type + " where process.name == \"" + name + "\"]";
}

// One rule in two notations. Both have to come from the same draws, or engine and model would run
// different rules.
struct RuleCase {
  std::string line;  // for the model
  std::string text;  // for the engine
};

RuleCase RandomSequence(std::mt19937_64& random) {
  const bool by_pid = random() % 3 != 0;
  // Zero means no maximum span: the model's line still carries the 0, but the engine's text leaves
  // the clause out. Otherwise the span is 1 to 4 ms.
  const uint64_t span_ms = random() % 3 == 0 ? 1 + random() % 4 : 0;
  const bool with_until = random() % 3 == 0;
  const size_t terms = 2 + random() % 3;
  RuleCase rule;
  // The model takes the span in event ticks, 10000 to the millisecond: a span of 3 gives 30000
  // here and "maxspan=3ms" in the text.
  rule.line = std::string("rule seq ") + (by_pid ? "pid " : "none ") +
              std::to_string(span_ms * 10000) + " ";
  rule.text = "sequence";
  if (by_pid) rule.text += " by process.pid";
  if (span_ms != 0) rule.text += " with maxspan=" + std::to_string(span_ms) + "ms";
  // The model's line has a fixed place for the until term, ahead of the sequence terms, so "-"
  // fills it when there is none. The query text puts the clause last instead.
  std::string until = "-";
  if (with_until) until = Spec(random, false);
  rule.line += until;
  for (size_t i = 0; i < terms; ++i) {
    const std::string spec = Spec(random, true);
    rule.line += " " + spec;
    rule.text += " " + TermText(spec);
  }
  if (with_until) rule.text += " until " + TermText(until);
  return rule;
}

RuleCase RandomLineage(std::mt19937_64& random) {
  const char* const kinds[] = {"child", "descendant", "event"};
  const char* kind = kinds[random() % 3];
  const std::string spec = Spec(random, true);
  return RuleCase{std::string("rule anc ") + kind + " " + spec,
                  std::string("process where ") + kind + " of " + TermText(spec)};
}

class ReferenceModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string, and it holds
    // the real path afterwards.
    std::string pattern = ::testing::TempDir() + "/tyq_model_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs one seeded stream through the engine and the model and compares.
  void CompareStream(uint64_t seed, bool lineage) {
    // One generator feeds the rules and then the events, so a seed reproduces its whole stream. A
    // draw added or moved anywhere changes everything after it.
    std::mt19937_64 random(seed);
    // Declared before the environment, so it is also destroyed after it.
    winemu::ScopedManualClock clock;
    Environment environment(tktest::TestSchema());
    std::ostringstream input;
    const size_t rule_count = 1 + random() % 3;
    for (size_t i = 0; i < rule_count; ++i) {
      const RuleCase rule = lineage ? RandomLineage(random) : RandomSequence(random);
      ASSERT_EQ(environment.AddRule(rule.text, std::to_string(i), std::to_string(i)),
                kStatusSuccess)
          << rule.text;
      input << rule.line << "\n";
    }
    std::ostringstream engine;
    uint64_t timestamp = 100000;
    const size_t events = 20 + random() % 40;
    for (size_t index = 0; index < events; ++index) {
      const char* type = kTypes[random() % 3];
      const char* name = kNames[random() % 3];
      // One event in eight has pid 0. The others share 3 pids for sequences or 6 for lineage, few
      // enough for events to meet in joins and family trees often. The parent pid may equal the
      // pid or name a process not seen yet.
      const uint64_t pid = random() % 8 == 0 ? 0 : 1 + random() % (lineage ? 6 : 3);
      const uint64_t ppid = random() % 7;
      const auto kind = static_cast<ProcessEventKind>(random() % 6);
      // Steps of 5000 ticks meet the spans (multiples of 10000) exactly.
      timestamp += 5000 * (random() % 4);
      // Now and then time runs backwards by up to 25000 ticks. The minimum keeps the unsigned
      // value from wrapping: 10000 goes to 0, not below.
      if (random() % 10 == 0) timestamp -= std::min<uint64_t>(timestamp, 25000);
      auto event = tktest::EngineEvent(type, name, pid, ppid, kind);
      event->timestamp = timestamp;
      input << "event " << type << " " << name << " " << pid << " " << ppid << " "
            << static_cast<int>(kind) << " " << timestamp << "\n";
      // The events stay alive so that their addresses name them.
      positions_[event.get()] = index;
      held_.push_back(event);
      std::vector<RuleMatch> matches;
      environment.Ingest(event, matches);
      for (const RuleMatch& match : matches) {
        // A line holds the index of the event just ingested, the rule's id and the indices of the
        // matched events, such as "7 0 2 5 7". The order of matches counts too, since the outputs
        // are compared line by line.
        engine_ << index << " " << match.uuid;
        for (const auto& held : match.events) engine_ << " " << positions_.at(held.event.get());
        engine_ << "\n";
      }
    }
    input_ << "case\n" << input.str();
    // The pointers in positions_ mean nothing once held_ lets the events go, so both are emptied
    // before the next stream.
    positions_.clear();
    held_.clear();
  }

  // Runs the model over every stream added and compares its lines with the
  // engine's, stream by stream.
  void CompareWithModel() {
    const std::string case_path = dir_ + "/cases.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // model opens it.
    std::ofstream(case_path) << input_.str();
    const std::string command = "python3 " + std::string(TK_SOURCE_ROOT) +
                                "/tyq/engine/testdata/reference_model.py < " + case_path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string model;
    char buffer[4096];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) model.append(buffer, read);
    // The pipe is read to its end first, so the model cannot block on a full pipe. A model that
    // exits with an error fails here, before its output is compared.
    ASSERT_EQ(pclose(pipe), 0);
    std::istringstream engine_lines(engine_.str()), model_lines(model);
    std::string engine_line, model_line;
    size_t line = 0;
    while (true) {
      // Both streams advance in every round. If one runs out first, its side becomes "<end>" and
      // the comparison fails instead of stopping at the shorter output.
      const bool more_engine = static_cast<bool>(std::getline(engine_lines, engine_line));
      const bool more_model = static_cast<bool>(std::getline(model_lines, model_line));
      if (!more_engine && !more_model) break;
      ++line;
      ASSERT_EQ(more_engine ? engine_line : "<end>", more_model ? model_line : "<end>")
          << "output line " << line;
    }
    EXPECT_GT(line, 1000u);
  }

  void RunSeeds(bool lineage) {
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
      engine_ << "case " << seed << "\n";
      CompareStream(seed, lineage);
      // A fatal assertion returns only from CompareStream, so the loop has to look for it and stop
      // before the model runs on incomplete input.
      if (HasFatalFailure()) return;
    }
    CompareWithModel();
  }

  std::string dir_;
  std::ostringstream input_;
  std::ostringstream engine_;
  std::map<const RuleEvent*, size_t> positions_;
  std::vector<std::shared_ptr<RuleEvent>> held_;
};

TEST_F(ReferenceModelTest, SequencesAgreeWithTheModel) { RunSeeds(false); }

TEST_F(ReferenceModelTest, LineageChecksAgreeWithTheModel) { RunSeeds(true); }

}  // namespace
}  // namespace TyqLib
