#include "artifacts/signature.h"

#include <mutex>

#include "core/logging/logging.h"
#include "foundation/crypto/crypto_lib.h"

namespace Artifacts {
namespace {

std::mutex& KeyMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& KeySlot() {
  static std::string key = TK_ARTIFACT_PUBLIC_KEY;
  return key;
}

}  // namespace

std::string BuiltInPublicKey() {
  std::lock_guard<std::mutex> guard(KeyMutex());
  return KeySlot();
}

// Tests only (see the header).
void SetBuiltInPublicKey(const std::string& pem) {
  std::lock_guard<std::mutex> guard(KeyMutex());
  KeySlot() = pem.empty() ? std::string(TK_ARTIFACT_PUBLIC_KEY) : pem;
}

NimboStatus VerifyManifestSignature(const Buffer& manifest, const Buffer& signature,
                                    const std::string& configured_key, std::string& verifying_key) {
  if (!configured_key.empty()) {
    TK_LOG(kLogDebug, "Attempting to verify signature with configured public key");
    if (CryptoLib::VerifySignaturePem(configured_key, manifest, signature) == kStatusSuccess) {
      TK_LOG(kLogDebug, "Successfully verified manifest signature");
      verifying_key = configured_key;
      return kStatusSuccess;
    }
  }
  TK_LOG(kLogDebug, "Attempting to verify signature with global public key");
  const std::string built_in = BuiltInPublicKey();
  const NimboStatus status = CryptoLib::VerifySignaturePem(built_in, manifest, signature);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  TK_LOG(kLogDebug, "Successfully verified manifest signature");
  verifying_key = built_in;
  return kStatusSuccess;
}

}  // namespace Artifacts
