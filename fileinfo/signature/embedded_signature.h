// The verification of the signatures a file carries itself: a cheap look at
// the PE headers for an empty security directory, the verification of one
// signature by index (the primary one, 0, and the nested ones after it) with
// one chain refresh when a signature fails only for an incomplete chain,
// and the verification of all of them in index order. The file signature
// verification (file_signature.cc) calls it for every file.
// Whether the refresh may use the network is the signature host's answer
// (signature_host.h), read at each refresh.
// Thread-safety: any thread; the shared state is the chain-fetch failure
// cache (its own lock) and the signature host in use.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"
#include "platform/security/signature_info.h"
#include "winemu/security/cert_stores.h"

namespace Authenticode {

// False only for a PE image whose security directory is empty; true for
// every doubt, so that the trust provider is asked.
bool MayHaveEmbeddedSignature(const WString& path);

// Verifies the signature `index` (0 the primary) into `entry`: the result
// code in `status`, the number of nested signatures in `secondary_count`.
// TRUST_E_NOSIGNATURE leaves the entry untouched. kStatusProcessesMustContinue when the chain of a
// CERT_E_CHAINING signature was just completed (verify the index again);
// kStatusExternalFailure when the provider state lacks a part or verified another index; the
// open's status when the file cannot be opened.
NimboStatus VerifyEmbeddedSignatureAt(const WString& path, uint32_t index,
                                      uint32_t& secondary_count, uint32_t& status,
                                      SignatureEntry& entry);

// Verifies every signature in index order: one entry per signature found,
// the primary's result code in first_status (TRUST_E_NOSIGNATURE and no
// entry for an unsigned file). kStatusInvalidParameter when `signatures` is not empty.
NimboStatus VerifyEmbeddedSignatures(const WString& path, uint32_t& first_status,
                                     std::vector<SignatureEntry>& signatures);

// Completes the chain of a certificate (CertGetCertificateChain with
// issuer retrieval); true when it reaches a trusted anchor.
bool BuildCompleteChain(const winemu::CERT_CONTEXT* certificate);

}  // namespace Authenticode
