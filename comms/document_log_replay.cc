// The replay consumer and the storage-limit thread.
#include "comms/document_log_replay.h"

#include <cstring>

#include "comms/document_record.h"
#include "core/logging.h"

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
  const std::string id(identifier, kIdLength);
  if (!(id > state.resumeId)) return kStatusSuccess;
  DocumentHandle document = DecodeDocumentRecord(bytes, size);
  if (document->rejected || !document->isLogs) return kStatusSuccess;
  if (!context.memoryQueue.TryPush(document)) {
    *stop = 1;
    return kStatusSuccess;
  }
  ++state.queued;
  ++state.queuedThisWalk;
  state.resumeId = id;
  if (id == state.targetId) {
    state.targetReached = true;
    *stop = 1;
  } else if (context.memoryQueue.Size() >= state.threshold) {
    *stop = 1;
  }
  return kStatusSuccess;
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
}

uint64_t ReplayWalk(CommsContext& context, ReplayState& state) {
  state.context = &context;
  state.searched = 0;
  state.queuedThisWalk = 0;
  (void)context.log->ForEachRecord(&ReplayRecord, &state);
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

uint32_t ReplayMain(void* argument) {
  CommsContext& context = *static_cast<CommsContext*>(argument);
  ReplayState state;
  BeginReplay(context, state);
  for (;;) {
    {
      Mutex::SrwLockGuard hold(context.sendSignal.lock, Mutex::SrwMode::kExclusive);
      // The stop wakes this wait under the same lock after setting the
      // flag, so testing it first means a stop is never slept through.
      if (!context.consumerWait.IsStopRequested() && context.replayWaitMs != 0) {
        (void)Mutex::ConditionWait(context.sendSignal, context.replayWaitMs);
      }
      if (context.consumerWait.IsStopRequested()) break;
      if (context.lastLoggedId.size() != kIdLength) {
        TK_LOG(kLogDebug, "Flush target id is invalid [ %s ]", context.lastLoggedId.c_str());
        continue;
      }
      if (context.lastLoggedId != state.targetId) {
        state.targetId = context.lastLoggedId;
        state.targetReached = false;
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

uint32_t LimitMain(void* argument) {
  CommsContext& context = *static_cast<CommsContext*>(argument);
  for (;;) {
    const Mutex::WaitResult result = context.limitWait.WaitMilliseconds(kLimitWaitMs);
    if (result == Mutex::kWaitStopRequested || context.limitWait.IsStopRequested()) break;
    (void)CheckStorageLimit(context);
  }
  return 0;
}

}  // namespace Comms
