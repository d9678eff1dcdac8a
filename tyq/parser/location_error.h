// The positioned message of an error the parse-tree walk recorded at a
// syntax-tree Location: the syntax tree's own error text (Node::FormatError:
// "Error at line:L,column:C", the message, the source excerpt) with the
// location's code-point indexes mapped to bytes of its text first, so a
// multi-byte character or a byte-order mark before the error does not shift
// the excerpt. The parser driver logs every rejected construct through it.
// Reentrant: no state.
#pragma once

#include <string>

#include "tyq/ast/node.h"

namespace TyqLib::Parser {

// A location without source text gives the header and the message alone;
// an index past the end of the text stands for the end.
std::string FormatLocationError(const Ast::Location& location, const std::string& message);

}  // namespace TyqLib::Parser
