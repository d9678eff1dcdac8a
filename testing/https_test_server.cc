#include "testing/https_test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tktest {
namespace {

constexpr std::string_view kPattern =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
// Upper limit of one write by a body provider, so a large generated body is built piece by piece
// and not held whole in memory.
constexpr size_t kChunkSize = 64 * 1024;

// Parses the first certificate in the PEM text. The BIO only views the string's bytes, so `pem`
// must outlive the call. The caller owns the result and frees it with X509_free; nullptr means the
// text could not be read.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Like ReadCert, for a private key that the caller frees with EVP_PKEY_free. The key must be
// unencrypted PEM: with no passphrase callback given, OpenSSL would ask for one on the terminal.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Reads the host name out of the body of a server_name extension:
// a 16-bit list length, then entries of an 8-bit type, a 16-bit length and
// the name. Type 0 is a host name. Anything malformed yields nullopt.
std::optional<std::string> ParseServerNameExtension(const unsigned char* data, size_t length) {
  if (length < 2) return std::nullopt;
  size_t list_length = (size_t{data[0]} << 8) | data[1];
  // The subtraction cannot wrap because `length` is at least 2 here. Bytes after the announced
  // list are ignored.
  if (list_length > length - 2) return std::nullopt;
  size_t at = 2;
  size_t end = 2 + list_length;
  // For "localhost" the list length is 12 (3 header bytes and 9 of the name), so `end` is 14. The
  // entry header is read at 2, `at` moves to 5, and the name length 9 just fits in `end - at`.
  while (at + 3 <= end) {
    unsigned type = data[at];
    size_t name_length = (size_t{data[at + 1]} << 8) | data[at + 2];
    at += 3;
    if (name_length > end - at) return std::nullopt;
    if (type == 0) return std::string(reinterpret_cast<const char*>(data + at), name_length);
    // Entries of another type are stepped over, so a host name behind them is still found.
    at += name_length;
  }
  return std::nullopt;
}

// The SSL ex-data slot that marks a connection whose ClientHello was already
// recorded (a second ClientHello after a HelloRetryRequest is not a new
// handshake).
int RecordedMarkIndex() {
  // A function-local static, so the slot is allocated once per process even when several
  // handshakes arrive together. A failed allocation gives a negative index, and the hook then
  // records without the mark.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Returns an empty string both for a null certificate and for a subject without a common name.
// Handle relies on the null case for clients that gave no certificate.
std::string CommonName(X509* cert) {
  if (!cert) return {};
  char buffer[256] = {};
  int length =
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

}  // namespace

// The OpenSSL side of the server: context set-up and the ClientHello hook.
struct HttpsTestServerTls {
  // Runs during the handshake and only observes: it reports success on both paths, so recording
  // does not affect whether the handshake goes on.
  static int OnClientHello(SSL* ssl, int* /*alert*/, void* arg) {
    auto* server = static_cast<HttpsTestServer*>(arg);
    int index = RecordedMarkIndex();
    if (index >= 0 && SSL_get_ex_data(ssl, index) != nullptr) return SSL_CLIENT_HELLO_SUCCESS;
    // Only whether the slot is null matters. The server pointer is simply a handy non-null value,
    // and the slot was registered without a free callback, so nothing is released with the
    // connection.
    if (index >= 0) SSL_set_ex_data(ssl, index, server);
    RecordedHandshake handshake;
    int* types = nullptr;
    size_t count = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
      handshake.extension_types.assign(types, types + count);
      // The get1 call hands over an allocated array that has to be freed here. The get0 call below
      // lends a pointer into the ClientHello, which must not be freed; ParseServerNameExtension
      // copies the name out of it.
      OPENSSL_free(types);
    }
    const unsigned char* data = nullptr;
    size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &length) == 1) {
      handshake.server_name = ParseServerNameExtension(data, length);
    }
    server->RecordHandshake(std::move(handshake));
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Loads the chosen chain, the client verification and the ClientHello hook into the context. On
  // failure it returns false with the reason in `error`. The options must already hold a
  // certificate set, which the constructor ensures before Start.
  static bool SetUpContext(HttpsTestServer* server, SSL_CTX& ctx, std::string* error) {
    const TestCertificates& certs = *server->options_.certificates;
    using Chain = HttpsTestServer::Chain;
    const TestIdentity* leaf = &certs.server;
    const TestIdentity* extra = nullptr;
    switch (server->options_.chain) {
      case Chain::kServer:
        break;
      case Chain::kChainedServer:
        leaf = &certs.chained_server;
        extra = &certs.intermediate;
        break;
      case Chain::kChainedServerLeafOnly:
        leaf = &certs.chained_server;
        break;
      case Chain::kWrongHost:
        leaf = &certs.wrong_host_server;
        break;
      case Chain::kOtherServer:
        leaf = &certs.other_server;
        break;
      case Chain::kOtherServerWithCa:
        leaf = &certs.other_server;
        extra = &certs.other_ca;
        break;
    }
    X509* cert = ReadCert(leaf->cert_pem);
    EVP_PKEY* key = ReadKey(leaf->key_pem);
    // The order matters: the last check compares the key with the certificate, so both must be in
    // the context by then. The short circuit also keeps null pointers away from the calls.
    bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
    // The context took references of its own, so the local ones are dropped on success and failure
    // alike. Both free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      *error = "server certificate or key refused";
      return false;
    }
    if (extra) {
      X509* chain_cert = ReadCert(extra->cert_pem);
      // add0 takes the reference on success.
      if (!chain_cert || SSL_CTX_add0_chain_cert(&ctx, chain_cert) != 1) {
        // A refused certificate still belongs to this function. After a successful add0 it belongs
        // to the context and must not be freed here.
        X509_free(chain_cert);
        *error = "chain certificate refused";
        return false;
      }
    }
    if (server->options_.client_cert != HttpsTestServer::ClientCertMode::kNone) {
      X509_STORE* store = SSL_CTX_get_cert_store(&ctx);
      // With the intermediate in the store too, a client certificate issued by it verifies even
      // when the client sends only its leaf.
      for (const TestIdentity* trusted : {&certs.ca, &certs.intermediate}) {
        X509* trusted_cert = ReadCert(trusted->cert_pem);
        bool added = trusted_cert && X509_STORE_add_cert(store, trusted_cert) == 1;
        // Only the ca goes into the list of issuer names sent to the client with the certificate
        // request; the intermediate serves verification alone.
        if (added && trusted == &certs.ca) added = SSL_CTX_add_client_CA(&ctx, trusted_cert) == 1;
        X509_free(trusted_cert);
        if (!added) {
          *error = "client CA refused";
          return false;
        }
      }
      // SSL_VERIFY_PEER alone asks for a certificate but lets a client without one through, which
      // is kOptional. The extra flag turns a missing certificate into a failed handshake.
      int mode = SSL_VERIFY_PEER;
      if (server->options_.client_cert == HttpsTestServer::ClientCertMode::kRequire) {
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      }
      SSL_CTX_set_verify(&ctx, mode, nullptr);
    }
    SSL_CTX_set_client_hello_cb(&ctx, &HttpsTestServerTls::OnClientHello, server);
    return true;
  }
};

