// BaseVisitor: the state and the position operations of the query-language
// parse-tree visitor. It holds the shared source text, from which every
// syntax-tree Location of the walk is built, and the error slot in which a
// rejected construct records its message and position; the parser driver
// formats and logs that error when the walk fails. The regular-expression
// visitor uses the same location operations over its own text.
//
// One visitor serves one walk on one thread; it takes no locks.
#pragma once

#include <memory>
#include <string>

#include "antlr4-runtime.h"
#include "core/status.h"
#include "tyq/ast/node.h"

namespace TyqLib::Parser {

class BaseVisitor {
 public:
  explicit BaseVisitor(std::shared_ptr<const std::string> source) : source(std::move(source)) {}

  // The location of a whole context, from its start token to its stop token
  // (the start token again when it has none). kStatusUnexpectedFailure without source text or
  // for a null context, kStatusInvalidOrUnpermittedStateEncountered when the context has no start
  // token, else the status of GetTokenLocation.
  [[nodiscard]] NimboStatus GetLocation(antlr4::ParserRuleContext* context,
                                        Ast::Location& out) const;
  // From the first character of `start` to the last of `stop`: lines and
  // columns from 0, indexes in code points, the end inclusive; the end
  // column assumes `stop` lies on one line. kStatusUnexpectedFailure for a null token or without
  // source text, kStatusInvalidOrUnpermittedStateEncountered when `start` is on line 0,
  // kStatusFailedToParseTYQSource when `stop` is on line 0, ends before it starts or its end column
  // does not fit in 64 bits. `out` is only written on success.
  [[nodiscard]] NimboStatus GetTokenLocation(const antlr4::Token* start, const antlr4::Token* stop,
                                             Ast::Location& out) const;
  // Records an error (a later one replaces an earlier one).
  void SetError(const Ast::Location& location, const std::string& message);
  void SetError(const Ast::Location& location, const char* message);

  std::shared_ptr<const std::string> source;
  bool hasError = false;
  Ast::Location errorLocation;
  std::string errorMessage;
};

}  // namespace TyqLib::Parser
