#include "tyq/ast/functions/unresolved_function.h"

#include "core/logging/unit_trace.h"
#include "tyq/ast/pretty_printer.h"
#include "tyq/registry/function_registry.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_BaseFunctions";

}  // namespace

std::string UnresolvedFunction::GetName() const { return Node::GetName() + "<" + name + ">"; }

void UnresolvedFunction::Print(PrettyPrinter& printer) {
  if (resolved) {
    resolved->Print(printer);
    return;
  }
  Node::Print(printer);
}

std::vector<ExprPtr*> UnresolvedFunction::GetOperands() {
  if (resolved) return {&resolved};
  std::vector<ExprPtr*> slots;
  slots.reserve(arguments.size());
  for (auto& argument : arguments) slots.push_back(&argument);
  return slots;
}

NimboStatus UnresolvedFunction::Resolve(ResolveContext& context) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, FunctionRegistry::Lookup(this, resolved));
  TK_UNIT_RETURN_IF_ERROR(kUnit, resolved->Resolve(context));
  return kStatusSuccess;
}

NimboStatus UnresolvedFunction::Compile(VM::Program& program, uint64_t& emitted,
                                        bool as_condition) {
  if (!resolved) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  return resolved->Compile(program, emitted, as_condition);
}

NimboStatus UnresolvedFunction::ComputeType(Types::TypeInfo& type) {
  if (!resolved) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  return resolved->GetType(type);
}

}  // namespace TyqLib::Ast
