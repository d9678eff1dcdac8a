/*
 * Drives LruCache through scripted runs, forced faults and parallel use, and checks the returned
 * status as well as the state left behind: size, counters, registry entry and log line. Scripts
 * are tables of puts and gets, each replayed on a fresh cache. A subclass reaches the protected
 * index to damage it. Registry counts are compared with a value read at the start of the test,
 * since other caches may be alive in the process.
 */
#include "core/caches/lru_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using Cache = LruCache<std::string, int>;

// One step of a scripted run: a put, or a get with its expected answer
// (kMissing for a miss).
constexpr int kMissing = -1;
struct Op {
  char kind;  // 'P' put, 'G' get
  const char* key;
  int value;  // put: the value; get: the expected value or kMissing
};

struct Script {
  const char* name;
  uint64_t capacity;
  std::vector<Op> ops;
  uint64_t size;
  int64_t hits;
  int64_t misses;
};

TEST(LruCacheTest, EvictionOrderFollowsRecency) {
  // The three numbers after the steps are the size, hits and misses expected at the end. In "a get
  // makes an entry recent", the get of a moves it ahead of b, so putting c evicts b; the gets of
  // a, a and c make 3 hits and the get of b 1 miss.
  const Script scripts[] = {
      {"the oldest of three goes",
       2,
       {{'P', "a", 1},
        {'P', "b", 2},
        {'P', "c", 3},
        {'G', "a", kMissing},
        {'G', "b", 2},
        {'G', "c", 3}},
       2,
       2,
       1},
      {"a get makes an entry recent",
       2,
       {{'P', "a", 1},
        {'P', "b", 2},
        {'G', "a", 1},
        {'P', "c", 3},
        {'G', "b", kMissing},
        {'G', "a", 1},
        {'G', "c", 3}},
       2,
       3,
       1},
      {"a miss changes no order",
       2,
       {{'P', "a", 1}, {'P', "b", 2}, {'G', "x", kMissing}, {'P', "c", 3}, {'G', "a", kMissing}},
       2,
       0,
       2},
      {"a put of a known key replaces and refreshes it",
       2,
       {{'P', "a", 1},
        {'P', "b", 2},
        {'P', "a", 10},
        {'P', "c", 3},
        {'G', "b", kMissing},
        {'G', "a", 10}},
       2,
       1,
       1},
      {"replacing does not grow the cache",
       3,
       {{'P', "a", 1}, {'P', "a", 2}, {'P', "a", 3}, {'G', "a", 3}},
       1,
       1,
       0},
      {"capacity one keeps the latest",
       1,
       {{'P', "a", 1}, {'P', "b", 2}, {'G', "a", kMissing}, {'G', "b", 2}},
       1,
       1,
       1},
      {"capacity zero keeps nothing", 0, {{'P', "a", 1}, {'G', "a", kMissing}}, 0, 0, 1},
      {"exactly one eviction per put",
       3,
       {{'P', "a", 1},
        {'P', "b", 2},
        {'P', "c", 3},
        {'P', "d", 4},
        {'P', "e", 5},
        {'G', "a", kMissing},
        {'G', "b", kMissing},
        {'G', "c", 3},
        {'G', "d", 4},
        {'G', "e", 5}},
       3,
       3,
       2},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    Cache cache(s.capacity);
    for (const Op& op : s.ops) {
      if (op.kind == 'P') {
        EXPECT_EQ(cache.Put(op.key, op.value), kStatusSuccess);
        continue;
      }
      // No script stores -100, so finding it after a miss shows that Get left the output alone.
      int out = -100;
      if (op.value == kMissing) {
        EXPECT_EQ(cache.Get(op.key, out), kStatusNotFound) << op.key;
        EXPECT_EQ(out, -100);
      } else {
        EXPECT_EQ(cache.Get(op.key, out), kStatusSuccess) << op.key;
        EXPECT_EQ(out, op.value);
      }
    }
    EXPECT_EQ(cache.size(), s.size);
    EXPECT_EQ(cache.hits(), s.hits);
    EXPECT_EQ(cache.misses(), s.misses);
  }
}

TEST(LruCacheTest, ClearEmptiesAndResetsTheStatistics) {
  Cache cache(4);
  ASSERT_EQ(cache.Put("a", 1), kStatusSuccess);
  int out;
  ASSERT_EQ(cache.Get("a", out), kStatusSuccess);
  ASSERT_EQ(cache.Get("b", out), kStatusNotFound);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.hits(), 0);
  EXPECT_EQ(cache.misses(), 0);
  EXPECT_EQ(cache.Get("a", out), kStatusNotFound);
  EXPECT_EQ(cache.capacity(), 4u);
}

TEST(LruCacheTest, DestructionLogsStatisticsUnderTheOwnersUnitAndLeavesTheRegistry) {
  tktest::LogCapture capture(kLogDebug);
  const void* address = nullptr;
  const size_t before = CacheRegistry::Count();
  {
    // The inner scope ends the cache's life while the capture is still active, so the destructor's
    // line is recorded and the registry can be checked afterwards.
    Cache cache(2);
    address = &cache;
    EXPECT_TRUE(CacheRegistry::IsRegistered(address));
    EXPECT_EQ(CacheRegistry::Count(), before + 1);
    int out;
    (void)cache.Put("a", 1);
    (void)cache.Get("a", out);
    (void)cache.Get("a", out);
    (void)cache.Get("z", out);
  }
  EXPECT_FALSE(CacheRegistry::IsRegistered(address));
  EXPECT_EQ(CacheRegistry::Count(), before);
  const auto lines = capture.lines();
  ASSERT_EQ(capture.Count(kLogDebug, "Cache statistics: 2 Hits 1 Misses"), 1u);
  for (const auto& line : lines) {
    if (line.text.find("Cache statistics") != std::string::npos) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The unit is this file's because the constructor's default arguments are evaluated where
      // the cache is declared.
      EXPECT_EQ(line.text.rfind("lru_cache_test.cc:", 0), 0u) << line.text;
    }
  }
}

