// The string tests and measures of the query language: startswith,
// endswith and stringcontains (their "~" forms compare case-folded texts),
// length and _bytecount, and CaseFold, the node the case-insensitive forms
// wrap their operands in (a constant is folded at compile time).
#pragma once

#include "tyq/ast/functions/function.h"

namespace TyqLib::Ast {

class CaseFold : public UnaryFunction {
 public:
  CaseFold(const Location& location, ExprPtr operand, bool ascii_only)
      : UnaryFunction(location, std::move(operand)), asciiOnly(ascii_only) {}
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  const bool asciiOnly;
};

class StringLength : public UnaryFunction {
 public:
  StringLength(const Location& location, ExprPtr operand, bool byte_count)
      : UnaryFunction(location, std::move(operand)), byteCount(byte_count) {}
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  const bool byteCount;
};

class BinaryStringComparison : public BinaryFunction {
 public:
  BinaryStringComparison(const Location& location, ExprPtr left, ExprPtr right, bool case_sensitive)
      : BinaryFunction(location, std::move(left), std::move(right)),
        caseSensitive(case_sensitive) {}
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  virtual uint8_t GetOpcode() const = 0;

  const bool caseSensitive;
};

// N is the instruction of the test: 80 starts with, 81 ends with, 82
// contains.
template <int N>
class BinaryStringComparisonTempl : public BinaryStringComparison {
 public:
  using BinaryStringComparison::BinaryStringComparison;
  uint8_t GetOpcode() const override { return N; }
};

using StartsWithFunction = BinaryStringComparisonTempl<80>;
using EndsWithFunction = BinaryStringComparisonTempl<81>;
using ContainsFunction = BinaryStringComparisonTempl<82>;

}  // namespace TyqLib::Ast
