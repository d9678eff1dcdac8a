// The alerts' view of the signature engine's matches: each RuleMatch of a
// scan as the few facts the malware-signature section reads
// (AlertDetails::SignatureMatch). Callers: the rules engine's memory-region
// signatures and the protections that scan with the YARA engine.
// Thread-safety: reads only its argument.
#pragma once

#include <memory>
#include <vector>

#include "fileinfo/yara/rule_match.h"
#include "rules/alerts/signatures/malware_signature.h"

namespace AlertDetails {

// One SignatureMatch per match, in order: the artifact's version and name,
// the rule's fingerprint meta as its SHA-256 text, its id meta and name, and
// the bytes of each recorded occurrence.
std::vector<std::shared_ptr<const SignatureMatch>> ToSignatureMatches(
    const YaraLib::RuleMatches& matches);

}  // namespace AlertDetails
