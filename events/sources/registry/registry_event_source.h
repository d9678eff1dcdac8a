// RegistryEventSource: the event source of registry activity. While it
// runs, the driver's registry messages (0x80000007) reach the
// kernel-message thread of the process source, which builds each
// `RegistryEvent`. Before a value write (operation 1) of a cached process
// is even copied, its admission check (FilterRegistryMessage) applies the
// registry filter (case-insensitive patterns over the key path, when
// enforced: no match drops it with kStatusTheMessageIsIgnored) and the per-process bound: each key
// path is reported once per process (kStatusAlreadyReported for a repeat), and once 1000
// paths were reported the process is flagged as flooding, its later writes
// are dropped (kStatusReportingLimitExceeded, each counted as taken in and
// dropped at the flood limit in the registry row of the source counts) and
// the driver is asked once to stop reporting them (unless write suppression
// is disabled).
//
// Its enrichment on the queue thread (EnrichEvent) drops events of trusted
// processes (kStatusProcessIsTrusted), decodes the value by its type (name, text, list or
// number), copies the acting process's image and signature fields from the
// cache and categorises the event.
//
// The filter persists across stop and start; an unchanged pattern list is
// not compiled again.
// Callers: the on/off state on the configuration thread; the driver link's
// asynchronous consumers (the admission, several at a time); the native
// enrichment on "EventsQueueThread".
// Thread-safety: the filter is guarded by the events context's
// registryFiltersLock (exclusive to change, shared to match); a process's
// paths by its RegistryPathsLock; flags are atomics.
#pragma once

#include <memory>

#include "core/status.h"
#include "driverlink/translation/kernel_messages.h"
#include "eventlib/registry_event.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace wire {
struct RegistryBody;
}  // namespace wire

namespace Events::Sources {

class RegistryEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start registry events. ";
  static constexpr size_t kPathLimit = 1000;

  RegistryEventSource();
  RegistryEventSource(EventsPluginState& state, Cache::ProcessCache& cache);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // write: what the registry message says. 0 admits it; kStatusTheMessageIsIgnored,
  // kStatusAlreadyReported, kStatusReportingLimitExceeded drop it.
  [[nodiscard]] static NimboStatus FilterRegistryMessage(EventsContext& context,
                                                         const Kernel::RegistryWrite& write,
                                                         const Cache::ProcessCachePtr& entry);
  // 0, or kStatusProcessIsTrusted for a trusted process (the event is then unchanged). Besides
  // the value and the cached process's fields it sets the effective process
  // (from `cache`), the process signature when the event still has none and
  // the call-stack fields.
  [[nodiscard]] static NimboStatus EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                               const std::shared_ptr<RegistryEvent>& event,
                                               const Cache::ProcessCachePtr& process);

 private:
  EventsPluginState& state_;
  Cache::ProcessCache& cache_;
};

}  // namespace Events::Sources
