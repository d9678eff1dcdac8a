/*
 * Runs process control against live children and judges the outcome by the child's own state
 * letter or exit signal as well as by the returned status. On Linux the letter S is a sleeping
 * process and T a stopped one. Test hooks of the winemu layer supply what a plain child cannot
 * show, such as critical marks, protection bytes and refused terminations; they are process-wide,
 * so the fixture resets them after each test. One helper freezes a child in the middle of its
 * exec, so that termination can be tried while the old image still shows.
 */
#include "platform/process/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "platform/process/process_info.h"
#include "platform/process/process_test_util.h"
#include "testing/clock_pump.h"
#include "testing/forked_child.h"
#include "winemu/base/api_faults.h"
#include "winemu/base/clock.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace {

using namespace PlatformProcesses;

// The start time of a process in seconds since 1970, as callers keep it.
uint64_t StartSeconds(uint32_t pid) {
  winemu::HANDLE process =
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  uint64_t creation = 0;
  EXPECT_TRUE(winemu::GetProcessTimes(process, &creation, nullptr, nullptr, nullptr));
  winemu::CloseHandle(process);
  // The same arithmetic as CheckProcessStartTime, fraction cut, so the result passes that check
  // exactly and one second more or less fails it.
  return (creation - 116444736000000000ull) / 10000000ull;
}

bool Suspended(uint32_t pid) {
  ProcessInfo info;
  info.pid = pid;
  bool suspended = false;
  EXPECT_EQ(GetProcessInfo(info, ProcessInfoPart::Threads, nullptr), kStatusSuccess);
  EXPECT_EQ(IsProcessSuspended(info, suspended), kStatusSuccess);
  return suspended;
}

class ProcessControlTest : public ::testing::Test {
 protected:
  // The marks are kept outside the test object: a critical pid or a connected agent left behind
  // would make later tests refuse their own children.
  void TearDown() override {
    winemu::ResetProcessControlForTesting();
    AgentComms::ConnectedAgentPid() = -1;
  }
};

TEST_F(ProcessControlTest, SuspendAndResumeTheRightProcess) {
  tktest::SleepingChild child;
  const uint64_t started = StartSeconds(child.pid());
  ASSERT_EQ(SuspendProcess(child.pid(), started), kStatusSuccess);
  // Waited for and not read once, since the stop need not have taken effect when the call returns.
  ASSERT_TRUE(child.WaitForState('T'));
  EXPECT_TRUE(Suspended(child.pid()));
  ASSERT_EQ(ResumeProcess(child.pid(), started), kStatusSuccess);
  ASSERT_TRUE(child.WaitForState('S'));
  EXPECT_FALSE(Suspended(child.pid()));
}

// A start time that is not the process's own means the pid now names
// another process: neither suspend nor resume may touch it.
TEST_F(ProcessControlTest, AnotherStartTimeIsAnotherProcess) {
  tktest::SleepingChild child;
  const uint64_t started = StartSeconds(child.pid());
  tktest::LogCapture log(kLogWarning);
  EXPECT_EQ(SuspendProcess(child.pid(), started + 1), kStatusTimestampMismatch);
  EXPECT_EQ(log.Count(kLogWarning, "Process start timestamp mismatch occurred"), 1u);
  EXPECT_EQ(child.State(), 'S');

  ASSERT_EQ(SuspendProcess(child.pid(), 0), kStatusSuccess) << "0 checks nothing";
  ASSERT_TRUE(child.WaitForState('T'));
  // Seven seconds too early fails just as one second too late did above: the times must be equal,
  // not merely in order.
  EXPECT_EQ(ResumeProcess(child.pid(), started - 7), kStatusTimestampMismatch);
  EXPECT_EQ(child.State(), 'T') << "a reused pid is not resumed";
  EXPECT_EQ(TerminateProcessByPid(child.pid(), started + 60, 1, StringLib::Unicode()),
            kStatusTimestampMismatch);
  EXPECT_EQ(child.State(), 'T');
  ASSERT_EQ(ResumeProcess(child.pid(), started), kStatusSuccess);
  ASSERT_TRUE(child.WaitForState('S'));
}

TEST_F(ProcessControlTest, AGonePidIsNotFound) {
  tktest::SleepingChild child;
  child.Kill();
  // With 0 seconds the start-time check is off, so the status can only come from the pid check.
  EXPECT_EQ(SuspendProcess(child.pid(), 0), kStatusRequestedProcessWasNotFound);
  EXPECT_EQ(ResumeProcess(child.pid(), 0), kStatusRequestedProcessWasNotFound);
  EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, StringLib::Unicode()),
            kStatusRequestedProcessWasNotFound);
  EXPECT_FALSE(IsPrivilegedProcess(child.pid()));
}

