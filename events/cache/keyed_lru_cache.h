// KeyedLruCache: the recency cache keyed by a 64-bit number (a process id
// zero-extended) that the process cache keeps its live and its retired
// processes in. It is the core LruCache with the operations a map of
// processes needs beside a plain get and put: a lookup that may leave the
// order alone, a membership test that counts nothing, a put that hands the
// evicted value back, removal, a look at the least recently used entry,
// and snapshots of every key or value, most recently used first.
//
// Callers: the process cache (events/cache/process_cache.h) under its own
// lock, which it always takes before this cache's lock.
// Thread-safety: any thread may call any operation; each runs under the
// instance's re-entrant lock from start to end (snapshots included).
#pragma once

#include <cstdint>
#include <vector>

#include "core/caches/lru_cache.h"

namespace Events::Cache {

template <typename Value>
class KeyedLruCache : public LruCache<uint64_t, Value> {
  using Base = LruCache<uint64_t, Value>;

 public:
  // The capacity of the process cache's two maps.
  static constexpr uint64_t kDefaultCapacity = 100000;

  explicit KeyedLruCache(uint64_t capacity = kDefaultCapacity,
                         const char* owner_file = __builtin_FILE(),
                         unsigned owner_line = __builtin_LINE())
      : Base(capacity, owner_file, owner_line) {}

  using Base::Get;
  using Base::Put;

  // As Get, but the entry becomes the most recent only when `refresh` is
  // set. A hit or a miss is counted either way.
  NimboStatus Get(uint64_t key, Value& out, bool refresh) {
    Mutex::LockGuard hold(this->lock_);
    return this->GetLocked(key, out, refresh);
  }

  // True when the key is held; counters and order unchanged.
  bool Contains(uint64_t key) const {
    Mutex::LockGuard hold(this->lock_);
    return this->index_.find(key) != this->index_.end();
  }

  // True when the key holds `value`; counters and order unchanged.
  bool Holds(uint64_t key, const Value& value) const {
    Mutex::LockGuard hold(this->lock_);
    const auto indexed = this->index_.find(key);
    return indexed != this->index_.end() && indexed->second->second == value;
  }

  // As Put; the value evicted to make room (if any) is moved into
  // `*evicted` when a slot is given.
  NimboStatus Put(uint64_t key, const Value& value, Value* evicted) {
    Mutex::LockGuard hold(this->lock_);
    return this->PutLocked(key, value, evicted);
  }

  // Removes the key's entry, when held.
  void Erase(uint64_t key) {
    Mutex::LockGuard hold(this->lock_);
    auto indexed = this->index_.find(key);
    if (indexed == this->index_.end()) return;
    if (indexed->second == this->list_.end()) {
      (void)this->Inconsistent();  // cleared and traced; nothing left to erase
      return;
    }
    this->list_.erase(indexed->second);
    this->index_.erase(indexed);
  }

  // The least recently used entry; false when empty.
  bool Oldest(uint64_t* key, Value* value) const {
    Mutex::LockGuard hold(this->lock_);
    if (this->list_.empty()) return false;
    *key = this->list_.back().first;
    *value = this->list_.back().second;
    return true;
  }

  // Append every value (keys) to `out`, most recently used first.
  void Values(std::vector<Value>& out) const {
    Mutex::LockGuard hold(this->lock_);
    out.reserve(out.size() + this->list_.size());
    for (const auto& entry : this->list_) out.push_back(entry.second);
  }
  void Keys(std::vector<uint64_t>& out) const {
    Mutex::LockGuard hold(this->lock_);
    out.reserve(out.size() + this->list_.size());
    for (const auto& entry : this->list_) out.push_back(entry.first);
  }
};

}  // namespace Events::Cache
