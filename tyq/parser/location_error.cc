#include "tyq/parser/location_error.h"

#include <memory>
#include <string_view>

#include "tyq/parser/error_text.h"

namespace TyqLib::Parser {

std::string FormatLocationError(const Ast::Location& location, const std::string& message) {
  // The node formatter cuts the excerpt by byte offsets of the text it is
  // given: hand it the text after the mark and the offsets in it.
  Ast::Location bytes = location;
  if (location.source) {
    const std::string& text = *location.source;
    const size_t skipped = std::string_view(text).substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    bytes.startIndex = CodePointToByteOffset(text, location.startIndex) - skipped;
    bytes.endIndex = CodePointToByteOffset(text, location.endIndex) - skipped;
    if (skipped != 0) bytes.source = std::make_shared<const std::string>(text.substr(skipped));
  }
  std::string out;
  Ast::Node::FormatError(bytes, out, message);
  return out;
}

}  // namespace TyqLib::Parser
