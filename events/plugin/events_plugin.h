// The "events" plugin: the feature that collects events. Its start resets
// the events queue, starts "EventsQueueThread" with the subscriber registry
// as the queue's subscriber step, adds the process cache's sweep for missed
// terminations to the cron pass and registers the configuration callback
// of the section "events" and the trust-list and event-filter-list change
// notifications. The configuration turns the parsed section into the
// published settings of the whole feature and one on/off request for all
// event sources, and writes one policy-response line per source kind. The
// stop undoes the start (the registrations stay, as the policy manager's
// registry outlives one start).
//
// `EventsPlugin` works on the state, policy manager, source table and
// subscriber registry it is given, so tests build their own; the plugin
// table uses the program's (Program, Start, Stop, OnConfiguration).
// The plugin calls the process cache and the native enrichment it is
// connected to (ConnectProcessCache; the program's plugin: the program's
// process cache); a plugin without them runs the queue without a cache.
//
// Thread-safety: Start and Stop run on the plugin loader's thread, Configure
// on the policy manager's applying thread. The events state lock serialises
// the source switching of a configuration with the stop's stop-all; the
// other published settings are atomics written without a lock.
#pragma once

#include <memory>
#include <vector>

#include "core/status.h"
#include "core/time/cron.h"
#include "events/cache/native_enrichment.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_callbacks.h"
#include "events/plugin/source_table.h"
#include "events/state/events_plugin_state.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/sections/detection/events_settings.h"

namespace Events {

// The interval of the sweep, in the cron pass's one-second ticks.
inline constexpr int32_t kMissedTerminationsPeriod = Cache::ProcessCache::kSweepInterval;

class EventsPlugin {
 public:
  EventsPlugin(EventsPluginState& state, PolicyConfig& policy, SourceTable& sources,
               CallbackRegistry& subscribers)
      : state_(state), policy_(policy), sources_(sources), subscribers_(subscribers) {}
  EventsPlugin(const EventsPlugin&) = delete;
  EventsPlugin& operator=(const EventsPlugin&) = delete;

  // 0 when started, also at once (registering nothing again and leaving the
  // events queue as it is) when the queue thread already runs. On a failure of the thread start
  // (kStatusInvalidState thread not in its created state, kStatusExternalFailure not created), the
  // cron job or the registrations (kStatusNotFound section not listed, kStatusAlreadyExists its
  // slot filled by another callback), "Failed to initialize the Events plugin, error [%d]" is
  // logged, Stop runs and the status is returned. Registrations this plugin made in an earlier
  // start are kept and count as made.
  NimboStatus Start();
  // Sets the stopping flag, removes the cron job, empties the subscriber
  // registry, stops every source under the events state lock (what they
  // hand on while stopping still enters the queue), stops the events queue
  // without clearing it, and joins and re-arms the queue thread, which
  // carries what it holds to the output first. A started
  // plugin installs this stop as its output's feeder stop
  // (Comms::SetFeederStop), so the output's stop runs it before it closes
  // its intake; a second Stop changes nothing.
  void Stop();
  // The configuration of the section "events": kStatusUnexpectedFailure without a section,
  // otherwise 0 (the sources' outcome goes into `response`).
  NimboStatus Configure(const PolicyEvents::EventsSettings* settings, PolicyResponse& response);

  // Connects the plugin to `cache` and the native enrichment over it (which
  // may be absent), before its start: the trust marks, the descendant
  // matches, the sweep for missed terminations, the de-duplication states,
  // the enrichment settings and the queue's cache steps then reach them.
  // Both must outlive the plugin's use.
  void ConnectProcessCache(Cache::ProcessCache* cache, NativeEnrichment* enrichment) {
    cache_ = cache;
    enrichment_ = enrichment;
  }
  Cache::ProcessCache* processCache() const { return cache_; }
  EventsPluginState& state() { return state_; }

 private:
  NimboStatus StartSteps();
  // Hands the process cache to the filter lists ("descendent_of" entries),
  // to the query machine's lineage test and to the port reader's trust test.
  void InstallLineageHooks();
  // The output the queue sends to (the state's, else the program's).
  Comms::CommsContext& Output();
  // Connects the queue to the cache and the enrichment before the queue
  // thread starts, and disconnects it after the thread was joined.
  void InstallQueueSteps();
  void RemoveQueueSteps();
  void PublishEnrichmentSettings();

  EventsPluginState& state_;
  PolicyConfig& policy_;
  SourceTable& sources_;
  CallbackRegistry& subscribers_;
  Cache::ProcessCache* cache_ = nullptr;
  NativeEnrichment* enrichment_ = nullptr;
};

// The program's events plugin, over the program's state, policy manager,
// installed sources and subscriber registry.
EventsPlugin& Program();

// The policy manager's callback of the section "events", for Program().
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The plugin table's forms over Program().
const char* PluginName();
NimboStatus Start();
void Stop();

}  // namespace Events
