/*
 * Checks the literals from three sides: the getters called directly, the value and type after a
 * run on the machine, and the instructions and pool entries that compiling leaves behind. The pool
 * tests share one program across several compiles, so their expected counts add up from line to
 * line.
 */
#include "tyq/ast/operands/constant.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tyq/tyq_test_util.h"

namespace TyqLib::Ast {
namespace {

// Unsigned literals can be read as signed or double and signed ones as double, but a signed
// literal never reads as unsigned.
TEST(ConstantTest, GettersConvertOneWay) {
  UnsignedInteger all(EmptyLocation(), ~uint64_t{0});
  SignedInteger minus_one(EmptyLocation(), -1);
  int64_t s = 0;
  uint64_t u = 5;
  double d = 0;
  bool b = false;
  std::string text;
  ASSERT_EQ(all.GetSignedInteger(s), kStatusSuccess);
  EXPECT_EQ(s, -1);
  ASSERT_EQ(all.GetDouble(d), kStatusSuccess);
  // 2^64 - 1 has no exact double, so the conversion rounds up to 2^64.
  EXPECT_EQ(d, 18446744073709551616.0);
  EXPECT_EQ(minus_one.GetUnsignedInteger(u), kStatusUnexpectedFailure);
  EXPECT_EQ(u, 5u);  // untouched
  ASSERT_EQ(minus_one.GetDouble(d), kStatusSuccess);
  EXPECT_EQ(d, -1.0);
  EXPECT_EQ(minus_one.GetBoolean(b), kStatusUnexpectedFailure);
  EXPECT_EQ(minus_one.GetString(text), kStatusUnexpectedFailure);
  Double half(EmptyLocation(), 0.5);
  EXPECT_EQ(half.GetSignedInteger(s), kStatusUnexpectedFailure);
  Null null(EmptyLocation());
  EXPECT_EQ(null.GetBoolean(b), kStatusUnexpectedFailure);
  EXPECT_TRUE(ParenthesizedNull(EmptyLocation()).IsNull());
  EXPECT_FALSE(Boolean(EmptyLocation(), false).IsNull());
}

// The extremes, all 64 bits set and INT64_MIN, would expose a number pool that lost bits or sign.
// The accented text and the empty one check that strings pass through by length and byte.
TEST(ConstantTest, ValuesAndTypesThroughTheMachine) {
  const struct {
    ExprPtr node;
    Types::PrimitiveType type;
    DataElement value;
  } cases[] = {
      {tktest::Nul(), Types::Null, DataElement()},
      {std::make_shared<ParenthesizedNull>(EmptyLocation()), Types::Null, DataElement()},
      {tktest::B(true), Types::Boolean, DataElement(true)},
      {tktest::B(false), Types::Boolean, DataElement(false)},
      {tktest::U(~uint64_t{0}), Types::UnsignedInteger, DataElement(~uint64_t{0})},
      {tktest::S(INT64_MIN), Types::SignedInteger, DataElement(int64_t{INT64_MIN})},
      {tktest::D(-0.25), Types::Double, DataElement(-0.25)},
      {tktest::Str("h\xC3\xA9llo"), Types::String, DataElement("h\xC3\xA9llo")},
      {tktest::Str(""), Types::String, DataElement("")},
  };
  for (const auto& c : cases) {
    const auto outcome = tktest::EvaluateExpression(c.node, nullptr);
    ASSERT_EQ(outcome.status, kStatusSuccess) << c.node->GetName();
    EXPECT_TRUE(outcome.type.IsPrimitive(c.type)) << c.node->GetName();
    // Equality is put as neither value ordering before the other; the kind is compared separately.
    EXPECT_FALSE(outcome.value < c.value || c.value < outcome.value) << c.node->GetName();
    EXPECT_EQ(outcome.value.kind(), c.value.kind()) << c.node->GetName();
  }
}

// The two "abc" literals share one entry and "ABC" gets its own, so interning is case-sensitive.
// The two sevens take two number entries. Five compiles give five instructions, whether or not an
// entry was reused.
TEST(ConstantTest, StringsAreInternedAndNumbersAreNot) {
  VM::Program program;
  uint64_t emitted = 0;
  ASSERT_EQ(tktest::Str("abc")->Compile(program, emitted, false), kStatusSuccess);
  ASSERT_EQ(tktest::Str("abc")->Compile(program, emitted, false), kStatusSuccess);
  ASSERT_EQ(tktest::Str("ABC")->Compile(program, emitted, false), kStatusSuccess);
  EXPECT_EQ(program.strings.size(), 2u);
  EXPECT_EQ(program.code[0].operand, program.code[1].operand);
  ASSERT_EQ(tktest::U(7)->Compile(program, emitted, false), kStatusSuccess);
  ASSERT_EQ(tktest::U(7)->Compile(program, emitted, false), kStatusSuccess);
  EXPECT_EQ(program.numbers.size(), 2u);
  EXPECT_EQ(emitted, 5u);
}

TEST(ConstantTest, FullPoolsFailWithOutOfMemory) {
  VM::Program program;
  uint64_t emitted = 0;
  // Filling the pool directly reaches the limit without compiling that many literals.
  program.numbers.resize(VM::kPoolLimit);
  EXPECT_EQ(tktest::U(1)->Compile(program, emitted, false), kStatusOutOfMemory);
  EXPECT_EQ(tktest::D(1.0)->Compile(program, emitted, false), kStatusOutOfMemory);
  EXPECT_EQ(emitted, 0u);
  // Each text is its own position in decimal, so the operand expected below for "17" is 17.
  for (size_t i = 0; i < VM::kPoolLimit; ++i) {
    const std::string text = std::to_string(i);
    program.strings.emplace_back(text.data(), text.size());
  }
  EXPECT_EQ(tktest::Str("new")->Compile(program, emitted, false), kStatusOutOfMemory);
  // Lookup comes before the limit check: a text already present still compiles in a full pool. It
  // is the only instruction in the program, as the failed compiles appended none.
  EXPECT_EQ(tktest::Str("17")->Compile(program, emitted, false), kStatusSuccess);
  EXPECT_EQ(program.code.size(), 1u);
  EXPECT_EQ(program.code[0].operand, 17u);
}

}  // namespace
}  // namespace TyqLib::Ast
