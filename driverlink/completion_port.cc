#include "driverlink/completion_port.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/held_requests.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/process_trust.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/sync_reply.h"
#include "driverlink/tcp_watcher.h"
#include "driverlink/volume_devices.h"
#include "driverlink/worker_pool.h"
#include "platform/volume/volume_device_info_cache.h"
#include "winemu/base/clock.h"
#include "winemu/ipc/completion_port.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/processes/modules/module_loading.h"

namespace CompletionPort {
namespace {

using winemu::HANDLE;

// One outstanding read: the filter header and body, then the OVERLAPPED of
// the read; a completion hands back the OVERLAPPED's address.
struct PortMessageBuffer {
  uint8_t message[wire::kMessageSize];
  winemu::OVERLAPPED overlapped;
};

PortMessageBuffer* BufferOf(winemu::OVERLAPPED* overlapped) {
  return reinterpret_cast<PortMessageBuffer*>(reinterpret_cast<uint8_t*>(overlapped) -
                                              offsetof(PortMessageBuffer, overlapped));
}

struct Registration {
  uint32_t type;
  AsyncMessageCallback callback;
  uint64_t context;
  bool quick;
};

struct CompletionPortState {
  // The port, its completion port and the library entry points; exclusive
  // only while Initialize publishes them and Shutdown takes them away.
  std::shared_mutex portLock;
  HANDLE port = nullptr;
  HANDLE completionPort = nullptr;
  winemu::HMODULE library = nullptr;
  winemu::FilterConnectCommunicationPortFn connect = nullptr;
  winemu::FilterGetMessageFn getMessage = nullptr;
  winemu::FilterSendMessageFn sendMessage = nullptr;
  winemu::FilterReplyMessageFn replyMessage = nullptr;

