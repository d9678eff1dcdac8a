/*
 * Two reports of one thread meet here through a map keyed by thread id. Capture opens the thread
 * and its process, puts a shared record on a request queue for the workers and stores the same
 * record in the map; VerifyPendingThread takes it out, waits for the worker to finish, and passes
 * duplicated handles and the context on with the thread suspended. Queue and map each have their
 * own lock, and no function here holds both at once. Start must come before captures, and Stop
 * discards what is still queued or pending and leaves the state ready for another Start.
 */
#include "protections/memory/thread_monitor/context_manipulation.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "winemu/base/clock.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace ContextManipulation {
namespace {

// Shared by the workers and the callers of QueueCapture. The lock guards the requests, `stopping`,
// `limit` and `waiting`; `started` is atomic so that it can be tested without the lock.
struct QueueState {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::shared_ptr<CapturedThread>> requests;
  bool stopping = false;
  std::atomic<bool> started{false};
  // Workers start on demand: a request queued while no worker waits starts
  // another, up to `limit`; they stay until the stop. A detection that never
  // captures keeps no thread. Grown under `lock`; joined by Stop.
  uint32_t limit = 0;
  uint32_t waiting = 0;  // workers waiting for a request, under `lock`
  std::vector<std::unique_ptr<Thread>> workers;
};

struct PendingState {
  std::mutex lock;
  std::map<uint32_t, std::shared_ptr<CapturedThread>> captures;
  uint64_t evicted = 0;
};

// Allocated once and not freed, so no destructor runs at process exit under a worker that may
// still be using the lock or the condition variable. Pending() does the same.
QueueState& Queue() {
  static QueueState* state = new QueueState();
  return *state;
}

PendingState& Pending() {
  static PendingState* state = new PendingState();
  return *state;
}

// Clears the handle as well, so a second call on the same variable closes nothing.
void CloseIfValid(winemu::HANDLE& handle) {
  if (IsUsableHandle(handle)) winemu::CloseHandle(handle);
  handle = nullptr;
}

// Takes one request at a time and reads the context with the lock released, so a slow read blocks
// neither callers nor other workers. A failed read leaves `contextValid` at 0 but still counts as
// done and still sets the event, because a verification waits for the end of the attempt and not
// for its success.
uint32_t Worker(void*) {
  QueueState& queue = Queue();
  for (;;) {
    std::shared_ptr<CapturedThread> record;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      ++queue.waiting;
      queue.wake.wait(hold, [&] { return queue.stopping || !queue.requests.empty(); });
      --queue.waiting;
      // Tested before the queue is touched, so a stop wins over waiting requests; Stop throws
      // those away.
      if (queue.stopping) return 0;
      record = std::move(queue.requests.front());
      queue.requests.pop_front();
    }
    record->context.ContextFlags = kCaptureContextFlags;
    if (winemu::GetThreadContext(record->thread, &record->context)) record->contextValid.store(1);
    record->captureDone.fetch_add(1);
    if (record->doneEvent != nullptr) record->doneEvent->Set();
  }
}

// Another worker when more requests wait than workers do, while there is
// room for one; false when one was due and could not start. REQUIRES the
// queue lock.
bool GrowLocked(QueueState& queue) {
  // Compares requests with idle workers. With one request and no idle worker a thread is due; with
  // two requests and two idle workers none is. A worker that was notified but has not yet retaken
  // the lock still counts as waiting, yet its request is still in the queue too, so the comparison
  // holds. At the limit the answer is true as well: the request waits for a busy worker.
  if (queue.stopping || queue.requests.size() <= queue.waiting ||
      queue.workers.size() >= queue.limit) {
    return true;
  }
  auto worker = std::make_unique<Thread>(kWorkerName, kThreadPriorityHighest);
  if (worker->Start(&Worker, nullptr) != kStatusSuccess) return false;
  queue.workers.push_back(std::move(worker));
  return true;
}