TEST_F(ProcessControlTest, TerminationRefusesThisProgramTheAgentAndCriticalOnes) {
  const StringLib::Unicode none;
  EXPECT_EQ(TerminateProcessByPid(winemu::GetCurrentProcessId(), 0, 1, none),
            kStatusCannotTerminateProcess);
  tktest::SleepingChild child;
  AgentComms::ConnectedAgentPid() = static_cast<int32_t>(child.pid());
  EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, none), kStatusCannotTerminateProcess);
  // The refusals for this program, the agent, a critical process and a critical thread share one
  // status. Each cause is therefore set alone and cleared before the next, or an earlier one could
  // hide a check that no longer works.
  AgentComms::ConnectedAgentPid() = -1;

  winemu::SetProcessCriticalForTesting(child.pid(), true);
  EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, none), kStatusCannotTerminateProcess);
  winemu::SetProcessCriticalForTesting(child.pid(), false);
  // The child's pid serves as a thread id here: on Linux a process's first thread has the pid as
  // its id.
  winemu::SetThreadCriticalForTesting(child.pid(), true);
  EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, none), kStatusCannotTerminateProcess);
  winemu::SetThreadCriticalForTesting(child.pid(), false);

  // A predicate that cannot tell ends the termination with its status.
  winemu::HANDLE process = winemu::OpenProcess(
      winemu::PROCESS_TERMINATE | winemu::SYNCHRONIZE | winemu::PROCESS_QUERY_LIMITED_INFORMATION,
      false, child.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(TerminateProcessChecked(
                process, 0, 1, none, [](winemu::HANDLE, bool&) { return kStatusExternalFailure; },
                nullptr),
            kStatusExternalFailure);
  EXPECT_EQ(TerminateProcessChecked(nullptr, 0, 1, none, nullptr, nullptr),
            kStatusInvalidParameter);
  winemu::CloseHandle(process);
  EXPECT_EQ(child.State(), 'S') << "nothing was terminated";
}

TEST_F(ProcessControlTest, TheExpectedImageIsTheFullPathOrTheFileName) {
  struct Case {
    WString expected;
    NimboStatus status;
  };
  // SLEEP differs in letter case alone, and sleeper merely begins with the right name; both must
  // leave the child running. The file name and the full path must each be enough to end it.
  const Case cases[] = {
      {u"SLEEP", kStatusThereWasANameMismatch},
      {u"Z:\\usr\\bin\\sleeper", kStatusThereWasANameMismatch},
      {u"sleep", kStatusSuccess},
      {tktest::SleepImagePath(), kStatusSuccess},
  };
  for (const Case& c : cases) {
    tktest::SleepingChild child;
    const StringLib::Unicode expected(WStringView(c.expected));
    EXPECT_EQ(TerminateProcessByPid(child.pid(), StartSeconds(child.pid()), 1, expected), c.status)
        << winemu::Utf16ToUtf8(c.expected);
    if (c.status == kStatusSuccess) {
      // The layer's termination reaches the child as SIGKILL, so the parent sees that signal and
      // not the exit code 1 passed in.
      EXPECT_EQ(child.WaitForExit(), SIGKILL);
    } else {
      EXPECT_EQ(child.State(), 'S');
    }
  }
}

