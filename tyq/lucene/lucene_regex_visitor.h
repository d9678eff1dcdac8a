// LuceneRegexVisitor: the translation of one parsed Lucene regular
// expression (the tree LuceneRegexParser builds from `singleRegExp`) into a
// PCRE2 pattern text. A Lucene expression matches a whole string, so the
// text is anchored at both ends ("^" ... "$", a top-level union enclosed in a
// non-capturing group between them); quantifiers are written lazily, groups
// as non-capturing groups, literal text escaped (regex_escape.h). The
// constructs PCRE has no counterpart for (intersection "&", complement "~",
// numeric interval "<m-n>", the empty language "#", any string "@") are
// refused with kStatusErrorWithTYQRegex and, under debug logging, a positioned message.
//
// Called by LuceneRegexUtils::ConvertToPcre; one visitor serves one pattern
// on one thread. Chains of unions, concatenations, repetitions and single
// children are walked in loops, so only groups and complements, which the
// caller bounds, nest the walk.
#pragma once

#include <memory>
#include <string>

#include "LuceneRegexParser.h"
#include "core/status.h"
#include "tyq/lucene/error_text.h"

namespace TyqLib::Parser {

class LuceneRegexVisitor {
 public:
  // 0 and the PCRE text in `out`, or a failure with `out` unchanged; kStatusUnexpectedFailure
  // for a null context or a tree of an unexpected shape.
  [[nodiscard]] static NimboStatus Translate(LuceneRegexParser::SingleRegExpContext* context,
                                             std::string& out);

  // Appends the translation of one context to the output.
  [[nodiscard]] NimboStatus Visit(antlr4::tree::ParseTree* context);
  // The repeated part (grouped when it is a repetition or a quoted string),
  // then the quantifier.
  [[nodiscard]] NimboStatus VisitRepeatExp(LuceneRegexParser::RepeatExpContext* context);
  // The characters between the quotes, escaped.
  [[nodiscard]] NimboStatus VisitQuotedStr(LuceneRegexParser::QuotedStrContext* context);

 private:
  explicit LuceneRegexVisitor(std::shared_ptr<const std::string> source);

  [[nodiscard]] NimboStatus VisitUnion(LuceneRegexParser::UnionExpContext* context);
  [[nodiscard]] NimboStatus VisitConcat(LuceneRegexParser::ConcatExpContext* context);
  [[nodiscard]] NimboStatus VisitCharClass(LuceneRegexParser::CharClassExpContext* context);
  [[nodiscard]] NimboStatus VisitEscapedChar(LuceneRegexParser::EscapedCharContext* context);
  // The quantifier a suffix stands for.
  [[nodiscard]] NimboStatus VisitSuffix(LuceneRegexParser::RepeatSuffixContext* context);
  // Logs `message` at the tokens' position under debug logging; kStatusErrorWithTYQRegex, or
  // kStatusUnexpectedFailure when the position cannot be built.
  [[nodiscard]] NimboStatus Unsupported(const antlr4::Token* start, const antlr4::Token* stop,
                                        const char* message);

  std::shared_ptr<const std::string> source_;
  std::string output_;
};

// The position of the tokens from `start` to `stop` (both included) in the
// decoded pattern; false when either is missing.
bool TokenRangePosition(const antlr4::Token* start, const antlr4::Token* stop,
                        ErrorPosition& position);

}  // namespace TyqLib::Parser
