#include "platform/process/process_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "platform/process/process_test_util.h"
#include "winemu/processes/handles/system_handles.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"
#include "winemu/security/sessions.h"
#include "winemu/security/tokens.h"

namespace {

using namespace PlatformProcesses;
namespace Part = ProcessInfoPart;

const ProcessInfo* FindPid(const std::vector<ProcessInfo>& all, uint64_t pid) {
  auto it =
      std::find_if(all.begin(), all.end(), [&](const ProcessInfo& i) { return i.pid == pid; });
  return it == all.end() ? nullptr : &*it;
}

TEST(ProcessSnapshotTest, TheSystemListHasTheIdleProcessFirstAndTheChildren) {
  tktest::SleepingChild child;
  std::vector<uint8_t> buffer(1 << 20);
  winemu::DWORD returned = 0;
  winemu::NTSTATUS status;
  while ((status = winemu::NtQuerySystemInformation(winemu::SystemProcessInformation, buffer.data(),
                                                    static_cast<winemu::DWORD>(buffer.size()),
                                                    &returned)) ==
         winemu::STATUS_INFO_LENGTH_MISMATCH) {
    buffer.resize(returned + 65536);
  }
  ASSERT_EQ(status, winemu::STATUS_SUCCESS);
  const auto* entry = reinterpret_cast<const winemu::SYSTEM_PROCESS_INFORMATION*>(buffer.data());
  EXPECT_EQ(entry->UniqueProcessId, 0u);
  EXPECT_EQ(entry->ImageName.Length, 0u);
  EXPECT_EQ(entry->NumberOfThreads, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  bool saw_child = false;
  size_t offset = 0;
  for (;;) {
    entry = reinterpret_cast<const winemu::SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
    ASSERT_LE(offset + sizeof(*entry), returned);
    if (entry->UniqueProcessId == child.pid()) {
      saw_child = true;
      EXPECT_EQ(WString(entry->ImageName.Buffer, entry->ImageName.Length / 2), u"sleep");
      EXPECT_EQ(entry->InheritedFromUniqueProcessId, static_cast<uint64_t>(getpid()));
      ASSERT_EQ(entry->NumberOfThreads, 1u);
      const auto* thread = reinterpret_cast<const winemu::SYSTEM_THREAD_INFORMATION*>(entry + 1);
      EXPECT_EQ(thread->UniqueThread, child.pid());
      EXPECT_EQ(thread->ThreadState, winemu::kThreadStateWaiting);
      EXPECT_NE(thread->WaitReason, winemu::kWaitReasonSuspended);
      winemu::HANDLE process =
          winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, child.pid());
      uint64_t creation = 0;
      ASSERT_TRUE(winemu::GetProcessTimes(process, &creation, nullptr, nullptr, nullptr));
      winemu::CloseHandle(process);
      EXPECT_EQ(static_cast<uint64_t>(entry->CreateTime), creation);
    }
    if (entry->NextEntryOffset == 0) break;
    offset += entry->NextEntryOffset;
  }
  EXPECT_TRUE(saw_child);
  // A buffer too small is refused with the size needed.
  EXPECT_EQ(winemu::NtQuerySystemInformation(winemu::SystemProcessInformation, buffer.data(), 100,
                                             &returned),
            winemu::STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_GT(returned, 336u);
}

TEST(ProcessInfoTest, OneProcessOnAnEmptyCacheNamesItByItsImagePath) {
  tktest::SleepingChild child;
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::Ids | Part::Names, nullptr), kStatusSuccess);
  EXPECT_EQ(info.parts, Part::Ids | Part::Names);
  EXPECT_EQ(info.parentPid, static_cast<uint64_t>(getpid()));
  EXPECT_GT(info.creationTime, 116444736000000000ull);
  EXPECT_EQ(info.imagePath, tktest::SleepImagePath());
  EXPECT_EQ(info.name, tktest::SleepImagePath()) << "a one-process entry carries the full path";
  EXPECT_EQ(info.commandLine, u"sleep 3600");
}

TEST(ProcessInfoTest, OneProcessOnAnEmptyCacheHasItsSession) {
  // A process of a user other than the system's runs in the console
  // session, not in the services' session 0.
  tktest::ChildProcess child({"sh"}, "/", ::geteuid() == 0 ? 65534 : -1);
  winemu::DWORD expected = 0;
  ASSERT_TRUE(winemu::ProcessIdToSessionId(child.pid(), &expected));
  ASSERT_NE(expected, 0u);
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::Ids, nullptr), kStatusSuccess);
  EXPECT_EQ(info.sessionId, expected);
  ProcessInfo named;
  named.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(named, Part::Ids | Part::Names, nullptr), kStatusSuccess);
  EXPECT_EQ(named.sessionId, expected);
}

