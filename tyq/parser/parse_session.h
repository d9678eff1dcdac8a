// The parse of one query text into a parse tree, the part of the query
// driver that needs no syntax-tree nodes: the text is checked as UTF-8 and
// decoded, lexed by TyqLexer, parsed by TyqParser from the rule `statement`
// with full-context prediction refused, and the first problem of any kind
// ends the parse with kStatusFailedToParseTYQSource and a positioned message. Tokens after a
// complete statement are not parsed; a character that starts no token is an error only when the
// parser has to look at it.
//
// Nesting is bounded explicitly, so no text can exhaust the stack of the
// parser or of the walks over its tree: a text whose brackets and prefix
// operators nest deeper than kMaxNestingDepth is refused before it is parsed,
// and a parse tree deeper than kMaxTreeDepth (long operator chains deepen the
// tree without nesting) after; a text with more than kMaxCommentOpeners
// comment openers from its first comment on is refused when the lexer gets
// there, as a lexical error is.
//
// A ParseSession owns every object of the pipeline, so the tree it hands out
// lives exactly as long as the session. One session serves one text on one
// thread; sessions on different threads share only the recognizers'
// process-wide grammar data, which the runtime guards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TyqLexer.h"
#include "TyqParser.h"
#include "antlr4-runtime.h"
#include "core/status.h"
#include "tyq/parser/custom_listener.h"

namespace TyqLib::Parser {

// Open brackets ("(", "[") plus prefix operators ("not", unary "-" and "+")
// that may be pending at any point of a text.
inline constexpr uint64_t kMaxNestingDepth = 100;
// Levels of the parse tree, counted from the statement's context (1).
inline constexpr uint64_t kMaxTreeDepth = 2000;
// "/*" pairs in the text from the first token that starts a comment on
// (strings included): comments nest, and the lexer's work grows steeply with
// the openers it has to consider.
inline constexpr uint64_t kMaxCommentOpeners = 32;

class ParseSession {
 public:
  ParseSession();
  ~ParseSession();
  ParseSession(const ParseSession&) = delete;
  ParseSession& operator=(const ParseSession&) = delete;

  // Parses `text` (read up to its terminating zero; a leading UTF-8
  // byte-order mark is skipped). Returns 0 with statement() set, or kStatusFailedToParseTYQSource
  // ("Failed to parse TYQ source") with errorText() holding the message,
  // which is also logged at the debug level. Call once per session; a second
  // call fails with kStatusInvalidOrUnpermittedStateEncountered.
  [[nodiscard]] NimboStatus Parse(const char* text);

  // The statement's context, owned by the session; null before a successful
  // Parse.
  TyqParser::StatementContext* statement() const { return statement_; }
  // The text as the caller passed it (byte-order mark included), shared with
  // every location made from this parse; null before Parse.
  const std::shared_ptr<const std::string>& source() const { return source_; }
  // The message of the failure: "Error at line:...,column:...", the
  // runtime's or our own message and the source excerpt, or the text of a
  // prediction report or of a failed decoding. Empty after success.
  const std::string& errorText() const { return errorText_; }
  // The recognizers, for callers that inspect the parse (null before Parse).
  TyqParser* parser() const { return parser_.get(); }

 private:
  class ScannedTokenSource;

  void ParseOrThrow();

  std::shared_ptr<const std::string> source_;
  std::unique_ptr<CustomListener> listener_;
  std::unique_ptr<antlr4::ANTLRInputStream> input_;
  std::unique_ptr<TyqLexer> lexer_;
  std::unique_ptr<ScannedTokenSource> tokenSource_;
  std::unique_ptr<antlr4::CommonTokenStream> tokens_;
  std::unique_ptr<TyqParser> parser_;
  TyqParser::StatementContext* statement_ = nullptr;
  std::string errorText_;
  bool used_ = false;
};

}  // namespace TyqLib::Parser
