#include "core/stop_sequence.h"

#include "winemu/base/clock.h"

namespace EndpointCore {

std::atomic<bool> UninstallInProgress{false};
std::atomic<bool> ProcessEventsSent{false};
FlushWaitStateRecord FlushWaitState;

int64_t SteadyNanoseconds() { return static_cast<int64_t>(winemu::GetTickCount64()) * 1000000; }

void NotifyFlushed() {
  const int64_t now = SteadyNanoseconds();
  {
    Mutex::SrwLockGuard guard(FlushWaitState.mutex, Mutex::SrwMode::kExclusive);
    FlushWaitState.lastFlushTime = now;
  }
  FlushWaitState.condition.notify_all();
}

}  // namespace EndpointCore
