/*
 * Exercises dotted paths and array elements from resolution to evaluation, using the schema and
 * events of the shared test helpers. Cases that look at nodes or instructions resolve a bare path
 * against a context built here and compile it themselves. Cases about a whole condition pass it
 * through PrepareCondition first, then either run it or compile it into a program. Refused paths
 * are checked by status and by captured log message, so the wording of those messages is part of
 * what is pinned down.
 */
#include "tyq/ast/operands/field_path.h"

#include <gtest/gtest.h>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/operators/array_search.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::ItemOf;
using tktest::Make;
using tktest::PathOf;
using tktest::PrepareCondition;
using tktest::RunCondition;
using tktest::Str;
using tktest::U;

// The context holds the schema's address, so the schema has to outlive it; callers keep it as a
// local of the test. The event type must be one the schema holds, because its document type is
// looked up here.
ResolveContext ContextFor(const Types::TypeSchema& schema, const std::string& event_type) {
  ResolveContext context;
  context.schema = &schema;
  context.eventType = event_type;
  context.document = schema.eventTypes.at(event_type).type;
  return context;
}

// Resolution leaves the parsed shape in place: "process.name" stays an Attribute "name" over a
// TopLevelField "process". Only the target of that inner node is filled in, with an Attribute
// "process" over the Document, so code walking a resolved path has to step through target to reach
// the document.
TEST(FieldPathTest, MemberPathBindsToTheEventDocument) {
  const auto schema = tktest::TestSchema();
  auto context = ContextFor(schema, "process");
  ExprPtr path = PathOf("process.name");
  // Resolving comes first because an unresolved path refuses to give its type, as PathStateErrors
  // shows.
  ASSERT_EQ(path->Resolve(context), kStatusSuccess);
  Types::TypeInfo type;
  ASSERT_EQ(path->GetType(type), kStatusSuccess);
  EXPECT_TRUE(type.IsPrimitive(Types::String));

  auto* name = dynamic_cast<Attribute*>(path.get());
  ASSERT_NE(name, nullptr);
  auto* top = dynamic_cast<TopLevelField*>(name->base.get());
  ASSERT_NE(top, nullptr);
  auto* process = dynamic_cast<Attribute*>(top->target.get());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->name, "process");
  EXPECT_NE(dynamic_cast<Document*>(process->base.get()), nullptr);
  // The base is not offered as a child, so a walk over children stops at the outermost node of a
  // path.
  EXPECT_TRUE(path->GetChildren().empty());

  VM::Program program;
  uint64_t emitted = 0;
  ASSERT_EQ(path->Compile(program, emitted, false), kStatusSuccess);
  // One instruction pushes the event and one follows for each name. The read of "process" yields
  // an object and is untyped, while the last read takes its string form from the resolved type.
  // Member operands are indexes into the program's string table, not the names themselves.
  ASSERT_EQ(program.code.size(), 3u);
  EXPECT_EQ(emitted, 3u);
  EXPECT_EQ(program.code[0].opcode, VM::PushEventRoot);
  EXPECT_EQ(program.code[1].opcode, VM::GetMember);
  EXPECT_EQ(program.strings[program.code[1].operand].c_str(), std::string("process"));
  EXPECT_EQ(program.code[2].opcode, VM::GetMemberString);
  EXPECT_EQ(program.strings[program.code[2].operand].c_str(), std::string("name"));
}

