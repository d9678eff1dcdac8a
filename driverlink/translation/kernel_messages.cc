#include "driverlink/translation/kernel_messages.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging.h"
#include "driverlink/completion_port.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/process_events.h"
#include "driverlink/translation/volume_events.h"
#include "winemu/base/clock.h"

namespace Kernel {
namespace {

constexpr size_t kHead = sizeof(wire::BodyHead);

// A received body read as the layout of its type; `body` holds a whole
// body, as every buffer the port's readers hand over does.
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

// The process the driver names in a message of a queued type.
uint32_t ProcessIdOf(uint32_t type, const uint8_t* body) {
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

NimboStatus BuildProcessEntry(const KernelQueueEntry& entry, std::shared_ptr<Event>& out) {
  std::shared_ptr<ProcessEvent> event;
  TK_RETURN_IF_ERROR(BuildProcessEvent(entry.kernelTime, entry.payload.data(), event, false));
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
class ProceedEvent : public KernelComms::ProceedWait {
 public:
  ~ProceedEvent() override { Set(); }
  void Set() {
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

// The image-load payload (the ASYNC_IMAGE_LOAD layout after its head) of a
// SYNC_IMAGE / SYNC_DRIVER request.
std::vector<uint8_t> ImageLoadPayload(const wire::ProcessBody& request) {
  wire::ImageLoadBody load{};
  load.process_id = request.process_id;
  size_t chars = 0;
  while (chars < wire::kPathFieldChars - 1 && request.image_path[chars] != 0) ++chars;
  std::memcpy(load.image_path, request.image_path, chars * sizeof(char16_t));
  load.session_id = request.session_id;
  load.kernel_image = request.image_subkind;
  load.file_object_flags = request.image_file_object_flags;
  load.file_creation_time = request.image_file_creation_time;
  load.file_last_write_time = request.image_last_write_time;
  load.file_end_of_file = request.image_end_of_file;
  load.file_identity = request.file_identity;
  load.call_stack = request.call_stack;
  load.image_path_truncated = request.image_path_truncated;
  load.image_path_full_length = request.image_path_full_length;
  load.image_path_key = request.image_path_key;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&load);
  return std::vector<uint8_t>(bytes + kHead, bytes + kHead + PayloadSize(kEntryImageLoad));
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
  if (paths.count(path) > 0) return kStatusAlreadyReported;
  if (paths.size() >= kLimit) {
    // A full set starts afresh instead of silencing the process for good.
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

void SetBuilder(uint32_t kind, Builder builder) {
  std::lock_guard guard(g_builders_lock);
  if (kind < g_builders.size() && kind != kEntryNone) g_builders[kind] = builder;
}

bool QueueKernelMessage(const uint8_t* body, KernelMessageContext* context,
                        std::shared_ptr<void>* proceed) {
  if (body == nullptr || context == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  auto entry = std::make_shared<KernelQueueEntry>();
  const auto head = wire::Load<wire::BodyHead>(body);
  entry->kernelTime = head.time_stamp;
  const uint32_t type = head.type;
  switch (type) {
    case wire::ASYNC_LOCAL_FILE:
    case wire::SYNC_LOCAL_FILE: {
      const auto& file = BodyOf<wire::FileBody>(body);
      if (file.operation == wire::kFileModified) {
        // The name ends at its terminator or with its field.
        size_t chars = 0;
        while (chars < wire::kPathFieldChars && file.file_name[chars] != 0) ++chars;
        if (chars > 0) {
          const NimboStatus status = context->modifiedPaths.Enter(
              file.process_id, std::u16string(file.file_name, file.file_name + chars));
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
        const NimboStatus admitted = admit(*wire::BodyAs<wire::RegistryBody>(body, wire::kBodySize),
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
      entry->kind = kEntryProcess;
      break;
    case wire::SYNC_PROCESS: {
      const auto& request = BodyOf<wire::ProcessBody>(body);
      if (request.image_variant == 0) {
        entry->kind = kEntryProcess;
        break;
      }
      if (request.image_subkind == wire::kImageSubkindImage) return false;
      entry->kind = kEntryImageLoad;
      entry->payload = ImageLoadPayload(request);
      if (request.image_subkind == wire::kImageSubkindDriver && proceed != nullptr) {
        auto event = std::make_shared<ProceedEvent>();
        entry->proceedEvent = event;
        *proceed = event;
      }
      break;
    }
    default:
      return false;
  }
  if (entry->payload.empty()) {
    const size_t size = PayloadSize(entry->kind);
    entry->payload.assign(body + kHead, body + kHead + size);
  }
  if (entry->kind == kEntryFile) {
    // A failed read leaves the sample empty; the event is still built.
    (void)ReadFileContentSample(*entry, type == wire::ASYNC_LOCAL_FILE);
  }
  const uint32_t pid = ProcessIdOf(type, body);
  if (!context->queue.TryPush(entry)) {
    ++context->dropped;
    TK_LOG(kLogInfo, "Events queue is full. Dropping message of type %s (%08x) from PID %u",
           MessageTypeName(type, body), type, pid);
    return false;
  }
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
  const auto& request = BodyOf<wire::ProcessBody>(body);
  if (request.head.type == wire::SYNC_PROCESS && request.is_creation != 0 &&
      request.image_variant == 0) {
    std::shared_ptr<ProcessEvent> event;
    const NimboStatus status =
        BuildProcessEvent(request.head.time_stamp, body + kHead, event, true);
    if (status != kStatusSuccess) {
      args->verdict = 1;
      return status;
    }
    if (kernel->cacheNewProcess) (void)kernel->cacheNewProcess(event);
  }
  (void)QueueKernelMessage(body, kernel, args->proceedEvent);
  args->verdict = 1;
  return kStatusSuccess;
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
    const NimboStatus status = KernelComms::SyncKernelMessageManager::RegisterHandler(
        wire::SYNC_PROCESS, &description, &context->processHandler);
    if (status != kStatusSuccess) return TK_FAIL(status);
  }
  if (KernelComms::SyncKernelMessageManager::SetHandlerEnabled(
          wire::SYNC_PROCESS, context->processHandler, true) != kStatusSuccess) {
    TK_TRACE_SET(kStatusNotFound);
  }
  TK_RETURN_IF_ERROR(CompletionPort::RegisterCallback(wire::ASYNC_PROCESS, &OnAsyncMessage,
                                                      reinterpret_cast<uint64_t>(context)));
  context->processRegistered = true;
  return kStatusSuccess;
}

void UnregisterProcessMessages(KernelMessageContext* context) {
  (void)KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_PROCESS,
                                                                 context->processHandler, false);
  context->processHandler = {};
  CompletionPort::UnregisterCallback(wire::ASYNC_PROCESS, &OnAsyncMessage,
                                     reinterpret_cast<uint64_t>(context));
  context->processRegistered = false;
}

NimboStatus RegisterFileMessages(KernelMessageContext* context) {
  if (context->fileRegistered.load()) return kStatusSuccess;
  TK_RETURN_IF_ERROR(CompletionPort::RegisterCallback(wire::ASYNC_LOCAL_FILE, &OnAsyncMessage,
                                                      reinterpret_cast<uint64_t>(context)));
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
    CompletionPort::UnregisterCallback(wire::ASYNC_LOCAL_FILE, &OnAsyncMessage,
                                       reinterpret_cast<uint64_t>(context));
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
  CompletionPort::UnregisterCallback(wire::ASYNC_LOCAL_FILE, &OnAsyncMessage,
                                     reinterpret_cast<uint64_t>(context));
  context->fileRegistered = false;
}

namespace {

void RunKernelMessageThread(KernelMessageContext* context) {
  for (;;) {
    std::shared_ptr<KernelQueueEntry> entry;
    if (!context->queue.WaitPop(entry)) return;
    if (entry->kind == kEntryNone || entry->payload.empty()) continue;
    if (entry->kind > kEntryPipe) {
      TK_LOG(kLogDebug, "Unexpected Kernel Message Type %d", static_cast<int>(entry->kind));
      continue;
    }
    const size_t size = PayloadSize(entry->kind);
    if (size != 0 && entry->payload.size() != size) {
      // A malformed entry is skipped; the thread keeps serving the queue.
      ++context->skipped;
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      continue;
    }
    const Builder builder = BuilderOf(entry->kind);
    if (builder == nullptr) continue;
    std::shared_ptr<Event> event;
    if (builder(*entry, event) == kStatusSuccess && event && context->enqueueEvent) {
      context->enqueueEvent(std::move(event));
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
  context->queue.Stop(true);
  if (context->thread.joinable()) context->thread.join();
}

}  // namespace Kernel
