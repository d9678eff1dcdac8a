/*
 * Checks that ParseRuleAction turns a JSON action entry into the expected kind, event index and
 * path, or refuses it with kStatusInvalidRuleResponseAction, and that ResponseThreadList::Global
 * hands out one shared list. The parsing checks are table driven: FromJson reads the text of a
 * ParseCase into a map, and one parameterised test body parses that map and compares the result. A
 * null entry has no JSON form, so it has a test of its own.
 */
#include "rules/engine/responses/rule_action.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "document/values/quorvel_map.h"

namespace ResponseActions {
namespace {

// One row of the table. In a row that expects a failure, kind, eventIndex and path are fillers,
// because the test body returns before comparing them.
struct ParseCase {
  const char* name;
  const char* json;
  NimboStatus status;
  RuleActionKind kind;
  uint32_t eventIndex;
  const char* path;
};

// The case's name alone: gtest would otherwise print the struct's bytes
// (pointers among them) into the listing the test names are made from.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseRuleActionTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRuleActionTest, ParsesEntry) {
  const ParseCase& c = GetParam();
  auto entry = std::make_shared<Quorvel::QuorvelMap>();
  // The assertion ends the case on malformed JSON, so a typing mistake in a row is not mistaken
  // for a refusal by the parser.
  ASSERT_EQ(entry->FromJson(c.json, 0), kStatusSuccess) << c.json;

  RuleAction action;
  EXPECT_EQ(ParseRuleAction(action, entry), c.status) << c.json;
  // The entry is attached as it is, on failure too: the kill responses copy
  // the rule's own words.
  EXPECT_EQ(action.definition.get(), entry.get());
  // A failed parse may already have written some fields: a "rollback" entry without "state" has
  // set kind to Rollback by the time it is refused.
  if (c.status != kStatusSuccess) return;
  EXPECT_EQ(action.kind, c.kind);
  EXPECT_EQ(action.eventIndex, c.eventIndex);
  EXPECT_EQ(action.entityIdPath, c.path);
}

constexpr NimboStatus kInvalid = kStatusInvalidRuleResponseAction;
constexpr RuleActionKind kKill = RuleActionKind::KillProcess;
constexpr RuleActionKind kTree = RuleActionKind::KillProcessTree;
constexpr RuleActionKind kRollback = RuleActionKind::Rollback;

// The lambda at the end names each test after its row, so row names must be unique and limited to
// characters gtest accepts. The "state" rows pin the 32-bit limit: 4294967295 is accepted, while
// 4294967296 and -1 are refused.
INSTANTIATE_TEST_SUITE_P(
    Entries, ParseRuleActionTest,
    ::testing::Values(
        ParseCase{"Kill", R"({"action":"kill_process","state":0,"field":"process.entity_id"})",
                  kStatusSuccess, kKill, 0, "process.entity_id"},
        ParseCase{
            "KillTree",
            R"({"action":"kill_process","tree":true,"state":2,"field":"process.parent.entity_id"})",
            kStatusSuccess, kTree, 2, "process.parent.entity_id"},
        ParseCase{"TreeFalse", R"({"action":"kill_process","tree":false,"state":1,"field":"a"})",
                  kStatusSuccess, kKill, 1, "a"},
        ParseCase{"TreeAsText", R"({"action":"kill_process","tree":"true","state":1,"field":"a"})",
                  kStatusSuccess, kKill, 1, "a"},
        ParseCase{"TreeAsNumber", R"({"action":"kill_process","tree":1,"state":1,"field":"a"})",
                  kStatusSuccess, kKill, 1, "a"},
        ParseCase{"Rollback", R"({"action":"rollback","state":3,"field":"events[0].id"})",
                  kStatusSuccess, kRollback, 3, "events[0].id"},
        ParseCase{"TreeInRollbackIgnored",
                  R"({"action":"rollback","tree":true,"state":0,"field":"a"})", kStatusSuccess,
                  kRollback, 0, "a"},
        ParseCase{"OtherKeysKept",
                  R"({"action":"kill_process","state":4294967295,"field":"a","note":{"x":1}})",
                  kStatusSuccess, kKill, 4294967295u, "a"},
        ParseCase{"LogOnly", R"({"action":"log_only","state":0,"field":"a"})", kInvalid, kKill, 0,
                  ""},
        ParseCase{"CaseDiffers", R"({"action":"Kill_Process","state":0,"field":"a"})", kInvalid,
                  kKill, 0, ""},
        ParseCase{"ActionNumber", R"({"action":5,"state":0,"field":"a"})", kInvalid, kKill, 0, ""},
        ParseCase{"ActionMap", R"({"action":{"kill_process":1},"state":0,"field":"a"})", kInvalid,
                  kKill, 0, ""},
        ParseCase{"ActionMissing", R"({"state":0,"field":"a"})", kInvalid, kKill, 0, ""},
        ParseCase{"StateTwoPow32", R"({"action":"kill_process","state":4294967296,"field":"a"})",
                  kInvalid, kKill, 0, ""},
        ParseCase{"StateNegative", R"({"action":"kill_process","state":-1,"field":"a"})", kInvalid,
                  kKill, 0, ""},
        ParseCase{"StateText", R"({"action":"kill_process","state":"1","field":"a"})", kInvalid,
                  kKill, 0, ""},
        ParseCase{"StateMissing", R"({"action":"rollback","field":"a"})", kInvalid, kKill, 0, ""},
        ParseCase{"FieldMissing", R"({"action":"kill_process","state":0})", kInvalid, kKill, 0,
                  ""}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The parser stores the null pointer in definition and returns before it dereferences the entry.
TEST(ParseRuleActionTest, NullEntryIsInvalid) {
  RuleAction action;
  EXPECT_EQ(ParseRuleAction(action, nullptr), kStatusInvalidRuleResponseAction);
}

TEST(ResponseThreadListTest, OneListPerProcess) {
  const auto& list = ResponseThreadList::Global();
  ASSERT_NE(list, nullptr);
  // A separate list per call would have its own lock, and threads added through one would not be
  // seen through the other.
  EXPECT_EQ(list.get(), ResponseThreadList::Global().get());
}

}  // namespace
}  // namespace ResponseActions
