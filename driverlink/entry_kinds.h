// The kinds of driver report the service reads, and the one way a source or
// a feature subscribes to them: by its kind (KernelQueueEntryKind), never by
// the driver's message code. Each kind names one asynchronous driver
// message; the subscription enters the callback in the completion port's
// table for that message only, so a subscriber of one kind never sees the
// messages of another. Nothing else registers with the port for these
// messages.
//
// Callers: the kernel-message translation (the events queue), the volume
// table, the TCP watcher, the handle-access reports, malware protection's
// file changes, device control's blocked devices, the memory-dump action,
// and benchmarks.
// Thread-safety: as CompletionPort's registration (any thread; a callback
// must not subscribe or unsubscribe).
#pragma once

#include <cstdint>

#include "core/status.h"

namespace Kernel {

enum KernelQueueEntryKind : uint32_t {
  kEntryNone = 0,
  kEntryProcess = 1,
  kEntryFile = 2,
  kEntryRegistry = 3,
  kEntryImageLoad = 4,
  kEntryNetwork = 5,
  kEntryVolume = 6,
  kEntryDeviceArrival = 7,
  kEntryDeviceRemoval = 8,
  kEntryPipe = 9,
  // Reports that no record is built from: a handle opened to a process, the
  // driver's question for the TCP connections that closed, a device open the
  // driver blocked, and the completions of a raw memory dump and of a kernel
  // live dump.
  kEntryProcessHandle = 10,
  kEntryConnectionQuery = 11,
  kEntryDeviceBlocked = 12,
  kEntryRawDumpCompleted = 13,
  kEntryLiveDumpCompleted = 14,
};

// The body of a driver message of the subscribed kind, and the context the
// subscriber gave.
using EntryCallback = void (*)(const uint8_t* body, uint64_t context);

// The driver's asynchronous message code of a kind; 0 for a kind without a
// message of its own (none, the device kinds).
uint32_t MessageTypeOf(KernelQueueEntryKind kind);

// Calls `callback` with every message of `kind` from now on. 0;
// kStatusInvalidParameter for a kind without a message of its own or a
// null callback. No duplicate check. A `quick` callback waits on nothing
// and reads no file (it takes what it needs of the body and hands it on):
// the port reader calls it itself (CompletionPort::RegisterCallback).
[[nodiscard]] NimboStatus SubscribeKind(KernelQueueEntryKind kind, EntryCallback callback,
                                        uint64_t context, bool quick = false);
// Withdraws the first subscription of this kind, callback and context;
// returns once no call of it runs.
void UnsubscribeKind(KernelQueueEntryKind kind, EntryCallback callback, uint64_t context);

}  // namespace Kernel
