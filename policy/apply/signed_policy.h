// The check of a stored policy's signed section. A policy document carries,
// in "inputs[0].signed", the texts "data" (base64 of a JSON document, the
// signed data) and "signature" (base64 of a SHA-256 signature over the
// decoded data bytes). The stored policy is applied only when that signature
// verifies with the policy verification key, a setting of the process (the
// DER SubjectPublicKeyInfo of the key that signs policies; the service's
// start-up installs it, tests install a key they generate).
//
// The same check of the signed section serves the response actions of the
// management-agent link (VerifySignedSection, with the key the caller gives).
//
// VerifySignedPolicy also extracts the uninstall token hashes that the
// signed data lists when tamper protection is on.
//
// Callers: the stored-policy entry points of the policy manager; the policy
// and action intakes of the management-agent link.
// Thread-safety: the verification key is kept under its own lock (readers
// take a copy); VerifySignedPolicy has no other shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace SignedPolicy {

// Replaces the policy verification key (DER SubjectPublicKeyInfo bytes; an
// empty vector removes it, and then no policy verifies).
void SetVerificationKey(std::vector<uint8_t> public_key_der);
// A copy of the current key (empty when none is set).
std::vector<uint8_t> GetVerificationKey();

// The signed section of a policy input or of a response action: decodes
// "signed"."data" of `holder` (base64 of a JSON object) into `signed_data`
// and, unless `skip` is set, verifies "signed"."signature" (base64) over the
// decoded bytes with `key` (DER SubjectPublicKeyInfo). 0; kStatusInvalidInput without
// "signed"; kStatusInvalidType when it is not a map; kStatusNotFound when "signature" or "data" is
// missing; the base64 or JSON status for undecodable data; kStatusProvidedPublicKeyWasInvalid for
// an empty key or one that is not a key; kStatusAnExpectedGoodPointerWasInvalid without the crypto
// service; kStatusSignatureCouldNotBeVerified when the signature does not verify. `signed_data` is
// cleared first and holds what was decoded even when the signature check fails.
[[nodiscard]] NimboStatus VerifySignedSection(const std::vector<uint8_t>& key,
                                              const Quorvel::QuorvelMap& holder,
                                              Quorvel::QuorvelMap& signed_data, bool skip);

// Decodes and verifies "inputs[0].signed" of the policy. On success
// `signed_data` holds the parsed signed data. Returns 0; kStatusInvalidInput when the policy
// has no "inputs" map at position 0 or no "signed" section (kStatusTheObjectIsNotSigned is traced
// for the latter); kStatusInvalidType when "signed" is not a map; kStatusNotFound when "signature"
// or "data" is missing; the base64 or JSON status for undecodable data;
// kStatusProvidedPublicKeyWasInvalid when no verification key is set or it is not a key;
// kStatusAnExpectedGoodPointerWasInvalid without the crypto service;
// kStatusSignatureCouldNotBeVerified when the signature does not verify. `signed_data` is cleared
// first and holds only what was decoded.
[[nodiscard]] NimboStatus VerifySignedDocument(const Quorvel::QuorvelMap& policy,
                                               Quorvel::QuorvelMap& signed_data);

// The uninstall token hashes of verified signed data (lower-case hex of the
// base64-decoded digests in "agent.protection.uninstall_token_hash", comma
// separated), listed only when "agent.protection.enabled" is true,
// "agent.features.tamper_protection.enabled" is not false and an entry of
// the signed data's "inputs" has "type" "endpoint". An empty piece ends the
// list; a piece that does not decode fails with the decoder's status
// (`hashes` keeps the pieces before it); kStatusInvalidUninstallTokenHash
// when tamper protection is on and the list is empty or begins with a comma.
[[nodiscard]] NimboStatus ReadUninstallTokenHashes(const Quorvel::QuorvelMap& signed_data,
                                                   std::vector<std::string>& hashes);

}  // namespace SignedPolicy

namespace InstallLib {

// True when "inputs[0].signed" verifies and yields non-empty signed data;
// `verified_data` then holds the signed data and `token_hashes` the
// uninstall token hashes (empty when tamper protection does not apply).
// Both outputs are cleared first and filled only on success.
bool VerifySignedPolicy(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& verified_data,
                        std::vector<std::string>& token_hashes);

}  // namespace InstallLib
