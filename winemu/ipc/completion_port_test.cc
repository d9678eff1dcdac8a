// A completion port's waiters reading a source themselves: how long each of
// their reads may wait, under the real clock and under a manual one.
#include "winemu/ipc/completion_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "winemu/base/clock.h"
#include "winemu/base/handles.h"

namespace winemu {
namespace {

// A generous bound for what must happen: only a hang reaches it.
constexpr auto kHangLimit = std::chrono::seconds(120);

// A source read by the port's waiters that never has input: each read
// notes the wait it was given and lasts until WakeReader (or its own time,
// for a short one), as a socket with nothing to read would.
class SilentSource final : public CompletionSource {
 public:
  bool BindCompletionPort(std::shared_ptr<CompletionPortObject> /*port*/,
                          ULONG_PTR /*key*/) override {
    return true;
  }
  bool CancelPending(OVERLAPPED* /*overlapped*/) override { return false; }
  bool ReadOnce(DWORD timeout_ms) override {
    std::unique_lock hold(lock_);
    waits_.push_back(timeout_ms);
    changed_.notify_all();
    const auto woken = [&] { return woken_; };
    if (timeout_ms == INFINITE || timeout_ms > 1000) {
      changed_.wait(hold, woken);
    } else {
      changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), woken);
    }
    woken_ = false;
    return true;
  }
  void WakeReader() override {
    std::lock_guard hold(lock_);
    woken_ = true;
    changed_.notify_all();
  }
  // Waits until `count` reads have begun; their waits.
  std::vector<DWORD> WaitForReads(size_t count) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, kHangLimit, [&] { return waits_.size() >= count; });
    return waits_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<DWORD> waits_;
  bool woken_ = false;
};

// A wait with a time limit on an idle port: under the real clock one read
// waits for the whole time (an idle reader wakes for nothing); under a
// manual clock the reads are slices, so that a test's move of the clock is
// seen. Either way a packet posted from elsewhere ends the wait at once.
TEST(CompletionPortReaders, AnIdleTimedWaitIsOneReadUnderTheRealClock) {
  struct Case {
    const char* name;
    bool manual;
    DWORD most;  // the longest wait a read may be given
    DWORD least;
  };
  const Case cases[] = {
      {"real clock", false, 60000, 59000},
      {"manual clock", true, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedManualClock> manual;
    if (c.manual) manual = std::make_unique<ScopedManualClock>();
    auto source = std::make_shared<SilentSource>();
    const HANDLE file = InsertHandle(source);
    const HANDLE port = CreateIoCompletionPort(file, nullptr, 7, 1);
    ASSERT_NE(port, nullptr);
    std::future<bool> taken = std::async(std::launch::async, [port] {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      return GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 60000) && key == 9;
    });
    const std::vector<DWORD> waits = source->WaitForReads(1);
    ASSERT_FALSE(waits.empty());
    EXPECT_LE(waits.front(), c.most);
    EXPECT_GE(waits.front(), c.least);
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 9, nullptr));
    ASSERT_EQ(taken.wait_for(kHangLimit), std::future_status::ready);
    EXPECT_TRUE(taken.get());
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(CloseHandle(file));
  }
}

// Closing the port ends an idle reader's whole-time wait at once.
TEST(CompletionPortReaders, ClosingThePortEndsAnIdleReadersLongWait) {
  auto source = std::make_shared<SilentSource>();
  const HANDLE file = InsertHandle(source);
  const HANDLE port = CreateIoCompletionPort(file, nullptr, 7, 1);
  ASSERT_NE(port, nullptr);
  std::future<DWORD> ended = std::async(std::launch::async, [port] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (GetQueuedCompletionStatus(port, &bytes, &key, &overlapped, 600000)) return DWORD{0};
    return GetLastError();
  });
  ASSERT_FALSE(source->WaitForReads(1).empty());
  EXPECT_TRUE(CloseHandle(port));
  ASSERT_EQ(ended.wait_for(kHangLimit), std::future_status::ready);
  EXPECT_EQ(ended.get(), ERROR_ABANDONED_WAIT_0);
  EXPECT_TRUE(CloseHandle(file));
}

}  // namespace
}  // namespace winemu