ScriptedResponse ScriptedResponse::Status(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

ScriptedResponse ScriptedResponse::Generated(uint64_t size) {
  ScriptedResponse response;
  response.generated_body_size = size;
  response.content_type = "application/octet-stream";
  return response;
}

// The pattern has 64 characters, so offset 64 gives '0' again and offset 75 gives index 11, 'b'.
// The byte depends on the offset alone, so any slice of a body can be produced or checked by
// itself.
char GeneratedBodyByte(uint64_t offset) { return kPattern[offset % kPattern.size()]; }

std::string GeneratedBody(uint64_t size) {
  std::string body(size, '\0');
  for (uint64_t i = 0; i < size; ++i) body[i] = GeneratedBodyByte(i);
  return body;
}

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first because strncasecmp looks at `name.size()` characters only:
    // without that, "Content" would match "Content-Length".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

bool RecordedHandshake::HasExtension(int type) const {
  return std::find(extension_types.begin(), extension_types.end(), type) != extension_types.end();
}

HttpsTestServer::HttpsTestServer() : HttpsTestServer(Options{}) {}

// When Start fails, Stop cleans up whatever was begun, including a running thread. The port is
// zeroed only afterwards, since CloseServerConnections needs it and ok() reads zero as failure.
// error_ keeps the reason.
HttpsTestServer::HttpsTestServer(Options options) : options_(options) {
  if (!options_.certificates) options_.certificates = &TestCertificates::Get();
  fallback_ = ScriptedResponse::Status(404, "no script for path");
  if (!Start()) {
    Stop();
    port_ = 0;
  }
}

HttpsTestServer::~HttpsTestServer() { Stop(); }

bool HttpsTestServer::Start() {
  if (options_.tls) {
    std::string tls_error;
    // The callback runs inside the SSLServer constructor, so the reference to the local
    // `tls_error` is still valid. Returning false from it makes is_valid() false.
    auto ssl_server = std::make_unique<httplib::SSLServer>([this, &tls_error](SSL_CTX& ctx) {
      return HttpsTestServerTls::SetUpContext(this, ctx, &tls_error);
    });
    if (!ssl_server->is_valid()) {
      error_ = "TLS set-up failed: " + (tls_error.empty() ? "SSL_CTX" : tls_error);
      return false;
    }
    server_ = std::move(ssl_server);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  // A kept-alive connection serves any number of requests (the library's
  // default closes it after five), as the document store and management
  // servers the client talks to do.
  server_->set_keep_alive_max_count(1 << 30);
  // Answers go out at once: without this the client's delayed ACK holds
  // back each small write of an answer by tens of milliseconds.
  server_->set_tcp_nodelay(true);
  // Requests with a body come through the content-reader handlers, which
  // take the body as it arrives (inflated when it was sent compressed) and
  // so escape the library's size limit on form-encoded bodies; requests
  // without one reach the plain handlers.
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response, request.body);
  };
  auto reading_handler = [this](const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader) {
    std::string body;
    // Returning true asks the library for the next piece; the body is complete once `reader`
    // returns.
    reader([&body](const char* data, size_t length) {
      body.append(data, length);
      return true;
    });
    Handle(request, response, body);
  };
  server_->Get(".*", handler);  // HEAD is served by the GET handlers
  server_->Post(".*", handler);
  server_->Post(".*", reading_handler);
  server_->Put(".*", handler);
  server_->Put(".*", reading_handler);
  server_->Patch(".*", handler);
  server_->Patch(".*", reading_handler);
  server_->Delete(".*", handler);
  server_->Delete(".*", reading_handler);
  server_->Options(".*", handler);

  // Only SO_REUSEADDR, not the library's SO_REUSEPORT too: an asked port
  // that another server of this user holds is taken, not shared with it.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  int port = 0;
  // If the asked port cannot be bound, `port` stays 0 and the next step lets the kernel choose
  // one.
  if (options_.port != 0 && server_->bind_to_port("127.0.0.1", options_.port)) {
    port = options_.port;
  }
  if (port == 0) port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0 || port > 65535) {
    error_ = "cannot bind 127.0.0.1";
    return false;
  }
  // The socket listens once bound, so clients may connect at once; the
  // accept loop picks them up when the thread runs.
  port_ = static_cast<uint16_t>(port);
  // listen_after_bind returns only after the accept loop has ended and the workers are joined, so
  // listen_done_ tells Stop that no handler is running any more. It is set under the mutex because
  // Start and Stop wait on it.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mutex_);
    listen_done_ = true;
    changed_.notify_all();
  });
  // The library's stop() does nothing until the accept loop has begun, so a
  // server destroyed right away would otherwise keep accepting forever.
  std::unique_lock<std::mutex> lock(mutex_);
  // The library does not signal changed_ when it begins to run, so its state is polled every
  // millisecond. Testing listen_done_ too keeps a loop that ended at once from being awaited
  // forever.
  while (!server_->is_running() && !listen_done_) {
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
  if (listen_done_) {
    error_ = "the accept loop ended at start";
    return false;
  }
  return true;
}

