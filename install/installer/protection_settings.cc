#include "install/installer/protection_settings.h"

#include <string>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/storage/vault_config.h"
#include "install/installer/tamper_artifact.h"
#include "platform/hashing/platform_hash.h"
#include "platform/system/system_facts.h"
#include "policy/apply/signed_policy.h"

namespace InstallLib {
namespace {

std::string Sha256Hex(const std::string& bytes) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  std::string hex;
  if (context == nullptr ||
      PlatformHash::Update(*context, bytes.data(), static_cast<uint32_t>(bytes.size())) !=
          kStatusSuccess ||
      PlatformHash::FinishAsHex(*context, hex) != kStatusSuccess) {
    return std::string();
  }
  for (char& c : hex) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 0x20 : c);
  return hex;
}

bool LoadStoredConfiguration(Quorvel::QuorvelMap& configuration) {
  std::string text;
  std::string timestamp;
  if (VaultConfig::ReadConfigFromVault(text, timestamp) != kStatusSuccess) return false;
  if (configuration.FromJson(text, 1) != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load Vodazere config");
    return false;
  }
  return true;
}

// A text or a number under `path`; empty when neither.
std::string TextOrNumber(const Quorvel::QuorvelMap& map, std::string_view path) {
  std::string text;
  if (map.GetStringByPath(path, text) == kStatusSuccess) return text;
  int64_t number = 0;
  if (map.GetS64ByPath(path, number) == kStatusSuccess) return std::to_string(number);
  return std::string();
}

}  // namespace

bool ReadProtectionSettings(const Quorvel::QuorvelMap& policy, std::vector<uint8_t>& signing_key,
                            std::vector<std::string>& token_hashes) {
  signing_key.clear();
  token_hashes.clear();
  Quorvel::QuorvelMap input;
  if (policy.GetMapAt("inputs", 0, input) != kStatusSuccess) return false;
  if (!input.HasKey("signed")) {
    TK_TRACE_SET(kStatusTheObjectIsNotSigned);
    return false;
  }
  // The signed section is believed only once its signature verifies with
  // the policy verification key.
  Quorvel::QuorvelMap signed_data;
  std::vector<std::string> hashes;
  if (!VerifySignedPolicy(policy, signed_data, hashes)) return false;
  // The key in the form the management-agent link installs it: the
  // base64-decoded "agent.protection.signing_key" (DER).
  std::string key_text;
  std::vector<uint8_t> key;
  if (signed_data.GetStringByPath("agent.protection.signing_key", key_text) != kStatusSuccess ||
      key_text.empty() ||
      StringLib::Base64Decode(key_text.data(), key_text.size(), key) != kStatusSuccess) {
    key.clear();
  }
  signing_key = std::move(key);
  token_hashes = std::move(hashes);
  return !signing_key.empty();
}

bool LoadProtectionSettings(std::vector<uint8_t>& signing_key,
                            std::vector<std::string>& token_hashes) {
  Quorvel::QuorvelMap configuration;
  if (!LoadStoredConfiguration(configuration)) return false;
  return ReadProtectionSettings(configuration, signing_key, token_hashes);
}

std::vector<std::string> UninstallTokenCandidates(const std::string& token_text) {
  std::vector<std::string> candidates;
  size_t begin = 0;
  while (begin < token_text.size()) {
    size_t end = token_text.find(',', begin);
    if (end == std::string::npos) end = token_text.size();
    if (end == begin) break;
    const std::string part = token_text.substr(begin, end - begin);
    candidates.push_back(part);
    std::string decoded;
    if (StringLib::Base64DecodeString(part, decoded) == kStatusSuccess && !decoded.empty()) {
      candidates.push_back(std::move(decoded));
    }
    begin = end + 1;
  }
  return candidates;
}

bool MatchUninstallToken(const std::string& token_text, const std::vector<std::string>& hashes) {
  for (const std::string& candidate : UninstallTokenCandidates(token_text)) {
    const std::string digest = Sha256Hex(candidate);
    if (digest.empty()) continue;
    for (const std::string& hash : hashes) {
      if (digest == hash) return true;
    }
  }
  return false;
}

bool ValidateUninstallToken(const std::string& token_text, const std::string& uninstall_resource) {
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  (void)LoadProtectionSettings(key, hashes);
  if (hashes.empty()) {
    TK_LOG(kLogInfo, "Skipping uninstall token validation as tamper protection is not enabled.");
    return true;
  }
  if (System::IsSafeBootMode()) {
    TK_LOG(kLogInfo, "Skipping uninstall token validation because system is running in Safe Mode.");
    return true;
  }
  if (CheckInstalledUninstallProtection()) {
    TK_LOG(kLogInfo, "Disabled uninstall token validation via global artifact");
    return true;
  }
  if (CheckCommandLineUninstallResource(uninstall_resource)) {
    TK_LOG(kLogInfo, "Disabled uninstall token validation via command line artifact");
    return true;
  }
  if (MatchUninstallToken(token_text, hashes)) return true;
  Quorvel::QuorvelMap configuration;
  (void)LoadStoredConfiguration(configuration);
  const std::string revision = TextOrNumber(configuration, "revision");
  Quorvel::QuorvelMap input;
  (void)configuration.GetMapAt("inputs", 0, input);
  TK_LOG(kLogError,
         "Invalid uninstall token. Policy (id %s) '%s' (Kovagard policy rev. %s, Agent Policy rev. "
         "%s)",
         TextOrNumber(input, "id").c_str(), TextOrNumber(input, "name").c_str(),
         TextOrNumber(input, "revision").c_str(), revision.c_str());
  return false;
}

}  // namespace InstallLib
