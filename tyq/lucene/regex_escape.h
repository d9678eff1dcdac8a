// The one escaping of literal text put into a regular expression: each of the
// characters "/\.^$|[]()!?*+-{}" is preceded by a backslash; every other byte
// passes unchanged. The braces are escaped too, so that literal text such as
// "a{2}" can never become a count. The Lucene translator, the wildcard
// translation and the filter lists all escape through it. Reentrant.
#pragma once

#include <string>
#include <string_view>

namespace StringUtils {

// The characters that are escaped.
inline constexpr std::string_view kRegexEscapeSet = "/\\.^$|[]()!?*+-{}";

// The byte, preceded by a backslash when it is one of kRegexEscapeSet.
std::string EscapeRegexChar(char c);
// Appends every byte of `text`, escaped as above, to `out` (not cleared).
void AppendRegexEscaped(std::string_view text, std::string& out);

}  // namespace StringUtils
