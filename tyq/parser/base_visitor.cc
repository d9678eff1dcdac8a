#include "tyq/parser/base_visitor.h"

#include "core/logging/unit_trace.h"

namespace TyqLib::Parser {
namespace {

constexpr const char* kUnit = "BaseVisitor";

}  // namespace

NimboStatus BaseVisitor::GetLocation(antlr4::ParserRuleContext* context, Ast::Location& out) const {
  if (!source || context == nullptr) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  const antlr4::Token* start = context->getStart();
  if (start == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  const antlr4::Token* stop = context->getStop();
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetTokenLocation(start, stop != nullptr ? stop : start, out));
  return kStatusSuccess;
}

NimboStatus BaseVisitor::GetTokenLocation(const antlr4::Token* start, const antlr4::Token* stop,
                                          Ast::Location& out) const {
  if (!source || start == nullptr || stop == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  if (start->getLine() == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Start line (%zu) is zero", start->getLine());
    return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (stop->getLine() == 0) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Stop line (%zu) is zero", stop->getLine());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  // The end-of-input token stops one before it starts.
  if (stop->getStopIndex() < stop->getStartIndex() ||
      stop->getStopIndex() == static_cast<size_t>(-1)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Stopping idx (%zu) is less that the starting idx (%zu)",
                stop->getStopIndex(), stop->getStartIndex());
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  const size_t width = stop->getStopIndex() - stop->getStartIndex();
  size_t end_column = 0;
  if (__builtin_add_overflow(stop->getCharPositionInLine(), width, &end_column)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Stop token overflow, char position: %zu, stop width: %zu",
                stop->getCharPositionInLine(), width);
    return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
  }
  out.startLine = start->getLine() - 1;
  out.startColumn = start->getCharPositionInLine();
  out.startIndex = start->getStartIndex();
  out.endLine = stop->getLine() - 1;
  out.endColumn = end_column;
  out.endIndex = stop->getStopIndex();
  out.source = source;
  return kStatusSuccess;
}

void BaseVisitor::SetError(const Ast::Location& location, const std::string& message) {
  errorLocation = location;
  errorMessage = message;
  hasError = true;
}

void BaseVisitor::SetError(const Ast::Location& location, const char* message) {
  SetError(location, std::string(message != nullptr ? message : ""));
}

}  // namespace TyqLib::Parser
