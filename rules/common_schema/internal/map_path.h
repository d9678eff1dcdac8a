// Gets or adds the nested maps of a dotted path inside a document, for the
// field helpers that write below a group such as "log.origin.file".
// Thread-safety: as the document's own map calls.
#pragma once

#include <initializer_list>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Orx::internal {

// Gets or adds each map of `path` under `document`, outermost first; `leaf`
// shares the innermost one. The status of the first map that cannot be had.
NimboStatus WalkMaps(Quorvel::QuorvelMap& document, std::initializer_list<const char*> path,
                     Quorvel::QuorvelMap& leaf);

}  // namespace Orx::internal
