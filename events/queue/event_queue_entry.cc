#include "events/queue/event_queue_entry.h"

#include "core/logging/unit_trace.h"
#include "eventlib/api_event.h"
#include "eventlib/process_event.h"
#include "events/plugin/event_callbacks.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/events_cache.h"

namespace Events::Internal {
namespace {

constexpr char kUnit[] = "Events_Internal";
constexpr int32_t kProcessEndOpcode = 2;

// The decision of EnqueueEvent for an event already counted as taken in.
bool Enter(EventsPluginState& state, std::shared_ptr<Event> event);

}  // namespace

void FinishEventMeasurement(const std::shared_ptr<Event>& event) {
  if (event == nullptr || !event->HasPerformanceEntry()) return;
  const PerformanceEntryRef measurement = event->GetPerformanceEntry();
  if (measurement == nullptr) return;
  measurement->Finish();
  event->SetPerformanceEntry(nullptr);
}

bool EnqueueEvent(EventsPluginState& state, std::shared_ptr<Event> event) {
  if (event == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  state.sourceCounts.Of(*event).in.fetch_add(1, std::memory_order_relaxed);
  return Enter(state, std::move(event));
}

bool EnqueueReleasedEvent(EventsPluginState& state, std::shared_ptr<Event> event) {
  if (event == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return false;
  }
  return Enter(state, std::move(event));
}

bool EnqueueEvent(std::shared_ptr<Event> event) {
  return EnqueueEvent(PluginState(), std::move(event));
}

namespace {

bool Enter(EventsPluginState& state, std::shared_ptr<Event> event) {
  if (event->HasPerformanceEntry()) {
    const PerformanceEntryRef measurement = event->GetPerformanceEntry();
    if (measurement != nullptr) (void)measurement->BeginQueueWait();  // measuring only
  }
  if (state.ProcessSourceOn()) {
    const uint32_t pid = event->HasPid() ? event->GetPid() : 0;
    if (!state.SourcesRunning() && event->EventType == ApiEvent::kEventType) {
      FinishEventMeasurement(event);
      return true;
    }
    if (event->EventType != ProcessEvent::kEventType && pid != 0) {
      if (pid == state.context.agentPid) {
        FinishEventMeasurement(event);
        return true;
      }
      // An event waits until its process (and its target) is known and the
      // process's own creation record is in the queue ahead of it.
      Mutex::LockGuard hold(state.delayedEventsLock);
      bool ready = EventsCache::IsPidReady(state, pid);
      if (ready && event->HasTargetProcessId()) {
        ready = EventsCache::IsPidReady(state, event->GetTargetProcessId());
      }
      if (!ready) {
        state.delayedEvents.push_back(std::move(event));
        return true;
      }
    } else if (event->EventType == ProcessEvent::kEventType && pid != 0 && event->HasOpcode() &&
               event->GetOpcode() == kProcessEndOpcode) {
      // Nor does a process's end overtake its start.
      Mutex::LockGuard hold(state.delayedEventsLock);
      if (state.pendingStarts.count(pid) != 0 && !EventsCache::IsPidReady(state, pid)) {
        state.delayedEvents.push_back(std::move(event));
        return true;
      }
    }
  }
  const uint64_t type_bit = uint64_t{1} << (static_cast<uint32_t>(event->EventType) % 64);
  if (state.eventsQueue.TryPush(event)) {
    // An event a subscriber evaluates at once does not sleep out the queue
    // thread's idle pause; only the first of the pause wakes it.
    const uint64_t prompt = state.promptTypes.load(std::memory_order_relaxed) |
                            (state.subscribers != nullptr ? state.subscribers->PromptTypes() : 0);
    if ((prompt & type_bit) != 0 && state.idlePausing.load(std::memory_order_relaxed) &&
        state.idlePausing.exchange(false)) {
      state.eventsQueue.NotifyOne();
    }
    return true;
  }
  state.droppedEvents.fetch_add(1, std::memory_order_relaxed);
  state.sourceCounts.Of(*event).queueFull.fetch_add(1, std::memory_order_relaxed);
  FinishEventMeasurement(event);
  return false;
}

}  // namespace

}  // namespace Events::Internal
