/*
 * Puts the driver's synchronous requests to registered handlers and sends the resulting verdict
 * back through each request's reply context. The two entry points at the end admit a request, then
 * either decide it on the calling thread or copy it into a queue per kind, whose workers call
 * Manager::Handle. Handle runs the pre-callbacks, replies, and for kinds other than process runs
 * the post-callbacks afterwards. File and process requests also sit in one pending list: whoever
 * removes the entry, the handling thread or the cron sweep, gives the answer. Initialize must come
 * before registration and requests; Destroy drains workers and handlers.
 */
#include "driverlink/sync_message_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "core/time/cron.h"
#include "driverlink/held_requests.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/worker_pool.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"

namespace KernelComms {
namespace {

constexpr uint32_t kFileKey = wire::SYNC_LOCAL_FILE;
constexpr uint32_t kProcessKey = wire::SYNC_PROCESS;
constexpr uint32_t kThreadKey = wire::SYNC_THREAD;
constexpr uint32_t kOtherKey = 0xFFFFFFFE;
// Bound on requests held per queue, not overall: with 1028 waiting, Enqueue refuses the next one
// and counts it in droppedFull.
constexpr size_t kQueueLimit = 1028;
// Request time stamps are compared with FILETIME values, which count 100 ns units, so 9 seconds
// are 90,000,000 ticks.
constexpr uint64_t kTicksPerSecond = 10000000;

// Folds a message type into one of the four keys the Manager constructor fills in, so the at()
// lookups in ListOf and QueueOf cannot miss. Unlike types can share kOtherKey, which is why
// handlers are still compared by their exact type.
uint32_t KeyOf(uint32_t type) {
  return type == kFileKey || type == kProcessKey || type == kThreadKey ? type : kOtherKey;
}

// A request's body (always received whole) through its layout.
template <typename Body>
const Body& BodyOf(const uint8_t* body) {
  // The result refers into the caller's buffer without a copy, so that buffer must hold
  // wire::kBodySize bytes and outlive the reference.
  return *wire::BodyAs<Body>(body, wire::kBodySize);
}

uint32_t TypeOf(const uint8_t* body) { return BodyOf<wire::BodyHead>(body).type; }

uint64_t RequestTime(const uint8_t* body) { return BodyOf<wire::BodyHead>(body).time_stamp; }

// A request's path for the log lines: the driver's text completed if it was
// shortened, in its drive-letter form when its volume is known.
WString LogPath(const char16_t (&field)[wire::kPathFieldChars], uint32_t truncated,
                uint32_t full_length, uint64_t key) {
  // The search stops at the field's end, so a path that fills the field with no terminator is not
  // read past it.
  const WString cut(field, std::find(field, field + wire::kPathFieldChars, u'\0'));
  std::u16string path;
  if (CompletePath(cut.c_str(), truncated != 0, full_length, key, path) != kStatusSuccess) {
    path = cut;
  }
  // A leading backslash marks the device form. If the volume is unknown or the conversion fails,
  // the device path is logged as it is.
  if (!path.empty() && path[0] == u'\\') {
    WString dos;
    const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
    if (volumes && volumes->DevicePathToDosPath(path, dos) == kStatusSuccess) path = std::move(dos);
  }
  return path;
}

// A request exactly `seconds` old still passes, since the comparison is strict. The seconds are
// added to the stamp instead of subtracted from the clock, so a stamp slightly ahead of the clock
// counts as new and nothing wraps below zero.
bool OlderThan(const uint8_t* body, uint64_t seconds) {
  return RequestTime(body) + seconds * kTicksPerSecond < winemu::GetSystemTimeAsFileTime();
}

bool EqualsIgnoreCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  }
  // At least one string has ended here, so equality means both have: "event" against "events"
  // compares 0 with 's' and fails.
  return *a == *b;
}

// Makes a random id from one shared engine; the lock is needed because the engine's state changes
// with each draw. Eight bytes are written per step, so the id's size must be a multiple of eight.
HandlerId NewId() {
  static std::mutex lock;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard guard(lock);
  HandlerId id;
  for (size_t i = 0; i < id.size(); i += 8) {
    const uint64_t word = engine();
    std::memcpy(id.data() + i, &word, 8);
  }
  // SetHandlerEnabled and UnregisterHandler refuse an all-zero id, so a generated one must not
  // look like that.
  id[0] |= 1;  // never all zero
  return id;
}

