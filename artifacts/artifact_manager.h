// Artifacts::ArtifactManager: the artifact service the policy manager
// reaches through its artifacts hook (Artifacts::Manager). It keeps the
// installed manifest of each kind, installs a newly processed manifest with
// a backup of the previous one of the same type and a restore when the move
// fails, loads the installed stable global artifacts, returns to stable
// artifacts, answers look-ups by identifier and by entry, and makes the
// network exchanges: the manifest's entity-tag check (HEAD), the manifest
// archive (at most 10 MiB, unpacked in memory), one artifact (the policy's
// size limit, HTTP 429 retries that a policy application cuts short, the
// management server's hosts in turn), and the take-in of a downloaded
// manifest.
// Thread-safety: the manager lock guards the manifests and the fields
// below it; the order is manager lock, manifest lock, artifact lock.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact_manifest.h"
#include "foundation/http/http_client.h"
#include "policy/interfaces/artifacts.h"

namespace Artifacts {

// What the manager takes from its owner (the policy manager by default;
// tests give their own).
struct ManagerContext {
  // A copy of the global manifest settings.
  std::function<ManifestConfig()> globalConfig;
  // The largest artifact download in bytes.
  std::function<uint64_t()> maxDownloadSize;
  // True once a policy was parsed: artifact downloads then retry after HTTP
  // 429 on `wakeWait`, which a policy application wakes.
  std::function<bool()> policyApplied;
  std::shared_ptr<Mutex::WakeableWait> wakeWait;
  std::function<UserArtifactBackoff()> loadBackoff;
  std::function<void(const UserArtifactBackoff&)> storeBackoff;
  RetryWait retryWait = DefaultRetryWait;
  // Extra headers of every request (the QA header).
  std::function<std::map<std::string, std::string>()> extraHeaders;
};

// The context of the process's policy manager.
ManagerContext PolicyManagerContext();

struct EtagCheckResult {
  bool etagRetrieved = false;
  bool newManifestAvailable = false;
};

struct GlobalArtifactsStatus {
  std::string manifestType;
  std::string manifestVersion;
  std::string snapshot;
  bool valid = false;
};

// The response limit of the manifest requests.
inline constexpr uint64_t kManifestResponseLimit = 10485760;

class ArtifactManager : public Manager, public ArtifactHost {
 public:
  explicit ArtifactManager(ManagerContext context);
  ~ArtifactManager() override;

  // ---- Installation and look-ups ----
  [[nodiscard]] NimboStatus GetManifest(std::shared_ptr<ArtifactManifest>& out, uint32_t kind);
  [[nodiscard]] NimboStatus InstallManifest(std::shared_ptr<ArtifactManifest> manifest);
  [[nodiscard]] NimboStatus LoadDefaultArtifacts(const std::string& public_key);
  bool RevertToStableManifest(const std::string& public_key);
  [[nodiscard]] NimboStatus SetStagedRolloutAllowed(bool allowed, const std::string& public_key);
  [[nodiscard]] NimboStatus SetGlobalEtag(const std::string& etag);
  [[nodiscard]] NimboStatus GetArtifact(const std::string& identifier,
                                        std::shared_ptr<Artifact>& out);
  NimboStatus GetArtifactForEntry(const std::shared_ptr<const ArtifactManifestEntry>& entry,
                                  std::shared_ptr<Artifact>& out) override;
  void GetGlobalArtifactsStatus(GlobalArtifactsStatus& out, const std::string& expected_snapshot);
  // A new manifest record of the kind that initialises through this manager.
  std::shared_ptr<ArtifactManifest> NewManifest(ArtifactKind kind, const std::string& type);

