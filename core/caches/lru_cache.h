// LruCache: a bounded key-value cache that forgets the least recently used
// entry when it grows past its capacity. Features keep results here that are
// expensive to compute again (ETW decoding, alert enrichment, volume-device
// facts, shellcode assemblies, document-volume counters, reputation
// answers). Each instance counts its hits and misses, logs them at debug
// level when it is destroyed (under the unit and line of the code that built
// it) and is entered in the CacheRegistry while it lives.
//
// The recency list holds the entries most recently used first; the index is
// a hash map from key to list position, hashed by 64-bit FNV-1a over the
// key's bytes unless the instance names its own hash and key comparison.
// Every operation runs under the instance's re-entrant critical-section
// lock from start to end, so a consistency failure may clear the cache
// while the lock is held.
// Thread-safety: any thread may call any operation.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/caches/cache_registry.h"
#include "core/logging/logging.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"

namespace LruCacheDetail {

// FNV-1a over `size` bytes, from `hash` (the offset basis, or the hash of
// what came before: a key of several parts is hashed part by part).
inline uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash = 0xCBF29CE484222325ull) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001B3ull;
  }
  return hash;
}

template <typename T>
struct IsBasicString : std::false_type {};
template <typename C, typename T, typename A>
struct IsBasicString<std::basic_string<C, T, A>> : std::true_type {};

// The unit name (file name) of a source file path.
inline const char* UnitOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace LruCacheDetail

// FNV-1a over the bytes of the key: the code units of a string, the object
// representation of an integer, array or other key without padding, in
// memory order (least significant byte first for integers).
template <typename Key>
struct LruCacheHash {
  size_t operator()(const Key& key) const {
    if constexpr (LruCacheDetail::IsBasicString<Key>::value) {
      return static_cast<size_t>(
          LruCacheDetail::Fnv1a64(key.data(), key.size() * sizeof(typename Key::value_type)));
    } else {
      static_assert(std::has_unique_object_representations_v<Key>,
                    "LruCache: give a hash for keys with padding or indirection");
      return static_cast<size_t>(LruCacheDetail::Fnv1a64(&key, sizeof(Key)));
    }
  }
};

template <typename Key, typename Value, typename Hash = LruCacheHash<Key>,
          typename KeyEqual = std::equal_to<Key>>
class LruCache {
 public:
  // An empty cache that holds at most `capacity` entries, entered in the
  // cache registry. `owner` names the code that built it for the
  // statistics line of the destructor.
  // (The owner's file and line are taken at the call site by the compiler
  // built-ins, which every compiler we build with has, unlike
  // std::source_location.)
  explicit LruCache(uint64_t capacity, const char* owner_file = __builtin_FILE(),
                    unsigned owner_line = __builtin_LINE())
      : capacity_(capacity),
        owner_unit_(LruCacheDetail::UnitOf(owner_file)),
        owner_line_(owner_line) {
    CacheRegistry::Register(this);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Empties the list and the index and sets both counters back to 0.
  virtual void Clear() {
    Mutex::LockGuard hold(lock_);
    list_.clear();
    index_.clear();
    hits_ = 0;
    misses_ = 0;
  }

  // Logs "Cache statistics: <hits> Hits <misses> Misses" at debug level,
  // leaves the registry, then frees the entries.
  virtual ~LruCache() {
    if (Logging::IsLevelEnabled(kLogDebug)) {
      Logging::LogMessage(kLogDebug, owner_unit_, owner_line_,
                          "%s:%u Cache statistics: %lld Hits %lld Misses", owner_unit_, owner_line_,
                          static_cast<long long>(hits_), static_cast<long long>(misses_));
    }
    CacheRegistry::Unregister(this);
  }

  // Enters {key, value} as the most recent entry, replacing an entry of the
  // same key; when the cache then holds more entries than its capacity, the
  // least recently used one is evicted (exactly one per call). 0, or kStatusUnexpectedFailure
  // (traced) when the index and the list disagree: the cache then empties
  // itself, the new entry included.
  NimboStatus Put(const Key& key, const Value& value) {
    Mutex::LockGuard hold(lock_);
    return PutLocked(key, value, nullptr);
  }

  // On a hit: counts it, makes the entry the most recent, copies its value
  // into `out` and returns 0. On a miss: counts it and returns kStatusNotFound with `out`
  // untouched.
  NimboStatus Get(const Key& key, Value& out) {
    Mutex::LockGuard hold(lock_);
    return GetLocked(key, out, true);
  }

  uint64_t capacity() const { return capacity_; }
  uint64_t size() const {
    Mutex::LockGuard hold(lock_);
    return list_.size();
  }
  int64_t hits() const {
    Mutex::LockGuard hold(lock_);
    return hits_;
  }
  int64_t misses() const {
    Mutex::LockGuard hold(lock_);
    return misses_;
  }

 protected:
  using Entry = std::pair<Key, Value>;
  using List = std::list<Entry>;
  using Position = typename List::iterator;

  // The building blocks of every operation; the caller holds lock_.

  // Put with an optional slot that receives the evicted value.
  NimboStatus PutLocked(const Key& key, const Value& value, Value* evicted) TK_REQUIRES(lock_) {
    list_.emplace_front(key, value);
    auto indexed = index_.find(key);
    if (indexed != index_.end()) {
      if (indexed->second == list_.end()) return Inconsistent();
      list_.erase(indexed->second);
      indexed->second = list_.begin();
    } else {
      try {
        index_.emplace(key, list_.begin());
      } catch (...) {
        list_.pop_front();
        throw;
      }
    }
    if (list_.size() > capacity_) {
      const Position last = std::prev(list_.end());
      auto back = index_.find(last->first);
      if (back == index_.end() || back->second != last) return Inconsistent();
      if (evicted != nullptr) *evicted = std::move(last->second);
      index_.erase(back);
      list_.pop_back();
    }
    return kStatusSuccess;
  }

  // Get, moving a hit to the front only when `refresh` is set.
  NimboStatus GetLocked(const Key& key, Value& out, bool refresh) TK_REQUIRES(lock_) {
    auto indexed = index_.find(key);
    if (indexed == index_.end()) {
      ++misses_;
      return kStatusNotFound;
    }
    ++hits_;
    if (refresh && indexed->second != list_.begin()) {
      list_.splice(list_.begin(), list_, indexed->second);
    }
    out = indexed->second->second;
    return kStatusSuccess;
  }

  // Empties the cache after the index and the list were found to disagree.
  NimboStatus Inconsistent() TK_REQUIRES(lock_) {
    Clear();
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }

  // Guards every member below; re-entrant, so Inconsistent may call Clear.
  mutable Mutex::CriticalSectionLock lock_;
  List list_ TK_GUARDED_BY(lock_);
  std::unordered_map<Key, Position, Hash, KeyEqual> index_ TK_GUARDED_BY(lock_);
  const uint64_t capacity_;
  int64_t misses_ TK_GUARDED_BY(lock_) = 0;
  int64_t hits_ TK_GUARDED_BY(lock_) = 0;

 private:
  const char* const owner_unit_;
  const unsigned owner_line_;
};
