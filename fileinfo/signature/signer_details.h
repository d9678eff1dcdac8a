// What one trust verification says about a signature: the request settings
// the embedded and the catalog verification share, the summary of a
// certificate, the signer's publisher information (SpcSpOpusInfo) and the
// walk over the provider state that turns a finished verification into a
// SignatureEntry. Used by embedded_signature.cc and catalog_signature.cc.
// Thread-safety: reentrant; a provider state belongs to its caller.
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"
#include "platform/security/signature_info.h"
#include "winemu/trust/wintrust.h"

namespace Authenticode {

// The shared request: no window, GENERIC_VERIFY_V2 (passed to the call),
// no user interface, whole-chain revocation from the local cache only,
// WTD_STATEACTION_VERIFY. The caller sets the union member (and the
// signature settings for an embedded signature).
winemu::WINTRUST_DATA MakeTrustRequest(uint32_t union_choice);

// Closes the provider state of a request after WTD_STATEACTION_VERIFY.
void CloseTrustState(winemu::WINTRUST_DATA& request);

// Fills the five fields of `out` from one certificate. kStatusInvalidParameter for a null or
// undecodable certificate (out untouched); kStatusExternalFailure when a name or the thumbprint
// cannot be had (fields written before stay).
NimboStatus SummarizeCertificate(const winemu::CERT_CONTEXT* certificate, CertificateSummary& out);

// Fills programName, publisherLink and moreInfoLink from the signer's
// SpcSpOpusInfo attribute. kStatusInvalidParameter for a null record or an attribute without
// values, kStatusNotFound without the attribute, kStatusExternalFailure when it cannot be decoded.
NimboStatus ReadOpusInfo(const winemu::CMSG_SIGNER_INFO* signer, SignatureEntry& entry);

// Runs between the summary of the signer's certificate and its copy into
// the entry (the embedded verification's chain refresh); a non-zero status
// ends the walk with it.
using SignerHook = std::function<NimboStatus(const winemu::CRYPT_PROVIDER_SGNR& signer,
                                             const CertificateSummary& summary)>;

// The walk over the state of a finished verification with result `code`:
// the status, the signer's summary, publisher information and the
// counter-signer with the signing time. kStatusExternalFailure when the provider state lacks a
// part; the caller closes the state.
NimboStatus WalkSigner(winemu::HANDLE state, uint32_t code, SignatureEntry& entry,
                       const SignerHook& hook = nullptr);

}  // namespace Authenticode
