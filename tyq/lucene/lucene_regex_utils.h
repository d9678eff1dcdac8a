// LuceneRegexUtils: the conversion of one Lucene regular expression into the
// PCRE2 pattern the expression machine compiles. It checks the text as UTF-8,
// runs LuceneRegexLexer and LuceneRegexParser over it (every lexical or
// syntax error ends the conversion through the query parser's error
// listener), bounds the nesting of groups and complements, and hands the tree
// to LuceneRegexVisitor. Every failure of the pipeline comes back as one
// status; no exception leaves the call.
//
// The syntax-tree node of the `regex` operators and the filter-list compiler
// call it once per pattern, at compilation. Any thread may convert: each call
// builds its own stream, recognizers and listener, and shares only the
// recognizers' process-wide grammar data, which the runtime guards.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

namespace LuceneRegexUtils {

// Groups plus complements that may be open at any point of a pattern: the
// parser and the translator recurse once per level.
inline constexpr uint64_t kMaxNestingDepth = 100;

// 0 and the anchored PCRE2 pattern in `pcre_pattern`; otherwise `pcre_pattern`
// is unchanged and the result is kStatusErrorWithTYQRegex for a pattern that is not valid UTF-8,
// does not lex or parse, nests too deeply or uses a construct without a PCRE
// counterpart, or kStatusUnexpectedFailure for a tree of an unexpected shape. The reason is logged
// at debug level and, when `reason` is given, left there (what is wrong, without the position
// inside the pattern and its excerpt).
[[nodiscard]] NimboStatus ConvertToPcre(const std::string& lucene_regex, std::string& pcre_pattern,
                                        std::string* reason = nullptr);

}  // namespace LuceneRegexUtils
