// AgentV2PolicyBuilder: turns the agent's expected units into the endpoint
// configuration document. It keeps the last INPUT and OUTPUT units that
// came with a configuration, decides whether a CheckinExpected changes
// anything, builds the document from the cached units and compares it with
// the configuration installed in the vault; VerifyPolicy then checks a
// changed policy's signature, the upgrade seal and the rules of a cluster
// migration before the check-in stream stores and applies it.
//
// Callers: the check-in stream, under its processing lock.
// Thread-safety: the cached state is used only under that lock, except its
// atomic rebuild flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/internal/link_state.h"
#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace AgentV2PolicyBuilder {

// Caches the units of `expected` that changed and, when anything changed
// (or a rebuild was requested), builds `document` and compares it with the
// installed configuration. `shutdown` is always set; `changed` on every
// path that does not fail; `index` (the sum of the used units'
// config_state_idx) and `apply_needed` only when the document was rebuilt.
// A new document that differs from the installed one only in "revision"
// records the new revision with the policy manager instead. Fails with kStatusUnexpectedFailure
// for a unit type other than INPUT or OUTPUT, the conversion's status, or
// kStatusInvalidConfiguration for an unknown log level.
[[nodiscard]] NimboStatus Build(AgentComms::PolicyBuilderState& state,
                                const proto::CheckinExpected& expected,
                                Quorvel::QuorvelMap& document, bool& shutdown, uint64_t& index,
                                bool& changed, bool& apply_needed);

// The configuration document of the cached units.
[[nodiscard]] NimboStatus BuildConfig(const AgentComms::PolicyBuilderState& state,
                                      Quorvel::QuorvelMap& document);

// Checks a new document before it is stored: the seal, the signature of
// inputs[0] against the verification key (taken on trust while no key is
// stored: the first policy after installation names the key all later ones
// must be signed with), its protection settings and a migration's rules.
// The outputs are written only on success.
[[nodiscard]] NimboStatus VerifyPolicy(const Quorvel::QuorvelMap& document,
                                       std::vector<uint8_t>& signing_key,
                                       std::vector<std::string>& token_hashes,
                                       bool& tamper_protection);

}  // namespace AgentV2PolicyBuilder
