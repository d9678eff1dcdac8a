/*
 * Opens a TCP connection to a destination, either directly or through a SOCKS5 proxy.
 * ParseProxyUrl splits the proxy URL into the members that the connect methods read, so it has to
 * run before them. Both proxy paths reach the proxy through ConnectDirect, then run Greet,
 * Authenticate and RequestConnect in that order on the shared socket member. Those steps exchange
 * their bytes through SendAll and ReceiveExactly, which wait on a non-blocking socket. The
 * connected socket belongs to the object until TakeSocket hands it over; otherwise the destructor
 * closes it.
 */
#include "comms/transports/socks5.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstring>

#include "core/logging/logging.h"
#include "document/addresses/address_text.h"
#include "document/text/number_parsing.h"
#include "foundation/http/proxy.h"
#include "winemu/ipc/winsock.h"

namespace Comms::Transport {

namespace {

constexpr const char* kSocks5hScheme = "socks5h://";
constexpr const char* kSocks5Scheme = "socks5://";
// Used when the proxy URL names no port; 1080 is the registered SOCKS port.
constexpr const char* kDefaultProxyPort = "1080";

// Hands the status back unchanged, so a return statement can trace a failure and return it in one
// expression.
NimboStatus Traced(NimboStatus status) {
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Zero and negative timeouts both become 0; 5 becomes 5000. The cast comes before the
// multiplication, so a large number of seconds can't overflow int.
uint64_t TimeoutMs(int timeout_seconds) {
  return timeout_seconds <= 0 ? 0 : static_cast<uint64_t>(timeout_seconds) * 1000;
}

// The socket errors OpenSSL treats as "not yet": the connect goes on.
bool ConnectInProgress(int wsa_error) {
  return wsa_error == winemu::WSAEWOULDBLOCK || wsa_error == winemu::WSAEINTR ||
         wsa_error == winemu::WSAEINPROGRESS || wsa_error == winemu::WSAEALREADY;
}

// The bytes are overwritten before clear(), because clear() only resets the length and would leave
// the secret in the buffer. OPENSSL_cleanse is used since a plain memset ahead of a clear may be
// optimized away.
void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void Wipe(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// An address entry may carry protocol 0, meaning unspecified; the protocol is then derived from
// the socket type, so a stream entry gives TCP. Any other socket type keeps 0, which leaves the
// choice to the system.
int ProtocolOf(const BIO_ADDRINFO* info) {
  const int protocol = BIO_ADDRINFO_protocol(info);
  if (protocol != 0) return protocol;
  switch (BIO_ADDRINFO_socktype(info)) {
    case SOCK_STREAM:
      return IPPROTO_TCP;
    case SOCK_DGRAM:
      return IPPROTO_UDP;
    default:
      return 0;
  }
}

}  // namespace

Socks5Connection::~Socks5Connection() { Clear(); }

// Can be called repeatedly: the member goes back to -1, so a descriptor is closed once and a
// number the system has since reused is not closed by mistake.
void Socks5Connection::CloseSocket() {
  if (socket >= 0) (void)winemu::closesocket(socket);
  socket = -1;
}

void Socks5Connection::Clear() {
  CloseSocket();
  proxyUrl.clear();
  proxyHost.clear();
  proxyPort.clear();
  Wipe(username);
  Wipe(password);
  destination.clear();
  destinationHost.clear();
  destinationPort.clear();
}

// Passes ownership to the caller, who must close the descriptor. With the member at -1, neither
// Clear nor the destructor touches it any more. Returns -1 when nothing is connected.
int Socks5Connection::TakeSocket() {
  const int taken = socket;
  socket = -1;
  return taken;
}

NimboStatus Socks5Connection::ParseProxyUrl() {
  if (proxyUrl.empty()) {
    proxyType = kProxyDirect;
    return kStatusSuccess;
  }
  std::string rest;
  // rfind with position 0 can match only at the start, so this is a prefix test. The two schemes
  // can't be confused, as they differ right after "socks5".
  if (proxyUrl.rfind(kSocks5hScheme, 0) == 0) {
    proxyType = kProxySocks5h;
    rest = proxyUrl.substr(std::strlen(kSocks5hScheme));
  } else if (proxyUrl.rfind(kSocks5Scheme, 0) == 0) {
    proxyType = kProxySocks5;
    rest = proxyUrl.substr(std::strlen(kSocks5Scheme));
  } else {
    // The URL may hold a user name and password, so it is masked before it is logged.
    TK_LOG(kLogError, "Provided proxy URL is not a valid SOCKS5 proxy URL: %s",
           Proxy::MaskCredentials(proxyUrl).c_str());
    return Traced(kStatusInvalidOrUnsupportedProxyURL);
  }
  const size_t at = rest.find('@');
  if (at != std::string::npos) {
    // A view into rest, not a copy: the credentials must be assigned to the members before rest is
    // overwritten and shortened below.
    const std::string_view user_part(rest.data(), at);
    const size_t colon = user_part.find(':');
    if (colon == std::string_view::npos) {
      username.assign(user_part);
      Wipe(password);
    } else {
      // The first colon separates the two, so a password may itself contain colons: "bob:a:b"
      // gives the password "a:b".
      username.assign(user_part.substr(0, colon));
      password.assign(user_part.substr(colon + 1));
    }
    // Removes the credentials from this temporary copy before the erase moves the host part over
    // them.
    OPENSSL_cleanse(rest.data(), at);
    rest.erase(0, at + 1);
  }
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) {
    proxyHost = rest;
    proxyPort = kDefaultProxyPort;
  } else {
    proxyHost = rest.substr(0, colon);
    proxyPort = rest.substr(colon + 1);
  }
  return kStatusSuccess;
}

// Tries each address the name resolves to, in order, until one connects, and leaves that socket in
// the member. The timeout applies to each address separately, so with three unresponsive addresses
// and 5 seconds the call may take about 15 seconds.
NimboStatus Socks5Connection::ConnectDirect(const std::string& host, const std::string& port,
                                            int timeout_seconds) {
  winemu::WsaStartup();
  // Drops a socket left by an earlier attempt; ConnectSocks5 gets here once per destination
  // address, and overwriting the member would leak the descriptor.
  CloseSocket();
  BIO_ADDRINFO* list = nullptr;
  if (!BIO_lookup_ex(host.c_str(), port.c_str(), BIO_LOOKUP_CLIENT, AF_UNSPEC, SOCK_STREAM, 0,
                     &list)) {
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  NimboStatus status = kStatusOpenSSLLibraryCallFailed;
  size_t attempts = 0;
  bool timed_out = false;
  for (const BIO_ADDRINFO* info = list; info != nullptr; info = BIO_ADDRINFO_next(info)) {
    ++attempts;
    const int fd =
        BIO_socket(BIO_ADDRINFO_family(info), BIO_ADDRINFO_socktype(info), ProtocolOf(info), 0);
    if (fd == winemu::INVALID_SOCKET) {
      status = kStatusOpenSSLLibraryCallFailed;
      TK_LOG(kLogDebug, "Connecting to server at %s:%s encountered an error, can't create socket",
             host.c_str(), port.c_str());
      continue;
    }
    // Stored at once so that CloseSocket releases it on every failing path below.
    socket = fd;
    bool stop = false;
    // Non-blocking, so the connect may still be pending on return and is then awaited with select.
    // The socket stays in this mode, which is why SendAll and ReceiveExactly wait for readiness
    // themselves.
    const int connected = BIO_connect(fd, BIO_ADDRINFO_address(info),
                                      BIO_SOCK_KEEPALIVE | BIO_SOCK_NONBLOCK | BIO_SOCK_NODELAY);
    if (connected > 0) {
      status = kStatusSuccess;
      break;
    }
    // Read straight after the connect, before another socket call can replace the error.
    const int error = winemu::WSAGetLastError();
    if (ConnectInProgress(error)) {
      winemu::SocketWait wait;
      wait.write = true;
      wait.except = true;
      const int ready = winemu::select(fd, wait, TimeoutMs(timeout_seconds));
      if (ready == winemu::SOCKET_ERROR) {
        status = kStatusOpenSSLLibraryCallFailed;
      } else if (ready == 0) {
        status = kStatusTimeoutOccurred;
        timed_out = true;
      } else if (wait.writable) {
        status = kStatusSuccess;
        break;
      } else if (wait.exception) {
        status = kStatusOpenSSLLibraryCallFailed;
      } else {
        // The wait reported the socket ready but set neither flag. This is unexpected rather than
        // a trait of one address, so the remaining addresses are not tried.
        status = kStatusUnexpectedFailure;
        stop = true;
      }
    } else {
      status =
          connected == 0 ? kStatusUnableToConnectToOutputServer : kStatusOpenSSLLibraryCallFailed;
    }
    TK_LOG(kLogDebug, "Connecting to server at %s:%s encountered an error %u", host.c_str(),
           port.c_str(), static_cast<unsigned>(winemu::WSAGetLastError()));
    CloseSocket();
    if (stop) break;
  }
  BIO_ADDRINFO_free(list);
  if (status != kStatusSuccess) {
    CloseSocket();
    // A timeout on any address outranks the error of a later one: if the first address times out
    // and the second is refused, the caller sees the timeout.
    if (timed_out && attempts > 1) status = kStatusTimeoutOccurred;
  }
  return Traced(status);
}

// Resolves the destination on this machine and sends the proxy a numeric address. Each candidate
// address gets a fresh proxy connection with its own greeting and login. The result is that of the
// last address tried.
NimboStatus Socks5Connection::ConnectSocks5(int timeout_seconds) {
  winemu::WsaStartup();
  BIO_ADDRINFO* list = nullptr;
  if (!BIO_lookup_ex(destinationHost.c_str(), destinationPort.c_str(), BIO_LOOKUP_CLIENT, AF_UNSPEC,
                     SOCK_STREAM, 0, &list)) {
    return Traced(kStatusOpenSSLLibraryCallFailed);
  }
  NimboStatus status = kStatusOpenSSLLibraryCallFailed;
  for (const BIO_ADDRINFO* info = list; info != nullptr; info = BIO_ADDRINFO_next(info)) {
    const BIO_ADDR* address = BIO_ADDRINFO_address(info);
    const int family = BIO_ADDRINFO_family(info);
    uint8_t type = 0;
    // Sixteen bytes hold the largest supported address, IPv6. The first BIO_ADDR_rawaddress call
    // asks only for the length, so it can be checked before the second call copies into the
    // buffer; resize then trims it to 4 bytes for IPv4.
    std::vector<uint8_t> bytes(16);
    size_t length = 0;
    if ((family != AF_INET6 && family != AF_INET) ||
        BIO_ADDR_rawaddress(address, nullptr, &length) != 1 || length > bytes.size() ||
        BIO_ADDR_rawaddress(address, bytes.data(), &length) != 1) {
      TK_LOG(kLogDebug,
             "Connecting to server at %s:%s encountered an error, unsupported address family",
             destinationHost.c_str(), destinationPort.c_str());
      status = kStatusOpenSSLLibraryCallFailed;
      continue;
    }
    bytes.resize(length);
    type = family == AF_INET6 ? kAddressIpv6 : kAddressIpv4;
    // Already in network byte order, as the address stores it.
    const uint16_t port = BIO_ADDR_rawport(address);
    status = ConnectDirect(proxyHost, proxyPort, timeout_seconds);
    if (status == kStatusSuccess) status = Greet(timeout_seconds);
    if (status == kStatusSuccess) status = Authenticate(timeout_seconds);
    // Failing to reach, greet or log in to the proxy doesn't depend on the destination address, so
    // trying the next one is pointless. Only a failed connect request moves on to it.
    if (status != kStatusSuccess) break;
    status = RequestConnect(type, bytes, port, timeout_seconds);
    if (status == kStatusSuccess) break;
    CloseSocket();
  }
  BIO_ADDRINFO_free(list);
  return Traced(status);
}

// Sends the destination name to the proxy unresolved, so the lookup happens there and no local DNS
// query is made for it.
NimboStatus Socks5Connection::ConnectSocks5h(int timeout_seconds) {
  NimboStatus status = ConnectDirect(proxyHost, proxyPort, timeout_seconds);
  if (status != kStatusSuccess) return Traced(status);
  // The name is preceded by a single length byte, so 255 is the longest that fits. "example.org"
  // is sent as the byte 11 followed by its 11 characters.
  if (destinationHost.size() >= 256) {
    TK_LOG(kLogError, "Destination host name is too long");
    return Traced(kStatusInvalidParameter);
  }
  std::vector<uint8_t> address;
  address.push_back(static_cast<uint8_t>(destinationHost.size()));
  address.insert(address.end(), destinationHost.begin(), destinationHost.end());
  uint32_t port = 0;
  if (destinationPort.empty()) return Traced(kStatusInvalidParameter);
  status = String::ParseU32(destinationPort.data(), destinationPort.size(), &port);
  if (status != kStatusSuccess) return Traced(status);
  // Checked before the cast to 16 bits, which would otherwise turn 70000 into port 4464.
  if (port > 65535) return Traced(kStatusOverflowDetected);
  status = Greet(timeout_seconds);
  if (status == kStatusSuccess) status = Authenticate(timeout_seconds);
  if (status == kStatusSuccess) {
    status =
        RequestConnect(kAddressName, address, htons(static_cast<uint16_t>(port)), timeout_seconds);
  }
  return Traced(status);
}

// Offers the authentication methods and stores the proxy's choice in authMethod, which
// Authenticate reads; it must therefore run first on every new connection.
NimboStatus Socks5Connection::Greet(int timeout_seconds) {
  std::vector<uint8_t> greeting = {0x05, 0x01, kMethodNone};
  // The second byte counts the methods that follow, so it has to grow together with the list. User
  // name and password are offered only when there is a user name.
  if (!username.empty()) {
    greeting[1] = 0x02;
    greeting.push_back(kMethodUserPassword);
  }
  NimboStatus status = SendAll(greeting, timeout_seconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, send error: %s", NimboStatusToString(status));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  std::vector<uint8_t> reply(2);
  status = ReceiveExactly(reply, timeout_seconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, receive error: %s", NimboStatusToString(status));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  if (reply.size() < 2) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, expected 2 bytes, received %zu", reply.size());
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  if (reply[0] != 0x05) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, expected version %d, received %d", 5,
           static_cast<int>(reply[0]));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  bool offered = false;
  // Starts at 2 to skip the version and the count. The proxy must pick a method that was offered;
  // its refusal value 0xFF is not in the list and so fails here too.
  for (size_t i = 2; i < greeting.size(); ++i) offered = offered || greeting[i] == reply[1];
  if (!offered) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, no acceptable auth methods (%d)",
           static_cast<int>(reply[1]));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  authMethod = reply[1];
  return kStatusSuccess;
}

// Runs the user name and password exchange if the proxy chose it, and does nothing if no
// authentication is needed.
NimboStatus Socks5Connection::Authenticate(int timeout_seconds) {
  if (authMethod == kMethodNone) return kStatusSuccess;
  if (authMethod != kMethodUserPassword) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, unimplemented auth method (%d)",
           static_cast<int>(authMethod));
    return Traced(kStatusUnexpectedFailure);
  }
  // Both lengths travel as one byte each, so a longer value would be cut to a wrong length and
  // shift the rest of the message.
  if (username.size() >= 256) {
    TK_LOG(kLogError, "Socks5 proxy username is too long");
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  if (password.size() >= 256) {
    TK_LOG(kLogError, "Socks5 password is too long");
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  std::vector<uint8_t> request;
  // Reserving the full size keeps the vector from reallocating, which would leave partial copies
  // of the credentials in freed memory that Wipe can't reach. User "ab" with password "xyz" takes
  // 3 + 2 + 3 = 8 bytes: the version, two lengths and the text.
  request.reserve(3 + username.size() + password.size());
  request.push_back(0x01);
  request.push_back(static_cast<uint8_t>(username.size()));
  request.insert(request.end(), username.begin(), username.end());
  request.push_back(static_cast<uint8_t>(password.size()));
  request.insert(request.end(), password.begin(), password.end());
  NimboStatus status = SendAll(request, timeout_seconds);
  Wipe(request);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, send error: %s", NimboStatusToString(status));
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  std::vector<uint8_t> reply(2);
  status = ReceiveExactly(reply, timeout_seconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, receive error: %s",
           NimboStatusToString(status));
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  if (reply.size() < 2) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, expected 2 bytes, received %zu", reply.size());
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  // This exchange has its own version number, 1, distinct from the 5 of the surrounding protocol.
  if (reply[0] != 0x01) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, expected version %d, received %d", 1,
           static_cast<int>(reply[0]));
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  if (reply[1] != 0) {
    TK_LOG(kLogDebug, "SOCKS5 authentication failed, received status %d",
           static_cast<int>(reply[1]));
    return Traced(kStatusSOCKS5AuthenticationFailed);
  }
  return kStatusSuccess;
}

// Asks the proxy to connect to the destination and reads its whole answer. The address must
// already be in wire form, with the length byte in front for a name, and the port in network byte
// order.
NimboStatus Socks5Connection::RequestConnect(uint8_t address_type,
                                             const std::vector<uint8_t>& address, uint16_t port,
                                             int timeout_seconds) {
  std::vector<uint8_t> request;
  request.reserve(6 + address.size());
  for (uint8_t byte : {uint8_t{0x05}, uint8_t{0x01}, uint8_t{0x00}, address_type}) {
    request.push_back(byte);
  }
  for (uint8_t byte : address) request.push_back(byte);
  // Copied in memory order, without shifting, because the port is already in network order: 443
  // goes out as 0x01 0xBB.
  const auto* port_bytes = reinterpret_cast<const uint8_t*>(&port);
  request.push_back(port_bytes[0]);
  request.push_back(port_bytes[1]);
  NimboStatus status = SendAll(request, timeout_seconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 connect failed, send error: %s", NimboStatusToString(status));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  // The fixed start of the answer: version, result, a reserved byte and the address type. The type
  // decides how many bytes follow, so they can't be read in the same step.
  std::vector<uint8_t> reply(4);
  status = ReceiveExactly(reply, timeout_seconds);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "SOCKS5 connect failed, receive error: %s", NimboStatusToString(status));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  if (reply.size() < 4) {
    TK_LOG(kLogDebug, "SOCKS5 connect failed, expected at least 4 bytes, received %zu",
           reply.size());
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  if (reply[0] != 0x05) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, expected version %d, received %d", 5,
           static_cast<int>(reply[0]));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  if (reply[1] != 0) {
    TK_LOG(kLogDebug, "SOCKS5 handshake failed, expected reply %d, received %d", 0,
           static_cast<int>(reply[1]));
    return Traced(kStatusSOCKS5HandshakeFailed);
  }
  // A connection that ends inside the bound address cuts the buffer short;
  // that is reported like a failed read.
  const char* closed = NimboStatusToString(kStatusUnableToConnectToOutputServer);
  // The bound address is only logged, yet it must be consumed exactly: bytes left on the socket
  // would look like the first data from the destination.
  const uint8_t bound_type = reply[3];
  if (bound_type == kAddressIpv4 || bound_type == kAddressIpv6) {
    // The address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6.
    const size_t want = bound_type == kAddressIpv4 ? 6 : 18;
    std::vector<uint8_t> bound(want);
    status = ReceiveExactly(bound, timeout_seconds);
    if (status != kStatusSuccess || bound.size() < want) {
      TK_LOG(kLogDebug, "SOCKS5 connect failed, receive BND.ADDR:PORT error: %s",
             status != kStatusSuccess ? NimboStatusToString(status) : closed);
      return Traced(kStatusSOCKS5HandshakeFailed);
    }
    char text[65] = {};
    const bool ipv4 = bound_type == kAddressIpv4;
    // The port is the last two bytes, high byte first: 0x1F 0x90 gives 8080.
    const int bound_port = (bound[want - 2] << 8) | bound[want - 1];
    uint32_t address = 0;
    if (ipv4) std::memcpy(&address, bound.data(), sizeof address);
    const NimboStatus decoded = ipv4 ? StringLib::Ipv4ToText(address, text, sizeof text)
                                     : StringLib::Ipv6ToText(bound.data(), text, sizeof text);
    // The proxy has already accepted the connection, so an address that can't be turned into text
    // changes only the log line.
    if (decoded != kStatusSuccess) {
      if (ipv4) {
        TK_LOG(kLogDebug, "SOCKS5 connect succeeded, ipv4 address decode failed");
      } else {
        TK_LOG(kLogDebug, "SOCKS5 connect succeeded, ipv6 address decode failed");
      }
    } else {
      TK_LOG(kLogDebug, "SOCKS5 connect succeeded, bound to address: %s:%d", text, bound_port);
    }
  } else if (bound_type == kAddressName) {
    std::vector<uint8_t> length(1);
    status = ReceiveExactly(length, timeout_seconds);
    if (status != kStatusSuccess || length.empty()) {
      TK_LOG(kLogDebug, "SOCKS5 bind to domain name reply, receive domain name length error: %s",
             status != kStatusSuccess ? NimboStatusToString(status) : closed);
      return Traced(kStatusSOCKS5HandshakeFailed);
    }
    // The length byte covers the name alone; the two port bytes come on top, so a name of 11
    // characters needs 13 bytes.
    const size_t want = static_cast<size_t>(length[0]) + 2;
    std::vector<uint8_t> bound(want);
    status = ReceiveExactly(bound, timeout_seconds);
    if (status != kStatusSuccess || bound.size() < want) {
      TK_LOG(kLogDebug, "SOCKS5 bind to domain name reply, receive BND.ADDR:PORT error: %s",
             status != kStatusSuccess ? NimboStatusToString(status) : closed);
      return Traced(kStatusSOCKS5HandshakeFailed);
    }
    // The name has no terminating null, so the precision limits the output to its length.
    TK_LOG(kLogDebug, "SOCKS5 connect succeeded, bound address: %.*s:%d",
           static_cast<int>(length[0]), reinterpret_cast<const char*>(bound.data()),
           (bound[want - 2] << 8) | bound[want - 1]);
  }
  return kStatusSuccess;
}

// Sends the whole buffer, continuing after partial sends. It waits only once the socket reports
// that it would block, and each wait gets the full timeout, so the timeout doesn't bound the call
// as a whole.
NimboStatus Socks5Connection::SendAll(const std::vector<uint8_t>& bytes, int timeout_seconds) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int n = winemu::send(socket, bytes.data() + done, bytes.size() - done);
    if (n != winemu::SOCKET_ERROR) {
      done += static_cast<size_t>(n);
      continue;
    }
    const int error = winemu::WSAGetLastError();
    if (error != winemu::WSAEWOULDBLOCK) {
      TK_LOG(kLogDebug, "send failed: %d", error);
      return Traced(kStatusSendFailure);
    }
    winemu::SocketWait wait;
    wait.write = true;
    const int ready = winemu::select(socket, wait, TimeoutMs(timeout_seconds));
    if (ready == winemu::SOCKET_ERROR) return Traced(kStatusSendFailure);
    if (ready == 0) return Traced(kStatusTimeoutOccurred);
  }
  return kStatusSuccess;
}

