// What the host layer gives the events queue (Events::UpperLayer): whether
// the agent's CPU limit is in force (its job object exists, as the
// utilization limits apply it) and the document-volume monitor's count of
// every document. The metadata feature installs it on the events plugin
// state at its start and removes it at its stop; the events queue starts
// after that feature and stops before it, so it never changes under the
// queue.
// Thread-safety: any thread; each part is safe for its callers.
#pragma once

#include <memory>

#include "events/state/events_hooks.h"

namespace Host {

std::shared_ptr<Events::UpperLayer> EventsServices();

}  // namespace Host
