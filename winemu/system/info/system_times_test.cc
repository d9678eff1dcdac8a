#include "winemu/system/info/system_times.h"

#include <gtest/gtest.h>

#include "winemu/base/api_faults.h"

namespace winemu {
namespace {

// The machine's times since boot: kernel time holds the idle time, and
// time only grows.
TEST(SystemTimes, KernelHoldsIdleAndTimesOnlyGrow) {
  FILETIME idle;
  FILETIME kernel;
  FILETIME user;
  ASSERT_TRUE(GetSystemTimes(&idle, &kernel, &user));
  EXPECT_GT(kernel.Value(), 0u);
  EXPECT_GE(kernel.Value(), idle.Value());
  volatile uint64_t spin = 0;
  for (int i = 0; i < 20000000; ++i) spin = spin + static_cast<uint64_t>(i);
  FILETIME later_idle;
  FILETIME later_kernel;
  FILETIME later_user;
  ASSERT_TRUE(GetSystemTimes(&later_idle, &later_kernel, &later_user));
  EXPECT_GE(later_idle.Value(), idle.Value());
  EXPECT_GE(later_kernel.Value(), kernel.Value());
  EXPECT_GE(later_user.Value(), user.Value());
  EXPECT_TRUE(GetSystemTimes(nullptr, nullptr, nullptr));
}

TEST(SystemTimes, AFaultFailsTheCall) {
  SetApiFault("GetSystemTimes", "", ERROR_GEN_FAILURE, 1);
  FILETIME idle;
  EXPECT_FALSE(GetSystemTimes(&idle, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_TRUE(GetSystemTimes(&idle, nullptr, nullptr));
  ClearApiFaults();
}

}  // namespace
}  // namespace winemu
