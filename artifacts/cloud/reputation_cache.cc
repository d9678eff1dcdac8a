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
                std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const std::string& path : paths) {
    std::string value;
    const NimboStatus status = alert.GetStringByPath(path, value);
    if (status != kStatusSuccess) {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
      return false;
    }
    pairs.emplace_back(path, std::move(value));
  }
  return true;
}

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
  return source < 6 ? kNames[source] : "";
}

std::string FieldSetKey(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::string key;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) key.push_back('\0');
    key += paths[i];
  }
  return key;
}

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
  if (fields_to_cache.empty() || verdict == 0 || alert.IsEmpty()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidInput);
    return;
  }
  PruneExpiredItems_LockHeld();
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!ReadFields(alert, fields_to_cache, pairs)) return;
  pairs.emplace_back(source_key_name_, AlertSourceName(source));
  if (!lookup_key.empty()) pairs.emplace_back(lookup_key_name_, lookup_key);
  Half& half = HalfOf(diagnostic);
  (void)half.fieldSets.Put(FieldSetKey(fields_to_cache), expiry);
  (void)half.answers.Put(AnswerKey(std::move(pairs)), ReputationCacheEntry{verdict, expiry});
}

int32_t ReputationCache::Lookup(uint32_t source, const std::string& lookup_key,
                                const Quorvel::QuorvelMap& alert, bool diagnostic) {
  Mutex::LockGuard hold(lock_);
  PruneExpiredItems_LockHeld();
  Half& half = HalfOf(diagnostic);
  for (const std::string& field_set : half.fieldSets.Keys()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!ReadFields(alert, SplitFieldSet(field_set), pairs)) return 0;
    pairs.emplace_back(source_key_name_, AlertSourceName(source));
    if (!lookup_key.empty()) pairs.emplace_back(lookup_key_name_, lookup_key);
    const std::string key = AnswerKey(std::move(pairs));
    ReputationCacheEntry entry;
    if (half.answers.Get(key, entry) != kStatusSuccess) continue;
    if (entry.expiryTick < winemu::GetTickCount64()) {
      (void)half.answers.Erase(key);
      TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
      return 0;
    }
    return entry.verdict;
  }
  return 0;
}

void ReputationCache::PruneExpiredItems_LockHeld() {
  const uint64_t now = winemu::GetTickCount64();
  if (now < next_prune_tick_) return;
  next_prune_tick_ = now + kPruneIntervalSeconds * 1000;
  for (Half* half : {&production_, &diagnostic_}) {
    for (const std::string& key : half->answers.KeysWhere(
             [now](const ReputationCacheEntry& entry) { return entry.expiryTick < now; })) {
      if (!half->answers.Erase(key)) TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    }
  }
  for (Half* half : {&production_, &diagnostic_}) {
    for (const std::string& key :
         half->fieldSets.KeysWhere([now](uint64_t expiry) { return expiry < now; })) {
      if (!half->fieldSets.Erase(key)) TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    }
  }
}

}  // namespace CloudServices::Reputation