  // ---- Network operations ----
  virtual EtagCheckResult CheckManifestEtag();
  [[nodiscard]] virtual NimboStatus DownloadManifest(Buffer& manifest, Buffer& signature,
                                                     std::string& etag);
  NimboStatus DownloadArtifact(const std::string& relative_url, const std::string& identifier,
                               uint64_t encoded_size, Buffer& out, bool& try_next_host,
                               bool& client_error) override;
  [[nodiscard]] virtual NimboStatus ProcessDownloadedManifest(
      const Buffer& manifest, const Buffer& signature, const std::string& etag,
      const std::string& public_key, const std::string& snapshot, uint32_t kind);
  // Installs the user artifacts the manifest text lists (none: removes the
  // installed ones) from the servers of `config`.
  [[nodiscard]] NimboStatus ApplyUserArtifacts(const ManifestConfig& config,
                                               const Buffer& manifest_text);

  // Whether the server of `config` at its base-URL index answers with the
  // current settings: the global manifest archive's path, or for the user
  // kind the first user artifact's "relative_url" in the policy's
  // "inputs[0].artifact_manifest.artifacts" (the bare host without one).
  // 0 for a 2xx answer (headers handed out); kStatusHTTPNon200CodeReceived with the body
  // (bytes above 0x7F as "?") for another; the request's failure otherwise.
  [[nodiscard]] NimboStatus TestArtifactServer(const Quorvel::QuorvelMap& policy,
                                               const ManifestConfig& config, int& http_status,
                                               int& transport_code, bool& failed,
                                               std::string& headers, std::string& body,
                                               uint32_t kind, std::string& transport_error);

  // The outcome of the last load of global artifacts.
  bool last_process_succeeded();
  std::string last_process_message();

  // ---- ArtifactHost ----
  UserArtifactBackoff LoadBackoff() override;
  void StoreBackoff(const UserArtifactBackoff& backoff) override;

  // ---- Manager (the policy manager's hook) ----
  NimboStatus Start() override { return kStatusSuccess; }
  void Stop() override {}
  NimboStatus DownloadUserArtifacts(const ManifestConfig& config,
                                    const Buffer& manifest_text) override;
  NimboStatus DownloadGlobalManifest(std::string& body, std::string& signature,
                                     std::string& etag) override;
  NimboStatus ProcessGlobalManifest(const std::string& body, const std::string& signature,
                                    const std::string& etag, const std::string& public_key,
                                    const std::string& snapshot, bool install) override;
  NimboStatus GetCurrentManifest(uint32_t kind, std::shared_ptr<const Manifest>& out) override;
  NimboStatus LoadGlobalManifestFromDisk(const std::string& public_key) override;
  std::string GetManifestType() override;
  void RevertToStable(const std::string& public_key) override;
  void SetCurrentManifestEtag(const std::string& etag) override;
  void SetUserAgent(const std::string& user_agent) override;
  std::string GetUserAgent() override;
  void WakeDownloadThread() override;
  NimboStatus GetArtifacts(uint32_t kind, std::string& version, ArtifactContents& out,
                           std::string& manifest_type) override;
  NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) override;

 private:
  // Hosts and path of the manifest requests; kStatusInvalidUrl without them.
  NimboStatus ManifestTarget(const ManifestConfig& config, std::vector<std::string>& hosts,
                             std::string& path);

  // A client of the artifact server for the manifest requests.
  std::shared_ptr<HttpClient::Client> GlobalClient(const ManifestConfig& config,
                                                   const std::vector<std::string>& hosts);
  std::map<std::string, std::string> ExtraHeaders();

  ManagerContext context_;
  Mutex::SrwLock lock_;
  std::map<uint32_t, std::shared_ptr<ArtifactManifest>> manifests_;
  std::string user_agent_;
  bool staged_rollout_allowed_ = true;
  std::string manifest_type_ = "stable";
  std::string cloud_base_url_;
  std::string cloud_manifest_path_;
  bool last_process_succeeded_ = false;
  std::string last_process_message_;
  std::string last_processed_version_;
  // The user settings of the application in progress (DownloadUserArtifacts).
  ManifestConfig user_config_{kManifestUser};
  std::atomic<bool> wake_requested_{false};
};

// Installs an ArtifactManager over the process's policy manager in place of
// its built-in manager. REQUIRES: no policy application running.
void InstallArtifactManager();

}  // namespace Artifacts
