#include "testing/pipewell_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "testing/test_certificates.h"

namespace tktest {

namespace {

// Reads a big-endian number: bytes 00 00 01 02 give 258. Widening to uint32_t before the shift
// matters, since a first byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t GetU32(const uint8_t* in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | in[3];
}

// Builds six bytes, the sequence most significant byte first, so 258 becomes '2' 'A' 00 00 01 02.
std::string AckFrame(uint32_t sequence) {
  std::string frame = "2A";
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame.push_back(static_cast<char>((sequence >> shift) & 0xFF));
  }
  return frame;
}

// Appends to `out` in pieces of up to 64 KiB, so the inflated size need not be known beforehand.
// On failure `out` may already hold part of the data.
bool Inflate(const std::string& in, std::string& out) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  char chunk[65536];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof(chunk);
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  // Success needs both the end of the zlib stream and no input left over: a truncated stream fails
  // the first test, trailing bytes the second.
  return result == Z_STREAM_END && stream.avail_in == 0;
}

// The caller owns the result and must free it; null when the text holds no readable certificate.
// The BIO only reads from `pem` and is released here.
X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

}  // namespace

// One accepted connection. `ssl` stays null on plain connections, and both transfer methods choose
// between TLS and the bare socket by it.
struct PipewellPeer::Link {
  int fd = -1;
  SSL* ssl = nullptr;

