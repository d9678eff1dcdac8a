// The query-language parser driver: the one entry through which a rule or
// filter text becomes a syntax tree. Parse runs the parse of parse_session.h
// (strict UTF-8, lexer, parser from the rule `statement`, full-context
// prediction refused, bounds on nesting) and the walk of AntlrVisitor over
// its tree, and hands back the root: an EventFilter or a Sequence, every
// node carrying its source position in the shared text.
//
// Every failure is kStatusFailedToParseTYQSource ("Failed to parse TYQ source"); its positioned
// message ("Error at line:L,column:C", the message, the source excerpt) is
// written to the debug log, and handed to a caller that asks for it. Re-entrant: each call owns its
// objects, and calls on several threads share only the recognizers' grammar data.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "tyq/ast/query.h"

namespace TyqLib::Parser {

// Parses `text` (read up to its terminating zero; a leading UTF-8 byte-order
// mark is skipped). On success returns 0 with `out` set to the root; on any
// failure returns kStatusFailedToParseTYQSource and leaves `out` untouched.
[[nodiscard]] NimboStatus Parse(const char* text, std::shared_ptr<Ast::Query>& out);
// The same, and on failure `error` (when given) holds the positioned
// message ("Error at line:L,column:C", the message naming the token or
// construct at fault, the source line) whatever the log level.
[[nodiscard]] NimboStatus Parse(const char* text, std::shared_ptr<Ast::Query>& out,
                                std::string* error);

}  // namespace TyqLib::Parser
