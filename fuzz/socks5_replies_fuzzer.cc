// Fuzz target of the SOCKS5 client of the output transport: what a proxy
// answers. The input is a proxy URL (a length byte, then the text; read as
// the configuration gives it, credentials included), a byte picking the
// address kind of the CONNECT request (IPv4, name or IPv6), then the
// proxy's replies, which a local socket pair delivers before it closes.
// The client runs its steps as a connection does: greeting, authentication
// when the URL names a user, CONNECT. Each step either succeeds or fails
// with its own status, and a step succeeds only when the proxy said enough
// for it (a proxy that closes early never passes for one that agreed).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comms/transports/socks5.h"
#include "fuzz/fuzz_support.h"

namespace {

using Comms::Transport::Socks5Connection;
using tkfuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tkfuzz::Input input(data, size);
  Socks5Connection connection;
  connection.proxyUrl = input.Bytes(input.Byte());
  const NimboStatus parsed = connection.ParseProxyUrl();
  Check(parsed == kStatusSuccess || parsed == kStatusInvalidOrUnsupportedProxyURL);
  const uint8_t kind = input.Byte() % 3;
  const std::string replies = input.Rest();

  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0);
  Check(write(pair[1], replies.data(), replies.size()) == static_cast<ssize_t>(replies.size()));
  Check(shutdown(pair[1], SHUT_WR) == 0);
  connection.socket = pair[0];

  // The least the proxy must have said for each step to pass.
  size_t needed = 2;
  NimboStatus status = connection.Greet(1);
  Check(status == kStatusSuccess || status == kStatusSOCKS5HandshakeFailed);
  if (status == kStatusSuccess) {
    Check(replies.size() >= needed);
    const bool password = connection.authMethod == Socks5Connection::kMethodUserPassword;
    Check(connection.authMethod == Socks5Connection::kMethodNone ||
          (password && !connection.username.empty()));
    status = connection.Authenticate(1);
    Check(status == kStatusSuccess || status == kStatusSOCKS5AuthenticationFailed);
    if (password) needed += 2;
  }
  if (status == kStatusSuccess) {
    Check(replies.size() >= needed);
    static const std::vector<uint8_t> kAddresses[3] = {
        {127, 0, 0, 1},
        {11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'},
        std::vector<uint8_t>(16, 0xfd),
    };
    static const uint8_t kTypes[3] = {Socks5Connection::kAddressIpv4,
                                      Socks5Connection::kAddressName,
                                      Socks5Connection::kAddressIpv6};
    status = connection.RequestConnect(kTypes[kind], kAddresses[kind], 0x5000, 1);
    Check(status == kStatusSuccess || status == kStatusSOCKS5HandshakeFailed);
    if (status == kStatusSuccess) {
      // The reply head, and the bound address of its kind.
      Check(replies.size() >= needed + 4);
      const uint8_t bound = static_cast<uint8_t>(replies[needed + 3]);
      size_t address = 0;
      if (bound == Socks5Connection::kAddressIpv4) address = 6;
      if (bound == Socks5Connection::kAddressIpv6) address = 18;
      if (bound == Socks5Connection::kAddressName) {
        Check(replies.size() >= needed + 5);
        address = 1 + static_cast<uint8_t>(replies[needed + 4]) + 2;
      }
      Check(replies.size() >= needed + 4 + address);
    }
  }
  close(pair[1]);
  return 0;  // the connection closes its end
}