  std::atomic<bool> shutdown{false};
  std::atomic<bool> portUp{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> lost{false};
  std::mutex lostLock;  // with lostSignal, for WaitForPortLost
  std::condition_variable lostSignal;
  std::atomic<LossHandler> lossHandler{nullptr};
  uint32_t cpuCount = 0;     // the processors the process may run on
  uint32_t readerCount = 0;  // the reads outstanding, and the most reader threads

  // The reader threads: one waits at idle; one that takes a message while
  // no other waits starts another, up to readerCount; an extra one idle for
  // the pool's idle wait ends.
  std::mutex readerLock;
  uint32_t readersWaiting = 0;  // under readerLock
  KernelComms::WorkerPool portConsumers{"KernelPortConsumerThread", 1,
                                        KernelComms::kHeldRequestPriority};  // under readerLock

  std::mutex queueLock;
  std::condition_variable queueSignal;
  // A queued copy, and whether its callbacks were all quick when it was
  // read (it is then dispatched in its turn: see `nextTurn`).
  struct QueuedMessage {
    std::shared_ptr<AsyncKernelMessage> message;
    bool inOrder = false;
  };
  std::deque<QueuedMessage> asyncQueue;
  bool queueStopping = false;
  // Messages queued or being dispatched, by a consumer or by a reader
  // (under queueLock): a reader dispatches a message itself only when none
  // is ahead of it, so at most one reader dispatches at a time and the
  // others are free for the requests the driver waits on.
  uint64_t asyncInFlight = 0;
  // A reader dispatches a message now (under queueLock); it began before
  // anything queued was queued.
  bool readerDispatching = false;
  // The turns of the messages whose callbacks are all quick (process,
  // image-load, network and pipe messages, copied onto one queue of the
  // translation), numbered in the order consumers took them from the queue
  // (from 1; under queueLock). Such a message waits on dispatchEnded until
  // the reader's dispatch and every turn before its own have ended, so
  // that its callbacks see it after those ahead of it, as a reader's own
  // dispatch does; the others are dispatched side by side as they come,
  // and do not hold these back. As each turn waits for the one before,
  // the turns end in their order: the last one ended is all there is to
  // know of them.
  uint64_t nextTurn = 1;
  uint64_t lastTurnEnded = 0;
  std::condition_variable dispatchEnded;
  // The queue's only drop: a full queue. Its consumers wait on a condition
  // variable, whose signal cannot fail, so no queued message is taken back.
  std::atomic<uint64_t> droppedFull{0};
  // The consumers, under queueLock: one waits at idle; a message queued
  // while none waits starts another, up to asyncBound; an extra one idle
  // for the pool's idle wait ends.
  uint32_t asyncWaiting = 0;
  uint32_t asyncBound = 0;
  KernelComms::WorkerPool asyncConsumers{"KernelAsyncMessageQueueConsumerThread", 1};
  // Copies a consumer has dispatched, for the readers' next bodies: a
  // 6 KB block is not taken from the heap and given back per message.
  std::mutex spareLock;
  std::vector<std::shared_ptr<AsyncKernelMessage>> spareMessages;  // under spareLock

  std::vector<std::unique_ptr<PortMessageBuffer>> buffers;

  std::shared_mutex registrationLock;
  std::vector<Registration> registrations;

  std::atomic<SuppressionCheck> suppression{nullptr};
  std::mutex lifecycleLock;  // serialises Initialize and Shutdown
  // The volume cache the port made (a cache installed by others is kept).
  std::shared_ptr<VolumeDeviceInfoCache> ownVolumeCache;
  bool volumeHandlerRegistered = false;
};

CompletionPortState& State() {
  static auto* state = new CompletionPortState;
  return *state;
}

void MarkLost() {
  CompletionPortState& state = State();
  {
    std::lock_guard guard(state.lostLock);
    state.lost = true;
    state.lostSignal.notify_all();
  }
  const LossHandler handler = state.lossHandler.load();
  if (handler != nullptr) handler();
}

uint32_t TypeOf(const uint8_t* body) {
  return wire::BodyAs<wire::BodyHead>(body, wire::kBodySize)->type;
}

// The tracking log of the system volume information folder: never reported.
bool IsTrackingLog(const uint8_t* body) {
  static constexpr char16_t kSuffix[] = u":\\system volume information\\tracking.log";
  constexpr size_t kSuffixLength = std::size(kSuffix) - 1;
  const char16_t* path = wire::BodyAs<wire::FileBody>(body, wire::kBodySize)->file_name;
  const size_t max = wire::kPathFieldChars;
  size_t length = 0;
  while (length < max && path[length] != 0) ++length;
  if (length < 40 || length - 1 != kSuffixLength) return false;
  for (size_t i = 0; i < kSuffixLength; ++i) {
    char16_t c = path[i + 1];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != kSuffix[i]) return false;
  }
  return true;
}

bool Arm(PortMessageBuffer* buffer) {
  CompletionPortState& state = State();
  std::shared_lock guard(state.portLock);
  if (state.getMessage == nullptr || state.port == nullptr) return false;
  buffer->overlapped = winemu::OVERLAPPED{};
  const winemu::HRESULT result = state.getMessage(
      state.port, reinterpret_cast<winemu::FILTER_MESSAGE_HEADER*>(buffer->message),
      wire::kMessageSize, &buffer->overlapped);
  TK_LOG(kLogTrace, "Message queued, result: 0x%X", static_cast<unsigned>(result));
  return result == winemu::HRESULT_FROM_WIN32(winemu::ERROR_IO_PENDING) || result >= 0;
}

// Answers a request that has no reply layout with an all-zero reply of the
// length the driver waits for.
void AnswerWithoutContext(const uint8_t* message) {
  const auto* header = wire::BodyAs<wire::KernelMessageHeader>(message, wire::kMessageSize);
  std::vector<uint8_t> reply(
      sizeof(wire::FilterReplyHeader) + std::min<uint32_t>(header->reply_length, wire::kBodySize),
      0);
  wire::BodyAs<wire::FilterReplyHeader>(reply.data(), reply.size())->message_id =
      header->message_id;
  winemu::HRESULT result = 0;
  (void)ReplyToDriver(reply.data(), static_cast<uint32_t>(reply.size()), &result);
}

uint32_t AsyncConsumer(void* context);

// A spare copy when one is kept, else a new one.
std::shared_ptr<AsyncKernelMessage> TakeSpare(CompletionPortState& state) {
  {
    std::lock_guard guard(state.spareLock);
    if (!state.spareMessages.empty()) {
      std::shared_ptr<AsyncKernelMessage> message = std::move(state.spareMessages.back());
      state.spareMessages.pop_back();
      return message;
    }
  }
  return std::make_shared<AsyncKernelMessage>();
}

// Keeps a dispatched copy for a later body, unless another holder has it
// or enough are kept.
void GiveBack(CompletionPortState& state, std::shared_ptr<AsyncKernelMessage>& message) {
  if (message == nullptr || message.use_count() != 1) return;
  std::lock_guard guard(state.spareLock);
  if (state.spareMessages.size() < kKeptSpareMessages) {
    state.spareMessages.push_back(std::move(message));
  }
}

bool Enqueue(const uint8_t* body, bool in_order) {
  CompletionPortState& state = State();
  const uint32_t type = TypeOf(body);
  std::shared_ptr<AsyncKernelMessage> message = TakeSpare(state);
  message->type = type;
  message->size = wire::kBodySize;
  message->data.assign(body, body + wire::kBodySize);
  const size_t limit =
      (type & wire::kTypePriorityBit) != 0 ? kAsyncQueuePriorityLimit : kAsyncQueueLimit;
  {
    std::lock_guard guard(state.queueLock);
    if (state.asyncQueue.size() < limit) {
      ++state.asyncInFlight;
      state.asyncQueue.push_back({std::move(message), in_order});
      state.queueSignal.notify_one();
      if (state.asyncQueue.size() > state.asyncWaiting && !state.queueStopping) {
        (void)state.asyncConsumers.StartOneLocked(&AsyncConsumer, nullptr);
      }
      return true;
    }
  }
  GiveBack(state, message);
  ++state.droppedFull;
  TK_LOG(kLogDebug, "Queue full for async message 0x%1x.", type);
  return false;
}

bool Takes(const Registration& registration, uint32_t type) {
  return (registration.type == kAnyType || registration.type == type) &&
         registration.callback != nullptr;
}

// Claims the dispatch of a message on its reader: true when no message is
// queued or being dispatched ahead of it (the caller then dispatches and
// calls EndReaderDispatch).
bool BeginReaderDispatch(CompletionPortState& state) {
  std::lock_guard guard(state.queueLock);
  if (state.asyncInFlight != 0) return false;
  state.asyncInFlight = 1;
  state.readerDispatching = true;
  return true;
}

void EndReaderDispatch(CompletionPortState& state) {
  {
    std::lock_guard guard(state.queueLock);
    --state.asyncInFlight;
    state.readerDispatching = false;
  }
  state.dispatchEnded.notify_all();
}

// A consumer has dispatched its message, in its turn `turn` (0: none).
void EndConsumerDispatch(CompletionPortState& state, uint64_t turn) {
  {
    std::lock_guard guard(state.queueLock);
    --state.asyncInFlight;
    if (turn == 0) return;
    state.lastTurnEnded = turn;
  }
  state.dispatchEnded.notify_all();
}

// Hands an asynchronous message to its callbacks: none takes it, no copy
// is made; all quick and nothing queued or dispatched ahead, this reader
// calls them itself with the body in its buffer; else a copy is queued.
void Dispatch(const uint8_t* body, uint32_t type) {
  CompletionPortState& state = State();
  bool quick = true;
  {
    std::shared_lock guard(state.registrationLock);
    bool taken = false;
    for (const Registration& registration : state.registrations) {
      if (!Takes(registration, type)) continue;
      taken = true;
      quick = quick && registration.quick;
    }
    if (!taken) return;
    if (quick && BeginReaderDispatch(state)) {
      for (const Registration& registration : state.registrations) {
        if (Takes(registration, type)) registration.callback(body, registration.context);
      }
      EndReaderDispatch(state);
      return;
    }
  }
  (void)Enqueue(body, /*in_order=*/quick);
}

void HandleMessage(PortMessageBuffer* buffer) {
  const uint64_t received = winemu::GetSystemTimeAsFileTime();
  CompletionPortState& state = State();
  const uint8_t* body = buffer->message + sizeof(wire::KernelMessageHeader);
  const uint32_t type = TypeOf(body);
  const SuppressionCheck check = state.suppression.load();
  const bool suppressed = check != nullptr && check(body);
  bool own_file = false;
  if ((type & wire::kTypeSyncBit) != 0) {
    bool allow_now = suppressed;
    if (!KernelComms::SyncKernelMessageManager::IsTypeReady(type)) {
      TK_LOG(kLogTrace, "SynMsgHandling not ready yet, drop msg, type = 0x%x", type);
      allow_now = true;
    }
    KernelComms::SyncReplyPtr context = KernelComms::CreateSyncReply(buffer->message, received);
    if (!context) {
      TK_LOG(kLogDebug, "Failed to allocate sync message context!");
      AnswerWithoutContext(buffer->message);
      return;
    }
    if (!allow_now && type == wire::SYNC_LOCAL_FILE && IsTrackingLog(body)) {
      allow_now = true;
      own_file = true;
    }
    if (!allow_now) {
      if (KernelComms::HandleSyncKernelMessage(body, context) != kStatusSuccess) {
        const NimboStatus status = KernelComms::AllowSyncMessage(context);
        if (status != kStatusSuccess) {
          TK_LOG(kLogError, "error calling AllowSyncMessage after SendToSyncKernelMsgManager: %s",
                 NimboStatusToString(status));
        }
      }
    } else if (KernelComms::AllowSyncMessage(context) != kStatusSuccess) {
      TK_LOG(kLogError, "error calling AllowSyncMessage in bAllowNow:");
    }
  }
  if (type == wire::ASYNC_LOCAL_FILE && !suppressed && IsTrackingLog(body)) own_file = true;
  if (!suppressed && !own_file) Dispatch(body, type);
}

uint32_t PortConsumer(void* context) {
  (void)context;
  // Woken by a message, it takes a processor at once (held_requests.h).
  (void)KernelComms::TakeHeldRequestSlice();
  CompletionPortState& state = State();
  if (state.getMessage == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidOrUnpermittedStateEncountered);
    return 0;
  }
  uint64_t redundant_since = 0;
  for (;;) {
    if (state.shutdown.load()) break;
    winemu::DWORD bytes = 0;
    winemu::ULONG_PTR key = 0;
    winemu::OVERLAPPED* overlapped = nullptr;
    bool extra = false;
    {
      std::lock_guard guard(state.readerLock);
      if (!state.shutdown.load() &&
          state.portConsumers.EndRedundantLocked(state.readersWaiting > 0, winemu::GetTickCount64(),
                                                 &redundant_since)) {
        return 0;  // an extra reader that another waiting one has made redundant
      }
      ++state.readersWaiting;
      extra = state.portConsumers.ExtraLocked();
    }
    const winemu::DWORD wait_ms =
        extra ? static_cast<winemu::DWORD>(KernelComms::WorkerPool::IdleWaitMs())
              : winemu::INFINITE;
    const bool ok =
        winemu::GetQueuedCompletionStatus(state.completionPort, &bytes, &key, &overlapped, wait_ms);
    const winemu::DWORD error = ok ? 0 : winemu::GetLastError();
    {
      std::lock_guard guard(state.readerLock);
      --state.readersWaiting;
      if (overlapped == nullptr && error == winemu::WAIT_TIMEOUT && !state.shutdown.load() &&
          state.portConsumers.EndIdleLocked()) {
        return 0;  // an extra reader idle for the whole wait
      }
      // A message in hand: while this reader works, another takes the next.
      if (overlapped != nullptr && state.readersWaiting == 0 && !state.shutdown.load()) {
        (void)state.portConsumers.StartOneLocked(&PortConsumer, nullptr);
      }
    }
    if (state.shutdown.load()) break;
    if (overlapped == nullptr) {
      if (!ok && error != winemu::WAIT_TIMEOUT) break;  // port closed
      continue;                                         // a wake-up packet
    }
    PortMessageBuffer* buffer = BufferOf(overlapped);
    if (!ok) {
      if (error == winemu::ERROR_INVALID_HANDLE) {
        // The driver went away: nothing more will come on this connection.
        MarkLost();
        continue;
      }
      (void)Arm(buffer);  // a failed or cancelled read is taken up again
      continue;
    }
    HandleMessage(buffer);
    if (!Arm(buffer)) MarkLost();
  }
  return 0;
}

uint32_t AsyncConsumer(void* /*context*/) {
  CompletionPortState& state = State();
  std::shared_ptr<AsyncKernelMessage> message;
  uint64_t redundant_since = 0;
  for (;;) {
    uint64_t turn = 0;
    {
      std::unique_lock guard(state.queueLock);
      if (!state.queueStopping && state.asyncQueue.empty() &&
          state.asyncConsumers.EndRedundantLocked(state.asyncWaiting > 0, winemu::GetTickCount64(),
                                                  &redundant_since)) {
        return 0;  // an extra consumer that another waiting one has made redundant
      }
      const auto ready = [&] { return state.queueStopping || !state.asyncQueue.empty(); };
      ++state.asyncWaiting;
      if (state.asyncConsumers.ExtraLocked()) {
        const bool woken = state.queueSignal.wait_for(
            guard, std::chrono::milliseconds(KernelComms::WorkerPool::IdleWaitMs()), ready);
        if (!woken && state.asyncConsumers.EndIdleLocked()) {
          --state.asyncWaiting;
          return 0;  // an extra consumer idle for the whole wait
        }
      } else {
        state.queueSignal.wait(guard, ready);
      }
      --state.asyncWaiting;
      if (state.asyncQueue.empty() && !state.queueStopping) continue;
      if (state.asyncQueue.empty()) return 0;  // stopping, everything dispatched
      CompletionPortState::QueuedMessage queued = std::move(state.asyncQueue.front());
      state.asyncQueue.pop_front();
      message = std::move(queued.message);
      if (queued.inOrder) {
        turn = state.nextTurn++;
        state.dispatchEnded.wait(
            guard, [&] { return !state.readerDispatching && state.lastTurnEnded + 1 == turn; });
      }
    }
    if (message->data.empty()) {
      EndConsumerDispatch(state, turn);
      TK_TRACE_CLEANUP(kStatusInvalidParameter);
      continue;
    }
    {
      std::shared_lock guard(state.registrationLock);
      for (const Registration& registration : state.registrations) {
        if (Takes(registration, message->type)) {
          registration.callback(message->data.data(), registration.context);
        }
      }
    }
    EndConsumerDispatch(state, turn);
    GiveBack(state, message);
  }
}

// The first thread of a pool; kStatusFailureInAnExternalSoftwareComponent
// when it cannot start. REQUIRES: the pool's lock.
NimboStatus StartFirstLocked(KernelComms::WorkerPool& pool, ThreadRoutine routine) {
  if (pool.live() != 0 || pool.StartOneLocked(routine, nullptr)) return kStatusSuccess;
  TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent, 8);
  return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
}