bool IsZero(const HandlerId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// One registered handler with its rundown word: bit 31 set while it can be
// entered, the low bits count calls in progress.
struct HandlerEntry {
  SyncHandlerDescription description;
  std::string name;
  HandlerId id{};
  // A switch that SetHandlerEnabled can turn both ways, apart from the rundown word, which is not
  // reopened once closed.
  std::atomic<bool> enabled{false};
  // Starts open with no calls. Two running calls make it 0x80000002; RunDown then leaves 2, and
  // the two Leave calls take it to 0.
  std::atomic<uint32_t> inFlight{0x80000000u};
  std::mutex drainLock;
  std::condition_variable drained;

  // Counts a call in if the entry is still open. Each true result must be paired with one Leave,
  // or RunDown waits forever.
  bool Enter() {
    uint32_t value = inFlight.load();
    while ((value & 0x80000000u) != 0) {
      // A failed exchange reloads `value`, so the loop tests the open bit again before retrying
      // and cannot enter an entry closed in between.
      if (inFlight.compare_exchange_weak(value, value + 1)) return true;
    }
    return false;
  }
  void Leave() {
    // The previous value is 1 just when the entry is closed and this was the last call; while open
    // it is at least 0x80000001. Taking drainLock before the notify keeps it from falling between
    // RunDown's check and its sleep.
    if (inFlight.fetch_sub(1) == 1) {
      std::lock_guard guard(drainLock);
      drained.notify_all();
    }
  }
  // Closes the entry to new calls and waits for the running ones.
  void RunDown() {
    inFlight.fetch_and(~0x80000000u);
    std::unique_lock guard(drainLock);
    drained.wait(guard, [&] { return inFlight.load() == 0; });
  }
};

struct HandlerList {
  std::shared_mutex lock;
  std::map<HandlerId, std::shared_ptr<HandlerEntry>> handlers;  // ordered by id bytes
};

struct QueueItem {
  std::vector<uint8_t> body;
  SyncReplyPtr context;
};

// A request being decided that the sweep may answer in its place. The deadline is in
// GetTickCount64 milliseconds; type and loadRequest serve to order expired requests.
struct PendingRequest {
  SyncReplyPtr context;
  bool loadRequest;
  uint32_t type;
  uint64_t deadline;
};

// What a pre-callback left behind, kept by handler id so that TraversePost can hand `out` back to
// the same handler.
struct CallbackResult {
  void* out;
  NimboStatus status;
};

class Manager;

// A queue's workers start on demand: a request queued while no worker
// waits starts one, up to the kind's bound; a worker that finds no request
// for the pool's idle wait ends. A host at idle keeps none.
struct TypeQueue {
  uint32_t key = 0;
  uint32_t timeoutSeconds = 0;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::unique_ptr<QueueItem>> items;
  // Set by PrepareShutdown: new requests are refused while the workers live on. `stopped`, set by
  // Stop, also ends the workers.
  bool stopping = false;
  bool stopped = false;
  bool ready = false;
  std::atomic<uint64_t> droppedFull{0};
  uint32_t waiting = 0;  // workers waiting for a request, under `lock`
  // Grown under `lock` until `stopped`; joined by Stop once it is set.
  WorkerPool workers{"KernelSyncMessageThread", 0, kHeldRequestPriority};
  // Not owning. It stays valid for the workers because Stop joins them before the Manager is gone.
  Manager* manager = nullptr;
};

class Manager {
 public:
  Manager() {
    // Worker bounds follow the processor count up to a cap: 1 processor gives 2 file, 2 process
    // and 1 thread workers; 16 give 8, 4 and 4.
    const uint32_t cpus = UsableProcessorCount();
    const struct {
      uint32_t key, threads, timeout;
    } settings[] = {{kFileKey, std::min(2 * cpus, 8u), 9},
                    {kProcessKey, std::min(2 * cpus, 4u), 5},
                    {kThreadKey, std::min(cpus, 4u), 5},
                    {kOtherKey, 1, 0}};
    for (const auto& s : settings) {
      // Both maps are filled here and keep their keys afterwards, so lookups in them need no lock;
      // the lists and queues carry their own.
      lists_[s.key] = std::make_unique<HandlerList>();
      auto queue = std::make_unique<TypeQueue>();
      queue->key = s.key;
      queue->workers.SetBound(s.threads);
      queue->timeoutSeconds = s.timeout;
      queue->manager = this;
      queues_[s.key] = std::move(queue);
    }
  }
  ~Manager() { Stop(); }

  // Opens the queues before the sweep job is added. If the job cannot be added, running_ stays
  // false and Initialize does not publish the manager.
  NimboStatus Start() {
    Cron* cron = Cron::GetInstance();
    if (cron == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    for (auto& [key, queue] : queues_) {
      {
        std::lock_guard guard(queue->lock);
        queue->stopped = false;
      }
      queue->ready = true;
    }
    TK_RETURN_IF_ERROR(cron->AddJob(&Manager::SweepJob, this, 1));
    cron_added_ = true;
    running_ = true;
    return kStatusSuccess;
  }

  // Undoes Start in an order that matters: sweep job, queues and workers, handlers, pending list.
  // Destroy calls it and the destructor calls it again; the second pass finds everything already
  // empty.
  void Stop() {
    if (cron_added_) {
      if (Cron* cron = Cron::GetInstance()) cron->RemoveJob(&Manager::SweepJob);
      cron_added_ = false;
    }
    for (auto& [key, queue] : queues_) {
      std::deque<std::unique_ptr<QueueItem>> dropped;
      std::vector<std::unique_ptr<Thread>> workers;
      {
        std::lock_guard guard(queue->lock);
        // Set under the lock that Enqueue and the workers take, so no request can be queued and no
        // worker started after the items and workers are taken.
        queue->stopped = true;
        dropped.swap(queue->items);
        queue->cv.notify_all();
        workers = queue->workers.TakeAllLocked();
      }
      dropped.clear();  // each context answers "allow"
      // Joined without the queue's lock, because a waking worker needs that lock to see `stopped`
      // and return.
      WorkerPool::JoinAll(std::move(workers));
      queue->ready = false;
    }
    for (auto& [key, list] : lists_) {
      std::map<HandlerId, std::shared_ptr<HandlerEntry>> handlers;
      {
        std::unique_lock guard(list->lock);
        handlers.swap(list->handlers);
      }
      // Queue workers are gone by now, but a request decided on its sender's thread may still be
      // inside a callback; this waits for it.
      for (auto& [id, entry] : handlers) entry->RunDown();
    }
    // Moved out under the lock, so the reply contexts are released after it is free.
    std::list<PendingRequest> pending;
    {
      std::lock_guard guard(pending_lock_);
      pending.swap(pending_);
    }
    running_ = false;
  }

  bool running() const { return running_; }
  // Makes Admit refuse new requests once PrepareShutdown has begun; it is not cleared again for
  // this manager.
  std::atomic<bool> stopping{false};

  HandlerList* ListOf(uint32_t type) { return lists_.at(KeyOf(type)).get(); }
  TypeQueue* QueueOf(uint32_t type) { return queues_.at(KeyOf(type)).get(); }
  std::map<uint32_t, std::unique_ptr<TypeQueue>>& queues() { return queues_; }

  bool IsTypeReady(uint32_t type) {
    bool quick;
    return Readiness(type, &quick);
  }

  // True when an enabled handler of exactly this type exists; *all_quick
  // tells whether every enabled one is quick.
  bool Readiness(uint32_t type, bool* all_quick) {
    // A type without an enabled handler gives false with *all_quick true, so the flag means
    // something only when the result is true.
    HandlerList* list = ListOf(type);
    std::shared_lock guard(list->lock);
    bool ready = false;
    *all_quick = true;
    for (const auto& [id, entry] : list->handlers) {
      if (!entry->enabled.load() || entry->description.type != type) continue;
      ready = true;
      if (!entry->description.quick) *all_quick = false;
    }
    return ready;
  }

  // True when every enabled handler of the creation's type that is not
  // quick says its answer to `body` is at hand; false when one has no way
  // to say so or may wait. The sayers run outside the list's lock.
  bool AnswersAtHand(uint32_t type, const uint8_t* body) {
    // Holds handlers already entered, which keeps them from being torn down once the list's lock
    // is released.
    std::vector<std::shared_ptr<HandlerEntry>> askers;
    bool at_hand = true;
    {
      HandlerList* list = ListOf(type);
      std::shared_lock guard(list->lock);
      for (const auto& [id, entry] : list->handlers) {
        if (!entry->enabled.load() || entry->description.type != type || entry->description.quick) {
          continue;
        }
        if (entry->description.answerAtHand == nullptr) {
          at_hand = false;
          break;
        }
        // An entry that can no longer be entered is being unregistered, so its opinion is not
        // waited for.
        if (entry->Enter()) askers.push_back(entry);
      }
    }
    // Runs over all the askers even after a "no": the remaining ones are not asked, but each was
    // entered and has to be left.
    for (const auto& entry : askers) {
      if (at_hand && !entry->description.answerAtHand(entry->description.context, body)) {
        at_hand = false;
      }
      entry->Leave();
    }
    return at_hand;
  }

  // Starts the clock on a request. A file change added at tick 100000 expires at 109000, a process
  // request at 105000.
  void AddPending(const SyncReplyPtr& context, bool load, uint32_t type) {
    const uint64_t deadline = winemu::GetTickCount64() + QueueOf(type)->timeoutSeconds * 1000ull;
    std::lock_guard guard(pending_lock_);
    pending_.push_back({context, load, type, deadline});
  }

  // Decides who answers. True means the caller took the entry and must reply; false means the
  // sweep, or Stop, took it first and the caller must not.
  bool RemovePending(const SyncReplyPtr& context) {
    std::lock_guard guard(pending_lock_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->context == context) {
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }

  size_t PendingCount() {
    std::lock_guard guard(pending_lock_);
    return pending_.size();
  }

  // Answers "allow" for requests whose handlers took too long, so that the driver is not held by a
  // slow callback. Entries leave the list under the lock, which makes a later RemovePending fail,
  // and the replies go out after it is released.
  void Sweep() {
    std::vector<PendingRequest> expired;
    {
      const uint64_t now = winemu::GetTickCount64();
      std::lock_guard guard(pending_lock_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (now >= it->deadline) {
          expired.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Process creations first, then image and driver loads, then file changes.
    auto rank = [](const PendingRequest& r) {
      return r.type == kProcessKey ? (r.loadRequest ? 1 : 0) : 2;
    };
    // Being stable, the sort keeps requests of equal rank in the order they were added.
    std::stable_sort(expired.begin(), expired.end(),
                     [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (const PendingRequest& request : expired) (void)AllowSyncMessage(request.context);
  }

  // Collects the enterable, enabled handlers of the body's type: "events"
  // first, then in id order.
  std::vector<std::shared_ptr<HandlerEntry>> Collect(uint32_t type, bool events_first) {
    std::vector<std::shared_ptr<HandlerEntry>> events, others;
    HandlerList* list = ListOf(type);
    std::shared_lock guard(list->lock);
    for (const auto& [id, entry] : list->handlers) {
      // Enter comes last in the test, so an entry passed over for being disabled or of another
      // type is not counted in.
      if (!entry->enabled.load() || entry->description.type != type || !entry->Enter()) continue;
      if (events_first && EqualsIgnoreCase(entry->name.c_str(), "events")) {
        events.push_back(entry);
      } else {
        others.push_back(entry);
      }
    }
    events.insert(events.end(), others.begin(), others.end());
    return events;
  }

  // Asks the handlers in turn and merges their answers. None of them ends the round: after a block
  // or a failure the rest still run, a block is not taken back by a later handler, and the last
  // failing status is the one returned. Null output pointers switch off the matching kind of
  // answer.
  NimboStatus TraversePre(const uint8_t* body, bool* allow, uint32_t* access_mask, uint32_t* flags,
                          std::map<HandlerId, CallbackResult>* results,
                          std::shared_ptr<void>* proceed,
                          std::vector<std::function<void()>>* after_answer = nullptr) {
    const uint32_t type = TypeOf(body);
    // One args object serves all handlers, so a verdict set by one is still there when the next is
    // called.
    SyncMessageArgs args;
    args.message = body;
    args.afterAnswer = after_answer;
    NimboStatus result = kStatusSuccess;
    for (const auto& entry : Collect(type, true)) {
      if (entry->description.preCallback != nullptr) {
        void* out = nullptr;
        args.proceedEvent = proceed;
        const NimboStatus status =
            entry->description.preCallback(entry->description.context, &args, &out);
        (*results)[entry->id] = {out, status};
        // A negative verdict carries an access mask in its low 31 bits: 0x80000003 gives mask 3.
        // With several such verdicts the last mask stands while the flags accumulate. The verdict
        // then becomes 1, so the next handler's round does not apply the same mask again.
        if (access_mask != nullptr && flags != nullptr && args.verdict < 0) {
          *access_mask = static_cast<uint32_t>(args.verdict) & 0x7FFFFFFFu;
          *flags |= type == kFileKey ? wire::kFileReplyCacheForVolume : wire::kReplyVolumePolicy;
          args.verdict = 1;
        }
        if (args.verdict == 0 && allow != nullptr) *allow = false;
        if (status != kStatusSuccess) result = status;
      }
      entry->Leave();
    }
    if (result != kStatusSuccess) TK_TRACE_CLEANUP(result);
    return result;
  }

  // Collects the handlers afresh, so one registered since the pre-callbacks has no result and is
  // skipped, as is one whose pre-callback was absent or failed.
  void TraversePost(const uint8_t* body, const std::map<HandlerId, CallbackResult>& results) {
    SyncMessageArgs args;
    args.message = body;
    for (const auto& entry : Collect(TypeOf(body), false)) {
      auto found = results.find(entry->id);
      if (found != results.end() && found->second.status == kStatusSuccess &&
          entry->description.postCallback != nullptr) {
        entry->description.postCallback(entry->description.context, &args, found->second.out);
      }
      entry->Leave();
    }
  }

  // Replies before the post-callbacks, so they do not add to the driver's wait; they also run when
  // the sweep has already answered. The handlers can shape the reply's mask and flags but have no
  // way to block.
  NimboStatus HandleFile(const uint8_t* body, const SyncReplyPtr& context) {
    const wire::FileBody& file = BodyOf<wire::FileBody>(body);
    const uint32_t pid = file.process_id;
    // The file's path of the log lines, made only for a line that is written.
    const auto path = [&file] {
      return LogPath(file.file_name, file.file_name_truncated, file.file_name_full_length,
                     file.file_name_key);
    };
    // The request may have aged in the queue. One past its limit, or left without an enabled
    // handler, is let through without asking anyone.
    if (!IsTypeReady(kFileKey) || OlderThan(body, 9)) {
      (void)AllowSyncMessage(context);
      TK_LOG(kLogDebug, "Synchronous file change message from PID [%d] [%S] timed out, drop it.",
             static_cast<int>(pid), path().c_str());
      return kStatusTimeoutOccurred;
    }
    // Must precede the pre-callbacks: from here on the sweep can answer if one of them hangs.
    AddPending(context, false, kFileKey);
    std::map<HandlerId, CallbackResult> results;
    SyncFileVerdict verdict{};
    const NimboStatus status =
        TraversePre(body, nullptr, &verdict.accessMask, &verdict.flags, &results, nullptr);
    if (RemovePending(context)) {
      verdict.handled = status == kStatusSuccess ? 1 : 0;
      (void)SyncMsgLocalFileReply(context, &verdict);
    } else {
      TK_LOG(kLogDebug,
             "Time out when processing file [%S] (PID [%d]): timeout = %d, last error code "
             "returned by pre-callbacks = %d",
             path().c_str(), static_cast<int>(pid), 9, static_cast<int>(status));
    }
    TraversePost(body, results);
    return status;
  }

  // Decides a process creation or an image load. There is no post-callback round here; work for
  // after the reply is left in `after` by the pre-callbacks of a creation.
  NimboStatus HandleProcess(const uint8_t* body, const SyncReplyPtr& context) {
    const wire::ProcessBody* process = &BodyOf<wire::ProcessBody>(body);
    // The image path of the log lines, made only for a line that is written.
    const auto path = [process] {
      return LogPath(process->image_path, process->image_path_truncated,
                     process->image_path_full_length, process->image_path_key);
    };
    if (!IsTypeReady(kProcessKey) || OlderThan(body, 5)) {
      (void)AllowSyncMessage(context);
      TK_LOG(kLogDebug, "Synchronous process message from PID [%d] [%S] timed out, drop it.",
             static_cast<int>(process->process_id), path().c_str());
      return kStatusTimeoutOccurred;
    }
    // A non-zero image_variant marks an image load, which has its own "allowed" code and sweep
    // rank.
    const bool load = process->image_variant != 0;
    SyncProcessVerdict verdict{0, 0, load ? kVerdictLoadAllowed : kVerdictAllow};
    // Neither a load nor a creation: there is nothing to decide, so it is allowed without entering
    // the pending list.
    if (!load && process->is_creation == 0) {
      (void)AllowSyncMessage(context);
      return kStatusSuccess;
    }
    AddPending(context, load, kProcessKey);
    std::map<HandlerId, CallbackResult> results;
    std::shared_ptr<void> proceed;
    bool allow = true;
    // Runs what the pre-callbacks left for after the answer when this
    // returns: the reply (or the sweeper's) is out by then.
    struct AfterAnswer {
      std::vector<std::function<void()>> work;
      ~AfterAnswer() {
        for (const std::function<void()>& each : work) each();
      }
    } after;
    const NimboStatus status = TraversePre(body, &allow, &verdict.accessMask, &verdict.flags,
                                           &results, &proceed, load ? nullptr : &after.work);
    TK_LOG(kLogDebug, "Finished TraverseSyncMsgPreCallbacks set access mask to %d and Flags to %d",
           static_cast<int>(verdict.accessMask), static_cast<int>(verdict.flags));
    // A pre-callback may hand back an event to wait for. The wait starts after AddPending, so one
    // that uses its full 5000 ms can end past the request's 5 second deadline, with the sweep
    // having answered. If it times out, the verdict so far is used.
    if (proceed) {
      auto* wait = static_cast<ProceedWait*>(proceed.get());
      if (!wait->Wait(5000)) {
        TK_LOG(kLogDebug, "WaitForSingleObject failed for Rules Engine ProceedEvent: %u", 258u);
      }
    }
    // Runs before the pending entry is contested, so it happens even if the sweep has won.
    context->MarkVerdict();
    if (!RemovePending(context)) {
      TK_LOG(kLogDebug,
             "Time out when processing process message and allowed: PID = %d, [%S], timeout = "
             "%d, last error code = %d",
             static_cast<int>(process->process_id), path().c_str(), 5, static_cast<int>(status));
      return kStatusSuccess;
    }
    if (!allow) verdict.verdictCode = kVerdictBlocked;
    // Comes after the block test on purpose of order: for a load, a failed pre-callback ends in
    // kVerdictAllow even if a handler blocked. For a creation, a block stands whatever the status.
    if (load && status != kStatusSuccess) verdict.verdictCode = kVerdictAllow;
    (void)SyncMsgProcessCreationReply(context, &verdict);
    const char* word = allow ? "allowed" : "blocked";
    if (status == kStatusSuccess) {
      TK_LOG(kLogDebug, "Process ID [%d] [%S] is %s due to processing result",
             static_cast<int>(process->process_id), path().c_str(), word);
    } else {
      // An ignored message, or the creation of a process the start-up list
      // already reported as running (it was in flight while the list was
      // read), is no failure.
      const bool expected = status == kStatusTheMessageIsIgnored || status == kStatusAlreadyExists;
      TK_LOG(expected ? kLogDebug : kLogError,
             "Process ID %d: [%S] is %s due to message processing failure, error code %d",
             static_cast<int>(process->process_id), path().c_str(), word, static_cast<int>(status));
    }
    // Success even after a failed pre-callback, which was logged just above; Handle would
    // otherwise log it a second time.
    return kStatusSuccess;
  }

  // Serves thread and MBR requests. They do not enter the pending list, so the sweep cannot answer
  // for them and the reply waits until every pre-callback has returned.
  NimboStatus HandleSimple(const uint8_t* body, const SyncReplyPtr& context, bool mbr) {
    const uint32_t type = TypeOf(body);
    if (!IsTypeReady(type) || OlderThan(body, 10)) {
      (void)AllowSyncMessage(context);
      return kStatusTimeoutOccurred;
    }
    std::map<HandlerId, CallbackResult> results;
    bool allow = true;
    (void)TraversePre(body, mbr ? &allow : nullptr, nullptr, nullptr, &results, nullptr);
    if (mbr) {
      const SyncMbrVerdict verdict{allow ? 0u : 1u};
      (void)SyncMsgMbrChangeReply(context, &verdict);
    } else {
      const SyncThreadVerdict verdict{0};
      (void)SyncMsgThreadCreationReply(context, &verdict);
    }
    TraversePost(body, results);
    return kStatusSuccess;
  }

  // After a request was queued: another worker when more requests wait
  // than workers do, while the queue has room for one. With the queue's
  // lock held.
  static void GrowLocked(TypeQueue& queue) {
    // With 3 requests and 2 waiting workers one more is started; with 2 and 2 none is. A worker
    // notified but not yet awake still counts as waiting while its request is still queued, so the
    // two numbers stay comparable.
    if (queue.stopped || queue.items.size() <= queue.waiting ||
        queue.workers.live() >= queue.workers.bound()) {
      return;
    }
    // A failed start is just logged: the request stays queued for a running worker or for one
    // started by a later request.
    if (!queue.workers.StartOneLocked(&Manager::WorkerRoutine, &queue)) {
      TK_LOG(kLogNotice, "Failed to create/start SyncKernelMsgQueueThread!");
    }
  }

  static uint32_t WorkerRoutine(void* context) {
    auto* queue = static_cast<TypeQueue*>(context);
    (void)TakeHeldRequestSlice();  // the driver waits on what it answers
    // Kept across rounds so that EndRedundantLocked can tell how long this worker has been
    // surplus.
    uint64_t redundant_since = 0;
    for (;;) {
      std::unique_ptr<QueueItem> item;
      {
        std::unique_lock guard(queue->lock);
        if (!queue->stopped && queue->items.empty() &&
            queue->workers.EndRedundantLocked(queue->waiting > 0, winemu::GetTickCount64(),
                                              &redundant_since)) {
          return 0;  // another waiting worker has made this one redundant
        }
        ++queue->waiting;
        const auto ready = [&] { return queue->stopped || !queue->items.empty(); };
        // The predicate covers spurious wake-ups; false means the idle time ran out with the queue
        // empty and not stopped.
        const bool woken =
            queue->cv.wait_for(guard, std::chrono::milliseconds(WorkerPool::IdleWaitMs()), ready);
        --queue->waiting;
        if (queue->stopped) return 0;
        // Decided under the same lock as Enqueue, so a request is queued either while this worker
        // still counts as waiting or after it is gone, when GrowLocked can start another.
        if (!woken && queue->workers.EndIdleLocked()) return 0;
        if (queue->items.empty()) continue;
        if (queue->stopping) continue;
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
      // Runs without the lock, so other workers go on taking requests. The item lives until the
      // end of this round, which keeps the body valid throughout.
      queue->manager->Handle(item->body.data(), item->context);
    }
  }

  // Decides one request by its type, logging a failure.
  void Handle(const uint8_t* body, const SyncReplyPtr& context) {
    const uint32_t type = TypeOf(body);
    NimboStatus status;
    const char* line;
    if (type == kFileKey) {
      status = HandleFile(body, context);
      line = "file change";
    } else if (type == kProcessKey) {
      status = HandleProcess(body, context);
      line = "process";
    } else if (type == kThreadKey) {
      status = HandleSimple(body, context, false);
      // The last argument picks the reply form; any type other than file, process and thread takes
      // the MBR form.
      line = "thread";
    } else {
      status = HandleSimple(body, context, true);
      line = "mbr change";
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "Failed to process sync %s message (%s).", line,
             NimboStatusToString(status));
    }
  }

  static void SweepJob(void* context) { static_cast<Manager*>(context)->Sweep(); }

 private:
  std::map<uint32_t, std::unique_ptr<HandlerList>> lists_;
  std::map<uint32_t, std::unique_ptr<TypeQueue>> queues_;
  // Guards pending_ alone. Replies and callbacks run outside it, so a slow one does not hold up
  // the sweep.
  std::mutex pending_lock_;
  std::list<PendingRequest> pending_;
  bool running_ = false;
  bool cron_added_ = false;
};

std::mutex g_manager_lock;
std::shared_ptr<Manager> g_manager;

// Hands out a shared reference, so a manager in use by one call stays alive while Destroy takes it
// out of g_manager.
std::shared_ptr<Manager> Current() {
  std::lock_guard guard(g_manager_lock);
  return g_manager;
}

}  // namespace

namespace SyncKernelMessageManager {

// Holding the lock over the whole start means concurrent callers end up with one manager; a
// repeated call succeeds without effect.
NimboStatus Initialize() {
  std::lock_guard guard(g_manager_lock);
  if (g_manager) return kStatusSuccess;
  auto manager = std::make_shared<Manager>();
  const NimboStatus status = manager->Start();
  if (status != kStatusSuccess) {
    // Whatever stopped the start (no cron service among it), the manager is
    // not there.
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  g_manager = manager;
  return kStatusSuccess;
}

void Destroy() {
  std::shared_ptr<Manager> manager;
  {
    std::lock_guard guard(g_manager_lock);
    manager.swap(g_manager);
  }
  // Stopped outside g_manager_lock, because a callback being waited for may call a function here
  // that takes that lock.
  if (manager) manager->Stop();
}

bool Exists() { return Current() != nullptr; }

bool IsTypeReady(uint32_t type) {
  auto manager = Current();
  return manager && manager->IsTypeReady(type);
}

NimboStatus RegisterHandler(uint32_t type, const SyncHandlerDescription* description,
                            HandlerId* id) {
  auto manager = Current();
  if (!manager) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (description == nullptr || id == nullptr || description->name == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  auto entry = std::make_shared<HandlerEntry>();
  // A shallow copy: the context must stay valid until UnregisterHandler has returned. The name
  // gets its own string, and the `type` argument replaces the type in the description.
  entry->description = *description;
  entry->description.type = type;
  entry->name = description->name;
  entry->id = NewId();
  entry->enabled = description->enabled;
  HandlerList* list = manager->ListOf(type);
  {
    std::unique_lock guard(list->lock);
    // From here an enabled handler can be called, possibly before the caller has received its id.
    list->handlers[entry->id] = entry;
  }
  *id = entry->id;
  return kStatusSuccess;
}

NimboStatus SetHandlerEnabled(uint32_t type, const HandlerId& id, bool enabled) {
  auto manager = Current();
  if (!manager) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (IsZero(id)) return TK_FAIL(kStatusInvalidInput);
  HandlerList* list = manager->ListOf(type);
  // A shared lock is enough, as the map is unchanged and `enabled` is atomic. Disabling does not
  // wait for calls in progress; UnregisterHandler does.
  std::shared_lock guard(list->lock);
  auto it = list->handlers.find(id);
  if (it == list->handlers.end()) return TK_FAIL(kStatusNotFound);
  it->second->enabled = enabled;
  return kStatusSuccess;
}

NimboStatus UnregisterHandler(uint32_t type, const HandlerId& id) {
  auto manager = Current();
  if (!manager) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (IsZero(id)) return TK_FAIL(kStatusInvalidInput);
  if (type != kFileKey && type != kProcessKey && type != kThreadKey &&
      type != wire::SYNC_MBR_CHANGE) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  HandlerList* list = manager->ListOf(type);
  std::shared_ptr<HandlerEntry> entry;
  {
    std::shared_lock guard(list->lock);
    auto it = list->handlers.find(id);
    // An unknown id, or one already being run down, counts as done. Such a second call returns at
    // once and does not wait for the first to finish draining.
    if (it == list->handlers.end() || !it->second->Enter()) return kStatusSuccess;
    entry = it->second;
  }
  entry->Leave();
  // Waits with no list lock held, so requests for other handlers go on meanwhile. The entry is
  // erased after its last call has ended.
  entry->RunDown();
  std::unique_lock guard(list->lock);
  list->handlers.erase(id);
  return kStatusSuccess;
}

// Stops the intake but leaves workers, handlers and the manager in place, so requests already
// being decided can finish before Destroy.
void PrepareShutdown() {
  auto manager = Current();
  if (!manager) return;
  manager->stopping = true;
  for (auto& [key, queue] : manager->queues()) {
    std::deque<std::unique_ptr<QueueItem>> dropped;
    {
      std::lock_guard guard(queue->lock);
      // Closes the queue itself too, for a request that passed Admit just before the manager's
      // flag was set. The dropped items are released after the queue's lock.
      queue->stopping = true;
      dropped.swap(queue->items);
    }
  }
}

// A seam only tests drive: the cron job sweeps; tests sweep after moving the clock.
void SweepExpired() {
  if (auto manager = Current()) manager->Sweep();
}

size_t PendingCount() {
  auto manager = Current();
  return manager ? manager->PendingCount() : 0;
}

// Types that share the kOtherKey queue also share its count.
uint64_t DroppedFull(uint32_t type) {
  auto manager = Current();
  return manager ? manager->QueueOf(type)->droppedFull.load() : 0;
}

uint64_t DroppedFullAll() {
  auto manager = Current();
  if (!manager) return 0;
  uint64_t dropped = 0;
  for (const auto& [key, queue] : manager->queues()) dropped += queue->droppedFull.load();
  return dropped;
}

}  // namespace SyncKernelMessageManager

namespace {

// The checks every request passes before it is decided or queued; 0 with
// the manager and, where `decide_now` is given, whether the request may be
// decided at once (only then are the handlers asked).
NimboStatus Admit(const uint8_t* body, const SyncReplyPtr& context,
                  std::shared_ptr<Manager>* manager, bool* decide_now) {
  // A refusal is reported by status alone; nothing is sent through the context here.
  if (body == nullptr || !context) return TK_FAIL(kStatusInvalidInput);
  const uint32_t type = TypeOf(body);
  if ((type & wire::kTypeSyncBit) == 0) return TK_FAIL(kStatusInvalidInput);
  const wire::ProcessBody* process = &BodyOf<wire::ProcessBody>(body);
  // A process started by this very process is not put to the handlers. The parent id is read after
  // the type test because other bodies have a different layout.
  if (type == wire::SYNC_PROCESS && process->parent_process_id == static_cast<uint32_t>(getpid())) {
    return kStatusTheMessageIsIgnored;
  }
  *manager = Current();
  if (!*manager || !(*manager)->running()) return kStatusInvalidOrUnpermittedStateEncountered;
  if ((*manager)->stopping) return kStatusShuttingDown;
  bool all_quick = false;
  if (!(*manager)->Readiness(type, &all_quick)) return kStatusInvalidOrUnpermittedStateEncountered;
  if (!(*manager)->QueueOf(type)->ready) return kStatusInvalidOrUnpermittedStateEncountered;
  // An image load is not decided at once. For a creation, handlers are asked through AnswersAtHand
  // just when not all are quick, as asking means calling into them.
  if (decide_now != nullptr) {
    *decide_now = type == wire::SYNC_PROCESS && process->image_variant == 0 &&
                  (all_quick || (*manager)->AnswersAtHand(type, body));
  }
  return kStatusSuccess;
}

NimboStatus Enqueue(Manager& manager, const uint8_t* body, const SyncReplyPtr& context) {
  TypeQueue* queue = manager.QueueOf(TypeOf(body));
  auto item = std::make_unique<QueueItem>();
  // Copied because the request outlives this call; done before the lock is taken, so the queue is
  // held briefly.
  item->body.assign(body, body + wire::kBodySize);
  item->context = context;
  std::lock_guard guard(queue->lock);
  // Tested again under the queue's lock, since a shutdown may have begun after Admit looked.
  if (queue->stopping || queue->stopped) return kStatusShuttingDown;
  if (queue->items.size() >= kQueueLimit) {
    ++queue->droppedFull;
    return kStatusQueueIsFullEventWasDropped;
  }
  queue->items.push_back(std::move(item));
  queue->cv.notify_one();
  Manager::GrowLocked(*queue);
  return kStatusSuccess;
}

}  // namespace

// Queues the request even when it could be decided at once, so the caller's thread does not run
// pre-callbacks.
NimboStatus SendToSyncKernelMsgManager(const uint8_t* body, const SyncReplyPtr& context) {
  std::shared_ptr<Manager> manager;
  const NimboStatus admitted = Admit(body, context, &manager, nullptr);
  if (admitted != kStatusSuccess) return admitted;
  return Enqueue(*manager, body, context);
}

NimboStatus HandleSyncKernelMessage(const uint8_t* body, const SyncReplyPtr& context) {
  std::shared_ptr<Manager> manager;
  bool decide_now = false;
  const NimboStatus admitted = Admit(body, context, &manager, &decide_now);
  if (admitted != kStatusSuccess) return admitted;
  if (!decide_now) return Enqueue(*manager, body, context);
  // Runs the callbacks and the reply on the caller's thread, sparing a creation the hand-over to a
  // worker. The success returned below says that the request was taken, not that it was allowed.
  manager->Handle(body, context);
  return kStatusSuccess;
}

}  // namespace KernelComms
