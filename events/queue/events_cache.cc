#include "events/queue/events_cache.h"

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "eventlib/process_event.h"
#include "events/queue/event_performance_monitor.h"
#include "events/queue/event_queue_entry.h"
#include "policy/lists/policy_lists.h"
#include "winemu/base/clock.h"

namespace EventsCache {
namespace {

constexpr char kUnit[] = "EventsCache";
constexpr int32_t kProcessEventType = 4;
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000;

using EventRef = std::shared_ptr<Event>;

// The creation time of an event: EventCreated, else Timestamp; 0 when it
// has neither.
uint64_t CreationTime(const Event& event) {
  if (event.HasEventCreated()) return event.GetEventCreated();
  if (event.HasTimestamp()) return event.GetTimestamp();
  return 0;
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

// A field of a body through the wire's bounded reader: false when the body
// ends before the field.
template <typename T>
bool ReadAt(const uint8_t* body, size_t size, size_t offset, T& out) {
  return wire::LoadFieldAt({body, size}, offset, &out);
}

// Where the process ids of a message type lie in its body layout: the pid
// and a second id (0 when the type has none).
struct PidFields {
  uint32_t type;
  size_t pidAt;
  size_t secondAt;
};
constexpr PidFields kPidFields[] = {
    {wire::ASYNC_LOCAL_FILE, offsetof(wire::FileBody, process_id),
     offsetof(wire::FileBody, parent_process_id)},
    {wire::SYNC_LOCAL_FILE, offsetof(wire::FileBody, process_id),
     offsetof(wire::FileBody, parent_process_id)},
    {wire::ASYNC_PIPE, offsetof(wire::PipeBody, process_id),
     offsetof(wire::PipeBody, parent_process_id)},
    {wire::ASYNC_THREAD, offsetof(wire::ThreadBody, creating_process_id),
     offsetof(wire::ThreadBody, creating_parent_id)},
    {wire::SYNC_THREAD, offsetof(wire::ThreadBody, creating_process_id),
     offsetof(wire::ThreadBody, creating_parent_id)},
    {wire::ASYNC_VOLUME_CHANGE, offsetof(wire::VolumeBody, process_id), 0},
    {wire::ASYNC_REGISTRY, offsetof(wire::RegistryBody, process_id), 0},
    {wire::ASYNC_IMAGE_LOAD, offsetof(wire::ImageLoadBody, process_id), 0},
    {wire::ASYNC_PROCESS_HANDLE, offsetof(wire::HandleBody, target_process_id),
     offsetof(wire::HandleBody, target_parent_id)},
    {wire::ASYNC_NETWORK, offsetof(wire::NetworkBody, process_id), 0},
    {wire::SYNC_PROCESS, offsetof(wire::ProcessBody, process_id),
     offsetof(wire::ProcessBody, parent_process_id)},
};

// The process-id offsets of a message type; false for a type without a
// process.
bool PidOffsets(uint32_t type, size_t& pidAt, size_t& secondAt) {
  for (const PidFields& fields : kPidFields) {
    if (fields.type != type) continue;
    pidAt = fields.pidAt, secondAt = fields.secondAt;
    return true;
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

NimboStatus ReleaseDelayedEvents(Events::EventsPluginState& state, uint32_t pid) {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  if (now < winemu::kFileTimeUnixEpoch) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const uint64_t nowSeconds = (now - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;

  Mutex::LockGuard hold(state.delayedEventsLock);
  std::deque<EventRef> pending;
  pending.swap(state.delayedEvents);
  std::deque<EventRef> stayed;
  NimboStatus result = kStatusSuccess;
  for (EventRef& event : pending) {
    if (event == nullptr) continue;
    if (event->EventType == kProcessEventType || !event->HasPid()) {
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
    const uint64_t createdSeconds =
        (created - winemu::kFileTimeUnixEpoch) / kFileTimeUnitsPerSecond;
    if (createdSeconds + kDelayedEventMaxAgeSeconds < nowSeconds) {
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
    if (pid == 0 && createdSeconds + kAttributeAfterSeconds <= nowSeconds && event->GetPid() != 0) {
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      if (KnownOrAttributed(state, event->GetPid(), true) &&
          (target == 0 || KnownOrAttributed(state, target, true))) {
        (void)Events::Internal::EnqueueReleasedEvent(state,
                                                     std::move(event));  // counted if refused
        continue;
      }
    }
    if (pid != 0) {
      const uint32_t eventPid = event->GetPid();
      if (eventPid == 0) {
        TK_UNIT_LOG(kUnit, kLogDebug, "Dropping event from delayed queue, because pid is bad.");
        Events::Internal::FinishEventMeasurement(event);
        continue;
      }
      const uint32_t target = event->HasTargetProcessId() ? event->GetTargetProcessId() : 0;
      if ((eventPid == pid && (target == 0 || IsPidKnown(state, target))) ||
          (target == pid && IsPidKnown(state, eventPid))) {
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

bool IsMessageFromTrustedProcess(Events::EventsPluginState& state, const uint8_t* body,
                                 size_t size) {
  if (body == nullptr || size < sizeof(uint32_t)) return false;
  // Without an ancestor trust list no process can be trusted this early.
  if (!Trust::HasAncestorTrustList()) return false;
  uint32_t type = 0;
  (void)ReadAt(body, size, offsetof(wire::BodyHead, type), type);
  Events::QueueCacheSteps* const cache = state.processCache.get();
  if (type == wire::ASYNC_PROCESS) {
    uint32_t pid = 0;
    uint32_t ppid = 0;
    uint8_t creation = 0;
    uint64_t created = 0;
    uint64_t startKey = 0;
    uint64_t creationTime = 0;
    uint64_t exitTime = 0;
    if (!ReadAt(body, size, offsetof(wire::ProcessBody, process_id), pid) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, parent_process_id), ppid) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, is_creation), creation) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, head.time_stamp), created) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, process_start_key), startKey) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, create_time), creationTime) ||
        !ReadAt(body, size, offsetof(wire::ProcessBody, exit_time), exitTime)) {
      return false;
    }
    auto event = std::make_shared<ProcessEvent>(false);
    event->SetPid(pid);
    event->SetPpid(ppid);
    event->SetOpcode(creation != 0 ? 1 : 2);
    event->SetTimestamp(creation != 0 ? creationTime : exitTime);
    event->SetEventCreated(created);
    event->SetCreationTime(creationTime);
    if (startKey != 0) event->SetProcessStartKey(static_cast<int64_t>(startKey));
    const bool trusted = cache != nullptr && cache->IsTrustedDescendant(event, true);
    if (trusted && creation == 0) {
      (void)cache->RetireProcess(pid);  // its termination message is skipped
    }
    return trusted;
  }
  size_t pidAt = 0;
  size_t secondAt = 0;
  if (!PidOffsets(type, pidAt, secondAt)) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Unsupported event %lu while checking PID",
                static_cast<unsigned long>(type));
    return false;
  }
  uint32_t pid = 0;
  uint32_t second = 0;
  (void)ReadAt(body, size, pidAt, pid);
  if (secondAt != 0) (void)ReadAt(body, size, secondAt, second);
  if (cache == nullptr) return false;
  Events::CachedProcess cached;
  if (pid != 0 && cache->GetProcess(pid, Events::kLookupLiveAndRetired, cached) == kStatusSuccess &&
      cached != nullptr) {
    return cache->IsTrustedDescendant(cached, false);
  }
  if (second != 0 &&
      cache->GetProcess(second, Events::kLookupLiveAndRetired, cached) == kStatusSuccess &&
      cached != nullptr) {
    return cached->AncestorTrusted.load() || cached->DescendantTrusted.load();
  }
  return false;
}

}  // namespace EventsCache

namespace EventsUtilities {

NimboStatus OrderByStartTime(std::vector<ProcessInfo>& processes) {
  if (processes.empty()) return TK_UNIT_FAIL("EventsUtilities", kStatusInvalidInput);
  std::vector<ProcessInfo> ordered = processes;
  const size_t n = ordered.size();
  const size_t maxSwaps = n * n;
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
        if (swaps < maxSwaps) {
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
