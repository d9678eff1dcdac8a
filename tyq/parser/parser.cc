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
  try {
    // The session logs its own failures (decoding, lexing, parsing, bounds).
    ParseSession session;
    if (session.Parse(text) != kStatusSuccess) {
      return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
    }
    AntlrVisitor visitor(session.source());
    std::shared_ptr<Ast::Query> root;
    const NimboStatus status = visitor.VisitStatement(session.statement(), root);
    if (status == kStatusSuccess) {
      out = std::move(root);
      return kStatusSuccess;
    }
    if (Logging::IsLevelEnabled(kLogDebug)) {
      const std::string message =
          visitor.hasError ? FormatLocationError(visitor.errorLocation, visitor.errorMessage) : "";
      TK_UNIT_LOG(kUnit, kLogDebug, "%s", message.c_str());
    }
  } catch (const std::exception& e) {
    TK_UNIT_LOG(kUnit, kLogDebug, "%s", e.what());
  } catch (...) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Unhandled exception");
  }
  return TK_UNIT_FAIL(kUnit, kStatusFailedToParseTYQSource);
}

}  // namespace TyqLib::Parser
