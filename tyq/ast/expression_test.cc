// Table tests per node family: expression, its type or type error, and its
// value on the fixture event.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tyq/ast/functions/string_functions.h"
#include "tyq/ast/operators/arithmetic.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

using tktest::B;
using tktest::D;
using tktest::Field;
using tktest::Make;
using tktest::Nul;
using tktest::S;
using tktest::Str;
using tktest::U;
using Types::PrimitiveType;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// One table row. When status is not success, RunCases ignores type and value, so the type-error
// rows fill them with Types::Null and N().
struct Case {
  const char* label;
  ExprPtr expr;
  NimboStatus status;  // of the type check
  PrimitiveType type;
  DataElement value;
};

// Evaluates the rows against a single fixture event. A wrong status ends the table, since type and
// value would mean nothing after it, while a wrong type or value is reported and the next row
// still runs. The label is what identifies the row in the output.
void RunCases(const std::vector<Case>& cases) {
  const auto event = tktest::FixtureEvent();
  for (const auto& c : cases) {
    const auto outcome = tktest::EvaluateExpression(c.expr, event.get());
    ASSERT_EQ(outcome.status, c.status) << c.label;
    if (c.status != kStatusSuccess) continue;
    EXPECT_TRUE(outcome.type.IsPrimitive(c.type)) << c.label << ": " << outcome.type.ToString();
    // Compared separately from the value, so that an unsigned 0 cannot pass where a signed 0 is
    // expected.
    EXPECT_EQ(outcome.value.kind(), c.value.kind()) << c.label;
    // NaN has no place in the order of numbers, so the less-than test below could not tell it from
    // other values; isnan decides instead.
    if (c.value.kind() == kDataDouble && outcome.value.kind() == kDataDouble &&
        std::isnan(c.value.AsDouble())) {
      EXPECT_TRUE(std::isnan(outcome.value.AsDouble())) << c.label;
      continue;
    }
    // Equality is expressed as neither side being less than the other, so operator< is the one
    // comparison needed here.
    EXPECT_FALSE(outcome.value < c.value || c.value < outcome.value) << c.label;
  }
}

// A default-constructed element, which the tables use as the null value.
DataElement N() { return DataElement(); }
DataElement Bv(bool b) { return DataElement(b); }
// The parameter types of these helpers fix which DataElement constructor runs: the literal 3
// becomes uint64_t through Uv and int64_t through Sv, and the kind check in RunCases depends on
// that.
DataElement Uv(uint64_t v) { return DataElement(v); }
DataElement Sv(int64_t v) { return DataElement(v); }
DataElement Dv(double v) { return DataElement(v); }
DataElement Tv(const char* t) { return DataElement(t); }

constexpr NimboStatus kOk = kStatusSuccess;
// A type error surfaces as a semantic error in the source, found before anything runs.
constexpr NimboStatus kTypeError = kStatusSemanticErrorInTYQSource;

