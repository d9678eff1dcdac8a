// The comparison operators (==, !=, <, <=, >, >=) and the set tests "in"
// and "in~". Operands are promoted to one type; a comparison with a null
// operand is null. A set test of three or more constants compiles to one
// lookup in a sorted constant set, any other to equality tests joined by
// or. At a condition leaf "a != b" means "not (a == b)" with a null
// equality counted as false.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class ComparisonFunction : public PromotableBinaryFunction {
 public:
  using PromotableBinaryFunction::PromotableBinaryFunction;
  NimboStatus GetOperandType(Types::PrimitiveType& type) override;
  // The ordering rule: promotable primitives, no booleans.
  NimboStatus ComputeType(Types::TypeInfo& type) override;

 protected:
  NimboStatus CheckOperands(bool ordering, Types::TypeInfo& type);
  // The code of the table row {boolean, unsigned, signed, double, string}.
  NimboStatus PickOpcode(Types::PrimitiveType operand_type, const int (&codes)[5], uint8_t& opcode);
};

class Equal : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class NotEqual : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus RewriteArrayAccess(ExprPtr& replacement) override;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class LessThan : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class LessThanOrEqual : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class GreaterThan : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class GreaterThanOrEqual : public ComparisonFunction {
 public:
  using ComparisonFunction::ComparisonFunction;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;
};

class InSet : public VariadicBinaryFunction {
 public:
  InSet(const Location& location, ExprPtr value, std::vector<ExprPtr> items, bool case_sensitive)
      : VariadicBinaryFunction(location, std::move(value), std::move(items)),
        caseSensitive(case_sensitive) {}
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  // The common primitive type of the tested value and every item.
  NimboStatus GetSetType(Types::PrimitiveType& out);

  const bool caseSensitive;
};

// Builds the constant set of `node`'s items for the set type, appends it to
// the program's pool of that type and appends the lookup instruction.
NimboStatus AddConstantSet(InSet& node, VM::Program& program, Types::PrimitiveType set_type,
                           uint64_t& emitted);

}  // namespace TyqLib::Ast
