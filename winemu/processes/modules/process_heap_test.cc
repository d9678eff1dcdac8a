// The process heap's arenas: however many threads allocate at once, they
// share the few arenas InitializeProcessHeap allows (counted from the
// allocator's own report, in a fresh process of this program whose
// allocator no earlier test has spread).
#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "winemu/processes/modules/process_mitigations.h"

namespace winemu {
namespace {

// The arenas malloc_info reports ("<heap nr=" elements).
int ArenaCount() {
  char* text = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&text, &size);
  if (stream == nullptr) return -1;
  (void)malloc_info(0, stream);
  std::fclose(stream);
  int count = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++count;
  std::free(text);
  return count;
}

constexpr char kChildMode[] = "TK_PROCESS_HEAP_CHILD";

// This test program again, in a fresh process that runs only the child
// test below (or `child_test`) in `mode` ("limited": InitializeProcessHeap
// first, or "unlimited"); gives its exit code, the arena count (-1: it
// failed).
int ArenasInAFreshProcess(const char* mode,
                          const char* child_test = "ProcessHeap.ChildCountsItsArenas") {
  const std::string filter = std::string("--gtest_filter=") + child_test;
  const std::string variable = std::string(kChildMode) + "=" + mode;
  char* const argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                        nullptr};
  char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The child's side: 32 threads allocate together (each holds its blocks
// until all have allocated); the process exits with the arena count.
TEST(ProcessHeap, ChildCountsItsArenas) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "run by ThreadsShareTheProcessHeapsFewArenas";
  if (std::strcmp(mode, "limited") == 0) InitializeProcessHeap();
  constexpr int kThreads = 32;
  std::atomic<int> allocated{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> pool;
  for (int i = 0; i < kThreads; ++i) {
    pool.emplace_back([&] {
      std::vector<void*> blocks;
      for (int j = 0; j < 64; ++j) blocks.push_back(std::malloc(1024));
      allocated.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
      for (void* block : blocks) std::free(block);
    });
  }
  while (allocated.load() < kThreads) std::this_thread::yield();
  const int arenas = ArenaCount();
  release.store(true);
  for (std::thread& thread : pool) thread.join();
  _exit(arenas < 0 ? 255 : arenas);
}

TEST(ProcessHeap, ThreadsShareTheProcessHeapsFewArenas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the library's, which has the arenas";
#endif
  const int arenas = ArenasInAFreshProcess("limited");
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, kProcessHeapArenas);
  // Without the limit the same threads spread over more arenas: the count
  // above is the limit's doing (on a machine of a single processor the
  // library's own limit of eight is still above it).
  EXPECT_GT(ArenasInAFreshProcess("unlimited"), kProcessHeapArenas);
}

// The anonymous mappings of this process that are writable for at least
// `bytes` (a thread arena's heap is one mapping, writable as far as it
// was made so).
int WritableMappingsOfAtLeast(size_t bytes) {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  int count = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[8] = {};
    unsigned long offset = 0;
    char device[16] = {};
    unsigned long inode = 1;
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu", &start, &end, permissions, &offset, device,
                    &inode) == 6 &&
        inode == 0 && std::strncmp(permissions, "rw", 2) == 0 && end - start >= bytes) {
      ++count;
    }
  }
  std::fclose(maps);
  return count;
}

// The child's side: the process exits with the count of heaps writable for
// the whole reserve, before any thread of its own allocated.
TEST(ProcessHeap, ChildCountsWritableArenaHeaps) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "run by ThreadArenasAreWritableAheadOfTheirGrowth";
  if (std::strcmp(mode, "limited") == 0) InitializeProcessHeap();
  const int heaps = WritableMappingsOfAtLeast(kThreadArenaWritable);
  _exit(heaps < 0 ? 255 : heaps);
}

