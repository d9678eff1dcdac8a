/*
 * Turns a query text into its syntax tree in two stages: a ParseSession decodes and parses the
 * text, then an AntlrVisitor walks the resulting statement and builds the root. The session's
 * source is handed to the visitor as well. A failed status or an exception from either stage ends
 * in the same returned status.
 */
#include "tyq/parser/parser.h"

#include <exception>
#include <string>

#include "core/logging/unit_trace.h"
#include "tyq/parser/antlr_visitor.h"
#include "tyq/parser/location_error.h"
#include "tyq/parser/parse_session.h"

namespace TyqLib::Parser {
namespace {

constexpr const char* kUnit = "Parser";

}  // namespace

NimboStatus Parse(const char* text, std::shared_ptr<Ast::Query>& out) {
  return Parse(text, out, nullptr);
}

NimboStatus Parse(const char* text, std::shared_ptr<Ast::Query>& out, std::string* error) {
  std::string message;
  try {
    // The session logs its own failures (decoding, lexing, parsing, bounds).
    ParseSession session;
    if (session.Parse(text) != kStatusSuccess) {
      if (error != nullptr) *error = session.errorText();
      return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
    }
    AntlrVisitor visitor(session.source());
    // Built in a local, so a walk that fails halfway cannot disturb the caller's out.
    std::shared_ptr<Ast::Query> root;
    const NimboStatus status = visitor.VisitStatement(session.statement(), root);
    if (status == kStatusSuccess) {
      out = std::move(root);
      return kStatusSuccess;
    }
    // Formatting is skipped when neither the caller nor the debug log would read the text; message
    // then stays empty.
    if (visitor.hasError && (error != nullptr || Logging::IsLevelEnabled(kLogDebug))) {
      message = FormatLocationError(visitor.errorLocation, visitor.errorMessage);
    }
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", message.c_str());
  } catch (const std::exception& e) {
    message = e.what();
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", e.what());
  } catch (...) {
    message = "Unhandled exception";
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled exception");
  }
  if (error != nullptr) *error = std::move(message);
  return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
}

}  // namespace TyqLib::Parser