// Pins the result type as well as the value. Adding two unsigned operands stays unsigned, while
// subtracting or negating them gives a signed result, so 1 - 2 is -1 and not a huge number. One
// double operand makes the result double. Integer overflow wraps modulo 2^64: the largest unsigned
// value plus 1 is 0, and the smallest signed value minus 1 is the largest.
TEST(ArithmeticTest, TypesAndEdgeValues) {
  // A NaN divisor is not a zero divisor: 1.0 / NaN stays NaN, whereas dividing by 0, 0.0 or -0.0
  // gives null.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Division truncates towards zero and the remainder takes the sign of the left operand: -7 / 2
  // is -3 with remainder -1, and 7 % -2 is 1. The smallest signed value divided by -1 needs care
  // because its true quotient does not fit and plain C++ division is undefined there; the rows
  // expect the same value back and remainder 0. Null operands give a null value but keep a numeric
  // type. The fixture supplies u = 7, s = -3, d = 2.5 and big = the largest unsigned value, so u *
  // big wraps to 2^64 - 7.
  RunCases({
      {"1 + 2", Make<Add>(U(1), U(2)), kOk, Types::UnsignedInteger, Uv(3)},
      {"max + 1 wraps", Make<Add>(U(kMaxU), U(1)), kOk, Types::UnsignedInteger, Uv(0)},
      {"1 - 2", Make<Subtract>(U(1), U(2)), kOk, Types::SignedInteger, Sv(-1)},
      {"-1", Make<Negate>(U(1)), kOk, Types::SignedInteger, Sv(-1)},
      {"-min", Make<Negate>(S(kMin)), kOk, Types::SignedInteger, Sv(kMin)},
      {"-2.5", Make<Negate>(D(2.5)), kOk, Types::Double, Dv(-2.5)},
      {"+s", Make<Add>(U(0), Field("s", Types::SignedInteger)), kOk, Types::SignedInteger, Sv(-3)},
      {"1.5 * 2", Make<Multiply>(D(1.5), U(2)), kOk, Types::Double, Dv(3.0)},
      {"u * big",
       Make<Multiply>(Field("u", Types::UnsignedInteger), Field("big", Types::UnsignedInteger)),
       kOk, Types::UnsignedInteger, Uv(kMaxU * 7)},
      {"5 / 0", Make<Divide>(U(5), U(0)), kOk, Types::UnsignedInteger, N()},
      {"5 % 0", Make<Modulo>(U(5), U(0)), kOk, Types::UnsignedInteger, N()},
      {"5.0 / 0", Make<Divide>(D(5.0), U(0)), kOk, Types::Double, N()},
      {"1.0 / -0.0", Make<Divide>(D(1.0), D(-0.0)), kOk, Types::Double, N()},
      {"5.0 % 0.0", Make<Modulo>(D(5.0), D(0.0)), kOk, Types::Double, N()},
      {"1.0 / NaN", Make<Divide>(D(1.0), D(nan)), kOk, Types::Double, Dv(nan)},
      {"7.5 % 2.0", Make<Modulo>(D(7.5), D(2.0)), kOk, Types::Double, Dv(1.5)},
      {"-7 / 2", Make<Divide>(S(-7), U(2)), kOk, Types::SignedInteger, Sv(-3)},
      {"-7 % 2", Make<Modulo>(S(-7), U(2)), kOk, Types::SignedInteger, Sv(-1)},
      {"7 % -2", Make<Modulo>(U(7), S(-2)), kOk, Types::SignedInteger, Sv(1)},
      {"7 % -1", Make<Modulo>(U(7), S(-1)), kOk, Types::SignedInteger, Sv(0)},
      {"min / -1", Make<Divide>(S(kMin), S(-1)), kOk, Types::SignedInteger, Sv(kMin)},
      {"min % -1", Make<Modulo>(S(kMin), S(-1)), kOk, Types::SignedInteger, Sv(0)},
      {"min - 1 wraps", Make<Subtract>(S(kMin), U(1)), kOk, Types::SignedInteger,
       Sv(std::numeric_limits<int64_t>::max())},
      {"null + 1", Make<Add>(Nul(), U(1)), kOk, Types::UnsignedInteger, N()},
      {"null + null", Make<Add>(Nul(), Nul()), kOk, Types::UnsignedInteger, N()},
      {"u - u", Make<Subtract>(Field("u", Types::UnsignedInteger), U(7)), kOk, Types::SignedInteger,
       Sv(0)},
      {"d + s", Make<Add>(Field("d", Types::Double), Field("s", Types::SignedInteger)), kOk,
       Types::Double, Dv(-0.5)},
      {"missing + 1", Make<Add>(Field("nothing", Types::UnsignedInteger), U(1)), kOk,
       Types::UnsignedInteger, N()},
      {"\"a\" + 1", Make<Add>(Str("a"), U(1)), kTypeError, Types::Null, N()},
      {"true * 1", Make<Multiply>(B(true), U(1)), kTypeError, Types::Null, N()},
      {"-\"a\"", Make<Negate>(Str("a")), kTypeError, Types::Null, N()},
  });
}

TEST(BooleanTest, ThreeValuedTablesInValueUse) {
  // Kleene's tables over {false, true, null} for and, or and not.
  const ExprPtr values[3] = {B(false), B(true), Nul()};
  // Rows and columns follow the order of values: false, true, null. A false on either side settles
  // an and, so false and null is false, while true and null stays null.
  const DataElement and_table[3][3] = {
      {Bv(false), Bv(false), Bv(false)}, {Bv(false), Bv(true), N()}, {Bv(false), N(), N()}};
  // Here true is the settling value: null or true is true, but null or false is null.
  const DataElement or_table[3][3] = {
      {Bv(false), Bv(true), N()}, {Bv(true), Bv(true), Bv(true)}, {N(), Bv(true), N()}};
  const DataElement not_table[3] = {Bv(true), Bv(false), N()};
  std::vector<Case> cases;
  // Three not rows, nine and rows and nine or rows. The labels do not name the operands, so a
  // failure has to be traced through the order of these loops.
  for (int a = 0; a < 3; ++a) {
    cases.push_back({"not", Make<Not>(values[a]), kOk, Types::Boolean, not_table[a]});
    for (int b = 0; b < 3; ++b) {
      cases.push_back(
          {"and", Make<And>(values[a], values[b]), kOk, Types::Boolean, and_table[a][b]});
      cases.push_back({"or", Make<Or>(values[a], values[b]), kOk, Types::Boolean, or_table[a][b]});
    }
  }
  // Numbers and strings are not converted to booleans, even when the other operand is a proper
  // boolean.
  cases.push_back({"1 and true", Make<And>(U(1), B(true)), kTypeError, Types::Null, N()});
  cases.push_back({"not \"x\"", Make<Not>(Str("x")), kTypeError, Types::Null, N()});
  RunCases(cases);
}

