// What the driver-fed source test fixtures share: a count of the driver
// messages the driver link dispatches, by type (messages reach the sources
// on several consumer threads, so a test waits for the dispatch of what it
// sent before it sends the message whose document it waits for), the send
// of a body from the driver's side of the port, and the wait for documents
// in the file output. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "core/status.h"
#include "driverlink/completion_port.h"
#include "events/queue/queue_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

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

// Sends a body through the driver's asynchronous send routine, as the
// driver's reports go.
template <typename Body>
void SendFromDriverPort(const Body& body) {
  static_assert(sizeof(Body) == wire::kBodySize);
  void* buffer = windriver::AllocateBody();
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer, &body, sizeof body);
  ASSERT_EQ(windriver::QueueAsyncMessage(buffer), kernelemu::STATUS_SUCCESS);
}

// Lines of `output` holding `text`, once at least `count` do (30 s at most).
// The manual clock moves on meanwhile, so the output's flush timer runs.
inline size_t WaitForOutputLines(FileOutput& output, winemu::ManualClock& clock,
                                 const std::string& text, size_t count) {
  size_t found = 0;
  (void)WaitFor(
      [&] {
        found = CountContaining(output.Lines(), text);
        return found >= count;
      },
      {std::chrono::seconds(30), std::chrono::milliseconds(5), [&clock] { clock.Advance(25); }});
  return found;
}

}  // namespace tktest
