/*
 * Connects the driver's messages to the file scorer: reports of written files become events for
 * Enqueue, and process creations go to OnProcessMessage. File reports arrive by two routes. The
 * asynchronous one runs from OnFileEventMessage to OnFileChange, which queues the event itself;
 * the synchronous one builds the event in OnFileChangeMessage and queues it in
 * OnFileChangeProcessed. Both drop the path's cached score before the on-write switch or the write
 * suppression can end the report. The handler ids live in one process-wide Registrations under its
 * lock, and the synchronous handlers are registered disabled, so nothing reaches them until
 * EnableKernelHandlers. FlushSuppressedWrites sends writes that were held back through
 * OnFileChange again.
 */
#include "protections/filescore/kernel_handlers.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/translation/scan_requests.h"
#include "fileinfo/pe/pe_info.h"
#include "platform/process/process_image_paths.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/platform_file_score_event.h"
#include "protections/filescore/process_verdict.h"
#include "winemu/base/clock.h"

namespace FileScore {
namespace {

constexpr char kHandlerName[] = "fileScore";
// Wait before the one repeat of the PE test in OnFileChange. It is slept on the calling thread, so
// a larger value holds that thread up for longer.
constexpr auto kSharingRetryPause = std::chrono::milliseconds(250);

// The lock guards all the fields. An id of all zero bytes means "not registered"; registration,
// enabling and disabling all decide by that.
struct Registrations {
  std::mutex lock;
  KernelComms::HandlerId process{};
  KernelComms::HandlerId fileChange{};
  bool asyncRegistered = false;
};
Registrations& Handlers() {
  // Allocated once and not freed, so the lock stays usable for a thread that still gets here while
  // the process's statics are being destroyed.
  static Registrations* handlers = new Registrations();
  return *handlers;
}

bool IsZero(const KernelComms::HandlerId& id) {
  for (uint8_t byte : id) {
    if (byte != 0) return false;
  }
  return true;
}

// Wider than the range in SuppressedWrite, which also has a lower bound, kModified.
bool IsChange(uint32_t operation) { return operation <= Kernel::FileChange::kOverwritten; }

// A remembered verdict belongs to the old contents, so a change must remove it even when the new
// contents are then not scanned.
void DropCachedScore(State& state, const WString& path) {
  Mutex::SrwExclusiveGuard hold(state.scoreCacheLock);
  (void)state.scoreCache.Remove(path);
}

bool OnWriteScan(State& state) {
  Mutex::SrwSharedGuard hold(state.modelLock);
  return state.onWriteScan;
}

// The write-suppression rule of a write: false for what it does not apply
// to, and for a replayed write (recorded, never skipped).
bool SuppressedWrite(State& state, const Kernel::FileChangeReport& change) {
  const uint32_t operation = change.operation;
  if (!Kernel::IsFileChangeType(change.type)) return false;
  if (operation < Kernel::FileChange::kModified || operation > Kernel::FileChange::kOverwritten) {
    return false;
  }
  // Asked before the replayed mark is looked at, so a replayed write is entered too. For a
  // replayed write that the rule would suppress, the counter still rises but the result is false.
  const bool suppressed = state.writeSuppression.ShouldSuppress(winemu::GetTickCount64(), change);
  if (suppressed) state.suppressedWrites.fetch_add(1);
  return suppressed && !change.replayed;
}

// The caller holds handlers.lock. The callback and context must be the same pair that
// EnableKernelHandlers subscribed with.
void RemoveAsyncLocked(Registrations& handlers) {
  if (!handlers.asyncRegistered) return;
  Kernel::UnsubscribeKind(Kernel::kEntryFile, &OnFileEventMessage,
                          reinterpret_cast<uint64_t>(&GetState()));
  handlers.asyncRegistered = false;
}

}  // namespace

// When the conversion fails or gives nothing, the caller goes on with the name as the driver
// reported it.
WString DosPathOf(const WString& native) {
  WString dos;
  if (PlatformProcesses::NativePathToDosPath(native, dos) == kStatusSuccess && !dos.empty()) {
    return dos;
  }
  return native;
}

// Can be called repeatedly: a handler that already has an id is left alone. Both handlers are
// tried even if the first fails, and the first failure is returned. An absent manager is only
// traced and does not change the result, which is why EnableKernelHandlers checks the ids itself.
NimboStatus RegisterKernelHandlers() {
  Registrations& handlers = Handlers();
  std::lock_guard<std::mutex> hold(handlers.lock);
  State* state = &GetState();
  NimboStatus failed = kStatusSuccess;
  struct Wanted {
    uint32_t type;
    KernelComms::SyncPreCallback pre;
    KernelComms::SyncPostCallback post;
    KernelComms::HandlerId* id;
  };
  const Wanted wanted[] = {
      {Kernel::kSyncProcessMessageType, &OnProcessMessage, nullptr, &handlers.process},
      {Kernel::kSyncLocalFileMessageType, &OnFileChangeMessage, &OnFileChangeProcessed,
       &handlers.fileChange}};
  for (const Wanted& each : wanted) {
    if (!IsZero(*each.id)) continue;
    if (!KernelComms::SyncKernelMessageManager::Exists()) {
      TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
      continue;
    }
    KernelComms::SyncHandlerDescription description;
    description.type = each.type;
    description.context = state;
    description.preCallback = each.pre;
    description.postCallback = each.post;
    description.enabled = false;
    description.name = kHandlerName;
    // A creation whose verdict needs no scan (the cache knows its image as
    // clean, or it is not looked at) is decided on the port reader that
    // read it; one that may scan goes to a synchronous worker, so that a
    // scan does not hold the reader's next message.
    if (each.type == Kernel::kSyncProcessMessageType) description.answerAtHand = &AnswerAtHand;
    const NimboStatus status =
        KernelComms::SyncKernelMessageManager::RegisterHandler(each.type, &description, each.id);
    // Clearing the id keeps the handler counted as missing, so that the next call tries it again.
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      *each.id = {};
      if (failed == kStatusSuccess) failed = status;
    }
  }
  return failed;
}

