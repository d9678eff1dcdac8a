// The functions that search, cut, join, convert and hash texts: indexof,
// substring, between, concat, string, number and _hash (with their "~"
// forms). Positions and lengths count bytes of the UTF-8 text.
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class IndexOf : public Function {
 public:
  IndexOf(const Location& location, ExprPtr source, ExprPtr substring, ExprPtr start,
          bool case_sensitive)
      : Function(location),
        source(std::move(source)),
        substring(std::move(substring)),
        start(std::move(start)),
        caseSensitive(case_sensitive) {}
  std::vector<ExprPtr*> GetOperands() override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  ExprPtr source;
  ExprPtr substring;
  ExprPtr start;
  const bool caseSensitive;
};

class Substring : public Function {
 public:
  Substring(const Location& location, ExprPtr source, ExprPtr start, ExprPtr end)
      : Function(location),
        source(std::move(source)),
        start(std::move(start)),
        end(std::move(end)) {}
  std::vector<ExprPtr*> GetOperands() override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  ExprPtr source;
  ExprPtr start;
  ExprPtr end;
};

class Between : public Function {
 public:
  Between(const Location& location, ExprPtr source, ExprPtr left, ExprPtr right, ExprPtr greedy,
          bool case_sensitive)
      : Function(location),
        source(std::move(source)),
        left(std::move(left)),
        right(std::move(right)),
        greedy(std::move(greedy)),
        caseSensitive(case_sensitive) {}
  std::vector<ExprPtr*> GetOperands() override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  ExprPtr source;
  ExprPtr left;
  ExprPtr right;
  ExprPtr greedy;
  const bool caseSensitive;
};

class Concat : public VariadicFunction {
 public:
  using VariadicFunction::VariadicFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
};

class ToString : public UnaryFunction {
 public:
  using UnaryFunction::UnaryFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
};

class ParseNumber : public Function {
 public:
  ParseNumber(const Location& location, ExprPtr text, ExprPtr base)
      : Function(location), text(std::move(text)), base(std::move(base)) {}
  std::vector<ExprPtr*> GetOperands() override;
  // Chooses the parse instruction: base 10 or none parses a double, base
  // 16 an unsigned integer; the base must be a literal.
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  ExprPtr text;
  ExprPtr base;
  // The parse instruction, chosen by ComputeType (0 before).
  uint8_t parseCode = 0;
};

class Hash : public Function {
 public:
  Hash(const Location& location, ExprPtr value, ExprPtr prefix, bool case_sensitive)
      : Function(location),
        value(std::move(value)),
        prefix(std::move(prefix)),
        caseSensitive(case_sensitive) {}
  std::vector<ExprPtr*> GetOperands() override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  ExprPtr value;
  // Hashed before the value when present.
  ExprPtr prefix;
  const bool caseSensitive;
};

}  // namespace TyqLib::Ast
