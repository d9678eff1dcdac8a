/*
 * Turns lists of YARA matches into Quorvel documents and back, and sends result lookups and stores
 * to one of two places. The two conversions mirror each other: a field the writer leaves out must
 * be one the reader treats as optional, or the match is lost on reading. Lookup and store each ask
 * for an installed hook first and fall back to FileCache when there is none. The two hook pointers
 * are the only shared state, and hooks_lock guards them.
 */
#include "fileinfo/file/yara_results.h"

#include "core/sync/mutex.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "fileinfo/file/file_cache.h"

namespace YaraLib {
namespace {

// A test's replacement of the database, when one is installed.
Mutex::SrwLock hooks_lock;
ResultLookup lookup_hook TK_GUARDED_BY(hooks_lock) = nullptr;
ResultStore store_hook TK_GUARDED_BY(hooks_lock) = nullptr;

// Match data is bytes, not text: it travels as hexadecimal so that every
// byte comes back.
bool SetBytes(Quorvel::QuorvelMap& entry, const char* key, const std::string& bytes) {
  std::string hex;
  return StringLib::BytesToHex(bytes.data(), bytes.size(), hex) == kStatusSuccess &&
         entry.SetString(key, hex) == kStatusSuccess;
}

bool GetBytes(const Quorvel::QuorvelMap& entry, const char* key, std::string& bytes) {
  std::string hex;
  Buffer decoded;
  // A missing key and malformed hexadecimal both give false, and the caller's string is then left
  // as it was.
  if (entry.GetString(key, hex) != kStatusSuccess ||
      StringLib::HexToBytes(hex, decoded) != kStatusSuccess) {
    return false;
  }
  // The length comes from the decoded buffer, so zero bytes inside the data survive: "00ff"
  // becomes a string of two bytes.
  bytes.assign(reinterpret_cast<const char*>(decoded.Data()), decoded.Size());
  return true;
}

}  // namespace

std::shared_ptr<Quorvel::QuorvelMap> MatchesToDocument(const YaraMatches& matches) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  for (const auto& match : matches) {
    // Null elements leave no trace, so "results" can be shorter than the list.
    if (match == nullptr) continue;
    Quorvel::QuorvelMap entry;
    // These six are written even when empty, because MatchesFromDocument drops an entry that lacks
    // one of them.
    if (entry.SetString("rule", match->rule) != kStatusSuccess ||
        entry.SetString("identifier", match->identifier) != kStatusSuccess ||
        entry.SetString("version", match->version) != kStatusSuccess ||
        entry.SetString("tag", match->tag) != kStatusSuccess ||
        entry.SetString("variable", match->variable) != kStatusSuccess ||
        !SetBytes(entry, "match_data", match->matchData)) {
      return nullptr;
    }
    // Written only when set; the reader ignores their absence, and the defaults of a new YaraMatch
    // then stand for the same values.
    if ((!match->threatName.empty() &&
         entry.SetString("threat_name", match->threatName) != kStatusSuccess) ||
        (!match->ruleId.empty() && entry.SetString("rule_id", match->ruleId) != kStatusSuccess) ||
        (!match->fingerprint.empty() &&
         entry.SetString("fingerprint", match->fingerprint) != kStatusSuccess) ||
        (match->severity != 0 && entry.SetU64("severity", match->severity) != kStatusSuccess)) {
      return nullptr;
    }
    // A match without offsets writes no "offsets" array, which reads back as an empty vector.
    for (uint64_t offset : match->offsets) {
      if (entry.AppendU64("offsets", offset) != kStatusSuccess) return nullptr;
    }
    if (document->AppendMap("results", entry) != kStatusSuccess) return nullptr;
  }
  return document;
}

YaraMatches MatchesFromDocument(std::shared_ptr<Quorvel::QuorvelMap> document) {
  YaraMatches out;
  if (document == nullptr) return out;
  for (uint64_t i = 0;; ++i) {
    Quorvel::QuorvelMap entry;
    const NimboStatus status = document->GetMapAt("results", i, entry);
    // The array is walked without asking for its length: either of these statuses ends it, while
    // another failure costs just this element.
    if (status == kStatusNotFound || status == kStatusOutOfRange) break;
    if (status != kStatusSuccess) continue;
    auto match = std::make_shared<YaraMatch>();
    if (entry.GetString("rule", match->rule) != kStatusSuccess ||
        entry.GetString("identifier", match->identifier) != kStatusSuccess ||
        entry.GetString("version", match->version) != kStatusSuccess ||
        entry.GetString("tag", match->tag) != kStatusSuccess ||
        entry.GetString("variable", match->variable) != kStatusSuccess ||
        !GetBytes(entry, "match_data", match->matchData)) {
      continue;
    }
    (void)entry.GetString("threat_name", match->threatName);
    (void)entry.GetString("rule_id", match->ruleId);
    (void)entry.GetString("fingerprint", match->fingerprint);
    (void)entry.GetU64("severity", match->severity);
    // The first index that cannot be read ends the list; the offsets before it are kept.
    for (uint64_t k = 0;; ++k) {
      uint64_t offset = 0;
      if (entry.GetU64At("offsets", k, offset) != kStatusSuccess) break;
      match->offsets.push_back(offset);
    }
    out.push_back(std::move(match));
  }
  return out;
}

void SetResultCacheForTesting(ResultLookup lookup, ResultStore store) {
  // Both pointers change under one exclusive hold, so no reader sees half of the exchange.
  Mutex::SrwExclusiveGuard guard(hooks_lock);
  lookup_hook = lookup;
  store_hook = store;
}

bool ResultCacheAvailable() {
  {
    Mutex::SrwSharedGuard guard(hooks_lock);
    // The lookup hook alone decides here; with just a store hook installed the answer is still
    // FileCache's.
    if (lookup_hook != nullptr) return true;
  }
  return FileCache::IsOpen();
}

NimboStatus LookupResults(const std::string& hash, const std::string& identifier,
                          const std::string& version, YaraMatches& out) {
  // The pointer is copied under the lock and called after its release, so a slow hook holds up
  // nobody and a hook may itself call SetResultCacheForTesting without deadlock.
  ResultLookup lookup = nullptr;
  {
    Mutex::SrwSharedGuard guard(hooks_lock);
    lookup = lookup_hook;
  }
  if (lookup != nullptr) return lookup(hash, identifier, version, out);
  return FileCache::GetYaraResults(hash, identifier, version, out);
}

NimboStatus StoreResults(const std::string& hash, const std::string& identifier,
                         const std::string& version, const YaraMatches& matches) {
  // Chosen independently of the lookup hook: if this one is null, stores go to FileCache even
  // while lookups are replaced.
  ResultStore store = nullptr;
  {
    Mutex::SrwSharedGuard guard(hooks_lock);
    store = store_hook;
  }
  if (store != nullptr) return store(hash, identifier, version, matches);
  return FileCache::SaveYaraResults(hash, identifier, version, matches);
}

}  // namespace YaraLib
