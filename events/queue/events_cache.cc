#include "events/queue/events_cache.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/trusted_process_messages.h"
#include "policy/lists/policy_lists.h"
#include "winemu/base/clock.h"

namespace EventsCache {
namespace {

constexpr char kUnit[] = "EventsCache";
constexpr int32_t kProcessEndOpcode = 2;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

using EventRef = std::shared_ptr<Event>;

// The creation time of an event: EventCreated, else Timestamp; 0 when it
// has neither.
uint64_t CreationTime(const Event& event) {
  if (event.HasEventCreated()) return event.GetEventCreated();
  if (event.HasTimestamp()) return event.GetTimestamp();
  return 0;
}

// A process's end: the one process event that waits for its start.
bool IsProcessEnd(const Event& event) {
  return event.EventType == ProcessEvent::kEventType && event.HasOpcode() &&
         event.GetOpcode() == kProcessEndOpcode;
}

void SwitchToProcessing(const Event& event) {
  if (!event.HasPerformanceEntry()) return;
  const PerformanceEntryRef measurement = event.GetPerformanceEntry();
  if (measurement != nullptr) (void)measurement->EndQueueWait();  // measuring only
}

void SwitchToQueueWait(const Event& event) {
  if (!event.HasPerformanceEntry()) return;
  const PerformanceEntryRef measurement = event.GetPerformanceEntry();
  if (measurement != nullptr) (void)measurement->BeginQueueWait();  // measuring only
}

// What a walk asks of a parked event, read from it once.
Events::EventsPluginState::DelayedFacts FactsOf(const EventRef& event) {
  Events::EventsPluginState::DelayedFacts facts;
  facts.event = event;
  if (event == nullptr || !event->HasPid() || event->GetPid() == 0 ||
      (event->EventType == ProcessEvent::kEventType && !IsProcessEnd(*event))) {
    facts.taken = true;
    return facts;
  }
  facts.pid = event->GetPid();
  if (event->HasTargetProcessId()) facts.target = event->GetTargetProcessId();
  const uint64_t created = CreationTime(*event);
  if (created < winemu::kFileTimeUnixEpoch) {
    facts.taken = true;
    return facts;
  }
  facts.createdSeconds = (created - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
  return facts;
}

// Whether a walk of the list for the new process `pid` (not 0) would take
// any event out of it: one of `pid` or targeting it, or one the walk drops
// (inconsistent, a bad time or pid, too old). Each creation releases its
// pid, mostly with none of its events waiting: the walk, which switches
// every event's measurement twice and builds the list again, is then left
// out, and every event stays where it was, as the walk would have left it.
// The look goes over the parked events' facts, each read from its event
// the first time it is looked at, not over the events themselves: a burst
// of creations with many events parked would otherwise read every parked
// record again at each creation.
bool WalkTakesAny(Events::EventsPluginState& state, uint32_t pid, uint64_t now_seconds)
    TK_REQUIRES(state.delayedEventsLock) {
  const size_t count = state.delayedEvents.size();
  if (state.delayedFacts.size() > count) state.delayedFacts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const EventRef& event = state.delayedEvents[i];
    if (i == state.delayedFacts.size()) {
      state.delayedFacts.push_back(FactsOf(event));
    } else if (state.delayedFacts[i].event != event) {
      state.delayedFacts[i] = FactsOf(event);
    }
    const Events::EventsPluginState::DelayedFacts& facts = state.delayedFacts[i];
    if (facts.taken || facts.pid == pid || facts.target == pid ||
        facts.createdSeconds + kDelayedEventMaxAgeSeconds < now_seconds) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The most pids KnownOrAttributed remembers as not attributable.
constexpr size_t kUnattributablePidLimit = 4096;

bool IsPidKnown(Events::EventsPluginState& state, uint32_t pid) {
  if (!state.processCache) return false;
  Events::CachedProcess cached;
  return state.processCache->GetProcess(pid, Events::kLookupLiveAndRetired, cached) ==
             kStatusSuccess &&
         cached != nullptr;
}

bool IsPidReady(Events::EventsPluginState& state, uint32_t pid) {
  if (!IsPidKnown(state, pid)) return false;
  const auto pending = state.pendingStarts.find(pid);
  return pending == state.pendingStarts.end() ||
         winemu::GetTickCount64() >= pending->second.releaseByTick;
}

void HoldEventsUntilStart(Events::EventsPluginState& state, uint32_t pid, uint64_t creation_time) {
  Mutex::LockGuard hold(state.delayedEventsLock);
  state.pendingStarts[pid] = {creation_time, winemu::GetTickCount64() + kPendingStartWaitMs};
}

void ReleaseAfterStart(Events::EventsPluginState& state, uint32_t pid, uint64_t creation_time) {
  Mutex::LockGuard hold(state.delayedEventsLock);
  const auto pending = state.pendingStarts.find(pid);
  if (pending != state.pendingStarts.end()) {
    // A later image of the pid still waits for its own record: the events
    // stay behind that one.
    if (pending->second.creationTime != creation_time) return;
    state.pendingStarts.erase(pending);
  }
  (void)ReleaseDelayedEvents(state, pid);  // traced inside
}

namespace {

// Enters, before the walk and without the delayed events' lock, the
// processes of the events that waited kAttributeAfterSeconds for a
// creation: the host's answer reads the process's files and image, and
// meanwhile every event that comes to the queue's entry from the driver
// link's threads would wait for the lock (and the other callbacks of those
// threads behind it, malware protection's file changes among them).
void AttributeWaitingProcesses(Events::EventsPluginState& state, uint64_t now_seconds) {
  std::vector<uint32_t> pids;
  std::function<NimboStatus(uint32_t pid, bool report)> attribute;
  {
    Mutex::LockGuard hold(state.delayedEventsLock);
    if (!state.attributeProcess || state.delayedEvents.empty()) return;
    attribute = state.attributeProcess;
    std::unordered_set<uint32_t> listed;
    for (const EventRef& event : state.delayedEvents) {
      if (event == nullptr || !event->HasPid() || event->GetPid() == 0) continue;
      const uint64_t created = CreationTime(*event);
      if (created < winemu::kFileTimeUnixEpoch) continue;
      const uint64_t created_seconds =
          (created - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
      if (created_seconds + kAttributeAfterSeconds > now_seconds ||
          created_seconds + kDelayedEventMaxAgeSeconds < now_seconds) {
        continue;
      }
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      for (const uint32_t each : {event->GetPid(), target}) {
        if (each == 0 || listed.count(each) != 0 || state.unattributablePids.count(each) != 0 ||
            IsPidKnown(state, each)) {
          continue;
        }
        listed.insert(each);
        pids.push_back(each);
      }
    }
  }
  for (const uint32_t each : pids) {
    const NimboStatus attributed = attribute(each, true);
    // Entered, or its creation comes: the walk finds it known or waits.
    if (attributed == kStatusSuccess || attributed == kStatusResponseOrResultIsPending) continue;
    Mutex::LockGuard hold(state.delayedEventsLock);
    if (state.unattributablePids.size() >= kUnattributablePidLimit)
      state.unattributablePids.clear();
    state.unattributablePids.insert(each);
  }
}

}  // namespace

NimboStatus ReleaseDelayedEvents(Events::EventsPluginState& state, uint32_t pid) {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  if (now < winemu::kFileTimeUnixEpoch) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const uint64_t now_seconds = (now - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;

  if (pid == 0) AttributeWaitingProcesses(state, now_seconds);
  Mutex::LockGuard hold(state.delayedEventsLock);
  if (pid == 0) {
    // A creation record that never came (refused on its way) holds its
    // process's events no longer than its wait.
    std::vector<uint32_t> overdue;
    const uint64_t tick = winemu::GetTickCount64();
    for (auto it = state.pendingStarts.begin(); it != state.pendingStarts.end();) {
      if (tick < it->second.releaseByTick) {
        ++it;
        continue;
      }
      overdue.push_back(it->first);
      it = state.pendingStarts.erase(it);
    }
    for (const uint32_t late : overdue) (void)ReleaseDelayedEvents(state, late);
  }
  // Nothing waits (the usual case at each creation): no lists are made.
  if (state.delayedEvents.empty()) {
    state.delayedFacts.clear();
    return kStatusSuccess;
  }
  if (pid != 0 && !WalkTakesAny(state, pid, now_seconds)) return kStatusSuccess;
  // The walk builds the list again: the facts are read again as they are
  // needed, and hold none of the events it lets go.
  state.delayedFacts.clear();
  std::deque<EventRef> pending;
  pending.swap(state.delayedEvents);
  std::deque<EventRef> stayed;
  NimboStatus result = kStatusSuccess;
  for (EventRef& event : pending) {
    if (event == nullptr) continue;
    if ((event->EventType == ProcessEvent::kEventType && !IsProcessEnd(*event)) ||
        !event->HasPid()) {
      // Such an event is never parked; drop this one and keep going.
      result = TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
      Events::Internal::FinishEventMeasurement(event);
      continue;
    }
    SwitchToProcessing(*event);
    const uint64_t created = CreationTime(*event);
    if (created < winemu::kFileTimeUnixEpoch) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Dropping event from delayed queue, because timestamp is bad.");
      Events::Internal::FinishEventMeasurement(event);
      continue;
    }
    const uint64_t created_seconds =
        (created - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
    if (created_seconds + kDelayedEventMaxAgeSeconds < now_seconds) {
      if (Logging::IsLevelEnabled(kLogDebug)) {
        std::string json;
        (void)event->ToJson(json, false, false, false);  // for the log line only
        TK_UNIT_LOG(kUnit, kLogDebug, "Unable to attribute event to process.  Dropping: %s",
                    json.c_str());
      }
      state.sourceCounts.Of(*event).unattributed.fetch_add(1, std::memory_order_relaxed);
      Events::Internal::FinishEventMeasurement(event);
      continue;
    }
    // A process of which no creation came in kAttributeAfterSeconds (it ran
    // from a place the driver's exec watch does not cover, and no late
    // report of its exec came) is attributed from what the host tells of it
    // while it still runs, rather than waiting to be dropped.
    if (pid == 0 && created_seconds + kAttributeAfterSeconds <= now_seconds &&
        event->GetPid() != 0) {
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      if (KnownOrAttributed(state, event->GetPid(), true) &&
          (target == 0 || KnownOrAttributed(state, target, true))) {
        (void)Events::Internal::EnqueueReleasedEvent(state,
                                                     std::move(event));  // counted if refused
        continue;
      }
    }
    if (pid != 0) {
      const uint32_t event_pid = event->GetPid();
      if (event_pid == 0) {
        TK_UNIT_LOG(kUnit, kLogDebug, "Dropping event from delayed queue, because pid is bad.");
        Events::Internal::FinishEventMeasurement(event);
        continue;
      }
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      if ((event_pid == pid && (target == 0 || IsPidReady(state, target))) ||
          (target == pid && IsPidReady(state, event_pid))) {
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "Removing event from delayed queue and adding it to the events queue.");
        (void)Events::Internal::EnqueueReleasedEvent(state,
                                                     std::move(event));  // counted if refused
        continue;
      }
    }
    SwitchToQueueWait(*event);
    stayed.push_back(std::move(event));
  }
  // Events parked again while the list was walked stay after the older
  // ones; none is dropped.
  for (EventRef& again : state.delayedEvents) stayed.push_back(std::move(again));
  state.delayedEvents.swap(stayed);
  return result;
}

bool KnownOrAttributed(Events::EventsPluginState& state, uint32_t pid, bool report) {
  if (IsPidKnown(state, pid)) return true;
  if (!state.attributeProcess || state.unattributablePids.count(pid) != 0) return false;
  const NimboStatus attributed = state.attributeProcess(pid, report);
  if (attributed == kStatusSuccess && IsPidKnown(state, pid)) return true;
  // Its creation comes: the event waits for it.
  if (attributed == kStatusResponseOrResultIsPending) return false;
  // Bounded: a long run forgets old failures rather than growing.
  if (state.unattributablePids.size() >= kUnattributablePidLimit) state.unattributablePids.clear();
  state.unattributablePids.insert(pid);
  return false;
}

size_t DropDelayedEventsAtStop(Events::EventsPluginState& state,
                               std::vector<std::shared_ptr<Event>>& attributed) {
  size_t dropped = 0;
  {
    Mutex::LockGuard hold(state.delayedEventsLock);
    state.delayedFacts.clear();
    std::deque<EventRef> pending;
    pending.swap(state.delayedEvents);
    // One more try for each process: one that failed before may be listed
    // by now.
    state.unattributablePids.clear();
    for (EventRef& event : pending) {
      if (event == nullptr) continue;
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      if (event->HasPid() && KnownOrAttributed(state, event->GetPid(), false) &&
          (target == 0 || KnownOrAttributed(state, target, false))) {
        SwitchToProcessing(*event);
        attributed.push_back(std::move(event));
        continue;
      }
      state.sourceCounts.Of(*event).unattributed.fetch_add(1, std::memory_order_relaxed);
      Events::Internal::FinishEventMeasurement(event);
      ++dropped;
    }
    state.unattributablePids.clear();
  }
  if (dropped != 0) {
    TK_UNIT_LOG(kUnit, kLogWarning,
                "Dropped %zu events at the stop whose process had ended before the agent learnt "
                "of it (no creation came for it, and the host no longer lists it); the status "
                "counts them as unattributed",
                dropped);
  }
  return dropped;
}

namespace {

std::atomic<Events::EventsPluginState*> g_kernel_message_state{nullptr};

}  // namespace

bool IsKernelMessageSuppressed(Events::EventsPluginState& state, const uint8_t* body) {
  return state.processCache && IsMessageFromTrustedProcess(state.processCache->cache(), body);
}

bool IsKernelMessageSuppressed(const uint8_t* body) {
  Events::EventsPluginState* const state = g_kernel_message_state.load(std::memory_order_acquire);
  return state != nullptr && IsKernelMessageSuppressed(*state, body);
}

void UseStateForKernelMessages(Events::EventsPluginState* state) {
  g_kernel_message_state.store(state, std::memory_order_release);
}

}  // namespace EventsCache

namespace EventsUtilities {

NimboStatus OrderByStartTime(std::vector<ProcessInfo>& processes) {
  if (processes.empty()) return TK_UNIT_FAIL("EventsUtilities", kStatusInvalidInput);
  std::vector<ProcessInfo> ordered = processes;
  const size_t n = ordered.size();
  const size_t max_swaps = n * n;
  size_t swaps = 0;
  for (size_t p = 0; p < n; ++p) {
    size_t q = p + 1;
    while (q < n && ordered[q].creationTime == ordered[p].creationTime) {
      if (ordered[q].pid == ordered[p].parentPid) {
        std::string first;
        std::string second;
        (void)StringLib::WideToUtf8(ordered[p].name, first);  // for the log line only
        (void)StringLib::WideToUtf8(ordered[q].name, second);
        TK_UNIT_LOG("EventsUtilities", kLogDebug,
                    "Swapping %s with %s, because of process start times", first.c_str(),
                    second.c_str());
        std::swap(ordered[p], ordered[q]);
        ++swaps;
        if (swaps < max_swaps) {
          q = p + 1;
          continue;
        }
        break;
      }
      ++q;
    }
  }
  processes = std::move(ordered);
  return kStatusSuccess;
}

}  // namespace EventsUtilities
