// Helpers of the benchmarks that drive a live feed: the CPU time (user and
// system, from getrusage) of this process or of the calling thread, and a
// count that one thread raises and another waits on.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tkbench {

// `who` is RUSAGE_SELF (every thread of the process) or RUSAGE_THREAD.
inline double CpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Thread-safe.
class WaitableCount {
 public:
  void Add(uint64_t n) {
    std::lock_guard guard(lock_);
    count_ += n;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard guard(lock_);
    count_ = 0;
  }
  // Waits (120 s at most) until the count reaches `count`.
  bool WaitFor(uint64_t count) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(120), [&] { return count_ >= count; });
  }
  uint64_t count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

}  // namespace tkbench
