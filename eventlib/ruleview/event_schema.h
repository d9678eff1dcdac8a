// The typed schema of the rule-engine event document: for every category
// name a rule may use, the event type it selects and the type of its
// document, plus the union of all documents for queries on "any". The
// content is table data (eventlib/ruleview/event_schema.txt), turned into
// rows at build time. The rules engine builds one at start and on every
// reset and hands a copy to its rule environment.
// Thread-safety: every call builds an independent tree; a built schema is
// read-only and its copies may be released on any thread.
#pragma once

#include "tyq/types/type_info.h"

namespace EventLib {

// A complete schema: 15 categories, their documents and the root type.
TyqLib::Types::TypeSchema BuildEventSchema();

}  // namespace EventLib