// Setting the flags first lets handlers in a delay or a hold return; otherwise their workers could
// not be joined. A second call, as from the destructor after a failed start, finds no server_ and
// returns.
void HttpsTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) {
    // Worker threads serving kept-alive connections only notice the stop
    // when their connection ends, so end the connections until the
    // listening thread has joined its workers.
    std::unique_lock<std::mutex> lock(mutex_);
    // Repeated every 10 ms because a connection may be accepted, or first show up among the
    // descriptors, after an earlier pass.
    while (!listen_done_) {
      // The mutex is released during the pass so that handlers and the listening thread, which
      // need it to finish, can go on.
      lock.unlock();
      CloseServerConnections();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return listen_done_; });
    }
    lock.unlock();
    thread_.join();
  }
  // Only after the join, because the thread calls through server_ until its accept loop returns.
  server_.reset();
}

// Finds the server's connections by scanning the open descriptors of this process. They are shut
// down and not closed: the library still owns the descriptors, and a closed number could be reused
// under it.
void HttpsTestServer::CloseServerConnections() {
  if (port_ == 0) return;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of the directory scan itself.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Matching the local address picks the server's end only. With port_ 40000, an accepted socket
    // has local port 40000, while a client socket in the same process has 40000 as its remote port
    // and is left alone.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port_ ||
        local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    // The listening socket has the same local address, so it is told apart here and left to the
    // library's stop().
    int listening = 0;
    socklen_t option_length = sizeof listening;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &option_length) !=
            0 ||
        listening) {
      continue;
    }
    // An accepted connection of this server: end it so its worker returns.
    shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  closedir(dir);
}

