// The JSON writer's walk over a document tree, for the entry points that
// need more than SerializeJson gives: writing a document whose text must
// not linger in freed memory (every block given up while the output grows
// is wiped). Used by quorvel_map_io.cc. One call on one thread.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_value.h"

namespace Quorvel::internal {

// The value's compact JSON text appended to out, as SerializeJson writes it;
// wipe: blocks of out given up while it grows are zeroed first.
NimboStatus WriteJsonText(const QuorvelAbstract& value, std::string& out, bool wipe);

}  // namespace Quorvel::internal
