// Operations per second of the recency cache (Get and Put, integer and wide
// string keys) and of the rate limiter's Take, on one thread and on eight
// threads sharing one instance (the way features share their caches).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/caches/rate_limiter.h"

namespace {

constexpr uint64_t kCapacity = 4096;

// Filled once with keys 0 to 4095, exactly its capacity. The initialization of a local static is
// thread-safe, so eight threads can arrive here together. The hit, miss and replace benchmarks
// share this instance and depend on its key set, so none of them may put a key of 4096 or above.
LruCache<uint64_t, uint64_t>& IntegerCache() {
  static auto* cache = [] {
    auto* c = new LruCache<uint64_t, uint64_t>(kCapacity);
    for (uint64_t k = 0; k < kCapacity; ++k) (void)c->Put(k, k);
    return c;
  }();
  return *cache;
}

// Entry k is the path stored under value k in PathCache; fill and lookup both read this list, so
// the keys match. Widening character by character is enough because the text is plain ASCII.
const std::vector<std::u16string>& Paths() {
  static const auto* paths = [] {
    auto* p = new std::vector<std::u16string>;
    for (uint64_t k = 0; k < kCapacity; ++k) {
      std::string narrow =
          "c:\\program files\\vendor\\product\\module-" + std::to_string(k) + ".dll";
      p->emplace_back(narrow.begin(), narrow.end());
    }
    return p;
  }();
  return *paths;
}

// Calls Paths() while filling, which makes sure the list is built first, whichever is used first.
LruCache<std::u16string, uint64_t>& PathCache() {
  static auto* cache = [] {
    auto* c = new LruCache<std::u16string, uint64_t>(kCapacity);
    for (uint64_t k = 0; k < kCapacity; ++k) (void)c->Put(Paths()[k], k);
    return c;
  }();
  return *cache;
}

void BM_LruCacheGetHit(benchmark::State& state) {
  auto& cache = IntegerCache();
  // Gives each thread its own starting key, so they don't walk the cache in step: thread 1 starts
  // at 977, and thread 7 at 6839, which wraps to 2743.
  uint64_t key = static_cast<uint64_t>(state.thread_index()) * 977;
  uint64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(key++ % kCapacity, value));
  }
  // The iteration count is this thread's own; the library adds up the threads' items, and with
  // real time the rate is the total per second of wall clock.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruCacheGetHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_LruCacheGetMiss(benchmark::State& state) {
  auto& cache = IntegerCache();
  uint64_t key = kCapacity + static_cast<uint64_t>(state.thread_index()) * 977;
  uint64_t value = 0;
  for (auto _ : state) {
    // Shifts the wrapped key into 4096 to 8191, a range that is never stored. Thread 1 starts at
    // 5073, which wraps to 977 and is looked up as 5073.
    benchmark::DoNotOptimize(cache.Get(kCapacity + (key++ % kCapacity), value));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruCacheGetMiss)->Threads(1)->Threads(8)->UseRealTime();

// Keys cycle over four times the capacity, so nearly every put evicts.
void BM_LruCachePutEvicting(benchmark::State& state) {
  // Has a cache of its own because its puts would push out the keys that the hit benchmark expects
  // in IntegerCache. Being static, it is shared by the threads and keeps its contents from one run
  // to the next.
  static LruCache<uint64_t, uint64_t> cache(kCapacity);
  uint64_t key = static_cast<uint64_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Put(key % (4 * kCapacity), key));
    ++key;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruCachePutEvicting)->Threads(1)->Threads(8)->UseRealTime();

// Puts of keys that are already present (replacement, no eviction).
void BM_LruCachePutReplacing(benchmark::State& state) {
  auto& cache = IntegerCache();
  uint64_t key = static_cast<uint64_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    // Storing each key as its own value leaves the shared cache with the same contents it was
    // filled with.
    const uint64_t k = key++ % kCapacity;
    benchmark::DoNotOptimize(cache.Put(k, k));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruCachePutReplacing)->Threads(1)->Threads(8)->UseRealTime();

void BM_LruCacheGetHitWidePath(benchmark::State& state) {
  auto& cache = PathCache();
  const auto& paths = Paths();
  uint64_t index = static_cast<uint64_t>(state.thread_index()) * 977;
  uint64_t value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.Get(paths[index++ % kCapacity], value));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruCacheGetHitWidePath)->Threads(1)->Threads(8)->UseRealTime();

void BM_RateLimiterTake(benchmark::State& state) {
  // Static, so that all threads take from one limiter, while each has its own result object.
  static RateLimiter limiter(~uint64_t{0}, 3600);
  RateLimitResult result;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.Take(result, 1).allowed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimiterTake)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
