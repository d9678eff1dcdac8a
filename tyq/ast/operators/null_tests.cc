/*
 * Compiles the wrappers that settle what a null means. Each emits its operand first and then at
 * most one instruction that works on the result. The operand's type decides between the scalar and
 * array test, and the surrounding use decides whether a coalesce is needed at all.
 */
#include "tyq/ast/operators/null_tests.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Comparison";

}  // namespace

NimboStatus CoalesceBool::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  // With a default of true the operand must be compiled as a value: condition code may merge null
  // with false, and the null that should become true would be lost.
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, as_condition && !defaultValue));
  // A condition takes a null as false already.
  if (as_condition && !defaultValue) return kStatusSuccess;
  program.Append(VM::Coalesce, defaultValue ? 1 : 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus CoalesceBool::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectType(Types::TypeInfo(Types::Boolean), true));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

template <int ScalarCode, int ArrayCode>
NimboStatus NullToBoolean<ScalarCode, ArrayCode>::Compile(VM::Program& program, uint64_t& emitted,
                                                          bool) {
  Types::TypeInfo operand_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, this->operand->GetType(operand_type));
  TK_UNIT_RETURN_IF_ERROR(kUnit, this->operand->Compile(program, emitted, false));
  program.Append(operand_type.kind == Types::Array ? ArrayCode : ScalarCode, 0);
  ++emitted;
  return kStatusSuccess;
}

template <int ScalarCode, int ArrayCode>
NimboStatus NullToBoolean<ScalarCode, ArrayCode>::ComputeType(Types::TypeInfo& type) {
  Types::TypeInfo operand_type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, this->operand->GetType(operand_type));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

// The member bodies live in this file, so each code pair declared extern in the header needs its
// instantiation here to link.
template class NullToBoolean<41, 41>;
template class NullToBoolean<42, 44>;
template class NullToBoolean<43, 45>;

}  // namespace TyqLib::Ast
