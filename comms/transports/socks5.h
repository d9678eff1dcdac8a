// Comms::Transport::Socks5Connection: opens the TCP connection of one
// connection attempt of the output transport, either straight to the
// server or through a SOCKS5 proxy (method negotiation, optional user name
// and password authentication, CONNECT). "socks5://" resolves the server's
// name on this machine and tries every address it resolves to through the
// proxy (a new proxy connection per address); "socks5h://" hands the name
// to the proxy. Every network step waits at most the caller's time-out.
// The result is a connected, non-blocking socket, which the caller takes
// with TakeSocket and wraps in an OpenSSL BIO.
//
// The proxy password is never logged; proxy URLs in log lines have their
// credentials masked. The destructor (and Clear) closes the socket and
// overwrites the password before its storage goes.
//
// Used by TcpSocket::Connect, one object per attempt. Thread-safety: none;
// an object belongs to the connecting thread and shares no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

namespace Comms::Transport {

class Socks5Connection {
 public:
  enum ProxyType : uint8_t {
    kProxyDirect = 0,   // no proxy
    kProxySocks5 = 1,   // "socks5://": names resolved here
    kProxySocks5h = 2,  // "socks5h://": names resolved by the proxy
  };
  static constexpr uint8_t kMethodNone = 0x00;
  static constexpr uint8_t kMethodUserPassword = 0x02;
  static constexpr uint8_t kMethodUnset = 0xFF;
  static constexpr uint8_t kAddressIpv4 = 0x01;
  static constexpr uint8_t kAddressName = 0x03;
  static constexpr uint8_t kAddressIpv6 = 0x04;

  Socks5Connection() = default;
  ~Socks5Connection();
  Socks5Connection(const Socks5Connection&) = delete;
  Socks5Connection& operator=(const Socks5Connection&) = delete;

  // Closes the socket (when set), sets it to -1 and empties every text (the
  // password overwritten first).
  void Clear();
  // The connected socket, handed over: the field becomes -1.
  int TakeSocket();

  // Fills proxyType, proxyHost, proxyPort, username and password from
  // proxyUrl. An empty URL is a direct connection. kStatusInvalidOrUnsupportedProxyURL for a URL
  // that does not begin with "socks5h://" or "socks5://" (case matters).
  [[nodiscard]] NimboStatus ParseProxyUrl();

  // Resolves host and port and connects to the first address that answers,
  // waiting at most timeout_seconds for each. 0 with `socket` set; kStatusOpenSSLLibraryCallFailed
  // when the name does not resolve or a socket cannot be made, kStatusTimeoutOccurred when an
  // attempt timed out (also when later ones were refused, provided more
  // than one address was tried), kStatusUnableToConnectToOutputServer refused,
  // kStatusUnexpectedFailure for a wait that signalled nothing.
  [[nodiscard]] NimboStatus ConnectDirect(const std::string& host, const std::string& port,
                                          int timeout_seconds);
  // Through the proxy with local resolution of destinationHost.
  [[nodiscard]] NimboStatus ConnectSocks5(int timeout_seconds);
  // Through the proxy, which resolves destinationHost. kStatusInvalidParameter for a name of 256
  // bytes or more or an empty port, kStatusInvalidInput for a port that is not plain decimal
  // digits, kStatusOverflowDetected for a port above 65535.
  [[nodiscard]] NimboStatus ConnectSocks5h(int timeout_seconds);

  // The protocol steps on the connected proxy socket. Greet and
  // RequestConnect fail with kStatusSOCKS5HandshakeFailed, Authenticate with
  // kStatusSOCKS5AuthenticationFailed (kStatusUnexpectedFailure for a method it cannot do). `port`
  // of RequestConnect is in network byte order.
  [[nodiscard]] NimboStatus Greet(int timeout_seconds);
  [[nodiscard]] NimboStatus Authenticate(int timeout_seconds);
  [[nodiscard]] NimboStatus RequestConnect(uint8_t address_type,
                                           const std::vector<uint8_t>& address, uint16_t port,
                                           int timeout_seconds);

  // Sends every byte: kStatusSendFailure on a socket error, kStatusTimeoutOccurred when the socket
  // stays unwritable for timeout_seconds.
  [[nodiscard]] NimboStatus SendAll(const std::vector<uint8_t>& bytes, int timeout_seconds);
  // Reads until the buffer is full. kStatusTimeoutOccurred when nothing arrives for
  // timeout_seconds, kStatusReceiveFailure on a socket error. When the peer closes the
  // connection first, the result is 0 and the buffer is cut to the bytes
  // that arrived, so callers see a short reply by its size.
  [[nodiscard]] NimboStatus ReceiveExactly(std::vector<uint8_t>& buffer, int timeout_seconds);

  int socket = -1;
  std::string proxyUrl;
  std::string proxyHost;
  std::string proxyPort;
  std::string username;
  std::string password;
  std::string destination;
  std::string destinationHost;
  std::string destinationPort;
  uint8_t proxyType = kProxyDirect;
  uint8_t authMethod = kMethodUnset;

 private:
  void CloseSocket();
};

}  // namespace Comms::Transport