TEST(ProcessInfoTest, AnEnumerationNamesEveryProcessFromOneSnapshot) {
  tktest::SleepingChild child;
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  std::vector<ProcessInfo> all;
  ASSERT_EQ(EnumerateProcesses(nullptr, Part::Names, cache), kStatusInvalidParameter);
  ASSERT_EQ(EnumerateProcesses(&all, Part::Ids | Part::Names | Part::Threads, cache),
            kStatusSuccess);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].pid, 0u);
  EXPECT_EQ(all[0].name, u"System Idle Process");
  EXPECT_TRUE(all[0].imagePath.empty());
  ASSERT_FALSE(all[0].threads.empty());
  for (size_t i = 0; i < all[0].threads.size(); ++i) {
    EXPECT_EQ(all[0].threads[i].threadId, i) << "idle threads are numbered";
    EXPECT_EQ(all[0].threads[i].state, 7u);
  }
  const ProcessInfo* mine = FindPid(all, child.pid());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->name, u"sleep");
  EXPECT_EQ(mine->imagePath, tktest::SleepImagePath());
  EXPECT_EQ(mine->parentPid, static_cast<uint64_t>(getpid()));
  ASSERT_EQ(mine->threads.size(), 1u);
  EXPECT_EQ(mine->threads[0], (ProcessThreadEntry{child.pid(), child.pid(), 5, 6}));
  const ProcessInfo* self = FindPid(all, static_cast<uint64_t>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_GE(self->threads.size(), 1u);

  // The cache keeps its view: the reaped child is still listed.
  child.Reap();
  ASSERT_EQ(EnumerateProcesses(&all, Part::Ids, cache), kStatusSuccess);
  EXPECT_NE(FindPid(all, child.pid()), nullptr);
  ASSERT_EQ(EnumerateProcesses(&all, Part::Ids, nullptr), kStatusSuccess);
  EXPECT_EQ(FindPid(all, child.pid()), nullptr) << "a new cache, a new view";
}

TEST(ProcessInfoTest, AMissingProcessIsNotFoundAndLeavesThePartsAlone) {
  tktest::SleepingChild child;
  child.Kill();  // a zombie, no longer running
  ProcessInfo info;
  info.pid = child.pid();
  info.parts = 0x1;
  EXPECT_EQ(GetProcessInfo(info, Part::Ids, nullptr), kStatusNotFound);
  EXPECT_EQ(info.parts, 0x1u);
  // Token on a process that cannot be opened: an empty part, marked asked.
  EXPECT_EQ(GetProcessInfo(info, Part::Token, nullptr), kStatusSuccess);
  EXPECT_EQ(info.parts, 0x1u | Part::Token);
  EXPECT_TRUE(info.token.integrityLevel.empty());
}

// The events name many ended processes on a busy host: looking one up must
// not read every process of the host (it once took a snapshot of all of
// them per end, and the events queue fell tens of seconds behind).
TEST(ProcessInfoTest, AnEndedProcessIsNotLookedForAmongEveryProcess) {
  tktest::SleepingChild child;
  child.Kill();
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  ProcessInfo info;
  info.pid = child.pid();
  EXPECT_EQ(GetProcessInfo(info, Part::Ids | Part::User, cache), kStatusNotFound);
  EXPECT_EQ(cache->snapshot_buffer, nullptr) << "a snapshot of every process was taken";

  // A live one is still found, from its own entry.
  tktest::SleepingChild live;
  auto live_cache = std::make_shared<OsUtils::ProcessInfoCache>();
  ProcessInfo found;
  found.pid = live.pid();
  ASSERT_EQ(GetProcessInfo(found, Part::Ids, live_cache), kStatusSuccess);
  EXPECT_EQ(found.parentPid, static_cast<uint64_t>(::getpid()));
}

TEST(ProcessInfoTest, SuspendedMeansEveryThreadWaitsSuspended) {
  tktest::SleepingChild child;
  ProcessInfo info;
  info.pid = child.pid();
  bool suspended = true;
  EXPECT_EQ(IsProcessSuspended(info, suspended), kStatusInvalidState);
  EXPECT_FALSE(suspended);
  info.parts = Part::Threads;
  EXPECT_EQ(IsProcessSuspended(info, suspended), kStatusSuccess);
  EXPECT_FALSE(suspended) << "no threads, not suspended";

  ASSERT_EQ(GetProcessInfo(info, Part::Threads, nullptr), kStatusSuccess);
  ASSERT_EQ(IsProcessSuspended(info, suspended), kStatusSuccess);
  EXPECT_FALSE(suspended);
  ::kill(static_cast<pid_t>(child.pid()), SIGSTOP);  // our own unreaped child
  ASSERT_TRUE(child.WaitForState('T'));
  ASSERT_EQ(GetProcessInfo(info, Part::Threads, nullptr), kStatusSuccess);
  ASSERT_EQ(IsProcessSuspended(info, suspended), kStatusSuccess);
  EXPECT_TRUE(suspended);
  ::kill(static_cast<pid_t>(child.pid()), SIGCONT);
}

