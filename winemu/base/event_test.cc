#include "winemu/base/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "winemu/base/clock.h"

namespace winemu {
namespace {

TEST(EventTest, ManualAndAutoResetAndTimedWaits) {
  HANDLE manual = CreateEventW(nullptr, true, false, nullptr);
  HANDLE automatic = CreateEventW(nullptr, false, true, nullptr);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT) << "an auto-reset event resets";
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual event stays signalled";
  ASSERT_TRUE(ResetEvent(manual));

  {
    ScopedManualClock clock;
    DWORD result = 0;
    std::thread waiter([&] { result = WaitForSingleObject(manual, 30000); });
    for (int i = 0; i < 400; ++i) {
      clock->Advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(result, WAIT_TIMEOUT) << "30 s of the manual clock passed";
  }
  CloseHandle(manual);
  CloseHandle(automatic);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(manual));
  EXPECT_EQ(CreateEventW(nullptr, true, false, u"Global\\Named"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
}  // namespace winemu