// A process held in its exec (as the driver's exec watch holds one for
// its verdict) still shows its former image; a response decided on that
// exec must still find the image it was told.
class HeldExec {
 public:
  // Copies the sleep program into a fresh directory whose execs wait for
  // this object's answer.
  HeldExec() {
    std::string tmpl = ::testing::TempDir() + "held-exec-XXXXXX";
    // A step that fails returns early with fanotify_ still -1, which ok() reports, so the test can
    // skip instead of fail.
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    program_ = dir_ + "/held-sleep";
    const std::string copy = "cp /bin/sleep '" + program_ + "'";
    if (std::system(copy.c_str()) != 0) return;
    // Permission events need a content class group. The mark is on the fresh directory and covers
    // the files directly in it, so execs elsewhere on the host are not held up.
    fanotify_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fanotify_ >= 0 &&
        fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      dir_.c_str()) != 0) {
      close(fanotify_);
      fanotify_ = -1;
    }
  }
  ~HeldExec() {
    // A child still held is let go before the group is closed and its program removed.
    Answer();
    if (fanotify_ >= 0) close(fanotify_);
    if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool ok() const { return fanotify_ >= 0; }
  const std::string& dir() const { return dir_; }

  // Forks a child that execs the program by `path` from the directory,
  // and waits until its exec is held.
  pid_t Start(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) == 0) {
        execl(path.c_str(), "held-sleep", "60", static_cast<char*>(nullptr));
      }
      // _exit and not exit: the forked copy must not run the test program's exit handlers or flush
      // its buffers a second time.
      _exit(127);
    }
    fanotify_event_metadata event{};
    pollfd wait{fanotify_, POLLIN, 0};
    // The buffer holds one event, so each read takes one, and events are handled in turn until the
    // child's own arrives.
    while (poll(&wait, 1, 60000) == 1 && read(fanotify_, &event, sizeof event) > 0) {
      if (static_cast<pid_t>(event.pid) == pid) {
        // The descriptor is kept open and unanswered: the kernel keeps the exec waiting until an
        // answer names it.
        held_ = event.fd;
        return pid;
      }
      Respond(event.fd);  // another program's exec of the file
    }
    // If no event arrives within 60 seconds the pid is returned all the same, for the caller to
    // reap, but nothing is held.
    return pid;
  }
  // Lets the held exec go on.
  void Answer() {
    if (held_ >= 0) Respond(held_);
    // Makes a second call harmless: the test answers by hand, and the destructor answers again.
    held_ = -1;
  }

 private:
  void Respond(int fd) {
    // The kernel matches the answer to its event by the descriptor number, so the write comes
    // before the close. The close is ours to do, since each event brings an open descriptor.
    const fanotify_response response{fd, FAN_ALLOW};
    (void)!write(fanotify_, &response, sizeof response);
    close(fd);
  }

  std::string dir_;
  std::string program_;
  int fanotify_ = -1;
  int held_ = -1;
};

TEST_F(ProcessControlTest, AProcessInTheExecOfTheExpectedImageIsThatImage) {
  if (::geteuid() != 0) GTEST_SKIP() << "holding an exec needs root";
  struct Case {
    const char* path;  // as the child execs it
    const char* expected;
    NimboStatus status;
  };
  // An empty path stands for the program's absolute path, and full for its resolved drive path.
  // The last case shows that the whole file name counts: sleep is only the tail of held-sleep.
  const Case cases[] = {
      {"", "held-sleep", kStatusSuccess},
      {"./held-sleep", "held-sleep", kStatusSuccess},
      {"", "full", kStatusSuccess},
      {"", "sleep", kStatusThereWasANameMismatch},
  };
  for (const Case& c : cases) {
    HeldExec exec;
    if (!exec.ok()) GTEST_SKIP() << "no exec permission events here";
    const std::string program = exec.dir() + "/held-sleep";
    tktest::ForkedChild child(exec.Start(*c.path != '\0' ? c.path : program));
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    WString expected = winemu::Utf8ToUtf16(c.expected);
    if (expected == u"full") {
      // The temporary folder may lie behind a symbolic link, while the image path is the resolved
      // one. Drive Z: is the root, so /tmp/d/held-sleep becomes Z:\tmp\d\held-sleep.
      char* resolved = ::realpath(program.c_str(), nullptr);
      ASSERT_NE(resolved, nullptr);
      expected = u"Z:" + winemu::Utf8ToUtf16(resolved);
      std::free(resolved);
      for (char16_t& ch : expected) ch = ch == u'/' ? u'\\' : ch;
    }
    const NimboStatus status =
        TerminateProcessByPid(static_cast<uint32_t>(pid), StartSeconds(static_cast<uint32_t>(pid)),
                              1, StringLib::Unicode(WStringView(expected)));
    EXPECT_EQ(status, c.status) << c.path << " " << c.expected;
    exec.Answer();
    // A refused child would sleep on for 60 seconds once released. Killing it here makes both
    // outcomes end in SIGKILL, which the last check expects.
    if (status != kStatusSuccess) ::kill(pid, SIGKILL);
    const std::optional<int> wait_status = child.WaitForExit();
    ASSERT_TRUE(wait_status.has_value()) << "the child still ran";
    EXPECT_TRUE(WIFSIGNALED(*wait_status) && WTERMSIG(*wait_status) == SIGKILL);
  }
}

