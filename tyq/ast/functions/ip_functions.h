// cidrmatch: whether an address text lies in any of the CIDR blocks written
// as string literals after it. The blocks are parsed once at compilation
// into one range list per address family; the call lowers itself into one
// address test per family, joined by or.
#pragma once

#include "tyq/ast/functions/function.h"
#include "tyq/util/ip_utils.h"

namespace TyqLib::Ast {

class CidrMatch : public VariadicBinaryFunction {
 public:
  using VariadicBinaryFunction::VariadicBinaryFunction;
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
};

// The test of one family's ranges, built only while a CidrMatch compiles.
class SemiCompiledCidrMatch : public UnaryFunction {
 public:
  SemiCompiledCidrMatch(const Location& location, ExprPtr operand,
                        const std::vector<IpUtils::Cidr>& ranges, uint8_t opcode)
      : UnaryFunction(location, std::move(operand)), ranges(ranges), opcode(opcode) {}
  // Never typed: it exists only inside a compilation.
  NimboStatus ComputeType(Types::TypeInfo& type) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;

  std::vector<IpUtils::Cidr> ranges;
  const uint8_t opcode;
};

}  // namespace TyqLib::Ast