// A filter can only match or not match, so a null result counts as no match. These tables are the
// ones of the previous test with null replaced by false: true and null is null as a value but
// false here.
TEST(BooleanTest, ConditionUseTreatsNullAsFalse) {
  const auto event = tktest::FixtureEvent();
  const ExprPtr values[3] = {B(false), B(true), Nul()};
  const bool and_table[3][3] = {{false, false, false}, {false, true, false}, {false, false, false}};
  const bool or_table[3][3] = {{false, true, false}, {true, true, true}, {false, true, false}};
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      // Starts as true so that a pair expected not to match fails if the first call leaves the
      // variable untouched.
      bool matched = true;
      ASSERT_EQ(tktest::EvaluateFilter(Make<And>(values[a], values[b]), event.get(), matched), kOk);
      // The numbers printed are indexes into values, so "1 and 2" stands for true and null.
      EXPECT_EQ(matched, and_table[a][b]) << a << " and " << b;
      ASSERT_EQ(tktest::EvaluateFilter(Make<Or>(values[a], values[b]), event.get(), matched), kOk);
      EXPECT_EQ(matched, or_table[a][b]) << a << " or " << b;
    }
  }
}

TEST(BooleanTest, ShortCircuitSkipsTheRightOperand) {
  // A right operand that would fail the run if it were executed: a pop from
  // an empty stack.
  class Poison : public Expression {
   public:
    Poison() : Expression(EmptyLocation()) {}
    std::vector<ExprPtr*> GetOperands() override { return {}; }
    // Claims to be boolean so that the type check accepts it; the failure has to come from running
    // it, not from compiling it.
    NimboStatus ComputeType(Types::TypeInfo& t) override {
      t = Types::TypeInfo(Types::Boolean);
      return kStatusSuccess;
    }
    // Pushes nothing of its own before the three instructions. The count in emitted has to grow by
    // as many instructions as were appended.
    NimboStatus Compile(VM::Program& p, uint64_t& emitted, bool) override {
      p.Append(VM::Not, 0);
      p.Append(VM::Not, 0);
      p.Append(VM::Not, 0);
      emitted += 3;
      return kStatusSuccess;
    }
  };
  const auto event = tktest::FixtureEvent();
  // Each expression is tried in both uses, as a value through EvaluateExpression and as a
  // condition through EvaluateFilter, since skipping the right operand has to work in both.
  for (bool condition : {false, true}) {
    // In the first two cases the left operand settles the result: false for and, true for or. In
    // the third the right operand is an or of two failing operands, so the whole subtree has to be
    // skipped, not just its first part.
    const struct {
      ExprPtr expr;
      bool value;
    } cases[] = {
        {Make<And>(B(false), std::make_shared<Poison>()), false},
        {Make<Or>(B(true), std::make_shared<Poison>()), true},
        {Make<Or>(B(true), Make<Or>(std::make_shared<Poison>(), std::make_shared<Poison>())), true},
    };
    for (const auto& c : cases) {
      if (condition) {
        bool matched = false;
        ASSERT_EQ(tktest::EvaluateFilter(c.expr, event.get(), matched), kOk);
        EXPECT_EQ(matched, c.value);
      } else {
        const auto outcome = tktest::EvaluateExpression(c.expr, event.get());
        ASSERT_EQ(outcome.status, kOk);
        EXPECT_EQ(outcome.value.AsBool(), c.value);
      }
    }
  }
  // Not of an and compiles the and as a value even inside a condition.
  bool matched = false;
  // A null on the left does not settle an and, so the right operand must be evaluated. Null and
  // false is false, and its negation matches.
  ASSERT_EQ(tktest::EvaluateFilter(Make<Not>(Make<And>(Nul(), B(false))), event.get(), matched),
            kOk);
  EXPECT_TRUE(matched);
}

