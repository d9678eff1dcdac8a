// The "events" plugin: start, stop and the configuration of its section.
#include "events/plugin/events_plugin.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "comms/comms_plugin.h"
#include "core/logging/unit_trace.h"
#include "driverlink/completion_port.h"
#include "driverlink/translation/process_events.h"
#include "eventlib/process_event.h"
#include "events/arm64/stealth_call_stack.h"
#include "events/etw/decoding/etw_callback.h"
#include "events/etw/etw_context.h"
#include "events/plugin/events_configuration.h"
#include "events/plugin/on_off_state.h"
#include "events/process_view/process_address_map.h"
#include "events/queue/events_cache.h"
#include "events/queue/process_image_facts.h"
#include "events/queue/queue_hooks.h"
#include "events/queue/queue_thread.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/files/file_event_source.h"
#include "events/sources/process/process_event_source.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/config_sections.h"
#include "tyq/filters/raw_query.h"
#include "tyq/vm/machine.h"

namespace Events {
namespace {

constexpr const char* kUnit = "Events";
constexpr const char* kSection = "events";
// The name under which the feature subscribes to the trust-list and
// event-filter-list changes.
constexpr const char* kNotificationName = "events";

// Set once this process's events plugin registered its trust-change
// subscriber; the registry keeps it across stops.
std::atomic<bool> trustSubscribed{false};

NimboStatus OnTrustChanged(int) {
  Cache::ProcessCache* const cache = Program().processCache();
  if (cache != nullptr) cache->UpdateTrustStatus();
  return kStatusSuccess;
}

NimboStatus OnEventFiltersChanged() {
  Cache::ProcessCache* const cache = Program().processCache();
  if (cache != nullptr) cache->UpdateDescendantMatches();
  return kStatusSuccess;
}

// The process cache the filter lists, the query machine and the port
// reader's trust test reach for the lineage of a process: that of the plugin
// that started last (the program's own; a cache outlives every start).
std::atomic<Cache::ProcessCache*> lineageCache{nullptr};

// A "descendent_of" filter entry's nested filter becomes a matcher of the
// cache, named by its digest.
NimboStatus AddDescendantMatcher(const Quorvel::QuorvelMap& matcher, std::string& identifier) {
  Cache::ProcessCache* const cache = lineageCache.load();
  if (cache == nullptr) return kStatusNotSupported;
  return cache->AddDescendantFilter(matcher, identifier);
}

// Whether the process descends from a process that matched one of the named
// matchers.
NimboStatus TestDescendantOf(uint64_t pid, const std::string& entity_id,
                             const std::vector<std::string>& names, bool& answer) {
  Cache::ProcessCache* const cache = lineageCache.load();
  if (cache == nullptr) return kStatusNotSupported;
  if (pid > UINT32_MAX) return kStatusInvalidParameter;
  return cache->IsDescendantOf(static_cast<uint32_t>(pid), entity_id, names, answer);
}

OnOffState SourceSwitch(EventsPluginState& state, SourceTable& sources) {
  return OnOffState(sources, state.stateLock, state.settings.effectiveSourceWord,
                    state.sourcesRunning);
}

}  // namespace

NimboStatus EventsPlugin::Start() {
  // A plugin that runs already keeps its queue: emptying it would lose the
  // events waiting in it.
  if (state_.queueThread.GetState() == ThreadState::kRunning) return kStatusSuccess;
  state_.eventsQueue.Reset();
  InstallLineageHooks();
  // The symbol handler names the frames of captured thread stacks by the
  // exports of the images mapped there.
  StealthCallStack::UseExportSymbols();
  // The event filter lists reach the process cache through this
  // subscription; a name already taken (an earlier start) is only traced.
  const NimboStatus filters =
      EventFilterList::RegisterCallback(kNotificationName, &OnEventFiltersChanged);
  if (filters != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, filters);

  const NimboStatus started = StartSteps();
  if (started == kStatusSuccess) {
    // The output's stop carries in what the queue and the aggregators hold
    // while its intake still takes documents, whichever feature the
    // process stops first.
    Comms::SetFeederStop(Output(), this, [this] { Stop(); });
    return kStatusSuccess;
  }
  TK_UNIT_TRACE_CLEANUP(kUnit, started);
  TK_UNIT_LOG(kUnit, kLogError, "Failed to initialize the Events plugin, error [%d]",
              static_cast<int>(started));
  Stop();
  return started;
}

NimboStatus EventsPlugin::StartSteps() {
  state_.subscribers = &subscribers_;
  InstallQueueSteps();
  TK_UNIT_RETURN_IF_ERROR(kUnit, QueueThread::Start(state_));

  if (cache_ != nullptr && Cron::GetInstance() != nullptr) {
    TK_UNIT_RETURN_IF_ERROR(kUnit, Cron::GetInstance()->AddJob(&Cache::ProcessCache::SweepJob,
                                                               cache_, kMissedTerminationsPeriod));
  }

  // The registry outlives a stop: a slot this plugin filled before is kept.
  TK_UNIT_RETURN_IF_ERROR(kUnit, policy_.KeepConfigCallback(kSection, &OnConfiguration));

  const NimboStatus trust = Trust::RegisterTrustCallback(kNotificationName, &OnTrustChanged);
  if (trust == kStatusSuccess) {
    trustSubscribed.store(true);
  } else if (trust != kStatusAlreadyExists || !trustSubscribed.load()) {
    return TK_UNIT_FAIL(kUnit, trust);
  }
  return kStatusSuccess;
}

void EventsPlugin::InstallLineageHooks() {
  // The hooks stay after a stop: the lists compiled with them keep their
  // matchers' names, and the cache keeps the matchers.
  if (cache_ == nullptr) return;
  lineageCache.store(cache_);
  // Set once, by the first start with a cache, as their headers ask: a later
  // start only points them at its cache, so none writes them while a list
  // compiles or a query runs through them on another thread.
  static std::once_flag hooks;
  std::call_once(hooks, [] {
    RawQuery::DescendentOfConverter = &AddDescendantMatcher;
    TyqLib::VM::DescendantOfService = &TestDescendantOf;
  });
}

void EventsPlugin::Stop() {
  Comms::ClearFeederStop(Output(), this);
  state_.pluginStopping.store(1);
  if (cache_ != nullptr && Cron::GetInstance() != nullptr) {
    Cron::GetInstance()->RemoveJob(&Cache::ProcessCache::SweepJob);
  }
  state_.aggregation.BeginStopping();
  subscribers_.Clear();
  // The sources stop first, so that what they hand on while stopping (the
  // kernel-message thread builds every entry it took) still enters the
  // queue; then the queue, without clearing: the queue thread carries what
  // it holds to the end.
  {
    Mutex::LockGuard hold(state_.stateLock);
    SourceSwitch(state_, sources_).StopAllSources();
  }
  state_.eventsQueue.Stop(false);
  const NimboStatus stopped = QueueThread::Stop(state_);
  if (stopped != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, stopped);
  state_.subscribers = nullptr;
  RemoveQueueSteps();
}

Comms::CommsContext& EventsPlugin::Output() {
  return state_.output != nullptr ? *state_.output : Comms::Context();
}

void EventsPlugin::InstallQueueSteps() {
  if (cache_ == nullptr) return;
  InstallProcessCacheHooks(state_, *cache_, enrichment_);
  // The cache's trusted marks feed the ETW callback's filter of trusted pids
  // (kept after a stop: the filter only drops events of trusted processes).
  cache_->SetMirrorsTrustedPids(true);
  // The facts of process and module images, from the shared file objects.
  state_.imageFacts = EventsCache::FileObjectImageFacts();
  // The port's readers skip the messages of processes the cache holds as
  // trusted before they are dispatched.
  EventsCache::UseStateForKernelMessages(&state_);
  CompletionPort::SetSuppressionCheck(&EventsCache::IsKernelMessageSuppressed);
  if (enrichment_ != nullptr) enrichment_->EnableSourceKind(ProcessEvent::kEventType, state_);
  // A process of which no creation came (it ran from a place the driver's
  // exec watch does not cover) is entered from the host's list while it
  // runs, so that its file and network events are attributed, not dropped.
  Cache::ProcessCache* const cache = cache_;
  EventsPluginState* const state = &state_;
  Mutex::LockGuard hold(state_.delayedEventsLock);
  state_.unattributablePids.clear();
  state_.attributeProcess = [state, cache](uint32_t pid, bool report) {
    std::shared_ptr<ProcessEvent> event;
    const NimboStatus built = Kernel::BuildRunningProcessEvent(pid, event);
    if (built != kStatusSuccess) return built;
    if (event == nullptr) return kStatusUnexpectedFailure;
    if (!report) {
      const NimboStatus entered = Sources::ProcessEventSource::EnterProcess(*state, *cache, event);
      return entered == kStatusAlreadyExists ? kStatusSuccess : entered;
    }
    Sources::ProcessEventSource::DeliverEvent(*state, *cache, std::move(event));
    return kStatusSuccess;
  };
}

void EventsPlugin::RemoveQueueSteps() {
  if (cache_ == nullptr) return;
  {
    Mutex::LockGuard hold(state_.delayedEventsLock);
    state_.attributeProcess = nullptr;
  }
  CompletionPort::SetSuppressionCheck(nullptr);
  EventsCache::UseStateForKernelMessages(nullptr);
  RemoveProcessCacheHooks(state_);
  state_.imageFacts = nullptr;
}

void EventsPlugin::PublishEnrichmentSettings() {
  if (enrichment_ == nullptr) return;
  const PublishedSettings& published = state_.settings;
  EnrichmentSettings settings;
  settings.ancestry_in_all_events = published.ancestryInAllEvents.load();
  settings.capture_command_line = published.captureCommandLine.load();
  settings.hash_files = published.fileHashing.load();
  settings.hash_size_limit_mb = published.fileHashMaxSizeMb.load();
  settings.hash_md5 = published.hashMd5.load();
  settings.hash_sha1 = published.hashSha1.load();
  settings.hash_sha256 = published.hashSha256.load();
  settings.emit_diagnostic_fields = published.emitDiagnosticFields.load();
  enrichment_->SetSettings(settings);
}

NimboStatus EventsPlugin::Configure(const PolicyEvents::EventsSettings* section,
                                    PolicyResponse& response) {
  if (section == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const PolicyEvents::EventsSettings& s = *section;
  PublishedSettings& out = state_.settings;
  TK_UNIT_LOG(kUnit, kLogInfo, "Configuring Events");

  const bool trust_changed =
      out.trustedAncestors.exchange(s.trustedAncestors) != s.trustedAncestors;
  if (cache_ != nullptr) cache_->SetEventsTrustedAncestors(s.trustedAncestors);
  if (trust_changed) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Updating trust status for process cache");
    if (cache_ != nullptr) cache_->UpdateTrustStatus();
  }
  out.networkEventsExcludeLocal.store(s.networkEventsExcludeLocal);

  if (out.deduplicateNetworkEvents.load() && !s.deduplicateNetworkEvents && cache_ != nullptr) {
    // Each live process's connection de-duplication state goes.
    std::vector<Cache::ProcessCachePtr> live;
    (void)cache_->GetAllProcesses(live, false);  // always 0
    for (const Cache::ProcessCachePtr& entry : live) {
      Mutex::LockGuard hold(entry->DeduplicationLock);
      entry->DeduplicationState.reset();
    }
  }
  out.deduplicateNetworkEvents.store(s.deduplicateNetworkEvents);
  out.deduplicateBelowBytes.store(s.deduplicateNetworkEventsBelowBytes);

  out.ancestryInAllEvents.store(s.ancestryInAllEvents);
  out.captureCommandLine.store(s.captureCommandLine);
  out.fileHashing.store(s.fileHashSizeLimited);
  out.fileHashMaxSizeMb.store(s.fileHashMaxSizeMb);
  out.hashMd5.store(s.hashMd5);
  out.hashSha1.store(s.hashSha1);
  out.hashSha256.store(s.hashSha256);

  const SourceSettings sources = Configuration::BuildSourceSettings(s);
  EventsUtils::SetNetworkImagesInCallStacks(sources.networkImagesInCallStacks);
  const uint64_t emit = Configuration::EmitWord(s);

  // The memory map counts the protection flips of API events by these.
  MemoryMap::SetFluctuationSettings({static_cast<uint32_t>(s.apiFluctuationWindowSeconds) * 1000,
                                     s.executeFluctuationThreshold, s.writeFluctuationThreshold});
  out.getAsyncKeyStateCountThreshold.store(s.getAsyncKeyStateCountThreshold);
  out.maxGetAsyncKeyStateIntervalMs.store(s.maxGetAsyncKeyStateIntervalMs);
  out.apiVerbose.store(s.apiVerbose);
  out.etwCallStacks.store(s.etwCallStacks);
  out.etwCallSiteBytes.store(s.etwCallSiteBytes);
  out.lbrCapture.store(s.lbrCapture);
  out.lbrOnServers.store(s.lbrOnServers);
  out.processDesktopName.store(s.processDesktopName);
  out.emitCallStacksInEvents.store(s.callStacksEmitInEvents);
  const Configuration::DisabledApiWords disabled = Configuration::ComputeDisabledApiWords(s);
  out.disabledThreatIntelligenceKeywords.store(disabled.threatIntelligenceKeywords);
  out.threadPoolWorkDisabled.store(disabled.threadPoolWork);
  out.threadPoolCallbackDisabled.store(disabled.threadPoolCallback);
  out.kernelApiExclusionMask.store(disabled.kernelApiExclusion);
  out.keyboardExclusionMask.store(disabled.keyboardExclusion);
  out.auditPolicyAutoEnable.store(s.featureSwitch);
  out.securityEventSelection.store(Configuration::SecurityEventSelection(s));

  {
    Mutex::LockGuard hold(state_.stateLock);
    out.emitWord.store(emit);
    out.emitDiagnosticFields.store(s.emitDiagnosticFields);
    out.logUserTrustedApiEvents.store(s.logUserTrustedApiEvents);
    Mutex::LockGuard rules(state_.uniqueRulesLock);
    state_.uniqueRules = s.deduplicationRules;
  }

  SourceStateReport report;
  const NimboStatus applied = SourceSwitch(state_, sources_).Apply(sources, report);
  if (applied != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, applied);
  Configuration::WritePolicyResponse(response, s, report);

  out.aggregateProcess.store(s.aggregateProcessEvents);
  out.aggregateNetwork.store(s.aggregateNetworkEvents);
  state_.aggregation.Configure(s.aggregateProcessEvents, s.aggregateNetworkEvents);

  {
    Mutex::LockGuard hold(state_.stateLock);
    out.processAncestryLength.store(s.processAncestryLength);
  }
  PublishEnrichmentSettings();
  return kStatusSuccess;
}

EventsPlugin& Program() {
  // Never destroyed, like the state it works on.
  static EventsPlugin* const plugin = [] {
    auto* created = new EventsPlugin(PluginState(), PolicyConfig::GetInstance(), InstalledSources(),
                                     Callbacks::Registry());
    static NativeEnrichment* const enrichment =
        new NativeEnrichment(Cache::ProcessCache::Instance());
    InstallSourceEnrichments(*enrichment, PluginState());
    created->ConnectProcessCache(&Cache::ProcessCache::Instance(), enrichment);
    Sources::InstallFileSourceEnrichments(*enrichment, PluginState());
    return created;
  }();
  return *plugin;
}

NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap& response) {
  const auto* section = dynamic_cast<const PolicyConfig::EventsSection*>(settings.get());
  return Program().Configure(section, response);
}

const char* PluginName() { return "events"; }

NimboStatus Start() { return Program().Start(); }

void Stop() { Program().Stop(); }

}  // namespace Events
