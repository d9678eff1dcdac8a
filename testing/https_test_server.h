// A local HTTP or HTTPS server for the tests of the HTTP client and its
// users. It listens on 127.0.0.1 on a port the kernel picks, serves from a
// thread pool of its own (cpp-httplib), answers every method on every path
// from scripts the test sets (a queue of answers per path, then a standing
// answer, then a fallback), and records each request it receives and each
// TLS handshake (server name sent or not, extension types of the
// ClientHello). Answers can be delayed, held until the test releases them
// (before the response, or half-way through the body) and can carry large
// generated bodies. The destructor releases held answers, stops the server
// and joins its threads.
// Time: the peer stands for a remote server, so its delays and waits run on
// real time (std::chrono), never on the system's injectable clock: a test
// that installs a manual clock does not freeze the server.
// Thread-safety: every member function may be called from any thread while
// the server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/test_certificates.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tktest {

// How an answer is held back until HttpsTestServer::ReleaseHeld (or the
// server's destruction).
enum class HoldMode {
  kNone,
  kBeforeResponse,  // nothing is sent until the release
  kMidBody,         // status, headers and the first half of the body are
                    // sent, then the rest after the release; at destruction
                    // the connection is dropped instead
};

// One scripted answer.
struct ScriptedResponse {
  int status = 200;
  // Extra header lines, in order (for example {"Retry-After", "1"}).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content type of the body. The server compresses text types (and JSON)
  // itself when the request accepts an encoding it has: Brotli when "br" is
  // accepted (libcurl offers it when told to accept every encoding), else
  // gzip. Use a binary type such as "application/octet-stream" to keep a
  // body uncompressed on the wire.
  std::string content_type = "text/plain";
  // When set, `body` is ignored and this many bytes of GeneratedBody are
  // streamed instead, with a Content-Length.
  std::optional<uint64_t> generated_body_size;
  // When set, `body` is ignored and these bytes are streamed without a copy
  // (a range request reads only its range of them).
  std::shared_ptr<const std::string> shared_body;
  uint32_t delay_ms = 0;  // real-time wait before answering
  HoldMode hold = HoldMode::kNone;

  static ScriptedResponse Status(int status, std::string body = {});
  static ScriptedResponse Generated(uint64_t size);
};

// Byte `offset` of a generated body and a whole generated body: a repeating
// pattern of printable ASCII, so a mismatch shows where it happened.
char GeneratedBodyByte(uint64_t offset);
std::string GeneratedBody(uint64_t size);

// One received request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // request target as sent: path and "?query"
  std::string query;   // text after the first "?" of the target, or empty
  std::vector<std::pair<std::string, std::string>> headers;  // all lines
  // The body after HTTP decoding: the server library inflates a body sent
  // with "Content-Encoding: gzip" (or deflate) before it reaches the
  // handler, so this is the text the client compressed.
  std::string body;
  // Bytes announced by the Content-Length header (the size on the wire of a
  // compressed body), or nullopt without that header.
  std::optional<uint64_t> content_length;
  bool tls = false;
  // Server name the client sent in its TLS handshake; nullopt when it sent
  // none (and for plain HTTP).
  std::optional<std::string> server_name;
  // Common name of the verified client certificate; empty without one.
  std::string client_cert_common_name;
  int remote_port = 0;  // one value per connection: shows connection reuse

  // Value of the first header of that name (case-insensitive), nullopt
  // when the request has none.
  std::optional<std::string> Header(std::string_view name) const;
};

// One TLS handshake as the ClientHello showed it.
struct RecordedHandshake {
  std::optional<std::string> server_name;  // nullopt: no server_name extension
  std::vector<int> extension_types;        // in the order the client sent them
  bool HasExtension(int type) const;
};

