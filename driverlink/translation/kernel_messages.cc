#include "driverlink/translation/kernel_messages.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/translation/entry_body.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/process_events.h"
#include "driverlink/translation/volume_events.h"
#include "eventlib/measured_kinds.h"
#include "winemu/base/clock.h"
#include "winemu/etw/kernel_process_feed.h"

namespace Kernel {
namespace {

constexpr size_t kHead = sizeof(wire::BodyHead);

// A received body (always the whole body) through its layout.
template <typename Body>
const Body& BodyOf(const uint8_t* body) {
  return *wire::BodyAs<Body>(body, wire::kBodySize);
}

// The payload size of a body layout: its fields after the head, without
// the unused tail.
template <typename Body>
constexpr size_t FieldsAfterHead() {
  return offsetof(Body, tail) - kHead;
}

// The number of characters before the terminator of a text field, at most
// the field's length.
template <size_t N>
size_t TextLength(const char16_t (&field)[N], size_t limit = N) {
  size_t chars = 0;
  while (chars < limit && field[chars] != 0) ++chars;
  return chars;
}

NimboStatus BuildProcessEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  // The payload is the body after its head: the body is put together again
  // (a zeroed head, the payload over the rest).
  if (entry.payload.size() != sizeof(wire::ProcessBody) - kHead) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  const auto body = EntryBody<wire::ProcessBody>(entry.payload);
  std::shared_ptr<ProcessEvent> event;
  TK_RETURN_IF_ERROR(BuildProcessEvent(entry.kernelTime, &body, event, false));
  out = std::move(event);
  return kStatusSuccess;
}

std::mutex g_builders_lock;
std::array<Builder, 10> g_builders = {
    nullptr, &BuildProcessEntry, nullptr,           nullptr,          nullptr,
    nullptr, &BuildVolumeEvent,  &BuildDeviceEvent, &BuildDeviceEvent};

Builder BuilderOf(uint32_t kind) {
  std::lock_guard guard(g_builders_lock);
  return kind < g_builders.size() ? g_builders[kind] : nullptr;
}

// The wait the synchronous manager keeps for a driver load until the rules
// engine has evaluated it; the last reference sets it.
class ProceedEvent : public KernelComms::ProceedWait, public ProceedEventHandle {
 public:
  ~ProceedEvent() override { Set(); }
  void Set() override {
    std::lock_guard guard(lock_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(uint32_t timeout_ms) override {
    std::unique_lock guard(lock_);
    return winemu::WaitForMs(cv_, guard, timeout_ms, [&] { return set_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// The image-load payload (the layout of ASYNC_IMAGE_LOAD from offset 16)
// of a SYNC_IMAGE / SYNC_DRIVER request.
EntryPayload ImageLoadPayload(const wire::ProcessBody& from) {
  wire::ImageLoadBody image{};
  image.process_id = from.process_id;
  // Cut to the field, always terminated.
  const size_t chars = TextLength(from.image_path, wire::kPathFieldChars - 1);
  std::memcpy(image.image_path, from.image_path, chars * sizeof(char16_t));
  image.session_id = from.session_id;
  image.kernel_image = from.image_subkind;
  image.file_object_flags = from.image_file_object_flags;
  image.file_creation_time = from.image_file_creation_time;
  image.file_last_write_time = from.image_last_write_time;
  image.file_end_of_file = from.image_end_of_file;
  image.file_identity = from.file_identity;
  image.call_stack = from.call_stack;
  image.image_path_truncated = from.image_path_truncated;
  image.image_path_full_length = from.image_path_full_length;
  image.image_path_key = from.image_path_key;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&image);
  return PayloadFrom(bytes + kHead, PayloadSize(kEntryImageLoad));
}

// The pid a message concerns, for the queue-full line.
uint32_t PidOf(uint32_t type, const uint8_t* body) {
  switch (type) {
    case wire::ASYNC_PROCESS:
    case wire::SYNC_PROCESS:
      return BodyOf<wire::ProcessBody>(body).process_id;
    case wire::ASYNC_NETWORK:
      return BodyOf<wire::NetworkBody>(body).process_id;
    case wire::ASYNC_REGISTRY:
      return BodyOf<wire::RegistryBody>(body).process_id;
    case wire::ASYNC_IMAGE_LOAD:
      return BodyOf<wire::ImageLoadBody>(body).process_id;
    case wire::ASYNC_VOLUME_CHANGE:
      return BodyOf<wire::VolumeBody>(body).process_id;
    case wire::ASYNC_PIPE:
      return BodyOf<wire::PipeBody>(body).process_id;
    default:
      return BodyOf<wire::FileBody>(body).process_id;
  }
}

}  // namespace

size_t PayloadSize(uint32_t kind) {
  switch (kind) {
    case kEntryProcess:
      return sizeof(wire::ProcessBody) - kHead;
    case kEntryFile:
      return FieldsAfterHead<wire::FileBody>();
    case kEntryRegistry:
      return FieldsAfterHead<wire::RegistryBody>();
    case kEntryImageLoad:
      return FieldsAfterHead<wire::ImageLoadBody>();
    case kEntryNetwork:
      return FieldsAfterHead<wire::NetworkBody>();
    case kEntryVolume:
      return FieldsAfterHead<wire::VolumeBody>();
    case kEntryPipe:
      return FieldsAfterHead<wire::PipeBody>();
    default:
      return 0;
  }
}

EntryPayload PayloadFrom(const uint8_t* bytes, size_t size) {
  EntryPayload payload(size);
  if (size > 0) std::memcpy(payload.data(), bytes, size);
  return payload;
}

const char* MessageTypeName(uint32_t type, const uint8_t* body) {
  switch (type) {
    case wire::ASYNC_LOCAL_FILE:
      return "ASYNC_LOCAL_FILE";
    case wire::ASYNC_PROCESS:
      return "ASYNC_PROCESS";
    case wire::ASYNC_THREAD:
      return "ASYNC_THREAD";
    case wire::ASYNC_VOLUME_CHANGE:
      return "ASYNC_VOLUME_CHANGE";
    case wire::ASYNC_PROCESS_HANDLE:
      return "ASYNC_PROCESS_HANDLE";
    case wire::ASYNC_REGISTRY:
      return "ASYNC_REGISTRY";
    case wire::ASYNC_IMAGE_LOAD:
      return "ASYNC_IMAGE_LOAD";
    case wire::ASYNC_NETWORK:
      return "ASYNC_NETWORK";
    case wire::ASYNC_FILE_CONTENT_READY:
      return "ASYNC_FILE_CONTENT_READY";
    case wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST:
      return "ASYNC_TCP_CONNECTIONS_QUERY_REQUEST";
    case wire::ASYNC_PIPE:
      return "ASYNC_PIPE";
    case wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED:
      return "ASYNC_RAW_MEMORY_DUMP_COMPLETED";
    case wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED:
      return "ASYNC_KERNEL_LIVE_DUMP_COMPLETED";
    case wire::SYNC_LOCAL_FILE:
      return "SYNC_LOCAL_FILE";
    case wire::SYNC_PROCESS:
      if (body != nullptr && BodyOf<wire::ProcessBody>(body).image_variant != 0) {
        return BodyOf<wire::ProcessBody>(body).image_subkind == wire::kImageSubkindDriver
                   ? "SYNC_DRIVER"
                   : "SYNC_IMAGE";
      }
      return "SYNC_PROCESS";
    case wire::SYNC_THREAD:
      return "SYNC_THREAD";
    case wire::SYNC_MBR_CHANGE:
      return "SYNC_MBR_CHANGE";
    case wire::SYNC_REMOTE_SMB_FILE:
      return "SYNC_REMOTE_SMB_FILE";
    default:
      return "UNKNOWN";
  }
}

NimboStatus ModifiedPathSet::Enter(uint32_t pid, const std::u16string& path) {
  std::lock_guard guard(lock_);
  std::set<std::u16string>& paths = paths_[pid];
  if (paths.count(path) > 0) {
    ++repeats_;
    return kStatusAlreadyReported;
  }
  if (paths.size() >= limit_.load()) {
    // A full set starts afresh instead of silencing the process for good:
    // a process that modified many files may go on to rewrite others.
    paths.clear();
    ++refills_;
  }
  paths.insert(path);
  return kStatusSuccess;
}

void ModifiedPathSet::Forget(uint32_t pid) {
  std::lock_guard guard(lock_);
  paths_.erase(pid);
}

// A seam only tests drive: they check an ended process's set is dropped.
size_t ModifiedPathSet::TrackedProcesses() {
  std::lock_guard guard(lock_);
  return paths_.size();
}

void SetBuilder(uint32_t kind, Builder builder) {
  std::lock_guard guard(g_builders_lock);
  if (kind < g_builders.size() && kind != kEntryNone) g_builders[kind] = builder;
}

bool QueueKernelMessage(const uint8_t* body, KernelMessageContext* context,
                        std::shared_ptr<void>* proceed) {
  return QueueKernelMessage(body, context, proceed, nullptr, false);
}

int32_t MeasurementIdOf(uint32_t kind) {
  switch (kind) {
    case kEntryProcess:
      return EventPerformanceMonitor::kTypeProcessEvents;
    case kEntryFile:
      return EventPerformanceMonitor::kTypeFileEvents;
    case kEntryRegistry:
      return EventPerformanceMonitor::kTypeRegistryEvents;
    case kEntryImageLoad:
      return EventPerformanceMonitor::kTypeLibraryLoadEvents;
    case kEntryNetwork:
      return EventPerformanceMonitor::kTypeNetworkEvents;
    case kEntryVolume:
    case kEntryDeviceArrival:
    case kEntryDeviceRemoval:
      return EventPerformanceMonitor::kTypeVolumeDeviceEvents;
    case kEntryPipe:
      return EventPerformanceMonitor::kTypePipeEvents;
    default:
      return -1;
  }
}

void BeginEntryMeasurement(KernelQueueEntry& entry) {
  EventsIntake* const intake = InstalledEventsIntake();
  const int32_t id = MeasurementIdOf(entry.kind);
  if (intake == nullptr || id < 0) return;
  entry.measurement = intake->StartMeasurement(id);
  if (entry.measurement) intake->BeginQueueWait(entry.measurement);
}

bool QueueKernelMessage(const uint8_t* body, KernelMessageContext* context,
                        std::shared_ptr<void>* proceed, std::shared_ptr<ProcessEvent> record,
                        bool entered, bool quiet) {
  if (body == nullptr || context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  auto entry = std::make_shared<KernelQueueEntry>();
  const wire::BodyHead& head = BodyOf<wire::BodyHead>(body);
  entry->kernelTime = head.time_stamp;
  const uint32_t type = head.type;
  switch (type) {
    case wire::ASYNC_LOCAL_FILE:
    case wire::SYNC_LOCAL_FILE: {
      const wire::FileBody& file = BodyOf<wire::FileBody>(body);
      if (file.operation == wire::kFileModified) {
        const size_t chars = TextLength(file.file_name);
        if (chars > 0) {
          const NimboStatus status =
              context->modifiedPaths.Enter(file.process_id, std::u16string(file.file_name, chars));
          if (status != kStatusSuccess) {
            TK_TRACE_CLEANUP(status);
            return false;
          }
        }
      }
      entry->kind = kEntryFile;
      break;
    }
    case wire::ASYNC_REGISTRY: {
      const RegistryAdmission admit = context->admitRegistry.load();
      if (admit != nullptr) {
        const NimboStatus admitted = admit(RegistryWriteOf(BodyOf<wire::RegistryBody>(body)),
                                           context->admitRegistryContext.load());
        if (admitted != kStatusSuccess) return false;
      }
      entry->kind = kEntryRegistry;
      break;
    }
    case wire::ASYNC_IMAGE_LOAD:
      entry->kind = kEntryImageLoad;
      break;
    case wire::ASYNC_NETWORK:
      entry->kind = kEntryNetwork;
      break;
    case wire::ASYNC_VOLUME_CHANGE:
      entry->kind = kEntryVolume;
      break;
    case wire::ASYNC_PIPE:
      entry->kind = kEntryPipe;
      break;
    case wire::ASYNC_PROCESS:
      // A start or an end: whatever the pid reported before was another process's.
      context->modifiedPaths.Forget(BodyOf<wire::ProcessBody>(body).process_id);
      entry->kind = kEntryProcess;
      break;
    case wire::SYNC_PROCESS: {
      const wire::ProcessBody& process = BodyOf<wire::ProcessBody>(body);
      if (process.image_variant == 0) {
        context->modifiedPaths.Forget(process.process_id);
        entry->kind = kEntryProcess;
        if (record) {
          entry->record = std::move(record);
          entry->entered = entered;
        }
        break;
      }
      if (process.image_subkind == wire::kImageSubkindImage) return false;
      entry->kind = kEntryImageLoad;
      entry->payload = ImageLoadPayload(process);
      if (process.image_subkind == wire::kImageSubkindDriver && proceed != nullptr) {
        auto event = std::make_shared<ProceedEvent>();
        entry->proceedEvent = event;
        // The manager's slot points at the wait it calls.
        *proceed =
            std::shared_ptr<void>(event, static_cast<KernelComms::ProceedWait*>(event.get()));
      }
      break;
    }
    default:
      return false;
  }
  if (entry->payload.empty() && !entry->record) {
    const size_t size = PayloadSize(entry->kind);
    entry->payload = PayloadFrom(body + kHead, size);
  }
  if (entry->kind == kEntryFile) {
    // A failed read leaves the sample empty; the event is still built.
    (void)ReadFileContentSample(*entry, type == wire::ASYNC_LOCAL_FILE);
  }
  const bool awaited = entry->proceedEvent != nullptr;
  BeginEntryMeasurement(*entry);
  if (!(quiet ? context->queue.TryPushQuietly(entry) : context->queue.TryPush(entry))) {
    ++context->dropped;
    TK_LOG(kLogInfo, "Events queue is full. Dropping message of type %s (%08x) from PID %u",
           MessageTypeName(type, body), type, PidOf(type, body));
    if (entry->record) {
      if (EventsIntake* const intake = InstalledEventsIntake()) {
        intake->CreationRecordLost(*entry->record);
      }
    }
    return false;
  }
  // A driver load waits for its evaluation: it ends a burst's gather.
  if (awaited) context->queue.NotifyOne();
  return true;
}

void OnAsyncMessage(const uint8_t* body, uint64_t context) {
  (void)QueueKernelMessage(body, reinterpret_cast<KernelMessageContext*>(context), nullptr);
}

NimboStatus OnSyncMessage(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
  if (args == nullptr || args->message == nullptr || context == nullptr) {
    if (args != nullptr) args->verdict = 1;
    return TK_FAIL(kStatusInvalidInput);
  }
  auto* kernel = static_cast<KernelMessageContext*>(context);
  const uint8_t* body = args->message;
  const wire::ProcessBody& process = BodyOf<wire::ProcessBody>(body);
  if (process.head.type == wire::SYNC_PROCESS && process.is_creation != 0 &&
      process.image_variant == 0) {
    std::shared_ptr<ProcessEvent> event;
    const NimboStatus status = BuildProcessEvent(process.head.time_stamp, &process, event, true);
    if (status != kStatusSuccess) {
      args->verdict = 1;
      return status;
    }
    bool entered = false;
    if (EventsIntake* const intake = InstalledEventsIntake()) {
      const NimboStatus cached = intake->CacheNewProcess(event);
      entered = cached == kStatusSuccess || cached == kStatusAlreadyExists;
    }
    // The record built for the verdict is the one queued: in its place
    // now (ahead of the process's own later messages), its thread woken
    // once the exec is answered, so that it does not take the held exec's
    // CPU for the event's enrichment.
    const bool quiet = args->afterAnswer != nullptr;
    if (QueueKernelMessage(body, kernel, args->proceedEvent, std::move(event), entered, quiet) &&
        quiet) {
      args->afterAnswer->push_back([kernel] { kernel->queue.WakeWaiters(); });
    }
    args->verdict = 1;
    return kStatusSuccess;
  }
  (void)QueueKernelMessage(body, kernel, args->proceedEvent);
  args->verdict = 1;
  return kStatusSuccess;
}

namespace {

std::atomic<EventsIntake*> g_intake{nullptr};

}  // namespace

void SetEventsIntake(EventsIntake* intake) { g_intake.store(intake, std::memory_order_release); }

EventsIntake* InstalledEventsIntake() { return g_intake.load(std::memory_order_acquire); }

namespace {

// The kinds whose messages become queue entries (the others are reports
// that no record is built from).
bool IsRecordKind(KernelQueueEntryKind kind) { return kind <= kEntryPipe; }

// The kinds whose queueing copies the body and pushes it, and no more: the
// port reader queues them itself. A file entry reads its content sample,
// a registry write asks its admission, a volume change has the volume
// table's own callback beside: each of those is queued for a consumer.
bool QueuedQuickly(KernelQueueEntryKind kind) {
  return kind == kEntryProcess || kind == kEntryImageLoad || kind == kEntryNetwork ||
         kind == kEntryPipe;
}

}  // namespace

NimboStatus SubscribeEntries(KernelQueueEntryKind kind, KernelMessageContext* context) {
  if (context == nullptr || !IsRecordKind(kind)) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(SubscribeKind(kind, &OnAsyncMessage, reinterpret_cast<uint64_t>(context),
                                   QueuedQuickly(kind)));
  return kStatusSuccess;
}

void UnsubscribeEntries(KernelQueueEntryKind kind, KernelMessageContext* context) {
  if (!IsRecordKind(kind)) return;
  UnsubscribeKind(kind, &OnAsyncMessage, reinterpret_cast<uint64_t>(context));
}

NimboStatus RemoveProcessHandler(const KernelComms::HandlerId& handler) {
  return KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, handler);
}

NimboStatus RegisterProcessMessages(KernelMessageContext* context) {
  if (context->processRegistered.load()) return kStatusSuccess;
  if (std::all_of(context->processHandler.begin(), context->processHandler.end(),
                  [](uint8_t b) { return b == 0; })) {
    KernelComms::SyncHandlerDescription description;
    description.type = wire::SYNC_PROCESS;
    description.context = context;
    description.preCallback = &OnSyncMessage;
    description.enabled = false;
    description.name = "events";
    description.quick = true;  // it builds, caches and queues; it waits on nothing
    const NimboStatus status = KernelComms::SyncKernelMessageManager::RegisterHandler(
        wire::SYNC_PROCESS, &description, &context->processHandler);
    if (status != kStatusSuccess) return TK_FAIL(status);
  }
  if (KernelComms::SyncKernelMessageManager::SetHandlerEnabled(
          wire::SYNC_PROCESS, context->processHandler, true) != kStatusSuccess) {
    TK_TRACE_SET(kStatusNotFound);
  }
  TK_RETURN_IF_ERROR(SubscribeEntries(kEntryProcess, context));
  context->processRegistered = true;
  // The trace sessions' Kernel-Process provider follows this road instead
  // of tracking every process of the host a second time.
  winemu::SetKernelProcessNotices(true);
  return kStatusSuccess;
}

void UnregisterProcessMessages(KernelMessageContext* context) {
  (void)KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_PROCESS,
                                                                 context->processHandler, false);
  context->processHandler = {};
  UnsubscribeEntries(kEntryProcess, context);
  context->processRegistered = false;
  winemu::SetKernelProcessNotices(false);
}

NimboStatus RegisterFileMessages(KernelMessageContext* context) {
  if (context->fileRegistered.load()) return kStatusSuccess;
  TK_RETURN_IF_ERROR(SubscribeEntries(kEntryFile, context));
  KernelComms::SyncHandlerDescription description;
  description.type = wire::SYNC_LOCAL_FILE;
  description.context = context;
  description.preCallback = &OnSyncMessage;
  description.enabled = true;
  description.name = "ransomware";
  const NimboStatus status = KernelComms::SyncKernelMessageManager::RegisterHandler(
      wire::SYNC_LOCAL_FILE, &description, &context->fileHandler);
  if (status != kStatusSuccess) {
    // A failed start withdraws its asynchronous registration, so the next
    // start does not add a second one.
    UnsubscribeEntries(kEntryFile, context);
    context->fileHandler = {};
    return TK_FAIL(status);
  }
  context->fileRegistered = true;
  return kStatusSuccess;
}

void UnregisterFileMessages(KernelMessageContext* context) {
  // The handler is removed, not only disabled, so restarts leave no
  // disabled handlers behind; the removal waits for calls in progress.
  if (std::any_of(context->fileHandler.begin(), context->fileHandler.end(),
                  [](uint8_t b) { return b != 0; })) {
    const NimboStatus removed = KernelComms::SyncKernelMessageManager::UnregisterHandler(
        wire::SYNC_LOCAL_FILE, context->fileHandler);
    if (removed != kStatusSuccess) TK_TRACE_SET(removed);
  }
  context->fileHandler = {};
  UnsubscribeEntries(kEntryFile, context);
  context->fileRegistered = false;
}

namespace {

// The entries one hold of the queue's lock takes: the thread then builds
// them without touching the lock the driver's callbacks push under.
constexpr uint64_t kEntriesPerTake = 64;

void HandleEntry(KernelMessageContext* context, KernelQueueEntry& entry) {
  EventsIntake* const measuring = InstalledEventsIntake();
  if (entry.measurement && measuring != nullptr) measuring->EndQueueWait(entry.measurement);
  if (entry.record) {
    // Built for the verdict already: completed, not built again.
    if (entry.measurement) entry.record->SetPerformanceEntry(std::move(entry.measurement));
    CompleteSynchronousBuild(*entry.record);
    NoteProcessForTraces(*entry.record);
    if (EventsIntake* const intake = InstalledEventsIntake()) {
      if (entry.entered) {
        intake->EnqueueEntered(std::move(entry.record));
      } else {
        intake->Enqueue(std::move(entry.record));
      }
    }
    return;
  }
  if (entry.kind == kEntryNone || entry.payload.empty()) return;
  if (entry.kind > kEntryPipe) {
    TK_LOG(kLogDebug, "Unexpected Kernel Message Type %d", static_cast<int>(entry.kind));
    return;
  }
  const size_t size = PayloadSize(entry.kind);
  if (size != 0 && entry.payload.size() != size) {
    // A malformed entry is skipped; the thread keeps serving the queue.
    ++context->skipped;
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  const Builder builder = BuilderOf(entry.kind);
  if (builder == nullptr) return;
  std::shared_ptr<Event> event;
  if (builder(entry, event) != kStatusSuccess || !event) return;
  // The measurement goes on with the record (a builder may have moved it
  // there already).
  if (entry.measurement) event->SetPerformanceEntry(std::move(entry.measurement));
  if (entry.kind == kEntryProcess) NoteProcessForTraces(static_cast<const ProcessEvent&>(*event));
  if (EventsIntake* const intake = InstalledEventsIntake()) intake->Enqueue(std::move(event));
}

// The thread's waits. An idle thread sleeps until an entry comes, and the
// entry's push wakes it at once. Two such wakes within kBurstWindowMs make
// a burst: the thread then gathers instead, in one wait of at most the
// context's pace that the pushes do not end (a take's worth of entries, a
// driver load's notice or the stop do), and takes all that came. A gather
// that finds nothing ends the burst.
class PacedTakes {
 public:
  explicit PacedTakes(KernelMessageContext* context) : context_(context) {}

  // Every entry queued now, after a wait when there is none; false once
  // the queue is stopped and empty.
  bool Take(std::vector<std::shared_ptr<KernelQueueEntry>>& entries) {
    Vantrell::MaxQueue<KernelQueueEntry>& queue = context_->queue;
    // Read before the look, so that a notice after it ends the gather and
    // one before it came with an entry the look finds.
    const uint64_t notices = queue.Notices();
    if (queue.TryPopMany(entries, kEntriesPerTake)) return Took(entries);
    const uint32_t pace = context_->paceMs.load(std::memory_order_relaxed);
    if (burst_ && pace != 0) {
      (void)queue.WaitForCount(kEntriesPerTake, pace, notices);
      context_->wakes.fetch_add(1, std::memory_order_relaxed);
      if (queue.TryPopMany(entries, kEntriesPerTake)) return Took(entries);
      burst_ = false;  // nothing came: the burst is over
      if (queue.IsStopped()) return false;
    }
    if (!queue.WaitPopMany(entries, kEntriesPerTake)) return false;
    context_->wakes.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = winemu::GetTickCount64();
    burst_ = woken_ && now - lastIdleWake_ < kBurstWindowMs;
    woken_ = true;
    lastIdleWake_ = now;
    return Took(entries);
  }

 private:
  static constexpr uint64_t kBurstWindowMs = 50;

  bool Took(const std::vector<std::shared_ptr<KernelQueueEntry>>& entries) {
    context_->taken.fetch_add(entries.size(), std::memory_order_relaxed);
    return true;
  }

  KernelMessageContext* const context_;
  bool burst_ = false;
  bool woken_ = false;
  uint64_t lastIdleWake_ = 0;
};

void RunKernelMessageThread(KernelMessageContext* context) {
  // Named, not left with the name of the thread that started the link
  // (the policy's, often "checkinAPIThread").
  (void)pthread_setname_np(pthread_self(), "KernelMessages");
  std::vector<std::shared_ptr<KernelQueueEntry>> entries;
  entries.reserve(kEntriesPerTake);
  PacedTakes takes(context);
  for (;;) {
    entries.clear();
    if (!takes.Take(entries)) return;
    // A stopped queue still hands out what it holds: every entry taken in
    // becomes its event before the thread ends.
    for (std::shared_ptr<KernelQueueEntry>& entry : entries) {
      HandleEntry(context, *entry);
      entry.reset();  // the entry's copies go as soon as it is handled
    }
  }
}

}  // namespace

void StartKernelMessageThread(KernelMessageContext* context) {
  if (context->thread.joinable()) return;
  context->queue.Reset();
  context->thread = std::thread([context] { RunKernelMessageThread(context); });
}

void StopKernelMessageThread(KernelMessageContext* context) {
  // No new entries; the thread builds what the queue holds, then ends.
  context->queue.Stop(false);
  if (context->thread.joinable()) context->thread.join();
  context->queue.Clear();
}

}  // namespace Kernel
