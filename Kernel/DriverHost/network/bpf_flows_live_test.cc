// Tier-2, live as root, with the host's eBPF feeds in this machine's own
// network namespace: a loopback connection between two child processes
// that ends at once, shorter than one drain of the feed, gives each end its
// opening and its end, with the bytes each end sent. The socket closes come
// straight from the kernel while the connect and the accept wait in the
// feed's ring buffer; a close must not find its connection missing. Skips
// where the eBPF feeds or their accept tracepoints cannot load here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <utility>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/network/netns_test_util.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace {

using namespace kernelemu;

class BpfFlowsLiveTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
    kernelemu::SetLiveProcessesVisible(true);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_network_events = true;
    options.live_bpf_events = true;
    std::string error;
    const NTSTATUS started = host_.Start(options, &error);
    if (started == STATUS_UNSUCCESSFUL) GTEST_SKIP() << "network feeds: " << error;
    ASSERT_EQ(started, STATUS_SUCCESS) << error;
    if (!host_.bpf_feed().running() || !host_.bpf_feed().accepts_watched()) {
      GTEST_SKIP() << "the eBPF flows do not load here: " << host_.live_feed_note();
    }
    wire::PortConnectContext context{};
    context.NetworkEvents = 1;
    context.NetworkOptions = 0x1;
    ConnectService(context);
    auto loopback = tktest::CommandBuffer(0x45);
    ASSERT_EQ(service_.Command(loopback), 0) << "loopback monitoring";
  }
};

// Each end closes as soon as its bytes are through, to a listener on
// 127.0.0.1 (both ends on that address) and on 127.0.2.1 (the connecting
// end on 127.0.0.1, the address the host gives a connect to 127.0.0.0/8).
class BpfFlowsLiveAddressTest : public BpfFlowsLiveTest,
                                public testing::WithParamInterface<const char*> {};

INSTANTIATE_TEST_SUITE_P(Loopback, BpfFlowsLiveAddressTest,
                         testing::Values("127.0.0.1", "127.0.2.1"));

TEST_P(BpfFlowsLiveAddressTest, AConnectionShorterThanADrainEndsOnBothSides) {
  constexpr size_t kUp = 700, kDown = 300;
  const std::string address = GetParam();
  uint16_t port = 0;
  const int listener = tktest::Listen(address, &port);
  ASSERT_GE(listener, 0);
  int exit_pipe[2];
  ASSERT_EQ(pipe2(exit_pipe, O_CLOEXEC), 0);
  // The children stay until the reports are in, so that their images are
  // still there to name; each end closes as soon as its bytes are through.
  const pid_t server = fork();
  if (server == 0) {
    close(exit_pipe[1]);
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0 || !tktest::ReadAll(fd, kUp) || !tktest::WriteAll(fd, kDown)) _exit(1);
    close(fd);
    char c;
    _exit(read(exit_pipe[0], &c, 1) == 0 ? 0 : 2);  // till the test closes its end
  }
  ASSERT_GT(server, 0);
  tktest::ChildGuard server_guard(server);
  close(listener);
  const pid_t client = fork();
  if (client == 0) {
    close(exit_pipe[1]);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = tktest::Address(address, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(1);
    char end = 0;
    if (!tktest::WriteAll(fd, kUp) || !tktest::ReadAll(fd, kDown) || read(fd, &end, 1) != 0) {
      _exit(2);
    }
    close(fd);
    _exit(read(exit_pipe[0], &end, 1) == 0 ? 0 : 3);
  }
  ASSERT_GT(client, 0);
  tktest::ChildGuard client_guard(client);

  // (pid, kind) -> the report: 1 the connection opened, 2 it ended.
  std::map<std::pair<uint32_t, uint32_t>, wire::NetworkBody> reports;
  auto all_in = [&] {
    for (pid_t pid : {client, server}) {
      for (uint32_t kind : {1u, 2u}) {
        if (reports.count({static_cast<uint32_t>(pid), kind}) == 0) return false;
      }
    }
    return true;
  };
  while (!all_in()) {
    auto message = service_.NextMessage();
    if (!message) break;
    if (message->body.size() != sizeof(wire::NetworkBody)) continue;
    wire::NetworkBody body;
    std::memcpy(&body, message->body.data(), sizeof body);
    const bool ours = body.remote_port == port || body.local_port == port;
    if (body.head.type != wire::ASYNC_NETWORK || !ours) continue;
    reports.emplace(std::make_pair(body.process_id, body.event_kind), body);
  }
  close(exit_pipe[1]);  // both children end at its end of file
  for (pid_t pid : {server, client}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid << ": " << status;
  }
  server_guard.Release();
  client_guard.Release();
  close(exit_pipe[0]);

  const auto report = [&](pid_t pid, uint32_t kind) -> const wire::NetworkBody* {
    auto it = reports.find({static_cast<uint32_t>(pid), kind});
    return it == reports.end() ? nullptr : &it->second;
  };
  for (pid_t pid : {client, server}) {
    const char* side = pid == client ? "the connecting end" : "the accepting end";
    EXPECT_NE(report(pid, 1), nullptr) << side << " was not reported open";
    ASSERT_NE(report(pid, 2), nullptr) << side << " was not reported ended";
  }
  EXPECT_EQ(report(client, 2)->bytes_sent, kUp);
  EXPECT_EQ(report(server, 2)->bytes_sent, kDown);
  EXPECT_EQ(report(server, 1)->local_port, port);
  EXPECT_EQ(report(client, 1)->remote_port, port);
}

}  // namespace
