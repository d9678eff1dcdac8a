#include "Kernel/KernelEmu/kernel_sync.h"

#include "winemu/base/clock.h"

namespace kernelemu {

bool RundownProtection::Acquire() {
  std::lock_guard guard(lock_);
  if (running_down_) return false;
  ++references_;
  return true;
}

void RundownProtection::Release() {
  std::lock_guard guard(lock_);
  if (--references_ == 0) cv_.notify_all();
}

void RundownProtection::WaitForRelease() {
  std::unique_lock guard(lock_);
  running_down_ = true;
  cv_.wait(guard, [this] { return references_ == 0; });
}

void RundownProtection::Reinitialize() {
  std::lock_guard guard(lock_);
  running_down_ = false;
}

void KernelEvent::Set() {
  std::lock_guard guard(lock_);
  signalled_ = true;
  cv_.notify_all();
}

void KernelEvent::Reset() {
  std::lock_guard guard(lock_);
  signalled_ = false;
}

bool KernelEvent::Wait(uint64_t timeout_ms) {
  std::unique_lock guard(lock_);
  return winemu::WaitForMs(cv_, guard, timeout_ms, [this] { return signalled_; });
}

namespace {

class WorkQueue {
 public:
  WorkQueue() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { Run(); });
  }
  // The queue lives for the whole process; its threads are detached at exit.
  ~WorkQueue() = delete;

  bool Queue(std::function<void()> work) {
    std::lock_guard guard(lock_);
    items_.push_back(std::move(work));
    cv_.notify_one();
    return true;
  }

  void Flush() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return items_.empty() && running_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock guard(lock_);
    for (;;) {
      cv_.wait(guard, [this] { return !items_.empty(); });
      std::function<void()> work = std::move(items_.front());
      items_.pop_front();
      ++running_;
      guard.unlock();
      work();
      guard.lock();
      --running_;
      if (items_.empty() && running_ == 0) idle_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> items_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

WorkQueue& Queue() {
  static WorkQueue* queue = [] {
    auto* q = new WorkQueue;
    return q;
  }();
  return *queue;
}

}  // namespace

bool ExQueueDelayedWorkItem(std::function<void()> work) { return Queue().Queue(std::move(work)); }
void ExFlushWorkQueue() { Queue().Flush(); }

}  // namespace kernelemu
