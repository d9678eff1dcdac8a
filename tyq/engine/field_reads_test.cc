/*
 * Checks the field paths that rules are found to read, and that a document cut down to those paths
 * gives the same number of matches as the full one. Path sets are first tested alone, then taken
 * from an environment after rules are added to it, and last collected straight from a query tree
 * built in code. For the matching check, a pruned copy of each event goes to one environment and
 * the full event to another holding the same rule. The helpers use the same path test that is
 * being checked, so a path missing from a rule's reads removes its value from the cut document.
 */
#include "tyq/event/field_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/query.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/ast/read_paths.h"
#include "tyq/engine/engine_test_util.h"
#include "tyq/engine/environment.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

FieldReads Of(std::vector<std::string> paths) {
  FieldReads reads;
  for (const std::string& path : paths) reads.Add(path);
  return reads;
}

// The document with only the values `reads` reaches; objects stay, as the
// event conversion writes them.
DataElement Pruned(const DataElement& value, const FieldReads& reads, const std::string& path) {
  // Reached only when the root itself is no object, since the recursion below enters objects
  // alone; such a root comes back uncut.
  if (value.kind() != kDataObject) return value;
  std::vector<DataEntry> kept;
  for (const DataEntry& entry : value.AsObject()) {
    // Reads are full dotted paths, so the prefix grows with the depth: "process", then
    // "process.parent", then "process.parent.pid".
    const std::string inner = path.empty() ? entry.name : path + "." + entry.name;
    if (entry.value.kind() == kDataObject) {
      // An object is kept even if every value in it is cut, leaving an empty object rather than a
      // missing field.
      kept.push_back({entry.name, Pruned(entry.value, reads, inner)});
    } else if (reads.Reads(inner)) {
      // An array counts as one value here: it is kept whole or dropped whole, never cut inside its
      // elements.
      kept.push_back({entry.name, entry.value});
    }
  }
  return DataElement::Object(std::move(kept));
}

// Only the document is cut. The other members of the event are copied as they are, and the
// caller's event stays unchanged for the uncut run.
std::shared_ptr<RuleEvent> PrunedEvent(const RuleEvent& event, const FieldReads& reads) {
  auto copy = std::make_shared<RuleEvent>(event);
  copy->root = Pruned(event.root, reads, "");
  return copy;
}

