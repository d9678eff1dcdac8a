// HttpClient: the client through which every HTTP(S) exchange of the service
// goes (the document-store output and its alive check, the output test
// command, the management-server file API, artifact manifests and
// downloads, telemetry, cloud services). A caller gets a shared client from
// HttpClient_Factory::CreateClient, configures it with its base URLs, TLS
// settings, credentials, extra headers, proxy connection kind, user agent
// and time-out, and then makes requests: a request goes to the current host;
// the caller moves on to the next host with NextHostIndex, or asks for
// fail-over per request. HTTP statuses of 400 and more are results, not
// failures (fail-over aside). After a certificate failure the client accepts
// a pinned CA that the server presented (TlsConfig's session CA) or refreshes
// the system roots, and tries once more.
// Thread-safety: a client has one re-entrant lock; Configure, NextHostIndex
// and the whole of Perform (transfer, retries and 429 waits included) run
// under it, so requests of the threads that share a client are serialised.
// Requests and raw responses belong to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "foundation/http/http_client_types.h"
#include "foundation/http/tls_config.h"

namespace HttpClient {

// The description a request's transport log lines start with by default.
inline constexpr char kDefaultDescription[] = "Making HTTP request";
// The response limits callers use for API answers, whole files and the
// chunks of a chunked download.
inline constexpr uint64_t kApiResponseLimit = 10485760;
inline constexpr uint64_t kFileResponseLimit = 524288000;
inline constexpr uint64_t kChunkResponseLimit = 4227072;

// The options of one request. A zero time-out or limit takes the client's.
struct RequestOptions {
  std::string description = kDefaultDescription;
  // Level of the transport's connection lines: 0 trace, 1 debug, 2 info.
  int32_t logKind = 1;
  // Retries after HTTP 429 sleep on this object; empty: no retries.
  std::shared_ptr<Mutex::WakeableWait> waitObject;
  uint32_t max429Retries = 0;
  uint32_t first429WaitSeconds = 0;
  // Send the body gzip-compressed.
  bool compress = false;
  // Headers of this request only; they replace client headers of the same
  // name.
  std::map<std::string, std::string> headers;
  uint32_t timeoutMs = 0;
  uint64_t maxResponseBytes = 0;
  // Move on to the next host after a failure or an HTTP status of 400 or
  // more, until every host was tried once.
  bool failover = false;
};

// What a request asks for, relative to the current host's base URL.
struct RequestTarget {
  std::string path;
  std::string query;
  std::string body;
  // Empty: no content type is sent unless the client has one.
  std::string contentType;
};

// The credentials of Configure. The API key is sent as "Authorization:
// ApiKey <key>" and never logged.
struct Credentials {
  std::string username;
  std::string password;
  std::string apiKey;
};

// The result given to callers. headerText and body are set only when the
// request succeeded; status, transportCode and errorText always.
struct RawResponse {
  int32_t status = 0;
  std::string headerText;
  std::string body;
  int32_t transportCode = 0;
  std::string errorText;
};

class Client;

// One request of a client with its options. Refers to its client without
// owning it: it must not outlive the client. Moved, never copied.
class Request {
 public:
  Request(Client& client, RequestOptions request_options)
      : client_(&client), options(std::move(request_options)) {}
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The client's Perform with these options.
  NimboStatus Perform(HttpMethod method, const RequestTarget& target, RawResponse& out);

 private:
  Client* client_;

 public:
  RequestOptions options;
};

class Client {
 public:
  // A new, unconfigured client over an implementation (not null).
  explicit Client(std::shared_ptr<HttpLib::CurlWrapper> implementation);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Replaces every setting (hosts, TLS settings with their session-CA state,
  // credentials, proxy kind, headers, user agent, time-out in seconds),
  // sets "x-tarnvik-product-origin: brackwater", resets the host index to 0
  // and applies the configuration to the implementation. An empty user
  // agent stands for the transport's default. Returns 0.
  NimboStatus Configure(const std::vector<std::string>& hosts, const TlsConfig& tls,
                        const Credentials& credentials, uint64_t proxy_kind,
                        const std::map<std::string, std::string>& headers, std::string user_agent,
                        uint64_t timeout_seconds);

  // Moves to the next host (cyclically) and returns its index; 0 and no
  // change without hosts.
  uint32_t NextHostIndex();
  // The current host index.
  uint32_t HostIndex();

  // Requests of this client with the default options and one option set:
  // the response limit, the description and log kind (an empty description
  // keeps the default), or the request's own headers.
  Request NewRequest(uint64_t response_limit);
  Request NewRequestWithDescription(const std::string& description, int32_t log_kind);
  Request NewRequestWithHeaders(std::map<std::string, std::string> headers);

  // One request to the current host (and, with options.failover, to the
  // others in turn). kStatusObjectIsNotInitialized before Configure; kStatusInvalidUrl without
  // hosts; kStatusInvalidParameter when the URL built for a host is empty;
  // kStatusCertificateVerificationFailed when the server's certificate still fails after the
  // recovery; otherwise the transport's status (0 also for HTTP statuses of 400 and more). `out` is
  // reset first.
  NimboStatus Perform(HttpMethod method, const RequestTarget& target, RawResponse& out,
                      const RequestOptions& options);

  // The implementation (for the callers that inspect its settings).
  std::shared_ptr<HttpLib::CurlWrapper> implementation() const { return implementation_; }

 private:
  // Rebuilds the implementation's settings from the configuration. The lock
  // is held.
  void ApplyConfiguration();
  uint32_t NextHostIndexLocked();
  // Tries to recover from a certificate failure of `transfer`; true when
  // another attempt should follow (the CA bundle was renewed).
  bool RecoverFromCertificateFailure(const HttpClient::Response& transfer);

  bool configured_ = false;
  Mutex::CriticalSectionLock lock_;
  std::string user_agent_;
  std::string username_;
  std::string password_;
  std::string api_key_;
  std::vector<std::string> hosts_;
  std::map<std::string, std::string> headers_;
  TlsConfig tls_;
  std::shared_ptr<HttpLib::CurlWrapper> implementation_;
  uint64_t proxy_kind_ = 0;
  uint32_t timeout_ms_ = HttpLib::kUnlimitedTimeoutMs;
  uint32_t host_index_ = 0;
  uint64_t max_response_bytes_ = HttpLib::kDefaultMaxResponseBytes;
};

}  // namespace HttpClient
