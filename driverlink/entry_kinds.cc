// The subscriptions by kind, over the completion port's one table.
#include "driverlink/entry_kinds.h"

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging/logging.h"
#include "driverlink/completion_port.h"

namespace Kernel {
namespace {

// The asynchronous message of each kind that has one of its own.
constexpr struct {
  KernelQueueEntryKind kind;
  uint32_t type;
} kMessageTypes[] = {
    {kEntryProcess, wire::ASYNC_PROCESS},
    {kEntryFile, wire::ASYNC_LOCAL_FILE},
    {kEntryRegistry, wire::ASYNC_REGISTRY},
    {kEntryImageLoad, wire::ASYNC_IMAGE_LOAD},
    {kEntryNetwork, wire::ASYNC_NETWORK},
    {kEntryVolume, wire::ASYNC_VOLUME_CHANGE},
    {kEntryPipe, wire::ASYNC_PIPE},
    {kEntryProcessHandle, wire::ASYNC_PROCESS_HANDLE},
    {kEntryConnectionQuery, wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST},
    {kEntryDeviceBlocked, wire::ASYNC_DEVICE_CONTROL_BLOCKED},
    {kEntryRawDumpCompleted, wire::ASYNC_RAW_MEMORY_DUMP_COMPLETED},
    {kEntryLiveDumpCompleted, wire::ASYNC_KERNEL_LIVE_DUMP_COMPLETED},
};

}  // namespace

uint32_t MessageTypeOf(KernelQueueEntryKind kind) {
  for (const auto& row : kMessageTypes) {
    if (row.kind == kind) return row.type;
  }
  return 0;
}

NimboStatus SubscribeKind(KernelQueueEntryKind kind, EntryCallback callback, uint64_t context,
                          bool quick) {
  const uint32_t type = MessageTypeOf(kind);
  if (type == 0 || callback == nullptr) return TK_FAIL(kStatusInvalidParameter);
  TK_RETURN_IF_ERROR(CompletionPort::RegisterCallback(type, callback, context, quick));
  return kStatusSuccess;
}

void UnsubscribeKind(KernelQueueEntryKind kind, EntryCallback callback, uint64_t context) {
  const uint32_t type = MessageTypeOf(kind);
  if (type == 0) return;
  CompletionPort::UnregisterCallback(type, callback, context);
}

}  // namespace Kernel
