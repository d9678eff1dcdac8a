// The wrappers that turn a possibly null value into a definite truth value:
// CoalesceBool (a null boolean becomes its default; every condition leaf is
// wrapped in one with the default false) and NullToBoolean, the null tests
// of "x == null" and "x != null" (an array is tested for being empty) and
// the presence test of a pattern that matches everything. Neither is looked
// into by the array-access rewrite.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class CoalesceBool : public UnaryFunction {
 public:
  CoalesceBool(const Location& location, ExprPtr operand, bool default_value)
      : UnaryFunction(location, std::move(operand)), defaultValue(default_value) {}
  NimboStatus RewriteArrayAccess(ExprPtr&) override { return kStatusSuccess; }
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>&, ExprPtr&) override {
    return kStatusSuccess;
  }
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  const bool defaultValue;
};

// ScalarCode is emitted for a primitive or object operand, ArrayCode for an
// array operand.
template <int ScalarCode, int ArrayCode>
class NullToBoolean : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus RewriteArrayAccess(ExprPtr&) override { return kStatusSuccess; }
  NimboStatus CollectArrayAccess(std::vector<ArrayBinding>&, ExprPtr&) override {
    return kStatusSuccess;
  }
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

// Present gives true, null stays null.
using PresentToTrueTest = NullToBoolean<41, 41>;
// True when the value is null (or an empty or missing list).
using IsNullTest = NullToBoolean<42, 44>;
// True when the value is present (a list: with at least one element).
using IsNotNullTest = NullToBoolean<43, 45>;

extern template class NullToBoolean<41, 41>;
extern template class NullToBoolean<42, 44>;
extern template class NullToBoolean<43, 45>;

}  // namespace TyqLib::Ast
