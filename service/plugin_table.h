// The fixed plugin table of the core run: every feature of the agent as a
// plugin record, in the order the core run loads them. The first table
// holds the features loaded before the local command handlers are
// registered, the second those loaded after them ("responseActions",
// "serviceComms", "agentComms"). A feature that is not built into this
// program has no row: the table never holds a stand-in that reports a
// start it did not make.
// Thread-safety: the tables are built once, on first use, and never change.
#pragma once

#include <vector>

#include "service/endpoint_core.h"

namespace EndpointCore {

const std::vector<Plugin>& CorePlugins();
const std::vector<Plugin>& LatePlugins();

}  // namespace EndpointCore
