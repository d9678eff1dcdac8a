// The credential-access windows' limits: a key full of pairs still takes
// the pairs of a source that touched the protected process, a protected
// pair full of threads keeps its evidence while another drops its oldest,
// and repeated opens by one thread raise one entry's count; opens recorded
// from many threads while a pass runs are each judged once, in the window
// they went to, and the pair limit holds over every shard.
#include "protections/credential/credential_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using CredentialAccess::CredentialAccessRequest;
using CredentialAccess::RequestHandle;
using CredentialAccess::WindowRing;

constexpr uint32_t kProtected = 600;

RequestHandle Open(uint32_t source, uint32_t tid, uint32_t target, uint32_t access = 0x10,
                   uint64_t time = 0) {
  auto request = std::make_shared<CredentialAccessRequest>();
  request->sourcePid = source;
  request->sourceTid = tid;
  request->targetPid = target;
  request->desiredAccess = access;
  request->handleType = 1;
  request->time = time;
  return request;
}

std::vector<RequestHandle> Judge(WindowRing& ring) {
  std::vector<RequestHandle> reported;
  ring.Classify([&](const RequestHandle& request) { reported.push_back(request); });
  return reported;
}

TEST(CredentialAccessWindows, AFullKeyStillCountsASourceWithAProtectedPair) {
  WindowRing ring({kProtected});
  // Source 1 opens the protected process, then 1023 pairs fill the key.
  ASSERT_EQ(ring.Add(Open(1, 10, kProtected)), kStatusSuccess);
  for (uint32_t i = 0; i < CredentialAccess::kMaxPairsPerKey - 1; ++i) {
    ASSERT_EQ(ring.Add(Open(1000 + i, 1, 5000 + i)), kStatusSuccess);
  }
  EXPECT_EQ(ring.PairCount(ring.current()), CredentialAccess::kMaxPairsPerKey);
  // Another source's new pair is refused; source 1's other target is taken,
  // so that it clears source 1 in the decision.
  EXPECT_EQ(ring.Add(Open(2, 20, 777)), kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(ring.Add(Open(1, 10, 777)), kStatusSuccess);
  // Another key of the same window is not full.
  EXPECT_EQ(ring.Add(Open(2, 20, 777, 0x20)), kStatusSuccess);
  // A known pair is always counted.
  EXPECT_EQ(ring.Add(Open(1000, 1, 5000)), kStatusSuccess);
  (void)Judge(ring);
  EXPECT_TRUE(Judge(ring).empty()) << "source 1 opened another process with the same rights";
}

TEST(CredentialAccessWindows, AProtectedPairKeepsItsThreadsAnotherDropsItsOldest) {
  WindowRing ring({kProtected});
  const uint32_t full = CredentialAccess::kMaxThreadsPerPair;
  for (uint32_t tid = 1; tid <= full; ++tid) {
    ASSERT_EQ(ring.Add(Open(1, tid, kProtected)), kStatusSuccess);
    ASSERT_EQ(ring.Add(Open(2, tid, 700)), kStatusSuccess);
  }
  EXPECT_EQ(ring.Add(Open(1, full + 1, kProtected)), kStatusQueueIsFullEventWasDropped);
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 1, kProtected, 1), 1u) << "the first evidence stays";
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 1, kProtected, full + 1), 0u);
  EXPECT_EQ(ring.Add(Open(2, full + 1, 700)), kStatusSuccess);
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 2, 700, 1), 0u) << "the oldest thread made room";
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 2, 700, 2), 1u);
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 2, 700, full + 1), 1u);
  EXPECT_EQ(ring.ThreadCount(ring.current()), 2 * size_t{full});
  (void)Judge(ring);
  const std::vector<RequestHandle> reported = Judge(ring);
  ASSERT_EQ(reported.size(), size_t{full}) << "one event per thread of the protected pair";
  EXPECT_EQ(reported.front()->sourceTid, 1u);
  EXPECT_EQ(reported.back()->sourceTid, full);
}

TEST(CredentialAccessWindows, TenOpensOfOneThreadAreOneEntryWithTheFirstRequest) {
  WindowRing ring({kProtected});
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_EQ(ring.Add(Open(1, 10, kProtected, 0x10, 100 + i)), kStatusSuccess);
  }
  EXPECT_EQ(ring.RepeatCount(0x10, 1, 1, kProtected, 10), 10u);
  EXPECT_EQ(ring.ThreadCount(ring.current()), 1u);
  (void)Judge(ring);
  const std::vector<RequestHandle> reported = Judge(ring);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]->time, 100u);
}

TEST(CredentialAccessWindows, EachPassClearsTheWindowBeforeTheJudgedOne) {
  WindowRing ring({kProtected});
  ASSERT_EQ(ring.Add(Open(1, 10, 701)), kStatusSuccess);
  ASSERT_EQ(ring.Add(Open(1, 10, 702)), kStatusSuccess);
  const size_t first = ring.current();
  for (int pass = 0; pass < 3; ++pass) (void)Judge(ring);
  EXPECT_EQ(ring.PairCount(first), 0u);
  // The slot is filled again a pass later, and its old pairs no longer
  // clear a protected open judged after them.
  (void)Judge(ring);
  ASSERT_EQ(ring.current(), first);
  ASSERT_EQ(ring.Add(Open(1, 10, kProtected)), kStatusSuccess);
  (void)Judge(ring);
  EXPECT_EQ(Judge(ring).size(), 1u);
}

TEST(CredentialAccessWindows, OpensFromManyThreadsDuringPassesAreEachJudgedOnce) {
  WindowRing ring({kProtected});
  constexpr uint32_t kThreads = 8;
  // 800 sources: all of them fit one window's key, however the passes fall.
  constexpr uint32_t kSourcesPerThread = 100;
  std::atomic<uint32_t> done{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each source opens only the protected process, once: each is
      // reported once, whichever window it went to.
      for (uint32_t i = 0; i < kSourcesPerThread; ++i) {
        const uint32_t source = 10000 + t * kSourcesPerThread + i;
        EXPECT_EQ(ring.Add(Open(source, source, kProtected)), kStatusSuccess);
      }
      done.fetch_add(1);
    });
  }
  std::vector<uint32_t> reported;
  const auto judge = [&] {
    ring.Classify([&](const RequestHandle& request) { reported.push_back(request->sourcePid); });
  };
  while (done.load() < kThreads) judge();
  for (std::thread& thread : threads) thread.join();
  for (size_t pass = 0; pass < CredentialAccess::kWindowCount; ++pass) judge();
  std::sort(reported.begin(), reported.end());
  ASSERT_EQ(reported.size(), size_t{kThreads} * kSourcesPerThread);
  EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end())
      << "a source reported twice";
}

TEST(CredentialAccessWindows, ThePairLimitHoldsOverSourcesOfEveryShard) {
  WindowRing ring({kProtected});
  std::vector<std::thread> threads;
  std::atomic<uint32_t> taken{0};
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < CredentialAccess::kMaxPairsPerKey; ++i) {
        if (ring.Add(Open(t * 100000 + i, 1, 5000)) == kStatusSuccess) taken.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), CredentialAccess::kMaxPairsPerKey);
  EXPECT_EQ(ring.PairCount(ring.current()), CredentialAccess::kMaxPairsPerKey);
  // Two passes later the slot is empty again and takes a full key anew.
  for (int pass = 0; pass < 4; ++pass) (void)Judge(ring);
  EXPECT_EQ(ring.Add(Open(1, 1, 5000)), kStatusSuccess);
}

}  // namespace
