// Fuzz target of the driver's messages as the service reads them: the
// first byte picks the message type (from the types the driver sends, or,
// past them, the type the body itself holds), bit 7 of the second whether
// the message carries the current time (so that the synchronous manager
// decides it rather than letting it pass as stale); the rest is the body,
// cut or padded with zeros to the driver's fixed body size. The body goes
// the service's ways: a synchronous request through the synchronous
// manager (a process creation is decided on the calling thread by the
// quick "events" handler) and the "events" pre-callback, an asynchronous
// one through the asynchronous callback; every queue entry it makes is
// built into its event by the builder of its kind, and the event is
// written out as its document and its rule document, as the events queue
// and the rules engine read it. The manager's workers and the cron are
// stopped when the program exits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/time/cron.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/sync_reply.h"
#include "driverlink/translation/file_events.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/network_events.h"
#include "driverlink/translation/process_events.h"
#include "driverlink/translation/volume_events.h"
#include "fuzz/fuzz_support.h"
#include "winemu/base/clock.h"

namespace {

using tkfuzz::Check;

constexpr uint32_t kTypes[] = {
    wire::ASYNC_LOCAL_FILE,
    wire::ASYNC_PROCESS,
    wire::ASYNC_THREAD,
    wire::ASYNC_VOLUME_CHANGE,
    wire::ASYNC_PROCESS_HANDLE,
    wire::ASYNC_REGISTRY,
    wire::ASYNC_IMAGE_LOAD,
    wire::ASYNC_NETWORK,
    wire::ASYNC_FILE_CONTENT_READY,
    wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST,
    wire::ASYNC_PIPE,
    wire::ASYNC_DEVICE_CONTROL_BLOCKED,
    wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED,
    wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED,
    wire::SYNC_LOCAL_FILE,
    wire::SYNC_PROCESS,
    wire::SYNC_THREAD,
    wire::SYNC_MBR_CHANGE,
    wire::SYNC_REMOTE_SMB_FILE,
};

// The builders the events feature installs, and the built-in ones, by kind.
Kernel::Builder BuilderOf(uint32_t kind) {
  switch (kind) {
    case Kernel::kEntryFile:
      return &Kernel::FileEntryBuilder;
    case Kernel::kEntryRegistry:
      return &Kernel::RegistryEntryBuilder;
    case Kernel::kEntryPipe:
      return &Kernel::PipeEntryBuilder;
    case Kernel::kEntryNetwork:
      return &Kernel::BuildNetworkEntry;
    case Kernel::kEntryImageLoad:
      return &Kernel::BuildImageLoadEntry;
    case Kernel::kEntryVolume:
      return &Kernel::BuildVolumeEvent;
    case Kernel::kEntryDeviceArrival:
    case Kernel::kEntryDeviceRemoval:
      return &Kernel::BuildDeviceEvent;
    default:
      return nullptr;
  }
}

// The event written out as the queue and the rules engine read it.
void WriteOut(const std::shared_ptr<Event>& event) {
  if (!event) return;
  std::string json;
  (void)event->ToJson(json, false, true, true);
  std::shared_ptr<TyqLib::RuleEvent> rule;
  (void)event->ToRuleDocument(rule);
}

struct Service {
  Kernel::KernelMessageContext context;
  KernelComms::HandlerId process_handler{};
};

Service& TheService() {
  static Service* const service = [] {
    (void)tkfuzz::ScratchSandbox();
    auto* made = new Service();
    // The manager's time-out sweeper is a job of the process's cron.
    Check(Cron::Initialize() == kStatusSuccess);
    Check(Cron::GetInstance()->Start() == kStatusSuccess);
    Check(KernelComms::SyncKernelMessageManager::Initialize() == kStatusSuccess);
    KernelComms::SyncHandlerDescription description;
    description.type = wire::SYNC_PROCESS;
    description.context = &made->context;
    description.preCallback = &Kernel::OnSyncMessage;
    description.enabled = true;
    description.name = "events";
    description.quick = true;
    Check(KernelComms::SyncKernelMessageManager::RegisterHandler(
              wire::SYNC_PROCESS, &description, &made->process_handler) == kStatusSuccess);
    for (uint32_t kind = Kernel::kEntryFile; kind <= Kernel::kEntryPipe; ++kind) {
      if (kind != Kernel::kEntryProcess) Kernel::SetBuilder(kind, BuilderOf(kind));
    }
    // The manager's workers and the cron are stopped before the program's
    // statics go, as the service stops them at its shutdown.
    std::atexit([] {
      (void)KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS,
                                                                     TheService().process_handler);
      KernelComms::SyncKernelMessageManager::Destroy();
      Cron::Teardown();
    });
    return made;
  }();
  return *service;
}

