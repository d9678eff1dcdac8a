// StringLib::WildcardToRegex: turns a user wildcard pattern ('*' any run of
// characters, '?' any one character) into an anchored regular expression for
// the PCRE2 matchers, as the installation file lists and the registry filters
// of the event code use them. Every regular-expression metacharacter of the
// pattern is escaped, so only '*' and '?' keep a special meaning; the
// any-character group also matches carriage returns and line feeds, which a
// bare '.' would not. The result is matched case-sensitively unless the
// caller compiles it otherwise.
// Reentrant: no state is kept between calls.
#pragma once

#include <string>
#include <string_view>

#include "winemu/base/wstring.h"

namespace StringLib {

// The characters escaped with a backslash, in this order. ']', '}' and
// letters are copied as they are.
inline constexpr std::string_view kWildcardSpecialCharacters = ".[/{()\\*+?|^$";
// The group that '?' becomes (and '*' followed by a star): '(', '[', the
// carriage return and line feed characters themselves, ']', '|', '.', ')'.
inline constexpr std::string_view kAnyCharacterGroup = "([\r\n]|.)";

// '^', the translated pattern, '$'. Never fails; the conversion is logged at
// debug level.
std::string WildcardToRegex(std::string_view pattern);
// The wide twin, with the same rules.
WString WildcardToRegexWide(WStringView pattern);

}  // namespace StringLib
