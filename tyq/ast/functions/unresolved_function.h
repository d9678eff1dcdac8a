// UnresolvedFunction: a call written as a name and arguments, as the parser
// builds it. Resolution asks the function registry for the node of that
// name; afterwards the call stands for the resolved node (type, code and
// printing are the resolved node's).
#pragma once

#include <string>
#include <vector>

#include "tyq/ast/node.h"

namespace TyqLib::Ast {

class UnresolvedFunction : public Expression {
 public:
  UnresolvedFunction(const Location& location, std::string name, std::vector<ExprPtr> arguments)
      : Expression(location), name(std::move(name)), arguments(std::move(arguments)) {}

  // "UnresolvedFunction<name as written>".
  std::string GetName() const override;
  void Print(PrettyPrinter& printer) override;
  // The arguments before resolution, the resolved node afterwards.
  std::vector<ExprPtr*> GetOperands() override;
  NimboStatus Resolve(ResolveContext& context) override;
  NimboStatus Compile(VM::Program& program, uint64_t& emitted, bool as_condition) override;
  NimboStatus ComputeType(Types::TypeInfo& type) override;

  std::string name;
  std::vector<ExprPtr> arguments;
  ExprPtr resolved;
};

}  // namespace TyqLib::Ast
