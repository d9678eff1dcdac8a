// The process heap's arenas: however many threads allocate at once, they
// share the few arenas InitializeProcessHeap allows (counted from the
// allocator's own report, in a child process whose allocator is fresh).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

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

// In a fresh child: `threads` threads allocate together (each holds its
// blocks until all have allocated); exits with the arena count.
int ArenasWithThreads(bool initialized, int threads) {
  const pid_t child = fork();
  if (child == 0) {
    if (initialized) InitializeProcessHeap();
    std::atomic<int> allocated{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        std::vector<void*> blocks;
        for (int j = 0; j < 64; ++j) blocks.push_back(std::malloc(1024));
        allocated.fetch_add(1);
        while (!release.load()) std::this_thread::yield();
        for (void* block : blocks) std::free(block);
      });
    }
    while (allocated.load() < threads) std::this_thread::yield();
    const int arenas = ArenaCount();
    release.store(true);
    for (std::thread& thread : pool) thread.join();
    _exit(arenas < 0 ? 255 : arenas);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProcessHeap, ThreadsShareTheProcessHeapsFewArenas) {
  constexpr int kThreads = 32;
  const int arenas = ArenasWithThreads(true, kThreads);
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, kProcessHeapArenas);
  // Without the limit the same threads spread over more arenas: the count
  // above is the limit's doing (on a machine of a single processor the
  // library's own limit of eight is still above it).
  EXPECT_GT(ArenasWithThreads(false, kThreads), kProcessHeapArenas);
}

}  // namespace
}  // namespace winemu
