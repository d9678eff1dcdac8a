// The error listener of the query-language recognizers. It turns the first
// syntax error of the lexer or the parser into a std::runtime_error whose
// text is the positioned message of error_text.h, and every prediction report
// of the parser (an input that would need full-context prediction) into a
// std::runtime_error naming the report and its token range, so a parse stops
// at its first problem and no error recovery ever yields a partial tree.
//
// One listener serves one parse on one thread; it keeps only the shared
// source text.
#pragma once

#include <memory>
#include <string>

#include "antlr4-runtime.h"

namespace TyqLib::Parser {

class CustomListener : public antlr4::ANTLRErrorListener {
 public:
  explicit CustomListener(std::shared_ptr<const std::string> source);
  ~CustomListener() override;

  // Never returns. A parser error is placed at the offending token, a lexer
  // error at the character where the failed token began; anything else gives
  // "Unknown error at line:<line>,column:<column + 1>\n<msg>".
  [[noreturn]] void syntaxError(antlr4::Recognizer* recognizer, antlr4::Token* offending_symbol,
                                size_t line, size_t char_position_in_line, const std::string& msg,
                                std::exception_ptr e) override;
  // Never return: "<operation>: start=<start_index>, stop=<stop_index>".
  [[noreturn]] void reportAmbiguity(antlr4::Parser* recognizer, const antlr4::dfa::DFA& dfa,
                                    size_t start_index, size_t stop_index, bool exact,
                                    const antlrcpp::BitSet& ambig_alts,
                                    antlr4::atn::ATNConfigSet* configs) override;
  [[noreturn]] void reportAttemptingFullContext(antlr4::Parser* recognizer,
                                                const antlr4::dfa::DFA& dfa, size_t start_index,
                                                size_t stop_index,
                                                const antlrcpp::BitSet& conflicting_alts,
                                                antlr4::atn::ATNConfigSet* configs) override;
  [[noreturn]] void reportContextSensitivity(antlr4::Parser* recognizer,
                                             const antlr4::dfa::DFA& dfa, size_t start_index,
                                             size_t stop_index, size_t prediction,
                                             antlr4::atn::ATNConfigSet* configs) override;

 private:
  std::shared_ptr<const std::string> source_;
};

}  // namespace TyqLib::Parser
