/*
 * Answers are found again by rebuilding their key. Add notes which fields an answer named (a field
 * set) and stores the verdict under a key made of the source, the lookup key and those fields'
 * values. Lookup applies each remembered field set to the new alert, newest first, and tries the
 * resulting key. Both sides must produce identical bytes, so both go through MakeRecipe and KeyOf,
 * and both prune expired entries first under lock_.
 */
#include "artifacts/cloud/reputation_cache.h"

#include <algorithm>

#include "core/logging/logging.h"
#include "core/logging/unit_trace.h"
#include "winemu/base/clock.h"

namespace CloudServices::Reputation {
namespace {

constexpr char kUnit[] = "ReputationCache";

// The values of the paths in the alert; false (traced) when one is missing
// or not a string.
bool ReadFields(const Quorvel::QuorvelMap& alert, const std::vector<std::string>& paths,
                std::vector<std::string>& values) {
  // Callers index values by path position, so both vectors must have the same length; Lookup
  // reuses one vector for recipes of different sizes.
  values.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const NimboStatus status = alert.GetStringByPath(paths[i], values[i]);
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      return false;
    }
  }
  return true;
}

// Undoes FieldSetKey. For "a", NUL, "b" (size 3) the first end is 1 and gives "a"; start becomes
// 2, nothing more is found, so end is 3 and gives "b"; start 4 then ends the loop. An empty key
// gives no paths.
std::vector<std::string> SplitFieldSet(const std::string& key) {
  std::vector<std::string> paths;
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = std::min(key.find('\0', start), key.size());
    if (end == start) break;
    paths.push_back(key.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

}  // namespace

const char* AlertSourceName(uint32_t source) {
  static const char* const kNames[] = {
      "rules", "malicious_file", "shellcode_thread", "memory_signature", "ransomware", "behavior"};
  // The source is unsigned, so one upper bound covers every value outside the table.
  return source < 6 ? kNames[source] : "";
}

std::string FieldSetKey(std::vector<std::string> paths) {
  // Sorting makes {"b", "a"} and {"a", "b"} the same field set, so they take one place in the
  // cache.
  std::sort(paths.begin(), paths.end());
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) key.push_back('\0');
    key += paths[i];
  }
  return key;
}

// The reference form of an answer key: the faster path in KeyOf must give the same bytes. Pairs
// with equal names are ordered by value.
std::string AnswerKey(std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::string key;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) key.push_back('\0');
    key += pairs[i].first;
    key.push_back('\0');
    key += pairs[i].second;
  }
  return key;
}

ReputationCache::ReputationCache(uint64_t production_capacity, uint64_t diagnostic_capacity)
    : production_capacity_(production_capacity),
      diagnostic_capacity_(diagnostic_capacity),
      production_(production_capacity),
      diagnostic_(diagnostic_capacity) {}

void ReputationCache::Add(uint32_t source, const std::string& lookup_key,
                          const Quorvel::QuorvelMap& alert, bool diagnostic, int32_t verdict,
                          const std::vector<std::string>& fields_to_cache) {
  const uint64_t expiry = winemu::GetTickCount64() + kEntryLifetimeSeconds * 1000;
  Mutex::LockGuard hold(lock_);
  // A verdict of 0 is what Lookup returns for "no answer", so a stored 0 could not be told from a
  // miss.
  if (fields_to_cache.empty() || verdict == 0 || alert.IsEmpty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
    return;
  }
  PruneExpiredItems_LockHeld();
  const FieldSetRecipe recipe = MakeRecipe(fields_to_cache);
  std::vector<std::string> values;
  // Read before either Put, so an alert that lacks a field leaves no field set behind.
  if (!ReadFields(alert, recipe.paths, values)) return;
  Half& half = HalfOf(diagnostic);
  (void)half.fieldSets.Put(FieldSetKey(fields_to_cache), expiry);
  // Even a repeated Put can change the order of the field sets or push one out, so the snapshot
  // has to be rebuilt.
  ++half.version;
  (void)half.answers.Put(KeyOf(recipe, source, lookup_key, values),
                         ReputationCacheEntry{verdict, expiry});
}

int32_t ReputationCache::Lookup(uint32_t source, const std::string& lookup_key,
                                const Quorvel::QuorvelMap& alert, bool diagnostic) {
  Mutex::LockGuard hold(lock_);
  const uint64_t now = winemu::GetTickCount64();
  PruneExpiredItems_LockHeld(now);
  Half& half = HalfOf(diagnostic);
  std::vector<std::string> values;
  // The loop walks the half's own snapshot, so its body must not change the field sets; the Erase
  // below touches only the answers.
  for (const FieldSetRecipe& recipe : FieldSets(half)) {
    // A missing field ends the search, even if an older set would match. Only a key without an
    // answer moves on to the next set.
    if (!ReadFields(alert, recipe.paths, values)) return 0;
    const std::string key = KeyOf(recipe, source, lookup_key, values);
    ReputationCacheEntry entry;
    if (half.answers.Get(key, entry) != kStatusSuccess) continue;
    // Pruning runs at most hourly, so an expired entry can still be here. At exactly its expiry
    // tick an entry is still live.
    if (entry.expiryTick < now) {
      (void)half.answers.Erase(key);
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
      return 0;
    }
    return entry.verdict;
  }
  return 0;
}

