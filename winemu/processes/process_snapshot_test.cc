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
#include "winemu/files/volumes/volumes.h"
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
  // Asked with the running times, the stat line is read: the same start.
  uint64_t read = 0, kernel = 0, user = 0;
  ASSERT_TRUE(GetProcessTimes(process, &read, &exit_time, &kernel, &user));
  EXPECT_EQ(read, creation);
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

#include <signal.h>

#include "winemu/base/api_faults.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/security/process_identity.h"
#include "winemu/security/tokens.h"

namespace winemu {
namespace {

// Whether every thread of `pid` is in `state`.
bool AllThreadsIn(DWORD pid, char state) {
  std::vector<DWORD> tids;
  if (!ListProcessThreadIds(pid, &tids) || tids.empty()) return false;
  for (DWORD tid : tids) {
    internal::ProcStat stat;
    if (!internal::ReadProcStat(pid, tid, &stat) || stat.state != state) return false;
  }
  return true;
}

// A child with two more threads, all sleeping until it is killed. It is a
// program of its own (python3): a forked copy of this threaded program may
// not start threads (the thread sanitizer's runtime cannot follow them).
class ThreadedChild {
 public:
  ThreadedChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", "-c",
              "import signal, threading\n"
              "for _ in range(2):\n"
              "    threading.Thread(target=signal.pause, daemon=True).start()\n"
              "signal.pause()\n",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ThreadedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  DWORD pid() const { return static_cast<DWORD>(pid_); }

