/*
 * Turns an alert into one HTTPS GET and reduces the answer to a yes or no, where every failure on
 * the way means no. IsCloudException drives it: it checks the feature switch, builds the request,
 * then takes the lookup lock and either reuses the cached client or creates one. Lookup then sends
 * the request on that client's session. The session's headers and root certificates are rewritten
 * in place, which is why the lock is held from the cache read to the parsed answer.
 */
#include "artifacts/cloud/cloud_lookup.h"

#include <mutex>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/http/http_client_types.h"
#include "platform/hashing/platform_hash.h"
#include "platform/system/certificates.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/policy_config.h"
#include "policy/settings/process_identity.h"
#include "rules/alerts/feature/alerts_settings.h"

namespace CloudLookup {
namespace {

constexpr uint64_t kProxyKind = 5;
constexpr uint32_t kLifetimeSeconds = 300;

std::mutex& LookupLock() {
  static std::mutex lock;
  return lock;
}

std::string Base64(const std::string& text) {
  std::string out;
  if (!text.empty()) (void)StringLib::Base64Encode(text.data(), text.size(), out);
  return out;
}

// Changes ASCII letters only and so does not depend on the locale. It gives the hash in the URL
// one spelling, whatever case the alert used.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HttpLib::CurlWrapper* Session(Client& connection) {
  return static_cast<HttpLib::CurlWrapper*>(connection.session.get());
}

}  // namespace

// Clears `out` first, so nothing from an earlier request survives. On a later failure `out` may be
// partly filled and must not be used.
NimboStatus BuildRequest(const Quorvel::QuorvelMap& alert, Request& out) {
  out = Request();
  Quorvel::QuorvelMap file;
  Quorvel::QuorvelMap hash;
  std::string sha256;
  if (alert.GetMap("file", file) != kStatusSuccess || file.GetMap("hash", hash) != kStatusSuccess ||
      hash.GetString("sha256", sha256) != kStatusSuccess) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  out.path = Lower(sha256);
  for (const char* key :
       {"file.Ext.malware_classification.identifier", "file.Ext.malware_classification.score",
        "file.Ext.malware_classification.threshold", "file.Ext.malware_classification.version",
        "rule.ruleset", "rule.name", "rule.id", "agent.version"}) {
    std::string value;
    // A missing, unreadable or empty value leaves its header out instead of sending an empty one
    // or failing the request.
    if (alert.GetStringByPath(key, value) != kStatusSuccess || value.empty()) continue;
    const std::string encoded = Base64(value);
    if (!encoded.empty()) out.headers[std::string("Tarnvik-") + key] = encoded;
  }
  Quorvel::QuorvelMap event;
  if (alert.GetMap("event", event) == kStatusSuccess) {
    for (const char* key : {"type", "category"}) {
      uint64_t count = 0;
      // The items of a list go into one header, joined by commas before encoding: ["malware",
      // "intrusion_detection"] is sent as the base64 of "malware,intrusion_detection". An item
      // that can't be read as text is skipped.
      if (event.GetVectorSize(key, count) != kStatusSuccess || count == 0) continue;
      std::string joined;
      for (uint64_t i = 0; i < count; ++i) {
        std::string item;
        if (event.GetStringAt(key, i, item) != kStatusSuccess) continue;
        if (!joined.empty()) joined.push_back(',');
        joined += item;
      }
      const std::string encoded = Base64(joined);
      if (!encoded.empty()) out.headers[std::string("Tarnvik-event.") + key] = encoded;
    }
  }
  const std::string agent = ProcessIdentity::GetAgentId();
  const AppliedPolicySnapshot applied = AppliedPolicyInfo::Get();
  std::shared_ptr<HashContext> sha1 = PlatformHash::Create(HashKind::Sha1);
  if (!sha1) return kStatusExternalFailure;
  // The agent id comes first, with no separator: agent "a" and cluster "b" are hashed as "ab".
  // Changing the order changes the hash for every agent.
  const std::string identity = agent + applied.clusterUuid;
  if (!identity.empty()) {
    TK_RETURN_IF_ERROR(
        PlatformHash::Update(*sha1, identity.data(), static_cast<uint32_t>(identity.size())));
  }
  std::string digest;
  TK_RETURN_IF_ERROR(PlatformHash::FinishAsHex(*sha1, digest));
  // Unlike the alert facts above, these four headers are always set, even with an empty value, and
  // are sent as plain text.
  out.headers["Tarnvik-Cluster-UUID"] = applied.clusterUuid;
  out.headers["Tarnvik-License-UUID"] = applied.licenseUuid;
  out.headers["Tarnvik-Cluster-Hash"] = digest;
  out.headers["Tarnvik-Cluster-IsCloud"] = applied.cloud ? "true" : "false";
  return kStatusSuccess;
}