TEST(ProcessInfoTest, AOneProcessCacheHasNoThreadsForThatProcess) {
  tktest::SleepingChild child;
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::Ids, cache), kStatusSuccess);
  ASSERT_EQ(GetProcessInfo(info, Part::Threads, cache), kStatusSuccess);
  EXPECT_TRUE(info.threads.empty());
}

TEST(ProcessInfoTest, UserAndTokenOfAChild) {
  tktest::SleepingChild child;
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::User | Part::Token | Part::StartKey, nullptr),
            kStatusSuccess);
  EXPECT_EQ(info.user.sid.rfind("S-1-", 0), 0u) << info.user.sid;
  EXPECT_FALSE(info.user.statisticsValid);
  EXPECT_FALSE(info.token.integrityLevel.empty());
  EXPECT_NE(info.startKey, 0u);

  // Statistics alone fill the user part too, and mark it asked for.
  ProcessInfo statistics;
  statistics.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(statistics, Part::TokenStatistics, nullptr), kStatusSuccess);
  EXPECT_EQ(statistics.parts, Part::TokenStatistics | Part::User);
  EXPECT_EQ(statistics.user.sid, info.user.sid);
  ASSERT_TRUE(statistics.user.statisticsValid);
  winemu::TOKEN_STATISTICS block{};
  std::memcpy(&block, statistics.user.statistics.data(), sizeof(block));
  EXPECT_EQ(block.TokenType, winemu::TokenPrimary);
  EXPECT_GT(block.PrivilegeCount, 0u);
}

TEST(ProcessInfoTest, PidsByNameAndEveryPid) {
  tktest::SleepingChild child;
  std::vector<uint32_t> pids;
  ASSERT_EQ(FindProcessIdsByName(pids, u"SLEEP"), kStatusSuccess);
  EXPECT_NE(std::find(pids.begin(), pids.end(), child.pid()), pids.end());
  std::unordered_set<uint64_t> ids = {123456789};
  ASSERT_EQ(EnumerateProcessIds(ids), kStatusSuccess);
  EXPECT_EQ(ids.count(child.pid()), 1u);
  EXPECT_EQ(ids.count(0), 1u);
  EXPECT_EQ(ids.count(123456789), 1u) << "members already present stay";
}

TEST(ProcessInfoTest, MemoryRegionsCountWritableAndUnbackedCode) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* rwx = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(rwx, MAP_FAILED);
  ProcessInfo info;
  info.pid = static_cast<uint64_t>(getpid());
  ASSERT_EQ(GetProcessInfo(info, Part::Memory, nullptr), kStatusSuccess);
  EXPECT_NE(info.parts & Part::Memory, 0u);
  const uint64_t base = reinterpret_cast<uintptr_t>(rwx);
  auto it = std::find_if(info.memory.regions.begin(), info.memory.regions.end(),
                         [&](const ProcessMemoryRegion& r) { return r.baseAddress == base; });
  ASSERT_NE(it, info.memory.regions.end());
  EXPECT_TRUE(it->writableExecutable);
  EXPECT_TRUE(it->unbackedExecutable);
  EXPECT_GE(info.memory.writableExecutableCount, 1u);
  EXPECT_GE(info.memory.writableExecutableBytes, 3 * page);
  EXPECT_GE(info.memory.unbackedExecutableBytes, 3 * page);
  // The test program's own code is image memory.
  const uint64_t code = reinterpret_cast<uintptr_t>(&FindPid);
  auto own = std::find_if(info.memory.regions.begin(), info.memory.regions.end(),
                          [&](const ProcessMemoryRegion& r) {
                            return code >= r.baseAddress && code < r.baseAddress + r.size;
                          });
  ASSERT_NE(own, info.memory.regions.end());
  EXPECT_FALSE(own->unbackedExecutable);
  munmap(rwx, 3 * page);
}

}  // namespace

