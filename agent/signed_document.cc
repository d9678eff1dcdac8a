#include "agent/signed_document.h"

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/signed_policy.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/common_schema/tamper_protection.h"

namespace OrxUtilities {

NimboStatus ReadPolicyProtection(const Quorvel::QuorvelMap& signed_data,
                                 std::vector<uint8_t>& signing_key,
                                 std::vector<std::string>& token_hashes, bool& tamper_protection) {
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  bool feature = true;
  TK_RETURN_IF_ERROR(OrxUtilities::ReadTamperProtection(signed_data, key, hashes, feature));
  // The key verifies every later policy and action: one that does not load
  // as a public key is refused whatever the tamper-protection switch says.
  // Taken without a key, the policy could not be applied either (the stored
  // policy is applied only when it verifies against the kept key) unless
  // stored policies were applied unverified, which would let a planted one
  // in; refusing it here says why at once.
  std::vector<uint8_t> der;
  TK_RETURN_IF_ERROR(OrxUtilities::SigningKeyToDer(key, der));
  signing_key = std::move(der);
  token_hashes = std::move(hashes);
  tamper_protection = feature;
  return kStatusSuccess;
}

}  // namespace OrxUtilities

namespace InstallLib {

NimboStatus LoadVerificationKey(std::vector<uint8_t>& key, std::vector<std::string>& token_hashes) {
  key.clear();
  token_hashes.clear();
  Quorvel::QuorvelMap config;
  std::string timestamp;
  TK_RETURN_IF_ERROR(VaultConfig::LoadEndpointConfig(config, timestamp));
  Quorvel::QuorvelMap input;
  TK_RETURN_IF_ERROR(config.GetMapAt("inputs", 0, input));
  if (!input.HasKey("signed")) return TK_FAIL(kStatusTheObjectIsNotSigned);
  Quorvel::QuorvelMap signed_data;
  TK_RETURN_IF_ERROR(SignedPolicy::VerifySignedSection({}, input, signed_data, true));
  std::vector<uint8_t> signing_key;
  std::vector<std::string> hashes;
  bool tamper = false;
  TK_RETURN_IF_ERROR(OrxUtilities::ReadPolicyProtection(signed_data, signing_key, hashes, tamper));
  key = std::move(signing_key);
  token_hashes = std::move(hashes);
  return kStatusSuccess;
}

}  // namespace InstallLib
