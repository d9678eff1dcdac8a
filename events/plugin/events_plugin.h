// The "events" plugin: the feature that collects events. Its start resets
// the events queue, starts "EventsQueueThread" with the subscriber registry
// as the queue's subscriber step, adds the process cache's sweep for missed
// terminations to the cron thread and registers the configuration callback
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
// The process cache's steps (`ProcessCacheSteps`) are slots; the program's
// plugin fills them over the program's process cache.
//
// Thread-safety: Start and Stop run on the plugin loader's thread, Configure
// on the policy manager's applying thread. The events state lock serialises
// the source switching of a configuration with the stop's stop-all; the
// other published settings are atomics written without a lock.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/cron.h"
#include "core/status.h"
#include "events/cache/native_enrichment.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_callbacks.h"
#include "events/plugin/source_table.h"
#include "events/state/events_plugin_state.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_config.h"
#include "policy/sections/detection/events_settings.h"

namespace Events {

// What the plugin asks of the process cache; an empty slot does nothing.
struct ProcessCacheSteps {
  // Drops the connection de-duplication state of every live process (when
  // network de-duplication is switched off).
  std::function<void()> dropDeduplicationStates;
  // Gives the cache the events' copy of the trusted-ancestors switch.
  std::function<void(bool enabled)> setTrustedAncestors;
  // Recomputes the trust marks of the cached processes (after a change of
  // the trust lists or of the trusted-ancestors switch).
  std::function<void()> updateTrustStatus;
  // Recomputes the descendant-filter matches (after a change of the event
  // filter lists).
  std::function<void()> updateDescendantMatches;
  // The once-a-minute sweep for processes whose end was missed, as a cron
  // job.
  CronCallback checkMissedTerminations = nullptr;
  void* checkMissedTerminationsContext = nullptr;
  // Fills the queue's slots that the cache answers (trust of descendants,
  // trust marks for events, retirement, event counts, native enrichment,
  // inherited descendant matches) before the queue thread starts, and
  // empties them again after it was joined.
  std::function<void(EventsPluginState& state)> installQueueSteps;
  std::function<void(EventsPluginState& state)> removeQueueSteps;
  // Hands the configuration's enrichment settings to the enrichment.
  std::function<void(const PublishedSettings& settings)> publishEnrichmentSettings;
};

// The steps over a process cache and the native enrichment over it (the
// program's: Cache::ProcessCache::Instance()).
ProcessCacheSteps StepsOver(Cache::ProcessCache& cache, NativeEnrichment& enrichment);

// The interval of the sweep, in the cron thread's one-second ticks.
inline constexpr int32_t kMissedTerminationsPeriod = Cache::ProcessCache::kSweepInterval;

class EventsPlugin {
 public:
  EventsPlugin(EventsPluginState& state, PolicyConfig& policy, SourceTable& sources,
               CallbackRegistry& subscribers)
      : state_(state), policy_(policy), sources_(sources), subscribers_(subscribers) {}
  EventsPlugin(const EventsPlugin&) = delete;
  EventsPlugin& operator=(const EventsPlugin&) = delete;

  // 0 when started, also at once (registering nothing again and leaving the
  // events queue as it is) when the queue thread already runs. On a failure of the thread start (-4
  // thread not in its created state, -5 not created), the cron job or the registrations (-7 section
  // not listed, -21 its slot filled by another callback), "Failed to initialize the Events plugin,
  // error [%d]" is logged, Stop runs and the status is returned. Registrations this plugin made in
  // an earlier start are kept and count as made.
  NimboStatus Start();
  // Sets the stopping flag, removes the cron job, stops the events queue
  // without clearing it, empties the subscriber registry, stops every
  // source under the events state lock, and joins and re-arms the queue
  // thread.
  void Stop();
  // The configuration of the section "events": -37 without a section,
  // otherwise 0 (the sources' outcome goes into `response`).
  NimboStatus Configure(const PolicyEvents::EventsSettings* settings, PolicyResponse& response);

  ProcessCacheSteps& processCache() { return processCache_; }
  EventsPluginState& state() { return state_; }

 private:
  NimboStatus StartSteps();

  EventsPluginState& state_;
  PolicyConfig& policy_;
  SourceTable& sources_;
  CallbackRegistry& subscribers_;
  ProcessCacheSteps processCache_;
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
