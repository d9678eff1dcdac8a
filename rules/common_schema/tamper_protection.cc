#include "rules/common_schema/tamper_protection.h"

#include <string_view>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "rules/common_schema/orx_utilities.h"

namespace OrxUtilities {
namespace {

std::string LowerHex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

void LogState(bool enabled) {
  TK_LOG(kLogDebug, "Tamper protection %s", enabled ? "enabled" : "disabled");
}

}  // namespace

NimboStatus ReadTamperProtection(const Quorvel::QuorvelMap& signed_data,
                                 std::vector<uint8_t>& signing_key,
                                 std::vector<std::string>& token_hashes, bool& feature_enabled) {
  signing_key.clear();
  token_hashes.clear();
  Quorvel::QuorvelMap agent;
  TK_RETURN_IF_ERROR(signed_data.GetMap("agent", agent));
  Quorvel::QuorvelMap protection;
  TK_RETURN_IF_ERROR(agent.GetMap("protection", protection));
  std::string key_text;
  TK_RETURN_IF_ERROR(protection.GetString("signing_key", key_text));
  TK_RETURN_IF_ERROR(StringLib::Base64Decode(key_text.data(), key_text.size(), signing_key));
  bool protection_enabled = false;
  TK_RETURN_IF_ERROR(protection.GetBool("enabled", protection_enabled));

  feature_enabled = true;
  bool switch_value = true;
  if (signed_data.GetBoolByPath("agent.features.tamper_protection.enabled", switch_value) ==
      kStatusSuccess) {
    feature_enabled = switch_value;
  }
  if (!feature_enabled) return kStatusSuccess;

  std::vector<uint8_t> der;
  TK_RETURN_IF_ERROR(SigningKeyToDer(signing_key, der));

  if (!protection_enabled) {
    LogState(false);
    return kStatusSuccess;
  }
  uint64_t count = 0;
  TK_RETURN_IF_ERROR(signed_data.GetVectorSize("inputs", count));
  bool endpoint = false;
  for (uint64_t i = 0; i < count && !endpoint; ++i) {
    Quorvel::QuorvelMap input;
    TK_RETURN_IF_ERROR(signed_data.GetMapAt("inputs", i, input));
    std::string type;
    TK_RETURN_IF_ERROR(input.GetString("type", type));
    endpoint = type == "endpoint";
  }
  if (!endpoint) {
    TK_LOG(kLogDebug, "Vodazere is not amongst available inputs, turning off tamper protection");
    LogState(false);
    return kStatusSuccess;
  }

  std::string hashes_text;
  TK_RETURN_IF_ERROR(protection.GetString("uninstall_token_hash", hashes_text));
  if (hashes_text.empty()) return TK_FAIL(kStatusInvalidUninstallTokenHash);
  std::vector<std::string> hashes;
  size_t at = 0;
  while (at <= hashes_text.size()) {
    const size_t comma = hashes_text.find(',', at);
    const size_t end = comma == std::string::npos ? hashes_text.size() : comma;
    if (end == at) break;  // an empty piece ends the list
    std::vector<uint8_t> digest;
    NimboStatus status = StringLib::Base64Decode(hashes_text.data() + at, end - at, digest);
    if (status != kStatusSuccess) {
      token_hashes = std::move(hashes);
      return TK_FAIL(status);
    }
    hashes.push_back(LowerHex(digest));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  token_hashes = std::move(hashes);
  if (token_hashes.empty()) return TK_FAIL(kStatusInvalidUninstallTokenHash);
  LogState(true);
  return kStatusSuccess;
}

}  // namespace OrxUtilities
