// Arithmetic: unary minus and the five binary operations on numbers.
// Integers wrap modulo 2^64, doubles follow IEEE 754, and a division or
// remainder by zero gives null. The result type is double when either
// operand is, else signed when either is, else unsigned; a difference and a
// negation are never unsigned.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class Negate : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
};

class ArithmeticBinaryFunction : public PromotableBinaryFunction {
 public:
  using PromotableBinaryFunction::PromotableBinaryFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus GetOperandType(Types::PrimitiveType& type) override;
  NimboStatus GetOpcode(Types::PrimitiveType operand_type, uint8_t& opcode) override;

 protected:
  // The codes for {double, signed, unsigned}; -1 where there is none.
  virtual void Codes(int (&codes)[3]) const = 0;
  virtual bool NeverUnsigned() const { return false; }
};

class Add : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;

 protected:
  void Codes(int (&codes)[3]) const override;
};

class Subtract : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;

 protected:
  void Codes(int (&codes)[3]) const override;
  bool NeverUnsigned() const override { return true; }
};

class Multiply : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;

 protected:
  void Codes(int (&codes)[3]) const override;
};

class Divide : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;

 protected:
  void Codes(int (&codes)[3]) const override;
};

class Modulo : public ArithmeticBinaryFunction {
 public:
  using ArithmeticBinaryFunction::ArithmeticBinaryFunction;

 protected:
  void Codes(int (&codes)[3]) const override;
};

}  // namespace TyqLib::Ast
