// WorkerPool: the threads of one of the driver link's pools (the port
// readers, the asynchronous consumers, a kind of synchronous request),
// started on demand up to the pool's bound and ended by themselves after an
// idle wait (IdleWaitMs), past the few the pool keeps; so does one that,
// each time it comes back for work over that long, finds another thread
// already waiting (work that trickles in, handed to each thread in turn,
// needs no more than one). A pool sized for a burst thus has its whole bound
// while the burst lasts and its kept threads (none, or one) at idle. The
// threads are named as the pool is and run at the pool's priority.
//
// Callers: the completion port and the synchronous message manager, each
// pool beside the queue its threads wait on.
// Thread-safety: thread-compatible; every call is made under the lock of the
// queue the pool serves (REQUIRES), except JoinAll, which is made without
// it, on what TakeAllLocked gave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sync/thread.h"

namespace KernelComms {

class WorkerPool {
 public:
  WorkerPool(std::string name, uint32_t keep, uint32_t priority = kThreadPriorityNormal)
      : name_(std::move(name)), keep_(keep), priority_(priority) {}

  // The most threads at once (at least the kept ones).
  void SetBound(uint32_t most) { bound_ = most; }
  uint32_t bound() const { return bound_; }
  // The threads that count: started and not ended idle.
  uint32_t live() const { return live_; }
  // The most that were live at once since the pool was made.
  uint32_t peak() const { return peak_; }

  // Starts one more thread running `routine(context)` while fewer than the
  // bound live, after joining the threads that ended; false at the bound or
  // when the thread cannot start.
  bool StartOneLocked(ThreadRoutine routine, void* context) {
    ReapLocked();
    if (live_ >= bound_) return false;
    auto thread = std::make_unique<Thread>(name_, priority_);
    if (thread->Start(routine, context) != kStatusSuccess) return false;
    threads_.push_back(std::move(thread));
    ++live_;
    if (live_ > peak_) peak_ = live_;
    return true;
  }

  // Whether a worker that finds no work waits with a time-out: more live
  // than the pool keeps.
  bool ExtraLocked() const { return live_ > keep_; }
  // Asked by a worker whose idle wait ran out: true (the worker returns
  // then, and counts no more) while more live than the pool keeps.
  bool EndIdleLocked() {
    if (live_ <= keep_) return false;
    --live_;
    return true;
  }

  // Asked by a worker as it comes back for work, `others_waiting` telling
  // whether another thread of the pool waits already, `now_ms` a tick count
  // and `*since` the worker's own record (0 at its start): true (the worker
  // returns then, and counts no more) once it has found another waiting
  // each time for the idle wait, while more live than the pool keeps.
  bool EndRedundantLocked(bool others_waiting, uint64_t now_ms, uint64_t* since) {
    if (!others_waiting || live_ <= keep_) {
      *since = 0;
      return false;
    }
    if (*since == 0) {
      *since = now_ms + 1;  // 0 stays "not redundant"
      return false;
    }
    if (now_ms + 1 - *since < static_cast<uint64_t>(IdleWaitMs())) return false;
    --live_;
    return true;
  }

  // Every thread, for the stop to join once its workers were told to end;
  // the pool counts none after.
  std::vector<std::unique_ptr<Thread>> TakeAllLocked() {
    live_ = 0;
    return std::move(threads_);
  }
  static void JoinAll(std::vector<std::unique_ptr<Thread>> threads) {
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) (void)(*it)->Join();
  }

  // How long an extra worker waits for work before it ends (5 s; tests
  // shorten it).
  static int64_t IdleWaitMs() { return IdleWait().load(); }
  static void SetIdleWaitMsForTesting(int64_t ms) { IdleWait().store(ms > 0 ? ms : kIdleWaitMs); }

 private:
  static constexpr int64_t kIdleWaitMs = 5000;
  static std::atomic<int64_t>& IdleWait() {
    static std::atomic<int64_t> ms{kIdleWaitMs};
    return ms;
  }

  // Joins the threads whose routine returned.
  void ReapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->GetState() == ThreadState::kFinished) {
        (void)(*it)->Join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::string name_;
  const uint32_t keep_;
  const uint32_t priority_;
  uint32_t bound_ = 1;
  uint32_t live_ = 0;
  uint32_t peak_ = 0;
  std::vector<std::unique_ptr<Thread>> threads_;
};

}  // namespace KernelComms
