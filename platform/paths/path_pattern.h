// FileEnum path patterns: how the file-collecting code reads the drive-path
// patterns it is given. A pattern text is validated and brought into one
// canonical drive-path form ("C:\dir\*.log"), split into the fixed
// directory a walk starts from and the components matched level by level
// below it, and one component is matched against one file name ('*' any
// run, '?' one character, no escape and no classes). The glob enumeration
// and the get-file action both go through ParsePattern, so a path refused
// here is refused everywhere. (StringLib::WildcardToRegex of
// document/text/wildcard.h is the other wildcard dialect: user patterns turned
// into regular expressions.)
//
// Texts are UTF-8 taken as bytes with their length (a zero byte is data,
// and refused); bytes of 0x80 and above pass through every rule unchanged.
// Nothing here logs. Reentrant: no state is kept between calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/status.h"

namespace FileEnum {

// A normalised pattern, split for the walk.
struct ParsedPattern {
  // The fixed directory the walk starts from: the upper-case drive letter,
  // ":\" and the components before the first one that holds a wildcard,
  // joined with '\'. A pattern without wildcards has all of itself here.
  std::string root;
  // The components from the first one with a wildcard to the end, each
  // matched against the names of one directory level.
  std::vector<std::string> components;
  // The pattern ended in the component "**" (not among `components`):
  // every file below, at any depth.
  bool recursive = false;
  // The text ended in a separator, or in a separator and "." (directories
  // only are asked for).
  bool trailingSeparator = false;
};

// Longest pattern text accepted, in bytes.
inline constexpr size_t kMaxPatternBytes = 4096;

// The canonical drive path of a text: an optional "\\?\" dropped, the drive
// letter upper-cased, '/' turned into '\', empty and "." components
// dropped. Never ends in a separator except for a bare volume root
// ("C:\"). '*' and '?' are ordinary bytes here. Refused with kStatusInvalidInput ("Invalid
// input"): an empty text or one longer than 4096 bytes, a zero byte
// anywhere, no "X:\" (or "X:/") start (so UNC, volume GUID, drive-relative
// and relative paths), a ".." component, a component holding '"', ':',
// '<', '>', '|' or a byte below 0x20, or one ending in '.' or ' '. kStatusOutOfMemory ("Out
// of memory") when the result cannot be allocated. `out` is written only
// on success.
[[nodiscard]] NimboStatus NormalizeDrivePath(const char* text, size_t length, std::string& out);

// Splits a normalised path: `root`, `components` and `recursive` as above;
// `trailingSeparator` is left false. kStatusInvalidInput when the path does not start with
// "X:\", when "**" stands anywhere but last, or when "." or ".." follows
// the first wildcard component; kStatusOutOfMemory when memory runs out. `out` is written
// only on success.
[[nodiscard]] NimboStatus SplitPattern(const std::string& normalized, ParsedPattern& out);

// NormalizeDrivePath, then SplitPattern, then `trailingSeparator` from the
// text as given. Returns the status of the step that failed; both outputs
// are written only on success.
[[nodiscard]] NimboStatus ParsePattern(const char* text, size_t length, std::string& normalized,
                                       ParsedPattern& parsed);

// True when the text holds a '*' or a '?' byte.
bool HasWildcard(const char* text, size_t length);

// True when the whole name matches the whole component. '?' takes one UTF-8
// character, '*' any run of them (dots included). With `ignore_case`, ASCII
// letters compare without case; when either text holds a non-ASCII byte,
// both are first upper-cased as UTF-16 with the invariant locale
// (EntryOpener::ToUpperInvariant) and compared exactly; a text that is not
// UTF-8 is compared as its bytes.
bool WildcardMatch(const char* component, size_t component_length, const char* name,
                   size_t name_length, bool ignore_case);

}  // namespace FileEnum
