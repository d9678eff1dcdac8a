// The positioned message of a query text that failed to parse: a header
// "Error at line:L,column:C" (both counted from 1), the message, and the
// source line or lines the error covers. The parser driver and its error
// listener build every message they log through it. Reentrant: no state.
#pragma once

#include <cstdint>
#include <string>

namespace TyqLib::Parser {

// Where an error lies in a query text. Lines and columns count from 0; the
// end is inclusive; indexes count code points of the decoded text (a leading
// byte-order mark is not counted).
struct ErrorPosition {
  uint64_t startLine = 0;
  uint64_t startColumn = 0;
  uint64_t startIndex = 0;
  uint64_t endLine = 0;
  uint64_t endColumn = 0;
  uint64_t endIndex = 0;
};

// "Error at line:<startLine + 1>,column:<startColumn + 1>\n<message>\n" and
// the excerpt: `source` (UTF-8, as the caller passed it) from just after the
// last line feed at or before the start to just before the first line feed at
// or after the end. The code-point indexes are mapped to bytes of `source`
// first, so a multi-byte character or a byte-order mark before the error does
// not shift the excerpt; an index past the end of the text stands for the end.
std::string FormatErrorText(const std::string& source, const ErrorPosition& position,
                            const std::string& message);

// The byte offset in `source` of the code point with the given index, counted
// after a leading byte-order mark; the length of `source` when the text has
// fewer code points. Bytes that start no UTF-8 sequence count as one each.
size_t CodePointToByteOffset(const std::string& source, uint64_t index);

}  // namespace TyqLib::Parser
