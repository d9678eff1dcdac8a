// The artifact manifest settings of a policy: where the global manifest (the
// maker's artifact server) and the user manifest (the management server) are
// fetched from, how they are verified and how often they are looked for.
// ArtifactDownloadSettings::ReadManifestConfig fills one
// Artifacts::ManifestConfig per parse and kind; on the way it records the
// management server's API key (a change cancels the user-artifact download
// back-off) and the artifact download size limit, which the artifact
// services read from the same object (the policy manager keeps one). This
// header adds the override reader of the "advanced.artifacts" keys and the
// built-in artifact server URL setting.
//
// Thread-safety: the reader runs on the policy-parsing thread; the back-off
// is kept under the object's lock and the size limit is an atomic, so the
// artifact services read them from any thread. The built-in URL is a
// process-wide setting under its own lock (set at start-up or by a test).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "policy/interfaces/artifacts.h"

namespace PolicyRollback {

// Reads the text of "inputs[0].policy.windows.advanced.artifacts.global." +
// name (kind 1) or ".user." + name (kind 2) into out, reporting a missing key
// to strict mode. 0, kStatusInvalidConfiguration (out unchanged) when absent or not text,
// kStatusUnexpectedFailure for another kind.
NimboStatus GetArtifactSetting(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                               uint32_t kind, const std::string& name, std::string& out);

}  // namespace PolicyRollback

namespace ArtifactManifestSettings {

// The default artifact download size limit (500 MiB).
inline constexpr uint64_t kDefaultMaxArtifactDownloadSize = 524288000;
// The largest public-key file the override may name (1 GiB).
inline constexpr uint64_t kMaxPublicKeyFileSize = 1073741824;

// The global manifest's public key that the policy document names
// ("inputs[0].policy.windows.advanced.artifacts.global.public_key": the PEM
// text or the path of a PEM file), in canonical form; empty when it names
// none or one that cannot be read. Logs nothing: the parse's own read of
// the manifest settings reports a bad key.
std::string ConfiguredGlobalPublicKey(const Quorvel::QuorvelMap& policy);

// The built-in base URL of the global manifest (an https URL of the maker's
// artifact server); the base_url override is compared with it.
std::string DefaultGlobalBaseUrl();
void SetDefaultGlobalBaseUrl(const std::string& url);

}  // namespace ArtifactManifestSettings

// The manifest settings' reader, and what it keeps between parses for the
// artifact services.
class ArtifactDownloadSettings {
 public:
  // Fills `config` (its kind decides global or user) from the policy; runs
  // inside the policy parse with the state lock held. 0 or the last failure.
  NimboStatus ReadManifestConfig(Artifacts::ManifestConfig& config,
                                 const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response);

  // The user-artifact back-off, under the object's lock.
  Artifacts::UserArtifactBackoff GetUserArtifactBackoff();
  void SetUserArtifactBackoff(const Artifacts::UserArtifactBackoff& backoff);
  // "global.windows.limits.max_artifact_download_size" of the last read.
  uint64_t max_artifact_download_size() const {
    return max_artifact_download_size_.load(std::memory_order_acquire);
  }

 private:
  Mutex::CriticalSectionLock lock_;
  Artifacts::UserArtifactBackoff user_artifact_backoff_;  // guarded by lock_
  std::string management_api_key_;                        // guarded by lock_; never logged
  std::atomic<uint64_t> max_artifact_download_size_{
      ArtifactManifestSettings::kDefaultMaxArtifactDownloadSize};
};
