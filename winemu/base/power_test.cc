/*
 * Follows one registration through its life: two broadcasts arrive in order, removal stops the
 * third, and a second removal fails.
 */
#include "winemu/base/power.h"

#include <gtest/gtest.h>

#include <vector>

#include "winemu/base/errors.h"

namespace winemu {
namespace {

// The context is the vector to append to, so it must outlive the registration.
uint32_t Record(void* context, uint32_t type, void*) {
  static_cast<std::vector<uint32_t>*>(context)->push_back(type);
  return 0;
}

TEST(PowerTest, BroadcastReachesRegisteredCallbacksUntilUnregistered) {
  std::vector<uint32_t> seen;
  PowerNotifyHandle h = RegisterSuspendResumeNotification(&Record, &seen);
  ASSERT_NE(h, 0u);
  FirePowerBroadcast(PBT_APMSUSPEND);
  FirePowerBroadcast(PBT_APMRESUMEAUTOMATIC);
  EXPECT_TRUE(UnregisterSuspendResumeNotification(h));
  // Were the callback still registered, this would add a third entry to `seen`.
  FirePowerBroadcast(PBT_APMSUSPEND);
  EXPECT_EQ(seen, (std::vector<uint32_t>{PBT_APMSUSPEND, PBT_APMRESUMEAUTOMATIC}));
  EXPECT_FALSE(UnregisterSuspendResumeNotification(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegisterSuspendResumeNotification(nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace winemu