std::string HttpsTestServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://localhost:" + std::to_string(port_);
}

std::string HttpsTestServer::IpBaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string HttpsTestServer::Url(std::string_view path_and_query) const {
  return BaseUrl() + std::string(path_and_query);
}

void HttpsTestServer::QueueResponses(const std::string& path,
                                     std::vector<ScriptedResponse> responses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // New answers go behind those still queued for the path; they do not replace them.
  auto& queue = queued_[path];
  for (auto& response : responses) queue.push_back(std::move(response));
}

void HttpsTestServer::SetResponse(const std::string& path, ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  standing_[path] = std::move(response);
}

void HttpsTestServer::SetFallbackResponse(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(response);
}

void HttpsTestServer::SetResponder(const std::string& path, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[path] = std::move(responder);
}

void HttpsTestServer::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

size_t HttpsTestServer::HeldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::vector<RecordedRequest> HttpsTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t HttpsTestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

std::vector<RecordedHandshake> HttpsTestServer::Handshakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handshakes_;
}

// Scripts and queued answers stay. WaitForRequests counts from zero again after this, since it
// looks at the current size of the record.
void HttpsTestServer::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  handshakes_.clear();
}

bool HttpsTestServer::WaitForRequests(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so a count already reached returns at once, and once
  // more at the timeout to give the result.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return requests_.size() >= count; });
}

bool HttpsTestServer::WaitForHeld(size_t count, uint32_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return held_ >= count; });
}

void HttpsTestServer::RecordHandshake(RecordedHandshake handshake) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handshakes_.push_back(std::move(handshake));
  }
  changed_.notify_all();
}

// With a 503 queued and a standing 200, the first request for the path gets the 503 and later ones
// the 200. Queued answers are moved out, while standing and fallback answers are copied because
// they serve any number of requests.
ScriptedResponse HttpsTestServer::NextResponse(const RecordedRequest& request) {
  const std::string& path = request.path;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = queued_.find(path);
    // A used-up queue stays in the map, so finding the path is not enough.
    if (queued != queued_.end() && !queued->second.empty()) {
      ScriptedResponse response = std::move(queued->second.front());
      queued->second.pop_front();
      return response;
    }
    auto found = responders_.find(path);
    // Copied so that the call below works on its own object even if SetResponder replaces the
    // entry meanwhile.
    if (found != responders_.end()) responder = found->second;
  }
  // Outside the lock: a responder may take its own locks and read records.
  if (responder) return responder(request);
  std::lock_guard<std::mutex> lock(mutex_);
  auto standing = standing_.find(path);
  if (standing != standing_.end()) return standing->second;
  return fallback_;
}

// The count goes up and is announced before the wait, which is what WaitForHeld sees. After a
// release the condition already holds and the call does not block. Stop sets both flags, so the
// result looks at stopping_ alone.
bool HttpsTestServer::WaitWhileHeld() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++held_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_ || stopping_; });
  --held_;
  return !stopping_;
}

// Only a stop cuts the delay short. Other changes wake the wait, but its condition sends it back
// to sleep for the rest of the time.
bool HttpsTestServer::SleepUnlessStopping(uint32_t delay_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(delay_ms), [this] { return stopping_; });
  return !stopping_;
}

