/*
 * Escapes literal text byte by byte for use inside a regular expression; both public functions
 * share one membership test, so they agree on every byte.
 */
#include "tyq/lucene/regex_escape.h"

namespace StringUtils {
namespace {

bool Escaped(char c) { return kRegexEscapeSet.find(c) != std::string_view::npos; }

}  // namespace

std::string EscapeRegexChar(char c) {
  std::string out;
  if (Escaped(c)) out.push_back('\\');
  out.push_back(c);
  return out;
}

void AppendRegexEscaped(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    if (Escaped(c)) out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace StringUtils
