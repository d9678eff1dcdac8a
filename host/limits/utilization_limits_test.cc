// The utilization limits: the CPU-rate formula, the one job object the
// process is kept in, and the working-set bound.
#include "host/limits/utilization_limits.h"

#include <gtest/gtest.h>

#include "policy/sections/config_sections.h"
#include "winemu/base/handles.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/job_limits.h"

namespace {

// The rows cover both sides of the floor. For 21 % on 1 processor the percent wins (21 against
// 20), for 10 % on 64 the two are equal at 640, and for 1 % on 128 the floor of 640 spreads to
// only 500. The last row checks that zero processors give 0 instead of a division by zero.
TEST(CpuRate, FollowsThePercentWithAFloorOfTwentyPercentOfUpToThirtyTwoProcessors) {
  const struct {
    uint32_t percent;
    uint32_t processors;
    uint64_t rate;
  } rows[] = {
      {100, 8, 10000}, {50, 8, 5000}, {10, 8, 2000},  {10, 64, 1000}, {1, 3, 2000},
      {33, 3, 3300},   {21, 1, 2100}, {20, 32, 2000}, {1, 33, 1940},  {100, 1, 10000},
      {0, 4, 2000},    {1, 128, 500}, {99, 7, 9900},  {37, 6, 3700},  {1, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.percent << "% on " << row.processors);
    EXPECT_EQ(JobRestrictions::CpuRate(row.percent, row.processors), row.rate);
  }
}

// The job handle, the emulated job state and the processor count are shared by the process, so
// they are reset both before and after each test. With 8 processors the floor is 160, which makes
// 2000 the lowest rate.
class UtilizationLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winemu::ResetJobLimitsForTesting();
    JobRestrictions::TEST_Reset();
    winemu::SetActiveProcessorCountForTesting(8);
  }
  void TearDown() override {
    JobRestrictions::TEST_Reset();
    winemu::ResetJobLimitsForTesting();
    // Takes the fixed processor count away again, so it does not leak into other tests.
    winemu::SetActiveProcessorCountForTesting(std::nullopt);
  }
  // Goes through the section callback as a policy would. The callback returns success even when a
  // limit is refused, so tests must check the resulting state as well as the status.
  NimboStatus Apply(uint32_t cpu, uint64_t memory_mb = 0, bool avoid = false) {
    auto section = std::make_shared<PolicyConfig::UtilizationLimitsSection>();
    section->cpuLimitPercent = cpu;
    section->residentMemoryTargetMb = memory_mb;
    section->avoidAuthenticodeNetworkLookups = avoid;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    return UtilizationLimits::OnConfiguration(section, artifacts, response);
  }
  // Reads the rate back from the job object itself rather than from the code under test; a job
  // must already exist.
  uint32_t JobRate() {
    winemu::JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    EXPECT_TRUE(winemu::QueryInformationJobObject(JobRestrictions::JobHandle(),
                                                  winemu::JobObjectCpuRateControlInformation, &rate,
                                                  sizeof(rate), nullptr));
    return rate.CpuRate;
  }
};

TEST_F(UtilizationLimitsTest, OneJobIsCreatedAndOnlyItsRateChanges) {
  ASSERT_EQ(Apply(100), kStatusSuccess);
  void* job = JobRestrictions::JobHandle();
  ASSERT_NE(job, nullptr);
  // The process must really be in the job, not merely have a handle to it.
  EXPECT_EQ(winemu::GetSelfJobObject(), job);
  EXPECT_EQ(JobRate(), 10000u);
  winemu::JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  ASSERT_TRUE(winemu::QueryInformationJobObject(job, winemu::JobObjectExtendedLimitInformation,
                                                &limits, sizeof(limits), nullptr));
  // Compared for equality, so any further limit flag on the job would fail the test.
  EXPECT_EQ(limits.BasicLimitInformation.LimitFlags, winemu::JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK);
  ASSERT_EQ(Apply(50), kStatusSuccess);
  EXPECT_EQ(JobRestrictions::JobHandle(), job);
  EXPECT_EQ(JobRate(), 5000u);
  EXPECT_EQ(UtilizationLimits::LastRequestedCpuPercent(), 50u);
  size_t minimum = 0;
  size_t maximum = 0;
  winemu::GetRecordedWorkingSetSize(minimum, maximum);
  EXPECT_EQ(maximum, 0u) << "no memory target leaves the working set alone";
}

// On 8 processors 10 % gives a share of 80, below the floor of 160, hence the rate of 2000.
// Neither a percent of 101 nor a count of zero processors may cost the job its handle, and the
// last step proves the same job can still be raised to 10000.
TEST_F(UtilizationLimitsTest, RefusedRateKeepsTheJobSoALaterPolicyCanLiftTheCap) {
  ASSERT_EQ(Apply(10), kStatusSuccess);
  void* job = JobRestrictions::JobHandle();
  EXPECT_EQ(JobRate(), 2000u);
  EXPECT_EQ(JobRestrictions::ApplyCpuLimit(101), kStatusInvalidParameter);
  winemu::SetActiveProcessorCountForTesting(0);
  EXPECT_EQ(JobRestrictions::ApplyCpuLimit(50), kStatusExternalFailure);
  winemu::SetActiveProcessorCountForTesting(8);
  EXPECT_EQ(JobRestrictions::JobHandle(), job);
  ASSERT_EQ(Apply(100), kStatusSuccess);
  EXPECT_EQ(JobRestrictions::JobHandle(), job) << "the process never moves to a second job";
  EXPECT_EQ(JobRate(), 10000u);
}

TEST_F(UtilizationLimitsTest, MemoryTargetSetsTheWorkingSetBounds) {
  ASSERT_EQ(Apply(100, 200, true), kStatusSuccess);
  size_t minimum = 0;
  size_t maximum = 0;
  winemu::GetRecordedWorkingSetSize(minimum, maximum);
  EXPECT_EQ(minimum, 52428800u);
  EXPECT_EQ(maximum, 209715200u);
  EXPECT_TRUE(UtilizationLimits::AvoidChainNetworkLookups());
  // A target of 50 gives 52428800 bytes, the same as the fixed minimum, so it is the smallest
  // target whose maximum is not below the minimum. The network switch follows the section back to
  // false.
  ASSERT_EQ(Apply(100, 50, false), kStatusSuccess);
  winemu::GetRecordedWorkingSetSize(minimum, maximum);
  EXPECT_EQ(maximum, 52428800u);
  EXPECT_FALSE(UtilizationLimits::AvoidChainNetworkLookups());
}

// The callback returns before it reaches the CPU limit, so after the fixture's reset no job may
// exist.
TEST_F(UtilizationLimitsTest, MissingSectionChangesNothing) {
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  EXPECT_EQ(UtilizationLimits::OnConfiguration(nullptr, artifacts, response), kStatusSuccess);
  EXPECT_EQ(JobRestrictions::JobHandle(), nullptr);
}

}  // namespace
