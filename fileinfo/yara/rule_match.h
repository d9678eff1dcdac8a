// RuleMatch and StringMatch: what a YARA scan reports for one matching rule
// and for each recorded occurrence of its strings, with their document form,
// the severity order of a result list and the selection of the records of
// one rule set. Records are built by the scan callback (yara_engine.cc) and
// then only read: a result list is shared by pointer between the scan, its
// caller and any selection.
// Thread-safety: a record is immutable once its scan has returned; the
// functions here touch only their arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"

namespace YaraLib {

// At most this many occurrences of one string of a rule are recorded.
inline constexpr size_t kMaxOccurrencesPerString = 30;
// At most this many bytes of one occurrence are recorded.
inline constexpr int32_t kMaxMatchDataBytes = 512;

struct StringMatch {
  std::string m_matchData;  // the matched bytes, at most kMaxMatchDataBytes
  int32_t m_matchLength = 0;
  int64_t m_fixedOffset = 0;  // from the start of the scanned buffer
  std::string m_variableName;
  friend bool operator==(const StringMatch&, const StringMatch&) = default;
};

struct RuleMatch {
  std::string scanId;  // not part of the document form
  std::string m_ruleName;
  std::string m_tag;  // "beta" when tagged so, else the last tag
  std::string m_yaraVersion;
  std::string m_yaraIdentifier;  // the rule's namespace: its artifact's name
  std::string m_ruleFingerprint;
  std::string m_ruleId;
  std::string m_ruleThreatName;
  uint64_t m_ruleSeverity = 0;
  std::vector<std::shared_ptr<StringMatch>> m_matches;

  // The document form: string keys only when non-empty, "m_ruleSeverity"
  // always, "m_matches" when there is an occurrence.
  std::shared_ptr<Quorvel::QuorvelMap> ToDocument() const;
  // Resets the record, then reads every key present. Always 0.
  NimboStatus FromDocument(const Quorvel::QuorvelMap& document);
};

using RuleMatches = std::vector<std::shared_ptr<RuleMatch>>;

// True when a's severity is greater than b's.
bool CompareSeverityDescending(const std::shared_ptr<RuleMatch>& a,
                               const std::shared_ptr<RuleMatch>& b);
// {"results": [...]} (an empty map for an empty list).
std::shared_ptr<Quorvel::QuorvelMap> RuleMatchesToDocument(const RuleMatches& matches);
// One record per map of "results"; other elements are skipped.
RuleMatches RuleMatchesFromDocument(const Quorvel::QuorvelMap& document);
// The records whose m_yaraIdentifier is `identifier`, in their order.
RuleMatches SelectMatchesByIdentifier(const RuleMatches& in, const std::string& identifier);

}  // namespace YaraLib
