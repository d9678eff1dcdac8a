// The early trust test of driver messages: before the port reader hands a
// message on, it asks whether the message's process descends from a
// process of the User Ancestor Trust List; such a message is skipped (a
// synchronous one answered "allow" at once). A process notification goes
// through the process cache's trusted-descendant test itself, so that a new
// child of a trusted process is marked trusted, and a skipped termination
// retires its process from the cache.
//
// Callers: the port reader's suppression check (EventsCache::
// IsKernelMessageSuppressed, events_cache.h), installed by the events
// feature at its start. Thread-safety: any thread (the port readers); the
// process cache and the trust lists take their own locks.
#pragma once

#include <cstdint>

#include "events/cache/process_cache.h"

namespace EventsCache {

// True when the message (its body, as the port delivers it: at least the
// size of a driver message body) may be skipped because its process is
// trusted. False while trust checks or the trusted-ancestor switch are off, or the User
// Ancestor Trust List is empty, and for a type the test does not know
// ("Unsupported event %lu while checking PID" at info level).
bool IsMessageFromTrustedProcess(Events::Cache::ProcessCache& cache, const uint8_t* body);

}  // namespace EventsCache