void UnloadLibraryLocked(CompletionPortState& state) {
  if (state.library != nullptr) (void)winemu::FreeLibrary(state.library);
  state.library = nullptr;
  state.connect = nullptr;
  state.getMessage = nullptr;
  state.sendMessage = nullptr;
  state.replyMessage = nullptr;
}

NimboStatus InitializeLocked() {
  CompletionPortState& state = State();
  state.shutdown = false;
  state.lost = false;
  {
    std::lock_guard guard(state.queueLock);
    state.queueStopping = false;
  }
  KernelComms::ClearSwitches();
  state.cpuCount = UsableProcessorCount();
  state.readerCount = std::min(2 * state.cpuCount, kMaxReaders);
  if (!VolumeDeviceInfoCache::Instance()) {
    auto cache = std::make_shared<VolumeDeviceInfoCache>();
    TK_RETURN_IF_ERROR(cache->Refresh());
    VolumeDeviceInfoCache::SetInstance(cache);
    state.ownVolumeCache = std::move(cache);
  }
  TK_RETURN_IF_ERROR(KernelComms::SyncKernelMessageManager::Initialize());
  TK_RETURN_IF_ERROR(LoadFilterLibrary());
  state.asyncBound = std::min(state.cpuCount, kMaxAsyncConsumers);
  {
    std::lock_guard guard(state.queueLock);
    state.asyncConsumers.SetBound(state.asyncBound);
    TK_RETURN_IF_ERROR(StartFirstLocked(state.asyncConsumers, &AsyncConsumer));
  }
  {
    std::unique_lock guard(state.portLock);
    const wire::PortConnectContext context{};
    const winemu::HRESULT result =
        state.connect(u"\\NetTx64Port", 0, &context, sizeof context, nullptr, &state.port);
    if (result < 0) {
      state.port = nullptr;
      TK_LOG(kLogDebug, "Completion Port failed to be created with HR %d", result);
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    state.completionPort =
        winemu::CreateIoCompletionPort(state.port, nullptr, 0, state.readerCount);
    if (state.completionPort == nullptr) {
      TK_LOG(kLogDebug, "Completion Port failed to be created with HR %d",
             winemu::HRESULT_FROM_WIN32(winemu::GetLastError()));
      return kStatusFailureInAnExternalSoftwareComponent;
    }
  }
  {
    std::lock_guard guard(state.readerLock);
    state.portConsumers.SetBound(state.readerCount);
    TK_RETURN_IF_ERROR(StartFirstLocked(state.portConsumers, &PortConsumer));
  }
  for (uint32_t j = 0; j < state.readerCount; ++j) {
    auto buffer = std::make_unique<PortMessageBuffer>();  // zero-filled
    TK_LOG(kLogTrace, "Allocate overlapped memory structure. 0x%p", buffer.get());
    (void)Arm(buffer.get());
    state.buffers.push_back(std::move(buffer));
  }
  TK_RETURN_IF_ERROR(
      Kernel::SubscribeKind(Kernel::kEntryVolume, &VolumeDeviceHandler::OnVolumeMessage, 0));
  state.volumeHandlerRegistered = true;
  TK_RETURN_IF_ERROR(KernelComms::SendCommand(KernelComms::StartVolumeDeviceEvents));
  const NimboStatus volumes = VolumeDeviceHandler::LoadVolumeDevices();
  if (volumes != kStatusSuccess) {
    TK_LOG(kLogTrace, "Query volume devices failed: %s \n\n\n", NimboStatusToString(volumes));
  }
  TK_RETURN_IF_ERROR(KernelComms::SendCommand(KernelComms::StartProcessEvents));
  TK_RETURN_IF_ERROR(KernelComms::SendProcessTrustForAllProcesses());
  // The driver's queries of idle TCP connections; registered once, it
  // survives reconnects as every registration does.
  TCPWatcher::EnsureRegistered();
  state.portUp = true;
  state.connected = true;
  TK_LOG(kLogTrace, "Completion port up and running \n\n\n");
  return kStatusSuccess;
}

void ShutdownLocked(bool keep_sync_handlers) {
  CompletionPortState& state = State();
  TK_LOG(kLogTrace, "Shutting down Completion port communications");
  state.shutdown = true;
  state.connected = false;
  {
    std::shared_lock guard(state.portLock);
    if (state.port != nullptr) (void)winemu::CancelIoEx(state.port, nullptr);
  }
  if (state.volumeHandlerRegistered) {
    Kernel::UnsubscribeKind(Kernel::kEntryVolume, &VolumeDeviceHandler::OnVolumeMessage, 0);
    state.volumeHandlerRegistered = false;
  }
  TK_LOG(kLogDebug, "Setting Shutdown Event.");
  {
    std::lock_guard guard(state.queueLock);
    state.queueStopping = true;
    state.queueSignal.notify_all();
  }
  std::vector<std::unique_ptr<Thread>> readers;
  {
    std::lock_guard guard(state.readerLock);
    readers = state.portConsumers.TakeAllLocked();
  }
  if (state.completionPort != nullptr) {
    for (size_t i = 0; i < readers.size(); ++i) {
      (void)winemu::PostQueuedCompletionStatus(state.completionPort, 0, 0, nullptr);
    }
  }
  TK_LOG(kLogDebug, "Joining Port Consumer threads.");
  KernelComms::WorkerPool::JoinAll(std::move(readers));
  std::vector<std::unique_ptr<Thread>> consumers;
  {
    std::lock_guard guard(state.queueLock);
    consumers = state.asyncConsumers.TakeAllLocked();
  }
  TK_LOG(kLogDebug, "Joining Async Queue Consumer threads.");
  KernelComms::WorkerPool::JoinAll(std::move(consumers));
  if (!keep_sync_handlers) KernelComms::SyncKernelMessageManager::Destroy();
  // Where the held creations' waits went since the last stop.
  const std::string spans =
      KernelComms::DescribeProcessReplySpans(KernelComms::TakeProcessReplySpans());
  if (!spans.empty()) TK_LOG(kLogNotice, "%s", spans.c_str());
  {
    std::lock_guard guard(state.queueLock);
    while (!state.asyncQueue.empty()) {
      TK_LOG(kLogDebug, "Deleting Kernel Message");
      state.asyncQueue.pop_front();
      --state.asyncInFlight;
    }
  }
  {
    std::unique_lock guard(state.portLock);
    if (state.completionPort != nullptr) (void)winemu::CloseHandle(state.completionPort);
    if (state.port != nullptr) (void)winemu::CloseHandle(state.port);
    state.completionPort = nullptr;
    state.port = nullptr;
    UnloadLibraryLocked(state);
  }
  while (!state.buffers.empty()) {
    TK_LOG(kLogDebug, "Freeing overlapped memory structure.");
    state.buffers.pop_back();
  }
  KernelComms::ClearSwitches();
  if (state.ownVolumeCache) {
    if (VolumeDeviceInfoCache::Instance() == state.ownVolumeCache) {
      VolumeDeviceInfoCache::SetInstance(nullptr);
    }
    state.ownVolumeCache.reset();
  }
}

}  // namespace

