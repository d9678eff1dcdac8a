// RansomwareWorkItem and EventWorkQueue: one file event prepared for the
// behaviour scripts, and the bounded, stoppable FIFO that carries items from
// the event intake to the parse worker and from there to the script worker.
// A push is refused when the count is larger than the capacity, so a queue
// holds at most capacity + 1 items. A pop waits in 5000 ms steps and ends
// at once when the queue is stopped.
// Thread-safety: every operation takes the queue's lock; items are shared
// between the queue, the intake and the workers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "events/queue/event_performance_monitor.h"
#include "winemu/base/wstring.h"

namespace Ransomware {

// The leading bytes captured from a written file.
struct RansomwareHeaderBytes {
  std::vector<uint8_t> bytes;
  int64_t file_size = -1;
  uint64_t tick = 0;
};

struct RansomwareWorkItem {
  bool skip = false;
  uint32_t pid = 0;
  // The process's unique pid: which image of the pid wrote (empty when the
  // event named none).
  std::string unique_pid;
  uint32_t parent_pid = 0;
  uint64_t arrival_tick = 0;
  uint64_t timestamp = 0;
  uint64_t monotonic_id = 0;
  uint32_t thread_id = 0;
  int64_t file_size = 0;
  double entropy = -1.0;
  int32_t file_operation = 0;
  WString process_path;
  WString file_path;
  WString previous_path;
  WString lower_path;
  WString previous_lower_path;  // filled by the parse worker for a rename
  WString extension;
  WString previous_extension;  // filled by the parse worker for a rename
  std::shared_ptr<RansomwareHeaderBytes> header;
  // The event's performance measurement (source 9): its queue wait runs
  // while the item waits for the ordering or in a queue, and it is finished
  // when the last holder lets the item go.
  EventPerformanceMonitor::MeasurementRef measurement;

  RansomwareWorkItem() = default;
  RansomwareWorkItem(const RansomwareWorkItem&) = delete;
  RansomwareWorkItem& operator=(const RansomwareWorkItem&) = delete;
  RansomwareWorkItem(RansomwareWorkItem&&) = default;
  RansomwareWorkItem& operator=(RansomwareWorkItem&&) = default;
  ~RansomwareWorkItem() {
    if (measurement != nullptr) measurement->Finish();
  }
};
using WorkItemPtr = std::shared_ptr<RansomwareWorkItem>;

class EventWorkQueue {
 public:
  static constexpr uint32_t kInitialCapacity = 1024;
  static constexpr uint32_t kRunningCapacity = 8192;

  // 0; kStatusCanceled when stopped; kStatusQueueIsFullEventWasDropped when the count is larger
  // than the capacity.
  [[nodiscard]] NimboStatus Push(WorkItemPtr item);
  // 0 with the oldest item, waiting without a time limit for one;
  // kStatusCanceled (item emptied) once stopped.
  [[nodiscard]] NimboStatus Pop(WorkItemPtr& item);
  // Stops (waking every waiter), then drops the entries.
  void Stop();
  void Resume();
  void Clear();
  void SetCapacity(uint32_t capacity);
  uint64_t Count();
  bool IsStopped();

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<WorkItemPtr> entries_;
  bool stopped_ = false;
  uint32_t capacity_ = kInitialCapacity;
};

}  // namespace Ransomware
