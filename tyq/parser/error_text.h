// The positioned message of a query text that failed to parse: a header
// "Error at line:L,column:C" (both counted from 1), the message, and the
// source line or lines the error covers, as the syntax tree formats every
// error of a node. The parser driver, its error listener and the parse-tree
// visitor build every message they log through it. Reentrant: no state.
#pragma once

#include <cstdint>
#include <string>

#include "tyq/ast/node.h"

namespace TyqLib::Parser {

// The syntax tree's error text of `location` (lines and columns from 0, the
// end inclusive, indexes in code points of the decoded text, as the parser
// numbers them; a leading byte-order mark is not counted) with `message`.
// The code-point indexes are mapped to bytes of the location's source first,
// so a multi-byte character or a byte-order mark before the error does not
// shift the excerpt; an index past the end of the text stands for the end.
// A location without source text gives the header and the message alone.
std::string FormatErrorText(const Ast::Location& location, const std::string& message);

// The byte offset in `source` of the code point with the given index, counted
// after a leading byte-order mark; the length of `source` when the text has
// fewer code points. Bytes that start no UTF-8 sequence count as one each.
size_t CodePointToByteOffset(const std::string& source, uint64_t index);

}  // namespace TyqLib::Parser
