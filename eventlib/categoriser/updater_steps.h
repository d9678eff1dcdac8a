// Steps that several categorising operations share: the default outcome,
// the type and action pair, and the clean-up trace of a step that could not
// go on. Used only by the categoriser's own sources.
// Thread-safety: as the record accessors they call.
#pragma once

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"

namespace EventUpdater::internal {

// A row of an opcode table: the type and the action it adds (null: none).
struct TypeAction {
  const char* type;
  const char* action;
};

// Stores outcome only when the record has none.
inline void DefaultOutcome(Event& event, const char* outcome) {
  if (!event.HasEventOutcome()) event.SetEventOutcomeMove(outcome);
}

// Puts type and action at the front of their lists.
inline void AddTypeAndAction(Event& event, const char* type, const char* action) {
  event.InsertEventTypeOrxAt(type, 0);
  event.InsertEventActionAt(action, 0);
}

// The "Cleanup status (Unexpected failure)" trace under the categoriser's
// unit.
inline void TraceUnexpected() { TK_UNIT_TRACE_CLEANUP("EventUpdater", kStatusUnexpectedFailure); }

}  // namespace EventUpdater::internal
