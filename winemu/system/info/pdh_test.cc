#include "winemu/system/info/pdh.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

class PdhTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PdhOpenQueryW(nullptr, 0, &query_), ERROR_SUCCESS); }
  void TearDown() override {
    PdhCloseQuery(query_);
    SetProcessCounterSourceForTesting(nullptr);
  }
  PDH_HCOUNTER Add(const WString& counter) {
    PDH_HCOUNTER handle = nullptr;
    EXPECT_EQ(PdhAddEnglishCounterW(query_, (u"\\Process(" + own_ + u")\\" + counter).c_str(), 0,
                                    &handle),
              ERROR_SUCCESS);
    return handle;
  }
  PDH_HQUERY query_ = nullptr;
  const WString own_ = ProcessInstanceName(GetCurrentProcessId());
  ScopedManualClock clock_;
};

TEST_F(PdhTest, PathsAreChecked) {
  PDH_HCOUNTER counter = nullptr;
  EXPECT_EQ(PdhAddCounterW(query_, u"Process(x)\\Working Set", 0, &counter),
            PDH_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(PdhAddCounterW(query_, u"\\Memory(x)\\Working Set", 0, &counter),
            PDH_CSTATUS_NO_OBJECT);
  EXPECT_EQ(PdhAddCounterW(query_, u"\\Process(x)\\Sparkle", 0, &counter), PDH_CSTATUS_NO_COUNTER);
  EXPECT_EQ(PdhAddCounterW(query_, u"\\Process()\\Working Set", 0, &counter),
            PDH_CSTATUS_BAD_COUNTERNAME);
  EXPECT_EQ(PdhCollectQueryData(query_), PDH_NO_DATA);
  // An instance that does not exist is accepted and reports so.
  ASSERT_EQ(
      PdhAddCounterW(query_, u"\\\\localhost\\Process(no-such-process)\\Working Set", 0, &counter),
      ERROR_SUCCESS);
  ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE value{};
  EXPECT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_LARGE, nullptr, &value), PDH_INVALID_DATA);
  EXPECT_EQ(value.CStatus, PDH_CSTATUS_NO_INSTANCE);
  EXPECT_EQ(PdhRemoveCounter(counter), ERROR_SUCCESS);
  EXPECT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_LARGE, nullptr, &value),
            PDH_INVALID_HANDLE);
}

TEST_F(PdhTest, RatesNeedTwoSamplesAndAreCappedUnlessAsked) {
  // 150 % of one processor: three quarters of a second of CPU per half
  // second on two processors.
  SetProcessCounterSourceForTesting([](DWORD pid, ProcessCounterSample* s) {
    if (pid != GetCurrentProcessId()) return ReadProcessCounterSample(pid, s);
    s->user_time = GetTickCount64() * 15000;
    s->handle_count = 7;
    return true;
  });
  PDH_HCOUNTER processor = Add(u"% Processor Time");
  PDH_HCOUNTER handles = Add(u"Handle Count");
  ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
  PDH_FMT_COUNTERVALUE value{};
  EXPECT_EQ(PdhGetFormattedCounterValue(processor, PDH_FMT_DOUBLE, nullptr, &value),
            PDH_INVALID_DATA);
  EXPECT_EQ(value.CStatus, PDH_CSTATUS_INVALID_DATA);
  ASSERT_EQ(PdhGetFormattedCounterValue(handles, PDH_FMT_LONG, nullptr, &value), ERROR_SUCCESS);
  EXPECT_EQ(value.longValue, 7);
  // No time between two samples: still no rate.
  ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
  EXPECT_EQ(PdhGetFormattedCounterValue(processor, PDH_FMT_DOUBLE, nullptr, &value),
            PDH_INVALID_DATA);
  clock_->Advance(500);
  ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetFormattedCounterValue(processor, PDH_FMT_DOUBLE, nullptr, &value), ERROR_SUCCESS);
  EXPECT_DOUBLE_EQ(value.doubleValue, 100.0);
  ASSERT_EQ(
      PdhGetFormattedCounterValue(processor, PDH_FMT_DOUBLE | PDH_FMT_NOCAP100, nullptr, &value),
      ERROR_SUCCESS);
  EXPECT_NEAR(value.doubleValue, 150.0, 1e-9);
}

TEST_F(PdhTest, WildcardInstancesInARawArray) {
  tktest::ChildProcess first({"/bin/sh"}, "/");
  tktest::ChildProcess second({"/bin/sh"}, "/");
  PDH_HCOUNTER counter = nullptr;
  ASSERT_EQ(PdhAddEnglishCounterW(query_, u"\\Process(*)\\ID Process", 0, &counter), ERROR_SUCCESS);
  DWORD size = 0, count = 0;
  EXPECT_EQ(PdhGetRawCounterArrayW(counter, &size, &count, nullptr), PDH_CSTATUS_INVALID_DATA);
  ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
  ASSERT_EQ(PdhGetRawCounterArrayW(counter, &size, &count, nullptr), PDH_MORE_DATA);
  std::vector<uint8_t> buffer(size - 1);
  DWORD short_size = size - 1;
  EXPECT_EQ(PdhGetRawCounterArrayW(counter, &short_size, &count,
                                   reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data())),
            PDH_MORE_DATA);
  buffer.resize(size);
  ASSERT_EQ(PdhGetRawCounterArrayW(counter, &size, &count,
                                   reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data())),
            ERROR_SUCCESS);
  auto* items = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(buffer.data());
  WString first_name, second_name;
  for (DWORD i = 0; i < count; ++i) {
    if (items[i].RawValue.FirstValue == first.pid()) first_name = items[i].szName;
    if (items[i].RawValue.FirstValue == second.pid()) second_name = items[i].szName;
  }
  // Two processes of one program: the later one gets a number.
  ASSERT_FALSE(first_name.empty());
  EXPECT_EQ(second_name.rfind(first_name.substr(0, first_name.find(u'#')), 0), 0u);
  EXPECT_NE(first_name, second_name);
  // The numbers follow the pids of the processes of one name that run at
  // the moment of each look-up, and other tests start and end shells beside
  // this one: the look-up by pid must agree with an array collected just
  // before it, so a pair is taken again while a shell came or went between.
  bool agrees = ProcessInstanceName(second.pid()) == second_name;
  for (int attempt = 0; !agrees && attempt < 100; ++attempt) {
    ASSERT_EQ(PdhCollectQueryData(query_), ERROR_SUCCESS);
    size = 0;
    ASSERT_EQ(PdhGetRawCounterArrayW(counter, &size, &count, nullptr), PDH_MORE_DATA);
    buffer.assign(size, 0);
    ASSERT_EQ(PdhGetRawCounterArrayW(counter, &size, &count,
                                     reinterpret_cast<PDH_RAW_COUNTER_ITEM_W*>(buffer.data())),
              ERROR_SUCCESS);
    items = reinterpret_cast<const PDH_RAW_COUNTER_ITEM_W*>(buffer.data());
    second_name.clear();
    for (DWORD i = 0; i < count; ++i) {
      if (items[i].RawValue.FirstValue == second.pid()) second_name = items[i].szName;
    }
    agrees = !second_name.empty() && ProcessInstanceName(second.pid()) == second_name;
  }
  EXPECT_TRUE(agrees) << Utf16ToUtf8(second_name);
}

}  // namespace
}  // namespace winemu
