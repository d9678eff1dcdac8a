// The one event-record callback of every trace session: for each event it
// first decides whether the event is wanted (the agent's own process and
// trusted processes are dropped before anything is decoded, then the
// per-provider pre-filters: Thread Pool opcodes and callbacks whose kept
// verdict is to ignore them, the monitored Security-Auditing ids and their
// kill switch), fetches the event's TDH
// schema information (into a 3000-byte stack buffer, on the heap only when
// TDH asks for more) and calls the provider's handler from the provider
// table. A handler that throws is caught here: the consumer thread goes on
// with the next event.
//
// The trusted-pid set that the events feature fills (ETW::AddTrustedPid,
// ETW::RemoveTrustedPid) lives here: a 1024-entry LruCache keyed by pid.
//
// Callers: every consumer thread (EtwEventRecordCallback, concurrently);
// the events feature, the driver link and the handlers (trusted pids).
// Thread-safety: the tables are constant, the settings single atomics, the
// trusted-pid cache has its own lock.
#pragma once

#include <cstdint>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "events/etw/control/etw_provider_table.h"
#include "winemu/etw/tdh.h"

namespace ETW {

void EtwEventRecordCallback(winemu::EVENT_RECORD* record);

// The callback's work with its outcome, for tests and benchmarks: 0 when
// the handler ran (its own result is not used), kStatusTheMessageIsIgnored for a dropped or
// unknown event, kStatusOutOfMemory or kStatusExternalFailure as the callback traces them.
NimboStatus DispatchEtwEvent(winemu::EVENT_RECORD* record);

// Calls a handler, catching what it throws (logged; kStatusUnknownExceptionOccurred): the
// consumer thread goes on with its next event.
NimboStatus RunEtwHandler(EtwEventHandler handler, const winemu::EVENT_RECORD* record,
                          const winemu::TRACE_EVENT_INFO* info);

void AddTrustedPid(uint32_t pid);
void RemoveTrustedPid(uint32_t pid);
// AddTrustedPid or RemoveTrustedPid by `trusted`: the process cache's
// trusted-pid mirror (takes only the trusted-pid cache's lock).
void MirrorTrustedPid(uint32_t pid, bool trusted);

// The trusted-pid cache: pid -> trusted, 1024 entries, least recently used
// out first; Remove forgets one pid.
class TrustedPidCache : public LruCache<uint32_t, bool> {
 public:
  static constexpr uint64_t kCapacity = 1024;
  TrustedPidCache() : LruCache(kCapacity) {}
  void Remove(uint32_t pid);
};
TrustedPidCache& TrustedPids();

// The kill-switch bit of a monitored Security-Auditing event id; 0 for an
// id that is not monitored.
uint64_t SecurityEventKillBit(uint16_t id);

}  // namespace ETW
