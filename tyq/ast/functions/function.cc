/*
 * Prints nodes with one or two operands, lists the operand slots of the variadic ones, and
 * compiles promotable binary operations. That compilation asks the subclass for a common operand
 * type, converts both sides to it, then asks for the opcode matching that type.
 */
#include "tyq/ast/functions/function.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/pretty_printer.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_BaseFunctions";

}  // namespace

void UnaryFunction::Print(PrettyPrinter& printer) {
  printer.PrintChildren(GetName(),
                        std::vector<std::pair<std::string, Node*>>{{"arg", operand.get()}});
}

void BinaryFunction::Print(PrettyPrinter& printer) {
  printer.PrintChildren(GetName(), std::vector<std::pair<std::string, Node*>>{
                                       {"left", left.get()}, {"right", right.get()}});
}

NimboStatus PromotableBinaryFunction::Compile(VM::Program& program, uint64_t& emitted, bool) {
  Types::PrimitiveType kind = Types::Null;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetOperandType(kind));
  // Neither operand is compiled and GetOpcode is never asked, so a subclass needs no opcode for
  // the null type.
  if (kind == Types::Null) {
    Null null(location);
    return null.Compile(program, emitted, false);
  }
  const Types::TypeInfo target(kind);
  // Left is emitted before right; an opcode whose operands are not interchangeable depends on this
  // order.
  TK_UNIT_RETURN_IF_ERROR(kUnit, left->CompileAs(program, target, emitted, false));
  TK_UNIT_RETURN_IF_ERROR(kUnit, right->CompileAs(program, target, emitted, false));
  uint8_t opcode = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetOpcode(kind, opcode));
  program.Append(opcode, 0);
  ++emitted;
  return kStatusSuccess;
}

// The result points into the node's own vector, so a caller can replace an operand in place.
// Growing the vector invalidates these pointers.
std::vector<ExprPtr*> VariadicFunction::GetOperands() {
  std::vector<ExprPtr*> slots;
  slots.reserve(operands.size());
  for (auto& operand : operands) slots.push_back(&operand);
  return slots;
}

std::vector<ExprPtr*> VariadicBinaryFunction::GetOperands() {
  std::vector<ExprPtr*> slots;
  slots.reserve(rest.size() + 1);
  slots.push_back(&first);
  for (auto& operand : rest) slots.push_back(&operand);
  return slots;
}

}  // namespace TyqLib::Ast