// Fills the buffer to the size the caller gave it. If the peer closes first, the buffer is cut to
// what arrived and the call still succeeds, so callers must check the size as well as the status.
// The timeout restarts for each wait.
NimboStatus Socks5Connection::ReceiveExactly(std::vector<uint8_t>& buffer, int timeout_seconds) {
  size_t done = 0;
  while (done < buffer.size()) {
    winemu::SocketWait wait;
    wait.read = true;
    const int ready = winemu::select(socket, wait, TimeoutMs(timeout_seconds));
    if (ready == winemu::SOCKET_ERROR) return Traced(kStatusReceiveFailure);
    if (ready == 0) return Traced(kStatusTimeoutOccurred);
    const int n = winemu::recv(socket, buffer.data() + done, buffer.size() - done);
    if (n == winemu::SOCKET_ERROR) {
      const int error = winemu::WSAGetLastError();
      // Readiness can turn out to be stale by the time of the read; this is no error, so it waits
      // again.
      if (error == winemu::WSAEWOULDBLOCK) continue;
      TK_LOG(kLogDebug, "recv failed: %d", error);
      return Traced(kStatusReceiveFailure);
    }
    if (n == 0) {
      // The new size is how callers learn of the early close: with 4 bytes wanted and 1 received,
      // the size becomes 1.
      buffer.resize(done);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return kStatusSuccess;
}

}  // namespace Comms::Transport
