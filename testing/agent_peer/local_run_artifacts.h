// The artifacts of `make run`: the local agent serves them over HTTPS as the
// artifact server and the management server would (testing/artifact_server.h)
// and lays down the installer's baseline of global artifacts.
// - Global: every global identifier (empty lists, an empty global
//   configuration, the production behaviour rules of
//   testing/local_run_rules.h, an empty diagnostic ruleset, empty documents
//   for the models and packs this run has no use for), the lists and rules
//   zlib-compressed, in a manifest signed with an RSA-2048 key the peer keeps
//   in the sandbox ("agent-peer/artifact-key.pem"). The baseline in
//   state\artifacts\global-artifacts\ is the same set under an older
//   version ("1.0.0-baseline"); the run's policy allows artifact updates,
//   so the first application downloads and installs the served one
//   ("1.0.0-local"). The same set is served as the staged rollout's
//   candidate ("1.0.0-candidate-<start time>") at a path of its own.
// - User: the six user lists, empty (the exception list holds the SHA-256
//   entries AllowSha256 added), served to requests with the API version and
//   the run's API key.
// The policy fragments name the server (base URL, CA, public key, manifest
// path, management host and API key).
// Thread-safety: confined to the thread that made it; the server answers on
// its own threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/artifact_server.h"

namespace tktest {

class LocalRunArtifacts {
 public:
  // Version texts of the baseline and of the served manifest.
  static constexpr const char* kBaselineVersion = "1.0.0-baseline";
  static constexpr const char* kServedVersion = "1.0.0-local";
  static constexpr const char* kManifestPath = "/downloads/endpoint/manifest/artifacts-local.zip";
  // The staged rollout's candidate: the same artifacts under a manifest
  // version of their own ("1.0.0-candidate-" and the peer's start time, so
  // that a run after one whose test was cut short has a new candidate to
  // test: the agent never takes a cut-short candidate again) and a path of
  // their own, which the cloud peer assigns.
  static constexpr const char* kCandidateVersionPrefix = "1.0.0-candidate-";
  static constexpr const char* kCandidateManifestPath =
      "/downloads/endpoint/manifest/artifacts-candidate.zip";

  // A key kept at `key_pem_path`, or a new one when the path is empty; the
  // production rules are `rules_artifact` (LocalRunRulesArtifact's text),
  // by default the run's own; the server listens on `port` while it is
  // free (0: a port the kernel picks).
  explicit LocalRunArtifacts(const std::string& key_pem_path = "",
                             const std::string& rules_artifact = "", uint16_t port = 0);
  // False when the key or the server could not be had.
  bool ok() const;
  // Lays down the global baseline in the sandbox in force; false when a
  // directory or file cannot be written.
  bool InstallBaseline() const;

  // The policy's "artifact_manifest" (the served user lists).
  const std::string& UserManifestJson() const { return user_manifest_; }
  // Serves the user lists again, under a new version, with an exception
  // entry for files of this SHA-256 (lower-case hexadecimal) added to the
  // user exception list; the new manifest goes into the next policy.
  void AllowSha256(const std::string& sha256);
  // The members of `advanced.artifacts` (JSON text without braces).
  std::string AdvancedArtifactsJson() const;
  // The members of "maristo" that name the management server (JSON text
  // without braces): protocol, hosts and access API key.
  std::string ManagementServerJson() const;
  ArtifactServer& server() { return *server_; }
  // The served global manifest's URL (the cloud manifest API names it).
  std::string GlobalManifestUrl() const { return server_->BaseUrl() + kManifestPath; }
  // The candidate manifest's URL (what the cloud manifest API assigns in a
  // staged rollout).
  std::string CandidateManifestUrl() const { return server_->BaseUrl() + kCandidateManifestPath; }
  const std::string& candidate_version() const { return candidate_version_; }
  // Serves the same global artifacts under a new manifest version (a new
  // etag), as the artifact server does when the maker publishes.
  void PublishGlobalVersion(const std::string& version);

  // The cloud services the run serves beside the artifacts: the policy
  // then names the reputation endpoint (`advanced.alerts.reputation_url`),
  // allows reputation lookups and turns the reputation service of behaviour
  // protection on. Empty (the default): none.
  void SetCloudServicesUrl(const std::string& url) { cloud_url_ = url; }
  const std::string& cloud_services_url() const { return cloud_url_; }
  // The run's test credential for the policy's QA hooks (the endpoint is
  // told its digest, TARNVIK_QA_CREDENTIAL_DIGEST): with it and the cloud
  // services, the policy points the staged rollout's manifest API and
  // health reports at the cloud peer, allows every cloud feature and global
  // telemetry, and lets a run with its own artifact server take part.
  // Empty (the default): no QA section.
  void SetQaCredential(const std::string& credential) { qa_credential_ = credential; }
  const std::string& qa_credential() const { return qa_credential_; }

 private:
  std::unique_ptr<ManifestSigningKey> key_;
  std::unique_ptr<ArtifactServer> server_;
  std::map<std::string, PublishedArtifact> global_;
  std::string user_manifest_;
  std::vector<std::string> allowed_;
  std::string cloud_url_;
  std::string qa_credential_;
  std::string candidate_version_;
};

}  // namespace tktest
