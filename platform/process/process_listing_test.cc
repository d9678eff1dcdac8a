// The one-pass listing against the general readers, on real children.
#include "platform/process/process_listing.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/child_process_test_util.h"

namespace {

using PlatformProcesses::ProcessListing;

const ProcessListing* Find(const std::vector<ProcessListing>& list, uint64_t pid) {
  for (const ProcessListing& entry : list) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

TEST(ProcessListingTest, EachRecordHoldsWhatTheProcessReadersGive) {
  tktest::SleepingChild running;
  tktest::SleepingChild stopped;
  ASSERT_EQ(::kill(static_cast<pid_t>(stopped.pid()), SIGSTOP), 0);
  ASSERT_TRUE(stopped.WaitForState('T'));

  constexpr uint32_t kParts = ProcessInfoPart::Ids | ProcessInfoPart::Names |
                              ProcessInfoPart::NoCommandLine | ProcessInfoPart::StartKey |
                              ProcessInfoPart::Threads | ProcessInfoPart::User;
  // A child of another user, where the test may start one: each user's
  // account is looked up once per listing, and never handed to another.
  std::unique_ptr<tktest::ChildProcess> other;
  if (::geteuid() == 0)
    other = std::make_unique<tktest::ChildProcess>(std::vector<std::string>{"sh"}, "/", 65534);
  std::vector<uint64_t> pids = {static_cast<uint64_t>(::getpid()), uint64_t{running.pid()},
                                uint64_t{stopped.pid()}};
  if (other) pids.push_back(other->pid());

  std::vector<ProcessListing> list;
  ASSERT_EQ(PlatformProcesses::ListRunningProcesses(list), kStatusSuccess);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].pid, 0u);
  EXPECT_EQ(winemu::Utf16ToUtf8(list[0].name), "System Idle Process");
  if (other) {
    ASSERT_NE(Find(list, other->pid()), nullptr);
    ASSERT_NE(Find(list, running.pid()), nullptr);
    EXPECT_NE(winemu::Utf16ToUtf8(Find(list, other->pid())->user),
              winemu::Utf16ToUtf8(Find(list, running.pid())->user));
  }

  for (const uint64_t pid : pids) {
    SCOPED_TRACE(pid);
    const ProcessListing* listed = Find(list, pid);
    ASSERT_NE(listed, nullptr);
    ProcessInfo info;
    info.pid = pid;
    ASSERT_EQ(PlatformProcesses::GetProcessInfo(info, kParts, nullptr), kStatusSuccess);
    bool suspended = false;
    ASSERT_EQ(PlatformProcesses::IsProcessSuspended(info, suspended), kStatusSuccess);
    EXPECT_EQ(listed->suspended, suspended);
    EXPECT_EQ(listed->suspended, pid == stopped.pid());
    EXPECT_EQ(listed->creationTime, info.creationTime);
    EXPECT_NE(listed->startKey, 0u);
    EXPECT_EQ(listed->startKey, info.startKey);
    EXPECT_EQ(winemu::Utf16ToUtf8(listed->name), winemu::Utf16ToUtf8(info.name));
    EXPECT_FALSE(listed->imagePath.empty());
    EXPECT_EQ(winemu::Utf16ToUtf8(listed->imagePath), winemu::Utf16ToUtf8(info.imagePath));
    EXPECT_FALSE(listed->user.empty());
    EXPECT_EQ(winemu::Utf16ToUtf8(listed->user), winemu::Utf16ToUtf8(info.user.account));
  }
  ::kill(static_cast<pid_t>(stopped.pid()), SIGCONT);
}

TEST(ProcessListingTest, AListThatCannotBeTakenIsAFailure) {
  winemu::ScopedApiFault fault("NtQuerySystemInformation", "5", 0xC0000017, 1);
  std::vector<ProcessListing> list(1);
  EXPECT_EQ(PlatformProcesses::ListRunningProcesses(list), kStatusExternalFailure);
  EXPECT_TRUE(list.empty());
}

}  // namespace