// Drops records past the age or over the count, oldest first; REQUIRES the
// pending lock. Their handles close when the last owner lets go.
void ApplyBounds(PendingState& pending, uint64_t now) {
  for (auto it = pending.captures.begin(); it != pending.captures.end();) {
    // The subtraction is unsigned and relies on `capturedAt` being no later than `now`, which
    // holds because both ticks are read under the pending lock. A record aged 59999 ms stays and
    // one aged 60000 ms goes.
    if (now - it->second->capturedAt >= kPendingCaptureAgeMs) {
      it = pending.captures.erase(it);
      ++pending.evicted;
    } else {
      ++it;
    }
  }
  // The map is ordered by thread id and not by age, so the oldest has to be searched for. One
  // insertion exceeds the bound by at most one, which keeps this to a single pass. On equal ticks
  // the lowest thread id goes.
  while (pending.captures.size() > kMaxPendingCaptures) {
    auto oldest = pending.captures.begin();
    for (auto it = pending.captures.begin(); it != pending.captures.end(); ++it)
      if (it->second->capturedAt < oldest->second->capturedAt) oldest = it;
    pending.captures.erase(oldest);
    ++pending.evicted;
  }
}

// A thread id has one slot, so a new record displaces an older one with the same id, which is not
// counted as evicted. `replaced` is declared before the lock guard and so destroyed after it: if
// this was the last owner, the handles close with the lock already released.
void InsertPending(std::shared_ptr<CapturedThread> record) {
  PendingState& pending = Pending();
  std::shared_ptr<CapturedThread> replaced;
  std::lock_guard<std::mutex> hold(pending.lock);
  const uint64_t now = winemu::GetTickCount64();
  record->capturedAt = now;
  auto& slot = pending.captures[record->tid];
  replaced = std::move(slot);
  slot = std::move(record);
  ApplyBounds(pending, now);
}

// Removes the record it returns, so one capture serves one verification. The bounds are applied
// first, which means that a record past its age is not found even when it is the one asked for.
std::shared_ptr<CapturedThread> TakePending(uint32_t tid) {
  PendingState& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  ApplyBounds(pending, winemu::GetTickCount64());
  auto it = pending.captures.find(tid);
  if (it == pending.captures.end()) return nullptr;
  std::shared_ptr<CapturedThread> record = std::move(it->second);
  pending.captures.erase(it);
  return record;
}

}  // namespace

// Runs when the last of the map, the queue, a worker or a verification lets go. Evicting a record
// while a worker reads its context therefore does not close the thread handle under that worker.
CapturedThread::~CapturedThread() {
  CloseIfValid(thread);
  CloseIfValid(process);
  doneEvent.reset();
  creatorStack.reset();
}

// An unknown count of 0 still gives one worker: 0 gives 1, 4 gives 4, 64 gives 8.
uint32_t WorkerCount(uint32_t processors) {
  if (processors == 0) return 1;
  return processors < kMaxWorkers ? processors : kMaxWorkers;
}

bool IsStarted() { return Queue().started.load(); }

// `started` falls first so that new captures are refused. `stopping` is set under the lock,
// otherwise a worker between its test and its sleep could miss the wake. The joins run without the
// lock, since each worker needs it to leave its wait.
NimboStatus Stop() {
  QueueState& queue = Queue();
  queue.started.store(false);
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.stopping = true;
  }
  queue.wake.notify_all();
  // No worker starts once `stopping` is set, so the vector is stable here.
  while (!queue.workers.empty()) {
    std::unique_ptr<Thread>& last = queue.workers.back();
    if (last->IsStarted()) (void)last->Join();
    queue.workers.pop_back();
  }
  // Swapped out under the lock and destroyed on return, outside it. The done events of these
  // requests are not set, so a verification already holding such a record waits out its time
  // limit.
  std::deque<std::shared_ptr<CapturedThread>> requests;
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    requests.swap(queue.requests);
    queue.stopping = false;
    queue.limit = 0;
  }
  std::map<uint32_t, std::shared_ptr<CapturedThread>> captures;
  {
    PendingState& pending = Pending();
    std::lock_guard<std::mutex> hold(pending.lock);
    captures.swap(pending.captures);
  }
  return kStatusSuccess;
}

