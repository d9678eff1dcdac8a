// The signature check of a global artifact manifest: "manifest.sig" holds
// the raw RSA PKCS#1 v1.5 SHA-256 signature of the exact bytes of
// "manifest.json". The policy's configured key is tried first, then the
// built-in key (a constant of the build, TK_ARTIFACT_PUBLIC_KEY).
// Thread-safety: any thread; the built-in key is read under its lock.
#pragma once

#include <string>

#include "core/status.h"
#include "document/buffer.h"

namespace Artifacts {

// The built-in key (one-line PEM).
std::string BuiltInPublicKey();
// A seam only tests need (a key whose private half the test holds): replaces
// the built-in key; an empty text puts the build's key back. The agent never
// replaces the key with which the publisher's manifests are checked.
void SetBuiltInPublicKey(const std::string& pem);

// 0 when the signature verifies with the configured key (when not empty) or
// with the built-in key; `verifying_key` then holds the key that verified.
// Otherwise the status of the built-in key's attempt
// (kStatusProvidedPublicKeyWasInvalid, kStatusSignatureCouldNotBeVerified) and `verifying_key`
// is untouched.
[[nodiscard]] NimboStatus VerifyManifestSignature(const Buffer& manifest, const Buffer& signature,
                                                  const std::string& configured_key,
                                                  std::string& verifying_key);

}  // namespace Artifacts
