#include "winemu/processes/live_process_query.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testing/sandbox_fixture.h"
#include "winemu/base/api_faults.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

class LiveProcessQueryTest : public tktest::SandboxFixture {};

// What the handle calls answer for a process, to hold the one pass to.
LiveProcessFacts ThroughAHandle(DWORD pid, DWORD flags) {
  LiveProcessFacts facts;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  EXPECT_NE(process, nullptr);
  if (process == nullptr) return facts;
  uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
  EXPECT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  PROCESS_BASIC_INFORMATION basic{};
  EXPECT_EQ(
      NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr),
      STATUS_SUCCESS);
  char16_t path[1024];
  DWORD size = 1024;
  if (QueryFullProcessImageNameW(process, flags, path, &size)) facts.image_path.assign(path, size);
  CloseHandle(process);
  facts.pid = pid;
  facts.parent_pid = static_cast<DWORD>(basic.InheritedFromUniqueProcessId);
  facts.peb_address = basic.PebBaseAddress;
  facts.create_time = creation;
  return facts;
}

void ExpectSameFacts(const LiveProcessFacts& got, const LiveProcessFacts& want) {
  EXPECT_EQ(got.pid, want.pid);
  EXPECT_EQ(got.parent_pid, want.parent_pid);
  EXPECT_EQ(got.peb_address, want.peb_address);
  EXPECT_EQ(got.create_time, want.create_time);
  EXPECT_EQ(std::string(got.image_path.begin(), got.image_path.end()),
            std::string(want.image_path.begin(), want.image_path.end()));
}

TEST_F(LiveProcessQueryTest, OnePassGivesWhatTheHandleCallsGive) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  for (const DWORD pid : {GetCurrentProcessId(), static_cast<DWORD>(child.pid())}) {
    for (const DWORD flags : {DWORD{0}, PROCESS_NAME_NATIVE}) {
      SCOPED_TRACE(std::to_string(pid) + " flags " + std::to_string(flags));
      LiveProcessFacts facts;
      ASSERT_TRUE(QueryLiveProcess(pid, flags, &facts));
      EXPECT_FALSE(facts.image_path.empty());
      ExpectSameFacts(facts, ThroughAHandle(pid, flags));
      EXPECT_EQ(facts.owner_uid, static_cast<int64_t>(geteuid()));
    }
  }
  LiveProcessFacts facts;
  ASSERT_TRUE(QueryLiveProcess(static_cast<DWORD>(child.pid()), PROCESS_NAME_NATIVE, &facts));
  EXPECT_EQ(facts.parent_pid, GetCurrentProcessId());
}

TEST_F(LiveProcessQueryTest, RefusesWhatOpenProcessRefuses) {
  // An ended and reaped child, and a zombie.
  tktest::ChildProcess ended({"/bin/sh"}, root_);
  const DWORD ended_pid = static_cast<DWORD>(ended.pid());
  ended.Stop();
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(3);
  ASSERT_GT(zombie, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  // A thread that is not its process's main thread.
  std::thread waiting;
  DWORD live_thread = 0;
  bool go = false;
  std::mutex lock;
  std::condition_variable changed;
  waiting = std::thread([&] {
    std::unique_lock hold(lock);
    live_thread = GetCurrentThreadId();
    changed.notify_all();
    changed.wait(hold, [&] { return go; });
  });
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return live_thread != 0; });
  }
  for (const DWORD pid : {DWORD{0}, ended_pid, static_cast<DWORD>(zombie), live_thread}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid), nullptr);
    LiveProcessFacts facts;
    SetLastError(0);
    EXPECT_FALSE(QueryLiveProcess(pid, PROCESS_NAME_NATIVE, &facts));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  {
    std::lock_guard hold(lock);
    go = true;
  }
  changed.notify_all();
  waiting.join();
  int status = 0;
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
}

TEST_F(LiveProcessQueryTest, AFailedImageNameLeavesTheOtherFacts) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  const DWORD pid = static_cast<DWORD>(child.pid());
  LiveProcessFacts facts;
  {
    ScopedApiFault fault("QueryFullProcessImageName", std::to_string(pid), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(QueryLiveProcess(pid, PROCESS_NAME_NATIVE, &facts));
  }
  EXPECT_TRUE(facts.image_path.empty());
  EXPECT_EQ(facts.parent_pid, GetCurrentProcessId());
  EXPECT_NE(facts.create_time, 0u);
}

}  // namespace
}  // namespace winemu
