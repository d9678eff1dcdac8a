// The process-wide state of the stop sequence and the plugin map's key order.
#include <cstring>

#include "service/endpoint_core.h"
#include "winemu/clock.h"

namespace EndpointCore {

std::atomic<bool> UninstallInProgress{false};
std::atomic<bool> ProcessEventsSent{false};
FlushWaitStateRecord FlushWaitState;

bool PluginNameLess::operator()(const std::string& a, const std::string& b) const {
  const size_t shorter = a.size() < b.size() ? a.size() : b.size();
  const int order = std::memcmp(a.data(), b.data(), shorter);
  if (order != 0) return order < 0;
  return a.size() < b.size();
}

PluginMap::~PluginMap() { Shutdown(*this); }

int64_t SteadyNanoseconds() {
  return static_cast<int64_t>(winemu::GetTickCount64()) * 1000000;
}

void NotifyFlushed() {
  const int64_t now = SteadyNanoseconds();
  {
    std::lock_guard<std::mutex> guard(FlushWaitState.mutex);
    FlushWaitState.lastFlushTime = now;
  }
  FlushWaitState.condition.notify_all();
}

}  // namespace EndpointCore