TEST(FieldReadsTest, PathsAboveAndBelowAreRead) {
  const FieldReads reads = Of({"process.parent", "process.name", "process.parent.pid", "file"});
  // "process.parent" absorbs "process.parent.pid", and the paths come out sorted whatever the
  // order they were added in.
  EXPECT_EQ(reads.paths(), (std::vector<std::string>{"file", "process.name", "process.parent"}));
  // A path is read if it equals a stored one, lies below it or lies above it. "process" is read
  // because "process.name" is beneath it, while "process.names" fails since a prefix must end at a
  // dot.
  struct Case {
    const char* path;
    bool read;
  } cases[] = {{"process.name", true},   {"process.parent.pid", true},
               {"process.parent", true}, {"process", true},
               {"file.size.low", true},  {"process.names", false},
               {"process.pid", false},   {"processes", false},
               {"host.name", false},     {"process.parent2.pid", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(reads.Reads(c.path), c.read);
  }
  FieldReads merged = reads;
  merged.Merge(Of({"process"}));
  // The wider "process" replaces both of its stored descendants; "file" is unrelated and stays.
  EXPECT_EQ(merged.paths(), (std::vector<std::string>{"file", "process"}));
  merged.Merge(FieldReads::All());
  EXPECT_TRUE(merged.all());
  EXPECT_TRUE(merged.Reads("anything.at.all"));
  // Once everything is read the list is empty, so an empty list alone does not mean that nothing
  // is read; all() tells the two apart.
  EXPECT_TRUE(merged.paths().empty());
  EXPECT_TRUE(Of({""}).all());
  EXPECT_FALSE(FieldReads().Reads("process.name"));
}

// Each rule's reads, and each rule matching the document cut down to the
// reads of the whole set exactly as it matches the whole document.
TEST(FieldReadsTest, RulesReadWhatTheyTestAndMatchTheCutDocumentAsTheWhole) {
  winemu::ScopedManualClock clock;
  // The paths are the exact sorted reads expected. Indexing and lambda members stop at the array,
  // so process.modules[1].name gives "process.modules". The result is the one expected after the
  // first event only.
  struct Case {
    const char* text;
    std::vector<std::string> paths;
    bool matches;
  } cases[] = {
      {"process where process.name == \"cmd.exe\"", {"process.name"}, true},
      {"process where process.name == \"other.exe\"", {"process.name"}, false},
      {"process where process.parent.name : \"explo*\"", {"process.parent.name"}, true},
      {"process where process.args : \"whoami\"", {"process.args"}, true},
      {"process where _arraysearch(process.modules, $m, $m.name == \"kernel32.dll\")",
       {"process.modules"},
       true},
      {"process where process.args[1] == \"whoami\"", {"process.args"}, true},
      {"process where process.modules[1].name == \"kernel32.dll\"", {"process.modules"}, true},
      {"process where process.matrix[1][0] == 3", {"process.matrix"}, true},
      {"process where process.parent != null", {"process.parent"}, true},
      {"process where length(process.name) == 7 and process.exit_code < 0",
       {"process.exit_code", "process.name"},
       true},
      {"process where descendant of [process where process.parent.pid == 7]",
       {"process.parent.pid"},
       false},
      {"sequence by process.pid [process where process.exit_code == -1] "
       "[process where process.ports == 443]",
       {"process.exit_code", "process.pid", "process.ports"},
       false},
      {"any where true", {}, true},
  };
  Environment whole(tktest::TestSchema());
  FieldReads all_reads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Environment one(tktest::TestSchema());
    ASSERT_EQ(one.AddRule(c.text, "id", "uuid"), kStatusSuccess);
    EXPECT_FALSE(one.Reads().all());
    EXPECT_EQ(one.Reads().paths(), c.paths);
    ASSERT_EQ(whole.AddRule(c.text, c.text, c.text), kStatusSuccess);
    all_reads.Merge(one.Reads());
  }
  // One environment holding every rule must report the union of what the rules report singly.
  EXPECT_EQ(whole.Reads(), all_reads);

  // The cut set is each rule's own: one rule's fields cannot carry another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Two environments, because a sequence keeps state between events: each run must build its own
    // partial matches.
    Environment alone(tktest::TestSchema());
    Environment cut(tktest::TestSchema());
    ASSERT_EQ(alone.AddRule(c.text, "id", "uuid"), kStatusSuccess);
    ASSERT_EQ(cut.AddRule(c.text, "id", "uuid"), kStatusSuccess);
    std::vector<RuleMatch> from_whole;
    std::vector<RuleMatch> from_cut;
    // The second event completes the sequence of the same pid.
    for (int round = 0; round < 2; ++round) {
      const auto event = tktest::ProcessEvent("cmd.exe", 42);
      alone.Ingest(event, from_whole);
      cut.Ingest(PrunedEvent(*event, cut.Reads()), from_cut);
      ASSERT_EQ(from_cut.size(), from_whole.size());
      // One event cannot complete the two-stage sequence, so its expected result is false here; in
      // the second round only the equal match counts are checked.
      if (round == 0) {
        EXPECT_EQ(!from_whole.empty(), c.matches);
      }
    }
  }
}

TEST(FieldReadsTest, AReadTheWalkCannotTellReadsAll) {
  Environment environment(tktest::TestSchema());
  ASSERT_EQ(environment.AddRule("process where process.name == \"a\"", "a", "a"), kStatusSuccess);
  EXPECT_FALSE(environment.Reads().all());
  // A rule built in code whose condition compares the document itself.
  auto condition = std::make_shared<Ast::Document>();
  // The query is assembled by hand and passed directly to the collector, without rule text or an
  // environment.
  auto query =
      std::make_shared<Ast::EventFilter>(Ast::EmptyLocation(), "process", Ast::ExprPtr(condition));
  FieldReads reads;
  Ast::CollectFieldReads(*query, reads);
  EXPECT_TRUE(reads.all());
}

}  // namespace
}  // namespace TyqLib