NimboStatus Start() {
  QueueState& queue = Queue();
  if (queue.started.load()) {
    TK_TRACE_CLEANUP(kStatusInvalidState);
    (void)Stop();
    return kStatusInvalidState;
  }
  winemu::SYSTEM_INFO info{};
  winemu::GetNativeSystemInfo(&info);
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    // Must be set before `started` becomes true. With a limit of 0 GrowLocked reports success
    // without starting a worker, and a capture let in that early would sit in the queue with
    // nobody to take it.
    queue.limit = WorkerCount(info.dwNumberOfProcessors);
  }
  queue.started.store(true);
  return kStatusSuccess;
}

NimboStatus QueueCapture(const std::shared_ptr<CapturedThread>& record) {
  QueueState& queue = Queue();
  if (!queue.started.load() || record == nullptr) return kStatusInvalidState;
  if (record->doneEvent == nullptr)
    record->doneEvent = std::make_shared<winemu::EventObject>(true, false);
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    // With 1024 requests waiting the next is refused. Its `captureQueued` stays 0, which
    // VerifyPendingThread later treats as a capture without a context.
    if (queue.requests.size() >= kMaxQueuedCaptures) {
      TK_TRACE_CLEANUP(kStatusQueueIsFullEventWasDropped);
      return kStatusQueueIsFullEventWasDropped;
    }
    queue.requests.push_back(record);
    if (!GrowLocked(queue)) {
      TK_LOG(kLogNotice, "Failed to start a Context Manipulation Worker");
      // If other workers exist, the failed start is tolerated, as one of them will reach the
      // request later. The lock has been held since the push, so the last element is still this
      // record.
      if (queue.workers.empty()) {
        // Nobody would take it: the verification must not wait for it.
        queue.requests.pop_back();
        return kStatusExternalFailure;
      }
    }
    // Raised before the lock is released, hence before a worker can take the request.
    record->captureQueued.fetch_add(1);
  }
  // A worker started just now does not depend on this wake, because it tests the queue before it
  // sleeps.
  queue.wake.notify_one();
  return kStatusSuccess;
}

NimboStatus Capture(const ThreadMonitorSettings& settings, const ThreadMessage* message) {
  if (!settings.ContextManipulationActive()) return kStatusSuccess;
  if (!IsStarted()) return kStatusInvalidState;
  if (message == nullptr || message->body == nullptr) return kStatusInvalidParameter;
  const ThreadNotification& body = *message->body;
  auto record = std::make_shared<CapturedThread>();
  // Each handle goes straight into the record, so the early returns below close whatever was
  // already opened through its destructor.
  record->thread = winemu::OpenThread(kPendingThreadAccess, false, body.targetTid);
  if (!IsUsableHandle(record->thread)) {
    record->thread = nullptr;
    return kStatusExternalFailure;
  }
  record->process = winemu::OpenProcess(kPendingProcessAccess, false, body.targetPid);
  if (!IsUsableHandle(record->process)) {
    record->process = nullptr;
    return kStatusExternalFailure;
  }
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(record->process, &machine, &native)) return kStatusExternalFailure;
  record->isWow64 = machine == winemu::IMAGE_FILE_MACHINE_I386;
  record->pid = body.targetPid;
  record->tid = body.targetTid;
  record->startAddress = body.startAddress;
  record->creatorPid = body.creatorPid;
  (void)QueueCapture(record);
  // Stored even when queueing failed: the second report then finds a record with `captureQueued`
  // at 0 and gets an error instead of a stale record of an earlier thread with the same id.
  InsertPending(std::move(record));
  return kStatusSuccess;
}

