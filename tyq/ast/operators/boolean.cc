/*
 * Turns logical operators into VM instructions in postfix order, each operand ahead of the
 * instruction that consumes it. And and Or share one code path, CompileWith, and differ just in
 * the opcodes they hand it, while Not has its own. The emitted counter is added to, not set,
 * because an enclosing operator uses the count of its right operand as a jump distance. MakeAnd
 * and MakeOr work earlier, on the tree, where an empty pointer stands for an absent condition.
 */
#include "tyq/ast/operators/boolean.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_Boolean";

}  // namespace

NimboStatus Not::RewriteArrayAccess(ExprPtr& replacement) {
  (void)replacement;  // Only the operand is rewritten.
  return RewriteOperands();
}

NimboStatus Not::Compile(VM::Program& program, uint64_t& emitted, bool) {
  // The operand is compiled as a value even inside a condition: condition code may treat null as
  // false, and negating that would turn an unknown into true.
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->Compile(program, emitted, false));
  program.Append(VM::Not, 0);
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Not::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, operand->ExpectType(Types::TypeInfo(Types::Boolean), true));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus BinaryBooleanFunction::RewriteArrayAccess(ExprPtr& replacement) {
  (void)replacement;  // Only the operands are rewritten.
  return RewriteOperands();
}

NimboStatus BinaryBooleanFunction::ComputeType(Types::TypeInfo& type) {
  const Types::TypeInfo boolean(Types::Boolean);
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->ExpectType(boolean, true));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->ExpectType(boolean, true));
  type = boolean;
  return kStatusSuccess;
}

NimboStatus BinaryBooleanFunction::CompileWith(VM::Program& program, uint64_t& emitted,
                                               bool as_condition, uint8_t value_jump,
                                               uint8_t condition_jump, uint8_t combine) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->Compile(program, emitted, as_condition));
  // Kept as an index, not a reference, since compiling the right operand appends to code and can
  // move its storage.
  const size_t jump = program.code.size();
  program.Append(as_condition ? condition_jump : value_jump, 0);
  ++emitted;
  uint64_t count = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->Compile(program, count, as_condition));
  if (!as_condition) {
    program.Append(combine, 0);
    ++count;
  }
  emitted += count;
  // If the right operand takes three instructions, value use adds the combine and stores 4,
  // condition use stores 3; the distance must fit the 16-bit operand.
  if (count > 0xFFFF) return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  program.code[jump].operand = static_cast<uint16_t>(count);
  return kStatusSuccess;
}

NimboStatus And::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  return CompileWith(program, emitted, as_condition, VM::JumpIfFalse, VM::AndJump, VM::And);
}

NimboStatus Or::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  return CompileWith(program, emitted, as_condition, VM::JumpIfTrue, VM::OrJump, VM::Or);
}

ExprPtr MakeAnd(const Location& location, ExprPtr a, ExprPtr b) {
  if (a && b) return std::make_shared<And>(location, std::move(a), std::move(b));
  if (a) return a;
  if (b) return b;
  return std::make_shared<Boolean>(location, true);
}

ExprPtr MakeOr(const Location& location, ExprPtr a, ExprPtr b) {
  if (a && b) return std::make_shared<Or>(location, std::move(a), std::move(b));
  if (a) return a;
  if (b) return b;
  return std::make_shared<Boolean>(location, false);
}

}  // namespace TyqLib::Ast
