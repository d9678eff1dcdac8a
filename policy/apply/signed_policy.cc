/*
 * Decodes the signed section of a policy, checks its signature against a process-wide key and
 * extracts uninstall token hashes from the result. InstallLib::VerifySignedPolicy runs the whole
 * chain: VerifySignedDocument takes the first input and a copy of the key, VerifySignedSection
 * decodes and verifies, and ReadUninstallTokenHashes then reads the decoded map. The only shared
 * state is the key with its lock; everything else passes through parameters.
 */
#include "policy/apply/signed_policy.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "document/text/text_conversion.h"
#include "foundation/crypto/crypto_lib.h"

namespace {

// Guards g_verification_key, which is only touched through SetVerificationKey and
// GetVerificationKey.
Mutex::SrwLock g_key_lock;
std::vector<uint8_t> g_verification_key;

// Elements that are not maps or have no "type" text are skipped, so one odd input does not hide a
// later "endpoint" entry.
bool HasEndpointInput(const Quorvel::QuorvelMap& signed_data) {
  uint64_t count = 0;
  if (signed_data.GetVectorSize("inputs", count) != kStatusSuccess) return false;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap input;
    std::string type;
    if (signed_data.GetMapAt("inputs", i, input) == kStatusSuccess &&
        input.GetString("type", type) == kStatusSuccess && type == "endpoint") {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace SignedPolicy {

void SetVerificationKey(std::vector<uint8_t> public_key_der) {
  Mutex::SrwLockGuard hold(g_key_lock, Mutex::SrwMode::kExclusive);
  g_verification_key = std::move(public_key_der);
}

// The returned copy is made before the guard releases the lock, so the slower signature check runs
// without holding it and is unaffected by a key change in between.
std::vector<uint8_t> GetVerificationKey() {
  Mutex::SrwLockGuard hold(g_key_lock, Mutex::SrwMode::kShared);
  return g_verification_key;
}

NimboStatus VerifySignedSection(const std::vector<uint8_t>& key, const Quorvel::QuorvelMap& holder,
                                Quorvel::QuorvelMap& signed_data, bool skip) {
  (void)signed_data.Clear();
  // Only receives the kind and is not read afterwards; GetMap below is what tells a wrong type
  // from a missing key.
  int32_t kind = 0;
  if (!holder.HasKey("signed", &kind)) return TK_FAIL(kStatusInvalidInput);
  Quorvel::QuorvelMap signed_section;
  if (holder.GetMap("signed", signed_section) != kStatusSuccess) return TK_FAIL(kStatusInvalidType);
  std::string signature_text;
  std::string data_text;
  // Both texts are required even when `skip` is set, although the signature is not used in that
  // case.
  NimboStatus status = signed_section.GetString("signature", signature_text);
  if (status == kStatusSuccess) status = signed_section.GetString("data", data_text);
  if (status != kStatusSuccess) return TK_FAIL(status);

  std::vector<uint8_t> data;
  TK_RETURN_IF_ERROR(StringLib::Base64Decode(data_text.data(), data_text.size(), data));
  // Parsing comes before the signature check, so malformed JSON is reported ahead of a bad
  // signature. The view carries its length, so `data` needs no terminating zero.
  status = signed_data.FromJson(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), 0);
  if (status != kStatusSuccess) {
    (void)signed_data.Clear();
    return TK_FAIL(status);
  }
  // Returns before the key is looked at, so an empty key is accepted when `skip` is set.
  if (skip) return kStatusSuccess;

  if (key.empty()) return TK_FAIL(kStatusProvidedPublicKeyWasInvalid);
  std::vector<uint8_t> signature;
  TK_RETURN_IF_ERROR(
      StringLib::Base64Decode(signature_text.data(), signature_text.size(), signature));
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) return TK_FAIL(kStatusAnExpectedGoodPointerWasInvalid);
  // Verifies the decoded bytes, not the base64 text or the parsed map, whose serialization could
  // differ from what was signed.
  TK_RETURN_IF_ERROR(crypto->VerifySignatureDer(key, data, signature));
  return kStatusSuccess;
}

NimboStatus VerifySignedDocument(const Quorvel::QuorvelMap& policy,
                                 Quorvel::QuorvelMap& signed_data) {
  (void)signed_data.Clear();
  Quorvel::QuorvelMap input;
  // Only the input at position 0 is considered; later inputs are not searched for a signed
  // section.
  if (policy.GetMapAt("inputs", 0, input) != kStatusSuccess) return TK_FAIL(kStatusInvalidInput);
  if (!input.HasKey("signed")) {
    TK_TRACE_SET(kStatusTheObjectIsNotSigned);
    return TK_FAIL(kStatusInvalidInput);
  }
  return VerifySignedSection(GetVerificationKey(), input, signed_data, false);
}

NimboStatus ReadUninstallTokenHashes(const Quorvel::QuorvelMap& signed_data,
                                     std::vector<std::string>& hashes) {
  hashes.clear();
  // The two defaults differ on purpose of the outcome: a missing "agent.protection.enabled" counts
  // as off, while a missing tamper protection flag counts as on.
  bool protection = false;
  if (signed_data.GetBoolByPath("agent.protection.enabled", protection) != kStatusSuccess ||
      !protection) {
    return kStatusSuccess;
  }
  bool tamper = true;
  (void)signed_data.GetBoolByPath("agent.features.tamper_protection.enabled", tamper);
  if (!tamper) return kStatusSuccess;
  if (!HasEndpointInput(signed_data)) {
    TK_LOG(kLogDebug, "Vodazere is not amongst available inputs, turning off tamper protection");
    return kStatusSuccess;
  }
  std::string list;
  (void)signed_data.GetStringByPath("agent.protection.uninstall_token_hash", list);
  // As the policy intake reads them: an empty piece ends the list and a
  // piece that does not decode fails the read, so the stored policy checks
  // an uninstall token against the hashes the intake accepted.
  size_t begin = 0;
  // For "QQ==,Qg==" the pieces are [0, 4) and [5, 9), giving "41" and "42"; `begin` then becomes
  // 10, past the size of 9, and the loop ends. With "QQ==,,Qg==" the second piece is empty, so
  // only "41" is kept.
  while (begin < list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    if (end == begin) break;
    std::vector<uint8_t> digest;
    std::string hex;
    TK_RETURN_IF_ERROR(StringLib::Base64Decode(list.data() + begin, end - begin, digest));
    TK_RETURN_IF_ERROR(StringLib::BytesToHex(digest.data(), digest.size(), hex));
    hashes.push_back(std::move(hex));
    begin = end + 1;
  }
  // Reached only when tamper protection applies, so an empty list is an error here, while the
  // early returns above leave it empty and succeed.
  if (hashes.empty()) return TK_FAIL(kStatusInvalidUninstallTokenHash);
  return kStatusSuccess;
}

}  // namespace SignedPolicy

namespace InstallLib {

bool VerifySignedPolicy(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& verified_data,
                        std::vector<std::string>& token_hashes) {
  (void)verified_data.Clear();
  token_hashes.clear();
  // Decoding goes into a local map because VerifySignedDocument may leave content in it after a
  // failed signature check; the caller's outputs are filled only once every check has passed.
  Quorvel::QuorvelMap data;
  NimboStatus status = SignedPolicy::VerifySignedDocument(policy, data);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Rejecting policy with invalid signature, error: %s",
           NimboStatusToString(status));
    return false;
  }
  std::vector<std::string> hashes;
  status = SignedPolicy::ReadUninstallTokenHashes(data, hashes);
  // A correctly signed "{}" passes both calls, as protection is then off, and is turned down here
  // for being empty.
  if (status != kStatusSuccess || data.IsEmpty()) return false;
  verified_data.MoveAssign(data);
  token_hashes = std::move(hashes);
  return true;
}

}  // namespace InstallLib