NimboStatus Initialize() {
  CompletionPortState& state = State();
  std::lock_guard guard(state.lifecycleLock);
  const NimboStatus status = InitializeLocked();
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    ShutdownLocked(/*keep_sync_handlers=*/true);
  }
  return status;
}

void Shutdown(bool keep_sync_handlers) {
  CompletionPortState& state = State();
  std::lock_guard guard(state.lifecycleLock);
  ShutdownLocked(keep_sync_handlers);
}

NimboStatus RegisterCallback(uint32_t type, AsyncMessageCallback callback, uint64_t context,
                             bool quick) {
  if (type == 0 || callback == nullptr) return TK_FAIL(kStatusInvalidInput);
  CompletionPortState& state = State();
  std::unique_lock guard(state.registrationLock);
  state.registrations.push_back({type, callback, context, quick});
  return kStatusSuccess;
}

void UnregisterCallback(uint32_t type, AsyncMessageCallback callback) {
  CompletionPortState& state = State();
  std::unique_lock guard(state.registrationLock);
  auto it =
      std::find_if(state.registrations.begin(), state.registrations.end(),
                   [&](const Registration& r) { return r.type == type && r.callback == callback; });
  if (it != state.registrations.end()) state.registrations.erase(it);
}

void UnregisterCallback(uint32_t type, AsyncMessageCallback callback, uint64_t context) {
  CompletionPortState& state = State();
  std::unique_lock guard(state.registrationLock);
  auto it = std::find_if(state.registrations.begin(), state.registrations.end(),
                         [&](const Registration& r) {
                           return r.type == type && r.callback == callback && r.context == context;
                         });
  if (it != state.registrations.end()) state.registrations.erase(it);
}