namespace {

// A cache whose snapshot is the given bytes, as if the system had answered
// them.
std::shared_ptr<OsUtils::ProcessInfoCache> CacheWithSnapshot(const std::vector<uint8_t>& bytes) {
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  cache->snapshot_buffer = Memory::Allocate(bytes.size());
  std::memcpy(cache->snapshot_buffer, bytes.data(), bytes.size());
  cache->snapshot_size = bytes.size();
  cache->snapshot_current = cache->snapshot_buffer;
  cache->snapshot_prepared = true;
  return cache;
}

winemu::SYSTEM_PROCESS_INFORMATION* EntryIn(std::vector<uint8_t>& bytes, size_t at) {
  return reinterpret_cast<winemu::SYSTEM_PROCESS_INFORMATION*>(bytes.data() + at);
}

// An entry that claims more threads than the buffer holds, or a name
// outside it, is never read past the buffer's end.
TEST(ProcessSnapshotBoundsTest, EntriesAreReadOnlyInsideTheBuffer) {
  std::vector<uint8_t> bytes(336, 0);
  EntryIn(bytes, 0)->UniqueProcessId = 4242;
  EntryIn(bytes, 0)->NumberOfThreads = 1000;
  ProcessInfo info;
  info.pid = 4242;
  EXPECT_EQ(GetProcessInfo(info, Part::Ids, CacheWithSnapshot(bytes)), kStatusNotFound);

  EntryIn(bytes, 0)->NumberOfThreads = 1;
  static char16_t elsewhere[] = u"outside";
  EntryIn(bytes, 0)->ImageName.Buffer = elsewhere;
  EntryIn(bytes, 0)->ImageName.Length = 14;
  info.parts = 0;
  ASSERT_EQ(GetProcessInfo(info, Part::Names, CacheWithSnapshot(bytes)), kStatusSuccess);
  EXPECT_TRUE(info.name.empty());

  // A chain whose next entry would start too close to the end stops there.
  std::vector<uint8_t> chain(336 + 100, 0);
  EntryIn(chain, 0)->UniqueProcessId = 1;
  EntryIn(chain, 0)->NextEntryOffset = 336;
  std::vector<ProcessInfo> all;
  ASSERT_EQ(EnumerateProcesses(&all, Part::Ids, CacheWithSnapshot(chain)), kStatusSuccess);
  EXPECT_EQ(all.size(), 1u);
}

// A thread entry filed under another process makes the snapshot's thread
// lists unreliable for good: the map comes from the toolhelp snapshot.
TEST(ProcessSnapshotBoundsTest, MisfiledThreadsTurnToTheToolhelpSnapshot) {
  tktest::SleepingChild child;
  std::vector<uint8_t> bytes(336, 0);
  EntryIn(bytes, 0)->UniqueProcessId = child.pid();
  EntryIn(bytes, 0)->NumberOfThreads = 1;
  auto* thread = reinterpret_cast<winemu::SYSTEM_THREAD_INFORMATION*>(bytes.data() + 256);
  thread->UniqueProcess = child.pid() + 1;
  thread->UniqueThread = 77;
  thread->ThreadState = 5;
  thread->WaitReason = 5;
  auto cache = CacheWithSnapshot(bytes);
  BuildThreadMap(*cache);
  ASSERT_EQ(cache->thread_map.count(child.pid()), 1u);
  EXPECT_EQ(cache->thread_map[child.pid()],
            (std::vector<ProcessThreadEntry>{{child.pid(), child.pid(), 0, 0}}));
  // Later maps also come from toolhelp, even from a sound snapshot.
  thread->UniqueProcess = child.pid();
  auto sound = CacheWithSnapshot(bytes);
  BuildThreadMap(*sound);
  EXPECT_EQ(sound->thread_map[child.pid()],
            (std::vector<ProcessThreadEntry>{{child.pid(), child.pid(), 0, 0}}));
  TEST_ResetThreadListsUnreliable();
  BuildThreadMap(*sound);
  EXPECT_EQ(sound->thread_map[child.pid()],
            (std::vector<ProcessThreadEntry>{{child.pid(), 77, 5, 5}}));
}

}  // namespace

namespace {

// A walk over more than 25,000 readable regions stops at the 25,001st.
TEST(ProcessMemoryLimitTest, TheWalkStopsAfterTheLimit) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 50010;
  auto* block = static_cast<uint8_t*>(
      mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  // Every other page read-only: one mapping per page.
  for (size_t i = 1; i < kPages; i += 2) {
    ASSERT_EQ(mprotect(block + i * page, page, PROT_READ), 0);
  }
  ProcessInfo info;
  info.pid = static_cast<uint64_t>(getpid());
  ASSERT_EQ(GetProcessInfo(info, Part::Memory, nullptr), kStatusSuccess);
  EXPECT_EQ(info.memory.regions.size(), 25001u);
  munmap(block, kPages * page);
}

}  // namespace

namespace {

TEST(ProcessHandlesPartTest, TheHandlesOfAChildFromTheSystemTable) {
  tktest::SleepingChild child;
  auto cache = std::make_shared<OsUtils::ProcessInfoCache>();
  ProcessInfo info;
  info.pid = child.pid();
  ASSERT_EQ(GetProcessInfo(info, Part::Handles, cache), kStatusSuccess);
  EXPECT_TRUE(cache->handle_table_prepared);
  EXPECT_NE(info.parts & Part::Handles, 0u);
  // sleep holds at least its standard descriptors.
  EXPECT_GE(info.handles.size(), 3u);
}

}  // namespace