TEST_F(ProcessControlTest, StateQueries) {
  tktest::SleepingChild child;
  uint32_t pid = child.pid();
  uint32_t parent = 0;
  ASSERT_EQ(GetParentProcessId(pid, parent), kStatusSuccess);
  EXPECT_EQ(parent, static_cast<uint32_t>(getpid()));

  bool critical = true;
  ASSERT_EQ(IsProcessCriticalByPid(pid, critical), kStatusSuccess);
  EXPECT_FALSE(critical);
  winemu::SetProcessCriticalForTesting(pid, true);
  ASSERT_EQ(IsProcessCriticalByPid(pid, critical), kStatusSuccess);
  EXPECT_TRUE(critical);
  bool thread_hit = false;
  winemu::SetThreadCriticalForTesting(pid, true);
  ASSERT_EQ(CheckProcessThreads(pid, thread_hit, nullptr), kStatusSuccess);
  EXPECT_TRUE(thread_hit);

  // Starts with the audit bit set to show that a system which knows the class overwrites the
  // caller's value in full.
  uint32_t protection = 0x08;
  ASSERT_EQ(GetProcessProtectionByPid(pid, protection), kStatusSuccess);
  EXPECT_EQ(protection, 0u);
  winemu::SetProcessProtectionForTesting(pid, 0x31);
  ASSERT_EQ(GetProcessProtectionByPid(pid, protection), kStatusSuccess);
  EXPECT_EQ(protection, 0x31u);
  ProcessInfo info;
  info.pid = pid;
  ASSERT_EQ(GetProcessInfo(info, ProcessInfoPart::Protection, nullptr), kStatusSuccess);
  EXPECT_EQ(info.protection, 0x31u);
  // A system without process protection: type and signer read as 0.
  winemu::SetProcessProtectionClassMissingForTesting(true);
  // The child's byte is still 0x31, in which bit 0x08 is clear. A result of 0x08 can therefore
  // only come from the 0x39 passed in, masked.
  protection = 0x39;
  ASSERT_EQ(GetProcessProtectionByPid(pid, protection), kStatusSuccess);
  EXPECT_EQ(protection, 0x08u);

  uint64_t address = 0;
  // The first thread starts at its program's entry point; a start set
  // for the thread wins.
  ASSERT_EQ(GetThreadStartAddress(pid, address), kStatusSuccess);
  EXPECT_NE(address, 0u);
  winemu::RecordThreadStartAddress(pid, 0x7ff612340000ull);
  ASSERT_EQ(GetThreadStartAddress(pid, address), kStatusSuccess);
  EXPECT_EQ(address, 0x7ff612340000ull);
  // With nothing to check, the null handle is never used.
  EXPECT_EQ(CheckProcessStartTime(nullptr, 0), kStatusSuccess);
}

// The protection byte decoded: the low three bits the type, the high four
// the signer (the audit bit between them is neither); a system without the
// protection class reads as unprotected, and one that cannot answer fails.
TEST_F(ProcessControlTest, TheProtectionLevelIsTheBytesTypeAndSigner) {
  tktest::SleepingChild child;
  const struct {
    uint8_t byte;
    uint8_t type;
    uint8_t signer;
  } cases[] = {{0x00, 0, 0}, {0x31, 1, 3}, {0x41, 1, 4}, {0x32, 2, 3},
               {0x62, 2, 6}, {0x39, 1, 3}, {0x08, 0, 0}, {0xF7, 7, 15}};
  winemu::ScopedHandle process(
      winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid()));
  ASSERT_NE(process.get(), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    winemu::SetProcessProtectionForTesting(child.pid(), c.byte);
    // No case expects a 9, so a field left unwritten shows up as a mismatch.
    ProtectionLevel level{9, 9};
    ASSERT_EQ(ReadProtectionLevel(process.get(), level), kStatusSuccess);
    EXPECT_EQ(level.type, c.type);
    EXPECT_EQ(level.signer, c.signer);
  }
  winemu::SetProcessProtectionClassMissingForTesting(true);
  ProtectionLevel level{9, 9};
  ASSERT_EQ(ReadProtectionLevel(process.get(), level), kStatusSuccess);
  EXPECT_EQ(level.type, 0u);
  EXPECT_EQ(level.signer, 0u);
  // Switched back first: with the class missing, the query on the null handle could read as
  // unprotected instead of failing.
  winemu::SetProcessProtectionClassMissingForTesting(false);
  level = {9, 9};
  EXPECT_EQ(ReadProtectionLevel(nullptr, level), kStatusExternalFailure);
  EXPECT_EQ(level.type, 0u);
  EXPECT_EQ(level.signer, 0u);
}

