// The events plugin state: the one process-wide block that the events
// plugin, its configuration, the queue entry and "EventsQueueThread" share.
// It is built on first use (before the plugin loader runs, in practice) and
// never rebuilt; the plugin's start and stop and every configuration change
// its members in place. The events context that the sources share is its
// member `context`, the published settings its member `settings`; the
// queue reaches the process cache, the native enrichment and the
// subscribers through `processCache`, `enrichment` and `subscribers`, and
// image facts through `imageFacts` and the layer above through `upper`.
//
// Tests build their own EventsPluginState and hand it to the queue thread
// and the queue entry, so that no two tests share one.
//
// Thread-safety: see each member. The delayed-events lock and the events
// state lock are re-entrant for their holder. Lock order: the events state
// lock, then the delayed-events lock; the uniqueness-rules lock before a
// process entry's uniqueness lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "comms/comms_context.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "eventlib/aggregation/event_aggregation.h"
#include "eventlib/event.h"
#include "events/queue/source_counts.h"
#include "events/state/events_context.h"
#include "events/state/events_hooks.h"
#include "events/state/published_settings.h"
#include "policy/sections/detection/events_settings.h"

namespace Events {

class CallbackRegistry;

inline constexpr uint64_t kEventsQueueSize = 20000;

// One uniqueness rule of the section's "unique" list.
using UniqueRule = PolicyConfig::EventDeduplicationRule;

// The size sampling of diagnostic security events that are not sent, per
// source name.
struct DiagnosticSample {
  uint64_t count = 0;    // events seen since the last reset
  uint64_t samples = 0;  // documents measured since the last reset
  uint64_t total = 0;    // bytes of the measured documents
  uint64_t average = 0;  // total / samples, the size reported for each event
  uint64_t resetTick = 0;
};

struct EventsPluginState {
  using EventRef = std::shared_ptr<Event>;

  EventsPluginState() = default;
  EventsPluginState(const EventsPluginState&) = delete;
  EventsPluginState& operator=(const EventsPluginState&) = delete;

  Thread queueThread{"EventsQueueThread", kThreadPriorityBelowNormal};

  // Serialises the configuration of the sources with the plugin's stop-all.
  Mutex::CriticalSectionLock stateLock;
  std::atomic<uint8_t> sourcesRunning{0};
  std::atomic<uint8_t> pluginStopping{0};

  // The process and network aggregators, both off until configured.
  EventAggregation aggregation;

  // The events queue: one entry (EnqueueEvent), one consumer (the queue
  // thread). Producers never block; a full or stopped queue refuses.
  Vantrell::MaxQueue<Event> eventsQueue{kEventsQueueSize};
  // Event types (bits 1 << (EventType % 64)) a subscriber evaluates as
  // they come (the rules engine's, while it runs): one that enters the
  // queue while the queue thread pauses on an idle queue ends the pause
  // after a short gathering (QueueThread::kPromptGatherMs) rather than its
  // whole length. `idlePausing` is set by the queue thread for the pause;
  // the first such event takes it and wakes the thread.
  std::atomic<uint64_t> promptTypes{0};
  std::atomic<bool> idlePausing{false};
  // Events refused by the queue (full or stopped) and so never processed,
  // for the metrics.
  std::atomic<uint64_t> droppedEvents{0};
  // Per source: the events taken in and dropped, by cause
  // (events/queue/source_counts.h).
  SourceCounts sourceCounts;

  // Events waiting for their process to enter the process cache.
  Mutex::CriticalSectionLock delayedEventsLock;
  std::deque<EventRef> delayedEvents TK_GUARDED_BY(delayedEventsLock);
  // What the walk of each new process asks of a parked event (its pid, its
  // target, its age, whether a walk would drop it), read once from the
  // event instead of at every creation; the facts of delayedEvents[i] are
  // delayedFacts[i] while that entry holds the same event. Only the
  // delayed events' walks (events_cache.cc) read and fill it.
  struct DelayedFacts {
    EventRef event;
    uint32_t pid = 0;
    uint32_t target = 0;
    uint64_t createdSeconds = 0;
    bool taken = false;  // a walk takes it whatever the new process
  };
  std::vector<DelayedFacts> delayedFacts TK_GUARDED_BY(delayedEventsLock);
  // Enters a process of which no creation came (it ran from a place the
  // driver's exec watch does not cover) into the process cache from what
  // the host tells of it now (its image, parent and start), and with
  // `report` queues its "already running" event. 0 when it was entered;
  // kStatusResponseOrResultIsPending when its creation is on its way (try
  // again later); another status when it cannot be read (it ended).
  // Installed by the events feature while it runs; empty otherwise.
  std::function<NimboStatus(uint32_t pid, bool report)> attributeProcess
      TK_GUARDED_BY(delayedEventsLock);
  // The pids whose attribution failed (bounded), so a burst of events of an
  // ended process tries once.
  std::unordered_set<uint32_t> unattributablePids TK_GUARDED_BY(delayedEventsLock);
  // The tick count (ms) of the last expiry pass of the delayed events, 0
  // before the first.
  std::atomic<uint64_t> lastDelayedExpiryTick{0};
  // Processes the process cache took at their creation's synchronous
  // decision while their creation record is still on its way to the queue
  // (it waits for its image facts): by pid, the creation time of the image
  // entered and the tick count (ms) after which its events are let go even
  // without it. Their events wait among the delayed events meanwhile, so
  // that nothing of a process reaches the queue before its start
  // (events/queue/events_cache.h).
  struct PendingStart {
    uint64_t creationTime = 0;
    uint64_t releaseByTick = 0;
  };
  std::map<uint32_t, PendingStart> pendingStarts TK_GUARDED_BY(delayedEventsLock);
  // Disconnects whose connection the de-duplication had not seen yet, each
  // with the tick count (ms) it was kept at; the queue thread joins each
  // with its connection's opening when that comes, or drops it.
  Mutex::CriticalSectionLock earlyClosesLock;
  std::deque<std::pair<uint64_t, EventRef>> earlyCloses TK_GUARDED_BY(earlyClosesLock);

  Mutex::CriticalSectionLock uniqueRulesLock;
  std::vector<UniqueRule> uniqueRules TK_GUARDED_BY(uniqueRulesLock);

  // The output the documents go to; null for the program's own.
  Comms::CommsContext* output = nullptr;
  // Used by the queue thread alone.
  std::map<std::string, DiagnosticSample> diagnosticSamples;

  PublishedSettings settings;
  // The parts of the feature the queue calls (events/state/events_hooks.h),
  // set before the queue thread starts and cleared after it is joined; each
  // is absent in a state that runs without it: an absent cache knows no
  // process (kStatusRequestedProcessWasNotFound) and marks no trust, an absent enrichment adds
  // nothing, no registry means no subscriber.
  CacheStepsSlot processCache;
  EventEnrichment* enrichment = nullptr;
  CallbackRegistry* subscribers = nullptr;
  // The reader of image facts (absent: none) and the layer above (absent:
  // no CPU limit, no document-volume monitor).
  std::shared_ptr<const ImageFacts> imageFacts;
  std::shared_ptr<UpperLayer> upper;
  EventsContext context;

  bool SourcesRunning() const { return sourcesRunning.load() != 0; }
  bool Stopping() const { return pluginStopping.load() != 0; }
  bool ProcessSourceOn() const {
    return (settings.effectiveSourceWord.load(std::memory_order_relaxed) & kEventBitProcess) != 0;
  }
};

// The program's one events plugin state.
EventsPluginState& PluginState();

}  // namespace Events