NimboStatus LoadFilterLibrary() {
  CompletionPortState& state = State();
  std::unique_lock guard(state.portLock);
  if (state.library == nullptr) state.library = winemu::LoadLibraryW(u"FltLib.dll");
  if (state.library != nullptr) {
    auto resolve = [&](auto& slot, const char* name) {
      if (slot == nullptr) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            winemu::GetProcAddress(state.library, name));
      }
      return slot != nullptr;
    };
    if (resolve(state.connect, "FilterConnectCommunicationPort") &&
        resolve(state.getMessage, "FilterGetMessage") &&
        resolve(state.sendMessage, "FilterSendMessage") &&
        resolve(state.replyMessage, "FilterReplyMessage")) {
      return kStatusSuccess;
    }
  }
  UnloadLibraryLocked(state);
  return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
}

bool PortUp() { return State().portUp.load(); }
bool Connected() { return State().connected.load(); }
bool PortLost() { return State().lost.load(); }

bool WaitForPortLost(std::chrono::milliseconds timeout) {
  CompletionPortState& state = State();
  std::unique_lock guard(state.lostLock);
  return state.lostSignal.wait_for(guard, timeout, [&] { return state.lost.load(); });
}

void SetLossHandler(LossHandler handler) { State().lossHandler.store(handler); }

