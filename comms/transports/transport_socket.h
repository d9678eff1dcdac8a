// Comms::Transport: the byte transport under the log-pipeline output. A
// socket object connects to one server address ("host:port" or
// "[IPv6]:port"), directly or through the SOCKS5 proxy the process-wide
// proxy configuration names for outputs, and then moves bytes through a
// non-blocking OpenSSL BIO. TcpSocket is the plain connection; SslSocket
// (transport_ssl_socket.h) runs TLS over the same connection. Waits on the
// non-blocking BIO go through IoWaitHelperForNonblockingBIO (30 seconds of
// the installed clock per wait). MakeSocket is the factory of the output
// clients.
//
// Every send, receive and handshake loop checks the global stop object
// before each attempt and ends with kStatusShuttingDown once it is set. Statuses and log
// lines are listed beside each operation; ReportIoStatus records the
// calling thread's OpenSSL error text as the socket's last error text.
//
// Thread-safety: a socket belongs to one thread at a time (the output
// client's sender) and has no lock. Connect reads and advances the
// process-wide proxy choice under the proxy configuration's own lock.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "foundation/http/tls_config.h"

namespace Comms::Transport {

// Where a socket connects and how.
struct SocketSettings {
  // "host:port" or "[IPv6 address]:port".
  std::string address;
  // The output's TLS settings; `enabled` selects the TLS socket.
  TlsConfig tls;
};

// The record the socket factory takes: the server's "host:port" and the
// TLS settings, both copied.
struct Vodazere {
  std::string host;
  TlsConfig tls;
};

class SocketIface {
 public:
  virtual ~SocketIface() = default;
  // The OpenSSL error text recorded by the last status report (may be
  // empty).
  virtual std::string LastErrorText() = 0;
  // 1 plain TCP, 2 TLS.
  virtual int Kind() = 0;
  virtual bool IsConnected() = 0;
  // Drops any previous connection and connects; each TCP connect attempt
  // and each SOCKS5 step waits at most timeout_seconds. 0 connected, or a
  // status with no connection.
  virtual NimboStatus Connect(int timeout_seconds) = 0;
  // Sends all `length` bytes or fails; *sent counts the bytes accepted so
  // far. kStatusInvalidParameter for length 0, kStatusNotConnected when not connected.
  virtual NimboStatus Send(const uint8_t* data, size_t length, size_t* sent) = 0;
  // Returns after the first read that delivered at least one byte (it does
  // not fill the buffer). kStatusTimeoutOccurred after 30 seconds without data,
  // kStatusUnableToConnectToOutputServer when the peer closed the connection,
  // kStatusInvalidOrUnpermittedStateEncountered when not connected.
  virtual NimboStatus Receive(uint8_t* buffer, size_t capacity, size_t* received) = 0;
  // Releases the connection; safe when not connected.
  virtual void Close() = 0;
};

// What IoWaitHelperForNonblockingBIO::Wait waits for.
enum BioWaitKind : int {
  kBioWaitTlsHandshake = 0,
  kBioWaitTlsRead = 1,
  kBioWaitTlsWrite = 2,
  kBioWaitPlainRead = 3,
  kBioWaitPlainWrite = 4,
};

class IoWaitHelperForNonblockingBIO {
 public:
  static constexpr uint64_t kWaitMs = 30000;
  // Called after a BIO operation returned result <= 0: waits (at most 30
  // seconds) until the descriptor is ready for what the operation needs.
  // 0 means retry the operation. kStatusInvalidParameter null bio; kStatusShuttingDown stop
  // requested; kStatusUnexpectedFailure a TLS kind without an SSL object;
  // kStatusOpenSSLLibrarySystemCallFailed a system-call failure inside TLS,
  // kStatusUnableToConnectToOutputServer the peer closed the connection (TLS close or plain end of
  // file), kStatusOpenSSLLibraryCallFailed any other failure; kStatusTimeoutOccurred when the wait
  // ran out.
  static NimboStatus Wait(BIO* bio, BioWaitKind kind, int result);
};

class TcpSocket : public SocketIface {
 public:
  explicit TcpSocket(SocketSettings settings);
  ~TcpSocket() override;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  std::string LastErrorText() override { return lastErrorText_; }
  int Kind() override { return 1; }
  bool IsConnected() override { return Bio() != nullptr; }
  // kStatusInvalidConfiguration (and "Socket address is empty") for an empty address; the proxy
  // and SOCKS5 statuses of the attempts (the last attempt's);
  // kStatusFailureInAnExternalSoftwareComponent when a proxy attempt gave no socket;
  // kStatusOpenSSLLibraryCallFailed when the BIO cannot be made.
  NimboStatus Connect(int timeout_seconds) override;
  NimboStatus Send(const uint8_t* data, size_t length, size_t* sent) override;
  NimboStatus Receive(uint8_t* buffer, size_t capacity, size_t* received) override;
  void Close() override;

  BIO* Bio() { return bio_; }
  void InvalidateBio();
  // Takes `bio` as the head of the chain (the old head is not freed).
  void SetBio(BIO* bio);
  void SetLastErrorText(const std::string& text) { lastErrorText_ = text; }
  void ClearLastErrorText() { lastErrorText_.clear(); }
  // kStatusInvalidConfiguration for an empty address.
  virtual NimboStatus Validate();
  const SocketSettings& Settings() const { return settings_; }

  // Records the calling thread's OpenSSL error text as the last error text
  // and logs the outcome of `action` ("Attempt to connect to", ...) at
  // error level; returns status unchanged.
  NimboStatus ReportIoStatus(NimboStatus status, const std::string& action);

 protected:
  // The send and receive loops, shared with the TLS socket.
  NimboStatus SendWith(const uint8_t* data, size_t length, size_t* sent, BioWaitKind kind,
                       const char* trace_name);
  NimboStatus ReceiveWith(uint8_t* buffer, size_t capacity, size_t* received, BioWaitKind kind,
                          const char* trace_name);

  SocketSettings settings_;

 private:
  BIO* bio_ = nullptr;
  std::string lastErrorText_;
};

// A new, unconnected socket for the endpoint: an SslSocket when its TLS
// settings are enabled, else a TcpSocket.
std::shared_ptr<SocketIface> MakeSocket(const Vodazere& endpoint);

}  // namespace Comms::Transport
