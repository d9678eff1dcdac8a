// The tamper-protection settings of a signed policy: the public key that
// signs policies and actions, the feature switch, and the hashes of the
// uninstall tokens the management server issued. Read out of the decoded
// signed data (OrxUtilities::VerifySignedDocument) by the policy intake for
// every signed policy, and by the uninstall check.
//
// Thread-safety: a pure function of its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace OrxUtilities {

// Reads agent.protection.signing_key (base64 of the key's PEM text) into
// `signing_key`, agent.features.tamper_protection.enabled into
// `feature_enabled` (true when absent) and, when tamper protection is in
// force (the feature and agent.protection.enabled on, and an input of type
// "endpoint"), the comma-separated base64 digests of
// agent.protection.uninstall_token_hash as lower-case hex into
// `token_hashes` (an empty piece ends the list). 0 with an empty
// `token_hashes` means tamper protection is not in force. Failures (traced;
// what was decoded before stays): kStatusNotFound/kStatusInvalidType missing or mistyped keys; the
// base64 status; kStatusAnExpectedGoodPointerWasInvalid no crypto service;
// kStatusProvidedPublicKeyWasInvalid a signing key that is no public key (checked only with the
// feature on); kStatusInvalidUninstallTokenHash an empty token list.
[[nodiscard]] NimboStatus ReadTamperProtection(const Quorvel::QuorvelMap& signed_data,
                                               std::vector<uint8_t>& signing_key,
                                               std::vector<std::string>& token_hashes,
                                               bool& feature_enabled);

}  // namespace OrxUtilities