bool ReplyToDriver(void* record, uint32_t size, winemu::HRESULT* result) {
  CompletionPortState& state = State();
  std::shared_lock guard(state.portLock);
  if (state.replyMessage == nullptr || state.port == nullptr) return false;
  *result = state.replyMessage(state.port, static_cast<winemu::FILTER_REPLY_HEADER*>(record), size);
  return true;
}

bool SendToDriver(void* buffer, uint32_t size, winemu::HRESULT* result) {
  CompletionPortState& state = State();
  std::shared_lock guard(state.portLock);
  if (state.sendMessage == nullptr || state.port == nullptr) return false;
  winemu::DWORD returned = 0;
  *result = state.sendMessage(state.port, buffer, size, nullptr, 0, &returned);
  return true;
}

void SetSuppressionCheck(SuppressionCheck check) { State().suppression.store(check); }

size_t AsyncQueueSize() {
  CompletionPortState& state = State();
  std::lock_guard guard(state.queueLock);
  return state.asyncQueue.size();
}

uint64_t DroppedFull() { return State().droppedFull.load(); }
// A seam only tests drive: they size their loads by it.
uint32_t ReaderCount() { return State().readerCount; }

// A seam only tests and the benchmark drive: they size their loads by it.
uint32_t AsyncConsumerCount() {
  CompletionPortState& state = State();
  std::lock_guard guard(state.lifecycleLock);
  return state.asyncBound;
}

// A seam only tests drive: they wait for the dispatch to drain.
uint64_t AsyncInFlightForTesting() {
  CompletionPortState& state = State();
  std::lock_guard guard(state.queueLock);
  return state.asyncInFlight;
}

// A seam only tests drive: they queue bodies as a reader would.
bool QueueAsyncMessageForTesting(const uint8_t* body) { return Enqueue(body, /*in_order=*/false); }

// A seam only tests drive: they end the reads to see each reader arm its read again.
bool CancelReadsForTesting() {
  CompletionPortState& state = State();
  std::shared_lock guard(state.portLock);
  return state.port != nullptr && winemu::CancelIoEx(state.port, nullptr);
}

}  // namespace CompletionPort
