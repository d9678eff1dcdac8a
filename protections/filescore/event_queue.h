// FileScore::EventQueue: the files waiting for "FileScoreThread", at most
// 500, served by priority (higher first) and then by age (lower sequence
// first), each file at most once at a time (keyed by its resolved path,
// else its path). A file the full queue refuses is not forgotten: it waits
// in a bounded side set (kParkedCapacity files, counted when that too is
// full) and is pushed again as soon as the thread has taken records out.
//
// Callers: FileScore::Enqueue (the driver handlers, the thread's requeue),
// "FileScoreThread". Thread-safety: any thread; the queue's SRW lock guards
// the keys and the side set and is taken before the heap's own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/status.h"
#include "core/sync/max_queue.h"
#include "core/sync/mutex.h"
#include "protections/filescore/file_score_event.h"

namespace FileScore {

// The queue's storage: a heap by (priority desc, sequence asc).
class EventHeap : public Vantrell::AbstractMaxQueue<FileScoreEvent> {
 public:
  explicit EventHeap(uint64_t capacity) : AbstractMaxQueue(capacity) {}
  ~EventHeap() override { Shutdown(); }

 protected:
  void ClearUnlocked() override;
  uint64_t SizeUnlocked() override { return heap_.size(); }
  void MoveAllToUnlocked(AbstractMaxQueue& other) override;
  void PushUnlocked(Handle element) override;
  Handle FrontUnlocked() override { return heap_.front(); }
  void PopFrontUnlocked() override;
  bool Accept(const Handle&) override { return true; }

 private:
  std::vector<Handle> heap_;
};

class EventQueue {
 public:
  static constexpr uint64_t kCapacity = 500;
  static constexpr uint64_t kParkedCapacity = 4096;
  static constexpr uint64_t kBatchSize = 12;
  static constexpr uint32_t kWaitMilliseconds = 1000;
  // Take's wait for the first record without a time limit.
  static constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;

  EventQueue();

  // True when the record was queued. kStatusInvalidInput: no record or no
  // path; kStatusAlreadyExists: the file is queued; kStatusQueueIsFullEventWasDropped: the queue
  // is full (the record then waits in the side set) or stopped.
  NimboStatus Push(std::shared_ptr<FileScoreEvent> event);
  // Takes up to `count` records, waiting at most `milliseconds` for the
  // first (kNoTimeLimit: until one comes or the queue stops), and frees
  // their keys; then moves parked records into the room that freed.
  std::vector<std::shared_ptr<FileScoreEvent>> Take(uint64_t count, uint32_t milliseconds);
  // Empties the queue and the side set and lets it run again.
  void Reset();
  // Refuses pushes, empties and wakes the waiting thread.
  void Stop();
  uint64_t Size();
  uint64_t Parked();
  // The takers waiting for a record now (tests).
  uint64_t SleepingTakersForTesting() { return heap_.SleepingWaiters(); }

  struct Counts {
    uint64_t queued = 0;
    uint64_t duplicates = 0;
    uint64_t refusedFull = 0;
    uint64_t parked = 0;
    uint64_t parkedDropped = 0;
    uint64_t unparked = 0;
  };
  Counts GetCounts() const;

  static const WString& KeyOf(const FileScoreEvent& event);

 private:
  void UnparkLocked();

  Mutex::SrwLock lock_;
  std::set<WString> queuedPaths_;
  std::map<WString, std::shared_ptr<FileScoreEvent>> parked_;
  EventHeap heap_;
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> duplicates_{0};
  std::atomic<uint64_t> refusedFull_{0};
  std::atomic<uint64_t> parkedCount_{0};
  std::atomic<uint64_t> parkedDropped_{0};
  std::atomic<uint64_t> unparked_{0};
};

}  // namespace FileScore