TEST(BooleanTest, ARightOperandTooLongToJumpOverFailsTheCompilation) {
  // A boolean operand of `count` instructions (count - 1 pushes folded by
  // ors would be longer; plain pushes and pops keep it short to build).
  class Long : public Expression {
   public:
    // The count must be at least 1, because Compile appends the first push whatever the count is.
    explicit Long(uint64_t count) : Expression(EmptyLocation()), count_(count) {}
    std::vector<ExprPtr*> GetOperands() override { return {}; }
    NimboStatus ComputeType(Types::TypeInfo& t) override {
      t = Types::TypeInfo(Types::Boolean);
      return kStatusSuccess;
    }
    // One push followed by count - 1 negations, each replacing the boolean on the stack, makes
    // exactly count instructions and leaves one value. A count of 3 gives PushBool, Not, Not.
    NimboStatus Compile(VM::Program& p, uint64_t& emitted, bool) override {
      p.Append(VM::PushBool, 1);
      for (uint64_t i = 1; i < count_; ++i) p.Append(VM::Not, 0);
      emitted += count_;
      return kStatusSuccess;
    }

   private:
    uint64_t count_;
  };
  for (bool condition : {false, true}) {
    // In value use the combining instruction counts as well.
    const uint64_t fits = condition ? 65535 : 65534;
    VM::Program ok;
    uint64_t emitted = 0;
    // Compile is called directly and the program is not run: the limit is a property of
    // compilation.
    EXPECT_EQ(Make<And>(B(true), std::make_shared<Long>(fits))->Compile(ok, emitted, condition),
              kOk);
    // A fresh program for the operand that is one instruction longer. The failure must come back
    // as a status, since a distance that was cut short would jump into the middle of the operand.
    VM::Program too_long;
    EXPECT_EQ(
        Make<Or>(B(false), std::make_shared<Long>(fits + 1))->Compile(too_long, emitted, condition),
        kStatusTYQCompilationFailed);
  }
}

// Covers the helpers that join two optional operands, where a null pointer means that there is no
// operand, which is not the same as a null constant.
TEST(BooleanTest, MakeAndMakeOr) {
  auto x = B(true);
  // Comparing shared pointers compares addresses, so this proves that the single operand is handed
  // back itself and not wrapped in a new node.
  EXPECT_EQ(MakeAnd(EmptyLocation(), x, nullptr), x);
  EXPECT_EQ(MakeOr(EmptyLocation(), nullptr, x), x);
  bool value = false;
  // With no operands the result is the neutral constant, true for and, false for or. The cast is
  // unchecked and relies on the returned node being a BaseConstant.
  ASSERT_EQ(std::static_pointer_cast<BaseConstant>(MakeAnd(EmptyLocation(), nullptr, nullptr))
                ->GetBoolean(value),
            kOk);
  EXPECT_TRUE(value);
  // The variable still holds true from the check above, so the false expected next must really be
  // written by GetBoolean.
  ASSERT_EQ(std::static_pointer_cast<BaseConstant>(MakeOr(EmptyLocation(), nullptr, nullptr))
                ->GetBoolean(value),
            kOk);
  EXPECT_FALSE(value);
  // Two operands make a real node, even when both are the same one.
  EXPECT_EQ(MakeAnd(EmptyLocation(), x, x)->GetName(), "And");
}