// The call returns the previous suspend count, or 0xFFFFFFFF on failure. Each success adds one to
// that count and needs a matching resume.
NimboStatus SuspendThread(winemu::HANDLE thread, bool is_wow64) {
  const winemu::DWORD previous =
      is_wow64 ? winemu::Wow64SuspendThread(thread) : winemu::SuspendThread(thread);
  if (previous == 0xFFFFFFFF) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToActOnAProcessThread, winemu::GetLastError());
    return kStatusFailedToActOnAProcessThread;
  }
  return kStatusSuccess;
}

// `out` is emptied first, so it is null on every error. It is also null on success when the
// switches are off, so a caller must test the pointer and not just the status.
NimboStatus VerifyPendingThread(const ThreadMonitorSettings& settings, const ThreadMessage* message,
                                std::unique_ptr<PendingThread>* out) {
  if (out != nullptr) out->reset();
  if (!settings.ContextManipulationActive()) return kStatusSuccess;
  if (message == nullptr || message->body == nullptr) return kStatusInvalidParameter;
  const ThreadNotification& body = *message->body;
  std::shared_ptr<CapturedThread> record = TakePending(body.targetTid);
  // A capture never queued has no context to verify against.
  if (record == nullptr || record->captureQueued.load() == 0) {
    TK_TRACE_CLEANUP(kStatusAnExpectedGoodPointerWasInvalid);
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  if (record->captureDone.load() == 0 &&
      (record->doneEvent == nullptr ||
       record->doneEvent->WaitFor(kVerifyWaitMs) != winemu::WAIT_OBJECT_0)) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  auto thread = std::make_unique<PendingThread>();
  thread->settings = settings;
  thread->isWow64 = record->isWow64;
  // The record closes its own handles when it is destroyed, so the PendingThread needs duplicates
  // that outlive it.
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), record->process,
                               winemu::GetCurrentProcess(), &thread->m_hProcess, 0, false,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    TK_LOG(kLogDebug, "DuplicateHandle fromPendingThread.m_hProcess failed, GetLastError = %x\n",
           winemu::GetLastError());
    thread->m_hProcess = nullptr;
    return kStatusInvalidHandle;
  }
  if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), record->thread,
                               winemu::GetCurrentProcess(), &thread->m_hThread, 0, false,
                               winemu::DUPLICATE_SAME_ACCESS)) {
    TK_LOG(kLogDebug, "DuplicateHandle fromPendingThread.m_hThread failed, GetLastError = %x\n",
           winemu::GetLastError());
    thread->m_hThread = nullptr;
    return kStatusInvalidHandle;
  }
  thread->capturedContext = record->context;
  thread->creatorPid = record->creatorPid;
  thread->pid = record->pid;
  thread->tid = record->tid;
  thread->startAddress = record->startAddress;
  thread->callerStack = record->creatorStack;
  // Comes after everything that can return an error, so no failure above leaves the thread
  // suspended. A failed suspension is traced but does not fail the call; `suspended` tells the
  // receiver whether there is one to undo.
  const NimboStatus suspended = SuspendThread(record->thread, record->isWow64);
  if (suspended == kStatusSuccess) {
    thread->suspended = true;
  } else {
    TK_TRACE_SET(suspended);
  }
  if (out != nullptr) *out = std::move(thread);
  return kStatusSuccess;
}

// Does not apply the bounds, so records past their age are counted until the next insertion or
// take. HasPending behaves alike.
size_t PendingCount() {
  PendingState& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  return pending.captures.size();
}

// Runs on across Stop and Start, since Stop empties the map but leaves this counter.
uint64_t EvictedCount() {
  PendingState& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  return pending.evicted;
}

bool HasPending(uint32_t tid) {
  PendingState& pending = Pending();
  std::lock_guard<std::mutex> hold(pending.lock);
  return pending.captures.count(tid) != 0;
}

void InsertPendingForTesting(std::shared_ptr<CapturedThread> record) {
  InsertPending(std::move(record));
}

}  // namespace ContextManipulation
