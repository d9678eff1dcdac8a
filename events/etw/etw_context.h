// What the ETW collection reads and calls outside itself, in one place:
// the events plugin state whose queue the handlers feed and whose
// published settings they read (the program's own unless a test installs
// another), and the slots of the parts that land later: the memory map
// (built before the deferred kernel session is consumed, reset when
// Threat-Intelligence collection ends, asked whether it knows a process),
// the protected-process test of the Threat-Intelligence providers, and the
// audit-policy manager that the Security-Auditing provider drives. An empty
// memory-map slot is the program's memory map (events/introspection/); the
// other empty slots answer "not available": not a protected process; the
// empty audit slots are the process's audit-policy manager
// (events/etw/security/audit_policy_manager.h).
//
// Callers: the controller, the sessions, the record callback and the
// handlers (events/etw/); tests and, later, the parts that fill the slots.
// Thread-safety: install the state and fill the slots before collection
// starts (they are read without a lock on the consumer threads).
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"

namespace Events {
struct EventsPluginState;
}

namespace ETW {

struct EtwSlots {
  // EventsUtils::IsRunningAsAntimalwarePpl.
  std::function<bool()> isRunningAsAntimalwarePpl;
  // MemoryMap::BuildFromSnapshot.
  std::function<NimboStatus()> buildMemoryMap;
  // MemoryMap::Reset, under the map's exclusive lock.
  std::function<void()> resetMemoryMap;
  // Whether the memory map knows the process of a start key.
  std::function<bool(uint64_t startKey)> memoryMapKnowsProcess;
  // Whether the API-event builder completes API records for the output
  // (their document kind and fields). Until it does, a provider with a
  // live source of API records (TCPIP) is not enabled by the controller:
  // its records would reach the output incomplete.
  std::function<bool()> apiRecordsCompleted;
  // AuditPolicy::Manager::RecoverOnStartup, EnableSubcategories (with the
  // kill switch), DisableSubcategories.
  std::function<NimboStatus()> auditRecoverOnStartup;
  std::function<NimboStatus(uint64_t killSwitch)> auditEnable;
  std::function<NimboStatus()> auditRestore;
};

EtwSlots& Slots();

// Fills the slots the program's own parts answer: API records are
// completed when the API-event builder (events/api/api_event_builder.h),
// which the events queue's API step runs, builds them (it is asked once,
// with a bare TCPIP record: its placeholder answers kStatusNotImplemented),
// and the protected-process test is EventsUtils::IsRunningAsAntimalwarePpl.
// The events plugin calls it when it starts, before any collection.
void FillProgramSlots();

// The slot calls with the "not available" answers of empty slots.
bool IsRunningAsAntimalwarePpl();
NimboStatus BuildMemoryMap();
void ResetMemoryMap();
bool MemoryMapKnowsProcess(uint64_t startKey);
bool ApiRecordsCompleted();
NimboStatus AuditRecoverOnStartup();
NimboStatus AuditEnableSubcategories(uint64_t killSwitch);
NimboStatus AuditRestoreSubcategories();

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
// nullptr: the program's own again.
void SetEventsStateForTesting(Events::EventsPluginState* state);
// The agent's own process id (the events context's).
uint32_t AgentPid();

}  // namespace ETW
