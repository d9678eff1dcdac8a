// The event-record callback of the trace sessions and the trusted-pid set.
#include "events/etw/decoding/etw_callback.h"

#include <cstring>
#include <exception>

#include "core/logging/logging.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/etw_context.h"
#include "events/etw/kernel/etw_thread_pool_event.h"
#include "events/etw/kernel/etw_threat_intel_event.h"
#include "events/etw/stacks/etw_kernel_lbr_event.h"
#include "events/etw/system/etw_wmi_event.h"
#include "events/state/events_plugin_state.h"

namespace ETW {
namespace {

// Sorts the event records of the trace sessions and passes the wanted ones, with their schema
// information, to the handler of their provider. DispatchEtwEvent runs its checks before any
// decoding: own process, trusted pids, provider table, per-provider filters, and then the TDH
// call. Consumer threads share the trusted-pid cache with the callers that add and remove pids.
// The schema information lives in a buffer of the dispatching call, so a handler must copy what it
// wants to keep before it returns.
constexpr uint32_t kInformationBufferSize = 3000;

constexpr winemu::GUID kLbrSamples = {
    0x99134383, 0x5248, 0x43FC, {0x83, 0x4B, 0x52, 0x94, 0x54, 0xE7, 0x5D, 0xF3}};
constexpr winemu::GUID kLostEvent = {
    0x6A399AE0, 0x4BC6, 0x4DE9, {0x87, 0x0B, 0x36, 0x57, 0xF8, 0x94, 0x7E, 0x7E}};

struct SecurityRow {
  uint16_t id;
  uint64_t bit;
};
// Bits do not follow the order of the ids: 4697 has 0x80, while 4800 and 4801 have 0x20 and 0x40.
// A new row needs a bit that no other row uses, because the bits are tested against the
// securityEventSelection setting.
constexpr SecurityRow kSecurityEvents[] = {
    {4624, 0x1},   {4625, 0x2},   {4634, 0x4},    {4648, 0x8},    {4672, 0x10},    {4697, 0x80},
    {4698, 0x100}, {4702, 0x200}, {4703, 0x400},  {4720, 0x800},  {4798, 0x1000},  {4799, 0x2000},
    {4800, 0x20},  {4801, 0x40},  {5142, 0x4000}, {5145, 0x8000}, {5381, 0x10000}, {5382, 0x20000},
};

bool SameGuid(const winemu::GUID& a, const winemu::GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The format and the argument macro belong together: eleven conversions, eleven arguments.
// TK_GUID_ARGS evaluates its parameter eleven times, so pass it an expression without side
// effects.
#define TK_GUID_FORMAT "{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}"
#define TK_GUID_ARGS(g)                                                                    \
  static_cast<unsigned long>((g).Data1), (g).Data2, (g).Data3, (g).Data4[0], (g).Data4[1], \
      (g).Data4[2], (g).Data4[3], (g).Data4[4], (g).Data4[5], (g).Data4[6], (g).Data4[7]

// Drops return through here without the trace that Ended makes, as they are an ordinary outcome.
NimboStatus Ignored() { return kStatusTheMessageIsIgnored; }

NimboStatus Ended(NimboStatus status) {
  TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace

NimboStatus RunEtwHandler(EtwEventHandler handler, const winemu::EVENT_RECORD* record,
                          const winemu::TRACE_EVENT_INFO* info) {
  try {
    (void)handler(record, info);
    return kStatusSuccess;
  } catch (const std::exception& error) {
    TK_LOG(kLogError, "ETW handler failed: %s", error.what());
  } catch (...) {
    TK_LOG(kLogError, "ETW handler failed with an unknown exception");
  }
  // Both catch branches fall through to this line; a handler that returned normally, even with an
  // error status, has left with success above.
  return Ended(kStatusUnknownExceptionOccurred);
}

void TrustedPidCache::Remove(uint32_t pid) {
  Mutex::LockGuard hold(lock_);
  auto indexed = index_.find(pid);
  if (indexed == index_.end()) return;
  // The list node goes first, while the index entry that holds its iterator still exists.
  list_.erase(indexed->second);
  index_.erase(indexed);
}

TrustedPidCache& TrustedPids() {
  // Allocated once and not destroyed at exit, so a consumer thread that is still running then does
  // not meet a destroyed cache.
  static TrustedPidCache* cache = new TrustedPidCache();
  return *cache;
}

void AddTrustedPid(uint32_t pid) { (void)TrustedPids().Put(pid, true); }
void RemoveTrustedPid(uint32_t pid) { TrustedPids().Remove(pid); }

void MirrorTrustedPid(uint32_t pid, bool trusted) {
  if (trusted) {
    AddTrustedPid(pid);
  } else {
    // An untrusted pid is taken out rather than stored as false, so it uses none of the cache's
    // places.
    RemoveTrustedPid(pid);
  }
}

uint64_t SecurityEventKillBit(uint16_t id) {
  for (const SecurityRow& row : kSecurityEvents) {
    if (row.id == id) return row.bit;
  }
  // No row has the bit 0, so 0 can stand for an id outside the table: 4800 gives 0x20, 4688 gives
  // 0.
  return 0;
}

NimboStatus DispatchEtwEvent(winemu::EVENT_RECORD* record) {
  // Aligned so that it can be viewed as a TRACE_EVENT_INFO. It is zeroed only further down, which
  // spares dropped events that cost.
  alignas(8) uint8_t buffer[kInformationBufferSize];
  if (record == nullptr) return Ended(kStatusInvalidParameter);
  const winemu::EVENT_HEADER& header = record->EventHeader;
  // This comes before the cache look-up, so the agent's own events change neither the hit and miss
  // counters nor the order of eviction.
  if (header.ProcessId == AgentPid()) return Ignored();
  bool trusted = false;
  if (TrustedPids().Get(header.ProcessId, trusted) == kStatusSuccess && trusted) {
    Events::EventsPluginState& state = EventsState();
    if (state.settings.logUserTrustedApiEvents.load(std::memory_order_relaxed) &&
        Logging::IsLevelEnabled(kLogInfo)) {
      TK_LOG(kLogInfo, "Dropping API event from trusted PID=%u Provider=" TK_GUID_FORMAT " Id=%hu",
             header.ProcessId, TK_GUID_ARGS(header.ProviderId), header.EventDescriptor.Id);
    }
    return Ignored();
  }
  const EtwProviderEntry* entry = FindProvider(header.ProviderId);
  // Reached only by providers without a row in the table; a row for one of the two GUIDs below
  // would take its events away from this branch.
  if (entry == nullptr) {
    if (SameGuid(header.ProviderId, kLbrSamples)) {
      // A thread's branch records wait for the kernel API event of that
      // thread; no record is built of them.
      const NimboStatus stored = HandleKernelLbrEvent(record);
      return stored == kStatusSuccess ? kStatusSuccess : Ended(stored);
    }
    if (SameGuid(header.ProviderId, kLostEvent)) {
      TK_LOG(kLogDebug, "MSNT_SystemTrace::Lost_Event");
    }
    return Ignored();
  }
  const EtwProviderDescriptor& provider = *entry->descriptor;
  if (provider.flag == kFlagThreadPool) {
    const uint8_t opcode = header.EventDescriptor.Opcode;
    const auto& settings = EventsState().settings;
    // Opcodes 32 and 34 each have their own switch: with threadPoolWorkDisabled set, 32 is dropped
    // and 34 still goes on to the next checks.
    if (opcode != 32 && opcode != 34) return Ignored();
    if (opcode == 32 && settings.threadPoolWorkDisabled.load(std::memory_order_relaxed)) {
      return Ignored();
    }
    if (opcode == 34 && settings.threadPoolCallbackDisabled.load(std::memory_order_relaxed)) {
      return Ignored();
    }
    // A callback whose kept verdict is to ignore it costs no decoding.
    if (IsThreadPoolEventEarlyIgnored(*record)) return Ignored();
  }
  if (provider.flag == kFlagSecurity) {
    const uint64_t bit = SecurityEventKillBit(header.EventDescriptor.Id);
    const uint64_t kill =
        EventsState().settings.securityEventSelection.load(std::memory_order_relaxed);
    // A set bit drops the event: a selection of 0x3 drops 4624 and 4625 but lets 4634 (0x4)
    // through. The test for 0 is needed as well, since an unmonitored id would otherwise pass the
    // mask.
    if (bit == 0 || (kill & bit) != 0) return Ignored();
  }
  // Tested before the delayed records are sent, so an event without a handler does not set them
  // off.
  if (provider.handler == nullptr) return Ignored();
  // The SetThreadContext records parked for their partner report go once
  // their wait is over.
  if (provider.flag == kFlagThreatIntelligence) (void)EmitDelayedSetThreadContextEvents(false);
  // Subscription reports whose partner did not come in time go as they are.
  (void)EmitDelayedWmiSubscriptionEvents(false);
  std::memset(buffer, 0, sizeof buffer);
  auto* info = reinterpret_cast<winemu::TRACE_EVENT_INFO*>(buffer);
  uint32_t size = sizeof buffer;
  winemu::DWORD result = winemu::TdhGetEventInformation(record, 0, nullptr, info, &size);
  void* allocation = nullptr;
  // TDH has put the needed byte count into size, which the allocation and the second call then
  // use.
  if (result == winemu::ERROR_INSUFFICIENT_BUFFER) {
    allocation = Memory::Allocate(size);
    if (allocation == nullptr) {
      TK_LOG(kLogDebug,
             "GetEventInformation failed to allocate [%d] bytes for TdhGetEventInformation()",
             static_cast<int>(size));
      return Ended(kStatusOutOfMemory);
    }
    info = static_cast<winemu::TRACE_EVENT_INFO*>(allocation);
    result = winemu::TdhGetEventInformation(record, 0, nullptr, info, &size);
  }
  if (result != 0) {
    TK_LOG(kLogDebug, "TdhGetEventInformation(" TK_GUID_FORMAT " Id=%hu Opcode=%hhu Ver=%hhu)=%u",
           TK_GUID_ARGS(header.ProviderId), header.EventDescriptor.Id,
           header.EventDescriptor.Opcode, header.EventDescriptor.Version, result);
    // The heap buffer has no owner object, so every path after the allocation has to free it.
    if (allocation != nullptr) Memory::Free(allocation);
    return Ended(kStatusExternalFailure);
  }
  const NimboStatus handled = RunEtwHandler(provider.handler, record, info);
  // Reached even when the handler throws, because RunEtwHandler turns the exception into a status.
  if (allocation != nullptr) Memory::Free(allocation);
  return handled;
}

void EtwEventRecordCallback(winemu::EVENT_RECORD* record) { (void)DispatchEtwEvent(record); }

}  // namespace ETW
