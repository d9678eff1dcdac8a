/*
 * Type-checks and compiles three string matchers that end in shared node types. PCRERegexMatch
 * joins its patterns into one regex, stores it in the program's pool and emits an instruction with
 * its index. Like and LuceneRegexMatch emit nothing themselves: their Lower methods build a
 * replacement tree, which Compile then compiles. Like splits its patterns between a set lookup and
 * a regex, while LuceneRegexMatch translates each pattern and always yields a PCRERegexMatch.
 */
#include "tyq/ast/functions/pattern_functions.h"

// pcre2.h requires this macro before it is included; 8 selects the 8-bit code units that match
// std::string bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>

#include "core/logging/unit_trace.h"
#include "tyq/ast/operands/constant.h"
#include "tyq/ast/operators/boolean.h"
#include "tyq/ast/operators/comparison.h"
#include "tyq/ast/operators/null_tests.h"
#include "tyq/lucene/lucene_regex_utils.h"
#include "tyq/util/string_utils.h"

namespace TyqLib::Ast {
namespace {

constexpr const char* kUnit = "Ast_StringFunctions";

// The type of a pattern operand must be the string primitive.
NimboStatus ExpectStringPattern(const ExprPtr& pattern) {
  Types::TypeInfo type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, pattern->GetType(type));
  // Unlike the subject check below, a null type is refused here.
  if (!type.IsPrimitive() || type.primitive != Types::String) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  return kStatusSuccess;
}

// The subject of Like and LuceneRegexMatch: a string or null.
NimboStatus ExpectStringOrNull(const ExprPtr& subject) {
  Types::TypeInfo type;
  TK_UNIT_RETURN_IF_ERROR(kUnit, subject->GetType(type));
  if (!type.IsPrimitive() || (type.primitive != Types::String && type.primitive != Types::Null)) {
    return TK_UNIT_FAIL(kUnit, kStatusSemanticErrorInTYQSource);
  }
  return kStatusSuccess;
}

// The text of a pattern operand, which must be a string constant.
NimboStatus PatternText(const ExprPtr& pattern, std::string& text) {
  auto* literal = dynamic_cast<String*>(pattern.get());
  // The type checks accept any expression of string type, so a pattern that is not a literal is
  // turned away here, during compilation.
  if (literal == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, literal->GetString(text));
  return kStatusSuccess;
}

NimboStatus PatternTypes(const ExprPtr& subject, const std::vector<ExprPtr>& patterns,
                         Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, ExpectStringOrNull(subject));
  for (const auto& pattern : patterns) TK_UNIT_RETURN_IF_ERROR(kUnit, ExpectStringPattern(pattern));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

// The map yields its entries in key order, so the constants do not depend on the order in which
// the patterns were written. A null convert copies the text unchanged.
std::vector<ExprPtr> Constants(const std::map<std::string, Location>& entries,
                               std::string (*convert)(std::string_view)) {
  std::vector<ExprPtr> constants;
  for (const auto& [text, location] : entries) {
    constants.push_back(
        std::make_shared<String>(location, convert == nullptr ? text : convert(text)));
  }
  return constants;
}

}  // namespace

NimboStatus PCRERegexMatch::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, first->ExpectType(Types::TypeInfo(Types::String), true));
  for (const auto& pattern : rest) TK_UNIT_RETURN_IF_ERROR(kUnit, ExpectStringPattern(pattern));
  type = Types::TypeInfo(Types::Boolean);
  return kStatusSuccess;
}

NimboStatus PCRERegexMatch::Compile(VM::Program& program, uint64_t& emitted, bool) {
  std::string combined;
  for (const auto& pattern : rest) {
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, PatternText(pattern, text));
    // Each pattern alone first: an error in one must not be hidden, or
    // changed in meaning, by its neighbours in the alternation.
    pcre2_real_code_8* alone = nullptr;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringUtils::CompileRegex(text, caseSensitive, alone));
    pcre2_code_free_8(alone);
    // Patterns "ab" and "c+" become "ab|c+", so one instruction tests them all.
    if (!combined.empty()) combined += '|';
    combined += text;
  }
  pcre2_real_code_8* compiled = nullptr;
  TK_UNIT_RETURN_IF_ERROR(kUnit, StringUtils::CompileRegex(combined, caseSensitive, compiled));
  // The raw pointer is wrapped before the subject is compiled, because the early return that
  // follows has no free call of its own.
  VM::RegexHandle handle(compiled);
  uint64_t count = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, first->Compile(program, count, false));
  emitted += count;
  // Pushed only after the subject is compiled: a regex match nested in the subject adds its own
  // entries first, and size minus one must name this regex.
  program.regexes.push_back(std::move(handle));
  if (program.regexes.size() >= VM::kPoolLimit) {
    return TK_UNIT_FAIL(kUnit, kStatusTYQCompilationFailed);
  }
  program.Append(VM::RegexMatch, static_cast<uint16_t>(program.regexes.size() - 1));
  ++emitted;
  return kStatusSuccess;
}

