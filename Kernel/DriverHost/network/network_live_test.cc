// Tier-3, as root: real TCP connections in network namespaces the test
// makes become the driver's flow and end reports with their owner and
// payload bytes (on loopback and across a veth link), and isolation
// through NFQUEUE drops what it must and lets through what it must, both
// ways. Skips with the reason where a facility is missing.
#include <signal.h>

#include <array>
#include <optional>
#include <thread>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/network/netns_test_util.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "testing/wait_for.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::TestNetns;

uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

constexpr char kConntrackRules[] =
    "table inet tk {\n"
    "  chain out { type filter hook output priority 0; policy accept; ct state established "
    "accept; }\n"
    "}\n";

class LiveNetworkTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetKernelState();
    ClearInjectedProcesses();
    SetLiveProcessesVisible(true);
    std::string reason;
    if (!ns_.Create(&reason)) GTEST_SKIP() << reason;
  }
  void TearDown() override {
    service_.Disconnect();
    host_.Stop();
    SandboxFixture::TearDown();
  }
  void StartHost(driverhost::HostOptions options, uint32_t isolation = 0) {
    options.run_directory = root_;
    options.network_namespace = ns_.path();
    std::string error;
    const NTSTATUS status = host_.Start(options, &error);
    if (status == STATUS_UNSUCCESSFUL) GTEST_SKIP() << "network feeds: " << error;
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
    ASSERT_EQ(service_.Handshake(), 0);
    wire::PortConnectContext context{};
    context.NetworkEvents = 1;
    context.NetworkOptions = 0x1;
    context.IsolationEnabled = isolation;
    ASSERT_EQ(service_.ConnectPort(host_.PortSocketPath(), context), 0);
  }
  int32_t Send(uint32_t code, const std::vector<uint8_t>& payload = {}) {
    auto buffer = CommandBuffer(code, payload);
    return service_.Command(buffer);
  }
  // The next network report of `pid` of that kind (bounded wait).
  std::optional<wire::NetworkBody> WaitReport(uint32_t pid, uint32_t kind) {
    while (auto message = service_.NextMessage()) {
      if (message->body.size() != sizeof(wire::NetworkBody)) continue;
      wire::NetworkBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      if (body.head.type == wire::ASYNC_NETWORK && body.process_id == pid &&
          body.event_kind == kind) {
        return body;
      }
    }
    return std::nullopt;
  }

  // A client child in `ns_` talking to a server thread in `server_ns`: the
  // child sends `up` bytes, reads `down` bytes, then, when told, reads the
  // server's end of the stream, closes and exits when told. Checks both
  // reports of the child's connection.
  //
  // The server closes first. The received total of the socket's last
  // information counts the peer's FIN once it has come, and an active
  // close whose FIN is acknowledged on its own ends the socket before the
  // peer's FIN arrives, so only a close that follows the peer's can be
  // held to the exact byte.
  void ExchangeAndCheck(const TestNetns& server_ns, const std::string& server_ip,
                        uint32_t expect_local, uint32_t expect_remote) {
    constexpr size_t kUp = 1000, kDown = 3000;
    uint16_t port = 0;
    int listener = -1;
    std::thread server([&] {
      if (!server_ns.Enter()) return;
      listener = tktest::Listen(server_ip, &port);
    });
    server.join();
    ASSERT_GE(listener, 0);
    int close_pipe[2], exit_pipe[2];
    ASSERT_EQ(pipe(close_pipe), 0);
    ASSERT_EQ(pipe(exit_pipe), 0);
    const pid_t child = tktest::ChildIn(ns_, [&] {
      // The listener is the server's: a copy kept here would make this
      // process one of its owners.
      close(listener);
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = tktest::Address(server_ip, port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
      if (!tktest::WriteAll(fd, kUp) || !tktest::ReadAll(fd, kDown)) return 2;
      if (!tktest::AwaitSignal(close_pipe[0])) return 3;
      char end = 0;
      if (read(fd, &end, 1) != 0) return 5;
      close(fd);
      return tktest::AwaitSignal(exit_pipe[0]) ? 0 : 4;
    });
    ASSERT_GT(child, 0);
    std::thread peer([&] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      (void)tktest::ReadAll(fd, kUp);
      (void)tktest::WriteAll(fd, kDown);
      close(fd);
    });
    const auto opened = WaitReport(static_cast<uint32_t>(child), 1);
    tktest::Signal(close_pipe[1]);
    const auto ended = WaitReport(static_cast<uint32_t>(child), 2);
    tktest::Signal(exit_pipe[1]);
    int status = 0;
    waitpid(child, &status, 0);
    peer.join();
    close(listener);
    for (int fd : {close_pipe[0], close_pipe[1], exit_pipe[0], exit_pipe[1]}) close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(opened.has_value()) << "no flow report for the child's connection";
    EXPECT_EQ(opened->protocol, 4u);
    EXPECT_EQ(opened->direction, 2u);
    EXPECT_EQ(opened->remote_port, port);
    uint32_t local = 0, remote = 0;
    std::memcpy(&local, opened->local_address, 4);
    std::memcpy(&remote, opened->remote_address, 4);
    EXPECT_EQ(local, expect_local);
    EXPECT_EQ(remote, expect_remote);
    EXPECT_NE(opened->image_path[0], 0) << "the owner's image is named";
    ASSERT_TRUE(ended.has_value()) << "no end report for the child's connection";
    EXPECT_EQ(ended->bytes_sent, kUp);
    EXPECT_EQ(ended->bytes_received, kDown);
    EXPECT_EQ(ended->local_port, opened->local_port);
  }

  TestNetns ns_;
  driverhost::DriverHost host_;
  tktest::ScriptedService service_;
};

