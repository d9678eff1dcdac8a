// Proxies for the tests of the HTTP transport, started from the Debian
// packages as child processes: tinyproxy (an HTTP proxy that also tunnels
// with CONNECT, optionally behind basic authentication) and microsocks (a
// SOCKS5 proxy, optionally with a user name and password). Each peer gets a
// free port on 127.0.0.1 and a temporary directory for its configuration and
// log, runs in the foreground, and is killed and reaped by the destructor.
// DeadProxy is an address where nothing answers (a port held bound but not
// listening, so a connection is refused at once) for fail-over tests.
// Tests start a peer with TK_START_PROXY_OR_SKIP, which skips the test only
// when the program is not installed and fails it when the program is there
// but does not come up.
// Thread-safety: a peer object is confined to the thread that made it; the
// child process serves any number of connections. The child is killed when
// the thread that started it ends (so a crashed test leaves no proxy behind):
// start peers on a thread that outlives them, such as the test's own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tktest {

// Common part of the proxy launchers: child process, port, directory.
class ProxyProcess {
 public:
  virtual ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Whether the program can be found ("/usr/bin/tinyproxy" or on PATH).
  bool BinaryPresent() const { return !binary_.empty(); }
  // Starts the child and waits (at most 10 s) until its port accepts; a
  // child that exits at once (its port taken meanwhile) is retried on a new
  // port. False with error() set on failure. Calling it again after success
  // does nothing.
  bool Start();
  bool running() const { return pid_ > 0; }
  // Kills and reaps the child (also done by the destructor).
  void Stop();

  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  // The proxy address for libcurl's proxy option, with the credentials when
  // the peer has some: "http://user:pass@127.0.0.1:PORT",
  // "socks5h://127.0.0.1:PORT". UrlWithoutCredentials leaves them out.
  virtual std::string Url() const = 0;
  std::string UrlWithoutCredentials() const;
  // The child's standard output and error so far (for failure messages).
  std::string Log() const;

 protected:
  explicit ProxyProcess(const char* program);
  // Writes any configuration and returns the argument vector (argv[0]
  // first) for a child on `port` with its files in `dir`.
  virtual std::vector<std::string> PrepareArguments(uint16_t port, const std::string& dir) = 0;
  virtual const char* Scheme() const = 0;

  std::string binary_;
  std::string dir_;
  std::string program_name_;

 private:
  bool StartOnce(bool* port_lost);

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
  std::string log_path_;
};

// tinyproxy: plain proxying of http:// requests and CONNECT tunnels to any
// port. With a user name, requests need "Proxy-Authorization: Basic" with
// that user and password (407 otherwise); tinyproxy's configuration cannot
// hold blanks in either, so Start fails for such a pair.
class TinyProxyPeer : public ProxyProcess {
 public:
  TinyProxyPeer();
  TinyProxyPeer(std::string username, std::string password);

  std::string Url() const override;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // Path of tinyproxy's own log file (connections and errors).
  std::string ProxyLogPath() const { return dir_ + "/tinyproxy.log"; }

 protected:
  std::vector<std::string> PrepareArguments(uint16_t port, const std::string& dir) override;
  const char* Scheme() const override { return "http"; }

 private:
  std::string username_;
  std::string password_;
};

// microsocks: SOCKS5; with a user name, the client must authenticate with
// that user and password (RFC 1929), and a wrong pair is refused.
class MicrosocksPeer : public ProxyProcess {
 public:
  MicrosocksPeer();
  MicrosocksPeer(std::string username, std::string password);

  // "socks5h://user:pass@127.0.0.1:PORT": the proxy resolves host names.
  std::string Url() const override;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

 protected:
  std::vector<std::string> PrepareArguments(uint16_t port, const std::string& dir) override;
  const char* Scheme() const override { return "socks5h"; }

 private:
  std::string username_;
  std::string password_;
};

// A port on 127.0.0.1 that is bound (so no other program gets it) but not
// listening, so every connection to it is refused.
class DeadProxy {
 public:
  DeadProxy();
  ~DeadProxy();
  DeadProxy(const DeadProxy&) = delete;
  DeadProxy& operator=(const DeadProxy&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string Url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of the call (0 on failure). The
// port is released before returning, so a racing program may take it.
uint16_t PickFreePort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(uint16_t port);

}  // namespace tktest

// In a gtest test body: skips the test when the peer's program is not
// installed, fails it when the peer does not start.
#define TK_START_PROXY_OR_SKIP(peer)                                            \
  do {                                                                          \
    if (!(peer).BinaryPresent()) GTEST_SKIP() << "proxy program not installed"; \
    ASSERT_TRUE((peer).Start()) << (peer).error() << "\n" << (peer).Log();      \
  } while (0)
