/*
 * Builds the alert-side records in one pass over the scan's matches, giving each a freshly
 * allocated SignatureMatch that is filled before it is shared as const.
 */
#include "rules/alerts/signatures/yara_signature_matches.h"

namespace AlertDetails {

std::vector<std::shared_ptr<const SignatureMatch>> ToSignatureMatches(
    const YaraLib::RuleMatches& matches) {
  std::vector<std::shared_ptr<const SignatureMatch>> out;
  out.reserve(matches.size());
  for (const auto& match : matches) {
    // Null matches are skipped, so output positions can differ from input positions.
    if (match == nullptr) continue;
    auto signature = std::make_shared<SignatureMatch>();
    signature->artifactVersion = match->m_yaraVersion;
    signature->sourceName = match->m_yaraIdentifier;
    signature->ruleSha256 = match->m_ruleFingerprint;
    signature->ruleId = match->m_ruleId;
    signature->ruleName = match->m_ruleName;
    for (const auto& occurrence : match->m_matches) {
      // A match without usable occurrences still yields a record, with matched empty.
      if (occurrence != nullptr) signature->matched.push_back(occurrence->m_matchData);
    }
    out.push_back(std::move(signature));
  }
  return out;
}

}  // namespace AlertDetails
