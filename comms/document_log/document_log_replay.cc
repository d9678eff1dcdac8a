// The replay consumer and the storage-limit thread.
#include "comms/document_log/document_log_replay.h"

#include <cstring>
#include <string>
#include <vector>

#include "comms/intake/document_record.h"
#include "comms/output_health.h"
#include "core/logging/logging.h"
#include "winemu/base/clock.h"

namespace Comms {
namespace {

constexpr size_t kIdLength = 24;
constexpr uint32_t kQueueFullWaitMs = 1000;
constexpr uint32_t kLimitWaitMs = 60000;

struct FindContext {
  const std::string* wanted;
  bool found = false;
};

NimboStatus FindRecord(const uint8_t*, uint64_t, const char* identifier, int* stop, void* user) {
  auto* find = static_cast<FindContext*>(user);
  if (std::memcmp(identifier, find->wanted->data(), kIdLength) == 0) {
    find->found = true;
    *stop = 1;
  }
  return kStatusSuccess;
}

// True when the 24-byte `identifier` is greater than `id` (compared as
// bytes, an id of another length as text).
bool Greater(const char* identifier, const std::string& id) {
  if (id.size() == kIdLength) return std::memcmp(identifier, id.data(), kIdLength) > 0;
  return std::string(identifier, kIdLength) > id;
}

bool Equal(const char* identifier, const std::string& id) {
  return id.size() == kIdLength && std::memcmp(identifier, id.data(), kIdLength) == 0;
}

// The queue is at the threshold: a walk of the replay thread waits for the
// bulk consumer to take a batch (it wakes consumerWait when it does) and
// goes on from this record; true when it may, false when a whole wait of
// kQueueFullWaitMs passed with the queue still full, or the stop came.
bool PauseInWalk(CommsContext& context, const ReplayState& state) {
  for (;;) {
    if (context.consumerWait.IsStopRequested()) return false;
    if (context.memoryQueue.Size() < state.threshold) return true;
    const Mutex::WaitResult result = context.consumerWait.WaitMilliseconds(kQueueFullWaitMs);
    if (result == Mutex::kWaitStopRequested) return false;
    if (result == Mutex::kWaitTimedOut) return context.memoryQueue.Size() < state.threshold;
  }
}

// Pushes a document to replay into the in-memory queue and moves the resume
// point to it; false when the walk ends here: the queue refused it (the
// resume point stays before it) or stays at the threshold.
bool Queue(CommsContext& context, ReplayState& state, const DocumentHandle& document,
           const char* identifier) {
  if (!context.memoryQueue.TryPush(document)) return false;
  if (document->isAlert) {
    // The bulk consumer's gathering of a partial batch ends for it.
    context.alertsQueued.fetch_add(1);
    context.memoryQueue.NotifyOne();
  }
  ++state.queued;
  ++state.queuedThisWalk;
  state.resumeId.assign(identifier, kIdLength);
  // Reaching the target does not end the walk: what was logged after it is
  // taken too, and a walk that ends only at the end of the log lets the
  // log's follower go on from there next time.
  if (Equal(identifier, state.targetId)) state.targetReached = true;
  return context.memoryQueue.Size() < state.threshold ||
         (state.pauseInWalk && PauseInWalk(context, state));
}

NimboStatus ReplayRecord(const uint8_t* bytes, uint64_t size, const char* identifier, int* stop,
                         void* user) {
  auto& state = *static_cast<ReplayState*>(user);
  CommsContext& context = *state.context;
  if (size == 0) return kStatusSuccess;
  if (context.consumerWait.IsStopRequested()) {
    *stop = 1;
    return kStatusSuccess;
  }
  ++state.searched;
  if (!Greater(identifier, state.resumeId)) return kStatusSuccess;
  DocumentHandle document = DecodeDocumentRecord(bytes, size);
  if (document->rejected || !document->isLogs) {
    // Never sent: later walks may pass over it.
    state.resumeId.assign(identifier, kIdLength);
    return kStatusSuccess;
  }
  if (!Queue(context, state, document, identifier)) {
    state.walkEnded = true;
    *stop = 1;
  }
  return kStatusSuccess;
}

enum class RecentResult {
  kCaughtUp,  // nothing follows in memory that the log can read yet
  kEnded,     // the queue or the stop ended the taking
  kGap,       // what follows the resume point is not in memory
};

// Sends from memory the documents handed to the log lately that follow the
// resume point one after the other and that the log can read back.
RecentResult TakeRecent(CommsContext& context, ReplayState& state) {
  std::string readable;  // what the log can read back, as last asked
  int asked = 0;         // 1: asked; 2: asked after a flush
  for (;;) {
    if (context.consumerWait.IsStopRequested()) return RecentResult::kEnded;
    LoggedDocument next;
    {
      Mutex::LockGuard hold(context.recentLock);
      std::deque<LoggedDocument>& recent = context.recent;
      while (!recent.empty() && !(recent.front().document->id > state.resumeId)) {
        recent.pop_front();
      }
      if (recent.empty()) {
        return context.recentLastId == state.resumeId ? RecentResult::kCaughtUp
                                                      : RecentResult::kGap;
      }
      if (!recent.front().Follows(state.resumeId)) return RecentResult::kGap;
      if (recent.front().document->id > readable) {
        if (asked == 2) return RecentResult::kCaughtUp;
      } else {
        next = std::move(recent.front());
        recent.pop_front();
      }
    }
    if (!next.document) {
      // Asked without the lock, which the intake takes. The log flushes
      // only when what it could read did not reach the document.
      readable = context.log->ReadableId(++asked == 2);
      continue;
    }
    ++state.searched;
    // The document is never written once made; `next` holds it here.
    const std::string& id = next.document->id;
    if (!Queue(context, state, next.document, id.data())) {
      if (state.resumeId != id) {
        // Refused: it stays first for the next walk.
        Mutex::LockGuard hold(context.recentLock);
        context.recent.push_front(std::move(next));
      }
      return RecentResult::kEnded;
    }
  }
}

}  // namespace

void BeginReplay(CommsContext& context, ReplayState& state) {
  TK_LOG(kLogDebug, "Beginning event log iteration");
  state.context = &context;
  state.resumeId.assign(kIdLength, '\0');
  std::string last;
  if (context.log->ReadLastId(last) == kStatusSuccess && last.size() == kIdLength) {
    FindContext find{&last};
    (void)context.log->ForEachRecord(&FindRecord, &find);
    if (find.found) state.resumeId = last;
  }
  state.threshold = context.memoryQueue.MaxSize() * 3 / 4;
  // Documents stored by an earlier run and not delivered are sent at once,
  // without waiting for the first document of this run.
  const std::string newest = context.log->NewestId();
  if (newest.size() == kIdLength && Greater(newest.data(), state.resumeId)) {
    state.targetId = newest;
    state.targetReached = false;
  }
}

NimboStatus CountUndelivered(CommsContext& context, uint64_t& count) {
  std::string last;
  if (context.log->ReadLastId(last) != kStatusSuccess) last.clear();
  // A plain walk: the walk after an identifier moves the follower that the
  // replay keeps between its walks, and this count may run beside them (the
  // status command).
  const DocumentLogging::RecordWalk walk = [](LogRecordCallback callback, void* user, void* log) {
    return static_cast<DocumentLogLink*>(log)->ForEachRecord(callback, user);
  };
  return DocumentLogging::CountUndelivered(last, walk, context.log.get(), count);
}

uint64_t ReplayWalk(CommsContext& context, ReplayState& state) {
  state.context = &context;
  state.searched = 0;
  state.queuedThisWalk = 0;
  state.walkEnded = false;
  if (TakeRecent(context, state) == RecentResult::kGap) {
    // Stores wholly at or before resumeId hold nothing this walk would take.
    (void)context.log->ForEachRecordAfter(state.resumeId, &ReplayRecord, &state);
    // What the log did not hold yet may be in memory.
    if (!state.walkEnded && !context.consumerWait.IsStopRequested()) {
      (void)TakeRecent(context, state);
    }
  }
  TK_LOG(kLogDebug, "Total documents searched %zu", static_cast<size_t>(state.searched));
  return state.queuedThisWalk;
}

void ReplayTowardsTarget(CommsContext& context, ReplayState& state) {
  while (!state.targetReached && !context.consumerWait.IsStopRequested()) {
    while (context.memoryQueue.Size() >= state.threshold &&
           !context.consumerWait.IsStopRequested()) {
      (void)context.consumerWait.WaitMilliseconds(kQueueFullWaitMs);
    }
    if (context.consumerWait.IsStopRequested()) return;
    if (ReplayWalk(context, state) == 0 || state.targetReached) return;
  }
}

namespace {

// Something is left to replay: a document logged since the last target, or
// a target that the last pass did not reach (the log could not read it
// back yet, the queue was full), which the next period tries again.
bool HasWork(CommsContext& context, const ReplayState& state) TK_REQUIRES(context.sendSignal.lock) {
  if (context.lastLoggedId.size() == kIdLength) {
    return context.lastLoggedId != state.targetId || !state.targetReached;
  }
  return state.targetId.size() == kIdLength && !state.targetReached;
}

// The replay consumer's wait before its next pass, on the installed clock,
// with sendSignal.lock held (released while it sleeps). With work left it
// waits one period, as it always did. With nothing to replay it sleeps
// until a document is logged (the intake wakes it) and then waits for the
// turn of the period it would have woken on had it kept waking every
// period since it went to sleep, so that a document goes exactly when it
// went before; a rest costs no wake-up. A wake "now" (an alert, a direct
// document, the configuration, the stop) ends either wait at once. The stop
// wakes it under the same lock after setting its flag, so testing the flag
// first means a stop is never slept through.
void WaitForTurn(CommsContext& context, const ReplayState& state)
    TK_REQUIRES(context.sendSignal.lock) {
  const auto ended = [&context]() TK_REQUIRES(context.sendSignal.lock) {
    return context.replayNow || context.consumerWait.IsStopRequested();
  };
  const uint64_t period = context.replayWaitMs;
  if (period == 0 || ended()) return;
  uint64_t deadline = winemu::GetTickCount64() + period;
  if (!HasWork(context, state)) {
    const uint64_t rested_at = winemu::GetTickCount64();
    context.replayIdle = true;
    while (context.replayIdle && !ended()) Mutex::ConditionWaitInfinite(context.sendSignal);
    context.replayIdle = false;
    if (ended()) return;
    const uint64_t rested = winemu::GetTickCount64() - rested_at;
    deadline = rested_at + (rested / period + 1) * period;
  }
  for (uint64_t now = winemu::GetTickCount64(); now < deadline && !ended();
       now = winemu::GetTickCount64()) {
    (void)Mutex::ConditionWait(context.sendSignal, static_cast<uint32_t>(deadline - now));
  }
}

}  // namespace

uint32_t ReplayMain(void* argument) {
  CommsContext& context = *static_cast<CommsContext*>(argument);
  ReplayState state;
  state.pauseInWalk = true;
  BeginReplay(context, state);
  // A backlog from an earlier run is replayed before the first wait.
  bool wait = state.targetId.size() != kIdLength;
  // ... to the output a policy names, not to the stand-in of a local run.
  bool backlog = !wait;
  for (;;) {
    {
      Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
      if (wait) WaitForTurn(context, state);
      wait = true;
      context.replayNow = false;
      if (backlog) {
        backlog = false;
        context.replayAwaitsPolicy = context.standInBeforePolicy;
        if (context.replayAwaitsPolicy) {
          TK_LOG(kLogInfo,
                 "Documents of an earlier run wait in the document log for the output the policy "
                 "names");
        }
        while (context.standInBeforePolicy && !context.consumerWait.IsStopRequested()) {
          Mutex::ConditionWaitInfinite(context.sendSignal);
        }
        context.replayAwaitsPolicy = false;
      }
      if (context.consumerWait.IsStopRequested()) break;
      if (context.lastLoggedId.size() == kIdLength) {
        if (context.lastLoggedId != state.targetId) {
          state.targetId = context.lastLoggedId;
          state.targetReached = false;
        }
      } else if (state.targetId.size() != kIdLength || state.targetReached) {
        TK_LOG(kLogDebug, "Flush target id is invalid [ %s ]", context.lastLoggedId.c_str());
        continue;
      }
    }
    ReplayTowardsTarget(context, state);
  }
  return 0;
}

bool CheckStorageLimit(CommsContext& context) {
  const bool over = context.log->IsOverLimit();
  const bool was = context.storageFull.load();
  if (over == was) return false;
  TK_LOG(kLogWarning, "Document store transitioned to %s storage limit from %s storage limit",
         over ? "over" : "not over", was ? "over" : "not over");
  if (context.reapplyPolicy != nullptr) {
    const NimboStatus status = context.reapplyPolicy();
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  return true;
}

bool CheckHealth(CommsContext& context, bool& degraded) {
  const std::vector<std::string> reasons = DegradedReasons();
  if (reasons.empty() != degraded) return false;
  degraded = !reasons.empty();
  if (degraded) {
    // An output that cannot be reached was the bulk consumer's warning.
    TK_LOG(IsDegraded(kHealthDocumentLog) ? kLogWarning : kLogInfo,
           "The output pipeline is DEGRADED: %s", reasons.front().c_str());
  } else {
    TK_LOG(kLogInfo, "The output pipeline writes again");
  }
  if (context.reapplyPolicy != nullptr) {
    const NimboStatus status = context.reapplyPolicy();
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  return true;
}

namespace {

// One minute's check of the limit and the health.
void LimitCheck(CommsContext& context) {
  // One re-application covers both changes (and writes the status page).
  if (!CheckStorageLimit(context)) {
    if (CheckHealth(context, context.limitSawDegraded)) return;
  } else {
    context.limitSawDegraded = !DegradedReasons().empty();
    return;
  }
  // Between policy applications the page's figures follow the pipeline's
  // (counting the document log walks it: once a minute, not at each of the
  // page's reloads).
  if (context.refreshStatusPage != nullptr) {
    const NimboStatus status = context.refreshStatusPage();
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
}

}  // namespace

NimboStatus StartLimitCheck(CommsContext& context) {
  context.limitSawDegraded = false;
  SharedTimer::TaskId task = 0;
  TK_RETURN_IF_ERROR(SharedTimer::Process().Add(
      "DocumentLoggingLimit", kLimitWaitMs, [&context] { LimitCheck(context); }, &task));
  context.limitTask.store(task);
  return kStatusSuccess;
}

void WakeLimitCheck(CommsContext& context) {
  const SharedTimer::TaskId task = context.limitTask.load();
  if (task != 0) SharedTimer::Process().RunSoon(task);
}

void StopLimitCheck(CommsContext& context) {
  const SharedTimer::TaskId task = context.limitTask.exchange(0);
  if (task != 0) SharedTimer::Process().Remove(task);
}

}  // namespace Comms
