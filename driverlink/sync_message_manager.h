// SyncKernelMessageManager: answers the driver's synchronous requests (a
// local file change 0x90000001, a process creation or image/driver load
// 0x90000002, a thread creation 0x90000003, a boot-record write
// 0x900000A4). The port readers hand each request here; it is queued per
// kind and answered by "KernelSyncMessageThread" workers (started on
// demand up to the kind's limit: a request queued while no worker waits
// starts one; a worker idle for 5 s ends, so an idle host keeps none) after
// the pre-callbacks that features registered for the kind ("events"
// handlers first) have decided. Every request is answered exactly once: with the
// handlers' verdict in time, or "allow" from the time-out sweeper (a cron
// job, once a second), or "allow" when it cannot be handled at all (the
// reply context answers by itself when it is dropped).
//
// A process creation whose enabled handlers are all quick (they wait on
// nothing outside the service: no user, no rules engine, no disk beyond
// their own reads) needs no worker: it is decided on the port reader that
// read it, with the same time limit, sweeper and single answer, and the
// driver is answered without a thread hand-off. A handler that may wait
// can say so per request instead (`answerAtHand`): a creation for which
// every handler that is not quick has its answer at hand is decided on the
// reader too, any other goes to a worker.
//
// Callers: CompletionPort creates and destroys the one manager; features
// register, enable and remove handlers from their own threads; the kernel
// feature's pre-shutdown sets it stopping.
// Thread-safety: every call from any thread. No callback runs under a lock
// of the manager; removing a handler waits until no call of it runs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/status.h"
#include "driverlink/sync_reply.h"

namespace KernelComms {

using HandlerId = std::array<uint8_t, 16>;

// The block a pre-callback receives; one per traversal, shared by every
// pre-callback of it. verdict: 1 allow, 0 block, negative: allow with the
// access mask in its low 31 bits; it starts at 0 and is not reset between
// callbacks.
struct SyncMessageArgs {
  const uint8_t* message = nullptr;  // the 6072-byte body
  int32_t verdict = 0;
  // A process request's proceed slot: a pre-callback may store a wait the
  // manager then waits on (up to the kind's time limit) before it answers.
  std::shared_ptr<void>* proceedEvent = nullptr;
  // A process creation's work for after its answer: a pre-callback adds
  // what only its event needs (a hand-off to another thread, enrichment),
  // so that nothing wakes another thread while the exec waits. The manager
  // runs it once the request is answered (also when the sweeper answered
  // it), on the same thread. Null where the request offers none: the
  // pre-callback then does the work at once.
  std::vector<std::function<void()>>* afterAnswer = nullptr;
};

using SyncPreCallback = NimboStatus (*)(void* context, SyncMessageArgs* args, void** out);
using SyncPostCallback = void (*)(void* context, SyncMessageArgs* args, void* out);
// For a handler that is not quick: true when, for this creation (`message`
// is its body), the pre-callback's answer is at hand and it will wait on
// nothing (what it needs is known already). Called on the port reader
// before the pre-callbacks, with the handler entered; it waits on nothing
// itself. A wrong "true" costs only the reader's time: the pre-callback
// still decides.
using SyncAnswerAtHand = bool (*)(void* context, const uint8_t* message);

struct SyncHandlerDescription {
  uint32_t type = 0;
  void* context = nullptr;
  SyncPreCallback preCallback = nullptr;
  SyncPostCallback postCallback = nullptr;
  bool enabled = false;
  const char* name = nullptr;
  // The pre-callback never waits (see the file comment).
  bool quick = false;
  // For a handler that is not quick: whether it waits for the request in
  // hand (null: it may always wait).
  SyncAnswerAtHand answerAtHand = nullptr;
};

// The proceed wait a pre-callback may store in the slot: the manager calls
// Wait(timeout) before it answers.
class ProceedWait {
 public:
  virtual ~ProceedWait() = default;
  // True when it was signalled within the time.
  virtual bool Wait(uint32_t timeout_ms) = 0;
};

namespace SyncKernelMessageManager {

// Creates and starts the one manager (0 when one exists): kStatusOutOfMemory, or
// kStatusFailureInAnExternalSoftwareComponent when the start fails (the manager is destroyed
// again); kStatusInvalidOrUnpermittedStateEncountered without the cron.
[[nodiscard]] NimboStatus Initialize();
// Stops the workers and the sweeper, drops what is queued (each dropped
// request is answered "allow" by its context) and destroys the manager.
void Destroy();
bool Exists();

// True when the type's list holds an enabled handler of exactly this type.
bool IsTypeReady(uint32_t type);
// kStatusInvalidOrUnpermittedStateEncountered without a manager; kStatusInvalidParameter for a
// missing description, name or id.
[[nodiscard]] NimboStatus RegisterHandler(uint32_t type, const SyncHandlerDescription* description,
                                          HandlerId* id);
// kStatusInvalidOrUnpermittedStateEncountered without a manager, kStatusInvalidInput for an
// all-zero id, kStatusNotFound when not found.
[[nodiscard]] NimboStatus SetHandlerEnabled(uint32_t type, const HandlerId& id, bool enabled);
// kStatusInvalidOrUnpermittedStateEncountered without a manager, kStatusInvalidInput for an
// all-zero id, kStatusUnexpectedFailure for a type outside the four; 0 also when no handler has the
// id. Returns once no call runs.
[[nodiscard]] NimboStatus UnregisterHandler(uint32_t type, const HandlerId& id);

// The pre-shutdown: refuse new requests and drop every queued one.
void PrepareShutdown();

// Answers "allow" to every pending request whose deadline has passed (the
// sweeper's job; tests call it after moving the clock).
void SweepExpired();
// Requests waiting for a verdict, and the queue drops of the kind's key.
size_t PendingCount();
uint64_t DroppedFull(uint32_t type);
// The queue drops of every key together.
uint64_t DroppedFullAll();

}  // namespace SyncKernelMessageManager

// Queues one request: 0, or a status that tells the port reader to answer
// "allow" itself (kStatusInvalidInput, kStatusTheMessageIsIgnored for a child of the service,
// kStatusInvalidOrUnpermittedStateEncountered, kStatusShuttingDown,
// kStatusQueueIsFullEventWasDropped, kStatusFailureInAnExternalSoftwareComponent).
[[nodiscard]] NimboStatus SendToSyncKernelMsgManager(const uint8_t* body,
                                                     const SyncReplyPtr& context);
// The port reader's entry: the checks and statuses of
// SendToSyncKernelMsgManager, and then a process creation whose handlers
// are all quick, or have their answer at hand, is decided at once on the
// calling thread (0 once it is answered); any other request is queued. `body` need only live for
// the call.
[[nodiscard]] NimboStatus HandleSyncKernelMessage(const uint8_t* body, const SyncReplyPtr& context);

}  // namespace KernelComms
