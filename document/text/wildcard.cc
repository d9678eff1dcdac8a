/*
 * Builds the regular expression in one left-to-right pass, in a template that both entry points
 * share; they add only the debug log line.
 */
#include "document/text/wildcard.h"

#include "core/logging/unit_trace.h"

namespace StringLib {
namespace {

constexpr char kUnit[] = "StringLib";

// One loop for both widths: the special set and the group are ASCII.
template <typename Char>
std::basic_string<Char> Translate(std::basic_string_view<Char> pattern) {
  std::basic_string<Char> result;
  // Only a size hint: it covers a pattern whose characters are all escaped, but "a*" yields 12
  // characters against 6 reserved, so the string then grows.
  result.reserve(pattern.size() * 2 + 2);
  result.push_back(static_cast<Char>('^'));
  const auto append_group = [&result] {
    for (char c : kAnyCharacterGroup) result.push_back(static_cast<Char>(c));
  };
  for (Char c : pattern) {
    // The wildcards are tested first because the special set also holds '*' and '?' and would
    // escape them.
    if (c == static_cast<Char>('*')) {
      append_group();
      result.push_back(static_cast<Char>('*'));
    } else if (c == static_cast<Char>('?')) {
      append_group();
    } else if (static_cast<uint32_t>(c) < 0x80 &&
               kWildcardSpecialCharacters.find(static_cast<char>(c)) != std::string_view::npos) {
      // The range test precedes the narrowing cast, so a wide U+012E is not cut to 0x2E and
      // escaped as a dot.
      result.push_back(static_cast<Char>('\\'));
      result.push_back(c);
    } else {
      result.push_back(c);
    }
  }
  result.push_back(static_cast<Char>('$'));
  return result;
}

}  // namespace

std::string WildcardToRegex(std::string_view pattern) {
  std::string result = Translate(pattern);
  // The view need not be NUL-terminated, hence the copy for %s.
  TK_UNIT_LOG(kUnit, kLogDebug, "Converted wildcard pattern [%s] to regex pattern [%s]",
              std::string(pattern).c_str(), result.c_str());
  return result;
}

WString WildcardToRegexWide(WStringView pattern) {
  WString result = Translate(pattern);
  TK_UNIT_LOG(kUnit, kLogDebug, "Converted wildcard pattern [%ws] to regex pattern [%ws]",
              WString(pattern).c_str(), result.c_str());
  return result;
}

}  // namespace StringLib