// Switches the handlers off but keeps their ids, so enabling can use them again. The result tells
// of a missing id or manager, the later entry's replacing the earlier one's; a refused
// SetHandlerEnabled is only traced. With no file change id and a working process handler, the
// process handler is disabled and kStatusNotFound is returned.
NimboStatus DisableKernelHandlers() {
  Registrations& handlers = Handlers();
  std::lock_guard<std::mutex> hold(handlers.lock);
  RemoveAsyncLocked(handlers);
  NimboStatus result = kStatusSuccess;
  for (const auto& [type, id] : {std::pair{Kernel::kSyncLocalFileMessageType, handlers.fileChange},
                                 std::pair{Kernel::kSyncProcessMessageType, handlers.process}}) {
    if (IsZero(id)) {
      result = kStatusNotFound;
      continue;
    }
    if (!KernelComms::SyncKernelMessageManager::Exists()) {
      result = kStatusInvalidOrUnpermittedStateEncountered;
      continue;
    }
    const NimboStatus status =
        KernelComms::SyncKernelMessageManager::SetHandlerEnabled(type, id, false);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  return result;
}

// Call it without handlers.lock held: the functions it calls take that lock themselves. A missing
// id undoes everything and is returned as an error. A failed subscription or enabling is traced
// while the result stays kStatusSuccess; EnsureKernelHandlers is the one that notices it and tries
// again.
NimboStatus EnableKernelHandlers() {
  (void)DisableKernelHandlers();
  (void)RegisterKernelHandlers();
  Registrations& handlers = Handlers();
  NimboStatus result = kStatusSuccess;
  {
    std::unique_lock<std::mutex> hold(handlers.lock);
    if (IsZero(handlers.process) || IsZero(handlers.fileChange)) {
      result = KernelComms::SyncKernelMessageManager::Exists()
                   ? kStatusNotFound
                   : kStatusInvalidOrUnpermittedStateEncountered;
    } else {
      // The state's address travels as the context, and OnFileEventMessage casts it back.
      const NimboStatus registered = Kernel::SubscribeKind(Kernel::kEntryFile, &OnFileEventMessage,
                                                           reinterpret_cast<uint64_t>(&GetState()));
      handlers.asyncRegistered = registered == kStatusSuccess;
      if (registered != kStatusSuccess) TK_TRACE_CLEANUP(registered);
      // Pointers to the ids, not copies as in DisableKernelHandlers, because an id can be replaced
      // inside this loop.
      for (const auto& [type, id] :
           {std::pair{Kernel::kSyncLocalFileMessageType, &handlers.fileChange},
            std::pair{Kernel::kSyncProcessMessageType, &handlers.process}}) {
        NimboStatus status =
            KernelComms::SyncKernelMessageManager::SetHandlerEnabled(type, *id, true);
        if (status == kStatusNotFound) {
          // The manager that held the handler is gone (the driver link
          // reconnected): register it with the one there is now.
          *id = {};
          // The id had to be cleared first, since RegisterKernelHandlers skips a handler that has
          // one. The lock is let go because that function takes it, and a std::mutex must not be
          // locked twice by one thread.
          hold.unlock();
          (void)RegisterKernelHandlers();
          hold.lock();
          status = KernelComms::SyncKernelMessageManager::SetHandlerEnabled(type, *id, true);
        }
        if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
      }
    }
  }
  // The scope above has ended by now, so the lock is free for DisableKernelHandlers.
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
    (void)DisableKernelHandlers();
  }
  return result;
}

