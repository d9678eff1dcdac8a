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
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/forked_child.h"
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

}  // namespace
}  // namespace winemu::internal
