// A gate that a task or callback on another thread passes only once the
// test opens it: the test sees that the thread has come to it (Entered)
// while the thread is held there. It opens at the latest when it goes out of
// scope, so a failed assertion leaves no thread stuck in it.
#pragma once

#include <atomic>
#include <thread>

namespace tktest {

class HeldGate {
 public:
  HeldGate() = default;
  HeldGate(const HeldGate&) = delete;
  HeldGate& operator=(const HeldGate&) = delete;
  ~HeldGate() { Open(); }

  // Called on the held thread: marks it entered and waits for the opening.
  void Pass() {
    entered_ = true;
    while (!open_.load()) std::this_thread::yield();
  }
  bool Entered() const { return entered_.load(); }
  void Open() { open_ = true; }

 private:
  std::atomic<bool> entered_{false};
  std::atomic<bool> open_{false};
};

}  // namespace tktest