  // TCP may deliver a frame in several parts, so this loops until `length` bytes are in. False
  // means the stream ended or failed, possibly after some bytes were stored; a length of 0
  // succeeds without reading.
  bool ReadExactly(void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      const int n = ssl != nullptr ? SSL_read(ssl, out, static_cast<int>(length))
                                   : static_cast<int>(::recv(fd, out, length, 0));
      if (n <= 0) return false;
      out += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  // Repeats after a short write until all bytes are out. MSG_NOSIGNAL makes the plain send fail,
  // not raise SIGPIPE, when the client has already gone.
  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ssl != nullptr
                        ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : static_cast<int>(
                              ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

// A failure at any step leaves listen_fd_ at -1, which is what ok() tests, and puts the reason in
// error_. No accept thread runs then, and the destructor copes with the half-built object.
PipewellPeer::PipewellPeer(Options options) : options_(options) {
  if (options_.tls) {
    const TestCertificates& certs = TestCertificates::Get();
    const TestIdentity* leaf = certs.Find(options_.leaf);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    X509* cert = leaf != nullptr ? ReadCert(leaf->cert_pem) : nullptr;
    EVP_PKEY* key = leaf != nullptr ? ReadKey(leaf->key_pem) : nullptr;
    bool good = ctx != nullptr && cert != nullptr && key != nullptr &&
                SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // Once `good` is false no further certificate is read and it stays false, so one unknown name
    // fails the whole set-up. The add1 call takes its own reference, which is why `link` is freed
    // on each round.
    for (const std::string& name : options_.chain_extra) {
      const TestIdentity* extra = certs.Find(name);
      X509* link = good && extra != nullptr ? ReadCert(extra->cert_pem) : nullptr;
      good = link != nullptr && SSL_CTX_add1_chain_cert(ctx, link) == 1;
      X509_free(link);
    }
    if (good && options_.require_client_cert) {
      X509* ca = ReadCert(certs.ca.cert_pem);
      good = ca != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca) == 1;
      X509_free(ca);
      // Without the FAIL_IF_NO_PEER_CERT flag a client that presents no certificate would still
      // complete the handshake.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    // The context holds its own references by now, so these are dropped on success and failure
    // alike; both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!good) {
      SSL_CTX_free(ctx);
      error_ = "TLS context set-up failed";
      return;
    }
    ssl_ctx_ = ctx;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel for a free one; getsockname then writes the chosen port back
  // into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    error_ = std::string("listen failed: ") + std::strerror(errno);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(address.sin_port);
  // Started last, because the thread reads listen_fd_ and ssl_ctx_ without a lock.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. The acceptor is joined first, so that links_ and workers_ stop growing; the
// shutdown then wakes workers blocked in a read; SSL objects and descriptors go only after the
// workers that use them have ended.
PipewellPeer::~PipewellPeer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& link : links_) ::shutdown(link->fd, SHUT_RDWR);
  }
  for (std::thread& worker : workers_) worker.join();
  for (const auto& link : links_) {
    if (link->ssl != nullptr) SSL_free(link->ssl);
    ::close(link->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string PipewellPeer::Address() const { return "localhost:" + std::to_string(port_); }
std::string PipewellPeer::IpAddress() const { return "127.0.0.1:" + std::to_string(port_); }

void PipewellPeer::QueueAnswer(PipewellAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<PipewellWindow> PipewellPeer::Windows() {
  std::lock_guard<std::mutex> hold(mutex_);
  return windows_;
}

std::vector<PipewellConnection> PipewellPeer::Connections() {
  std::lock_guard<std::mutex> hold(mutex_);
  return connections_;
}

// Counts accepted sockets, including those closed at once or whose handshake failed. Connections()
// leaves out the ones closed at once.
size_t PipewellPeer::ConnectionCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return links_.size();
}

size_t PipewellPeer::ProbeCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return probes_;
}

// Polls every 2 ms. Connections dropped under kCloseAtOnce are never recorded, so waiting for one
// of them runs into the time limit.
bool PipewellPeer::WaitForConnections(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Connections().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PipewellPeer::AcceptLoop() {
  while (!stop_.load()) {
    pollfd entry{listen_fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice stop_ even when no client connects.
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // With TCP_NODELAY small writes leave without waiting for earlier ones to be acknowledged, so
    // the cuts made in Answer() are not merged by Nagle's algorithm.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto link = std::make_shared<Link>();
    link->fd = fd;
    // The link and its worker are added under one lock. A worker that needs the mutex at once
    // waits until both are in place.
    std::lock_guard<std::mutex> hold(mutex_);
    links_.push_back(link);
    workers_.emplace_back([this, link] { Serve(link); });
  }
}

void PipewellPeer::Serve(std::shared_ptr<Link> link) {
  // Read once per connection: a later SetOnConnect() affects only connections whose worker has not
  // reached this line.
  const OnConnect mode = on_connect_.load();
  if (mode == OnConnect::kCloseAtOnce) {
    ::shutdown(link->fd, SHUT_RDWR);
    // Returning paths shut the socket down but do not close it. The descriptor number stays
    // reserved until the destructor closes it, so it cannot be reused by another connection
    // meanwhile.
    return;
  }
  PipewellConnection connection;
  if (ssl_ctx_ != nullptr) {
    link->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(link->ssl, link->fd);
    const bool shaken = SSL_accept(link->ssl) == 1;
    // OpenSSL's error queue belongs to the thread; what a failed handshake left there is dropped.
    ERR_clear_error();
    if (shaken) {
      connection.protocol = SSL_get_version(link->ssl);
      const char* name = SSL_get_servername(link->ssl, TLSEXT_NAMETYPE_host_name);
      if (name != nullptr) connection.server_name = name;
      // A get0 result is borrowed from the SSL object and must not be freed.
      X509* client = SSL_get0_peer_certificate(link->ssl);
      if (client != nullptr) {
        char text[256] = {};
        X509_NAME_oneline(X509_get_subject_name(client), text, sizeof(text));
        connection.client_subject = text;
      }
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Failed handshakes are recorded too, with all fields empty, so a test can wait for a
      // refused connection.
      connections_.push_back(connection);
    }
    if (!shaken) {
      ::shutdown(link->fd, SHUT_RDWR);
      return;
    }
  } else {
    std::lock_guard<std::mutex> hold(mutex_);
    connections_.push_back(connection);
  }
  if (mode == OnConnect::kSilent) {
    uint8_t sink[4096];
    // Swallows input without replying until the client closes or the destructor shuts the socket
    // down.
    while (link->ReadExactly(sink, 1)) {
    }
    return;
  }
  for (;;) {
    uint8_t header[6];
    if (!link->ReadExactly(header, sizeof(header))) return;
    PipewellWindow window;
    if (header[0] != '2' || header[1] != 'W') {
      std::lock_guard<std::mutex> hold(mutex_);
      // A wrong header is recorded as a default window, with count 0 and well_framed false, even
      // when documents are not kept.
      windows_.push_back(window);
      ::shutdown(link->fd, SHUT_RDWR);
      return;
    }
    window.count = GetU32(header + 2);
    if (window.count == 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      ++probes_;
      // A probe consumes no scripted answer, so queued answers line up with non-empty windows.
      continue;
    }
    uint8_t frame[6];
    if (!link->ReadExactly(frame, sizeof(frame))) return;
    window.compressed_length = GetU32(frame + 2);
    std::string compressed(window.compressed_length, '\0');
    if (frame[0] != '2' || frame[1] != 'C' ||
        !link->ReadExactly(compressed.data(), compressed.size())) {
      return;
    }
    std::string data;
    bool framed = Inflate(compressed, data);
    size_t at = 0;
    // Sequence numbers restart at 1 in each window. Three good frames leave `expected` at 4, so
    // `received` is 3.
    uint32_t expected = 1;
    while (framed && at < data.size()) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.data()) + at;
      // Ten bytes are the frame's fixed part: two for the tag, four for the sequence and four for
      // the length. Checking what remains first keeps both GetU32 calls inside the buffer.
      if (data.size() - at < 10 || bytes[0] != '2' || bytes[1] != 'J') {
        framed = false;
        break;
      }
      const uint32_t sequence = GetU32(bytes + 2);
      const uint32_t length = GetU32(bytes + 6);
      // The length is compared with what is left after the fixed part, not added to `at`, so a
      // huge value cannot wrap around.
      if (sequence != expected++ || data.size() - at - 10 < length) {
        framed = false;
        break;
      }
      if (options_.keep_documents) {
        window.documents.push_back({sequence, data.substr(at + 10, length)});
      }
      at += 10 + length;
    }
    const uint32_t received = expected - 1;
    // Frames that parse are not enough: a window announcing 3 documents but carrying 2 is not well
    // framed.
    window.well_framed = framed && received == window.count;
    document_count_.fetch_add(received);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (options_.keep_documents) windows_.push_back(std::move(window));
    }
    if (!Answer(*link, received)) return;
  }
}

// Takes one scripted answer, or a default one when the queue is empty. The result tells Serve()
// whether to read another window; the queue is shared, so with several connections the answers go
// out in order of arrival.
bool PipewellPeer::Answer(Link& link, uint32_t count) {
  PipewellAnswer answer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
  }
  if (answer.silent) return true;
  std::vector<std::string> pieces;
  if (answer.use_raw) {
    pieces.push_back(answer.raw);
  } else {
    if (answer.acks.empty()) answer.acks.push_back(count);
    std::string all;
    for (uint32_t sequence : answer.acks) {
      const std::string frame = AckFrame(sequence);
      switch (answer.cut) {
        case PipewellAnswer::Cut::kPerFrame:
          pieces.push_back(frame);
          break;
        case PipewellAnswer::Cut::kSplitFrames:
          // Cuts inside the sequence number: the tag and one byte first, then the other three
          // bytes.
          pieces.push_back(frame.substr(0, 3));
          pieces.push_back(frame.substr(3));
          break;
        case PipewellAnswer::Cut::kCoalesced:
          all += frame;
          break;
      }
    }
    if (!all.empty()) pieces.push_back(all);
  }
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!link.Write(pieces[i])) return false;
    // Pauses between all pieces, not just the halves of one frame: two acknowledgements make four
    // pieces and three pauses.
    if (answer.cut == PipewellAnswer::Cut::kSplitFrames && i + 1 < pieces.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (answer.close_after) {
    // Sends the TLS close notice before the socket goes down, so the client sees an orderly end.
    if (link.ssl != nullptr) SSL_shutdown(link.ssl);
    ::shutdown(link.fd, SHUT_RDWR);
    return false;
  }
  return true;
}

}  // namespace tktest
