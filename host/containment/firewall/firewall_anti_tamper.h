// FirewallAntiTamper: the firewall anti-tamper feature's side of its
// events. For every tampering with a firewall filter that affects the
// agent's traffic the feature builds one API event record (API name
// "INetFwRules::Add", provider "Windows-Firewall", outcome "success" when
// it removed the offending filter, else "failure") and calls each entry of
// its event-callback list with it. The list is registered as the owner of
// the firewall anti-tamper source's kind in the events layer's source
// table, through which that source adds and removes its own entry.
//
// Callers: the feature's start and stop (Install, Uninstall) and its
// detection (ReportTampering); the source on the configuration thread.
// Thread-safety: the list has its own mutex; dispatch walks a copy of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "eventlib/api_event.h"
#include "events/plugin/source_owner.h"
#include "events/queue/event_performance_monitor.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"
#include "winemu/system/network/filtering_engine.h"

namespace FirewallAntiTamper {

using Events::Sources::EventCallback;

// The feature's event-callback list: an ordered list of shared entries,
// each holding one callback, guarded by the list's mutex. Dispatch calls
// every entry in order with one event; entries added or removed meanwhile
// take effect from the next dispatch on. As the source's feed it counts as
// consumed while it holds any entry.
class CallbackList final : public Events::Sources::EventFeed {
 public:
  struct Entry {
    EventCallback callback = nullptr;
  };
  // False (and nothing added) when an entry with this callback is present.
  bool AddOnce(EventCallback callback);
  // Removes the first entry with this callback; false when there is none.
  bool RemoveFirst(EventCallback callback);
  // Appends an entry, also when one with the callback is present (other
  // subscribers of the feature).
  void Append(EventCallback callback);
  bool Empty();
  size_t Size();
  // Calls every entry; a non-zero result is logged at debug level.
  void Dispatch(const std::shared_ptr<Event>& event);

  // The feed: any entry counts; adding and removing trace what they did
  // and return 0.
  bool HasConsumer() override { return !Empty(); }
  NimboStatus AddConsumer(EventCallback consumer) override;
  NimboStatus RemoveConsumer(EventCallback consumer) override;

 private:
  Mutex::CriticalSectionLock lock_;
  std::vector<std::shared_ptr<Entry>> entries_ TK_GUARDED_BY(lock_);
};

// The feature's callback list (made on first use).
std::shared_ptr<CallbackList> Callbacks();
// Registers the list as the firewall anti-tamper source's owner, or
// (Uninstall) withdraws it.
void Install();
void Uninstall();

// One detected tampering: the filter's id, the executable it lets through
// and its remote address.
struct Tampering {
  uint64_t filterId = 0;
  WString executable;
  std::string remoteAddress;
  bool removed = false;
};
// The event record of one tampering; it carries `measurement` (the drop's,
// when given) through the events queue, which finishes it.
std::shared_ptr<ApiEvent> BuildTamperEvent(
    const Tampering& tampering, EventPerformanceMonitor::MeasurementRef measurement = nullptr);
// Builds the record and calls every entry of the list with it; with no
// entry the measurement is finished at once.
void ReportTampering(const Tampering& tampering,
                     EventPerformanceMonitor::MeasurementRef measurement = nullptr);

// ---- The "firewallAntiTamper" plugin ----------------------------------------
//
// Each application of the section decides whether the filtering engine is
// watched: the drops of the agent's own executable and, when it is
// installed, of the management agent's ("Agent\tarnvik-agent.exe" under the
// install root). A drop of the agent running as LocalSystem means a filter
// blocks the agent: it is logged, deleted in prevent mode only, and
// reported as a tamper event (outcome "failure" when the rule was undone,
// "success" when it stays). Drops of non-privileged copies are only logged.
// Drops of a filter deleted less than 1000 ms ago are ignored silently.
// The section callback, the drop callback and the event list run under
// the module mutex; Stop does not take it.

const char* PluginName();  // "firewallAntiTamper"
NimboStatus Start();
void Stop();
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
NimboStatus OpenMonitoring();
void CloseMonitoring();
// The drop's outcome: 0 for a reported tampering, kStatusTheMessageIsIgnored otherwise.
NimboStatus HandleDrop(const winemu::FWPM_NET_EVENT2& event);
// The engine's callback.
void OnNetEvent(void* context, const winemu::FWPM_NET_EVENT2* event);
// The part after the last backslash of the application id's text;
// "unknown" for an odd size.
WString ExecutableNameFromAppId(const std::vector<uint8_t>& app_id);
// "DOMAIN\account", or "unknown".
std::string AccountNameFromSid(const std::string& sid_text);
bool MonitoringForTesting();
// Where the executables watched are (tests); empty: the running program
// and the install root's management agent.
void SetWatchedExecutablesForTesting(std::vector<WString> paths);
void TEST_Reset();

}  // namespace FirewallAntiTamper
