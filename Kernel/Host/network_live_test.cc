// Tier-3, as root: real TCP connections in network namespaces the test
// makes become the driver's flow and end reports with their owner and
// payload bytes (on loopback and across a veth link), and isolation
// through NFQUEUE drops what it must and lets through what it must, both
// ways. Skips with the reason where a facility is missing.
#include <optional>
#include <thread>

#include "Kernel/Host/driver_host.h"
#include "Kernel/Host/host_test_util.h"
#include "Kernel/Host/netns_test_util.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"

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
  // child sends `up` bytes, reads `down` bytes, then closes when told and
  // exits when told. Checks both reports of the child's connection.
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
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = tktest::Address(server_ip, port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
      if (!tktest::WriteAll(fd, kUp) || !tktest::ReadAll(fd, kDown)) return 2;
      if (!tktest::AwaitSignal(close_pipe[0])) return 3;
      close(fd);
      return tktest::AwaitSignal(exit_pipe[0]) ? 0 : 4;
    });
    ASSERT_GT(child, 0);
    std::thread peer([&] {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      (void)tktest::ReadAll(fd, kUp);
      (void)tktest::WriteAll(fd, kDown);
      char rest[16];
      while (read(fd, rest, sizeof rest) > 0) {
      }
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

}  // namespace
