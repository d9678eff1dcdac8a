// The kernel-message translation: the road from a received driver message
// to an event record for the events queue. The asynchronous callback
// (OnAsyncMessage) and the synchronous "events" pre-callback
// (OnSyncMessage) copy a message into a KernelQueueEntry of the bounded
// kernel-message queue (1028 entries, the last 4 kept for process records;
// a full queue drops with a line); one kernel-message thread builds each
// entry's event with the builder of its kind and hands it to the events
// queue.
//
// The hand-off is paced: the thread takes every queued entry at each wake
// and sleeps only on an empty queue. An idle thread is woken by the first
// entry that comes, at once; once two wakes come within 50 ms (a burst) it
// gathers instead, for at most the context's pace (kKernelMessagePaceMs for
// the events feature's), on winemu's clock, unwoken by the pushes
// (a take's worth of 64 entries, a driver load, whose evaluation the
// driver awaits, or the stop end it early), so a burst of N messages costs
// about one wake per pace, not N. A gather that finds nothing ends the
// burst: the next entry wakes the thread at once again.
//
// A process creation is built once: at once, by the "events" pre-callback
// that runs while the driver waits for its verdict (on the port reader, or
// on a "KernelSyncMessageThread" when another handler may wait), so the
// process cache knows the new process before the driver has its verdict.
// That record is entered into the process cache there and travels in the
// queue entry; the kernel-message thread adds what the early build leaves
// out (the image file's facts) and hands the same record on, marked as
// entered, so that it is neither built nor entered a second time. A
// creation that reaches the queue without that build (an asynchronous
// creation message) is built once on the kernel-message thread.
//
// The events feature owns one KernelMessageContext and installs its intake
// (events_intake.h): the events queue, the process cache's entry of a new
// process. The process and volume-device builders are built in; the other
// kinds attach with SetBuilder as they are built.
//
// Modified-file reports: a repeat of a path the process has reported is
// dropped before anything is copied or built; each process's set holds
// 1000 paths at most, and a full set starts afresh, so a process that
// modifies more files keeps being reported (creations, deletions, renames
// and overwrites always pass). A process's start and end forget its set,
// so a reused pid starts afresh and ended processes keep no paths.
//
// A payload of the wrong size is logged and skipped; the thread goes on.
// Thread-safety: the queue is internally locked; the callbacks run on the
// asynchronous consumers and the synchronous workers; the registration
// flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/caches/block_pool.h"
#include "core/status.h"
#include "core/sync/max_queue.h"
#include "driverlink/entry_kinds.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"

namespace Kernel {

// The block pool's allocator whose construction without a value leaves the
// bytes as they are: a payload is sized and then copied over in one block
// copy, not zeroed first (resize with a value, assign and insert still
// write what they are given).
template <typename T>
struct PayloadAllocator : BlockPool::Allocator<T> {
  template <typename U>
  struct rebind {
    using other = PayloadAllocator<U>;
  };
  PayloadAllocator() noexcept = default;
  template <typename U>
  PayloadAllocator(const PayloadAllocator<U>&) noexcept {}  // NOLINT: converting, as allocators are
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// An entry's payload: its blocks are made on the port's reader and freed on
// the kernel-message thread, so they come from the block pool.
using EntryPayload = std::vector<uint8_t, PayloadAllocator<uint8_t>>;

struct KernelQueueEntry {
  uint32_t kind = kEntryNone;
  uint64_t kernelTime = 0;  // 100 ns since 1601
  EntryPayload payload;
  std::vector<uint8_t> contentSample;
  ProceedEventRef proceedEvent;
  // The entry's performance measurement (of its kind's source id), from
  // the queueing to the record it moves into; released with the entry
  // when no record is made (a measurement finishes when it is let go).
  PerformanceEntryRef measurement;
  // A creation's record, built by the synchronous pre-callback; the entry
  // then has no payload. `entered`: the process cache took it there.
  std::shared_ptr<ProcessEvent> record;
  bool entered = false;
};

// The kind of work (eventlib/measured_kinds.h) an entry kind's measurement
// counts under: the one table of the driver's reports and the records built
// from them; -1 for none.
int32_t MeasurementIdOf(uint32_t kind);
// Starts an entry's measurement through the installed intake and switches
// it to its queue wait (none without an intake).
void BeginEntryMeasurement(KernelQueueEntry& entry);

// The payload size of a kind (0 for the device kinds, which are not checked).
size_t PayloadSize(uint32_t kind);
// A payload of `size` bytes copied from `bytes` in one block copy (a vector
// over an allocator of its own would copy them one by one), never zeroed
// first.
EntryPayload PayloadFrom(const uint8_t* bytes, size_t size);
// "ASYNC_PROCESS", "SYNC_DRIVER", ... for the queue-full line.
const char* MessageTypeName(uint32_t type, const uint8_t* body);

// The paths each process has had reported as modified.
class ModifiedPathSet {
 public:
  static constexpr size_t kLimit = 1000;
  // 0 for a path not reported yet (entered); kStatusAlreadyReported for a repeat. A set that
  // holds the limit's paths is emptied first and the count of refills grows; a process is
  // never silenced.
  NimboStatus Enter(uint32_t pid, const std::u16string& path);
  void Forget(uint32_t pid);
  // Reports dropped as repeats; sets emptied because they were full.
  uint64_t Repeats() const { return repeats_.load(); }
  uint64_t Refills() const { return refills_.load(); }
  // Processes with a set now.
  size_t TrackedProcesses();
  // Another limit (tests); applies to the sets from now on.
  void SetLimit(size_t limit) { limit_.store(limit); }

