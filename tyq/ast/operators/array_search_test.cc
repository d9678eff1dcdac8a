/*
 * Runs array searches against a test schema and sample events, and inspects the node trees and
 * code that come out. PrepareCondition resolves a condition in place and RunCondition gives its
 * outcome for an event, so preparing has to come first. Some tests keep pointers to inner nodes
 * and read their variable numbers afterwards. The cases cover explicit searches, searches lifted
 * around a leaf, the two combined, and the 16-bit limit on the loop body.
 */
#include "tyq/ast/operators/array_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/logging/log_capture_test_util.h"
#include "tyq/ast/functions/text_functions.h"
#include "tyq/ast/functions/unresolved_function.h"
#include "tyq/ast/node_makers.h"
#include "tyq/ast/operands/field_path.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/ast/pretty_printer.h"
#include "tyq/ast/query_test_util.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::Make;
using tktest::PathOf;
using tktest::PrepareCondition;
using tktest::RunCondition;
using tktest::Str;
using tktest::U;

ExprPtr Var(const std::string& name) { return std::make_shared<Variable>(EmptyLocation(), name); }

// Builds the call unresolved, so that preparing it also covers the lookup of the function name.
// The condition pointer is shared, so a test can hold on to it and inspect it later.
ExprPtr Search(ExprPtr array, const std::string& name, ExprPtr condition) {
  return std::make_shared<UnresolvedFunction>(EmptyLocation(), "_arraysearch",
                                              std::vector<ExprPtr>{array, Var(name), condition});
}

std::shared_ptr<RuleEvent> EventWithArgs(DataElement args) {
  auto event = std::make_shared<RuleEvent>();
  std::vector<DataEntry> process;
  process.push_back({"name", DataElement("x.exe")});
  // A null value leaves the entry out, which makes an absent list different from an empty one.
  if (args.kind() != kDataNull) process.push_back({"args", std::move(args)});
  event->root = DataElement::Object({{"process", DataElement::Object(std::move(process))}});
  return event;
}