// Runs on a worker thread, possibly for several requests at once. Only the shared state is locked,
// in short sections, so a delayed or held answer does not block other requests.
void HttpsTestServer::Handle(const httplib::Request& request, httplib::Response& response,
                             const std::string& body) {
  RecordedRequest record;
  record.method = request.method;
  record.path = request.path;
  record.target = request.target;
  // Only the first "?" splits: "/a?x=1?y" gives the query "x=1?y".
  size_t mark = request.target.find('?');
  if (mark != std::string::npos) record.query = request.target.substr(mark + 1);
  for (const auto& [name, value] : request.headers) {
    // The server library adds these to the request's header map itself.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = body;
  if (auto length = record.Header("Content-Length")) {
    record.content_length = std::strtoull(length->c_str(), nullptr, 10);
  }
  record.remote_port = request.remote_port;
  if (request.ssl) {
    record.tls = true;
    SSL* ssl = const_cast<SSL*>(request.ssl);
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      record.server_name = name;
    }
    // OpenSSL also reports X509_V_OK when the peer sent no certificate, so the pointer passed on
    // may be null and the name then stays empty.
    if (SSL_get_verify_result(ssl) == X509_V_OK) {
      record.client_cert_common_name = CommonName(SSL_get0_peer_certificate(ssl));
    }
  }
  // Asked before the body may be dropped, because a responder works from the full request.
  ScriptedResponse script = NextResponse(record);
  // Swapping with an empty string gives the memory back, which clear() need not do.
  if (!options_.record_bodies) std::string().swap(record.body);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the delay and the hold, so WaitForRequests can succeed while the answer is
    // still outstanding.
    requests_.push_back(std::move(record));
  }
  changed_.notify_all();

  // The delay runs before any hold, so such a request counts as held only once its delay is over.
  // A stop during either wait answers 503.
  if (script.delay_ms > 0 && !SleepUnlessStopping(script.delay_ms)) {
    response.status = 503;
    return;
  }
  if (script.hold == HoldMode::kBeforeResponse && !WaitWhileHeld()) {
    response.status = 503;
    return;
  }
  response.status = script.status;
  for (const auto& [name, value] : script.headers) response.set_header(name, value);

  // An empty shared body is not streamed; it falls through to the handling of `body` and generated
  // bodies below.
  if (script.shared_body && !script.shared_body->empty()) {
    auto shared = script.shared_body;
    // The provider is called after this function has returned, so it holds a share of the bytes to
    // keep them alive.
    auto provide = [shared](size_t offset, size_t length, httplib::DataSink& sink) {
      // A body of 150000 bytes goes out in writes that end at 65536, 131072 and 150000.
      const size_t end = std::min(shared->size(), offset + std::min(length, kChunkSize));
      return sink.write(shared->data() + offset, end - offset);
    };
    response.set_content_provider(shared->size(), script.content_type, provide);
    return;
  }
  bool generated = script.generated_body_size.has_value();
  if (!generated && script.hold != HoldMode::kMidBody) {
    response.set_content(script.body, script.content_type.c_str());
    return;
  }
  uint64_t size = generated ? *script.generated_body_size : script.body.size();
  auto text = std::make_shared<std::string>(generated ? std::string() : std::move(script.body));
  bool hold = script.hold == HoldMode::kMidBody;
  // Half of the size, rounded down: 5 for a body of 10 bytes, and 0 for a single byte, which is
  // then held before anything of the body is sent.
  uint64_t hold_at = size / 2;
  bool held = false;
  // `held` is captured by value and the lambda is mutable, so the provider remembers between calls
  // that its hold is over. Using `this` is sound because Stop joins the workers before the server
  // object goes.
  auto provide = [this, text, generated, hold, hold_at, held](size_t offset, size_t length,
                                                              httplib::DataSink& sink) mutable {
    if (hold && !held && offset >= hold_at) {
      held = true;
      if (!WaitWhileHeld()) return false;  // stopping: drop the connection
    }
    uint64_t end = offset + std::min(length, kChunkSize);
    // Cuts the write at the half-way point so that the next call starts there and holds. For 10
    // bytes the first call sends 0 to 4, the second waits at offset 5 and then sends the rest.
    if (hold && !held) end = std::min(end, hold_at);
    std::string chunk(end - offset, '\0');
    for (uint64_t i = offset; i < end; ++i) {
      chunk[i - offset] = generated ? GeneratedBodyByte(i) : (*text)[i];
    }
    return sink.write(chunk.data(), chunk.size());
  };
  response.set_content_provider(static_cast<size_t>(size), script.content_type, provide);
}

}  // namespace tktest
