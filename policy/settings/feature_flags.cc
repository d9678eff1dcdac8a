#include "policy/settings/feature_flags.h"

#include <string_view>

#include "core/logging/logging.h"
#include "platform/hashing/platform_hash.h"

NimboStatus FeatureFlagDigest(const std::string& text, std::string& hex) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (!context) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  // The flag lists come from the policy: texts are short, but the update
  // takes 32-bit lengths, so a longer text is fed in pieces.
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t piece = rest.size() > 0x40000000u ? 0x40000000u : rest.size();
    NimboStatus status = PlatformHash::Update(*context, rest.data(), static_cast<uint32_t>(piece));
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
    rest.remove_prefix(piece);
  }
  NimboStatus status = PlatformHash::FinishAsHex(*context, hex);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

void ProcessFeatureFlags(const FeatureFlagTable& table, const std::vector<std::string>& flags) {
  for (const std::string& flag : flags) {
    if (flag.empty()) continue;
    std::string digest;
    if (FeatureFlagDigest(flag, digest) != kStatusSuccess) {
      TK_LOG(kLogWarning, "ProcessFeatureFlags failed to process flag: %s", flag.c_str());
      continue;
    }
    auto found = table.find(digest);
    if (found == table.end() || found->second.flag == nullptr) continue;
    *found->second.flag = found->second.value;
  }
}

namespace Util {

void EnableOptionsFoundInArtifact(const PolicyConfig::ArtifactMap& artifacts,
                                  const std::string& artifact_name,
                                  const std::vector<ImplicitOption>& options) {
  const Buffer* artifact = nullptr;
  for (const ImplicitOption& option : options) {
    if (option.enabled == nullptr || *option.enabled) continue;
    if (artifact == nullptr) {
      auto found = artifacts.find(artifact_name);
      if (found == artifacts.end()) return;
      artifact = &found->second;
    }
    if (artifact->View().find(option.marker) == std::string_view::npos) continue;
    TK_LOG(kLogInfo, "Implicitly enabling '%s' because '%s' found in artifact: %s",
           option.optionKey.c_str(), option.marker.c_str(), artifact_name.c_str());
    *option.enabled = true;
  }
}

}  // namespace Util