// Mixed integers are compared as signed values: big holds the largest unsigned value, whose 64
// bits read as -1 when signed, so big == -1 is true, while big > 1 compares two unsigned values
// and is true as well. Strings are ordered by unsigned bytes, with a prefix before the longer
// string: "B" (0x42) sorts before "a" (0x61), and the first byte of é (0xC3) sorts after "z"
// (0x7A). A comparison of signed chars would reverse that last result.
TEST(ComparisonTest, TypesAndValues) {
  // NaN follows the IEEE rules: equality and ordering with it are false and inequality is true,
  // even for NaN against itself in the equality row.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Equality with a null or missing operand gives null, including null == null, so these nodes
  // cannot serve as a test for null. Equality is defined for booleans but ordering is not, and t <
  // null is rejected for its boolean side. A string or an object against a number is a type error,
  // not false.
  RunCases({
      {"1 == 1.0", Make<Equal>(U(1), D(1.0)), kOk, Types::Boolean, Bv(true)},
      {"-1 < 1", Make<LessThan>(S(-1), U(1)), kOk, Types::Boolean, Bv(true)},
      {"big == -1", Make<Equal>(Field("big", Types::UnsignedInteger), S(-1)), kOk, Types::Boolean,
       Bv(true)},
      {"big > 1", Make<GreaterThan>(Field("big", Types::UnsignedInteger), U(1)), kOk,
       Types::Boolean, Bv(true)},
      {"\"ab\" < \"abc\"", Make<LessThan>(Str("ab"), Str("abc")), kOk, Types::Boolean, Bv(true)},
      {"\"B\" < \"a\"", Make<LessThan>(Str("B"), Str("a")), kOk, Types::Boolean, Bv(true)},
      {"\"b\" < \"abc\"", Make<LessThan>(Str("b"), Str("abc")), kOk, Types::Boolean, Bv(false)},
      {"\"a\" == \"A\"", Make<Equal>(Str("a"), Str("A")), kOk, Types::Boolean, Bv(false)},
      {"\"\" == \"\"", Make<Equal>(Str(""), Str("")), kOk, Types::Boolean, Bv(true)},
      {"\"\xC3\xA9\" > \"z\"", Make<GreaterThan>(Str("\xC3\xA9"), Str("z")), kOk, Types::Boolean,
       Bv(true)},
      {"true == false", Make<Equal>(B(true), B(false)), kOk, Types::Boolean, Bv(false)},
      {"true != false", Make<NotEqual>(B(true), B(false)), kOk, Types::Boolean, Bv(true)},
      {"NaN < 1", Make<LessThan>(D(nan), U(1)), kOk, Types::Boolean, Bv(false)},
      {"NaN == NaN", Make<Equal>(D(nan), D(nan)), kOk, Types::Boolean, Bv(false)},
      {"NaN >= 1", Make<GreaterThanOrEqual>(D(nan), D(1)), kOk, Types::Boolean, Bv(false)},
      {"NaN != 1", Make<NotEqual>(D(nan), U(1)), kOk, Types::Boolean, Bv(true)},
      {"0.0 == -0.0", Make<Equal>(D(0.0), D(-0.0)), kOk, Types::Boolean, Bv(true)},
      {"s <= -3", Make<LessThanOrEqual>(Field("s", Types::SignedInteger), S(-3)), kOk,
       Types::Boolean, Bv(true)},
      {"u == null", Make<Equal>(Field("u", Types::UnsignedInteger), Nul()), kOk, Types::Boolean,
       N()},
      {"(null) == (null)", Make<Equal>(Nul(), Nul()), kOk, Types::Boolean, N()},
      {"missing == 1", Make<Equal>(Field("nothing", Types::UnsignedInteger), U(1)), kOk,
       Types::Boolean, N()},
      {"true < false", Make<LessThan>(B(true), B(false)), kTypeError, Types::Null, N()},
      {"t < null", Make<LessThan>(Field("t", Types::Boolean), Nul()), kTypeError, Types::Null, N()},
      {"name == 5", Make<Equal>(Field("name", Types::String), U(5)), kTypeError, Types::Null, N()},
      {"obj == 5",
       Make<Equal>(std::make_shared<tktest::TestField>("obj", Types::TypeInfo::MakeObject({})),
                   U(5)),
       kTypeError, Types::Null, N()},
  });
}