// Repairs the registrations after the manager was replaced or an enabling failed. Stopping,
// callbacks switched off or no manager count as success, as there is nothing to repair.
NimboStatus EnsureKernelHandlers() {
  State& state = GetState();
  {
    Mutex::SrwSharedGuard hold(state.modelLock);
    if (state.stopping.load() || !state.callbacksOn) return kStatusSuccess;
  }
  if (!KernelComms::SyncKernelMessageManager::Exists()) return kStatusSuccess;
  bool missing = false;
  {
    Registrations& handlers = Handlers();
    std::lock_guard<std::mutex> hold(handlers.lock);
    // The enabling calls double as the test: one that fails shows that the manager does not hold
    // the id. The first miss ends the chain, which is enough because EnableKernelHandlers goes
    // through all of them again, after this scope has released the lock.
    missing = !handlers.asyncRegistered || IsZero(handlers.process) ||
              IsZero(handlers.fileChange) ||
              KernelComms::SyncKernelMessageManager::SetHandlerEnabled(
                  Kernel::kSyncProcessMessageType, handlers.process, true) != kStatusSuccess ||
              KernelComms::SyncKernelMessageManager::SetHandlerEnabled(
                  Kernel::kSyncLocalFileMessageType, handlers.fileChange, true) != kStatusSuccess;
  }
  if (!missing) return kStatusSuccess;
  TK_LOG(kLogInfo, "Enabling the file score driver handlers again");
  return EnableKernelHandlers();
}

bool FileCallbackRegistered() {
  Registrations& handlers = Handlers();
  std::lock_guard<std::mutex> hold(handlers.lock);
  return handlers.asyncRegistered;
}

// Not a pure question: the last step enters the write in the suppression and may raise its
// counter, so ask once for a report.
bool IsFileEventSkipped(const Kernel::FileChangeReport& change, State* state) {
  if (state == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return true;
  }
  if (state->stopping.load(std::memory_order_acquire)) return true;
  if (change.operation == 32) return true;
  return SuppressedWrite(*state, change);
}

void OnFileEventMessage(const uint8_t* body, uint64_t context) {
  Kernel::FileChangeReport change;
  if (!Kernel::ReadFileChangeReport(body, change)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  OnFileChange(change, reinterpret_cast<State*>(context));
}

void OnFileChange(const Kernel::FileChangeReport& change, State* state) {
  if (state == nullptr || change.type != Kernel::kAsyncLocalFileMessageType) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  if (state->stopping.load(std::memory_order_acquire)) {
    TK_TRACE_CLEANUP(kStatusShuttingDown);
    return;
  }
  const uint32_t operation = change.operation;
  if (operation == Kernel::FileChange::kWatchedOpen) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return;
  }
  const WString path = DosPathOf(change.fileName);
  // Only changes depend on the on-write switch; an operation above kOverwritten goes on whatever
  // it says.
  if (IsChange(operation)) {
    DropCachedScore(*state, path);
    if (!OnWriteScan(*state)) {
      TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
      return;
    }
  }
  // The executable mark is bit 1 of the flags word. The driver's word at
  // offset 40 is its report flags (1 in an asynchronous report of a file its
  // last writer modified), set for any file whatever its kind: a file only
  // that word marks is tested as a PE image below, as an unmarked deletion,
  // rename or overwrite is, rather than queued unread.
  const bool marked = (change.extensionClass & Kernel::kExecutableExtensionMark) != 0;
  const bool reported = change.reportFlags != 0;
  // For example, an unmarked kModified report with report flags 0 ends here, while the same report
  // with flags 1 goes on to the PE test.
  if (!marked && !reported && operation != Kernel::FileChange::kDeleted &&
      operation != Kernel::FileChange::kRenamed && operation != Kernel::FileChange::kOverwritten) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return;
  }
  // Asked after the kind test, so that a report dropped there is not entered in the write
  // suppression.
  if (IsFileEventSkipped(change, state)) {
    TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
    return;
  }
  auto event = std::make_shared<PlatformFileScoreExeEvent>(path, change);
  // With this set, the worker reads the file again at a later pass when its path fails to resolve,
  // instead of dropping it at once.
  event->refuseLinks = true;
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurement(0, std::string());
  (void)measurement->SetProcessFromPid(change.processId);
  event->AttachMeasurement(std::move(measurement));
  event->resolvedPath.clear();
  // The flag starts false, so a file that cannot be tested, also after the one repeat, ends here
  // like one that is no PE image.
  if (!marked) {
    bool pe = false;
    NimboStatus tested = PeInfo::IsPeFile(path, pe);
    if (tested == kStatusSharingViolationEncountered) {
      std::this_thread::sleep_for(kSharingRetryPause);
      tested = PeInfo::IsPeFile(path, pe);
    }
    if (!pe) {
      TK_TRACE_CLEANUP(kStatusNotSupported);
      return;
    }
  }
  const NimboStatus status = Enqueue(std::move(event));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// Returns kStatusSuccess on every path, also for a dropped report. What tells that there is work