 private:
  pid_t pid_ = -1;
};

const ProcessListEntry* Find(const std::vector<ProcessListEntry>& list, DWORD pid) {
  for (const ProcessListEntry& entry : list) {
    if (entry.pid == pid) return &entry;
  }
  return nullptr;
}

// What the snapshot and a handle of the process tell of it, one call each.
struct HandleFacts {
  WString name;
  DWORD parent = 0;
  uint64_t create_time = 0;
  uint64_t start_key = 0;
  WString image_path;
  std::vector<uint8_t> user;
  bool suspended = false;
};

bool FactsThroughHandles(DWORD pid, HandleFacts* facts) {
  DWORD needed = 0;
  (void)QuerySystemProcessInformation(nullptr, 0, &needed);
  std::vector<uint64_t> buffer(needed / 8 + 4096);
  if (QuerySystemProcessInformation(buffer.data(), static_cast<DWORD>(buffer.size() * 8),
                                    &needed) != STATUS_SUCCESS) {
    return false;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(buffer.data());
  bool found = false;
  for (;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(at);
    if (entry->UniqueProcessId == pid) {
      found = true;
      facts->name.assign(entry->ImageName.Buffer, entry->ImageName.Length / 2);
      facts->parent = static_cast<DWORD>(entry->InheritedFromUniqueProcessId);
      facts->create_time = static_cast<uint64_t>(entry->CreateTime);
      const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(entry + 1);
      facts->suspended = entry->NumberOfThreads > 0;
      for (uint32_t i = 0; i < entry->NumberOfThreads; ++i) {
        facts->suspended &= threads[i].ThreadState == kThreadStateWaiting &&
                            threads[i].WaitReason == kWaitReasonSuspended;
      }
      break;
    }
    if (entry->NextEntryOffset == 0) break;
    at += entry->NextEntryOffset;
  }
  if (!found) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (process == nullptr) return false;
  ProcessStartKeyInformation key{};
  if (QueryProcessStartKeyInformation(process, &key) == STATUS_SUCCESS) {
    facts->start_key = key.ProcessStartKey;
  }
  char16_t path[4096];
  DWORD size = 4096;
  if (QueryFullProcessImageNameW(process, 0, path, &size)) facts->image_path.assign(path, size);
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    std::vector<uint8_t> record(256);
    DWORD got = 0;
    if (GetTokenInformation(token, TokenUser, record.data(), static_cast<DWORD>(record.size()),
                            &got)) {
      const void* sid = reinterpret_cast<const TOKEN_USER*>(record.data())->User.Sid;
      const auto* bytes = static_cast<const uint8_t*>(sid);
      facts->user.assign(bytes, bytes + GetLengthSid(sid));
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return true;
}

TEST(ProcessListingTest, EachEntryHoldsWhatTheSnapshotAndTheHandleCallsGive) {
  tktest::ChildProcess running({"sh"}, "/");
  tktest::ChildProcess stopped({"sh"}, "/");
  // A stopped shell cannot read the end of its input: it is let go on the
  // way out, whatever the test came to.
  struct Continue {
    DWORD pid;
    ~Continue() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
  } let_go{stopped.pid()};
  ThreadedChild threaded;
  ThreadedChild threaded_stopped;
  for (const ThreadedChild* child : {&threaded, &threaded_stopped}) {
    ASSERT_TRUE(tktest::WaitFor([&] {
      std::vector<DWORD> tids;
      return ListProcessThreadIds(child->pid(), &tids) && tids.size() == 3;
    }));
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(stopped.pid()), SIGSTOP), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(threaded_stopped.pid()), SIGSTOP), 0);
  ASSERT_TRUE(tktest::WaitFor([&] { return AllThreadsIn(stopped.pid(), 'T'); }));
  ASSERT_TRUE(tktest::WaitFor([&] { return AllThreadsIn(threaded_stopped.pid(), 'T'); }));

  std::vector<ProcessListEntry> list;
  ASSERT_TRUE(ListProcessesOnce(0, &list));
  ASSERT_GE(list.size(), 6u);
  EXPECT_EQ(list[0].pid, 0u) << "the idle process comes first";
  EXPECT_EQ(list[0].start_key, 0u);
  EXPECT_TRUE(list[0].user.empty());

  const struct {
    DWORD pid;
    bool suspended;
  } cases[] = {{GetCurrentProcessId(), false},
               {running.pid(), false},
               {stopped.pid(), true},
               {threaded.pid(), false},
               {threaded_stopped.pid(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const ProcessListEntry* entry = Find(list, c.pid);
    ASSERT_NE(entry, nullptr);
    HandleFacts facts;
    ASSERT_TRUE(FactsThroughHandles(c.pid, &facts));
    EXPECT_EQ(entry->suspended, c.suspended);
    EXPECT_EQ(facts.suspended, c.suspended);
    EXPECT_EQ(Utf16ToUtf8(entry->name), Utf16ToUtf8(facts.name));
    EXPECT_EQ(entry->parent_pid, facts.parent);
    EXPECT_EQ(entry->create_time, facts.create_time);
    EXPECT_NE(entry->start_key, 0u);
    EXPECT_EQ(entry->start_key, facts.start_key);
    EXPECT_FALSE(entry->image_path.empty());
    EXPECT_EQ(Utf16ToUtf8(entry->image_path), Utf16ToUtf8(facts.image_path));
    EXPECT_FALSE(entry->user.empty());
    EXPECT_EQ(entry->user, facts.user);
  }

  // Kernel threads are System's threads, never processes of their own.
  internal::ProcStat kernel;
  if (internal::ReadProcStat(2, 0, &kernel) && kernel.comm == "kthreadd" && kernel.ppid == 0) {
    ASSERT_NE(Find(list, 2), nullptr);
    EXPECT_EQ(Utf16ToUtf8(Find(list, 2)->name), "System");
    EXPECT_FALSE(Find(list, 2)->suspended);
    for (const ProcessListEntry& entry : list) {
      internal::ProcStat stat;
      if (entry.pid > 2 && internal::ReadProcStat(entry.pid, 0, &stat)) {
        EXPECT_NE(stat.ppid, 2u) << entry.pid;
      }
    }
  }
  // An ended child waiting to be reaped is not listed either.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(tktest::WaitFor([&] {
    internal::ProcStat stat;
    return internal::ReadProcStat(static_cast<DWORD>(zombie), 0, &stat) && stat.state == 'Z';
  }));
  ASSERT_TRUE(ListProcessesOnce(0, &list));
  EXPECT_EQ(Find(list, static_cast<DWORD>(zombie)), nullptr);
  (void)::waitpid(zombie, nullptr, 0);
}

TEST(ProcessListingTest, TheOwnUserIsTheIdentityInForceAndFaultsApply) {
  {
    ScopedProcessIdentity system(SystemIdentity());
    std::vector<ProcessListEntry> list;
    ASSERT_TRUE(ListProcessesOnce(0, &list));
    const ProcessListEntry* self = Find(list, GetCurrentProcessId());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->user, LocalSystemSid());
  }
  const std::string me = std::to_string(GetCurrentProcessId());
  {
    ScopedApiFault fault("QueryFullProcessImageName", me, 5, 1);
    std::vector<ProcessListEntry> list;
    ASSERT_TRUE(ListProcessesOnce(0, &list));
    ASSERT_NE(Find(list, GetCurrentProcessId()), nullptr);
    EXPECT_TRUE(Find(list, GetCurrentProcessId())->image_path.empty());
  }
  {
    ScopedApiFault fault("NtQuerySystemInformation", "5", 0xC0000017, 1);
    std::vector<ProcessListEntry> list(1);
    EXPECT_FALSE(ListProcessesOnce(0, &list));
    EXPECT_TRUE(list.empty());
  }
  EXPECT_FALSE(ListProcessesOnce(0, nullptr));
}

}  // namespace
}  // namespace winemu
