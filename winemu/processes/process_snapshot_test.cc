#include "winemu/processes/process_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_for.h"
#include "winemu/files/volumes.h"
#include "winemu/processes/child_process_test_util.h"
#include "winemu/processes/internal/proc_maps.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

// Whether the child's shell blocks reading its input (its program and
// libraries are loaded then) or is gone.
bool ReadingOrGone(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%u/stat", pid);
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return true;
  char buffer[512] = {};
  const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  const std::string text(buffer, got);
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

TEST(ToolhelpTest, ThreadSnapshotsListEveryThreadWithItsOwner) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  THREADENTRY32 entry{};
  entry.dwSize = 20;
  EXPECT_FALSE(Thread32First(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  entry.dwSize = sizeof(entry);
  ASSERT_TRUE(Thread32First(snapshot, &entry));
  EXPECT_EQ(entry.th32OwnerProcessID, 0u) << "the idle threads come first";
  EXPECT_EQ(entry.th32ThreadID, 0u);
  bool mine = false;
  do {
    mine |= entry.th32ThreadID == GetCurrentThreadId() &&
            entry.th32OwnerProcessID == GetCurrentProcessId();
  } while (Thread32Next(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(mine);
  CloseHandle(snapshot);
  EXPECT_EQ(CreateToolhelp32Snapshot(0x1, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(ToolhelpTest, OneProcesssThreadIdsAreThoseTheSnapshotListsForIt) {
  std::atomic<bool> release{false};
  std::thread second([&] { (void)tktest::WaitFor([&] { return release.load(); }); });
  std::vector<DWORD> listed;
  ASSERT_TRUE(ListProcessThreadIds(GetCurrentProcessId(), &listed));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  release.store(true);
  second.join();
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  std::vector<DWORD> snapped;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (bool more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) snapped.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  EXPECT_GE(listed.size(), 2u);
  EXPECT_EQ(listed, snapped);

  // An ended child (a zombie) and the idle process have none of their own.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  const std::string stat_path = "/proc/" + std::to_string(child) + "/stat";
  ASSERT_TRUE(tktest::WaitFor([&] {
    char buffer[512] = {};
    FILE* file = std::fopen(stat_path.c_str(), "re");
    if (file == nullptr) return false;
    const size_t got = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    const std::string text(buffer, got);
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }));
  EXPECT_FALSE(ListProcessThreadIds(static_cast<DWORD>(child), &listed));
  (void)::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ListProcessThreadIds(0, &listed));
}

TEST(ToolhelpTest, ModuleSnapshotsStartWithTheExecutable) {
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  tktest::ChildProcess child({"sh"}, "/");
  (void)tktest::WaitFor([&] { return ReadingOrGone(child.pid()); }, std::chrono::seconds(10));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, child.pid());
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  MODULEENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  ASSERT_TRUE(Module32FirstW(snapshot, &entry));
  char* resolved = realpath("/bin/sh", nullptr);
  WString expected;
  ASSERT_TRUE(LinuxPathToDos(resolved, &expected));
  free(resolved);
  EXPECT_EQ(WString(entry.szExePath), expected);
  EXPECT_EQ(entry.th32ProcessID, child.pid());
  EXPECT_GT(entry.modBaseSize, 0u);
  uint64_t previous = 0;
  size_t count = 1;
  while (Module32NextW(snapshot, &entry)) {
    EXPECT_GT(entry.modBaseAddr, previous) << "the libraries in address order";
    previous = entry.modBaseAddr;
    ++count;
  }
  EXPECT_GE(count, 2u);
  CloseHandle(snapshot);
}

TEST(ToolhelpTest, EnumProcessesReportsWhatFits) {
  std::vector<DWORD> pids(8192);
  DWORD needed = 0;
  ASSERT_TRUE(K32EnumProcesses(pids.data(), static_cast<DWORD>(pids.size() * 4), &needed));
  pids.resize(needed / 4);
  EXPECT_EQ(pids.front(), 0u);
  EXPECT_NE(std::find(pids.begin(), pids.end(), GetCurrentProcessId()), pids.end());
  DWORD two[2] = {};
  ASSERT_TRUE(K32EnumProcesses(two, sizeof(two), &needed));
  EXPECT_EQ(needed, sizeof(two));
}

TEST(RemoteMemoryQueryTest, RegionsHaveTheirStateAndType) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* block = static_cast<uint8_t*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block + page, page, PROT_NONE), 0);
  char name[] = "/tmp/tk-query-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(page)), 0);
  void* file_map = mmap(nullptr, page, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(file_map, MAP_FAILED);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, false, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  struct Case {
    uint64_t address;
    DWORD state, protect, type;
  };
  const Case cases[] = {
      {reinterpret_cast<uintptr_t>(block) + 10, MEM_COMMIT, PAGE_READWRITE, MEM_PRIVATE},
      {reinterpret_cast<uintptr_t>(block) + page, MEM_RESERVE, 0, MEM_PRIVATE},
      {reinterpret_cast<uintptr_t>(file_map), MEM_COMMIT, PAGE_READONLY, MEM_MAPPED},
      {reinterpret_cast<uintptr_t>(&CreateToolhelp32Snapshot), MEM_COMMIT, PAGE_EXECUTE_READ,
       MEM_IMAGE},
  };
  for (const Case& c : cases) {
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQueryEx(process, c.address, &info, sizeof(info)), sizeof(info));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(info.BaseAddress), c.address & ~uint64_t{page - 1});
    EXPECT_EQ(info.State, c.state) << std::hex << c.address;
    EXPECT_EQ(info.Protect, c.protect) << std::hex << c.address;
    EXPECT_EQ(info.Type, c.type) << std::hex << c.address;
  }
  MEMORY_BASIC_INFORMATION info{};
  EXPECT_EQ(VirtualQueryEx(process, ~uint64_t{0} - page, &info, sizeof(info)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char16_t mapped[512];
  EXPECT_GT(K32GetMappedFileNameW(process, reinterpret_cast<uintptr_t>(file_map), mapped, 512), 0u);
  EXPECT_EQ(WString(mapped).rfind(u"\\Device\\HarddiskVolume", 0), 0u);
  EXPECT_EQ(K32GetMappedFileNameW(process, reinterpret_cast<uintptr_t>(block), mapped, 512), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  CloseHandle(process);
  munmap(file_map, page);
  close(fd);
  unlink(name);
  munmap(block, 3 * page);
}

TEST(ProcessControlCallsTest, SuspendNeedsTheRightAndALiveProcess) {
  EXPECT_EQ(NtSuspendProcess(GetCurrentProcess()), STATUS_ACCESS_DENIED);
  tktest::ChildProcess child({"sh"}, "/");
  HANDLE limited = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(NtSuspendProcess(limited), STATUS_ACCESS_DENIED);
  HANDLE process =
      OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(NtSuspendProcess(process), STATUS_SUCCESS);
  EXPECT_EQ(NtResumeProcess(process), STATUS_SUCCESS);
  uint64_t creation = 0, exit_time = 1;
  ASSERT_TRUE(GetProcessTimes(process, &creation, &exit_time, nullptr, nullptr));
  EXPECT_GT(creation, 0u);
  EXPECT_EQ(exit_time, 0u);
  child.Stop();  // ended and reaped: the handle's process is gone
  EXPECT_EQ(NtResumeProcess(process), STATUS_PROCESS_IS_TERMINATING);
  EXPECT_FALSE(GetProcessTimes(process, &creation, &exit_time, nullptr, nullptr));
  CloseHandle(process);
  CloseHandle(limited);
}

}  // namespace
}  // namespace winemu

namespace winemu {
namespace {

// The kernel's one-mapping query and the whole maps file agree on every
// mapping of this process that stood still while the test compared them
// (the allocator, a sanitizer's above all, maps and unmaps as the test
// runs, so a mapping that changed between the two reads of the maps file is
// left out).
TEST(RemoteMemoryQueryTest, TheKernelsQueryAgreesWithTheMapsFile) {
  std::vector<internal::ProcMapping> all;
  ASSERT_TRUE(internal::ReadProcMaps(GetCurrentProcessId(), &all));
  internal::ProcMapping probe;
  if (internal::QueryProcMapping(GetCurrentProcessId(), all.front().start, &probe) ==
      internal::MappingQuery::kUnsupported) {
    GTEST_SKIP() << "the kernel has no maps query";
  }
  std::vector<internal::ProcMapping> queried(all.size());
  std::vector<bool> found(all.size(), false);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].start >= 0xFFFFFFFFFF600000ull) continue;  // the vsyscall page is no mapping
    found[i] = internal::QueryProcMapping(GetCurrentProcessId(), all[i].start, &queried[i]) ==
               internal::MappingQuery::kFound;
  }
  std::vector<internal::ProcMapping> after;
  ASSERT_TRUE(internal::ReadProcMaps(GetCurrentProcessId(), &after));
  const auto same = [](const internal::ProcMapping& a, const internal::ProcMapping& b) {
    return a.start == b.start && a.end == b.end && a.read == b.read && a.write == b.write &&
           a.execute == b.execute && a.path == b.path;
  };
  size_t compared = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const internal::ProcMapping& m = all[i];
    if (m.start >= 0xFFFFFFFFFF600000ull) continue;
    bool stood_still = false;
    for (const internal::ProcMapping& a : after) stood_still = stood_still || same(a, m);
    if (!stood_still) continue;
    ASSERT_TRUE(found[i]) << std::hex << m.start;
    const internal::ProcMapping& q = queried[i];
    EXPECT_EQ(q.start, m.start);
    EXPECT_EQ(q.end, m.end);
    EXPECT_EQ(q.read, m.read);
    EXPECT_EQ(q.write, m.write);
    EXPECT_EQ(q.execute, m.execute);
    EXPECT_EQ(q.path, m.path) << std::hex << m.start;
    EXPECT_EQ(q.image, m.image) << m.path;
    ++compared;
  }
  EXPECT_GT(compared, 10u);
}

}  // namespace
}  // namespace winemu
