#include "tyq/parser/error_text.h"

#include <memory>
#include <string_view>

namespace TyqLib::Parser {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool HasByteOrderMark(const std::string& source) {
  return std::string_view(source).substr(0, kByteOrderMark.size()) == kByteOrderMark;
}

}  // namespace

size_t CodePointToByteOffset(const std::string& source, uint64_t index) {
  size_t offset = HasByteOrderMark(source) ? kByteOrderMark.size() : 0;
  // Continuation bytes (10xxxxxx) belong to the code point before them.
  for (uint64_t seen = 0; offset < source.size(); ++offset) {
    const unsigned char byte = static_cast<unsigned char>(source[offset]);
    if ((byte & 0xC0) == 0x80) continue;
    if (seen == index) return offset;
    ++seen;
  }
  return source.size();
}

std::string FormatErrorText(const Ast::Location& location, const std::string& message) {
  // The node formatter cuts the excerpt by byte offsets of the text it is
  // given: hand it the text after the mark and the offsets in it.
  Ast::Location bytes = location;
  if (location.source) {
    const std::string& text = *location.source;
    const size_t skipped = HasByteOrderMark(text) ? kByteOrderMark.size() : 0;
    bytes.startIndex = CodePointToByteOffset(text, location.startIndex) - skipped;
    bytes.endIndex = CodePointToByteOffset(text, location.endIndex) - skipped;
    if (skipped != 0) bytes.source = std::make_shared<const std::string>(text.substr(skipped));
  }
  std::string out;
  Ast::Node::FormatError(bytes, out, message);
  return out;
}

}  // namespace TyqLib::Parser
