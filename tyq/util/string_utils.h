// StringUtils: the text helpers of the query language. Unicode simple case
// folding (the one folding of every case-insensitive comparison, constant
// and run-time alike), ASCII lowering, a case-insensitive search that
// reports offsets in the unfolded text, regular-expression escaping, the
// translation of wildcard patterns, the bounded regular-expression match of
// the machine, and a UTF-8 encoder. No state; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"
#include "tyq/lucene/regex_escape.h"

struct pcre2_real_code_8;

namespace StringUtils {

// The simple case folding of UTF-8 text; bytes that are no well-formed
// shortest-form sequence of a scalar value are copied unchanged.
std::string FoldCase(std::string_view text);
// Appends the folding of `text` to `out`.
void FoldCaseAppend(std::string_view text, std::string& out);
// A copy with A-Z lowered and every other byte unchanged.
std::string AsciiLower(std::string_view text);
// The byte offset in `text` of the first match at or after `start` of the
// already folded `needle` in the folded text; npos when there is none or
// `start` lies beyond the text.
size_t FindFolded(std::string_view text, std::string_view needle, size_t start);

// '*' becomes ".*?", '?' becomes ".", everything else is escaped, and "$"
// closes the expression.
std::string WildcardToRegex(std::string_view pattern);

// Compiles a rule pattern (all its bytes, a zero byte included) with the
// machine's options: anchored at the start, UTF, multi-line, dot-all, and
// caseless unless `case_sensitive`; the code is also JIT-compiled for complete
// matches when the platform allows it. kStatusErrorWithTYQRegex when PCRE2 rejects the pattern
// (`out` null); the caller owns `out` otherwise.
[[nodiscard]] NimboStatus CompileRegex(const std::string& pattern, bool case_sensitive,
                                       pcre2_real_code_8*& out);

// The most backtracking steps one match of a rule pattern may take; a
// pattern that needs more counts as not matching.
inline constexpr uint32_t kRegexMatchLimit = 100000;
// Matches the compiled pattern once from offset 0 of `subject` under the
// match limit. kStatusInvalidOrUnpermittedStateEncountered without a pattern or match data;
// otherwise 0, with `matched` set only for a match (an error or the limit counts as none).
[[nodiscard]] NimboStatus RegexMatch(pcre2_real_code_8* pattern, std::string_view subject,
                                     bool& matched);

// The UTF-8 form of a code point in a zeroed 5-byte buffer; kStatusUnicodeConversionFailed for 0,
// the surrogates and values above 0x10FFFF.
[[nodiscard]] NimboStatus EncodeUtf8(uint32_t code_point, char (&out)[5]);

}  // namespace StringUtils
