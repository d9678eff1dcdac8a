// The logical operators not, and, or with three-valued logic (null is the
// unknown truth value) and short-circuit jumps, and MakeAnd/MakeOr, the
// helpers that combine optional conditions. In a filter condition, where a
// null counts as false, and/or compile to the cheaper jump forms.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class Not : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus RewriteArrayAccess(ExprPtr& replacement) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

class BinaryBooleanFunction : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
  NimboStatus RewriteArrayAccess(ExprPtr& replacement) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

 protected:
  // left, the jump over the right operand, right, and in value use the
  // combining instruction.
  NimboStatus CompileWith(VM::Program& program, uint64_t& emitted, bool as_condition,
                          uint8_t value_jump, uint8_t condition_jump, uint8_t combine);
};

class And : public BinaryBooleanFunction {
 public:
  using BinaryBooleanFunction::BinaryBooleanFunction;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
};

class Or : public BinaryBooleanFunction {
 public:
  using BinaryBooleanFunction::BinaryBooleanFunction;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
};

// And of a and b; the one present when the other is empty; true when both
// are empty.
ExprPtr MakeAnd(const Location& location, ExprPtr a, ExprPtr b);
// Or of a and b; the one present when the other is empty; false when both
// are empty.
ExprPtr MakeOr(const Location& location, ExprPtr a, ExprPtr b);

}  // namespace TyqLib::Ast
