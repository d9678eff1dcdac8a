// The policy's protection settings read from its signed data (a policy's
// "inputs[0]" and every response action carry a "signed" object, checked by
// SignedPolicy::VerifySignedSection of policy/apply/signed_policy.h), the
// verification key the stored configuration names. The tamper-protection
// flag they decide is the shared agent state's (Agent::SetTamperProtectionActive).
//
// Callers: the policy intake and the action intake of the agent link, the
// service's start-up.
// Thread-safety: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace OrxUtilities {

// The protection settings of a policy's signed data, as
// OrxUtilities::ReadTamperProtection reads them: the signing key in the DER
// form signatures are verified with, the uninstall token hashes (non-empty
// exactly when tamper protection is in force) and the tamper-protection
// feature switch. Fails with the reader's status, or
// kStatusProvidedPublicKeyWasInvalid for a signing key that does not load as
// a public key (also with the feature off); the outputs are written only on
// success.
[[nodiscard]] NimboStatus ReadPolicyProtection(const Quorvel::QuorvelMap& signed_data,
                                               std::vector<uint8_t>& signing_key,
                                               std::vector<std::string>& token_hashes,
                                               bool& tamper_protection);

}  // namespace OrxUtilities

namespace InstallLib {

// The signing key named in the signed data of the stored configuration's
// inputs[0] (decoded without checking the signature: the vault is the
// endpoint's own store), and its uninstall token hashes. 0, or the status
// of the first step that failed; `key` stays empty then.
[[nodiscard]] NimboStatus LoadVerificationKey(std::vector<uint8_t>& key,
                                              std::vector<std::string>& token_hashes);

}  // namespace InstallLib
