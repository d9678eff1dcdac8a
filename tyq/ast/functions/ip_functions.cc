/*
 * Type-checks a CIDR match and compiles it by lowering. CidrMatch::Compile parses its literal
 * blocks, sorts them by address family and builds one SemiCompiledCidrMatch per family present,
 * joined by MakeOr. Each of those stores its ranges in the program's list pool and emits an
 * instruction carrying the list's index.
 */
#include "tyq/ast/functions/ip_functions.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/boolean.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_IpFunctions";

}  // namespace

NimboStatus CidrMatch::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, first->ExpectType(Types::TypeInfo(Types::String), true));
  for (auto& block : rest) {
    // Being of string type is not enough: Compile reads the text of each block, so the node itself
    // must be a literal.
    if (dynamic_cast<String*>(block.get()) == nullptr) {
      block->LogError(kUnit, "Expected a literal string");
      return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
    }
  }
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus CidrMatch::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  std::vector<IpUtils::Cidr> v4;
  std::vector<IpUtils::Cidr> v6;
  for (auto& block : rest) {
    auto* literal = dynamic_cast<String*>(block.get());
    if (literal == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, literal->GetString(text));
    IpUtils::Cidr range;
    IpUtils::AddressFamily family;
    if (IpUtils::ParseCidr(text, range, family) != kStatusSuccess) {
      block->LogError(kUnit, "Unable to compile IPv4/IPv6 CIDR");
      return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
    }
    (family == IpUtils::kIpv4 ? v4 : v6).push_back(range);
  }
  ExprPtr v4_test;
  ExprPtr v6_test;
  // A family without blocks stays null and adds no list. Both tests share the node in first, and
  // each compiles it for itself.
  if (!v4.empty()) {
    v4_test = std::make_shared<SemiCompiledCidrMatch>(location, first, v4, VM::CidrMatchV4);
  }
  if (!v6.empty()) {
    v6_test = std::make_shared<SemiCompiledCidrMatch>(location, first, v6, VM::CidrMatchV6);
  }
  ExprPtr lowered = MakeOr(location, v4_test, v6_test);
  return lowered->Compile(program, emitted, as_condition);
}

NimboStatus SemiCompiledCidrMatch::ComputeType(Types::TypeInfo&) {
  return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
}

NimboStatus SemiCompiledCidrMatch::Compile(VM::Program& program, uint64_t& emitted, bool) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  // The index must fit the 16-bit operand; nothing is appended past it.
  if (program.cidrLists.size() > 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  program.cidrLists.emplace_back(ranges.begin(), ranges.end(),
                                 Mem::TrackedAllocator<IpUtils::Cidr>(program.tracker));
  // The new list is the last one, hence size minus one: with 65535 lists already present, this one
  // gets index 65535, the largest that fits.
  program.Append(opcode, static_cast<uint16_t>(program.cidrLists.size() - 1));
  ++emitted;
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