NimboStatus Like::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, PatternTypes(first, rest, type));
  return kStatusSuccess;
}

// Sorts patterns by whether they hold a wildcard. For example "abc", "a*" and "x?z" become an
// InSet of "abc" joined by or with a PCRERegexMatch of the other two. A kind with no patterns adds
// no node.
NimboStatus Like::Lower(ExprPtr& out) {
  std::map<std::string, Location> literals;
  std::map<std::string, Location> wildcards;
  bool letter_folded = false;
  for (const auto& pattern : rest) {
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, PatternText(pattern, text));
    if (!caseSensitive) {
      for (size_t i = 0; i < text.size() && !letter_folded; ++i) {
        // Bytes from 0x80 up belong to non-ASCII characters, which may have case, so they count as
        // letters. One letter in any pattern settles the flag for the whole call; a lone "10-*"
        // leaves it false.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        letter_folded = c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }
      text = StringUtils::FoldCase(text);
    }
    if (text.find_first_not_of('*') == std::string::npos) {
      // "" and "*" match every present subject.
      out = std::make_shared<PresentToTrueTest>(location, first);
      // Returning here drops the entries collected so far and leaves later patterns unread, since
      // in an or they could not widen the result. A longer run such as "***" takes this path too.
      return kStatusSuccess;
    }
    auto& entries = text.find_first_of("*?") == std::string::npos ? literals : wildcards;
    // Folding comes before the insert, so spellings that fold to the same text share one entry,
    // which keeps the location of the last.
    entries.insert_or_assign(std::move(text), pattern->location);
  }
  // A case-insensitive like whose patterns hold no letter compares exactly.
  const bool exact = !letter_folded;
  ExprPtr result;
  if (!literals.empty()) {
    result = MakeOr(location, result,
                    std::make_shared<InSet>(location, first, Constants(literals, nullptr), exact));
  }
  if (!wildcards.empty()) {
    result =
        MakeOr(location, result,
               std::make_shared<PCRERegexMatch>(
                   location, first, Constants(wildcards, &StringUtils::WildcardToRegex), exact));
  }
  // Reached with no result only when rest is empty, as each pattern either returned above or
  // filled one of the maps.
  if (!result) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  out = std::move(result);
  return kStatusSuccess;
}

NimboStatus Like::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  ExprPtr lowered;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Lower(lowered));
  TK_UNIT_RETURN_IF_ERROR(kUnit, lowered->Compile(program, emitted, as_condition));
  return kStatusSuccess;
}

NimboStatus LuceneRegexMatch::ComputeType(Types::TypeInfo& type) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, PatternTypes(first, rest, type));
  return kStatusSuccess;
}

// Patterns keep their written order and duplicates here, unlike in Like. The first one that cannot
// be translated is logged at its own location and ends the lowering, with out left unset.
NimboStatus LuceneRegexMatch::Lower(ExprPtr& out) {
  std::vector<ExprPtr> translated;
  for (const auto& pattern : rest) {
    std::string text;
    TK_UNIT_RETURN_IF_ERROR(kUnit, PatternText(pattern, text));
    std::string pcre;
    std::string reason;
    if (LuceneRegexUtils::ConvertToPcre(text, pcre, &reason) != kStatusSuccess) {
      pattern->LogError(
          kUnit, reason.empty() ? "Invalid Lucene regex" : "Invalid Lucene regex: " + reason);
      return TK_UNIT_FAIL(kUnit, kStatusErrorWithTYQRegex);
    }
    // Wrapped as a String literal again because PCRERegexMatch::Compile reads its patterns through
    // PatternText, which accepts nothing else.
    translated.push_back(std::make_shared<String>(pattern->location, std::move(pcre)));
  }
  // Lucene patterns are not lowered: a case-insensitive match relies on the
  // caseless option alone.
  out = std::make_shared<PCRERegexMatch>(location, first, std::move(translated), caseSensitive);
  return kStatusSuccess;
}

NimboStatus LuceneRegexMatch::Compile(VM::Program& program, uint64_t& emitted, bool as_condition) {
  ExprPtr lowered;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Lower(lowered));
  TK_UNIT_RETURN_IF_ERROR(kUnit, lowered->Compile(program, emitted, as_condition));
  return kStatusSuccess;
}

}  // namespace TyqLib::Ast
