/*
 * Builds an exception text from what an ANTLR recognizer reports and throws it, which unwinds out
 * of the lexer or parser. syntaxError uses the best position it can get: the offending token, else
 * the start of the lexer's current token, else the bare line and column. The three prediction
 * callbacks share ThrowReport, whose text has no line or excerpt.
 */
#include "tyq/lucene/custom_listener.h"

#include <stdexcept>
#include <utility>

#include "tyq/lucene/error_text.h"

namespace TyqLib::Parser {
namespace {

// start and stop are token indexes, not character positions, so they must not be passed to
// FormatErrorText.
[[noreturn]] void ThrowReport(const char* operation, size_t start, size_t stop) {
  throw std::runtime_error(std::string(operation) + ": start=" + std::to_string(start) +
                           ", stop=" + std::to_string(stop));
}

}  // namespace

CustomListener::CustomListener(std::shared_ptr<const std::string> source)
    : source_(std::move(source)) {}

CustomListener::~CustomListener() = default;

void CustomListener::syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offending_symbol,
                                 size_t line, size_t char_position_in_line, const std::string& msg,
                                 std::exception_ptr /*e*/) {
  // The conditional yields a temporary, a copy when source_ is set, which the reference keeps
  // alive until the throw. A null source becomes an empty text, and the message then has no
  // excerpt.
  const std::string& source = source_ ? *source_ : std::string();
  ErrorPosition position;
  if (offending_symbol != nullptr) {
    // The end-of-input token stops one before it starts: it covers nothing.
    const size_t start = offending_symbol->getStartIndex();
    const size_t stop = offending_symbol->getStopIndex();
    // stop is the index of the last character, so a token at 4 to 6 has width 2 and ends at index
    // 6. For the end-of-input token an unchecked unsigned subtraction would wrap.
    const size_t width = stop >= start ? stop - start : 0;
    // ANTLR counts lines from 1 and columns from 0, while ErrorPosition counts both from 0.
    position.startLine = offending_symbol->getLine() - 1;
    position.startColumn = offending_symbol->getCharPositionInLine();
    position.startIndex = start;
    position.endLine = position.startLine;
    position.endColumn = position.startColumn + width;
    position.endIndex = start + width;
    throw std::runtime_error(FormatErrorText(source, position, msg));
  }
  // ANTLR lexers report without a token, so the position comes from the lexer's own record of
  // where the failed token began. Start and end coincide.
  if (auto* lexer = dynamic_cast<antlr4::Lexer*>(recognizer); lexer != nullptr) {
    position.startLine = position.endLine = lexer->tokenStartLine - 1;
    position.startColumn = position.endColumn = lexer->tokenStartCharPositionInLine;
    position.startIndex = position.endIndex = lexer->tokenStartCharIndex;
    throw std::runtime_error(FormatErrorText(source, position, msg));
  }
  throw std::runtime_error("Unknown error at line:" + std::to_string(line) +
                           ",column:" + std::to_string(char_position_in_line + 1) + "\n" + msg);
}

void CustomListener::reportAmbiguity(antlr4::Parser*, const antlr4::dfa::DFA&, size_t start_index,
                                     size_t stop_index, bool, const antlrcpp::BitSet&,
                                     antlr4::atn::ATNConfigSet*) {
  ThrowReport("reportAmbiguity", start_index, stop_index);
}

void CustomListener::reportAttemptingFullContext(antlr4::Parser*, const antlr4::dfa::DFA&,
                                                 size_t start_index, size_t stop_index,
                                                 const antlrcpp::BitSet&,
                                                 antlr4::atn::ATNConfigSet*) {
  ThrowReport("reportAttemptingFullContext", start_index, stop_index);
}

void CustomListener::reportContextSensitivity(antlr4::Parser*, const antlr4::dfa::DFA&,
                                              size_t start_index, size_t stop_index, size_t,
                                              antlr4::atn::ATNConfigSet*) {
  ThrowReport("reportContextSensitivity", start_index, stop_index);
}

}  // namespace TyqLib::Parser
