// What the ETW collection reads outside the ETW code: the events plugin
// state whose queue the handlers feed and whose published settings they
// read (the program's own unless a test installs another), the system
// facts the controller caches, and the agent's own process id. The parts
// of the events library the collection drives (the memory map of
// events/process_view/, the protected-process test, the audit-policy
// manager of events/etw/security/) are called directly.
//
// Callers: the controller, the sessions, the record callback and the
// handlers (events/etw/); tests.
// Thread-safety: install the state before collection starts (it is read
// without a lock on the consumer threads).
#pragma once

#include <cstdint>

#include "core/status.h"

namespace Events {
struct EventsPluginState;
}

namespace ETW {

// The system facts the controller's first start caches (page size,
// highest user-mode address, allocation granularity and its negation as an
// alignment mask); all 0 before it.
struct EtwSystemInfo {
  uint32_t pageSize = 0;
  uint64_t highestUserAddress = 0;
  uint32_t allocationGranularity = 0;
  uint64_t alignmentMask = 0;
};
EtwSystemInfo CachedSystemInfo();
// Fills the cache on first use: 0, or kStatusUnexpectedFailure when the system reports a zero
// page size, highest address or granularity.
NimboStatus FillCachedSystemInfo();

// The plugin state of the handlers' queue and settings.
Events::EventsPluginState& EventsState();
// Seam only tests and benchmarks drive: the handlers read another plugin
// state; nullptr: the program's own again.
void SetEventsStateForTesting(Events::EventsPluginState* state);
// The agent's own process id (the events context's).
uint32_t AgentPid();

}  // namespace ETW
