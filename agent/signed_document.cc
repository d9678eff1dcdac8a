#include "agent/signed_document.h"

#include <atomic>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/storage/vault_config.h"
#include "policy/apply/signed_policy.h"

namespace OrxUtilities {

NimboStatus ReadPolicyProtection(const Quorvel::QuorvelMap& signed_data,
                                 std::vector<uint8_t>& signing_key,
                                 std::vector<std::string>& token_hashes, bool& tamper_protection) {
  Quorvel::QuorvelMap agent;
  TK_RETURN_IF_ERROR(signed_data.GetMap("agent", agent));
  Quorvel::QuorvelMap protection;
  TK_RETURN_IF_ERROR(agent.GetMap("protection", protection));
  std::string key_text;
  TK_RETURN_IF_ERROR(protection.GetString("signing_key", key_text));
  std::vector<uint8_t> key;
  TK_RETURN_IF_ERROR(StringLib::Base64Decode(key_text.data(), key_text.size(), key));
  bool enabled = false;
  TK_RETURN_IF_ERROR(protection.GetBool("enabled", enabled));
  bool tamper = true;
  (void)agent.GetBoolByPath("features.tamper_protection.enabled", tamper);
  std::vector<std::string> hashes;
  TK_RETURN_IF_ERROR(SignedPolicy::ReadUninstallTokenHashes(signed_data, hashes));
  TK_LOG(kLogDebug, "Tamper protection %s", tamper ? "enabled" : "disabled");
  signing_key = std::move(key);
  token_hashes = std::move(hashes);
  tamper_protection = tamper;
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

namespace Agent {
namespace {
std::atomic<bool> g_tamper_protection{false};
std::atomic<bool> g_uninstall_token_required{false};
}  // namespace

void SetTamperProtection(bool enabled) { g_tamper_protection.store(enabled); }
bool TamperProtection() { return g_tamper_protection.load(); }
void SetUninstallTokenRequired(bool required) { g_uninstall_token_required.store(required); }
bool UninstallTokenRequired() { return g_uninstall_token_required.load(); }

}  // namespace Agent
