// The local stand-in of the maker's cloud services for the tests and for
// `make run`, on one HTTPS server (testing/https_test_server.h): the cloud
// manifest API ("/v1/manifest"), the telemetry service
// ("/v3/send/endpoint-health", every report recorded), the alert reputation
// lookup (answers under "/v1/alerts-lookup/"), a receiver of sample uploads
// (PUT under "/upload/", bodies kept) and the malware-score lookup (GET
// under "/score/"). Answers are scripted per path; a delay makes an answer
// late against a client's time-out.
// Thread-safety: every member may be called from any thread while the
// server runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/https_test_server.h"

namespace tktest {

class CloudPeer {
 public:
  CloudPeer();
  explicit CloudPeer(HttpsTestServer::Options options);
  CloudPeer(const CloudPeer&) = delete;
  CloudPeer& operator=(const CloudPeer&) = delete;

  bool ok() const { return server_.ok(); }
  HttpsTestServer& server() { return server_; }
  // "https://localhost:PORT".
  std::string BaseUrl() const { return server_.BaseUrl(); }

  // ---- Cloud manifest API ----
  // 200 {"manifest_type": type, "manifest_path": manifest_url} from now on.
  void SetManifestAnswer(const std::string& type, const std::string& manifest_url);
  // Any other answer (status, raw body).
  void SetManifestResponse(ScriptedResponse response);
  size_t ManifestRequestCount() const;

  // ---- Telemetry ----
  // The status the telemetry service answers with (200 unless set).
  void SetTelemetryStatus(int status);
  // Bodies of the health reports received, oldest first.
  std::vector<std::string> TelemetryReports() const;
  // Waits (real time) for `count` reports.
  bool WaitForTelemetry(size_t count, uint32_t timeout_ms = 10000) const;

  // ---- Alert reputation ----
  // The answer to lookups at `path` below "/v1/alerts-lookup/" (for example
  // "rules/<id>" or "event-codes/ransomware").
  void SetReputationAnswer(const std::string& path, ScriptedResponse response);
  // A 200 JSON answer with the conclusion, the fields to cache and, when
  // `collect_field` is set, one "to_collect" item for that alert field
  // whose upload URL points back at this peer ("/upload/<name>").
  static std::string ReputationBody(const std::string& conclusion,
                                    const std::vector<std::string>& fields_to_cache,
                                    const std::string& collect_field = "",
                                    const std::string& upload_name = "",
                                    const std::string& upload_base = "");
  size_t ReputationRequestCount() const;

  // ---- Sample uploads ----
  // The URL a reputation answer names for an upload; the receiver answers
  // 200 there from now on.
  std::string UploadUrl(const std::string& name);
  // The bodies received by PUT at "/upload/<name>", by name.
  std::map<std::string, std::string> Uploads() const;
  bool WaitForUploads(size_t count, uint32_t timeout_ms = 10000) const;

  // ---- Malware score ----
  // "/score" (the base URL the policy names) and the answer to
  // "/score/<sha256>".
  std::string ScoreUrl() const { return server_.Url("/score"); }
  void SetScoreAnswer(const std::string& sha256, ScriptedResponse response);

  // 200 with a JSON body.
  static ScriptedResponse Json(const std::string& body, uint32_t delay_ms = 0);

 private:
  void Install();

  HttpsTestServer server_;
  mutable std::mutex lock_;
  int telemetry_status_ = 200;
  std::vector<std::string> telemetry_;
  std::map<std::string, std::string> uploads_;
};

}  // namespace tktest
