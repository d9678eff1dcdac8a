// The "Vodazere" fields that describe the agent itself in the endpoint
// metadata document, the policy response and a few status documents: the
// applied policy, the protection artifacts it runs with (versions,
// identifiers, update age, snapshot, channel, manifest type), the isolation,
// tamper-protection and orphaned state, and the response capabilities.
//
// Callers: the metadata feature (applied policy, state, capabilities), the
// driver-message documents (artifacts) and status documents.
// Thread-safety: no state; each shared value is copied out under its own
// lock before it is written; the document belongs to the caller.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace Orx {
// Vodazere.configuration.isolation (requested and allowed) and
// Vodazere.state.isolation/tamper_protection/orphaned. The status of getting
// "Vodazere" (traced; nothing written), else 0: a failing inner map only
// skips its part.
NimboStatus SetEndpointState(Quorvel::QuorvelMap& document);
}  // namespace Orx

namespace Vodazere {

// Vodazere.policy.applied {id, name, version, endpoint_policy_version,
// status} of the applied policy. Stops at the first failing step (traced).
NimboStatus SetPolicyApplied(Quorvel::QuorvelMap& document);

// Builds {policy {applied {id, name, version, endpoint_policy_version,
// artifacts}}} and puts its "policy" into `out`, replacing a "policy"
// there as a whole. A failure before that leaves `out` unchanged (traced).
NimboStatus BuildPolicyApplied(const std::string& id, const std::string& name,
                               const std::string& version,
                               const std::string& endpoint_policy_version,
                               Quorvel::QuorvelMap& out);

// Vodazere.policy.applied.artifacts {global, user}: for each set that is
// present (a version or identifiers), its version and the identifiers
// [{name, sha256}] in name order; the global set also gets update_age (days
// since the snapshot date, 0 for a date in the future) when a snapshot date
// is recorded, and snapshot, channel and manifest_type when not empty. A set
// not present is an empty map. The last failing write's status (each
// traced; the other writes still run).
NimboStatus SetArtifacts(Quorvel::QuorvelMap& document);

// Appends the response capabilities to the list Vodazere.capabilities (a
// non-list there is replaced by an empty list first), with "isolation" last
// when host isolation is available and allowed. Appends do not check for
// duplicates.
NimboStatus SetCapabilities(Quorvel::QuorvelMap& document);

}  // namespace Vodazere