// is *out, set only at the very end; it then owns a heap-allocated pointer that
// OnFileChangeProcessed must free.
NimboStatus OnFileChangeMessage(void* context, KernelComms::SyncMessageArgs* args, void** out) {
  State* state = static_cast<State*>(context);
  if (state == nullptr || state->stopping.load(std::memory_order_acquire)) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return kStatusSuccess;
  }
  Kernel::FileChangeReport change;
  if (args == nullptr || out == nullptr || !Kernel::ReadFileChangeReport(args->message, change)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusSuccess;
  }
  const uint32_t operation = change.operation;
  const WString path = DosPathOf(change.fileName);
  if (IsChange(operation)) {
    DropCachedScore(*state, path);
    // Switching on-write scanning off ends these scans too.
    if (!OnWriteScan(*state)) {
      TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
      return kStatusSuccess;
    }
  }
  bool skip = operation == 32;
  if (!skip) skip = SuppressedWrite(*state, change);
  if (skip) {
    TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
    return kStatusSuccess;
  }
  // This route goes by the mark alone: an unmarked file is not opened for a PE test as in
  // OnFileChange.
  if ((change.extensionClass & Kernel::kExecutableExtensionMark) == 0) {
    TK_TRACE_CLEANUP(kStatusNotSupported);
    return kStatusSuccess;
  }
  TK_LOG(kLogDebug, "File write: [%S] from PID [%d]", path.c_str(),
         static_cast<int>(change.processId));
  std::shared_ptr<FileScoreEvent> event;
  const NimboStatus status = PlatformFileScoreExeEvent::Create(
      path, change, operation > Kernel::FileChange::kOverwritten, event,
      // The driver's word at offset 24 is the writer's thread: the
      // measurement is the writing process's.
      EventPerformanceMonitor::StartMeasurementForPid(0, change.processId));
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return kStatusSuccess;
  }
  // The event waits from here: for the driver's answer, then in the queue.
  (void)event->BeginQueueWait();
  *out = new std::shared_ptr<FileScoreEvent>(std::move(event));
  return kStatusSuccess;
}

void OnFileChangeProcessed(void* context, KernelComms::SyncMessageArgs* args, void* prepared) {
  // Ownership is taken before any check, so each early return frees the event too.
  std::unique_ptr<std::shared_ptr<FileScoreEvent>> event(
      static_cast<std::shared_ptr<FileScoreEvent>*>(prepared));
  if (context == nullptr || args == nullptr || args->message == nullptr || event == nullptr ||
      *event == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return;
  }
  const NimboStatus status = Enqueue(std::move(*event));
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// The time must come from the same tick count that SuppressedWrite passes to ShouldSuppress.
NimboStatus FlushSuppressedWrites(State& state, uint64_t now) {
  for (const WString& key : state.writeSuppression.CollectExpired(now)) {
    std::shared_ptr<WriteRecord> record = state.writeSuppression.Take(key);
    if (record == nullptr) continue;
    Kernel::FileChangeReport change;
    {
      Mutex::SrwSharedGuard hold(record->lock);
      // A record that held nothing back needs no replay. One with a count of 3 is replayed once,
      // with its stored report. The report is copied so that OnFileChange runs without the
      // record's lock.
      if (record->suppressedCount == 0) continue;
      change = record->stored;
    }
    TK_LOG(kLogDebug, "Flushing %S from the file write cache.", key.c_str());
    // OnFileChange refuses any other type. Without the replayed mark the suppression could swallow
    // the write again; the on-write switch still applies to it.
    change.type = Kernel::kAsyncLocalFileMessageType;
    change.replayed = true;
    state.replayedWrites.fetch_add(1);
    OnFileChange(change, &state);
  }
  return kStatusSuccess;
}

}  // namespace FileScore
