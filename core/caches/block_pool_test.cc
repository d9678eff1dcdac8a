// The block pool: a block freed on one thread serves another, a block is
// never handed out twice, the depots stay within their bound, a thread's
// magazine goes back to the depot when the thread ends, and a free after
// the thread's magazine is gone still lands, and a trim gives back what
// stayed unused between two trims.
#include "core/caches/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr size_t kRecordSize = 3600;  // a process record's size

// `count` blocks of `size` bytes, allocated on a thread of their own (whose
// magazine starts empty).
std::vector<void*> AllocateOnANewThread(size_t count, size_t size) {
  std::vector<void*> blocks;
  std::thread allocating([&] {
    for (size_t i = 0; i < count; ++i) blocks.push_back(BlockPool::Allocate(size));
  });
  allocating.join();
  return blocks;
}

void FreeOnANewThread(const std::vector<void*>& blocks, size_t size) {
  std::thread freeing([&] {
    for (void* block : blocks) BlockPool::Free(block, size);
  });
  freeing.join();
}

size_t CountShared(const std::vector<void*>& a, const std::vector<void*>& b) {
  size_t shared = 0;
  for (void* block : a) shared += std::find(b.begin(), b.end(), block) != b.end() ? 1 : 0;
  return shared;
}

class BlockPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BlockPool::kPooling) GTEST_SKIP() << "the pool is off under AddressSanitizer";
  }
};

TEST_F(BlockPoolTest, ABlockFreedOnOneThreadServesAnother) {
  // Enough blocks that the freeing thread's magazine passes them on.
  const std::vector<void*> made = AllocateOnANewThread(4 * BlockPool::kMagazineBlocks, kRecordSize);
  FreeOnANewThread(made, kRecordSize);
  // The freeing thread has ended: everything it freed is on top of the
  // depot now, and a third thread gets those very blocks.
  const std::vector<void*> again = AllocateOnANewThread(made.size(), kRecordSize);
  for (void* block : again) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
  }
  EXPECT_EQ(CountShared(again, made), made.size());
  FreeOnANewThread(again, kRecordSize);
}

TEST_F(BlockPoolTest, SizesOutsideTheRangeAreNotKept) {
  const size_t before = BlockPool::DepotBlocksForTesting();
  std::thread freeing([] {
    for (const size_t size :
         {size_t{64}, BlockPool::kMinPooled - 1, BlockPool::kMaxPooled + 1, size_t{65536}}) {
      for (size_t i = 0; i < 2 * BlockPool::kMagazineBlocks; ++i) {
        void* block = BlockPool::Allocate(size);
        std::memset(block, 0x5a, size);  // the whole size is usable
        BlockPool::Free(block, size);
      }
    }
  });
  freeing.join();
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(), before);
}

TEST_F(BlockPoolTest, TheDepotKeepsNoMoreThanItsBound) {
  constexpr size_t kSize = BlockPool::kMaxPooled;
  const size_t bound = BlockPool::kDepotBytesPerClass / kSize;
  const std::vector<void*> made = AllocateOnANewThread(3 * bound, kSize);
  FreeOnANewThread(made, kSize);
  // The depot kept at most its bound of them, and the rest went back to the
  // allocator.
  EXPECT_LE(BlockPool::DepotBlocksForTesting(kSize), bound);
  EXPECT_GE(BlockPool::DepotBlocksForTesting(kSize), bound - BlockPool::kMagazineBlocks);
  const std::vector<void*> again = AllocateOnANewThread(3 * bound, kSize);
  FreeOnANewThread(again, kSize);
}

// Frees its block from a thread-local destructor that runs after the
// thread's magazine is gone (it was made before the magazine).
struct LateFree {
  void* block = nullptr;
  ~LateFree() { BlockPool::Free(block, kRecordSize); }
};
thread_local LateFree t_late;

TEST_F(BlockPoolTest, AFreeAfterTheThreadsMagazineIsGoneStillLands) {
  void* handed = nullptr;
  std::thread late([&] {
    LateFree& late_free = t_late;  // constructed before the magazine
    late_free.block = BlockPool::Allocate(kRecordSize);
    handed = late_free.block;
  });
  late.join();
  const std::vector<void*> again = AllocateOnANewThread(1, kRecordSize);
  EXPECT_EQ(again.front(), handed) << "the late free went to the top of the depot";
  FreeOnANewThread(again, kRecordSize);
}

