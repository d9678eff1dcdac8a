// The one /proc reader of the Windows layer: a process reaped between the
// open of one of its files and the read is an ordinary "gone" (a stream
// reader threw there, out of a process enumeration), a file that opens but
// cannot be read is a failure, and the telemetry record of an ended process
// is refused rather than thrown out of.
#include "winemu/processes/internal/proc_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/forked_child.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"

namespace winemu::internal {
namespace {

// A child that waits until it is killed.
tktest::ForkedChild StartWaitingChild() {
  return tktest::ForkedChild::Fork([] {
    for (;;) pause();
  });
}

TEST(ProcFiles, AProcessReapedBetweenOpenAndReadIsGoneNotAnError) {
  for (const char* name : {"stat", "cmdline", "status"}) {
    SCOPED_TRACE(name);
    tktest::ForkedChild owner = StartWaitingChild();
    const pid_t child = owner.pid();
    ASSERT_GT(child, 0);
    const std::string path = "/proc/" + std::to_string(child) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    owner.Kill();
    std::string contents = "untouched";
    EXPECT_EQ(ReadProcDescriptor(fd, &contents), ProcRead::kGone);
    EXPECT_EQ(contents, "untouched");
    close(fd);
    EXPECT_EQ(ReadProcFileOf(static_cast<DWORD>(child), name, &contents), ProcRead::kGone);
    EXPECT_FALSE(ReadProcFile(static_cast<DWORD>(child), name, &contents));
  }
}

TEST(ProcFiles, AFileThatOpensButCannotBeReadIsAFailure) {
  // This process's memory file opens, and its first page (address 0) is
  // never mapped: the read fails.
  std::string contents = "untouched";
  EXPECT_EQ(ReadProcPath("/proc/self/mem", &contents), ProcRead::kFailed);
  EXPECT_EQ(contents, "untouched");
}

TEST(ProcFiles, AWholeFileAndTheLimit) {
  std::string contents;
  ASSERT_EQ(ReadProcFileOf(static_cast<DWORD>(getpid()), "status", &contents), ProcRead::kRead);
  EXPECT_NE(contents.find("Tgid:"), std::string::npos);
  ASSERT_EQ(ReadProcPath("/proc/self/status", &contents, 10), ProcRead::kRead);
  EXPECT_EQ(contents.size(), 10u);
}

TEST(ProcFiles, TheTelemetryRecordOfAnEndedProcessIsRefused) {
  tktest::ForkedChild owner = StartWaitingChild();
  const pid_t child = owner.pid();
  ASSERT_GT(child, 0);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(child));
  ASSERT_NE(process, nullptr);
  DWORD returned = 0;
  std::vector<uint8_t> record(4096);
  EXPECT_EQ(QueryProcessTelemetryIdInformation(process, record.data(),
                                               static_cast<DWORD>(record.size()), &returned),
            STATUS_SUCCESS);
  // The start-key query gives the record's own fields.
  PROCESS_TELEMETRY_ID_INFORMATION full{};
  std::memcpy(&full, record.data(), sizeof(full));
  ProcessStartKeyInformation key{};
  ASSERT_EQ(QueryProcessStartKeyInformation(process, &key), STATUS_SUCCESS);
  EXPECT_EQ(key.ProcessId, static_cast<uint32_t>(child));
  EXPECT_EQ(key.ProcessStartKey, full.ProcessStartKey);
  EXPECT_EQ(key.CreateTime, full.CreateTime);
  owner.Kill();
  EXPECT_EQ(QueryProcessTelemetryIdInformation(process, record.data(),
                                               static_cast<DWORD>(record.size()), &returned),
            STATUS_INVALID_HANDLE);
  EXPECT_EQ(QueryProcessStartKeyInformation(process, &key), STATUS_INVALID_HANDLE);
  CloseHandle(process);
}

// The wall clock now, as a FILETIME (the real one, as the kernel's start
// times are).
uint64_t RealFileTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return 116444736000000000ull + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
         static_cast<uint64_t>(now.tv_nsec) / 100;
}

// A child's creation time is the time it was spawned: at most one clock
// tick early (the stat line counts whole ticks) and never late. The boot
// time in whole seconds (/proc/stat's btime) made every one early by the
// fraction of a second the boot began at.
TEST(ProcFiles, AChildsCreationTimeIsTheTimeItWasSpawned) {
  const uint64_t tick = 10000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  constexpr uint64_t kHeld = 10000;  // the boot time's rounding to the millisecond, in 100 ns
  for (int i = 0; i < 5; ++i) {
    const uint64_t before = RealFileTimeNow();
    tktest::ForkedChild child = StartWaitingChild();
    const uint64_t after = RealFileTimeNow();
    ASSERT_GT(child.pid(), 0);
    HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(child.pid()));
    ASSERT_NE(process, nullptr);
    uint64_t creation = 0, exit = 0, kernel = 0, user = 0;
    EXPECT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
    CloseHandle(process);
    child.Kill();
    EXPECT_GE(creation + tick + kHeld, before) << "early by " << (before - creation) / 10 << " us";
    EXPECT_LE(creation, after + kHeld) << "late by " << (creation - after) / 10 << " us";
  }
  // The boot time is one value for the process's whole run, a whole
  // millisecond, and the boot second the kernel gives.
  const uint64_t boot = BootTimeAsFileTime();
  EXPECT_EQ(BootTimeAsFileTime(), boot);
  EXPECT_EQ(boot % kHeld, 0u);
  std::string stat;
  ASSERT_EQ(ReadProcPath("/proc/stat", &stat), ProcRead::kRead);
  const size_t at = stat.find("\nbtime ");
  ASSERT_NE(at, std::string::npos);
  const int64_t btime = std::strtoll(stat.c_str() + at + 7, nullptr, 10);
  const int64_t boot_seconds = static_cast<int64_t>((boot - 116444736000000000ull) / 10000000ull);
  EXPECT_LE(std::abs(boot_seconds - btime), 1);
}

}  // namespace
}  // namespace winemu::internal
