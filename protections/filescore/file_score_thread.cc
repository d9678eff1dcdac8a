#include "protections/filescore/file_score_thread.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "platform/files/platform_file.h"
#include "policy/lists/policy_lists.h"
#include "protections/filescore/file_score.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"
#include "winemu/processes/thread_mode.h"

namespace FileScore {
namespace {

constexpr uint64_t kRetryLimit = 4;
constexpr uint64_t kAliveReportMs = 29999;
constexpr auto kPassPause = std::chrono::milliseconds(100);

// An excepted file: both verdicts clean, and remembered as such.
void MarkExcepted(State& state, FileScoreEvent& event) {
  for (ClassificationResult* result : {&event.productionResult, &event.diagnosticResult}) {
    result->valid = true;
    result->malicious = false;
    result->userBlocklisted = false;
  }
  Mutex::SrwExclusiveGuard hold(state.scoreCacheLock);
  (void)state.scoreCache.Put(EventQueue::KeyOf(event), true, true);
}

}  // namespace

std::shared_ptr<void> EnterBackgroundMode() {
  if (!winemu::SetThreadPriority(winemu::GetCurrentThread(),
                                 winemu::THREAD_MODE_BACKGROUND_BEGIN)) {
    return nullptr;
  }
  return std::shared_ptr<void>(reinterpret_cast<void*>(1), [](void*) {
    (void)winemu::SetThreadPriority(winemu::GetCurrentThread(), winemu::THREAD_MODE_BACKGROUND_END);
  });
}

namespace {

// Marks the worker ended, so that a file queued from now on starts the next
// one; false (the worker goes on) while files or retries wait and the
// feature runs.
bool EndWorkerIfIdle(State& state, bool retries_wait) {
  std::lock_guard<std::mutex> hold(state.workerLock);
  const bool stopped = state.workerStopped || state.stopping.load(std::memory_order_acquire);
  if (!stopped &&
      (retries_wait || state.eventQueue.Size() != 0 || state.eventQueue.Parked() != 0)) {
    return false;
  }
  state.workerRunning = false;
  state.workerEnded.notify_all();
  return true;
}

}  // namespace

void StartWorkerIfIdle(State& state) {
  {
    std::lock_guard<std::mutex> hold(state.workerLock);
    if (state.workerStopped || state.workerRunning) return;
    state.workerRunning = true;
    ++state.workersStarted;
  }
  // The last worker marked itself ended and only returns.
  if (state.worker.IsStarted()) (void)state.worker.Join();
  NimboStatus status = state.worker.Rearm();
  if (status == kStatusSuccess) status = state.worker.Start(&RunEventsThread, &state);
  if (status == kStatusSuccess) return;
  TK_TRACE_SET(status);
  std::lock_guard<std::mutex> hold(state.workerLock);
  state.workerRunning = false;
  state.workerEnded.notify_all();
}

uint32_t RunEventsThread(void* context) {
  if (context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return static_cast<uint32_t>(kStatusInvalidParameter);
  }
  State& state = *static_cast<State*>(context);
  uint64_t last_report = winemu::GetTickCount64();
  uint64_t passes = 0;
  uint64_t events = 0;
  std::vector<std::shared_ptr<FileScoreEvent>> requeue;
  bool paced = false;
  while (true) {
    if (state.stopping.load(std::memory_order_acquire)) {
      TK_LOG(kLogInfo, "Shutting down file score events thread.");
      (void)EndWorkerIfIdle(state, false);
      return 0;
    }
    // The first batch is taken at once, the next ones of a burst (a full
    // batch, or files to try again) a pause apart; a file that comes alone
    // after a short batch is not held for the pause.
    if (paced) std::this_thread::sleep_for(kPassPause);
    // Written files are scored at once, also within the quiet period after
    // a resume (or boot): only the running-process scan waits that out, so
    // a program dropped right after start is alerted in seconds.
    for (std::shared_ptr<FileScoreEvent>& event : requeue) {
      if (event->loadCount > kRetryLimit) continue;
      TK_LOG(kLogDebug, "Requeuing %S", EventQueue::KeyOf(*event).c_str());
      const NimboStatus status = Enqueue(std::move(event));
      if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
    }
    requeue.clear();
    std::vector<std::shared_ptr<FileScoreEvent>> batch = state.eventQueue.Take(state.batchSize, 0);
    paced = batch.size() >= state.batchSize;
    if (batch.empty()) {
      if (EndWorkerIfIdle(state, false)) return 0;
      continue;
    }
    ++passes;
    events += batch.size();
    const uint64_t now = winemu::GetTickCount64();
    if (now - last_report > kAliveReportMs) {
      TK_LOG(kLogDebug,
             "File score events thread alive: %llu loops, %llu events processed, %zu in hand this "
             "pass",
             static_cast<unsigned long long>(passes), static_cast<unsigned long long>(events),
             batch.size());
      last_report = now;
    }
    for (std::shared_ptr<FileScoreEvent>& event : batch) {
      if (state.stopping.load(std::memory_order_acquire)) {
        TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
        (void)EndWorkerIfIdle(state, false);
        return static_cast<uint32_t>(kStatusInvalidOrUnpermittedStateEncountered);
      }
      if (event == nullptr) continue;
      (void)event->EndQueueWait();
      const WString key = EventQueue::KeyOf(*event);
      bool prevent = false;
      {
        Mutex::SrwSharedGuard hold(state.modelLock);
        prevent = state.productionSwitches.prevent;
      }
      std::shared_ptr<Quorvel::QuorvelMap> document;
      if (event->PopulateAlert(document, kSectionsFileAndProcess, prevent, kKindBase) !=
          kStatusSuccess) {
        continue;
      }
      if (Trust::HasTrustLists() && Trust::IsTrusted(*document)) {
        event->trustState = 2;
        continue;
      }
      if (IsExceptionListed(*document)) {
        MarkExcepted(state, *event);
        continue;
      }
      Vantrell::File file;
      // Held while the record is done, and shared, so that the file's
      // writer is not refused meanwhile.
      const NimboStatus opened = PlatformFile::OpenForScan(file, key, false);
      if (opened != kStatusSuccess) {
        TK_TRACE_CLEANUP(opened);
        if (event->openFailures <= kRetryLimit) {
          ++event->openFailures;
          (void)event->BeginQueueWait();
          requeue.push_back(std::move(event));
        } else {
          state.openFailuresDropped.fetch_add(1);
        }
        continue;
      }
      if (event->contents == nullptr) {
        const NimboStatus loaded = event->LoadContents(nullptr, nullptr);
        if (loaded != kStatusSuccess) {
          TK_LOG(kLogDebug, "Failed to load file %ws due to %s", key.c_str(),
                 NimboStatusToString(loaded));
          // A link on the way of a written file's path may be a folder
          // swapped for a moment: read again at a later pass.
          if ((loaded == kStatusSharingViolationEncountered ||
               (loaded == kStatusFailedToResolveFilePath && event->refuseLinks)) &&
              event->loadCount <= kRetryLimit) {
            (void)event->BeginQueueWait();
            requeue.push_back(std::move(event));
          }
          continue;
        }
      }
      document.reset();
      if (event->PopulateAlert(document, kSectionsAll, prevent, kKindBase) != kStatusSuccess) {
        continue;
      }
      if (IsExceptionListed(*document)) {
        MarkExcepted(state, *event);
        continue;
      }
      // The temporary copy is the service's own write, which the driver
      // leaves unreported: it never comes back as a new file to score.
      if (event->PrepareForScan() != kStatusSuccess) continue;
      // At the service's own CPU and I/O weight: a convicted file waits for
      // its verdict no longer than the host's load delays the service.
      event->synchronous = false;
      const NimboStatus status = ClassifyAndAct(event, document);
      if (status != kStatusSuccess) {
        TK_LOG(kLogDebug, "Failed to classify %S [%d]", key.c_str(), static_cast<int>(status));
      }
      state.scored.fetch_add(1);
    }
    if (!requeue.empty()) paced = true;
  }
}

}  // namespace FileScore
