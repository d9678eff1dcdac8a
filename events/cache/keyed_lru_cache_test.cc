#include "events/cache/keyed_lru_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/logging/log_capture_test_util.h"

namespace {

using Events::Cache::KeyedLruCache;
using Value = std::shared_ptr<int>;

Value V(int n) { return std::make_shared<int>(n); }

std::vector<uint64_t> KeysOf(const KeyedLruCache<Value>& cache) {
  std::vector<uint64_t> keys;
  cache.Keys(keys);
  return keys;
}

TEST(KeyedLruCacheTest, RefreshDecidesWhichEntrySurvivesTheNextEviction) {
  struct Case {
    const char* name;
    bool refresh;
    uint64_t survivor;
    uint64_t evicted;
  };
  for (const Case& c : {Case{"a refreshing get keeps the key", true, 1, 2},
                        Case{"a plain lookup leaves the order", false, 2, 1}}) {
    SCOPED_TRACE(c.name);
    KeyedLruCache<Value> cache(2);
    ASSERT_EQ(cache.Put(1, V(10), nullptr), kStatusSuccess);
    ASSERT_EQ(cache.Put(2, V(20), nullptr), kStatusSuccess);
    Value out;
    ASSERT_EQ(cache.Get(1, out, c.refresh), kStatusSuccess);
    EXPECT_EQ(*out, 10);
    Value evicted;
    ASSERT_EQ(cache.Put(3, V(30), &evicted), kStatusSuccess);
    ASSERT_TRUE(evicted);
    EXPECT_EQ(*evicted, c.evicted * 10);
    EXPECT_TRUE(cache.Contains(c.survivor));
    EXPECT_FALSE(cache.Contains(c.evicted));
    EXPECT_EQ(cache.hits(), 1);
  }
}

TEST(KeyedLruCacheTest, ReplacingAKeyEvictsNothingAndMakesItTheMostRecent) {
  KeyedLruCache<Value> cache(2);
  ASSERT_EQ(cache.Put(1, V(1), nullptr), kStatusSuccess);
  ASSERT_EQ(cache.Put(2, V(2), nullptr), kStatusSuccess);
  Value evicted;
  ASSERT_EQ(cache.Put(1, V(11), &evicted), kStatusSuccess);
  EXPECT_FALSE(evicted);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(KeysOf(cache), (std::vector<uint64_t>{1, 2}));
  Value out;
  ASSERT_EQ(cache.Get(1, out, false), kStatusSuccess);
  EXPECT_EQ(*out, 11);
}

TEST(KeyedLruCacheTest, ContainsCountsNothingAndMovesNothing) {
  KeyedLruCache<Value> cache(3);
  for (uint64_t key : {1, 2, 3}) ASSERT_EQ(cache.Put(key, V(0), nullptr), kStatusSuccess);
  EXPECT_TRUE(cache.Contains(1));
  EXPECT_FALSE(cache.Contains(9));
  EXPECT_EQ(cache.hits(), 0);
  EXPECT_EQ(cache.misses(), 0);
  EXPECT_EQ(KeysOf(cache), (std::vector<uint64_t>{3, 2, 1}));
}

TEST(KeyedLruCacheTest, SnapshotsListMostRecentFirstAndAppend) {
  KeyedLruCache<Value> cache(4);
  for (int key : {1, 2, 3}) ASSERT_EQ(cache.Put(key, V(key * 10), nullptr), kStatusSuccess);
  Value out;
  ASSERT_EQ(cache.Get(1, out, true), kStatusSuccess);
  std::vector<uint64_t> keys{99};
  cache.Keys(keys);
  EXPECT_EQ(keys, (std::vector<uint64_t>{99, 1, 3, 2}));
  std::vector<Value> values{V(-1)};
  cache.Values(values);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(*values[0], -1);
  EXPECT_EQ(*values[1], 10);
  EXPECT_EQ(*values[2], 30);
  EXPECT_EQ(*values[3], 20);
}

TEST(KeyedLruCacheTest, EraseReleasesTheValueAndClearResetsTheCounters) {
  KeyedLruCache<Value> cache(4);
  Value held = V(5);
  std::weak_ptr<int> watch = held;
  ASSERT_EQ(cache.Put(5, held, nullptr), kStatusSuccess);
  held.reset();
  cache.Erase(5);
  cache.Erase(6);  // an absent key is no error
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(cache.size(), 0u);

  Value out;
  ASSERT_EQ(cache.Put(1, V(1), nullptr), kStatusSuccess);
  EXPECT_EQ(cache.Get(1, out, true), kStatusSuccess);
  EXPECT_EQ(cache.Get(2, out, true), kStatusNotFound);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.hits(), 0);
  EXPECT_EQ(cache.misses(), 0);
}

TEST(KeyedLruCacheTest, DestructionReportsTheCounts) {
  tktest::LogCapture capture(kLogDebug);
  {
    KeyedLruCache<Value> cache(2);
    Value out;
    ASSERT_EQ(cache.Put(1, V(1), nullptr), kStatusSuccess);
    EXPECT_EQ(cache.Get(1, out, false), kStatusSuccess);
    EXPECT_EQ(cache.Get(1, out, true), kStatusSuccess);
    EXPECT_EQ(cache.Get(3, out, true), kStatusNotFound);
  }
  EXPECT_EQ(capture.Count(kLogDebug, "Cache statistics: 2 Hits 1 Misses"), 1u);
}

}  // namespace
