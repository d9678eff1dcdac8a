/*
 * Turns an ErrorPosition into a message with the source lines it touches. The excerpt is cut by
 * byte offsets that CodePointToByteOffset derives from the code-point indexes; the line and column
 * feed only the header.
 */
#include "tyq/lucene/error_text.h"

#include <string_view>

namespace TyqLib::Parser {

size_t CodePointToByteOffset(const std::string& source, uint64_t index) {
  size_t offset = 0;
  if (std::string_view(source).substr(0, 3) == "\xEF\xBB\xBF") offset = 3;
  // Continuation bytes (10xxxxxx) belong to the code point before them.
  for (uint64_t seen = 0; offset < source.size(); ++offset) {
    const unsigned char byte = static_cast<unsigned char>(source[offset]);
    if ((byte & 0xC0) == 0x80) continue;
    // In a text of a, a two-byte character and b, index 2 is reached at byte offset 3, because the
    // continuation byte was skipped without being counted.
    if (seen == index) return offset;
    ++seen;
  }
  return source.size();
}

std::string FormatErrorText(const std::string& source, const ErrorPosition& position,
                            const std::string& message) {
  std::string out = "Error at line:" + std::to_string(position.startLine + 1) +
                    ",column:" + std::to_string(position.startColumn + 1) + "\n" + message + "\n";
  if (source.empty()) return out;
  const size_t start = CodePointToByteOffset(source, position.startIndex);
  const size_t end = CodePointToByteOffset(source, position.endIndex);
  size_t first = std::string_view(source).substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  if (start > first) {
    const size_t newline = source.rfind('\n', start < source.size() ? start : source.size() - 1);
    if (newline != std::string::npos) first = newline + 1;
  }
  size_t last = source.find('\n', end);
  if (last == std::string::npos) last = source.size();
  // When the error lies on a line feed itself, first is one past last. Without this test the
  // unsigned length would wrap and the following lines would be appended.
  if (first < last) out.append(source, first, last - first);
  return out;
}

}  // namespace TyqLib::Parser
