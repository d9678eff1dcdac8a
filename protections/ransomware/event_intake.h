// EventsCallback: ransomware protection's subscriber of the events queue
// ("RansomwareEvent_Callback"). Process starts and ends keep the running and
// ended process sets; each file event becomes a work item, is put back into
// the order of the driver's monotonic ids (a gap waits up to 20 ms after
// the last release, let through by the next file event or, without one, by
// the task's thread: the consumers of the driver's messages reorder them by
// less, and an id that never comes, of an event dropped on the way, must
// not hold a writer's events back from their verdict), and goes to the
// unverified queue. Items that cannot
// matter (System, no size or data, size -1, a listed extension, the recycle
// bin, a process both scripts are done with) keep their place in the order
// but are not queued.
// Thread-safety: OnEvent runs on the events queue thread only; the reorder
// buffer is its own but for the task thread's release of overdue items
// (under the buffer's lock). ResetOrdering is for the task's start, before
// the subscription is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/status.h"
#include "protections/ransomware/work_queue.h"

class Event;

namespace Ransomware {

EventWorkQueue& UnverifiedQueue();
EventWorkQueue& VerifiedQueue();

// Puts work items back into monotonic-id order.
class ReorderBuffer {
 public:
  static constexpr uint64_t kGapWaitMs = 20;
  using Sink = void (*)(const WorkItemPtr& item, void* context);

  // Offers one item that arrived at `now` (ms); `sink` receives every item
  // released, skipped ones excepted. True when this item made the buffer
  // start holding (nothing was held before, something is now).
  bool Offer(const WorkItemPtr& item, uint64_t now, Sink sink, void* context);
  // Lets every held item go, in order, when `now` is past the gap's wait
  // (kGapWaitMs after the last release) without another item offered;
  // true when it did.
  bool ReleaseOverdue(uint64_t now, Sink sink, void* context);
  // Any thread (the held items are under the buffer's lock).
  void Reset() { last_id_.store(0, std::memory_order_relaxed); }
  uint64_t last_id() const { return last_id_.load(std::memory_order_relaxed); }
  size_t pending() const;

 private:
  void OfferLocked(const WorkItemPtr& item, uint64_t now, Sink sink, void* context);
  void ReleaseAllLocked(Sink sink, void* context);

  mutable std::mutex lock_;
  // Held items in id order; those of one id in the order they came.
  std::deque<WorkItemPtr> pending_;
  std::atomic<uint64_t> last_id_{0};
  uint64_t last_release_tick_ = 0;
};

// Resets the subscriber's ordering (the first file event then starts it
// afresh).
void ResetOrdering();
// Lets the subscriber's held items go once their gap has waited its time
// (the task's thread, between its monitor passes), and whether it holds
// any.
void ReleaseOverdueOrdering();
bool OrderingHolds();
// The id of the last item the subscriber's ordering released (0: none yet).
// Seam only tests read.
uint64_t LastOrderedId();

}  // namespace Ransomware

namespace EventsCallback {

// The subscriber. 0; kStatusInvalidInput for a missing record; kStatusInvalidParameter for a
// process event that is neither a start nor an end.
NimboStatus OnEvent(const std::shared_ptr<Event>& event);
// The form the events registry calls.
void Subscriber(const std::shared_ptr<Event>& event, void* context);

// Builds the work item of a file event (also for benchmarks and tests).
Ransomware::WorkItemPtr BuildWorkItem(const Event& event, uint64_t now);

}  // namespace EventsCallback
