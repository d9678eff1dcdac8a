/*
 * Answers a client's cloud calls from scripts set per path and lets a test inspect what arrived.
 * Manifest, lookup and upload queries are worked out afresh from the server's request log, while
 * telemetry bodies go into a separate list that shares a lock with the status to answer. The wait
 * methods poll those same queries. Paths without a script fall back to 404, so an answer has to be
 * set before the client asks.
 */
#include "testing/cloud_peer.h"

#include <chrono>
#include <thread>

namespace tktest {
namespace {

constexpr char kTelemetryPath[] = "/v3/send/endpoint-health";
constexpr char kManifestPath[] = "/v1/manifest";
constexpr char kLookupPrefix[] = "/v1/alerts-lookup/";

// Escapes quotes and backslashes only: a"b becomes "a\"b". Other characters pass unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Tests the predicate before the clock, so a condition that already holds succeeds even with a
// time-out of 0. No lock is held here, which lets responders run between polls.
template <typename Predicate>
bool WaitUntil(Predicate predicate, uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

CloudPeer::CloudPeer() { Install(); }

CloudPeer::CloudPeer(HttpsTestServer::Options options) : server_(options) { Install(); }

void CloudPeer::Install() {
  server_.SetResponse(kManifestPath, ScriptedResponse::Status(404, "no manifest answer"));
  server_.SetResponder(kTelemetryPath, [this](const RecordedRequest& request) {
    std::lock_guard hold(lock_);
    // Recorded whatever status is answered: with the status set to 503, three attempts by a client
    // leave three reports.
    telemetry_.push_back(request.body);
    return ScriptedResponse::Status(telemetry_status_, "");
  });
  server_.SetFallbackResponse(ScriptedResponse::Status(404, "no script for path"));
}

ScriptedResponse CloudPeer::Json(const std::string& body, uint32_t delay_ms) {
  ScriptedResponse response;
  response.body = body;
  response.content_type = "application/json";
  response.delay_ms = delay_ms;
  return response;
}

void CloudPeer::SetManifestAnswer(const std::string& type, const std::string& manifest_url) {
  server_.SetResponse(kManifestPath, Json("{\"manifest_type\": " + Quoted(type) +
                                          ", \"manifest_path\": " + Quoted(manifest_url) + "}"));
}

void CloudPeer::SetManifestResponse(ScriptedResponse response) {
  server_.SetResponse(kManifestPath, std::move(response));
}

size_t CloudPeer::ManifestRequestCount() const {
  size_t count = 0;
  for (const auto& request : server_.Requests()) {
    if (request.path == kManifestPath) ++count;
  }
  return count;
}

void CloudPeer::SetTelemetryStatus(int status) {
  std::lock_guard hold(lock_);
  telemetry_status_ = status;
}

std::vector<std::string> CloudPeer::TelemetryReports() const {
  std::lock_guard hold(lock_);
  // A copy, so the caller can walk it while further reports arrive.
  return telemetry_;
}

bool CloudPeer::WaitForTelemetry(size_t count, uint32_t timeout_ms) const {
  // Counts from the peer's creation, not from this call: after three reports, waiting for two more
  // means passing 5.
  return WaitUntil([&] { return TelemetryReports().size() >= count; }, timeout_ms);
}

void CloudPeer::SetReputationAnswer(const std::string& path, ScriptedResponse response) {
  // The prefix ends in a slash, so `path` starts without one: "rules/7" is served at
  // "/v1/alerts-lookup/rules/7".
  server_.SetResponse(kLookupPrefix + path, std::move(response));
}

std::string CloudPeer::ReputationBody(const std::string& conclusion,
                                      const std::vector<std::string>& fields_to_cache,
                                      const std::string& collect_field,
                                      const std::string& upload_name,
                                      const std::string& upload_base) {
  std::string body = "{\"conclusion\": " + Quoted(conclusion) + ", \"fields_to_cache\": [";
  for (size_t i = 0; i < fields_to_cache.size(); ++i) {
    if (i) body += ", ";
    body += Quoted(fields_to_cache[i]);
  }
  body += "]";
  // Without a collect field the upload arguments are ignored. With one, the URL has the form
  // UploadUrl registers, and that call is still needed for the upload to get 200.
  if (!collect_field.empty()) {
    body += ", \"to_collect\": [{\"alert_field\": " + Quoted(collect_field) +
            ", \"upload_url\": " + Quoted(upload_base + "/upload/" + upload_name) +
            ", \"collect_api_provider\": \"local\", \"is_chunk_upload\": false, \"offset\": 0, "
            "\"length\": 0}]";
  }
  return body + "}";
}

size_t CloudPeer::ReputationRequestCount() const {
  size_t count = 0;
  for (const auto& request : server_.Requests()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (request.path.rfind(kLookupPrefix, 0) == 0) ++count;
  }
  return count;
}

std::string CloudPeer::UploadUrl(const std::string& name) {
  server_.SetResponse("/upload/" + name, ScriptedResponse::Status(200, ""));
  return server_.Url("/upload/" + name);
}

std::map<std::string, std::string> CloudPeer::Uploads() const {
  std::map<std::string, std::string> out;
  for (const auto& request : server_.Requests()) {
    if (request.method == "PUT" && request.path.rfind("/upload/", 0) == 0) {
      // 8 is the length of "/upload/", so "/upload/a.bin" is kept as "a.bin". A later PUT to the
      // same name replaces the earlier body.
      out[request.path.substr(8)] = request.body;
    }
  }
  return out;
}

bool CloudPeer::WaitForUploads(size_t count, uint32_t timeout_ms) const {
  // Counts distinct names: two uploads to one name count as one.
  return WaitUntil([&] { return Uploads().size() >= count; }, timeout_ms);
}

void CloudPeer::SetScoreAnswer(const std::string& sha256, ScriptedResponse response) {
  server_.SetResponse("/score/" + sha256, std::move(response));
}

}  // namespace tktest
