// The process-wide state of the stop sequence that features below the
// service write and the service's stop reads: the uninstall flag, the
// process-events flag the events section sets, and the flush record the
// bulk consumer updates when a flush point has been delivered. The service's
// RequestStop and its uninstall flush waiter (service/endpoint_core.h) act
// on them.
//
// Thread-safety: the flags are atomics that any thread may read and write;
// FlushWaitState is guarded by its mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace EndpointCore {

// Set by the uninstall handler and by a stop that asks for an uninstall;
// never cleared.
extern std::atomic<bool> UninstallInProgress;
// Set by the events section of the policy when process events are sent.
extern std::atomic<bool> ProcessEventsSent;

// The bulk consumer records the steady-clock time (nanoseconds, from
// SteadyNanoseconds) at which the document marked as flush point was
// delivered, under `mutex`, and wakes every waiter of `condition`.
struct FlushWaitStateRecord {
  Mutex::SrwLock mutex;
  std::condition_variable_any condition;
  int64_t lastFlushTime TK_GUARDED_BY(mutex) = 0;  // 0: no flush yet
};
extern FlushWaitStateRecord FlushWaitState;

// The steady clock of the stop sequence: the tick count of winemu's clock
// in nanoseconds, so that a test's manual clock moves it.
int64_t SteadyNanoseconds();

// Records a completed flush now and wakes the uninstall flush waiter.
void NotifyFlushed();

}  // namespace EndpointCore
