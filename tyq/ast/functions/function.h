// The operand-holding bases of every function and operator node: unary,
// binary, variadic and "first plus the rest" functions, and the shared
// compilation of binary functions whose operands are promoted to one type
// (comparisons and arithmetic). Single-threaded like every node.
#pragma once

#include <vector>

#include "tyq/ast/node.h"

namespace TyqLib::Ast {

class Function : public Expression {
 public:
  using Expression::Expression;
};

class UnaryFunction : public Function {
 public:
  UnaryFunction(const Location& location, ExprPtr operand)
      : Function(location), operand(std::move(operand)) {}
  void Print(PrettyPrinter& printer) override;
  std::vector<ExprPtr*> GetOperands() override { return {&operand}; }

  ExprPtr operand;
};

class BinaryFunction : public Function {
 public:
  BinaryFunction(const Location& location, ExprPtr left, ExprPtr right)
      : Function(location), left(std::move(left)), right(std::move(right)) {}
  void Print(PrettyPrinter& printer) override;
  std::vector<ExprPtr*> GetOperands() override { return {&left, &right}; }

  ExprPtr left;
  ExprPtr right;
};

// A binary function whose operands are both converted to one primitive type
// before the operation.
class PromotableBinaryFunction : public BinaryFunction {
 public:
  using BinaryFunction::BinaryFunction;
  // Operands converted to GetOperandType, then the GetOpcode instruction; a
  // null operand type compiles to a push of null alone.
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  virtual NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) = 0;
  virtual NimboStatus GetOperandType(Types::PrimitiveType& type) = 0;
};

class VariadicFunction : public Function {
 public:
  VariadicFunction(const Location& location, std::vector<ExprPtr> operands)
      : Function(location), operands(std::move(operands)) {}
  std::vector<ExprPtr*> GetOperands() override;

  std::vector<ExprPtr> operands;
};

class VariadicBinaryFunction : public Function {
 public:
  VariadicBinaryFunction(const Location& location, ExprPtr first, std::vector<ExprPtr> rest)
      : Function(location), first(std::move(first)), rest(std::move(rest)) {}
  std::vector<ExprPtr*> GetOperands() override;

  ExprPtr first;
  std::vector<ExprPtr> rest;
};

}  // namespace TyqLib::Ast
