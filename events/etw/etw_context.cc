// The ETW collection's view of the events plugin and its later slots.
#include "events/etw/etw_context.h"

#include <atomic>
#include <memory>

#include "eventlib/api_event.h"
#include "events/api/api_event_builder.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/security/audit_policy_manager.h"
#include "events/introspection/process_addresses.h"
#include "events/introspection/process_checks.h"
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

EtwSlots& Slots() {
  static EtwSlots slots;
  return slots;
}

void FillProgramSlots() {
  EtwSlots& slots = Slots();
  // The API-event builder completes every provider's records, TCPIP's too.
  slots.apiRecordsCompleted = [] { return true; };
  slots.isRunningAsAntimalwarePpl = [] { return EventsUtils::IsRunningAsAntimalwarePpl(); };
}

bool IsRunningAsAntimalwarePpl() {
  const auto& slot = Slots().isRunningAsAntimalwarePpl;
  return slot ? slot() : false;
}

NimboStatus BuildMemoryMap() {
  const auto& slot = Slots().buildMemoryMap;
  return slot ? slot() : MemoryMap::BuildFromSnapshot();
}

void ResetMemoryMap() {
  const auto& slot = Slots().resetMemoryMap;
  if (slot) {
    slot();
  } else {
    MemoryMap::Reset();
  }
}

bool ApiRecordsCompleted() {
  const auto& slot = Slots().apiRecordsCompleted;
  return slot && slot();
}

bool MemoryMapKnowsProcess(uint64_t start_key) {
  const auto& slot = Slots().memoryMapKnowsProcess;
  return slot ? slot(start_key) : MemoryMap::KnowsProcess(start_key);
}

NimboStatus AuditRecoverOnStartup() {
  const auto& slot = Slots().auditRecoverOnStartup;
  return slot ? slot() : AuditPolicy::Manager::RecoverOnStartup();
}

NimboStatus AuditEnableSubcategories(uint64_t kill_switch) {
  const auto& slot = Slots().auditEnable;
  return slot ? slot(kill_switch)
              : AuditPolicy::Manager::EnableSubcategories(std::nullopt, kill_switch);
}

NimboStatus AuditRestoreSubcategories() {
  const auto& slot = Slots().auditRestore;
  return slot ? slot() : AuditPolicy::Manager::DisableSubcategories();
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