TEST(LruCacheTest, RegistryKeepsOneEntryPerAddress) {
  int object = 0;
  const size_t before = CacheRegistry::Count();
  CacheRegistry::Register(&object);
  CacheRegistry::Register(&object);
  EXPECT_EQ(CacheRegistry::Count(), before + 1);
  CacheRegistry::Register(nullptr);
  EXPECT_EQ(CacheRegistry::Count(), before + 1);
  // One removal is enough after two registrations, because the set holds addresses and no use
  // count.
  CacheRegistry::Unregister(&object);
  EXPECT_FALSE(CacheRegistry::IsRegistered(&object));
  EXPECT_EQ(CacheRegistry::Count(), before);
}

// Reaches into the cache to break the agreement of index and list, which
// nothing else can.
class BreakableCache : public Cache {
 public:
  using Cache::Cache;
  // Leaves the key indexed at the end position, the mismatch PutLocked looks for when it replaces
  // a known key.
  void IndexAtListEnd(const std::string& key) {
    Mutex::LockGuard hold(lock_);
    index_[key] = list_.end();
  }
  // Leaves the list entry without an index entry, which PutLocked notices when that entry becomes
  // the one to evict.
  void Unindex(const std::string& key) {
    Mutex::LockGuard hold(lock_);
    index_.erase(key);
  }
  int clears = 0;
  void Clear() override {
    ++clears;
    Cache::Clear();
  }
};

TEST(LruCacheTest, AnInconsistentCacheEmptiesItself) {
  {
    BreakableCache cache(3);
    (void)cache.Put("a", 1);
    (void)cache.Put("b", 2);
    cache.IndexAtListEnd("a");
    tktest::LogCapture capture;
    EXPECT_EQ(cache.Put("a", 3), kStatusUnexpectedFailure);
    EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Unexpected failure)"), 1u);
    EXPECT_EQ(cache.clears, 1);  // through the virtual Clear
    EXPECT_EQ(cache.size(), 0u);
    int out;
    // b was never damaged, so its miss shows that the whole cache was emptied.
    EXPECT_EQ(cache.Get("b", out), kStatusNotFound);
  }
  {
    BreakableCache cache(2);
    (void)cache.Put("a", 1);
    (void)cache.Put("b", 2);
    cache.Unindex("a");  // the entry that the next put evicts
    // The new entry makes three against a capacity of 2, so a, the oldest, is due for eviction but
    // has no index entry; c is lost with the rest.
    EXPECT_EQ(cache.Put("c", 3), kStatusUnexpectedFailure);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.Put("c", 3), kStatusSuccess);  // usable again
  }
}

TEST(LruCacheTest, KeysAreHashedWithFnv1aOverTheirBytes) {
  EXPECT_EQ(LruCacheHash<std::string>{}(""), static_cast<size_t>(0xCBF29CE484222325ull));
  EXPECT_EQ(LruCacheHash<std::string>{}("a"), static_cast<size_t>(0xAF63DC4C8601EC8Cull));
  const std::u16string wide = u"a";
  // The zero byte counts too: it changes nothing in the xor, but the hash is still multiplied once
  // more.
  const uint8_t wide_bytes[] = {0x61, 0x00};
  EXPECT_EQ(LruCacheHash<std::u16string>{}(wide),
            static_cast<size_t>(LruCacheDetail::Fnv1a64(wide_bytes, 2)));
  const uint64_t pid = 0x0102;
  const uint8_t pid_bytes[] = {0x02, 0x01, 0, 0, 0, 0, 0, 0};  // least significant first
  EXPECT_EQ(LruCacheHash<uint64_t>{}(pid),
            static_cast<size_t>(LruCacheDetail::Fnv1a64(pid_bytes, 8)));
  // Other key types work the same way.
  LruCache<std::array<uint8_t, 32>, bool> digests(2);
  std::array<uint8_t, 32> digest{};
  digest[31] = 7;
  EXPECT_EQ(digests.Put(digest, true), kStatusSuccess);
  bool seen = false;
  EXPECT_EQ(digests.Get(digest, seen), kStatusSuccess);
  EXPECT_TRUE(seen);
}

TEST(LruCacheTest, ManyThreadsShareOneCache) {
  LruCache<uint64_t, uint64_t> cache(100);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < kRounds; ++i) {
        // 7 and 300 share no factor, so each thread walks through all 300 keys in its 2000 rounds,
        // three times what the cache holds, which keeps evictions going.
        const uint64_t key = static_cast<uint64_t>((i * 7 + t) % 300);
        uint64_t value = 0;
        if (cache.Get(key, value) == kStatusSuccess) {
          EXPECT_EQ(value, key * 3);
        } else {
          // Get and Put lock separately, so two threads can miss the same key and both put it; the
          // second replaces an equal value.
          EXPECT_EQ(cache.Put(key, key * 3), kStatusSuccess);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.size(), 100u);
  // Each round makes exactly one Get, which counts either a hit or a miss: 8 * 2000 = 16000 in
  // total.
  EXPECT_EQ(cache.hits() + cache.misses(), kThreads * kRounds);
}

}  // namespace