void BuildQueued(Kernel::KernelMessageContext& context) {
  std::shared_ptr<Kernel::KernelQueueEntry> entry;
  while (context.queue.TryPop(entry)) {
    std::shared_ptr<Event> event;
    if (entry->record) {
      Kernel::CompleteSynchronousBuild(*entry->record);
      event = entry->record;
    } else if (entry->kind == Kernel::kEntryProcess) {
      // The process builder's input is the whole body again.
      wire::ProcessBody body{};
      if (entry->payload.size() == sizeof body - sizeof(wire::BodyHead)) {
        std::memcpy(reinterpret_cast<uint8_t*>(&body) + sizeof(wire::BodyHead),
                    entry->payload.data(), entry->payload.size());
        std::shared_ptr<ProcessEvent> process;
        if (Kernel::BuildProcessEvent(entry->kernelTime, &body, process, false) == 0) {
          event = process;
        }
      }
    } else if (const Kernel::Builder builder = BuilderOf(entry->kind)) {
      const size_t expected = Kernel::PayloadSize(entry->kind);
      Check(expected == 0 || entry->payload.size() == expected);
      (void)builder(*entry, event);
    }
    WriteOut(event);
    entry.reset();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Service& service = TheService();
  tkfuzz::Input input(data, size);
  const uint8_t pick = input.Byte();
  const uint8_t flags = input.Byte();
  std::vector<uint8_t> message(wire::kMessageSize, 0);
  const std::string rest = input.Bytes(wire::kBodySize);
  uint8_t* body = message.data() + sizeof(wire::KernelMessageHeader);
  std::memcpy(body, rest.data(), rest.size());
  auto* head = wire::BodyAs<wire::BodyHead>(body, wire::kBodySize);
  if (pick < std::size(kTypes)) head->type = kTypes[pick];
  if ((flags & 0x80) != 0) head->time_stamp = winemu::GetSystemTimeAsFileTime();
  auto* header = wire::BodyAs<wire::KernelMessageHeader>(message.data(), message.size());
  header->message_id = 1;

  const uint32_t type = head->type;
  if ((type & wire::kTypeSyncBit) != 0) {
    // As the port reader hands it over: its reply context, then the
    // manager (which answers "allow" for what it cannot handle).
    const KernelComms::SyncReplyPtr reply = KernelComms::CreateSyncReply(message.data());
    if (reply) {
      const NimboStatus status = KernelComms::HandleSyncKernelMessage(body, reply);
      if (status != kStatusSuccess) (void)KernelComms::AllowSyncMessage(reply);
    }
    KernelComms::SyncMessageArgs args;
    args.message = body;
    std::shared_ptr<void> proceed;
    args.proceedEvent = &proceed;
    (void)Kernel::OnSyncMessage(&service.context, &args, nullptr);
    Check(args.verdict == 1);
  } else {
    Kernel::OnAsyncMessage(body, reinterpret_cast<uint64_t>(&service.context));
  }
  BuildQueued(service.context);
  // A new process's paths are kept per process: forget them, so that
  // inputs do not fill one another's sets.
  service.context.modifiedPaths.Forget(
      wire::BodyAs<wire::FileBody>(body, wire::kBodySize)->process_id);
  return 0;
}
