#include "Kernel/KernelEmu/kernel_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/wait_for.h"

namespace kernelemu {
namespace {

// Writers keep two plain counters equal under the lock held exclusively;
// readers under it held shared must never see them apart, and no
// increment may be lost. Run with more threads than cores so that holders
// are preempted inside and waiters really sleep on the word.
TEST(PushLock, ExclusiveHoldersExcludeEveryoneAndSharedOnesSeeNoTornState) {
  PushLock lock;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<uint64_t> torn{0};
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ExclusivePushLockGuard guard(lock);
        ++first;
        if (round % 64 == 0) std::this_thread::yield();
        ++second;
      }
    });
  }
  for (int i = 0; i < kReaders; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        SharedPushLockGuard guard(lock);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(first, uint64_t{kWriters} * kRounds);
  EXPECT_EQ(second, first);
}

// Shared holders hold it together (a second one enters while the first
// holds, and the first may take it again); an exclusive one waits until the
// last of them leaves and then gets it; a shared one that comes while it
// holds waits for its release.
TEST(PushLock, SharedHoldersOverlapAndAnExclusiveOneWaitsForTheLast) {
  PushLock lock;
  lock.AcquireShared();
  lock.AcquireShared();  // the same holder again
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    lock.AcquireShared();
    second_in = true;
    lock.ReleaseShared();
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return second_in.load(); }));
  second.join();

  std::atomic<bool> exclusive_in{false};
  std::atomic<bool> exclusive_out{false};
  std::atomic<bool> release_exclusive{false};
  std::thread writer([&] {
    lock.AcquireExclusive();
    exclusive_in = true;
    while (!release_exclusive) std::this_thread::yield();
    exclusive_out = true;
    lock.ReleaseExclusive();
  });
  lock.ReleaseShared();
  // Still held shared once: the writer must not be in.
  std::this_thread::yield();
  EXPECT_FALSE(exclusive_in.load());
  lock.ReleaseShared();
  ASSERT_TRUE(tktest::WaitFor([&] { return exclusive_in.load(); }));

  std::atomic<bool> reader_in{false};
  std::thread reader([&] {
    SharedPushLockGuard guard(lock);
    // A reader let in while the writer held would see it not yet out.
    EXPECT_TRUE(exclusive_out.load());
    reader_in = true;
  });
  release_exclusive = true;
  ASSERT_TRUE(tktest::WaitFor([&] { return reader_in.load(); }));
  reader.join();
  writer.join();
  // Free again: both kinds are taken at once.
  lock.AcquireExclusive();
  lock.ReleaseExclusive();
  lock.AcquireShared();
  lock.ReleaseShared();
}

}  // namespace
}  // namespace kernelemu
