// The ETW collection's view of the events plugin and the system.
#include "events/etw/etw_context.h"

#include <atomic>

#include "events/state/events_plugin_state.h"
#include "winemu/system/info/system_info.h"

namespace ETW {
namespace {
std::atomic<Events::EventsPluginState*> g_state{nullptr};
std::atomic<uint32_t> g_pageSize{0};
std::atomic<uint64_t> g_highestUser{0};
std::atomic<uint32_t> g_granularity{0};
}  // namespace

EtwSystemInfo CachedSystemInfo() {
  EtwSystemInfo info;
  info.pageSize = g_pageSize.load(std::memory_order_acquire);
  info.highestUserAddress = g_highestUser.load(std::memory_order_acquire);
  info.allocationGranularity = g_granularity.load(std::memory_order_acquire);
  info.alignmentMask = ~(uint64_t{info.allocationGranularity} - 1);
  return info;
}

NimboStatus FillCachedSystemInfo() {
  if (g_highestUser.load(std::memory_order_acquire) != 0) return kStatusSuccess;
  winemu::SYSTEM_INFO info;
  winemu::GetSystemInfo(&info);
  const auto highest = reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress);
  if (highest == 0 || info.dwPageSize == 0 || info.dwAllocationGranularity == 0) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  g_pageSize.store(info.dwPageSize, std::memory_order_release);
  g_granularity.store(info.dwAllocationGranularity, std::memory_order_release);
  g_highestUser.store(highest, std::memory_order_release);
  return kStatusSuccess;
}

Events::EventsPluginState& EventsState() {
  Events::EventsPluginState* state = g_state.load(std::memory_order_acquire);
  return state != nullptr ? *state : Events::PluginState();
}

void SetEventsStateForTesting(Events::EventsPluginState* state) {
  g_state.store(state, std::memory_order_release);
}

uint32_t AgentPid() { return EventsState().context.agentPid; }

}  // namespace ETW
