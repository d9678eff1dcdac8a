// Reading the first and last entries of an event's action list, the facts
// the aggregation rules decide on. A null event, an absent list and an
// empty list give nothing, traced under the rules' unit.
// Thread-safety: one shared hold of the record's lock per read.
#pragma once

#include <optional>
#include <string>

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"

namespace Aggregation {

inline std::optional<std::string> EdgeAction(const Event* event, bool last, const char* unit) {
  if (event == nullptr || !event->HasEventAction()) {
    TK_UNIT_TRACE_CLEANUP(unit, kStatusUnexpectedFailure);
    return std::nullopt;
  }
  std::vector<std::string> actions = event->GetEventAction();
  if (actions.empty()) {
    TK_UNIT_TRACE_CLEANUP(unit, kStatusUnexpectedFailure);
    return std::nullopt;
  }
  return std::move(last ? actions.back() : actions.front());
}

inline std::optional<std::string> FirstAction(const Event* event, const char* unit) {
  return EdgeAction(event, false, unit);
}
inline std::optional<std::string> LastAction(const Event* event, const char* unit) {
  return EdgeAction(event, true, unit);
}

}  // namespace Aggregation
