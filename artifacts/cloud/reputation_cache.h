// CloudServices::Reputation::ReputationCache: the cloud reputation service's
// answers about alerts, kept for a day so that a later alert of the same
// source, lookup key and values in the fields the answer named gets the
// verdict without a request. Two independent halves (production and
// diagnostic alerts), each with its own capacity; each half remembers the
// field sets answers named (most recent first) and the answers by key.
// Expiry runs on the tick counter: lazily at look-up, and for every entry
// at most once an hour.
// Thread-safety: one lock serialises every public operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"

namespace CloudServices::Reputation {

struct ReputationCacheEntry {
  int32_t verdict = 0;
  uint64_t expiryTick = 0;
};

// An LruCache that also lists its keys and erases single entries.
template <typename Value>
class KeyedLruCache : public LruCache<std::string, Value> {
 public:
  using LruCache<std::string, Value>::LruCache;
  // The keys, most recent first, without touching their recency.
  std::vector<std::string> Keys() const;
  // Keys whose entry `expired` says is past.
  template <typename Expired>
  std::vector<std::string> KeysWhere(Expired expired) const;
  // False when the key is not there.
  bool Erase(const std::string& key);
};

class ReputationCache {
 public:
  static constexpr uint64_t kEntryLifetimeSeconds = 86400;
  static constexpr uint64_t kPruneIntervalSeconds = 3600;

  ReputationCache(uint64_t production_capacity, uint64_t diagnostic_capacity);

  // The live verdict for the alert, 0 when there is none.
  int32_t Lookup(uint32_t source, const std::string& lookup_key, const Quorvel::QuorvelMap& alert,
                 bool diagnostic);
  // Stores the verdict under the values of `fields_to_cache`; nothing for a
  // verdict of 0, no fields, an empty alert or a field that is not a string.
  void Add(uint32_t source, const std::string& lookup_key, const Quorvel::QuorvelMap& alert,
           bool diagnostic, int32_t verdict, const std::vector<std::string>& fields_to_cache);
  // Removes expired entries at most once per prune interval. REQUIRES: lock().
  void PruneExpiredItems_LockHeld();
  void PruneExpiredItems_LockHeld(uint64_t now);

  Mutex::CriticalSectionLock& lock() { return lock_; }
  uint64_t production_capacity() const { return production_capacity_; }
  uint64_t diagnostic_capacity() const { return diagnostic_capacity_; }

 private:
  // How to build the answer key of one field set: its paths and the order
  // in which the names (paths, "SRC", "KEY") sort, worked out once.
  struct FieldSetRecipe {
    std::vector<std::string> paths;
    // Indexes into paths; kSourceSlot and kLookupSlot for the pseudo-fields.
    std::vector<int> order;
    // A path named like a pseudo-field: the generic key rule decides.
    bool generic = false;
  };
  static constexpr int kSourceSlot = -1;
  static constexpr int kLookupSlot = -2;
  struct Half {
    explicit Half(uint64_t capacity) : fieldSets(capacity), answers(capacity) {}
    KeyedLruCache<uint64_t> fieldSets;
    KeyedLruCache<ReputationCacheEntry> answers;
    // The field sets most recent first, rebuilt when they changed (the
    // version moves with every Put and erase).
    uint64_t version = 0;
    uint64_t snapshotVersion = UINT64_MAX;
    std::vector<FieldSetRecipe> snapshot;
  };
  FieldSetRecipe MakeRecipe(std::vector<std::string> paths) const;
  // The answer key of a recipe and the values of its paths (in path order).
  std::string KeyOf(const FieldSetRecipe& recipe, uint32_t source, const std::string& lookup_key,
                    const std::vector<std::string>& values) const;
  const std::vector<FieldSetRecipe>& FieldSets(Half& half);
  Half& HalfOf(bool diagnostic) { return diagnostic ? diagnostic_ : production_; }

  Mutex::CriticalSectionLock lock_;
  const std::string source_key_name_ = "SRC";
  const std::string lookup_key_name_ = "KEY";
  const uint64_t production_capacity_;
  const uint64_t diagnostic_capacity_;
  uint64_t next_prune_tick_ = 0;
  Half production_;
  Half diagnostic_;
};

// The text of an alert source: "rules", "malicious_file", "shellcode_thread",
// "memory_signature", "ransomware", "behavior"; empty for other values.
const char* AlertSourceName(uint32_t source);

// The keys of the cache (exposed for tests): the field paths sorted, NUL
// between; and the sorted name/value pairs, NUL after each but the last.
std::string FieldSetKey(std::vector<std::string> paths);
std::string AnswerKey(std::vector<std::pair<std::string, std::string>> pairs);

template <typename Value>
std::vector<std::string> KeyedLruCache<Value>::Keys() const {
  Mutex::LockGuard hold(this->lock_);
  std::vector<std::string> out;
  out.reserve(this->list_.size());
  for (const auto& entry : this->list_) out.push_back(entry.first);
  return out;
}

template <typename Value>
template <typename Expired>
std::vector<std::string> KeyedLruCache<Value>::KeysWhere(Expired expired) const {
  Mutex::LockGuard hold(this->lock_);
  std::vector<std::string> out;
  for (const auto& entry : this->list_) {
    if (expired(entry.second)) out.push_back(entry.first);
  }
  return out;
}

template <typename Value>
bool KeyedLruCache<Value>::Erase(const std::string& key) {
  Mutex::LockGuard hold(this->lock_);
  auto found = this->index_.find(key);
  if (found == this->index_.end()) return false;
  this->list_.erase(found->second);
  this->index_.erase(found);
  return true;
}

}  // namespace CloudServices::Reputation
