// Shared cache instances of the ETW handlers and event sources.
#include "events/etw/etw_shared_caches.h"

namespace ETW {
namespace {
constexpr size_t kInitialBuckets = 8;
}  // namespace

size_t ThreadPoolVerdictHash::operator()(const ThreadPoolVerdictKey& key) const {
  const uint64_t h1 = LruCacheDetail::Fnv1a64(&key.startKey, sizeof key.startKey);
  const uint64_t h2 = LruCacheDetail::Fnv1a64(&key.callback, sizeof key.callback);
  return static_cast<size_t>(h1 ^ (h2 + 0x9E3779B97F4A7C15ull + (h1 << 6) + (h1 >> 2)));
}

ThreadPoolVerdictCache::ThreadPoolVerdictCache() : LruCache(kCapacity) {
  Mutex::LockGuard hold(lock_);
  index_.max_load_factor(1.0f);
  index_.rehash(kInitialBuckets);
}

void ThreadPoolVerdictCache::RemoveProcess(uint64_t start_key) {
  Mutex::LockGuard hold(lock_);
  for (auto at = list_.begin(); at != list_.end();) {
    if (at->first.startKey == start_key) {
      index_.erase(at->first);
      at = list_.erase(at);
    } else {
      ++at;
    }
  }
}

NimboStatus ThreadPoolVerdictCache::Peek(const ThreadPoolVerdictKey& key, ThreadPoolVerdict& out) {
  Mutex::LockGuard hold(lock_);
  return GetLocked(key, out, false);
}

ThreadPoolVerdictCache& ThreadPoolVerdicts() {
  static ThreadPoolVerdictCache* cache = new ThreadPoolVerdictCache();
  return *cache;
}

size_t WideTextHash::operator()(const WString& key) const {
  return static_cast<size_t>(LruCacheDetail::Fnv1a64(key.data(), key.size() * sizeof(char16_t)));
}

ProcessEventTextCache::ProcessEventTextCache() : LruCache(kCapacity) {
  Mutex::LockGuard hold(lock_);
  index_.max_load_factor(1.0f);
  index_.rehash(kInitialBuckets);
}

void ProcessEventTextCache::Remove(const WString& key) {
  Mutex::LockGuard hold(lock_);
  auto indexed = index_.find(key);
  if (indexed == index_.end()) return;
  list_.erase(indexed->second);
  index_.erase(indexed);
}

ProcessEventTextCache& ProcessEventTexts() {
  static ProcessEventTextCache* cache = new ProcessEventTextCache();
  return *cache;
}

WString& AppendZoneIdentifierStream(WString& path) {
  path += u":Zone.Identifier";
  return path;
}

}  // namespace ETW
