// The Microsoft-Windows-TCPIP handler: outgoing TCP connects become
// "connect" API records. The provider reports a connect twice: the request
// (1003) in the calling thread's context, with its stack, process, thread
// and start key, and the completion (1033 connected, 1034 failed) later in
// any context. The request's context waits in the TcpIpCallStackCache,
// keyed by the connection's Tcb (the low half of the header's activity
// id), until its completion takes it; requests produce no record. When a
// completion finds more than 65,536 entries left, the cache is emptied.
// Connects made by the WinINet or WebIO stacks are left to their own
// providers' records.
//
// Callers: the record callback on the consumer thread of the one session
// that carries the provider; FillEtwEventFields for its events
// (ApplyTcpIpCallStackCache). Thread-safety: the cache has no lock and
// belongs to that consumer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"
#include "winemu/etw/tdh.h"

class ApiEvent;

namespace ETW {

struct TcpIpCallStackEntry {
  uint32_t ProcessId = 0;
  uint32_t ThreadId = 0;
  uint64_t ProcessStartKey = 0;
  std::vector<uint64_t> CallStack;
};

inline constexpr size_t kTcpIpCallStackCacheLimit = 65536;

// 0 when a record was queued or dropped for its final module;
// kStatusTheMessageIsIgnored for a request; kStatusUnexpectedFailure for a missing record, an
// unknown id, a bad address, a Tcb that is not the activity id or a mistyped property;
// kStatusAnInvalidOrCorruptedEventWasFound for fewer than 8 properties; the decoder's or the common
// fields' failure.
NimboStatus HandleTcpIpEvent(const winemu::EVENT_RECORD* record,
                             const winemu::TRACE_EVENT_INFO* info);

uint64_t GetTcpIpKeywords();
const winemu::EVENT_FILTER_DESCRIPTOR* GetTcpIpEventFilter();

// A request stores its context (and answers kStatusTheMessageIsIgnored); a completion takes the
// request's context into the record, `start_key` and `stack` (`from_cache` set). 0;
// kStatusUnexpectedFailure for an activity id with a high half, a completion that carries a stack
// of its own, or another id.
NimboStatus ApplyTcpIpCallStackCache(ApiEvent& record, const winemu::EVENT_RECORD& event,
                                     uint64_t& start_key, std::vector<uint64_t>& stack,
                                     bool& from_cache);

// The cache's entry count, its approximate heap bytes, and its emptying
// (tests and benchmarks; the consumer thread only).
size_t TcpIpCallStackCacheSize();
size_t TcpIpCallStackCacheBytes();
void ResetTcpIpCallStackCache();

}  // namespace ETW