TEST(ArraySearchTest, ExplicitSearchesTestEachElement) {
  const auto schema = tktest::TestSchema();
  const auto event = tktest::ProcessEvent();
  const auto empty = EventWithArgs(tktest::List({}));
  const auto absent = EventWithArgs(DataElement());
  const struct {
    const char* what;
    ExprPtr condition;
    const RuleEvent* event;
    bool matched;
  } cases[] = {
      {"an element equals",
       Search(PathOf("process.args"), "a", Make<Equal>(Var("a"), Str("whoami"))), event.get(),
       true},
      {"no element equals", Search(PathOf("process.args"), "a", Make<Equal>(Var("a"), Str("nope"))),
       event.get(), false},
      {"empty list", Search(PathOf("process.args"), "a", Make<Equal>(Var("a"), Str("/c"))),
       empty.get(), false},
      {"absent list", Search(PathOf("process.args"), "a", Make<Equal>(Var("a"), Str("/c"))),
       absent.get(), false},
      // The text among the numbers is null for an unsigned element.
      {"other kind is null", Search(PathOf("process.ports"), "p", Make<IsNullTest>(Var("p"))),
       event.get(), true},
      {"objects",
       Search(PathOf("process.modules"), "m",
              Make<Equal>(Make<Attribute>(Var("m"), std::string("name")), Str("kernel32.dll"))),
       event.get(), true},
      {"nested",
       Search(PathOf("process.matrix"), "row",
              Search(Var("row"), "cell", Make<Equal>(Var("cell"), U(3)))),
       event.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy of the pointer, since PrepareCondition replaces the expression it is given and the
    // table is const.
    ExprPtr condition = c.condition;
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    // Starts as the opposite of the expected value, so a run that leaves it unset fails the check.
    bool matched = !c.matched;
    ASSERT_EQ(RunCondition(condition, c.event, matched), kStatusSuccess);
    EXPECT_EQ(matched, c.matched);
  }

  // The value of a search over an absent list is null, over an empty one false.
  for (const auto* e : {absent.get(), empty.get()}) {
    ExprPtr search = Search(PathOf("process.args"), "a", Make<Equal>(Var("a"), Str("/c")));
    // Resolved by hand and not through PrepareCondition, which would add a CoalesceBool and turn
    // the null into false.
    auto context = ResolveContext{&schema, "process", schema.eventTypes.at("process").type, {}};
    ASSERT_EQ(search->Resolve(context), kStatusSuccess);
    const auto outcome = tktest::EvaluateExpression(search, e);
    ASSERT_EQ(outcome.status, kStatusSuccess);
    if (e == absent.get()) {
      EXPECT_EQ(outcome.value.kind(), kDataNull);
    } else {
      ASSERT_EQ(outcome.value.kind(), kDataBool);
      EXPECT_FALSE(outcome.value.AsBool());
    }
  }
}

// The outer variable row takes number 0 and the nested cell takes 1. The declaration and the use
// of cell must agree, as the compiled code loads elements by number.
TEST(ArraySearchTest, LoopVariablesAreScopedAndNumbered) {
  const auto schema = tktest::TestSchema();
  ExprPtr inner = Make<Equal>(Var("cell"), U(3));
  ExprPtr inner_search = Search(Var("row"), "cell", inner);
  ExprPtr outer = Search(PathOf("process.matrix"), "row", inner_search);
  ASSERT_EQ(PrepareCondition(outer, schema, "process"), kStatusSuccess);
  // The explicit search sits two steps down: the CoalesceBool holds the unresolved call, and the
  // call holds the ArraySearch it was resolved to. The static casts don't check this, so they
  // depend on that exact shape.
  auto* row_search = static_cast<ArraySearch*>(
      static_cast<UnresolvedFunction&>(*static_cast<CoalesceBool&>(*outer).operand).resolved.get());
  EXPECT_EQ(static_cast<Variable&>(*row_search->variable).number, 0);
  auto* cell_search =
      static_cast<ArraySearch*>(static_cast<UnresolvedFunction&>(*inner_search).resolved.get());
  EXPECT_EQ(static_cast<Variable&>(*cell_search->variable).number, 1);
  EXPECT_EQ(static_cast<Variable&>(*static_cast<Equal&>(*inner).left).number, 1);

  tktest::LogCapture capture(kLogDebug);
  // A null message means that the status alone is checked.
  const struct {
    const char* what;
    ExprPtr condition;
    const char* message;
  } errors[] = {
      {"shadowing", Search(PathOf("process.matrix"), "a", Search(Var("a"), "a", tktest::B(true))),
       nullptr},
      {"outside any search", Make<Equal>(Var("a"), U(1)), "Unknown variable $a"},
      {"not an array", Search(PathOf("process.name"), "a", tktest::B(true)),
       "Expected an array not string"},
      {"not a variable", Search(PathOf("process.args"), "a", tktest::B(true)), nullptr},
      {"condition not boolean", Search(PathOf("process.args"), "a", Var("a")),
       "Expected boolean, not string"},
      // Arrays inside the condition are not lifted: this compares a list.
      {"no lifting inside",
       Search(PathOf("process.args"), "a", Make<Equal>(PathOf("process.ports"), U(80))), nullptr},
      {"anonymous variable", Make<IsNullTest>(MakeVariable(0, Types::String)),
       "Can't resolve names on anonymous variable"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.what);
    // Messages of the case before must go, since the count below has to be exactly 1.
    capture.Clear();
    ExprPtr condition = c.condition;
    // Search wraps the name in a Variable, so this case swaps the second argument for a string
    // afterwards.
    if (std::string(c.what) == "not a variable") {
      auto& call = static_cast<UnresolvedFunction&>(*condition);
      call.arguments[1] = Str("a");
    }
    EXPECT_EQ(PrepareCondition(condition, schema, "process"), kStatusSemanticErrorInTYQSource);
    if (c.message != nullptr) {
      EXPECT_EQ(capture.Count(kLogDebug, c.message), 1u);
    }
  }

  // Wrong argument counts are refused by the registry.
  ExprPtr two = std::make_shared<UnresolvedFunction>(
      EmptyLocation(), "_arraysearch", std::vector<ExprPtr>{PathOf("process.args"), Var("a")});
  EXPECT_EQ(PrepareCondition(two, schema, "process"), kStatusSemanticErrorInTYQSource);
}

// The leaf reads two arrays, so two searches are built around it, with args outermost because it
// is bound first. The text "whoami443" is found as the argument "whoami" with the port 443, while
// "443whoami" fails because the concatenation puts the argument first.
TEST(ArraySearchTest, LiftedSearchesGiveEachArrayItsOwnVariable) {
  const auto schema = tktest::TestSchema();
  const auto event = tktest::ProcessEvent();
  // Pairs (arg, port) in that order: the strings and numbers keep their kinds.
  for (const auto& [text, matched] : std::vector<std::pair<std::string, bool>>{
           {"whoami443", true}, {"/c80", true}, {"443whoami", false}, {"whoamix", false}}) {
    SCOPED_TRACE(text);
    ExprPtr condition = Make<Equal>(
        Make<Concat>(std::vector<ExprPtr>{PathOf("process.args"), PathOf("process.ports")}),
        Str(text));
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    // A lifted search is made directly as an ArraySearch, so no unresolved call stands between it
    // and the CoalesceBool.
    auto* outer = dynamic_cast<ArraySearch*>(static_cast<CoalesceBool&>(*condition).operand.get());
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(static_cast<Attribute&>(*outer->array).name, "args");
    EXPECT_EQ(static_cast<Variable&>(*outer->variable).number, 0);
    auto* inner = dynamic_cast<ArraySearch*>(outer->condition.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(static_cast<Attribute&>(*inner->array).name, "ports");
    EXPECT_EQ(static_cast<Variable&>(*inner->variable).number, 1);
    bool result = !matched;
    VM::Program program;
    ASSERT_EQ(RunCondition(condition, event.get(), result, &program), kStatusSuccess);
    EXPECT_EQ(result, matched);
    // The highest variable number is 1, so the code needs 1 + 1 registers.
    EXPECT_EQ(program.registerCount, 2u);
  }
}

// On their own, the lifted search over args and the explicit one over ports would both use
// position 0. Wrapping leaves args at 0 and moves p to 1; without that, p would not have a
// position of its own.
TEST(ArraySearchTest, ExplicitSearchInsideALiftedOneReadsItsOwnElement) {
  const auto schema = tktest::TestSchema();
  // Events whose one argument is "/c", with and without the port 443.
  const auto with_ports = [](std::vector<DataElement> ports) {
    auto event = tktest::ProcessEvent();
    // Copies the entries of the process object, so they can be changed and put into a new root.
    auto entries = event->root.AsObject()[0].value.AsObject();
    for (auto& entry : entries) {
      if (entry.name == "ports") entry.value = tktest::List(std::move(ports));
      if (entry.name == "args") entry.value = tktest::List({tktest::Text("/c")});
    }
    event->root = tktest::Obj({{"process", tktest::Obj(std::move(entries))}});
    return event;
  };
  // With port 443 the search is true and so is the test of "/c", and true == true matches. Without
  // it, false == true does not.
  const auto with443 = with_ports({tktest::Num(80), tktest::Num(443)});
  const auto without443 = with_ports({tktest::Num(80)});
  // (some port is 443) == (some arg is "/c"): the arguments are lifted around
  // the explicit search, whose loop variable must move above them.
  for (const auto& [event, matched] : std::vector<std::pair<const RuleEvent*, bool>>{
           {with443.get(), true}, {without443.get(), false}}) {
    ExprPtr loop_condition = Make<Equal>(Var("p"), U(443));
    ExprPtr condition = Make<Equal>(Search(PathOf("process.ports"), "p", loop_condition),
                                    Make<Equal>(PathOf("process.args"), Str("/c")));
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    // The use of p inside the condition moves along with its declaration: 0 plus one lifted array.
    EXPECT_EQ(static_cast<Variable&>(*static_cast<Equal&>(*loop_condition).left).number, 1);
    bool result = !matched;
    ASSERT_EQ(RunCondition(condition, event, result), kStatusSuccess);
    EXPECT_EQ(result, matched);
  }
}

// The same when the loop variable is read through a member: the variable
// under `$m.name` moves above the lifted searches too.
TEST(ArraySearchTest, ALoopVariableReadThroughAMemberReadsItsOwnElement) {
  const auto schema = tktest::TestSchema();
  // The event has the modules ntdll.dll and kernel32.dll and the arguments
  // "/c" and "whoami".
  const auto event = tktest::ProcessEvent();
  // The left side has one value for the whole event: true for kernel32.dll, false for other.dll.
  // The right side is tested per argument, and one argument that makes both sides equal is enough.
  // For other.dll and "/c", the argument "whoami" gives false == false and matches. For
  // kernel32.dll and "nope", no argument gives true, so nothing matches.
  for (const auto& [module, argument, matched] :
       std::vector<std::tuple<const char*, const char*, bool>>{{"kernel32.dll", "whoami", true},
                                                               {"kernel32.dll", "nope", false},
                                                               {"other.dll", "nope", true},
                                                               {"other.dll", "/c", true}}) {
    SCOPED_TRACE(std::string(module) + " " + argument);
    // The variable sits in the base of the Attribute, where CollectSearchVariables has to go to
    // find it.
    ExprPtr member = std::make_shared<Attribute>(EmptyLocation(), Var("m"), "name");
    ExprPtr condition =
        Make<Equal>(Search(PathOf("process.modules"), "m", Make<Equal>(member, Str(module))),
                    Make<Equal>(PathOf("process.args"), Str(argument)));
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    bool result = !matched;
    ASSERT_EQ(RunCondition(condition, event.get(), result), kStatusSuccess);
    EXPECT_EQ(result, matched);
  }
}

TEST(ArraySearchTest, LoopBodiesAreBoundedBySixteenBits) {
  const auto schema = tktest::TestSchema();
  // Body: the narrowing, 2 per boolean text, the concatenation, the constant,
  // the comparison and the loop end (2n + 5), one more under a not.
  const size_t n = 32765;
  for (const bool negate : {false, true}) {
    SCOPED_TRACE(negate);
    // The vector holds n pointers to one node, whose code is emitted again for each.
    ExprPtr test = Make<Equal>(Make<Concat>(std::vector<ExprPtr>(n, tktest::B(true))), Str("y"));
    if (negate) test = Make<Not>(test);
    ExprPtr condition = Search(PathOf("process.args"), "a", test);
    ASSERT_EQ(PrepareCondition(condition, schema, "process"), kStatusSuccess);
    VM::Program program;
    uint64_t emitted = 0;
    // No event is needed, as ArraySearch::Compile checks the limit itself.
    const NimboStatus status = condition->Compile(program, emitted, true);
    if (negate) {
      EXPECT_EQ(status, kStatusTYQCompilationFailed);
      continue;
    }
    ASSERT_EQ(status, kStatusSuccess);
    // The code that loads the array comes before the loop instruction, so the loop has to be
    // looked up.
    const auto head =
        std::find_if(program.code.begin(), program.code.end(),
                     [](const VM::Instruction& i) { return i.opcode == VM::ArrayLoop; });
    ASSERT_NE(head, program.code.end());
    EXPECT_EQ(head->operand, 65535);
  }
}

TEST(ArraySearchTest, VariablesPrintAndCompareByNumberAndName) {
  // A variable made with a number has its type from the start, so GetType succeeds without
  // resolution.
  auto typed = MakeVariable(3, Types::UnsignedInteger);
  Types::TypeInfo type;
  ASSERT_EQ(typed->GetType(type), kStatusSuccess);
  EXPECT_TRUE(type.IsPrimitive(Types::UnsignedInteger));
  EXPECT_TRUE(static_cast<Variable&>(*typed).name.empty());
  PrettyPrinter printer;
  typed->Print(printer);
  EXPECT_EQ(printer.output, "Variable(index: 3)");
  // The types differ, but Variable::Equals looks at name and number alone.
  EXPECT_TRUE(NodesEqual(typed.get(), *MakeVariable(3, Types::String)));
  EXPECT_FALSE(NodesEqual(typed.get(), *MakeVariable(4, Types::UnsignedInteger)));
  EXPECT_FALSE(NodesEqual(Var("a").get(), *Var("b")));
  // A named variable has no type before resolution, and ComputeType can't supply one.
  EXPECT_EQ(Var("a")->GetType(type), kStatusSemanticErrorInTYQSource);

  // A leaf without arrays is wrapped in CoalesceBool alone.
  std::vector<ArrayBinding> bindings;
  ExprPtr leaf = Make<Equal>(U(1), U(1));
  ExprPtr wrapped;
  // With no bindings there is no search to build and nothing to renumber.
  ASSERT_EQ(WrapInArraySearch(bindings, leaf, wrapped), kStatusSuccess);
  auto* coalesce = dynamic_cast<CoalesceBool*>(wrapped.get());
  ASSERT_NE(coalesce, nullptr);
  // Compares pointers: the leaf itself is wrapped, not a copy.
  EXPECT_EQ(coalesce->operand, leaf);
  EXPECT_FALSE(coalesce->defaultValue);
  // Binding something that is not an array fails.
  ExprPtr replacement;
  // The type check comes before the push, so a failed call adds no binding.
  EXPECT_EQ(BindArrayVariable(bindings, U(1), replacement), kStatusSemanticErrorInTYQSource);
}

}  // namespace
}  // namespace TyqLib::Ast
