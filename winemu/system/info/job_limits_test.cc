// The job-object limits of the layer and their cgroup backing.
#include "winemu/system/info/job_limits.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "winemu/processes/launch/job_objects.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/os_release.h"
#include "winemu/system/network/adapters.h"

namespace winemu {
namespace {

class JobLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tk-job-limits-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ResetJobLimitsForTesting();
    SetActiveProcessorCountForTesting(8);
  }
  void TearDown() override {
    SetLimitCgroupForTesting(std::nullopt);
    SetActiveProcessorCountForTesting(std::nullopt);
    ResetJobLimitsForTesting();
    std::filesystem::remove_all(dir_);
  }
  void Touch(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }
  std::string Read(const char* name) {
    std::ifstream in(dir_ / name);
    std::string text;
    std::getline(in, text);
    return text;
  }
  std::filesystem::path dir_;
};

TEST_F(JobLimitsTest, CpuRateIsRecordedAndWrittenToTheOwnCgroup) {
  Touch("cpu.max", "max 100000\n");
  Touch("memory.high", "max\n");
  SetLimitCgroupForTesting(dir_.string());
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  HANDLE other = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{
      JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP, 2500};
  // A job the process is not in leaves the cgroup alone.
  ASSERT_TRUE(
      SetInformationJobObject(other, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
  EXPECT_EQ(Read("cpu.max"), "max 100000");
  ASSERT_TRUE(AssignSelfToJobObject(job));
  EXPECT_FALSE(AssignSelfToJobObject(other));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(AssignSelfToJobObject(job));
  ASSERT_TRUE(
      SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
  // 25 % of 8 processors: two processors' worth of each 100 ms period.
  EXPECT_EQ(Read("cpu.max"), "200000 100000");
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION read{};
  DWORD returned = 0;
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectCpuRateControlInformation, &read,
                                        sizeof(read), &returned));
  EXPECT_EQ(read.CpuRate, 2500u);
  rate.CpuRate = 10000;
  ASSERT_TRUE(
      SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
  EXPECT_EQ(Read("cpu.max"), "max 100000");
  ASSERT_TRUE(SetProcessWorkingSetSizeEx(GetCurrentProcess(), 52428800, 209715200, 0));
  EXPECT_EQ(Read("memory.high"), "209715200");
  CloseHandle(other);
  CloseHandle(job);
}

TEST_F(JobLimitsTest, CgroupV1QuotaUsesItsPeriod) {
  Touch("cpu.cfs_quota_us", "-1\n");
  Touch("cpu.cfs_period_us", "50000\n");
  SetLimitCgroupForTesting(dir_.string());
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_TRUE(AssignSelfToJobObject(job));
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{JOB_OBJECT_CPU_RATE_CONTROL_ENABLE, 5000};
  ASSERT_TRUE(
      SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
  EXPECT_EQ(Read("cpu.cfs_quota_us"), "200000");
  CloseHandle(job);
}

TEST_F(JobLimitsTest, BadRatesAndHandlesAreRefused) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  const struct {
    DWORD flags;
    DWORD rate;
  } refused[] = {{JOB_OBJECT_CPU_RATE_CONTROL_ENABLE, 0},
                 {JOB_OBJECT_CPU_RATE_CONTROL_ENABLE, 10001},
                 {0x80, 100}};
  for (const auto& row : refused) {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{row.flags, row.rate};
    EXPECT_FALSE(
        SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{JOB_OBJECT_CPU_RATE_CONTROL_ENABLE, 100};
  EXPECT_FALSE(
      SetInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof(rate)));
  EXPECT_FALSE(SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, 4));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 8u);
  EXPECT_EQ(GetActiveProcessorCount(3), 0u);
  CloseHandle(job);
}

}  // namespace
}  // namespace winemu
