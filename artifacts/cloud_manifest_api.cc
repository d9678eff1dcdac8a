// The cloud manifest API of the artifact manager: which global manifest type
// (stable or a staged-rollout candidate) the endpoint follows and where its
// archive lies.
#include "artifacts/artifact_manager.h"
#include "artifacts/cloud/cloud_endpoints.h"
#include "core/environment.h"
#include "core/logging/logging.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/http_client.h"
#include "foundation/http/http_client_factory.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/sections/operation/qa_section.h"
#include "policy/settings/process_identity.h"

namespace Artifacts {
namespace {

constexpr uint64_t kCloudConnectionKind = 3;
constexpr uint64_t kCloudTimeoutSeconds = 300;

// Splits an absolute URL into its origin and its path (starting with "/").
bool SplitManifestPath(const std::string& url, std::string& base, std::string& path) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme + 3 >= url.size()) return false;
  const size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return false;
  base = url.substr(0, slash);
  path = url.substr(slash);
  return true;
}

}  // namespace

NimboStatus ArtifactManager::QueryCloudManifestApi(std::string& manifest_type,
                                                   std::string& manifest_path) {
  NimboStatus status = kStatusSuccess;
  std::string url = CloudEndpoints::ManifestApiUrl();
  const std::string override_url = QA::GetStagedArtifactsRolloutApiUrl();
  if (!override_url.empty()) url = override_url;
  TlsConfig tls;
  const std::string certificate = QA::GetStagedArtifactsRolloutApiTlsCertificate();
  if (!certificate.empty()) status = TlsConfig::AppendConfiguredCaCertificate(tls, certificate);

  const ManifestConfig config = host_.GlobalConfig();
  Quorvel::QuorvelMap body;
  if (status == kStatusSuccess)
    status = body.SetString("endpoint_version", Environment::GetVersion());
  if (status == kStatusSuccess) status = body.SetString("os_type", "windows");
  if (status == kStatusSuccess) {
    status = body.SetString("release_channel", config.channel.empty() ? "default" : config.channel);
  }
  const std::string user_agent = GetUserAgent();

  std::map<std::string, std::string> headers;
  if (status == kStatusSuccess) {
    const std::string cluster = AppliedPolicyInfo::Get().clusterUuid;
    const std::string agent = ProcessIdentity::GetAgentId();
    if (cluster.empty() || agent.empty()) {
      status = kStatusRequestedFeatureIsNotConfigured;
    } else {
      headers["X-Tarnvik-Cluster-ID"] = cluster;
      headers["X-Tarnvik-Vodazere-ID"] = agent;
    }
  }

  HttpClient::RawResponse raw;
  if (status == kStatusSuccess) {
    std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
    status = client ? kStatusSuccess : kStatusAnExpectedGoodPointerWasInvalid;
    if (status == kStatusSuccess) {
      status = client->Configure({url}, tls, HttpClient::Credentials{}, kCloudConnectionKind,
                                 headers, user_agent, kCloudTimeoutSeconds);
    }
    if (status == kStatusSuccess) {
      HttpClient::Request request = client->NewRequestWithDescription(
          "Checking cloud API if new artifacts manifest is available", 1);
      request.options.maxResponseBytes = kManifestResponseLimit;
      status =
          request.Perform(HttpMethod::Post, {"", "", body.ToJsonString(), "application/json"}, raw);
      if (status == kStatusTooBig) {
        TK_LOG(kLogError, "Artifact manifest cloud API lookup returned too much data");
      }
    }
  }
  if (status == kStatusSuccess) {
    raw.body = SanitizeText(raw.body);
    if (raw.status < 200 || raw.status > 299) {
      TK_LOG(kLogError, "Failure HTTP code: %ld", static_cast<long>(raw.status));
      if (!raw.headerText.empty() || !raw.body.empty()) {
        TK_LOG(kLogError, "Message: [%s] %s", raw.headerText.c_str(), raw.body.c_str());
      }
      status = kStatusHTTPNon200CodeReceived;
    }
  }
  if (status == kStatusSuccess) {
    Quorvel::QuorvelMap answer;
    std::string type;
    std::string path;
    const bool read = answer.FromJson(raw.body, 1) == kStatusSuccess &&
                      answer.GetString("manifest_type", type) == kStatusSuccess &&
                      answer.GetString("manifest_path", path) == kStatusSuccess && !type.empty() &&
                      !path.empty();
    if (!read) {
      TK_LOG(kLogError, "Artifacts manifest cloud API returned bad response: %s", raw.body.c_str());
      status = kStatusCouldNotCreateAValidResponse;
    } else {
      manifest_type = std::move(type);
      manifest_path = std::move(path);
    }
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to check for global artifacts manifest cloud API: %s",
           NimboStatusToString(status));
  }
  return status;
}

CloudCheckResult ArtifactManager::CheckCloudManifest() {
  CloudCheckResult result;
  bool allowed = false;
  {
    Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
    allowed = staged_rollout_allowed_;
    if (!allowed) manifest_type_ = "stable";
  }
  if (allowed) {
    std::string type;
    std::string url;
    std::string base;
    std::string path;
    const NimboStatus status = QueryCloudManifestApi(type, url);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
    if (status == kStatusSuccess && SplitManifestPath(url, base, path)) {
      TK_LOG(kLogDebug, "Manifest Cloud API assigned artifacts manifest type: %s", type.c_str());
      Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kExclusive);
      result.leftStable = manifest_type_ == "stable" && type != "stable";
      manifest_type_ = type;
      cloud_base_url_ = base;
      cloud_manifest_path_ = path;
    } else {
      TK_LOG(kLogDebug,
             "Manifest Cloud API failed, checking directly for update from current artifact "
             "manifest type: %s",
             GetManifestType().c_str());
    }
  }
  const EtagCheckResult etag = CheckManifestEtag();
  result.etagRetrieved = etag.etagRetrieved;
  result.newManifestAvailable = etag.newManifestAvailable;
  return result;
}

void ArtifactManager::GetCloudManifestLocation(std::string& base_url, std::string& path) {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  base_url = cloud_base_url_;
  path = cloud_manifest_path_;
}

bool ArtifactManager::staged_rollout_allowed() {
  Mutex::SrwLockGuard guard(lock_, Mutex::SrwMode::kShared);
  return staged_rollout_allowed_;
}

}  // namespace Artifacts
