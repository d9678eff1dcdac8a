// A log-pipeline server of our own for the tests and benchmarks of the
// log-pipeline output and its transport. It listens on 127.0.0.1 (a port
// the kernel picks), plain or over TLS with the test certificates, and
// speaks the framed protocol: a window frame ('2' 'W' count), then one
// compressed frame ('2' 'C' length, a zlib stream) whose content is the
// JSON data frames ('2' 'J' sequence length payload); it answers with
// acknowledgement frames ('2' 'A' sequence). An empty window (the probe)
// gets no answer.
//
// The answer to each window is scripted (a queue; unscripted windows get
// one acknowledgement of their count): the sequence numbers to send, how to
// cut them onto the wire (one write per frame, every frame split in two
// writes, or all frames in one write), raw bytes instead, and whether to
// close the connection afterwards. A connection can also be dropped at once
// or left unanswered (for time-outs). Every window is recorded with its
// documents and whether it was well framed; TLS connections record the
// negotiated protocol, the server name the client sent and the subject of
// the client certificate.
//
// Time: the peer stands for a remote server and runs on real time; its only
// pause is the short gap between the halves of a split frame, so that the
// client sees them in separate reads.
// Thread-safety: every member function may be called from any thread while
// the peer runs; each connection is served on a thread of its own, all
// joined by the destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tktest {

struct PipewellAnswer {
  enum class Cut { kPerFrame, kSplitFrames, kCoalesced };
  // Sequence numbers to acknowledge; empty: one acknowledgement of the
  // window's count.
  std::vector<uint32_t> acks;
  Cut cut = Cut::kPerFrame;
  // When set, these bytes are sent instead of acknowledgement frames.
  std::string raw;
  bool use_raw = false;
  // Close the connection after answering.
  bool close_after = false;
  // Send nothing at all (the client's read runs out of time).
  bool silent = false;
};

struct PipewellDocument {
  uint32_t sequence = 0;
  std::string payload;
};

struct PipewellWindow {
  uint32_t count = 0;
  bool well_framed = false;
  uint32_t compressed_length = 0;
  std::vector<PipewellDocument> documents;
};

struct PipewellConnection {
  std::string protocol;     // TLS version ("TLSv1.3"), empty for plain
  std::string server_name;  // SNI sent by the client, empty when none
  std::string client_subject;
};

class PipewellPeer {
 public:
  enum class OnConnect { kServe, kCloseAtOnce, kSilent };
  struct Options {
    bool tls = false;
    // The TestCertificates identity the server presents ("server",
    // "chained_server", "other_server", "wrong_host_server"), and the
    // identities it sends after it as its chain ("intermediate", "ca", ...).
    std::string leaf = "server";
    std::vector<std::string> chain_extra;
    bool require_client_cert = false;
    // Benchmarks: count documents without keeping them.
    bool keep_documents = true;
  };

  explicit PipewellPeer(Options options);
  PipewellPeer() : PipewellPeer(Options{}) {}
  ~PipewellPeer();
  PipewellPeer(const PipewellPeer&) = delete;
  PipewellPeer& operator=(const PipewellPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // "localhost:PORT" and "127.0.0.1:PORT".
  std::string Address() const;
  std::string IpAddress() const;

  void QueueAnswer(PipewellAnswer answer);
  void SetOnConnect(OnConnect mode) { on_connect_ = mode; }

  std::vector<PipewellWindow> Windows();
  std::vector<PipewellConnection> Connections();
  size_t ConnectionCount();
  size_t ProbeCount();
  size_t DocumentCount() const { return document_count_.load(); }
  // Waits (real time, at most 10 s) until `count` connections are recorded
  // in Connections() (over TLS: their handshake has ended).
  bool WaitForConnections(size_t count);

 private:
  struct Link;
  void AcceptLoop();
  void Serve(std::shared_ptr<Link> link);
  bool Answer(Link& link, uint32_t count);

  Options options_;
  std::string error_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stop_{false};
  std::atomic<OnConnect> on_connect_{OnConnect::kServe};
  std::atomic<size_t> document_count_{0};
  std::thread acceptor_;

  std::mutex mutex_;
  std::deque<PipewellAnswer> answers_;
  std::vector<PipewellWindow> windows_;
  std::vector<PipewellConnection> connections_;
  size_t probes_ = 0;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> workers_;
};

}  // namespace tktest