TEST_F(BlockPoolTest, BlocksPassedBetweenThreadsAreNeverHandedOutTwice) {
  // Two producers hand tagged blocks to two consumers, which check the tag
  // and free them while allocating blocks of their own: a block handed out
  // twice has its tag overwritten.
  constexpr int kPerProducer = 20000;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<uint64_t*> passing;
  std::atomic<int> producers_left{2};
  std::atomic<int> bad{0};
  auto produce = [&](uint64_t base) {
    for (int i = 0; i < kPerProducer; ++i) {
      auto* block = static_cast<uint64_t*>(BlockPool::Allocate(kRecordSize));
      const uint64_t tag = base + static_cast<uint64_t>(i);
      block[0] = tag;
      block[kRecordSize / sizeof(uint64_t) - 1] = ~tag;
      {
        std::lock_guard hold(lock);
        passing.push_back(block);
      }
      changed.notify_one();
    }
    producers_left.fetch_sub(1);
    changed.notify_all();
  };
  auto consume = [&] {
    std::vector<void*> own;
    while (true) {
      uint64_t* block = nullptr;
      {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return !passing.empty() || producers_left.load() == 0; });
        if (passing.empty()) break;
        block = passing.front();
        passing.pop_front();
      }
      if (block[kRecordSize / sizeof(uint64_t) - 1] != ~block[0]) bad.fetch_add(1);
      BlockPool::Free(block, kRecordSize);
      own.push_back(BlockPool::Allocate(kRecordSize));
      std::memset(own.back(), 0xc3, kRecordSize);
      if (own.size() == 8) {
        for (void* mine : own) BlockPool::Free(mine, kRecordSize);
        own.clear();
      }
    }
    for (void* mine : own) BlockPool::Free(mine, kRecordSize);
  };
  std::thread a(produce, uint64_t{1} << 32);
  std::thread b(produce, uint64_t{2} << 32);
  std::thread c(consume);
  std::thread d(consume);
  a.join();
  b.join();
  c.join();
  d.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(BlockPoolTest, MakeSharedRecordsLiveAndDieInThePool) {
  struct Record {
    char bytes[kRecordSize];
    std::atomic<int>* destroyed;
    ~Record() { destroyed->fetch_add(1); }
  };
  std::atomic<int> destroyed{0};
  std::vector<std::shared_ptr<Record>> records;
  for (int i = 0; i < 100; ++i) {
    records.push_back(BlockPool::MakeShared<Record>());
    records.back()->destroyed = &destroyed;
  }
  std::thread dropping([moved = std::move(records)]() mutable { moved.clear(); });
  dropping.join();
  EXPECT_EQ(destroyed.load(), 100);
}

// A trim gives back what sat in a depot through a whole period between two
// trims, and keeps as many blocks as the road took out in that period.
TEST_F(BlockPoolTest, ATrimReturnsWhatStayedUnusedForAWholePeriod) {
  constexpr size_t kSize = 6000;  // a class no other test of this program uses
  (void)BlockPool::Trim();
  (void)BlockPool::Trim();  // the depot starts this test empty
  ASSERT_EQ(BlockPool::DepotBlocksForTesting(kSize), 0u);

  const size_t count = 8 * BlockPool::kMagazineBlocks;
  FreeOnANewThread(AllocateOnANewThread(count, kSize), kSize);
  const size_t parked = BlockPool::DepotBlocksForTesting(kSize);
  ASSERT_GE(parked, count - BlockPool::kMagazineBlocks);
  // They came in during this period: none is given back yet.
  (void)BlockPool::Trim();
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(kSize), parked);

  // The road takes some out and brings them back within the next period:
  // the low-water mark keeps that many, the rest go.
  const size_t used = 2 * BlockPool::kMagazineBlocks;
  const std::vector<void*> busy = AllocateOnANewThread(used, kSize);
  FreeOnANewThread(busy, kSize);
  ASSERT_EQ(BlockPool::DepotBlocksForTesting(kSize), parked);
  const size_t released = BlockPool::Trim();
  EXPECT_GE(released, (parked - used) * kSize);
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(kSize), used);

  // The kept blocks still serve, and the freshest of them come first.
  const std::vector<void*> again = AllocateOnANewThread(used, kSize);
  EXPECT_EQ(CountShared(again, busy), used);
  FreeOnANewThread(again, kSize);
  (void)BlockPool::Trim();
  (void)BlockPool::Trim();
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(kSize), 0u);
}

}  // namespace
