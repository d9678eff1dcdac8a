// The records shared by the HTTP client, its transport implementations and
// the callers that drive an implementation directly (the cloud reputation
// lookup): the method and implementation-type enumerations, the settings an
// implementation transfers with, the certificate entry, the transfer record
// handed to an implementation, and the implementation interface itself.
// Thread-safety: plain records, used by one thread at a time; an
// implementation serialises its own transfers (see http_lib.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"

// The HTTP method of a transfer.
enum class HttpMethod : int32_t {
  Get = 1,
  Post = 2,
  Head = 3,
  Delete = 4,
  Put = 5,
};

// The implementation types: the native one over libcurl, and a second one
// whose transfer operation is not implemented.
enum class HttpClientType : int32_t {
  Native = 1,
  Unimplemented = 2,
};

namespace HttpLib {

// What a certificate entry holds.
enum CertEntryKind : int32_t {
  kCertEntryCa = 1,
  kCertEntryClientCertificate = 2,
  kCertEntryClientKey = 3,
};

// One PEM block with its role. Certificates recorded from a server are CA
// entries carrying the SHA-256 of their DER form as 64 lower-case
// hexadecimal digits; configured entries leave the digest empty.
struct CertEntry {
  std::string pem;
  std::string sha256Hex;
  int32_t kind = kCertEntryCa;
};

// Default: the limit of a response body and, counted apart, of its header
// text (500 MiB).
inline constexpr uint64_t kDefaultMaxResponseBytes = 524288000;
// The whole-transfer time limit that a time-out of 0 stands for.
inline constexpr uint32_t kUnlimitedTimeoutMs = 300000;

// Everything an implementation needs for a transfer besides the transfer
// record. The user fills it before each transfer.
struct Settings {
  // true: the URL must begin with "https://" and TLS is required; false: the
  // URL must begin with "http://".
  bool httpsOnly = false;
  bool verifyHost = true;
  bool verifyCa = true;
  // Send no server-name indication.
  bool removeSni = false;
  // Whole-transfer limit; 0 stands for kUnlimitedTimeoutMs.
  uint32_t timeoutMs = 10000;
  uint64_t maxResponseBytes = kDefaultMaxResponseBytes;
  // Connection kind under which the proxy sources are consulted.
  uint64_t proxyKind = 0;
  // Sent as "name: value" lines in key order.
  std::map<std::string, std::string> headers;
  // Empty: the default user agent.
  std::string userAgent;
  std::string caPem;
  std::string clientCertPem;
  std::string clientKeyPem;
  std::string username;
  std::string password;
  // "sha256//<base64 hash>", the form libcurl's public-key pin takes.
  std::string pinnedPublicKey;
  // Low 16 bits the minimum, high 16 bits the maximum TLS version (4 TLS 1.0
  // .. 7 TLS 1.3); 0 leaves the library default.
  uint32_t tlsVersion = 0;
  std::string tls12Ciphers;
  std::string tls13Suites;
  std::string curves;
  // Sleeps between retries after HTTP 429 happen on this object; empty: no
  // retries.
  std::shared_ptr<Mutex::WakeableWait> waitObject;
  uint32_t max429Retries = 4;
  uint32_t first429WaitSeconds = 0;
};

}  // namespace HttpLib

namespace HttpClient {

// What an implementation fills in after a transfer.
struct ResponseContent {
  // HTTP status of the last attempt; 0 when none was received or readable.
  int32_t status = 0;
  // The response header lines as received, each byte of 0x80 or more
  // replaced by '?'.
  std::string headerText;
  std::string body;
  int32_t retries429 = 0;
  // The server's chain as built when its verification failed, else empty.
  std::vector<HttpLib::CertEntry> peerCertificates;
  // libcurl's result (or that of the status query); 0 when no transfer ran.
  int32_t transportCode = 0;
  // libcurl's error-buffer text, at most 256 characters.
  std::string errorText;
};

// The transfer record handed to an implementation's Perform.
struct Response {
  HttpMethod method = HttpMethod::Get;
  // Send the body gzip-compressed ("Content-Encoding: gzip") and accept
  // compressed responses.
  bool compress = false;
  std::string url;
  // Request body, used by POST and PUT.
  std::string body;
  ResponseContent content;
};

}  // namespace HttpClient

namespace HttpLib {

// The implementation interface: one transfer at a time from `settings` and
// a transfer record.
class CurlWrapper {
 public:
  CurlWrapper() = default;
  CurlWrapper(const CurlWrapper&) = delete;
  CurlWrapper& operator=(const CurlWrapper&) = delete;
  virtual ~CurlWrapper() = default;

  // Runs the transfer that `settings` and `transfer` describe and fills
  // transfer.content (also on failure). `description` heads the proxy log
  // lines; `log_kind` picks the level of the connection lines (0 trace,
  // 1 debug, 2 info).
  virtual NimboStatus Perform(HttpClient::Response& transfer, const std::string& description,
                              int32_t log_kind) = 0;
  virtual HttpClientType Type() const = 0;

  Settings settings;
};

}  // namespace HttpLib