// A thread other than the first has no start the system can read back here:
// it answers the start the driver reported for it, for the last threads
// recorded.
TEST_F(ProcessControlTest, AReportedThreadStartAnswersForALaterThread) {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  pid_t tid = 0;
  std::thread worker([&] {
    std::unique_lock hold(lock);
    // The kernel's thread id, which is what the query takes; a std::thread id would not do. The
    // worker then waits for `done`, so the id stays in use throughout.
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
  });
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return tid != 0; });
  }
  uint64_t address = 0;
  EXPECT_NE(GetThreadStartAddress(static_cast<uint32_t>(tid), address), kStatusSuccess)
      << "nothing was reported for the thread yet";
  winemu::RecordThreadStartAddress(static_cast<winemu::DWORD>(tid), 0x7ff6aa550000ull);
  ASSERT_EQ(GetThreadStartAddress(static_cast<uint32_t>(tid), address), kStatusSuccess);
  EXPECT_EQ(address, 0x7ff6aa550000ull);
  // Recorded again (the id of a new thread), the new address answers; once
  // as many other threads were recorded after it, it is forgotten.
  winemu::RecordThreadStartAddress(static_cast<winemu::DWORD>(tid), 0x7ff6aa560000ull);
  ASSERT_EQ(GetThreadStartAddress(static_cast<uint32_t>(tid), address), kStatusSuccess);
  EXPECT_EQ(address, 0x7ff6aa560000ull);
  // Exactly kRecordedThreadStarts other ids are recorded, just enough to push the worker's out.
  // They start at 0x40000001, far above the largest pid Linux gives out, so none can be the
  // worker's.
  for (winemu::DWORD other = 1; other <= winemu::kRecordedThreadStarts; ++other) {
    winemu::RecordThreadStartAddress(0x40000000u + other, 0x1000);
  }
  EXPECT_NE(GetThreadStartAddress(static_cast<uint32_t>(tid), address), kStatusSuccess);
  {
    std::lock_guard hold(lock);
    done = true;
  }
  changed.notify_all();
  // The worker uses the locals by reference, so it must end before they do.
  worker.join();
}

}  // namespace

namespace {

// A refused termination of a process that ends anyway is a success; one of
// a process that keeps running is reported after the 5-second wait.
TEST_F(ProcessControlTest, TheWaitDecidesAfterARefusedTermination) {
  const StringLib::Unicode none;
  {
    tktest::SleepingChild child;
    winemu::ScopedApiFault fault("TerminateProcess", std::to_string(child.pid()),
                                 winemu::ERROR_ACCESS_DENIED);
    // Opened by hand because termination by pid takes no predicate, and the predicate is what ends
    // the child at the right moment: after the handle is open, before the kill is refused.
    winemu::HANDLE process = winemu::OpenProcess(
        winemu::PROCESS_TERMINATE | winemu::SYNCHRONIZE | winemu::PROCESS_QUERY_LIMITED_INFORMATION,
        false, child.pid());
    ASSERT_NE(process, nullptr);
    // The predicate ends the child (ours, not yet reaped) before the refusal.
    auto end_child = [&child](winemu::HANDLE, bool& critical) {
      child.Kill();
      critical = false;
      return kStatusSuccess;
    };
    EXPECT_EQ(TerminateProcessChecked(process, 0, 1, none, end_child, nullptr), kStatusSuccess);
    winemu::CloseHandle(process);
  }
  {
    tktest::SleepingChild child;
    winemu::ScopedApiFault fault("TerminateProcess", std::to_string(child.pid()),
                                 winemu::ERROR_ACCESS_DENIED);
    // The 5000 ms wait runs on the installed clock, which the pump moves on, so the time-out need
    // not take five real seconds.
    winemu::ScopedManualClock clock;
    tktest::ClockPump pump(clock.clock(), 100);
    EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, none),
              kStatusProcessStillActiveAfterTermination);
    EXPECT_EQ(child.State(), 'S');
  }
  {
    tktest::SleepingChild child;
    winemu::ScopedApiFault fault("TerminateProcess", std::to_string(child.pid()),
                                 winemu::ERROR_INVALID_PARAMETER);
    // An error other than access denied fails at once, without the wait, so this case needs no
    // clock of its own.
    EXPECT_EQ(TerminateProcessByPid(child.pid(), 0, 1, none), kStatusExternalFailure);
  }
}

}  // namespace

namespace {

TEST_F(ProcessControlTest, PrivilegedMeansLocalSystemOrTheDebugPrivilege) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a child as another user needs root";
  tktest::SleepingChild administrator;  // a root process holds the debug privilege
  EXPECT_TRUE(IsPrivilegedProcess(administrator.pid()));
  // Runs as an ordinary user without the debug privilege, so neither ground for being privileged
  // applies.
  tktest::ChildProcess nobody({"sh"}, "/", 65534);
  EXPECT_FALSE(IsPrivilegedProcess(nobody.pid()));
}

}  // namespace