// Every thread arena the heap allows is there at once and writable for the
// whole reserve, so the threads that take them grow without a mprotect
// call per page; a process without the set-up has none such.
TEST(ProcessHeap, ThreadArenasAreWritableAheadOfTheirGrowth) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the library's, which has the arenas";
#endif
  EXPECT_EQ(ArenasInAFreshProcess("limited", "ProcessHeap.ChildCountsWritableArenaHeaps"),
            kProcessHeapArenas - 1);
  EXPECT_EQ(ArenasInAFreshProcess("unlimited", "ProcessHeap.ChildCountsWritableArenaHeaps"), 0);
}

// The most anonymous memory resident in one unnamed mapping of this
// process (a thread arena's heap is one), in MiB.
int LargestResidentArenaMiB() {
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return -1;
  long largest_kb = 0;
  bool unnamed = false;
  char line[512];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[8] = {};
    unsigned long offset = 0;
    char device[16] = {};
    unsigned long inode = 1;
    int name_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, permissions, &offset, device,
                    &inode, &name_at) == 6) {
      unnamed = inode == 0 && line[name_at] == '\0';
      continue;
    }
    long kb = 0;
    if (unnamed && std::sscanf(line, "Anonymous: %ld kB", &kb) == 1) {
      largest_kb = std::max(largest_kb, kb);
    }
  }
  std::fclose(smaps);
  return static_cast<int>(largest_kb / 1024);
}

// The child's side: a thread of its own fills its arena with 24 MiB of
// small blocks and frees them all; the process exits with the largest
// arena's resident MiB afterwards.
TEST(ProcessHeap, ChildFreesAFilledArena) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "run by AThreadArenasFreedTopGoesBackToTheSystem";
  if (std::strcmp(mode, "limited") == 0) InitializeProcessHeap();
  std::thread filler([] {
    std::vector<void*> blocks;
    for (size_t taken = 0; taken < (size_t{24} << 20); taken += 16384) {
      void* block = std::malloc(16384);
      if (block == nullptr) break;
      std::memset(block, 1, 16384);
      blocks.push_back(block);
    }
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  });
  filler.join();
  const int resident = LargestResidentArenaMiB();
  _exit(resident < 0 ? 255 : std::min(resident, 254));
}

// What a burst of work freed in a thread's arena goes back to the system
// once it lies at the arena's top, beyond the pad kept for the next growth:
// an idle service holds its live memory and a few MiB more, not the most it
// ever took.
TEST(ProcessHeap, AThreadArenasFreedTopGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the library's, which has the arenas";
#endif
  const int resident = ArenasInAFreshProcess("limited", "ProcessHeap.ChildFreesAFilledArena");
  EXPECT_GE(resident, 0);
  EXPECT_LE(resident, 8) << "MiB still resident in the filled arena";
}

// The heap's summary follows the blocks in use: 32 MiB taken show in
// cbAllocated and within cbCommitted, and leave cbAllocated again when
// freed; a bad request is refused.
TEST(ProcessHeap, SummaryCountsTheBlocksInUse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the library's, whose figures it reads";
#endif
  constexpr size_t kTaken = size_t{32} << 20;
  HEAP_SUMMARY before{};
  before.cb = sizeof(before);
  ASSERT_TRUE(HeapSummary(nullptr, 0, &before));
  std::vector<void*> blocks;
  for (size_t taken = 0; taken < kTaken; taken += 16384) blocks.push_back(std::malloc(16384));
  HEAP_SUMMARY during{};
  during.cb = sizeof(during);
  ASSERT_TRUE(HeapSummary(nullptr, 0, &during));
  EXPECT_GE(during.cbAllocated, before.cbAllocated + kTaken);
  EXPECT_GE(during.cbCommitted, during.cbAllocated);
  for (void* block : blocks) std::free(block);
  HEAP_SUMMARY after{};
  after.cb = sizeof(after);
  ASSERT_TRUE(HeapSummary(nullptr, 0, &after));
  EXPECT_LE(after.cbAllocated + kTaken, during.cbAllocated + (size_t{1} << 20));

  HEAP_SUMMARY wrong{};
  EXPECT_FALSE(HeapSummary(nullptr, 0, &wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace winemu
