#include "protections/ransomware/work_queue.h"

#include "core/logging/unit_trace.h"

namespace Ransomware {
namespace {
constexpr const char* kUnit = "EventWorkQueue";
}  // namespace

NimboStatus EventWorkQueue::Push(WorkItemPtr item) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stopped_) return TK_UNIT_FAIL(kUnit, kStatusCanceled);
  if (entries_.size() > capacity_) return TK_UNIT_FAIL(kUnit, kStatusQueueIsFullEventWasDropped);
  if (item != nullptr && item->measurement != nullptr) (void)item->measurement->BeginQueueWait();
  entries_.push_back(std::move(item));
  wake_.notify_one();
  return kStatusSuccess;
}

NimboStatus EventWorkQueue::Pop(WorkItemPtr& item) {
  std::unique_lock<std::mutex> hold(lock_);
  item.reset();
  while (true) {
    if (stopped_) return TK_UNIT_FAIL(kUnit, kStatusCanceled);
    if (!entries_.empty()) break;
    // A stop or a push (both under the lock) wakes the wait: an idle queue
    // costs its worker no wake-up.
    wake_.wait(hold);
  }
  item = std::move(entries_.front());
  entries_.pop_front();
  if (item != nullptr && item->measurement != nullptr) (void)item->measurement->EndQueueWait();
  return kStatusSuccess;
}

void EventWorkQueue::Stop() {
  std::deque<WorkItemPtr> dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    wake_.notify_all();
  }
  std::lock_guard<std::mutex> hold(lock_);
  dropped.swap(entries_);
}

void EventWorkQueue::Resume() {
  std::lock_guard<std::mutex> hold(lock_);
  stopped_ = false;
}

void EventWorkQueue::Clear() {
  std::deque<WorkItemPtr> dropped;
  std::lock_guard<std::mutex> hold(lock_);
  dropped.swap(entries_);
}

void EventWorkQueue::SetCapacity(uint32_t capacity) {
  std::lock_guard<std::mutex> hold(lock_);
  capacity_ = capacity;
}

uint64_t EventWorkQueue::Count() {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

bool EventWorkQueue::IsStopped() {
  std::lock_guard<std::mutex> hold(lock_);
  return stopped_;
}

}  // namespace Ransomware
