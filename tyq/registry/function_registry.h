// The function registry: the fixed table from the lower-case name of a
// built-in function ("~" included) to the factory that builds its node from
// a call's arguments. Filled before main and only read afterwards, so any
// thread may look names up.
#pragma once

#include <map>
#include <string>

#include "core/status.h"
#include "tyq/ast/node.h"

namespace TyqLib::Ast {
class UnresolvedFunction;
}

namespace TyqLib::FunctionRegistry {

using Factory = NimboStatus (*)(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out);

// The table, ordered by name.
const std::map<std::string, Factory>& Table();

// Builds the node of `call`'s function into `out`. kStatusUnexpectedFailure without a call;
// kStatusSemanticErrorInTYQSource for an unknown name (logged at debug level with the name as
// written) and for an argument count outside the function's range.
[[nodiscard]] NimboStatus Lookup(const Ast::UnresolvedFunction* call, Ast::ExprPtr& out);

}  // namespace TyqLib::FunctionRegistry