TEST_F(LiveNetworkTest, LoopbackConnectionIsReportedWithItsOwnerAndBytes) {
  ASSERT_TRUE(ns_.Nft(kConntrackRules, root_ + "/rules.nft"));
  driverhost::HostOptions options;
  options.live_network_events = true;
  StartHost(options);
  if (IsSkipped()) return;
  ASSERT_EQ(Send(0x45), 0) << "loopback monitoring";
  ExchangeAndCheck(ns_, "127.0.0.1", Ip(127, 0, 0, 1), Ip(127, 0, 0, 1));
}

TEST_F(LiveNetworkTest, ConnectionAcrossALinkIsReportedWithItsOwnerAndBytes) {
  TestNetns peer;
  std::string reason;
  ASSERT_TRUE(peer.Create(&reason)) << reason;
  ASSERT_TRUE(tktest::LinkNamespaces(ns_, "10.250.0.1", peer, "10.250.0.2"));
  ASSERT_TRUE(ns_.Nft(kConntrackRules, root_ + "/rules.nft"));
  driverhost::HostOptions options;
  options.live_network_events = true;
  StartHost(options);
  if (IsSkipped()) return;
  ExchangeAndCheck(peer, "10.250.0.2", Ip(10, 250, 0, 1), Ip(10, 250, 0, 2));
}

// ---- Isolation ------------------------------------------------------------------

// New IPv4 TCP and UDP connections to and from the link go to queue 0.
constexpr const char* kIsolationRules[] = {
    "iptables -A OUTPUT -p tcp -d 10.250.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
    "iptables -A OUTPUT -p udp -d 10.250.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
    "iptables -A INPUT -p tcp -s 10.250.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
    "iptables -A INPUT -p udp -s 10.250.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
};

class LiveIsolationTest : public LiveNetworkTest {
 protected:
  void SetUp() override {
    LiveNetworkTest::SetUp();
    if (IsSkipped()) return;
    std::string reason;
    ASSERT_TRUE(peer_.Create(&reason)) << reason;
    ASSERT_TRUE(tktest::LinkNamespaces(ns_, "10.250.0.1", peer_, "10.250.0.2"));
    if (!tktest::RunQuiet("command -v iptables")) {
      GTEST_SKIP() << "needs iptables with the NFQUEUE target (scripts/setup.sh installs it)";
    }
    for (const char* rule : kIsolationRules) ASSERT_TRUE(ns_.Exec(rule)) << rule;
    driverhost::HostOptions options;
    options.isolation_queue = 0;
    StartHost(options, /*isolation=*/1);
  }
  void AllowList(const std::vector<std::array<uint64_t, 3>>& entries) {
    ASSERT_EQ(Send(0x23), 0);
    for (const auto& e : entries) {
      const auto payload = tktest::PayloadOf(wire::IsolationAllowEntry{
          static_cast<uint32_t>(e[0]), static_cast<uint32_t>(e[1]), e[2]});
      ASSERT_EQ(Send(0x25, payload), 0);
    }
    ASSERT_EQ(Send(0x24), 0);
  }
  // Waits (bounded) until the queue dropped more than `before` packets.
  bool DropsAbove(uint64_t before) {
    return tktest::WaitFor([&] { return host_.isolation_queue().dropped() > before; },
                           {std::chrono::seconds(30), std::chrono::milliseconds(5)});
  }
  // A child in the isolated namespace that waits for `go`, then connects
  // to ip:port and trades one byte; exits 0 on success.
  pid_t Connector(int go, const std::string& ip, uint16_t port) {
    return tktest::ChildIn(ns_, [go, ip, port] {
      if (!tktest::AwaitSignal(go)) return 3;
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = tktest::Address(ip, port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
      char c = 'x';
      return write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1 ? 0 : 2;
    });
  }
  static bool Exited(pid_t pid, int* code) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    *code = WEXITSTATUS(status);
    return true;
  }

  TestNetns peer_;
};

