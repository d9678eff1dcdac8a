/*
 * Translates a Lucene regular expression into a PCRE pattern in fixed stages: check the UTF-8,
 * read all tokens, bound the nesting, parse, then let LuceneRegexVisitor write the result. The
 * stages report bad input by throwing, and ConvertToPcre catches this and turns it into one status
 * and an optional short reason. The nesting check has to stay between lexing and parsing, because
 * it needs the tokens and protects the recursive parser.
 */
#include "tyq/lucene/lucene_regex_utils.h"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "LuceneRegexLexer.h"
#include "LuceneRegexParser.h"
#include "antlr4-runtime.h"
#include "core/logging/unit_trace.h"
#include "tyq/lucene/custom_listener.h"
#include "tyq/lucene/error_text.h"
#include "tyq/lucene/lucene_regex_visitor.h"
#include "winemu/base/utf_codec.h"

namespace LuceneRegexUtils {
namespace {

constexpr const char* kUnit = "LuceneRegexUtils";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Refuses a pattern whose groups and complements nest deeper than the
// bound, before the parser recurses into them.
void CheckNesting(const std::string& source, const std::vector<antlr4::Token*>& tokens) {
  // level sums the open groups and the complements in front of them, prefix counts the current run
  // of ~, and opened remembers what each group added. For ~~( the run is 2, so the group adds 3,
  // and its closing parenthesis takes the same 3 away.
  uint64_t level = 0;
  uint64_t prefix = 0;
  std::vector<uint64_t> opened;
  for (const antlr4::Token* token : tokens) {
    const size_t type = token->getType();
    if (type == LuceneRegexLexer::T__8) {  // '~'
      ++prefix;
    } else if (type == LuceneRegexLexer::T__15) {  // '('
      opened.push_back(prefix + 1);
      level += prefix + 1;
      prefix = 0;
    } else if (type == LuceneRegexLexer::T__16) {  // ')'
      // A closing parenthesis without an opening one is passed over here and left for the parser
      // to report.
      if (!opened.empty()) {
        level -= opened.back();
        opened.pop_back();
      }
      prefix = 0;
    } else {
      prefix = 0;
    }
    // A run of ~ counts before any group follows it, since it nests by itself. Exactly
    // kMaxNestingDepth levels still pass.
    if (level + prefix > kMaxNestingDepth) {
      TyqLib::Parser::ErrorPosition position;
      (void)TyqLib::Parser::TokenRangePosition(token, token, position);  // both present
      throw std::runtime_error(TyqLib::Parser::FormatErrorText(
          source, position,
          "Pattern nested too deeply: more than " + std::to_string(kMaxNestingDepth) +
              " open groups and complements"));
    }
  }
}

}  // namespace

NimboStatus ConvertToPcre(const std::string& lucene_regex, std::string& pcre_pattern,
                          std::string* reason) {
  try {
    const auto source = std::make_shared<const std::string>(lucene_regex);
    std::string_view body(*source);
    if (body.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      body.remove_prefix(kByteOrderMark.size());
    }
    // Checked with the system's strict codec: the runtime's decoder accepts
    // some ill-formed forms.
    if (!winemu::IsValidUtf8(body)) {
      throw std::invalid_argument("UTF-8 string contains an illegal byte sequence");
    }
    // Declared before the lexer and the parser, which keep only a pointer to it, so that it is
    // destroyed after them.
    TyqLib::Parser::CustomListener listener(source);
    // The runtime drops one leading byte-order mark itself.
    antlr4::ANTLRInputStream input(source->data(), source->size());
    LuceneRegexLexer lexer(&input);
    // The default listener would print to the console and let recovery go on.
    lexer.removeErrorListeners();
    lexer.addErrorListener(&listener);
    antlr4::CommonTokenStream tokens(&lexer);
    // Reads the input to its end, so each lexer error is thrown here, before any parsing.
    tokens.fill();
    CheckNesting(*source, tokens.getTokens());
    LuceneRegexParser parser(&tokens);
    parser.removeErrorListeners();
    parser.addErrorListener(&listener);
    parser.getInterpreter<antlr4::atn::ParserATNSimulator>()->setPredictionMode(
        antlr4::atn::PredictionMode::LL);
    LuceneRegexParser::SingleRegExpContext* tree = parser.singleRegExp();
    TK_UNIT_RETURN_IF_ERROR(kUnit,
                            TyqLib::Parser::LuceneRegexVisitor::Translate(tree, pcre_pattern));
    return kStatusSuccess;
  } catch (const std::exception& e) {
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", e.what());
    if (reason != nullptr) {
      // A positioned message is "Error at line:L,column:C\n<message>\n<excerpt>".
      std::string what = e.what();
      // Drops the position line, and the cut below drops the excerpt. A header, the line
      // "mismatched input" and an excerpt leave just "mismatched input"; other texts keep their
      // first line.
      if (what.starts_with("Error at line:") && what.find('\n') != std::string::npos) {
        what.erase(0, what.find('\n') + 1);
      }
      *reason = what.substr(0, what.find('\n'));
    }
  } catch (...) {
    // Something thrown that is not a std::exception has no text, so reason keeps its earlier
    // value.
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled exception");
  }
  return TK_UNIT_FAIL(kUnit, kStatusErrorWithTYQRegex);
}

}  // namespace LuceneRegexUtils