NimboStatus CreateConnection(const std::string& url, std::shared_ptr<Client>& out) {
  // Verification is on only over https: any other scheme is refused, so a
  // lookup never accepts an answer it cannot authenticate.
  if (url.empty() || url.rfind("https://", 0) != 0) return kStatusInvalidConfiguration;
  std::string roots;
  TK_RETURN_IF_ERROR(Certificates::GetRootCertificatesPem(roots, false));
  // The client takes whole seconds: 2000 / 1000 gives 2. The division truncates, so a timeout
  // below 1000 ms would be passed as 0.
  auto connection = std::make_shared<Client>(url, kTimeoutMs / 1000, kLifetimeSeconds);
  std::shared_ptr<HttpLib::CurlWrapper> session;
  HttpClient_Factory::MakeImplementation(HttpClient_Factory::ProcessConfiguration(), session);
  if (!session) return kStatusOutOfMemory;
  session->settings.httpsOnly = true;
  session->settings.verifyHost = true;
  session->settings.verifyCa = true;
  session->settings.timeoutMs = kTimeoutMs;
  connection->session = session;
  SetCachedClient(connection);
  out = connection;
  if (roots.empty()) return kStatusInvalidInput;
  if (roots == session->settings.caPem) return kStatusAlreadyExists;
  session->settings.caPem = roots;
  session->settings.proxyKind = kProxyKind;
  return kStatusSuccess;
}

NimboStatus Lookup(Client& connection, const Request& request, bool& is_exception) {
  is_exception = false;
  HttpLib::CurlWrapper* session = Session(connection);
  if (session == nullptr) return kStatusObjectIsNotInitialized;
  // The whole header map is replaced, so no header of the previous alert is left on the kept
  // session.
  session->settings.headers = request.headers;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpClient::Response transfer;
    transfer.method = HttpMethod::Get;
    transfer.url = connection.url + "/" + request.path;
    const NimboStatus status = session->Perform(transfer, "Making Quillmark reputation request", 1);
    // The system roots may have changed since the connection was made, so they are read again and
    // stored if they differ. The loop allows one more attempt; a second certificate failure ends
    // in the return below it.
    if (status == kStatusCertificateVerificationFailed) {
      std::string roots;
      if (Certificates::GetRootCertificatesPem(roots, false) != kStatusSuccess) return status;
      if (!roots.empty() && roots != session->settings.caPem) session->settings.caPem = roots;
      continue;
    }
    if (status != kStatusSuccess) return status;
    // A 404 or an empty 200 answer ends here, before Touch, so it does not count as a use that
    // keeps the connection from going idle.
    if (transfer.content.status != 200 || transfer.content.body.empty()) return kStatusNotFound;
    Quorvel::QuorvelMap answer;
    TK_RETURN_IF_ERROR(answer.FromJson(transfer.content.body, 0));
    std::string verdict;
    TK_RETURN_IF_ERROR(answer.GetString("status", verdict));
    is_exception = verdict == "exception";
    connection.Touch();
    return kStatusSuccess;
  }
  return kStatusCertificateVerificationFailed;
}

bool IsCloudException(const Quorvel::QuorvelMap& alert) {
  if (!PolicyConfig::GetInstance().state().cloudFeatures.malwareLookup.load()) {
    TK_TRACE_CLEANUP(kStatusRequestedFeatureIsNotConfigured);
    return false;
  }
  if (alert.IsEmpty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  // Built before the lock is taken, so hashing and encoding do not hold up another thread's
  // lookup.
  Request request;
  NimboStatus status = BuildRequest(alert, request);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  std::lock_guard hold(LookupLock());
  // The local shared pointer keeps the client alive through the request even if the cache lets go
  // of it meanwhile.
  std::shared_ptr<Client> connection = CachedClient();
  if (!connection) {
    bool enabled = false;
    std::string url;
    // The URL is read only when no client is cached; a kept connection goes on using the URL it
    // was created with.
    Alerts::Settings().GetCloudLookup(enabled, url);
    status = CreateConnection(url, connection);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return false;
    }
    if (!connection) return false;
  }
  bool is_exception = false;
  status = Lookup(*connection, request, is_exception);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return false;
  }
  return is_exception;
}

}  // namespace CloudLookup
