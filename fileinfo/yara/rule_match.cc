/*
 * Converts scan records to nested maps and back, and orders and filters lists of them. A list
 * becomes one map per record under "results", and each record keeps its occurrences as maps under
 * "m_matches"; reading walks the same keys by index. Null records are left out on writing and
 * selecting, and elements that cannot be read as maps are passed over, so a list can come back
 * shorter than it went in.
 */
#include "fileinfo/yara/rule_match.h"

#include <limits>

namespace YaraLib {
namespace {

void SetIfNotEmpty(Quorvel::QuorvelMap& map, const char* key, const std::string& text) {
  if (!text.empty()) (void)map.SetString(key, text);
}

}  // namespace

std::shared_ptr<Quorvel::QuorvelMap> RuleMatch::ToDocument() const {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  SetIfNotEmpty(*document, "m_ruleName", m_ruleName);
  SetIfNotEmpty(*document, "m_tag", m_tag);
  SetIfNotEmpty(*document, "m_yaraVersion", m_yaraVersion);
  SetIfNotEmpty(*document, "m_yaraIdentifier", m_yaraIdentifier);
  SetIfNotEmpty(*document, "m_ruleFingerprint", m_ruleFingerprint);
  SetIfNotEmpty(*document, "m_ruleId", m_ruleId);
  SetIfNotEmpty(*document, "m_ruleThreatName", m_ruleThreatName);
  (void)document->SetU64("m_ruleSeverity", m_ruleSeverity);
  for (const auto& match : m_matches) {
    if (match == nullptr) continue;
    Quorvel::QuorvelMap entry;
    SetIfNotEmpty(entry, "m_matchData", match->m_matchData);
    (void)entry.SetS64("m_matchLength", match->m_matchLength);
    (void)entry.SetS64("m_fixedOffset", match->m_fixedOffset);
    SetIfNotEmpty(entry, "m_variableName", match->m_variableName);
    (void)document->AppendMap("m_matches", entry);
  }
  return document;
}

// The reset also clears scanId and earlier occurrences, so a reused record keeps nothing from its
// former content.
NimboStatus RuleMatch::FromDocument(const Quorvel::QuorvelMap& document) {
  *this = RuleMatch{};
  (void)document.GetString("m_ruleName", m_ruleName);
  (void)document.GetString("m_tag", m_tag);
  (void)document.GetString("m_yaraVersion", m_yaraVersion);
  (void)document.GetString("m_yaraIdentifier", m_yaraIdentifier);
  (void)document.GetString("m_ruleFingerprint", m_ruleFingerprint);
  (void)document.GetString("m_ruleId", m_ruleId);
  (void)document.GetString("m_ruleThreatName", m_ruleThreatName);
  (void)document.GetU64("m_ruleSeverity", m_ruleSeverity);
  uint64_t count = 0;
  (void)document.GetVectorSize("m_matches", count);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    if (document.GetMapAt("m_matches", i, entry) != kStatusSuccess) continue;
    auto match = std::make_shared<StringMatch>();
    (void)entry.GetString("m_matchData", match->m_matchData);
    // The length is written as a 64-bit value but read as 32 bits, the width of the field. If that
    // read fails the field stays 0 and the occurrence is still added.
    int32_t length = 0;
    if (entry.GetS32("m_matchLength", length) == kStatusSuccess) match->m_matchLength = length;
    (void)entry.GetS64("m_fixedOffset", match->m_fixedOffset);
    (void)entry.GetString("m_variableName", match->m_variableName);
    m_matches.push_back(std::move(match));
  }
  return kStatusSuccess;
}

// Strictly greater, as std::sort requires: 90 goes before 50, while two records of 50 give false
// both ways. Neither pointer may be null.
bool CompareSeverityDescending(const std::shared_ptr<RuleMatch>& a,
                               const std::shared_ptr<RuleMatch>& b) {
  return a->m_ruleSeverity > b->m_ruleSeverity;
}

std::shared_ptr<Quorvel::QuorvelMap> RuleMatchesToDocument(const RuleMatches& matches) {
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  for (const auto& match : matches) {
    if (match == nullptr) continue;
    (void)document->AppendMap("results", *match->ToDocument());
  }
  return document;
}

RuleMatches RuleMatchesFromDocument(const Quorvel::QuorvelMap& document) {
  RuleMatches out;
  uint64_t count = 0;
  (void)document.GetVectorSize("results", count);
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    if (document.GetMapAt("results", i, entry) != kStatusSuccess) continue;
    auto match = std::make_shared<RuleMatch>();
    (void)match->FromDocument(entry);
    out.push_back(std::move(match));
  }
  return out;
}

// The comparison is exact and against a single artifact's name, not a set's joined identifier:
// records from the set "a|b" carry "a" or "b". The result shares its records with the input list.
RuleMatches SelectMatchesByIdentifier(const RuleMatches& in, const std::string& identifier) {
  RuleMatches out;
  for (const auto& match : in) {
    if (match != nullptr && match->m_yaraIdentifier == identifier) out.push_back(match);
  }
  return out;
}

}  // namespace YaraLib