void ReputationCache::PruneExpiredItems_LockHeld() {
  PruneExpiredItems_LockHeld(winemu::GetTickCount64());
}

void ReputationCache::PruneExpiredItems_LockHeld(uint64_t now) {
  // Starts at 0, so the first call always prunes. After a prune at tick 1000 the next one is due
  // at tick 3601000.
  if (now < next_prune_tick_) return;
  next_prune_tick_ = now + kPruneIntervalSeconds * 1000;
  for (Half* half : {&production_, &diagnostic_}) {
    // The keys are collected first and erased afterwards, so the list is not changed while it is
    // walked.
    for (const std::string& key : half->answers.KeysWhere(
             [now](const ReputationCacheEntry& entry) { return entry.expiryTick < now; })) {
      if (!half->answers.Erase(key)) TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    }
  }
  for (Half* half : {&production_, &diagnostic_}) {
    for (const std::string& key :
         half->fieldSets.KeysWhere([now](uint64_t expiry) { return expiry < now; })) {
      if (!half->fieldSets.Erase(key)) TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      // Without this, Lookup would go on using recipes of erased field sets.
      ++half->version;
    }
  }
}

ReputationCache::FieldSetRecipe ReputationCache::MakeRecipe(std::vector<std::string> paths) const {
  FieldSetRecipe recipe;
  std::sort(paths.begin(), paths.end());
  recipe.paths = std::move(paths);
  std::vector<std::pair<std::string, int>> names;
  for (size_t i = 0; i < recipe.paths.size(); ++i) {
    // With a path called "SRC" two pairs share a name and their order depends on the values, which
    // an order fixed in advance cannot express.
    if (recipe.paths[i] == source_key_name_ || recipe.paths[i] == lookup_key_name_) {
      recipe.generic = true;
    }
    names.emplace_back(recipe.paths[i], static_cast<int>(i));
  }
  names.emplace_back(source_key_name_, kSourceSlot);
  names.emplace_back(lookup_key_name_, kLookupSlot);
  // Capitals sort before small letters: for "file.name" the names run "KEY", "SRC", "file.name",
  // so order is -2, -1, 0.
  std::sort(names.begin(), names.end());
  for (const auto& [name, slot] : names) recipe.order.push_back(slot);
  return recipe;
}

std::string ReputationCache::KeyOf(const FieldSetRecipe& recipe, uint32_t source,
                                   const std::string& lookup_key,
                                   const std::vector<std::string>& values) const {
  const std::string source_name = AlertSourceName(source);
  if (recipe.generic) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < recipe.paths.size(); ++i) pairs.emplace_back(recipe.paths[i], values[i]);
    pairs.emplace_back(source_key_name_, source_name);
    // An empty lookup key adds no pair, here and in the loop below, so such an answer matches only
    // a look-up that also has none.
    if (!lookup_key.empty()) pairs.emplace_back(lookup_key_name_, lookup_key);
    return AnswerKey(std::move(pairs));
  }
  // Only an upper bound for reserve: each pair needs at most two separators, and four are allowed
  // for.
  size_t size = source_key_name_.size() + source_name.size() + lookup_key_name_.size() +
                lookup_key.size() + 4 * (recipe.paths.size() + 2);
  for (size_t i = 0; i < recipe.paths.size(); ++i)
    size += recipe.paths[i].size() + values[i].size();
  std::string key;
  key.reserve(size);
  for (const int slot : recipe.order) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    if (slot == kSourceSlot) {
      name = &source_key_name_;
      value = &source_name;
    } else if (slot == kLookupSlot) {
      if (lookup_key.empty()) continue;
      name = &lookup_key_name_;
      value = &lookup_key;
    } else {
      name = &recipe.paths[static_cast<size_t>(slot)];
      value = &values[static_cast<size_t>(slot)];
    }
    // Tests the key, not the position, because the lookup slot may have been skipped and "SRC"
    // then comes first.
    if (!key.empty()) key.push_back('\0');
    key += *name;
    key.push_back('\0');
    key += *value;
  }
  return key;
}

const std::vector<ReputationCache::FieldSetRecipe>& ReputationCache::FieldSets(Half& half) {
  // snapshotVersion begins at UINT64_MAX, so the first call always builds. The returned reference
  // is good only while lock_ is held, as a later call may refill the vector.
  if (half.snapshotVersion != half.version) {
    half.snapshot.clear();
    for (const std::string& key : half.fieldSets.Keys()) {
      half.snapshot.push_back(MakeRecipe(SplitFieldSet(key)));
    }
    half.snapshotVersion = half.version;
  }
  return half.snapshot;
}

}  // namespace CloudServices::Reputation