class HttpsTestServer {
 public:
  enum class ClientCertMode {
    kNone,      // no certificate is asked for
    kOptional,  // asked for; a given one must verify against the ca
    kRequire,   // the handshake fails without a certificate that verifies
  };
  // Certificate chain the server presents (identities of TestCertificates).
  enum class Chain {
    kServer,                 // server (issued by ca)
    kChainedServer,          // chained_server followed by intermediate
    kChainedServerLeafOnly,  // chained_server alone, intermediate omitted
    kWrongHost,              // wrong_host_server
    kOtherServer,            // other_server alone
    kOtherServerWithCa,      // other_server followed by other_ca
  };
  struct Options {
    bool tls = true;
    Chain chain = Chain::kServer;
    // Client certificates are verified against ca and intermediate.
    ClientCertMode client_cert = ClientCertMode::kNone;
    // The set the chain and the trusted CAs come from; nullptr stands for
    // TestCertificates::Get(). It must outlive the server.
    const TestCertificates* certificates = nullptr;
    // Seconds an idle kept-alive connection stays open. The destructor
    // closes idle connections itself, so this bounds nothing in tests.
    int keep_alive_seconds = 5;
    // False: recorded requests keep everything but their body (for
    // benchmarks that send a great many large requests).
    bool record_bodies = true;
    // The port to listen on while it is free (a local run's peer keeps its
    // ports across restarts); 0, or a port taken, is one the kernel picks.
    uint16_t port = 0;
  };

  HttpsTestServer();  // HTTPS with the defaults of Options
  explicit HttpsTestServer(Options options);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // False when the server could not start; error() says why.
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  bool tls() const { return options_.tls; }

  // "https://localhost:PORT" (or "http://..."), without a trailing slash.
  // Use the host name form where the server name matters (SNI, host-name
  // verification); curl does not send a server name for an address.
  std::string BaseUrl() const;
  // "https://127.0.0.1:PORT" (or "http://...").
  std::string IpBaseUrl() const;
  // BaseUrl() followed by `path_and_query` (which should begin with "/").
  std::string Url(std::string_view path_and_query) const;

  // Answers for `path` (exact match on the decoded path, any method): the
  // queued answers first, one per request, then the standing answer of
  // SetResponse, then the fallback (404 "no script for path" unless set).
  void QueueResponses(const std::string& path, std::vector<ScriptedResponse> responses);
  void SetResponse(const std::string& path, ScriptedResponse response);
  void SetFallbackResponse(ScriptedResponse response);
  // An answer computed from the request, for peers that speak a protocol
  // (the document store's bulk API): used for `path` after its queued
  // answers and before its standing one. Called on a server thread.
  using Responder = std::function<ScriptedResponse(const RecordedRequest& request)>;
  void SetResponder(const std::string& path, Responder responder);

  // From now on, held answers (HoldMode) go on; answers that would be held
  // later are not held at all.
  void ReleaseHeld();
  // Requests currently waiting in a hold.
  size_t HeldCount() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  std::vector<RecordedHandshake> Handshakes() const;
  void ClearRecords();

  // Waits (real time) until at least `count` requests were recorded, or
  // `count` answers are held for WaitForHeld; false after `timeout_ms`.
  bool WaitForRequests(size_t count, uint32_t timeout_ms = 10000) const;
  bool WaitForHeld(size_t count, uint32_t timeout_ms = 10000) const;

 private:
  void Handle(const httplib::Request& request, httplib::Response& response,
              const std::string& body);
  ScriptedResponse NextResponse(const RecordedRequest& request);
  // Blocks while answers are held; false when the server is stopping.
  bool WaitWhileHeld();
  bool SleepUnlessStopping(uint32_t delay_ms);
  void RecordHandshake(RecordedHandshake handshake);
  void CloseServerConnections();
  bool Start();
  void Stop();

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string error_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<ScriptedResponse>> queued_;
  std::map<std::string, ScriptedResponse> standing_;
  std::map<std::string, Responder> responders_;
  ScriptedResponse fallback_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedHandshake> handshakes_;
  bool released_ = false;
  bool stopping_ = false;
  bool listen_done_ = false;
  size_t held_ = 0;

  friend struct HttpsTestServerTls;
};

}  // namespace tktest
