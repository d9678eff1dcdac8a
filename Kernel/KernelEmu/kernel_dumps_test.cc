// Process objects referenced by a user caller's process handle: the
// caller's pidfd, read for the process it names while that process runs.
#include "Kernel/KernelEmu/kernel_dumps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "Kernel/KernelEmu/kernel_services.h"
#include "testing/sandbox_fixture.h"
#include "winemu/processes/child_process_test_util.h"

namespace kernelemu {
namespace {

class ProcessReferenceTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    ClearInjectedProcesses();
    tktest::SandboxFixture::TearDown();
  }
  // A descriptor of this process that the test closes at its end.
  uint64_t Keep(int fd) {
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return static_cast<uint64_t>(fd);
  }
  uint64_t PidfdOf(uint32_t pid) {
    return Keep(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  }
  static NTSTATUS Reference(uint64_t handle, ProcessObject* process,
                            AccessMode mode = AccessMode::kUser) {
    return ObReferenceProcessByHandle(handle, PROCESS_QUERY_LIMITED_INFORMATION, mode, process);
  }

  std::vector<int> fds_;
};

TEST_F(ProcessReferenceTest, APidfdGivesTheFactsTheKernelKeepsForItsProcess) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  const uint64_t handle = PidfdOf(child.pid());
  ProcessObject process;
  ASSERT_EQ(Reference(handle, &process), STATUS_SUCCESS);
  EXPECT_EQ(process->process_id, child.pid());
  ProcessObject looked_up;
  ASSERT_EQ(PsLookupProcessByProcessId(child.pid(), &looked_up), STATUS_SUCCESS);
  EXPECT_EQ(process->create_time, looked_up->create_time);
  EXPECT_NE(process->create_time, 0u);

  // The process as the host entered it (its exec's creation time).
  ProcessFacts exec = *looked_up;
  exec.create_time = looked_up->create_time + 12345;
  InjectProcess(exec);
  ASSERT_EQ(Reference(handle, &process), STATUS_SUCCESS);
  EXPECT_EQ(process->create_time, exec.create_time);
}

TEST_F(ProcessReferenceTest, WhatNamesNoRunningProcessOfTheCallerIsRefused) {
  tktest::ChildProcess child({"/bin/sh"}, root_);
  tktest::ChildProcess ended({"/bin/sh"}, root_);
  const uint64_t live = PidfdOf(child.pid());
  const uint64_t gone = PidfdOf(ended.pid());
  ended.Stop();  // reaped: the pidfd names no pid any more
  const uint64_t event = Keep(::eventfd(0, EFD_CLOEXEC));
  // Far above the lowest free number, which the reference's own pidfd takes.
  const int closed = ::fcntl(static_cast<int>(live), F_DUPFD_CLOEXEC, 900);
  ASSERT_GE(closed, 900);
  ::close(closed);
  struct Case {
    const char* name;
    uint64_t handle;
    uint64_t caller;  // 0: this process
    AccessMode mode;
    NTSTATUS expected;
  };
  const Case cases[] = {
      {"closed descriptor", static_cast<uint64_t>(closed), 0, AccessMode::kUser,
       STATUS_INVALID_HANDLE},
      {"handle pointer value", 0x7F00'1234'5670ull, 0, AccessMode::kUser, STATUS_INVALID_HANDLE},
      // The child holds no such descriptor: ours are not its handles.
      {"another caller's", live, child.pid(), AccessMode::kUser, STATUS_INVALID_HANDLE},
      {"kernel handle", live, 0, AccessMode::kKernel, STATUS_INVALID_HANDLE},
      {"no pidfd", event, 0, AccessMode::kUser, STATUS_OBJECT_TYPE_MISMATCH},
      {"ended process", gone, 0, AccessMode::kUser, STATUS_PROCESS_IS_TERMINATING},
  };
  for (const Case& c : cases) {
    std::optional<ScopedCallerProcess> caller;
    if (c.caller != 0) caller.emplace(c.caller);
    ProcessObject process;
    EXPECT_EQ(Reference(c.handle, &process, c.mode), c.expected) << c.name;
    EXPECT_EQ(process, nullptr) << c.name;
  }
}

}  // namespace
}  // namespace kernelemu
