// FileFunctions: the file events a behaviour script leaves out of its
// analysis. Its globals document names extensions ("strings", compared
// exactly against each event's lower-case extension by the event intake)
// and path patterns ("regexes", joined into one caseless pattern that the
// parse worker matches against lower-case paths).
// A compiled pattern is never changed once shared: a new list compiles into
// a new pattern that replaces the old one under a lock, while a match holds
// its own reference, so a replacement never overlaps a match. Patterns come
// from downloaded scripts and run within backtracking and depth limits.
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace FileFunctions {

// Bounds of one path match of a script pattern.
inline constexpr uint32_t kPatternMatchLimit = 100000;
inline constexpr uint32_t kPatternDepthLimit = 1000;

// Joins `patterns` as (a)|(b)|... and compiles them caseless (ASCII only)
// as the path pattern in force. 0; kStatusInvalidInput when the joined text does not
// compile: then no pattern is in force (paths match nothing).
[[nodiscard]] NimboStatus CompilePathRegexes(const std::vector<std::string>& patterns);
// True when `path` matches the pattern in force; false without one, and
// when the match fails or reaches its limits.
bool PathMatchesRegex(const WString& path);
// The joined text in force ("" without one), and dropping the pattern: seams
// only tests drive, to read and reset the pattern a script set.
std::string PathRegexText();
void ClearPathRegex();

// Replaces the extension set with `strings` (UTF-16, exact comparison).
void ReplaceListedStrings(std::unordered_set<WString> strings);
bool IsListedString(const WString& text);

}  // namespace FileFunctions
