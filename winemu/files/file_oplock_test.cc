// Opportunistic locks as leases: granted, broken by another process's open
// for writing (which is not held up), refused while a writer is open, and
// ended by closing the handle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/sandbox_fixture.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/foreign_holder.h"

namespace winemu {
namespace {

// Generous: the wait ends as soon as the break's completion arrives.
constexpr DWORD kBreakWaitMs = 10000;

class OplockTest : public tktest::SandboxFixture {
 protected:
  // An asynchronous read handle, as the open of a read kind makes it.
  HANDLE OpenForLease(const char16_t* path) {
    HANDLE h = nullptr;
    EXPECT_EQ(NtCreateFile(&h, FILE_GENERIC_READ, path, nullptr, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                           FILE_OPEN_REQUIRING_OPLOCK | FILE_NON_DIRECTORY_FILE),
              STATUS_SUCCESS);
    return h;
  }

  struct Request {
    OVERLAPPED overlapped{};
    REQUEST_OPLOCK_INPUT_BUFFER input{};
    REQUEST_OPLOCK_OUTPUT_BUFFER output{};
  };

  // Returns the DeviceIoControl result and leaves the last error.
  static bool Ask(HANDLE h, Request& r) {
    r.input.StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
    r.input.StructureLength = sizeof(r.input);
    r.input.RequestedOplockLevel = OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE;
    r.input.Flags = REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
    return DeviceIoControl(h, FSCTL_REQUEST_OPLOCK, &r.input, sizeof(r.input), &r.output,
                           sizeof(r.output), nullptr, &r.overlapped);
  }
};

TEST_F(OplockTest, AnotherProcessOpeningForWritingBreaksTheLockAndGoesOn) {
  WriteLinuxFile("f", "data");
  HANDLE h = OpenForLease(u"C:\\f");
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  Request r;
  r.overlapped.hEvent = event;
  ASSERT_FALSE(Ask(h, r));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(r.overlapped.Internal, static_cast<uintptr_t>(STATUS_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // A reader does not break a read lock.
  HANDLE reader = nullptr;
  ASSERT_EQ(NtCreateFile(&reader, FILE_GENERIC_READ, u"C:\\f", nullptr, 0, 7, FILE_OPEN, 0),
            STATUS_SUCCESS);
  CloseHandle(reader);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  // The writer's open completes (the holder lets the lease go at the break)
  // and writes.
  const int child = RunInChildProcess([] {
    HANDLE w = CreateFileW(u"C:\\f", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (w == INVALID_HANDLE_VALUE) return 1;
    DWORD n = 0;
    const bool ok = WriteFile(w, "x", 1, &n, nullptr);
    CloseHandle(w);
    return ok ? 0 : 2;
  });
  EXPECT_EQ(child, 0);
  ASSERT_EQ(WaitForSingleObject(event, kBreakWaitMs), WAIT_OBJECT_0);
  EXPECT_EQ(r.overlapped.Internal, static_cast<uintptr_t>(STATUS_SUCCESS));
  EXPECT_EQ(r.output.NewOplockLevel, 0u);
  EXPECT_EQ(ReadLinuxFile("f"), "xata");
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(OplockTest, NoLockWhileTheFileIsOpenForWriting) {
  WriteLinuxFile("f", "data");
  ForeignFileHolder writer(u"C:\\f", FILE_GENERIC_WRITE, 7);
  ASSERT_TRUE(writer.holds());
  HANDLE h = OpenForLease(u"C:\\f");
  Request r;
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  r.overlapped.hEvent = event;
  EXPECT_FALSE(Ask(h, r));
  EXPECT_EQ(GetLastError(), ERROR_OPLOCK_NOT_GRANTED);
  writer.Release();
  // Once the writer is gone the lock is granted.
  EXPECT_FALSE(Ask(h, r));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(OplockTest, AnOpenThatMustNotWaitIsToldOfTheBreak) {
  WriteLinuxFile("f", "data");
  HANDLE h = OpenForLease(u"C:\\f");
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  Request r;
  r.overlapped.hEvent = event;
  ASSERT_FALSE(Ask(h, r));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  const int child = RunInChildProcess([] {
    HANDLE w = nullptr;
    const NTSTATUS s = NtCreateFile(&w, FILE_GENERIC_WRITE, u"C:\\f", nullptr, 0, 7, FILE_OPEN,
                                    FILE_COMPLETE_IF_OPLOCKED | FILE_SYNCHRONOUS_IO_NONALERT);
    return s == STATUS_OPLOCK_BREAK_IN_PROGRESS && w == nullptr ? 0 : 1;
  });
  EXPECT_EQ(child, 0);
  // The break it started still reaches the holder.
  EXPECT_EQ(WaitForSingleObject(event, kBreakWaitMs), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(event);
}

TEST_F(OplockTest, RequestsThatCannotBeMadeOrNeverBreak) {
  WriteLinuxFile("f", "data");
  std::filesystem::create_directory(root_ + "/d");
  Request r;
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  r.overlapped.hEvent = event;
  // A synchronous handle cannot carry a request.
  HANDLE sync = CreateFileW(u"C:\\f", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(Ask(sync, r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(sync);
  // A malformed request.
  HANDLE h = OpenForLease(u"C:\\f");
  r.input = {};
  EXPECT_FALSE(DeviceIoControl(h, FSCTL_REQUEST_OPLOCK, &r.input, sizeof(r.input), &r.output,
                               sizeof(r.output), nullptr, &r.overlapped));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(h, 0x12345, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  CloseHandle(h);
  // A directory holds a request that never breaks.
  HANDLE dir = nullptr;
  ASSERT_EQ(NtCreateFile(&dir, FILE_READ_ATTRIBUTES | SYNCHRONIZE, u"C:\\d", nullptr, 0, 7,
                         FILE_OPEN, FILE_OPEN_REQUIRING_OPLOCK),
            STATUS_SUCCESS);
  EXPECT_FALSE(Ask(dir, r));
  EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(dir);
  CloseHandle(event);
}

TEST_F(OplockTest, ClosingTheHandleEndsTheRequestWithoutCompletingIt) {
  WriteLinuxFile("f", "data");
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  {
    auto r = std::make_unique<Request>();
    r->overlapped.hEvent = event;
    HANDLE h = OpenForLease(u"C:\\f");
    ASSERT_FALSE(Ask(h, *r));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    CloseHandle(h);
    // The request block may go now: nothing writes into it any more.
  }
  HANDLE w = CreateFileW(u"C:\\f", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  CloseHandle(w);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

TEST_F(OplockTest, AWriterInTheSameProcessBreaksTheLockToo) {
  WriteLinuxFile("f", "data");
  HANDLE h = OpenForLease(u"C:\\f");
  HANDLE event = CreateEventW(nullptr, true, false, nullptr);
  Request r;
  r.overlapped.hEvent = event;
  ASSERT_FALSE(Ask(h, r));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  HANDLE w = CreateFileW(u"C:\\f", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WaitForSingleObject(event, kBreakWaitMs), WAIT_OBJECT_0);
  CloseHandle(w);
  CloseHandle(h);
  CloseHandle(event);
}

// A break whose signal cannot be queued (this process may have no real-time
// signal pending) comes as SIGIO, naming no descriptor: the holder lives,
// lets the lease go (the writer's open goes on) and completes the request.
TEST_F(OplockTest, ABreakWhoseSignalCannotBeQueuedStillLetsTheLeaseGo) {
  WriteLinuxFile("f", "data");
  const int result = RunInChildProcess([] {
    const rlimit none = {0, 0};
    if (setrlimit(RLIMIT_SIGPENDING, &none) != 0) return 10;
    HANDLE h = nullptr;
    if (NtCreateFile(&h, FILE_GENERIC_READ, u"C:\\f", nullptr, 0, 7, FILE_OPEN,
                     FILE_OPEN_REQUIRING_OPLOCK | FILE_NON_DIRECTORY_FILE) != STATUS_SUCCESS) {
      return 11;
    }
    HANDLE event = CreateEventW(nullptr, true, false, nullptr);
    Request r;
    r.overlapped.hEvent = event;
    if (Ask(h, r) || GetLastError() != ERROR_IO_PENDING) return 12;
    HANDLE w = CreateFileW(u"C:\\f", GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
    if (w == INVALID_HANDLE_VALUE) return 13;
    if (WaitForSingleObject(event, kBreakWaitMs) != WAIT_OBJECT_0) return 14;
    if (r.overlapped.Internal != static_cast<uintptr_t>(STATUS_SUCCESS)) return 15;
    CloseHandle(w);
    CloseHandle(h);
    CloseHandle(event);
    return 0;
  });
  EXPECT_EQ(result, 0);
}

// The descriptor number of this process that refers to `linux_path`; -1
// when none does.
int DescriptorOf(const std::string& linux_path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string() == linux_path) {
      return std::stoi(entry.path().filename().string());
    }
  }
  return -1;
}

// A break signal handled after its handle was closed and the number used
// again by an unrelated open (the kernel names the number, not the open)
// leaves that open's share marks in place.
TEST_F(OplockTest, ALateBreakSignalForAReusedNumberKeepsThatOpensShareMarks) {
  WriteLinuxFile("leased", "data");
  WriteLinuxFile("other", "data");
  HANDLE leased = OpenForLease(u"C:\\leased");  // installs the break handler
  ASSERT_NE(leased, nullptr);
  const int leased_fd = DescriptorOf(root_ + "/leased");
  ASSERT_GE(leased_fd, 0);
  CloseHandle(leased);
  // Another program on the host may be reading the new file for a moment.
  HANDLE exclusive = OpenWhileHeldElsewhere([] {
    return CreateFileW(u"C:\\other", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
  });
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  const int fd = DescriptorOf(root_ + "/other");
  ASSERT_GE(fd, 0);
  // The signal the kernel would send for the closed lease, as it arrives
  // late: naming a number that now belongs to `exclusive`. Sent to this
  // thread, it is handled before the call returns.
  siginfo_t info = {};
  info.si_signo = OplockBreakSignal();
  info.si_code = SI_QUEUE;
  info.si_fd = fd;
  ASSERT_EQ(syscall(SYS_rt_tgsigqueueinfo, getpid(), gettid(), OplockBreakSignal(), &info), 0)
      << errno;
  HANDLE second = CreateFileW(u"C:\\other", GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE) << "the exclusive open lost its share marks";
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
  CloseHandle(exclusive);
}

// True while this process holds a lease on `linux_path` (other programs on
// the host may hold their own; they are not counted).
bool LeasedByThisProcess(const std::string& linux_path) {
  struct stat st;
  if (stat(linux_path.c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const std::string pid = " " + std::to_string(getpid()) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("LEASE") != std::string::npos && line.find(inode) != std::string::npos &&
        line.find(pid) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A child forked while a leased handle is open keeps its description; once
// the handle is closed, the process holds no lease through it (a break of
// one would hold up the next writer until the system revoked it).
TEST_F(OplockTest, AClosedHandleLeavesNoLeaseWithAChildForkedWhileItWasOpen) {
  WriteLinuxFile("f", "data");
  HANDLE h = OpenForLease(u"C:\\f");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(LeasedByThisProcess(root_ + "/f"));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c;
    while (read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(go[0]);
  CloseHandle(h);
  EXPECT_FALSE(LeasedByThisProcess(root_ + "/f")) << "the closed handle's lease lives on";
  close(go[1]);
  int wstatus = 0;
  while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace winemu