 private:
  std::mutex lock_;
  std::map<uint32_t, std::set<std::u16string>> paths_;
  std::atomic<size_t> limit_{kLimit};
  std::atomic<uint64_t> repeats_{0};
  std::atomic<uint64_t> refills_{0};
};

using Builder = NimboStatus (*)(const KernelQueueEntry& entry, std::shared_ptr<Event>& out);

// A registry message as its admission check reads it: the writing process
// and, for a value write, the key's path as the driver copied it (empty for
// the other kinds of message).
struct RegistryWrite {
  uint32_t processId = 0;
  bool valueSet = false;
  WString keyPath;
};

// The admission check of a registry message before it is copied (the
// registry source's filter and per-process limits): 0 admits it, any other
// status drops it.
using RegistryAdmission = NimboStatus (*)(const RegistryWrite& write, void* context);

// The longest a burst's entries wait for the kernel-message thread.
inline constexpr uint32_t kKernelMessagePaceMs = 10;

// The kernel-message queue: 1028 entries, of which the last 4 only a
// process's start or end takes (as the port reserves its last 4 places for
// priority messages), so that a flood of file or registry notices does not
// cost the record of a process that the process cache and the protections
// follow its events by.
class KernelMessageQueue final : public Vantrell::MaxQueue<KernelQueueEntry> {
 public:
  static constexpr uint64_t kCapacity = 1028;
  static constexpr uint64_t kOrdinaryCapacity = 1024;
  KernelMessageQueue() : MaxQueue(kCapacity) {}

 protected:
  bool Accept(const Handle& entry) override {
    return (entry != nullptr && entry->kind == kEntryProcess) || SizeUnlocked() < kOrdinaryCapacity;
  }
};

struct KernelMessageContext {
  KernelMessageQueue queue;
  ModifiedPathSet modifiedPaths;
  // Set while the registry source runs (null: every message is admitted).
  std::atomic<RegistryAdmission> admitRegistry{nullptr};
  std::atomic<void*> admitRegistryContext{nullptr};
  std::atomic<bool> processRegistered{false};
  std::atomic<bool> fileRegistered{false};
  KernelComms::HandlerId processHandler{};
  KernelComms::HandlerId fileHandler{};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> skipped{0};  // entries of a wrong payload size
  // The longest gather of a burst (0: none, each entry wakes an idle
  // thread). The events feature's process source paces its thread at
  // kKernelMessagePaceMs; a context made elsewhere is unpaced unless set.
  std::atomic<uint32_t> paceMs{0};
  // The entries the thread took, and the waits it came back from (an idle
  // wait a push ended, or a gather).
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> wakes{0};
  std::thread thread;
};

// Replaces the builder of a kind (null: entries of the kind build nothing).
void SetBuilder(uint32_t kind, Builder builder);

// Subscribes `context`'s queue to the driver's asynchronous message of an
// entry kind (process, file, registry, image load, network, volume, pipe):
// each such message is copied into an entry of that kind. 0, kStatusInvalidParameter for a kind
// without a message of its own (the device kinds, none), or the port's failure. No duplicate
// check: a kind is subscribed once per start.
[[nodiscard]] NimboStatus SubscribeEntries(KernelQueueEntryKind kind,
                                           KernelMessageContext* context);
// Withdraws the subscription; returns once no call of it runs.
void UnsubscribeEntries(KernelQueueEntryKind kind, KernelMessageContext* context);
// Removes the process source's "events" handler of the synchronous
// creation requests; waits for calls in progress. 0, or the manager's failure.
[[nodiscard]] NimboStatus RemoveProcessHandler(const KernelComms::HandlerId& handler);

// The process source's start: the "events" handler for 0x90000002 (enabled)
// and the asynchronous callback for 0x80000002. kStatusInvalidState without a manager.
[[nodiscard]] NimboStatus RegisterProcessMessages(KernelMessageContext* context);
void UnregisterProcessMessages(KernelMessageContext* context);
// The file source's start: 0x80000001 and the "ransomware" handler of
// 0x90000001. A failure withdraws what was registered; the stop removes the
// handler (not only disables it) and the asynchronous registration.
[[nodiscard]] NimboStatus RegisterFileMessages(KernelMessageContext* context);
void UnregisterFileMessages(KernelMessageContext* context);

// The asynchronous callback; `context` is the KernelMessageContext.
void OnAsyncMessage(const uint8_t* body, uint64_t context);
// The synchronous pre-callback; it always sets the verdict to allow.
NimboStatus OnSyncMessage(void* context, KernelComms::SyncMessageArgs* args, void** out);
// Copies a message into an entry and offers it to the queue; false when it
// was dropped (pre-check, unknown type, full queue).
bool QueueKernelMessage(const uint8_t* body, KernelMessageContext* context,
                        std::shared_ptr<void>* proceed);
// The same for a process creation whose record was built already: the
// entry carries `record` instead of a copy of the body. `quiet`: the entry
// takes its place in the queue but wakes nobody (the caller wakes the
// thread with context->queue.WakeWaiters() once the exec is answered).
bool QueueKernelMessage(const uint8_t* body, KernelMessageContext* context,
                        std::shared_ptr<void>* proceed, std::shared_ptr<ProcessEvent> record,
                        bool entered, bool quiet = false);

// Starts and stops the kernel-message thread (the queue is reset at start;
// the stop refuses new entries, and the thread builds and hands on what the
// queue holds before it ends).
void StartKernelMessageThread(KernelMessageContext* context);
void StopKernelMessageThread(KernelMessageContext* context);

}  // namespace Kernel
