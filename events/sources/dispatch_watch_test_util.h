// A count of the driver messages the driver link dispatches, by type, for
// the driver-fed source tests: messages reach the sources on several
// consumer threads, so a test waits for the dispatch of what it sent before
// it sends the message whose document it waits for. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "core/status.h"
#include "driverlink/completion_port.h"

namespace tktest {

// Counts the driver messages the driver link dispatches, by type. Callbacks
// run one after the other in registration order for each message, so once
// a watch registered after a source has counted a message, the source has
// queued its copy of it.
class DispatchWatch {
 public:
  DispatchWatch() {
    EXPECT_EQ(CompletionPort::RegisterCallback(CompletionPort::kAnyType, &Observe,
                                               reinterpret_cast<uint64_t>(this)),
              kStatusSuccess);
  }
  ~DispatchWatch() {
    CompletionPort::UnregisterCallback(CompletionPort::kAnyType, &Observe,
                                       reinterpret_cast<uint64_t>(this));
  }
  DispatchWatch(const DispatchWatch&) = delete;
  DispatchWatch& operator=(const DispatchWatch&) = delete;

  // Waits (30 s at most) until `count` messages of `type` were dispatched.
  bool WaitFor(uint32_t type, size_t count) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::seconds(30), [&] { return counts_[type] >= count; });
  }
  size_t Count(uint32_t type) {
    std::lock_guard guard(lock_);
    return counts_[type];
  }

 private:
  static void Observe(const uint8_t* body, uint64_t context) {
    auto* self = reinterpret_cast<DispatchWatch*>(context);
    uint32_t type = 0;
    std::memcpy(&type, body, sizeof type);
    std::lock_guard guard(self->lock_);
    ++self->counts_[type];
    self->cv_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::map<uint32_t, size_t> counts_;
};

}  // namespace tktest