TEST(FieldPathTest, ConditionsOverPathsEvaluateOnTheEvent) {
  const auto schema = tktest::TestSchema();
  const auto event = tktest::ProcessEvent();
  // In the "not" case the negation applies to the outcome of the search, not to each element. The
  // arguments include both "/c" and "whoami": the search finds "/c", so the negated condition is
  // false. Negating inside the search would make it true through "whoami". An element index past
  // the end gives no match rather than an error.
  const struct {
    const char* what;
    ExprPtr condition;
    bool matched;
  } cases[] = {
      {"member", Make<Equal>(PathOf("process.name"), Str("cmd.exe")), true},
      {"nested member", Make<Equal>(PathOf("process.parent.pid"), U(7)), true},
      {"signed member", Make<LessThan>(PathOf("process.exit_code"), U(0)), true},
      {"element", Make<Equal>(ItemOf(PathOf("process.args"), 1), Str("whoami")), true},
      {"element past the end", Make<Equal>(ItemOf(PathOf("process.args"), 9), Str("x")), false},
      {"member of an element",
       Make<Equal>(Make<Attribute>(ItemOf(PathOf("process.modules"), 1), std::string("name")),
                   Str("kernel32.dll")),
       true},
      {"element of an element", Make<Equal>(ItemOf(ItemOf(PathOf("process.matrix"), 1), 0), U(3)),
       true},
      {"array searched", Make<Equal>(PathOf("process.args"), Str("whoami")), true},
      {"array searched, no element", Make<Equal>(PathOf("process.args"), Str("nope")), false},
      {"other kinds are null", Make<Equal>(PathOf("process.ports"), U(443)), true},
      {"one array twice", Make<Equal>(PathOf("process.args"), PathOf("process.args")), true},
      {"not over an array", Make<Not>(Make<Equal>(PathOf("process.args"), Str("/c"))), false},
      {"null test sees the whole array", Make<IsNotNullTest>(PathOf("process.args")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Preparation takes the root by reference and may put another node in its place, such as a
    // CoalesceBool, so it works on a local pointer and leaves the constant table alone.
    ExprPtr condition = c.condition;
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    // Starting from the opposite of the expected result makes an evaluation that leaves the output
    // unset fail the check.
    bool matched = !c.matched;
    ASSERT_EQ(RunCondition(condition, event.get(), matched), kStatusSuccess);
    EXPECT_EQ(matched, c.matched);
  }
}

TEST(FieldPathTest, BadPathsAreRefusedWithTheirMessage) {
  const auto schema = tktest::TestSchema();
  tktest::LogCapture capture(kLogDebug);
  // The table separates where an array is accepted from where it is not. Compared with a value it
  // is searched, but it has no members of its own and cannot stand as a condition, even when its
  // elements are boolean. Unknown names give different messages at the top level and below it.
  const struct {
    const char* what;
    ExprPtr condition;
    const char* message;
  } cases[] = {
      {"unknown name", Make<Equal>(PathOf("nope.x"), U(1)), "Unknown top-level field nope"},
      {"unknown member", Make<Equal>(PathOf("process.nope"), U(1)), "Unknown field nope"},
      {"member of a string", Make<Equal>(PathOf("process.name.x"), U(1)),
       "Expected an object, not string"},
      {"member of an array", Make<Equal>(PathOf("process.args.x"), U(1)),
       "Expected an object, not string[]"},
      {"element of a string", Make<Equal>(ItemOf(PathOf("process.name"), 0), Str("x")),
       "Unable to index into non-array type: string"},
      {"string condition", PathOf("process.name"), "Expected boolean, not string"},
      // A bare array member is no condition, whatever its elements.
      {"bare array condition", PathOf("process.flags"), "Expected boolean, not boolean[]"},
      {"negated bare array", Make<Not>(PathOf("process.flags")), "Expected boolean, not boolean[]"},
      {"array operand of and", Make<And>(PathOf("process.flags"), tktest::B(true)),
       "Expected boolean, not boolean[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same text, "Expected boolean, not boolean[]" among them, so without
    // clearing, the second of these would count two messages instead of one.
    capture.Clear();
    ExprPtr condition = c.condition;
    EXPECT_EQ(PrepareCondition(condition, schema, "process"), kStatusSemanticErrorInTYQSource);
    EXPECT_EQ(capture.Count(kLogDebug, c.message), 1u);
  }
}

// The node keeps a 64-bit index, so both values get through preparation and only Compile refuses
// the larger. An instruction operand has 16 bits: 65535 is the largest index that fits, and 65536
// cut to 16 bits would become 0 and read the first element.
TEST(FieldPathTest, ElementIndexesBeyondSixteenBitsFailToCompile) {
  const auto schema = tktest::TestSchema();
  for (const uint64_t index : {uint64_t{65535}, uint64_t{65536}}) {
    ExprPtr condition = Make<Equal>(ItemOf(PathOf("process.args"), index), Str("x"));
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    VM::Program program;
    uint64_t emitted = 0;
    const NimboStatus status = condition->Compile(program, emitted, true);
    if (index == 65535) {
      ASSERT_EQ(status, kStatusSuccess);
      // 10, 12 "process", 12 "args", 23 65535, the constant, the comparison.
      EXPECT_EQ(program.code[3].opcode, VM::GetItemString);
      EXPECT_EQ(program.code[3].operand, 65535);
    } else {
      EXPECT_EQ(status, kStatusTYQCompilationFailed);
    }
  }
}

TEST(FieldPathTest, AliasesReadEarlierSequenceEvents) {
  auto schema = tktest::TestSchema();
  auto process_type = std::make_shared<Types::TypeInfo>(schema.eventTypes.at("process").type);
  // The last value is the alias's position among the held sequence events. It reappears below as
  // the operand of PushSequenceEvent.
  schema.aliases.push_back({"p", process_type, 2});
  schema.aliases.push_back({"process", process_type, 1});  // Shadowed by the member.
  auto context = ContextFor(schema, "file");

  // The alias stands for a whole event, so "process" is still needed as a member after it. The
  // code is a push of held event 2, a read of "process" and an unsigned read of "pid".
  ExprPtr aliased = PathOf("p.process.pid");
  ASSERT_EQ(aliased->Resolve(context), kStatusSuccess);
  VM::Program program;
  uint64_t emitted = 0;
  ASSERT_EQ(aliased->Compile(program, emitted, false), kStatusSuccess);
  ASSERT_EQ(program.code.size(), 3u);
  EXPECT_EQ(program.code[0].opcode, VM::PushSequenceEvent);
  EXPECT_EQ(program.code[0].operand, 2);
  EXPECT_EQ(program.code[2].opcode, VM::GetMemberUnsigned);

  // "process" is both a document member and an alias here. The member wins, which shows in the
  // path starting from the event root instead of a held event.
  ExprPtr member = PathOf("process.pid");
  ASSERT_EQ(member->Resolve(context), kStatusSuccess);
  VM::Program member_program;
  ASSERT_EQ(member->Compile(member_program, emitted, false), kStatusSuccess);
  EXPECT_EQ(member_program.code[0].opcode, VM::PushEventRoot);

  // The aliased event is read from the held events at run time.
  ExprPtr condition = Make<Equal>(PathOf("p.process.pid"), PathOf("process.pid"));
  ASSERT_EQ(PrepareCondition(condition, schema, "file"), kStatusSuccess);
  VM::Program compiled;
  ASSERT_EQ(condition->Compile(compiled, emitted, true), kStatusSuccess);
  compiled.Finish(Types::Boolean);
  const auto first = tktest::ProcessEvent("a.exe", 42);
  const auto second = tktest::ProcessEvent("b.exe", 42);
  // Position 2 is the third entry. Both processes have pid 42, so the two sides compare equal.
  // After the resize only positions 0 and 1 remain, and the missing event is an evaluation
  // failure, unlike an array index past the end, which just does not match.
  std::vector<std::shared_ptr<RuleEvent>> held{first, first, second};
  bool matched = false;
  ASSERT_EQ(VM::EvaluateCondition(compiled, second.get(), &held, matched), kStatusSuccess);
  EXPECT_TRUE(matched);
  // No held event at that position fails the evaluation.
  held.resize(2);
  EXPECT_EQ(VM::EvaluateCondition(compiled, second.get(), &held, matched),
            kStatusUnexpectedFailure);

  // A blocked alias is refused with a warning.
  Types::TypeSchema restricted;
  // The restricted copy still knows the alias but blocks its use, so the error can name the alias
  // instead of reporting an unknown top-level field.
  schema.CopyForRestrictedScope(restricted);
  auto blocked_context = ContextFor(restricted, "file");
  tktest::LogCapture capture(kLogWarning);
  ExprPtr blocked = PathOf("p.process.pid");
  EXPECT_EQ(blocked->Resolve(blocked_context), kStatusSemanticErrorInTYQSource);
  EXPECT_EQ(capture.Count(kLogWarning,
                          "Sequence alias p can't be used in an ancestry filter, "
                          "until, or by key"),
            1u);
}

// Comparison works on unresolved paths and goes down through the bases: "process.args" and
// "file.args" end in the same name but differ. For elements the index counts as well.
TEST(FieldPathTest, PathsCompareByNamesAndBases) {
  EXPECT_TRUE(NodesEqual(PathOf("process.name").get(), *PathOf("process.name")));
  EXPECT_FALSE(NodesEqual(PathOf("process.name").get(), *PathOf("file.name")));
  EXPECT_FALSE(NodesEqual(PathOf("process.args").get(), *PathOf("file.args")));
  EXPECT_TRUE(NodesEqual(ItemOf(PathOf("a.b"), 1).get(), *ItemOf(PathOf("a.b"), 1)));
  EXPECT_FALSE(NodesEqual(ItemOf(PathOf("a.b"), 1).get(), *ItemOf(PathOf("a.b"), 2)));
  EXPECT_EQ(PathOf("a.b")->GetName(), "Attribute");

  // One array read twice in a leaf is one search.
  const auto schema = tktest::TestSchema();
  // Both sides are the same path, so they share one element variable and each element is compared
  // with itself. The expected tree is a CoalesceBool over one ArraySearch whose condition is
  // directly the Equal; a second search in between would make the cast to Equal fail.
  ExprPtr twice = Make<Equal>(PathOf("process.ports"), PathOf("process.ports"));
  ASSERT_EQ(PrepareCondition(twice, schema, "file"), kStatusSuccess);
  auto* coalesce = dynamic_cast<CoalesceBool*>(twice.get());
  ASSERT_NE(coalesce, nullptr);
  auto* search = dynamic_cast<ArraySearch*>(coalesce->operand.get());
  ASSERT_NE(search, nullptr);
  auto* equal = dynamic_cast<Equal*>(search->condition.get());
  ASSERT_NE(equal, nullptr);
  EXPECT_NE(dynamic_cast<Variable*>(equal->left.get()), nullptr);
  EXPECT_NE(dynamic_cast<Variable*>(equal->right.get()), nullptr);
}

// Covers what a path answers outside the usual order of calls, and what a bare alias does in the
// array rewriting steps.
TEST(FieldPathTest, PathStateErrors) {
  Types::TypeInfo type;
  EXPECT_EQ(PathOf("process.name")->GetType(type), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(PathOf("process")->GetType(type), kStatusInvalidOrUnpermittedStateEncountered);

  // A bare name bound to an alias is a whole event: nothing to search over,
  // nothing replaced, and the condition's type check refuses the object.
  auto schema = tktest::TestSchema();
  schema.aliases.push_back(
      {"p", std::make_shared<Types::TypeInfo>(schema.eventTypes.at("process").type), 0});
  auto context = ContextFor(schema, "file");
  ExprPtr alias = PathOf("p");
  ASSERT_EQ(alias->Resolve(context), kStatusSuccess);
  ExprPtr replacement;
  EXPECT_EQ(alias->RewriteArrayAccess(replacement), kStatusSuccess);
  std::vector<ArrayBinding> bindings;
  EXPECT_EQ(alias->CollectArrayAccess(bindings, replacement), kStatusSuccess);
  // Success with an empty replacement means that the caller keeps the node it has.
  EXPECT_EQ(replacement, nullptr);
  EXPECT_TRUE(bindings.empty());
  EXPECT_EQ(alias->ExpectType(Types::TypeInfo(Types::Boolean), true),
            kStatusSemanticErrorInTYQSource);
  // Unresolved, it is an internal fault still.
  EXPECT_EQ(PathOf("p")->RewriteArrayAccess(replacement), kStatusUnexpectedFailure);

  // An attribute copy keeps the resolved type and shares the base.
  ExprPtr args = PathOf("process.args");
  ASSERT_EQ(args->Resolve(context), kStatusSuccess);
  const auto& original = static_cast<const Attribute&>(*args);
  // Binding the original as a const Attribute selects the copy constructor. The bases are compared
  // as pointers below, so the copy must share the base node and not clone it.
  Attribute copy(original);
  EXPECT_TRUE(copy.typeResolved);
  EXPECT_EQ(copy.type, original.type);
  EXPECT_EQ(copy.base, original.base);
  EXPECT_TRUE(NodesEqual(&copy, original));
}

}  // namespace
}  // namespace TyqLib::Ast
