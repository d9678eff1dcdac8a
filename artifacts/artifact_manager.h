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
#include <map>
#include <memory>
#include <string>

#include "artifacts/artifact_manifest.h"
#include "artifacts/policy_host.h"
#include "artifacts/staged_rollout.h"
#include "core/sync/thread.h"
#include "core/sync/thread_annotations.h"
#include "core/time/shared_timer.h"
#include "foundation/http/http_client.h"
#include "policy/interfaces/artifacts.h"

namespace Artifacts {

struct EtagCheckResult {
  bool etagRetrieved = false;
  bool newManifestAvailable = false;
};

// The outcome of the cloud manifest check: whether this call moved the
// manifest type from "stable" to a candidate type, and the entity-tag check
// against the manifest so chosen.
struct CloudCheckResult {
  bool leftStable = false;
  bool etagRetrieved = false;
  bool newManifestAvailable = false;
};

struct GlobalArtifactsStatus {
  std::string manifestType;
  std::string manifestVersion;
  std::string snapshot;
  bool valid = false;
};

// The monitor's sleep before a check: 300 s while a candidate is
// tested; otherwise the interval (plus the jitter after a revert), 0 meaning
// until woken; never under 300 s unless the QA test mode is on.
uint64_t MonitorSleepSeconds(uint32_t interval, bool candidate, bool reverted, uint32_t jitter,
                             bool test_mode);

// The response limit of the manifest requests.
inline constexpr uint64_t kManifestResponseLimit = 10485760;

class ArtifactManager : public Manager, public ArtifactHost {
 public:
  // REQUIRES: `host` outlives the manager.
  explicit ArtifactManager(PolicyHost& host);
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
  // Asks the cloud manifest API which manifest type and location to follow
  // (while staged rollouts are allowed; otherwise the type becomes
  // "stable"), records a usable answer, then runs the entity-tag check.
  // An unreachable or bad API keeps the current type (cloud_manifest_api.cc).
  virtual CloudCheckResult CheckCloudManifest();
  // The POST to the manifest API. 0 with both outputs set; kStatusRequestedFeatureIsNotConfigured
  // without a cluster id or agent id (nothing sent), kStatusTooBig, kStatusHTTPNon200CodeReceived,
  // kStatusCouldNotCreateAValidResponse, or the transport's status.
  [[nodiscard]] NimboStatus QueryCloudManifestApi(std::string& manifest_type,
                                                  std::string& manifest_path);
  // The cloud base URL and manifest path of the last usable answer. Seam
  // only tests drive: the manifest check reads the fields under its lock.
  void GetCloudManifestLocation(std::string& base_url, std::string& path);
  bool staged_rollout_allowed();
  [[nodiscard]] virtual NimboStatus DownloadManifest(Buffer& manifest, Buffer& signature,
                                                     std::string& etag);
  NimboStatus DownloadArtifact(const std::string& relative_url, const std::string& identifier,
                               uint64_t encoded_size, Buffer& out, bool& try_next_host,
                               bool& client_error) override;
  [[nodiscard]] virtual NimboStatus ProcessDownloadedManifest(
      const Buffer& manifest, const Buffer& signature, const std::string& etag,
      const std::string& public_key, const std::string& snapshot, uint32_t kind);
  // Installs the user artifacts the manifest text lists from the servers of
  // `config`. A text that lists none answers download_user_artifacts in
  // `response` ("No user artifacts are required") and removes the installed
  // ones; a removal that fails is a warning of that action, and still 0.
  [[nodiscard]] NimboStatus ApplyUserArtifacts(const ManifestConfig& config,
                                               const Buffer& manifest_text,
                                               Quorvel::QuorvelMap& response);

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
  bool WaitBeforeRetry() override;

  // ---- The manifest monitor (artifact_monitor.cc) ----
  // Schedules the monitor's check on the shared timer ("ArtifactManifestCheck").
  // kStatusUnexpectedFailure while it is scheduled; the timer's status otherwise.
  [[nodiscard]] NimboStatus StartMonitorThread();
  // Unschedules the check (waiting for a turn in progress) and joins a
  // download in progress. 0 when it was not running.
  NimboStatus StopMonitorThread();
  // One cycle without its sleep (tests drive it directly); false when a
  // stop was requested.
  bool MonitorCycle();

  // ---- Manager (the policy manager's hook) ----
  // The staged rollout's start-up check, then the monitor (when the
  // host runs it).
  NimboStatus Start() override;
  void Stop() override;
  void RemoveStagedArtifacts() override;
  NimboStatus DownloadUserArtifacts(const ManifestConfig& config, const Buffer& manifest_text,
                                    Quorvel::QuorvelMap& response) override;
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
  PolicyHost& host_;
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

  // The monitor: a check on the shared timer that sleeps the cycle's time,
  // then hands the cycle's work to "ArtifactManifestDownload", a worker that
  // exists only while it works and schedules the next check at its end.
  // Reads the quick settings: the next sleep in milliseconds (a poll of a
  // second while nothing is configured).
  uint64_t PlanNextSleep();
  // The cycle's work after its sleep; false when a stop was requested.
  bool MonitorWork();
  // The check's turn on the timer thread; a turn of a replaced check does nothing.
  void MonitorTurn(uint64_t generation);
  static uint32_t MonitorWorkerMain(void* context);
  // Schedules the next check `milliseconds` from now; the replaced check's
  // id, which the caller removes once it let go of the lock.
  SharedTimer::TaskId ScheduleCheckLocked(uint64_t milliseconds) TK_REQUIRES(monitor_lock_);

  Mutex::SrwLock monitor_lock_;  // taken before the shared timer's lock, never while planning
  std::atomic<SharedTimer::TaskId> monitor_task_{0};  // written under monitor_lock_; 0 while off
  uint64_t monitor_period_ms_ TK_GUARDED_BY(monitor_lock_) = 0;
  uint64_t monitor_generation_ TK_GUARDED_BY(monitor_lock_) = 0;  // of the scheduled check
  bool monitor_working_ TK_GUARDED_BY(monitor_lock_) = false;     // the worker runs
  Thread monitor_thread_{"ArtifactManifestDownload", kThreadPriorityNormal};
  Mutex::WakeableWait monitor_wait_;  // its stop is the monitor's
  // The cycle's state: the planning and the work take turns, never together.
  uint32_t jitter_ = 0;
  bool candidate_mode_ = false;
  bool reverted_ = false;
  bool poll_only_ = false;         // nothing configured at the last planning
  uint32_t planned_interval_ = 0;  // the quick settings' interval at the last planning
};

// Installs an ArtifactManager over the process's policy manager
// (SystemPolicyHost) in place of its built-in manager. REQUIRES: no policy application running.
void InstallArtifactManager();

}  // namespace Artifacts
