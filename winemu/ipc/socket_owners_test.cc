// Owners of this process's own sockets, found as the live feeds find any
// process's: a connected socket, a connection not yet accepted (its
// listener's owner), IPv4 on IPv6 sockets, bound UDP sockets, and a port
// nobody has; by the exact sock_diag query and by the socket tables.
#include "winemu/ipc/socket_owners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A listening TCP socket on ip, port 0; gives the port.
int Listen(const std::string& ip, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *port = ntohs(a.sin_port);
  return fd;
}

constexpr uint32_t kLoopback = 0x7f000001;  // host order, as the layers give it

struct Endpoint {
  uint8_t address[16] = {};
  uint16_t port = 0;
};

Endpoint LoopbackAt(uint16_t port) {
  Endpoint e;
  std::memcpy(e.address, &kLoopback, 4);
  e.port = port;
  return e;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

class Closer {
 public:
  explicit Closer(int fd) : fd_(fd) {}
  ~Closer() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(SocketOwners, FindsTheProcessBehindEachKindOfSocket) {
  uint16_t server_port = 0;
  Closer listener(Listen("127.0.0.1", &server_port));
  ASSERT_GE(listener.fd(), 0);

  // A client whose connection the server has not accepted yet.
  Closer client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = Address("127.0.0.1", server_port);
  ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const uint16_t client_port = LocalPort(client.fd());

  // An IPv6 socket connected to an IPv4 address (mapped).
  Closer dual(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(server_port);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
  ASSERT_EQ(connect(dual.fd(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  const uint16_t dual_port = LocalPort(dual.fd());

  Closer udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Address("127.0.0.1", 0);
  ASSERT_EQ(bind(udp.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  const uint16_t udp_port = LocalPort(udp.fd());

  Closer udp6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  const int both = 0;
  ASSERT_EQ(setsockopt(udp6.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both), 0);
  ASSERT_EQ(bind(udp6.fd(), reinterpret_cast<sockaddr*>(&any6), sizeof any6), 0);
  const uint16_t udp6_port = LocalPort(udp6.fd());

  // A port that was just free: nobody owns it.
  uint16_t gone_port = 0;
  { Closer gone(Listen("127.0.0.1", &gone_port)); }

  struct Case {
    const char* name;
    uint8_t protocol;
    Endpoint local;
    Endpoint remote;
    bool found;
  };
  const Case cases[] = {
      {"client side", 6, LoopbackAt(client_port), LoopbackAt(server_port), true},
      {"server side before accept", 6, LoopbackAt(server_port), LoopbackAt(client_port), true},
      {"IPv4 on an IPv6 socket", 6, LoopbackAt(dual_port), LoopbackAt(server_port), true},
      {"bound UDP socket", 17, LoopbackAt(udp_port), Endpoint{}, true},
      {"UDP datagram to it", 17, LoopbackAt(udp_port), LoopbackAt(40000), true},
      {"IPv4 datagram to an IPv6 socket", 17, LoopbackAt(udp6_port), LoopbackAt(40000), true},
      {"closed TCP port", 6, LoopbackAt(gone_port), LoopbackAt(40000), false},
  };
  for (const bool use_diag : {true, false}) {
    winemu::SocketOwners owners(use_diag);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (use_diag ? " (sock_diag)" : " (tables)"));
      uint32_t pid = 0;
      EXPECT_EQ(owners.Find(c.protocol, false, c.local.address, c.local.port, c.remote.address,
                            c.remote.port, &pid),
                c.found);
      if (c.found) {
        EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
      }
    }
  }
}

}  // namespace