TEST_F(LiveIsolationTest, OutboundConnectionsOfAllowedProcessesPassAndOthersAreDropped) {
  // An echo server of one byte per connection in the peer namespace.
  uint16_t port = 0;
  int listener = -1;
  std::thread([&] {
    if (peer_.Enter()) listener = tktest::Listen("10.250.0.2", &port);
  }).join();
  ASSERT_GE(listener, 0);
  std::thread echo([&] {
    for (;;) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
      close(fd);
    }
  });
  int go_allowed[2], go_other[2];
  ASSERT_EQ(pipe(go_allowed), 0);
  ASSERT_EQ(pipe(go_other), 0);
  const pid_t allowed = Connector(go_allowed[0], "10.250.0.2", port);
  const pid_t other = Connector(go_other[0], "10.250.0.2", port);
  AllowList({{0, 0, static_cast<uint64_t>(allowed)}});

  tktest::Signal(go_allowed[1]);
  int code = -1;
  ASSERT_TRUE(Exited(allowed, &code));
  EXPECT_EQ(code, 0) << "the allowed process reached its peer";
  EXPECT_GE(host_.isolation_queue().accepted(), 1u);

  const uint64_t dropped = host_.isolation_queue().dropped();
  tktest::Signal(go_other[1]);
  EXPECT_TRUE(DropsAbove(dropped)) << "the other process's connection attempt was not dropped";
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "it must still wait for an answer";
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
  shutdown(listener, SHUT_RDWR);
  close(listener);
  echo.join();
  for (int fd : {go_allowed[0], go_allowed[1], go_other[0], go_other[1]}) close(fd);
}

TEST_F(LiveIsolationTest, InboundConnectionsPassOnlyFromAllowedNetworksAndDnsNeedsTheResolver) {
  // A listener of an ordinary process in the isolated namespace.
  int port_pipe[2], done[2];
  ASSERT_EQ(pipe(port_pipe), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t server = tktest::ChildIn(ns_, [&] {
    uint16_t port = 0;
    const int fd = tktest::Listen("10.250.0.1", &port);
    if (fd < 0 || write(port_pipe[1], &port, 2) != 2) return 1;
    for (;;) {
      const int c = accept(fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });
  tktest::ChildGuard server_guard(server);
  uint16_t port = 0;
  ASSERT_EQ(read(port_pipe[0], &port, 2), 2);
  AllowList({});
  auto connect_from_peer = [&](bool* connected) {
    std::thread([&] {
      *connected = false;
      if (!peer_.Enter()) return;
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in to = tktest::Address("10.250.0.1", port);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLOUT, 0};
      // Bounded: an answered SYN connects at once; a dropped one never
      // does, and the drop is what the caller waits for.
      if (poll(&p, 1, 300) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        *connected = error == 0;
      }
      close(fd);
    }).join();
  };
  const uint64_t dropped = host_.isolation_queue().dropped();
  bool connected = true;
  connect_from_peer(&connected);
  EXPECT_TRUE(DropsAbove(dropped));
  EXPECT_FALSE(connected) << "an inbound connection from outside the allowed networks";
  AllowList({{(10u << 24) | (250u << 16), 0xFFFFFF00u, 0}});
  connect_from_peer(&connected);
  EXPECT_TRUE(connected) << "an inbound connection from an allowed network";

  // DNS: a datagram to port 53 of an ordinary process is dropped; the
  // agent's own goes through.
  AllowList({});
  int dns_fd = -1;
  std::thread([&] {
    if (!peer_.Enter()) return;
    dns_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = tktest::Address("10.250.0.2", 53);
    if (bind(dns_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      close(dns_fd);
      dns_fd = -1;
    }
  }).join();
  ASSERT_GE(dns_fd, 0);
  const uint64_t before_dns = host_.isolation_queue().dropped();
  const pid_t query = tktest::ChildIn(ns_, [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = tktest::Address("10.250.0.2", 53);
    return sendto(fd, "q", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : 1;
  });
  int code = -1;
  ASSERT_TRUE(Exited(query, &code));
  EXPECT_TRUE(DropsAbove(before_dns)) << "DNS of an ordinary process under isolation";
  // The agent's socket stays open until its datagram is judged: the owner
  // of a datagram is found from the socket tables.
  int agent_fd = -1;
  std::thread([&] {
    if (!ns_.Enter()) return;
    agent_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = tktest::Address("10.250.0.2", 53);
    (void)sendto(agent_fd, "agent", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }).join();
  char received[16] = {};
  pollfd p{dns_fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the agent's datagram never arrived";
  ASSERT_EQ(recv(dns_fd, received, sizeof received, 0), 5);
  EXPECT_STREQ(received, "agent") << "the ordinary process's datagram must not arrive first";
  close(agent_fd);
  close(dns_fd);
  for (int fd : {port_pipe[0], port_pipe[1], done[0], done[1]}) close(fd);
}

}  // namespace
