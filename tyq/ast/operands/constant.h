// The literal values of the query language: null (bare and parenthesised),
// booleans, doubles, signed and unsigned integers and strings. Each has its
// type, its printed form, equality, typed getters through which other
// nodes read a constant at compile time, and the push instruction that
// brings it to the machine (numbers through the program's number pool,
// texts through its interned string pool). Immutable after construction.
#pragma once

#include <cstdint>
#include <string>

#include "tyq/ast/node.h"

namespace TyqLib::Ast {

class BaseConstant : public Expression {
 public:
  using Expression::Expression;
  std::vector<ExprPtr*> GetOperands() override { return {}; }

  virtual bool IsNull() const { return false; }
  // Each getter gives 0 with the value, or kStatusUnexpectedFailure when the constant has no
  // value of that kind (the output is then untouched).
  virtual NimboStatus GetString(std::string& out) const;
  virtual NimboStatus GetDouble(double& out) const;
  virtual NimboStatus GetSignedInteger(int64_t& out) const;
  virtual NimboStatus GetUnsignedInteger(uint64_t& out) const;
  virtual NimboStatus GetBoolean(bool& out) const;
};

class Null : public BaseConstant {
 public:
  using BaseConstant::BaseConstant;
  bool Equals(const Node&) const override { return true; }
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  bool IsNull() const override { return true; }
};

// The literal "(null)", told apart from a bare null by the parser.
class ParenthesizedNull : public Null {
 public:
  using Null::Null;
};

template <typename T, int K>
class Constant : public BaseConstant {
 public:
  Constant(const Location& location, T value) : BaseConstant(location), value(std::move(value)) {}
  bool Equals(const Node& other) const override {
    return value == static_cast<const Constant&>(other).value;
  }
  NimboStatus ComputeType(Types::TypeInfo& type) override {
    type = Types::TypeInfo(static_cast<Types::PrimitiveType>(K));
    return kStatusSuccess;
  }
  void Print(PrettyPrinter& printer) override;
  // The printed value text.
  virtual std::string ValueText() const = 0;

  const T value;
};

class Boolean : public Constant<bool, 0> {
 public:
  using Constant::Constant;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus GetBoolean(bool& out) const override;
  std::string ValueText() const override { return value ? "true" : "false"; }
};

class Double : public Constant<double, 1> {
 public:
  using Constant::Constant;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus GetDouble(double& out) const override;
  std::string ValueText() const override;
};

class SignedInteger : public Constant<int64_t, 3> {
 public:
  using Constant::Constant;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus GetSignedInteger(int64_t& out) const override;
  NimboStatus GetDouble(double& out) const override;
  std::string ValueText() const override { return std::to_string(value); }
};

class UnsignedInteger : public Constant<uint64_t, 4> {
 public:
  using Constant::Constant;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus GetUnsignedInteger(uint64_t& out) const override;
  NimboStatus GetSignedInteger(int64_t& out) const override;
  NimboStatus GetDouble(double& out) const override;
  std::string ValueText() const override { return std::to_string(value); }
};

class String : public Constant<std::string, 5> {
 public:
  using Constant::Constant;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus GetString(std::string& out) const override;
  // Three double quotes, the text with every byte outside space..tilde
  // shown as '.', three double quotes.
  std::string ValueText() const override;
};

// Finds or adds `text` in the program's string pool; kStatusOutOfMemory when it is full.
NimboStatus InternString(VM::Program& program, const std::string& text, uint16_t& index);

}  // namespace TyqLib::Ast
