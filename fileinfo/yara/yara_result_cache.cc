/*
 * Answers a scan from stored results when the same bytes were already scanned with the same
 * rule-set version. The constructor turns the buffer into a SHA-256 key, Lookup turns stored
 * records back into matches, and Store writes a new result. An empty digest is the single sign
 * that the cache is out of use, and both methods check it first, so a hashing failure costs a
 * cache entry and never the scan.
 */
#include "fileinfo/yara/yara_result_cache.h"

#include <limits>

#include "document/text/string_lib.h"
#include "fileinfo/yara/yara_engine.h"
#include "platform/hashing/hash.h"
#include "winemu/files/file_api.h"

namespace YaraLib {

YaraMatches ToCacheRecords(const RuleMatches& matches) {
  YaraMatches records;
  for (const auto& match : matches) {
    if (match == nullptr) continue;
    YaraMatch rule;
    rule.rule = match->m_ruleName;
    rule.identifier = match->m_yaraIdentifier;
    rule.version = match->m_yaraVersion;
    rule.tag = match->m_tag;
    rule.threatName = match->m_ruleThreatName;
    rule.ruleId = match->m_ruleId;
    rule.fingerprint = match->m_ruleFingerprint;
    rule.severity = match->m_ruleSeverity;
    // A rule that matched without any string occurrence still gets one record, with no offsets;
    // without it the match would vanish from the stored result.
    if (match->m_matches.empty()) records.push_back(std::make_shared<YaraMatch>(rule));
    for (const auto& occurrence : match->m_matches) {
      auto record = std::make_shared<YaraMatch>(rule);
      record->variable = occurrence->m_variableName;
      record->offsets.push_back(static_cast<uint64_t>(occurrence->m_fixedOffset));
      record->matchData = occurrence->m_matchData;
      records.push_back(std::move(record));
    }
  }
  return records;
}

RuleMatches FromCacheRecords(const YaraMatches& records) {
  RuleMatches out;
  for (const auto& record : records) {
    if (record == nullptr) continue;
    // Opens a new match only when the rule or identifier differs from the previous one. Records
    // High, High, Low become High with two occurrences and Low with one, so the order
    // ToCacheRecords wrote must be kept.
    if (out.empty() || out.back()->m_ruleName != record->rule ||
        out.back()->m_yaraIdentifier != record->identifier) {
      auto match = std::make_shared<RuleMatch>();
      match->m_ruleName = record->rule;
      match->m_yaraIdentifier = record->identifier;
      match->m_yaraVersion = record->version;
      match->m_tag = record->tag;
      match->m_ruleThreatName = record->threatName;
      match->m_ruleId = record->ruleId;
      match->m_ruleFingerprint = record->fingerprint;
      match->m_ruleSeverity = record->severity;
      out.push_back(std::move(match));
    }
    // A record without offsets stands for a rule without occurrences: the match exists by now and
    // nothing is added to it.
    if (record->offsets.empty()) continue;
    auto occurrence = std::make_shared<StringMatch>();
    occurrence->m_variableName = record->variable;
    occurrence->m_fixedOffset = static_cast<int64_t>(record->offsets.front());
    // Clips the stored bytes to the limit, and the length set next is that of the clipped data.
    occurrence->m_matchData = record->matchData.substr(0, kMaxMatchDataBytes);
    occurrence->m_matchLength = static_cast<int32_t>(occurrence->m_matchData.size());
    out.back()->m_matches.push_back(std::move(occurrence));
  }
  return out;
}

ResultCache::ResultCache(bool wanted, const uint8_t* data, size_t length, const WString& file_path,
                         const Hash::FileIdentity* read_from) {
  if (!wanted || !ResultCacheAvailable()) return;
  // The hash functions take a signed 32-bit length, so a longer buffer goes uncached.
  if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
  FileHashes hashes;
  NimboStatus status = kStatusSuccess;
  if (!file_path.empty() && read_from != nullptr) {
    // The file's hash cache answers only while the file is still the
    // version the buffer was read from, so a stored result always belongs
    // to the contents scanned; a cached file is not hashed again.
    status = Hash::HashBufferSha256WithEaCache(file_path, *read_from, data,
                                               static_cast<int32_t>(length), &hashes);
  } else {
    status = Hash::HashBuffer(data, static_cast<int32_t>(length), &hashes, false, false, true);
  }
  if (status != kStatusSuccess) return;
  sha256_ = std::move(hashes.sha256);
  // Puts digests from either source into one letter case, so equal contents give equal keys.
  StringLib::ToLowerInPlace(sha256_);
}

bool ResultCache::Lookup(const RuleSetId& rule_set, RuleMatches& out) const {
  if (sha256_.empty()) return false;
  YaraMatches records;
  // Any status but success counts as a miss and leaves `out` as it was, so the caller scans.
  if (LookupResults(sha256_, rule_set.identifier, rule_set.version, records) != kStatusSuccess) {
    return false;
  }
  out = FromCacheRecords(records);
  return true;
}

void ResultCache::Store(const RuleSetId& rule_set, const RuleMatches& matches) const {
  if (sha256_.empty()) return;
  (void)StoreResults(sha256_, rule_set.identifier, rule_set.version, ToCacheRecords(matches));
}

}  // namespace YaraLib
