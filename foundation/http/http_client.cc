// The HTTP client (see http_client.h).
#include "foundation/http/http_client.h"

#include <algorithm>
#include <limits>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"

namespace HttpClient {
namespace {

constexpr char kProductOriginHeader[] = "x-tarnvik-product-origin";
constexpr char kProductOrigin[] = "brackwater";
constexpr char kContentTypeHeader[] = "Content-Type";
constexpr int kMaxCertificateAttempts = 2;

// The TLS version word of a protocol identifier (TLS 1.0 .. 1.3 as 4 .. 7);
// 0 for an identifier outside the table.
uint32_t VersionOfProtocol(uint16_t protocol) {
  return protocol <= kTlsProtocol13 ? static_cast<uint32_t>(protocol) + 4 : 0;
}

std::string JoinNames(const std::vector<const char*>& names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += ':';
    out += name;
  }
  return out;
}

// The URL of a target on one host: the base without one trailing slash, then
// the path and the query with their separators.
std::string BuildUrl(const std::string& host, const RequestTarget& target) {
  std::string url = host;
  if (!url.empty() && url.back() == '/') url.pop_back();
  if (!target.path.empty()) {
    if (target.path.front() != '/') url += '/';
    url += target.path;
  }
  if (!target.query.empty()) {
    if (target.query.front() != '?') url += '?';
    url += target.query;
  }
  return url;
}

}  // namespace

NimboStatus Request::Perform(HttpMethod method, const RequestTarget& target, RawResponse& out) {
  return client_->Perform(method, target, out, options);
}

Client::Client(std::shared_ptr<HttpLib::CurlWrapper> implementation)
    : implementation_(std::move(implementation)) {}

NimboStatus Client::Configure(const std::vector<std::string>& hosts, const TlsConfig& tls,
                              const Credentials& credentials, uint64_t proxy_kind,
                              const std::map<std::string, std::string>& headers,
                              std::string user_agent, uint64_t timeout_seconds) {
  Mutex::LockGuard hold(lock_);
  host_index_ = 0;
  hosts_ = hosts;
  tls_ = tls;
  username_ = credentials.username;
  password_ = credentials.password;
  api_key_ = credentials.apiKey;
  proxy_kind_ = proxy_kind;
  headers_ = headers;
  user_agent_ = std::move(user_agent);
  user_agent.clear();
  // A time-out too large for the transport's milliseconds is its longest.
  const uint64_t limit = std::numeric_limits<uint32_t>::max() / 1000;
  timeout_ms_ = static_cast<uint32_t>(std::min<uint64_t>(timeout_seconds, limit) * 1000);
  headers_[kProductOriginHeader] = kProductOrigin;
  ApplyConfiguration();
  return kStatusSuccess;
}

void Client::ApplyConfiguration() {
  HttpLib::Settings& settings = implementation_->settings;
  settings = HttpLib::Settings();
  settings.verifyCa = tls_.verifyPeer;
  settings.verifyHost = tls_.verifyHost;
  settings.proxyKind = proxy_kind_;
  settings.timeoutMs = timeout_ms_;
  if (settings.verifyCa || settings.verifyHost) {
    settings.caPem = TlsConfig::GetCaBundle(tls_.settings);
  }
  if (!tls_.caSha256.empty()) {
    settings.pinnedPublicKey = StringLib::HasPrefix(tls_.caSha256, "sha256//")
                                   ? tls_.caSha256
                                   : "sha256//" + tls_.caSha256;
  }
  if (!tls_.clientKeyPem.empty() && !tls_.clientCertPem.empty()) {
    settings.clientKeyPem = tls_.clientKeyPem;
    settings.clientCertPem = tls_.clientCertPem;
  }
  if (!tls_.protocols.empty()) {
    std::vector<uint16_t> protocols = tls_.protocols;
    std::sort(protocols.begin(), protocols.end());
    if (protocols.size() > 2) {
      TK_LOG(kLogWarning,
             "More than 2 TLS versions specified, only the first and last will be used as min "
             "and max.");
    }
    settings.tlsVersion =
        VersionOfProtocol(protocols.front()) + (VersionOfProtocol(protocols.back()) << 16);
  }
  if (!tls_.cipherSuites.empty()) {
    std::vector<const char*> tls12;
    std::vector<const char*> tls13;
    for (uint16_t id : tls_.cipherSuites) {
      (TlsConfig::IsTls13Cipher(id) ? tls13 : tls12).push_back(TlsConfig::CipherOpenSslName(id));
    }
    settings.tls12Ciphers = JoinNames(tls12);
    settings.tls13Suites = JoinNames(tls13);
  }
  if (!tls_.curves.empty()) {
    std::vector<const char*> curves;
    for (uint16_t id : tls_.curves) curves.push_back(TlsConfig::CurveName(id));
    settings.curves = JoinNames(curves);
  }
  settings.username = username_;
  settings.password = password_;
  if (!api_key_.empty()) headers_["Authorization"] = "ApiKey " + api_key_;
  settings.headers = headers_;
  settings.userAgent = user_agent_;
  configured_ = true;
}