// In a condition a missing field differs from 5. The equality gives null, null counts as false,
// and the negation of that matches. Evaluating != as a value first and then treating null as false
// would give the opposite answer.
TEST(ComparisonTest, NotEqualAtAConditionLeafIsTheNegatedEquality) {
  const auto event = tktest::FixtureEvent();
  // The first two rows use the same missing operand and must give opposite results; the next two
  // check that a present field, u = 7, behaves in the ordinary way.
  const struct {
    ExprPtr expr;
    bool matched;
  } cases[] = {
      {Make<NotEqual>(Field("nothing", Types::UnsignedInteger), U(5)), true},
      {Make<Equal>(Field("nothing", Types::UnsignedInteger), U(5)), false},
      {Make<NotEqual>(Field("u", Types::UnsignedInteger), U(7)), false},
      {Make<NotEqual>(Field("u", Types::UnsignedInteger), U(8)), true},
      {Make<Equal>(Nul(), Nul()), false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected result, so a call that leaves it unset fails the row.
    bool matched = !c.matched;
    ASSERT_EQ(tktest::EvaluateFilter(c.expr, event.get(), matched), kOk);
    EXPECT_EQ(matched, c.matched);
  }
}

// Unlike == with a null operand, the null tests answer true or false for a missing value.
TEST(NullTestTest, ScalarsAndLists) {
  // A list has no scalar value to look at, so its presence is tested through an array-typed field.
  auto list = std::make_shared<tktest::TestField>(
      "list", Types::TypeInfo::MakeArray(Types::TypeInfo(Types::UnsignedInteger)));
  // The same array type on a field name that the event lacks.
  auto no_list = std::make_shared<tktest::TestField>(
      "nothing", Types::TypeInfo::MakeArray(Types::TypeInfo(Types::UnsignedInteger)));
  // PresentToTrueTest gives true or null, never false, in its two rows. CoalesceBool replaces null
  // alone: a false operand stays false although the fallback is true, and a number is rejected by
  // the type check instead of being converted.
  RunCases({
      {"u == null", Make<IsNullTest>(Field("u", Types::UnsignedInteger)), kOk, Types::Boolean,
       Bv(false)},
      {"missing == null", Make<IsNullTest>(Field("nothing", Types::String)), kOk, Types::Boolean,
       Bv(true)},
      {"missing != null", Make<IsNotNullTest>(Field("nothing", Types::String)), kOk, Types::Boolean,
       Bv(false)},
      {"list == null", Make<IsNullTest>(list), kOk, Types::Boolean, Bv(false)},
      {"list != null", Make<IsNotNullTest>(list), kOk, Types::Boolean, Bv(true)},
      {"no list == null", Make<IsNullTest>(no_list), kOk, Types::Boolean, Bv(true)},
      {"present", Make<PresentToTrueTest>(Field("name", Types::String)), kOk, Types::Boolean,
       Bv(true)},
      {"absent", Make<PresentToTrueTest>(Field("nothing", Types::String)), kOk, Types::Boolean,
       N()},
      {"coalesce null", Make<CoalesceBool>(Nul(), true), kOk, Types::Boolean, Bv(true)},
      {"coalesce false", Make<CoalesceBool>(B(false), true), kOk, Types::Boolean, Bv(false)},
      {"coalesce 1", Make<CoalesceBool>(U(1), false), kTypeError, Types::Null, N()},
  });
}

// Membership over constant lists, mixed number types and a list containing a field. The last
// argument of InSet is true for case-sensitive matching and false for the in~ rows.
TEST(SetTest, ConstantSetsAndChains) {
  // Builds a new field node on each call, so rows do not share one.
  auto u = [] { return Field("u", Types::UnsignedInteger); };
  auto name = [] { return Field("name", Types::String); };
  // Duplicates and a null in the list do not hide a match: 7 is found in (3, 7, 3, null, 2). A
  // missing left side gives null, not false. NaN elements cannot be ordered, so a sorted search
  // could lose its way among them; the row with NaN at both ends still has to find 2.5.
  // Case-insensitive matching goes beyond ASCII, as the city row shows, and is refused for
  // numbers. A string among numbers is a type error for the whole list.
  RunCases({
      {"u in (1,2,3)", Make<InSet>(u(), std::vector<ExprPtr>{U(1), U(2), U(3)}, true), kOk,
       Types::Boolean, Bv(false)},
      {"u in (3,7,3,null,2)",
       Make<InSet>(u(), std::vector<ExprPtr>{U(3), U(7), U(3), Nul(), U(2)}, true), kOk,
       Types::Boolean, Bv(true)},
      {"u in (1, 7)", Make<InSet>(u(), std::vector<ExprPtr>{U(1), U(7)}, true), kOk, Types::Boolean,
       Bv(true)},
      {"u in (1, 2.5, 7)", Make<InSet>(u(), std::vector<ExprPtr>{U(1), D(2.5), U(7)}, true), kOk,
       Types::Boolean, Bv(true)},
      {"s in (-3, 1, 2)",
       Make<InSet>(Field("s", Types::SignedInteger), std::vector<ExprPtr>{S(-3), U(1), U(2)}, true),
       kOk, Types::Boolean, Bv(true)},
      {"u in (1, 2, u)", Make<InSet>(u(), std::vector<ExprPtr>{U(1), U(2), u()}, true), kOk,
       Types::Boolean, Bv(true)},
      {"missing in (1,2,3)",
       Make<InSet>(Field("nothing", Types::UnsignedInteger), std::vector<ExprPtr>{U(1), U(2), U(3)},
                   true),
       kOk, Types::Boolean, N()},
      {"name in (...)",
       Make<InSet>(name(), std::vector<ExprPtr>{Str("a"), Str("explorer.exe"), Str("c")}, true),
       kOk, Types::Boolean, Bv(false)},
      {"name in~ (...)",
       Make<InSet>(name(), std::vector<ExprPtr>{Str("a"), Str("EXPLORER.exe"), Str("c")}, false),
       kOk, Types::Boolean, Bv(true)},
      {"name in~ (two)",
       Make<InSet>(name(), std::vector<ExprPtr>{Str("x"), Str("EXPLORER.EXE")}, false), kOk,
       Types::Boolean, Bv(true)},
      {"city in~ (...)",
       Make<InSet>(Field("city", Types::String),
                   std::vector<ExprPtr>{Str("m\xC3\xBCnchen"), Str("b"), Str("c")}, false),
       kOk, Types::Boolean, Bv(true)},
      {"t in (true,false,true)",
       Make<InSet>(Field("t", Types::Boolean), std::vector<ExprPtr>{B(true), B(false), B(true)},
                   true),
       kOk, Types::Boolean, Bv(true)},
      {"d in (NaN, 2.5, 3)",
       Make<InSet>(Field("d", Types::Double),
                   std::vector<ExprPtr>{D(std::nan("")), D(2.5), D(3.0), D(std::nan(""))}, true),
       kOk, Types::Boolean, Bv(true)},
      {"name in~ (1, 2)", Make<InSet>(name(), std::vector<ExprPtr>{U(1), U(2)}, false), kTypeError,
       Types::Null, N()},
      {"u in (\"a\", 1, 2)", Make<InSet>(u(), std::vector<ExprPtr>{Str("a"), U(1), U(2)}, true),
       kTypeError, Types::Null, N()},
  });
}

TEST(SetTest, SetsAreSortedAndDeduplicatedOnce) {
  // The list is out of order and repeats 3, so the stored set {1, 2, 3} shows both the sorting and
  // the removal of duplicates.
  auto node = Make<InSet>(Field("u", Types::UnsignedInteger),
                          std::vector<ExprPtr>{U(3), U(1), U(3), U(2)}, true);
  Types::TypeInfo type;
  ASSERT_EQ(node->GetType(type), kOk);
  VM::Program program;
  uint64_t emitted = 0;
  ASSERT_EQ(node->Compile(program, emitted, false), kOk);
  ASSERT_EQ(program.unsignedSets.size(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(program.unsignedSets[0].begin(), program.unsignedSets[0].end()),
            (std::vector<uint64_t>{1, 2, 3}));
  // Fills the pool up to its limit with empty sets, leaving no slot for another. Compiling the
  // same node again must then fail, even though entry 0 already holds the same values.
  program.unsignedSets.resize(VM::kPoolLimit);
  EXPECT_EQ(node->Compile(program, emitted, false), kStatusTYQCompilationFailed);
  // String sets are counted apart from unsigned ones, so this compiles into the same program while
  // the unsigned pool is full.
  auto strings = Make<InSet>(Field("name", Types::String),
                             std::vector<ExprPtr>{Str("a"), Str("b"), Str("c")}, true);
  ASSERT_EQ(strings->GetType(type), kOk);
  EXPECT_EQ(strings->Compile(program, emitted, false), kOk);
}

// For the prefix, suffix and substring functions the last argument is true for case-sensitive
// matching. For StringLength it selects bytes over characters, so é counts 1 or 2, and for
// CaseFold it restricts folding to ASCII letters. An empty pattern matches any text tried here,
// the empty one included, and a pattern longer than the text gives false.
TEST(StringComparisonTest, TestsLengthsAndFolding) {
  // The rows rely on name being explorer.exe apart from case, with a capital E in front.
  auto name = [] { return Field("name", Types::String); };
  // City is münchen with a capital Ü, which is why the case-sensitive search for "ünch" fails, and
  // why ASCII folding leaves that letter as it is. It has 7 characters but 8 bytes.
  auto city = [] { return Field("city", Types::String); };
  // Folding maps one character to one character: ẞ matches ß although their encodings take three
  // and two bytes, but ß does not expand to "ss". Code that compares byte lengths must therefore
  // use the folded texts. Null operands give null, and a boolean operand is a type error.
  RunCases({
      {"startswith(abc, \"\")", Make<StartsWithFunction>(Str("abc"), Str(""), true), kOk,
       Types::Boolean, Bv(true)},
      {"endswith(abc, \"\")", Make<EndsWithFunction>(Str("abc"), Str(""), true), kOk,
       Types::Boolean, Bv(true)},
      {"contains(\"\", \"\")", Make<ContainsFunction>(Str(""), Str(""), true), kOk, Types::Boolean,
       Bv(true)},
      {"startswith(ab, abc)", Make<StartsWithFunction>(Str("ab"), Str("abc"), true), kOk,
       Types::Boolean, Bv(false)},
      {"startswith(null, a)", Make<StartsWithFunction>(Nul(), Str("a"), true), kOk, Types::Boolean,
       N()},
      {"startswith(name, Explorer)", Make<StartsWithFunction>(name(), Str("Explorer"), true), kOk,
       Types::Boolean, Bv(true)},
      {"startswith(name, explorer)", Make<StartsWithFunction>(name(), Str("explorer"), true), kOk,
       Types::Boolean, Bv(false)},
      {"startswith~(name, explorer)", Make<StartsWithFunction>(name(), Str("explorer"), false), kOk,
       Types::Boolean, Bv(true)},
      {"endswith~(name, .exe)", Make<EndsWithFunction>(name(), Str(".exe"), false), kOk,
       Types::Boolean, Bv(true)},
      {"contains~(name, RER.E)", Make<ContainsFunction>(name(), Str("RER.E"), false), kOk,
       Types::Boolean, Bv(true)},
      {"endswith~(Ä, ä)", Make<EndsWithFunction>(Str("x\xC3\x84"), Str("\xC3\xA4"), false), kOk,
       Types::Boolean, Bv(true)},
      {"contains~(city, ünch)", Make<ContainsFunction>(city(), Str("\xC3\xBCnch"), false), kOk,
       Types::Boolean, Bv(true)},
      {"contains(city, ünch)", Make<ContainsFunction>(city(), Str("\xC3\xBCnch"), true), kOk,
       Types::Boolean, Bv(false)},
      {"startswith~(ẞ, ß)", Make<StartsWithFunction>(Str("\xE1\xBA\x9E"), Str("\xC3\x9F"), false),
       kOk, Types::Boolean, Bv(true)},
      {"startswith~(ß, ss)", Make<StartsWithFunction>(Str("\xC3\x9F"), Str("ss"), false), kOk,
       Types::Boolean, Bv(false)},
      {"length(é)", Make<StringLength>(Str("\xC3\xA9"), false), kOk, Types::UnsignedInteger, Uv(1)},
      {"_bytecount(é)", Make<StringLength>(Str("\xC3\xA9"), true), kOk, Types::UnsignedInteger,
       Uv(2)},
      {"length(\"\")", Make<StringLength>(Str(""), false), kOk, Types::UnsignedInteger, Uv(0)},
      {"length(null)", Make<StringLength>(Nul(), false), kOk, Types::UnsignedInteger, N()},
      {"length(city)", Make<StringLength>(city(), false), kOk, Types::UnsignedInteger, Uv(7)},
      {"fold(city)", Make<CaseFold>(city(), false), kOk, Types::String, Tv("m\xC3\xBCnchen")},
      {"ascii fold(city)", Make<CaseFold>(city(), true), kOk, Types::String, Tv("m\xC3\x9Cnchen")},
      {"length(true)", Make<StringLength>(B(true), false), kTypeError, Types::Null, N()},
      {"startswith(true, a)", Make<StartsWithFunction>(B(true), Str("a"), true), kTypeError,
       Types::Null, N()},
  });
}

TEST(StringComparisonTest, FoldedConstantsShareOnePoolEntry) {
  // Both functions are compiled into this one program, because sharing of constants can be seen
  // only within a single pool.
  VM::Program program;
  uint64_t emitted = 0;
  // "ABC" here and "abc" below become equal once folded, and both nodes read the field "name".
  // Without sharing, the pool would hold four strings in place of two.
  auto a = Make<StartsWithFunction>(Field("name", Types::String), Str("ABC"), false);
  auto b = Make<EndsWithFunction>(Field("name", Types::String), Str("abc"), false);
  ASSERT_EQ(a->Compile(program, emitted, false), kOk);
  ASSERT_EQ(b->Compile(program, emitted, false), kOk);
  // "name" and "abc" only: the constant is folded at compile time.
  EXPECT_EQ(program.strings.size(), 2u);
}

}  // namespace
}  // namespace TyqLib::Ast
