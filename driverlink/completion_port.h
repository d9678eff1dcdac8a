// CompletionPort: the service end of the driver's communication port
// "\NetTx64Port". It loads the filter library by name ("FltLib.dll"),
// connects with an all-zero connection context, keeps 2 reads per processor
// (kMaxReaders at most) outstanding on an I/O completion port and runs two
// pools of threads (processors: those the process may run on):
// "KernelPortConsumerThread" (one per read) takes each completed read
// (the reader that waits reads the port itself: the message is received
// straight into its buffer, with no thread between), hands a synchronous
// request to the synchronous message manager (which decides a process
// creation with only quick handlers right there; otherwise it is queued,
// or answered "allow" at once), copies every message that is not
// suppressed and that a registration takes into the bounded asynchronous
// queue (1024 places, 4 more for priority messages) and re-arms the read;
// "KernelAsyncMessageQueueConsumerThread" (1 per processor, kMaxAsyncConsumers at most) calls every
// callback registered for the message's type (0xFFFFFFFF: every type) with the one shared copy of
// the body; a message whose callbacks are all quick is dispatched by its reader instead, while
// nothing is queued or being dispatched ahead of it: one reader at a time, so that the others
// stay free for the requests the driver waits on, and a message read while it dispatches is
// queued and dispatched after it. Queued messages whose callbacks are all quick are dispatched one
// at a time, each once every such message taken before it is done (the driver's order); the
// others side by side.
//
// A reader re-arms after a failed or cancelled read and after a message it
// cannot answer (which it answers with an all-zero reply), so reporting
// never stops for good while connected. A read that fails because the
// driver went away marks the port lost (PortLost); the kernel feature then
// reconnects at its next configuration.
//
// Callers: the kernel feature (Initialize/Shutdown under its device lock),
// features that subscribe (RegisterCallback/UnregisterCallback), the reply
// senders and the command layer (ReplyToDriver/SendToDriver).
// Thread-safety: every call from any thread. Dispatch holds the
// registration lock shared: a callback must not register or unregister.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/status.h"
#include "winemu/base/errors.h"

namespace CompletionPort {

using AsyncMessageCallback = void (*)(const uint8_t* body, uint64_t context);

// A driver message as the asynchronous callbacks see it: one shared copy of
// the 6072-byte body.
struct AsyncKernelMessage {
  uint32_t type = 0;
  uint32_t size = 0;
  std::vector<uint8_t> data;
  uint64_t reserved[2] = {0, 0};
};

inline constexpr uint32_t kAnyType = 0xFFFFFFFF;
inline constexpr size_t kAsyncQueueLimit = 1024;
inline constexpr size_t kAsyncQueuePriorityLimit = 1028;
// The dispatched copies kept for the next bodies (a burst's working set of
// the four consumers and readers, 48 KB).
inline constexpr size_t kKeptSpareMessages = 8;
// A reader's work is a copy and a hand-over, a callback's a translation:
// four of each keep up with a burst of the whole machine, where 2 and 1 per
// processor of a large machine were dozens of threads that wait at idle.
inline constexpr uint32_t kMaxReaders = 4;
inline constexpr uint32_t kMaxAsyncConsumers = 4;

// Connects and starts everything; on any failure it shuts down what was
// started and returns the failure (kStatusFailureInAnExternalSoftwareComponent for a library or
// connection failure).
[[nodiscard]] NimboStatus Initialize();
// Stops the threads and releases everything; safe when partly initialised
// and when called twice. Registrations of other features survive; the
// synchronous handlers too when `keep_sync_handlers` (a disconnect that a
// reconnect may follow), else the synchronous manager ends with its
// handlers (the feature's stop).
void Shutdown(bool keep_sync_handlers = false);

// 0, or kStatusInvalidInput for type 0 or a null callback. No duplicate check.
// A `quick` callback waits on nothing and reads no file: a message whose
// registrations are all quick is dispatched by the reader that read it,
// from its own buffer (no copy, no hand-off to a consumer), unless
// messages queued or being dispatched (by a consumer or another reader)
// are ahead of it: it is queued behind them then, and a consumer that
// takes it waits for a reader's dispatch ahead of it, so the order stays
// the driver's.
[[nodiscard]] NimboStatus RegisterCallback(uint32_t type, AsyncMessageCallback callback,
                                           uint64_t context, bool quick = false);
// Removes the first registration with this type and callback (and context,
// in the second form); returns once no call of it runs.
void UnregisterCallback(uint32_t type, AsyncMessageCallback callback);
void UnregisterCallback(uint32_t type, AsyncMessageCallback callback, uint64_t context);

// LoadLibraryW("FltLib.dll") and the four entry points; kStatusFailureInAnExternalSoftwareComponent
// (library unloaded) when any is missing.
[[nodiscard]] NimboStatus LoadFilterLibrary();

// 1 once Initialize completed; Shutdown does not clear it.
bool PortUp();
// True while connected.
bool Connected();
// True once a read failed because the driver went away.
bool PortLost();
// Waits up to `timeout` for PortLost; its value at the end.
bool WaitForPortLost(std::chrono::milliseconds timeout);
// Called each time a read marks the port lost (after PortLost holds and its
// waiters were woken), on that reader's thread with no lock of the port
// held, so that a watch needs no thread of its own to notice the loss; the
// handler must not block (it may start a thread). nullptr for none.
using LossHandler = void (*)();
void SetLossHandler(LossHandler handler);
// Hands a reply record to FilterReplyMessage; false when the port or the
// entry point is not there (*result untouched).
bool ReplyToDriver(void* record, uint32_t size, winemu::HRESULT* result);
// Hands a command buffer to FilterSendMessage; false when not loaded.
bool SendToDriver(void* buffer, uint32_t size, winemu::HRESULT* result);

// The suppression test of the events feature (null: nothing is suppressed).
using SuppressionCheck = bool (*)(const uint8_t* body);
void SetSuppressionCheck(SuppressionCheck check);

// For the host metrics: messages waiting in the asynchronous queue and the
// messages a full queue dropped (its only drop).
size_t AsyncQueueSize();
uint64_t DroppedFull();
// The number of readers (2 per processor, kMaxReaders at most).
uint32_t ReaderCount();
// The number of asynchronous consumers (1 per processor,
// kMaxAsyncConsumers at most).
uint32_t AsyncConsumerCount();

// Messages queued or being dispatched, by a consumer or a reader (for
// tests of the dispatch order).
uint64_t AsyncInFlightForTesting();
// Queues a copy of a body as a port reader does (for tests of the queue
// bounds and the benchmark); false when it was dropped.
bool QueueAsyncMessageForTesting(const uint8_t* body);
// Cancels every outstanding read (CancelIoEx); false when none was pending.
bool CancelReadsForTesting();

}  // namespace CompletionPort