uint32_t Client::NextHostIndexLocked() {
  if (!hosts_.empty()) {
    host_index_ = static_cast<uint32_t>((static_cast<uint64_t>(host_index_) + 1) % hosts_.size());
  }
  return host_index_;
}

uint32_t Client::NextHostIndex() {
  Mutex::LockGuard hold(lock_);
  return NextHostIndexLocked();
}

uint32_t Client::HostIndex() {
  Mutex::LockGuard hold(lock_);
  return host_index_;
}

Request Client::NewRequest(uint64_t response_limit) {
  RequestOptions options;
  options.maxResponseBytes = response_limit;
  return Request(*this, std::move(options));
}

Request Client::NewRequestWithDescription(const std::string& description, int32_t log_kind) {
  RequestOptions options;
  if (!description.empty()) options.description = description;
  options.logKind = log_kind;
  return Request(*this, std::move(options));
}

Request Client::NewRequestWithHeaders(std::map<std::string, std::string> headers) {
  RequestOptions options;
  options.headers = std::move(headers);
  return Request(*this, std::move(options));
}

bool Client::RecoverFromCertificateFailure(const HttpClient::Response& transfer) {
  HttpLib::Settings& settings = implementation_->settings;
  const std::vector<HttpLib::CertEntry>& peers = transfer.content.peerCertificates;
  bool session_ca = false;
  for (const HttpLib::CertEntry& peer : peers) {
    if (TlsConfig::AddSessionCaCertificate(tls_.settings, peer.pem, peer.sha256Hex)) {
      session_ca = true;
    }
  }
  if (!peers.empty() && session_ca) {
    settings.caPem = TlsConfig::GetCaBundle(tls_.settings);
    return true;
  }
  if (TlsConfig::RefreshSystemRootCertificates() != kStatusSuccess) return false;
  settings.caPem = TlsConfig::GetCaBundle(tls_.settings);
  TK_LOG(kLogDebug, "Added system root Ca certificates");
  return true;
}

NimboStatus Client::Perform(HttpMethod method, const RequestTarget& target, RawResponse& out,
                            const RequestOptions& options) {
  Mutex::LockGuard hold(lock_);
  out = RawResponse();
  if (!configured_) {
    TK_TRACE_CLEANUP(kStatusObjectIsNotInitialized);
    return kStatusObjectIsNotInitialized;
  }
  if (hosts_.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidUrl);
    return kStatusInvalidUrl;
  }

  HttpLib::Settings& settings = implementation_->settings;
  settings.headers = headers_;
  if (!target.contentType.empty()) {
    settings.headers[kContentTypeHeader] = target.contentType;
  } else if (settings.headers.find(kContentTypeHeader) == settings.headers.end()) {
    // An empty value keeps the transport from sending a content type of its
    // own.
    settings.headers[kContentTypeHeader] = std::string();
  }
  for (const auto& [name, value] : options.headers) settings.headers[name] = value;

  settings.waitObject.reset();
  if (options.waitObject) {
    settings.waitObject = options.waitObject;
    settings.max429Retries = options.max429Retries;
    settings.first429WaitSeconds = options.first429WaitSeconds;
  }
  settings.timeoutMs = options.timeoutMs != 0 ? options.timeoutMs : timeout_ms_;
  settings.maxResponseBytes =
      options.maxResponseBytes != 0 ? options.maxResponseBytes : max_response_bytes_;

  const std::string& description =
      options.description.empty() ? std::string(kDefaultDescription) : options.description;
  const int32_t log_kind = options.description.empty() ? 1 : options.logKind;
  const uint32_t entry_index = host_index_;
  NimboStatus status = kStatusSuccess;
  HttpClient::Response transfer;
  for (;;) {
    const std::string url = BuildUrl(hosts_[host_index_], target);
    if (url.empty()) {
      status = kStatusInvalidParameter;
      transfer = HttpClient::Response();
      break;
    }
    settings.httpsOnly = url.size() >= 8 && url.compare(0, 8, "https://") == 0;
    transfer = HttpClient::Response();
    transfer.method = method;
    transfer.compress = options.compress;
    transfer.url = url;
    transfer.body = target.body;
    for (int attempt = 1;; ++attempt) {
      status = implementation_->Perform(transfer, description, log_kind);
      if (status != kStatusCertificateVerificationFailed || attempt >= kMaxCertificateAttempts) {
        break;
      }
      if (!RecoverFromCertificateFailure(transfer)) break;
    }
    const bool failed = status != kStatusSuccess || transfer.content.status >= 400;
    if (!options.failover || !failed) break;
    if (NextHostIndexLocked() == entry_index) break;
  }

  out.status = transfer.content.status;
  out.transportCode = transfer.content.transportCode;
  out.errorText = transfer.content.errorText;
  if (status == kStatusSuccess) {
    out.headerText = std::move(transfer.content.headerText);
    out.body = std::move(transfer.content.body);
  } else {
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

}  // namespace HttpClient
