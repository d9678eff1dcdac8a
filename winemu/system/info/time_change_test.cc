#include "winemu/system/info/time_change.h"

#include <gtest/gtest.h>

#include "winemu/base/event.h"

namespace winemu {
namespace {

TEST(TimeChangeTest, SetsEveryRegisteredEventAtAChange) {
  HANDLE first = CreateEventW(nullptr, false, false, nullptr);
  HANDLE second = CreateEventW(nullptr, false, false, nullptr);
  const DWORD registered = RegisterTimeChangeEvent(first);
  EXPECT_TRUE(registered == ERROR_SUCCESS || registered == ERROR_NOT_SUPPORTED);
  (void)RegisterTimeChangeEvent(second);
  NotifySystemTimeChanged();
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_EQ(UnregisterTimeChangeEvent(second), ERROR_SUCCESS);
  EXPECT_EQ(UnregisterTimeChangeEvent(second), ERROR_NOT_FOUND);
  NotifySystemTimeChanged();
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
  EXPECT_EQ(UnregisterTimeChangeEvent(first), ERROR_SUCCESS);
  EXPECT_EQ(RegisterTimeChangeEvent(reinterpret_cast<HANDLE>(0x4321)), ERROR_INVALID_HANDLE);
  CloseHandle(first);
  CloseHandle(second);
}

}  // namespace
}  // namespace winemu
