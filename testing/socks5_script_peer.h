// A SOCKS5 proxy of our own whose answers the test scripts, for the refusal
// paths of the SOCKS5 client that a real proxy will not produce on demand:
// a method reply (any bytes, or none at all), an authentication reply, and
// a CONNECT reply with any reply code and bound address. It records what
// each connection sent (greeting methods, user name and password, the
// CONNECT request). It never relays data: after a successful CONNECT reply
// the connection stays open until the client closes it. For real tunnels
// the tests use microsocks (proxy_peers.h).
// UnansweredPort is a port whose connections never complete (its listen
// queue is full), for connect time-outs.
// Time: real time only; the peer never waits on a clock.
// Thread-safety: every member may be called from any thread while the peer
// runs; each connection is served on its own thread, joined by the
// destructor.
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

struct Socks5Script {
  // Sent after the greeting; empty: no answer at all (the connection is
  // held open); shorter than two bytes: the connection is closed after it.
  std::string method_reply = std::string("\x05\x00", 2);
  // Sent after an authentication request.
  std::string auth_reply = std::string("\x01\x00", 2);
  // Sent after the CONNECT request (reply code 0, IPv4 0.0.0.0:0).
  std::string connect_reply = std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Close after the CONNECT reply.
  bool close_after_connect = false;
};

struct Socks5Record {
  std::string greeting;
  std::string username;
  std::string password;
  uint8_t address_type = 0;
  std::string address;  // raw bytes (a name without its length byte)
  uint16_t port = 0;
  bool connect_seen = false;
};

class Socks5ScriptPeer {
 public:
  Socks5ScriptPeer();
  ~Socks5ScriptPeer();
  Socks5ScriptPeer(const Socks5ScriptPeer&) = delete;
  Socks5ScriptPeer& operator=(const Socks5ScriptPeer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // "socks5h://127.0.0.1:PORT" (or "socks5://"), with "user:pass@" when
  // given.
  std::string Url(bool remote_names = true, const std::string& credentials = "") const;

  // Scripts for the next connections, in order; later ones use the
  // default script.
  void QueueScript(Socks5Script script);
  void SetDefaultScript(Socks5Script script);
  std::vector<Socks5Record> Records();
  // Waits (real time, at most 10 s) for `count` CONNECT requests.
  bool WaitForConnects(size_t count);

 private:
  void AcceptLoop();
  void Serve(int fd, size_t index, Socks5Script script);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::deque<Socks5Script> scripts_;
  Socks5Script default_script_;
  std::vector<Socks5Record> records_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
};

class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tktest
