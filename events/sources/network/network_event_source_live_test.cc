// Live, as root: the driver host in this process raises its network layers
// from conntrack inside a network namespace the test makes; the network
// source is configured as the events configuration does it, and a real
// loopback TCP connection of a child process becomes network documents in
// the file output: the flow with its addresses, ports and owner, and its
// end with the bytes each side sent. Skips with the reason where a
// facility is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Kernel/DriverHost/network/netns_test_util.h"
#include "events/sources/network/network_event_source.h"
#include "events/sources/source_test_util.h"
#include "testing/wait_for.h"

namespace {

using Events::SourceMask;
using Events::Sources::NetworkEventSource;

constexpr char kConntrackRules[] =
    "table inet tkh6 {\n"
    "  chain out { type filter hook output priority 0; policy accept; ct state established "
    "accept; }\n"
    "}\n";

class NetworkEventSourceLiveTest : public tktest::FlowSourceFixture {
 protected:
  void SetUp() override {
    std::string reason;
    if (!ns_.Create(&reason)) GTEST_SKIP() << reason;
    FlowSourceFixture::SetUp();
    kernelemu::SetLiveProcessesVisible(true);
    ASSERT_TRUE(ns_.Nft(kConntrackRules, root_ + "/rules.nft"));
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.network = true;
    kernel.networkLoopback = true;
    (void)Configure(kernel);
    Events::SourceSettings settings;
    settings.requestedWord = SourceMask(Events::kSourceNetwork);
    Events::SourceStateReport report;
    report.effectiveWord = settings.requestedWord;
    ASSERT_EQ(NetworkEventSource(state_).Configure(settings, report), kStatusSuccess);
  }
  void TearDown() override {
    if (!IsSkipped()) (void)NetworkEventSource(state_).Stop();
    FlowSourceFixture::TearDown();
  }
  driverhost::HostOptions HostOptionsForTest() override {
    driverhost::HostOptions options = FlowSourceFixture::HostOptionsForTest();
    options.live_network_events = true;
    options.network_namespace = ns_.path();
    return options;
  }
  // The first output line holding every text (empty after 30 s).
  std::string WaitForDocument(const std::vector<std::string>& texts) {
    std::string found;
    (void)tktest::WaitFor(
        [&] {
          for (const std::string& line : output_->Lines()) {
            bool all = true;
            for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
            if (all) {
              found = line;
              return true;
            }
          }
          return false;
        },
        {std::chrono::seconds(30), std::chrono::milliseconds(5), [this] { clock_->Advance(25); }});
    return found;
  }

  tktest::TestNetns ns_;
};

TEST_F(NetworkEventSourceLiveTest, ALoopbackConnectionBecomesDocumentsWithOwnerAndBytes) {
  constexpr size_t kUp = 1500, kDown = 4200;
  uint16_t port = 0;
  int listener = -1;
  std::thread server([&] {
    if (ns_.Enter()) listener = tktest::Listen("127.0.0.1", &port);
  });
  server.join();
  ASSERT_GE(listener, 0);
  int go[2], close_pipe[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(close_pipe), 0);
  const pid_t child = tktest::ChildIn(ns_, [&] {
    if (!tktest::AwaitSignal(go[0])) return 1;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = tktest::Address("127.0.0.1", port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 2;
    if (!tktest::WriteAll(fd, kUp) || !tktest::ReadAll(fd, kDown)) return 3;
    if (!tktest::AwaitSignal(close_pipe[0])) return 4;
    close(fd);
    return 0;
  });
  ASSERT_GT(child, 0);
  // The owner is known to the process cache before it connects.
  cache_.Add(static_cast<uint32_t>(child), u"C:\\Tools\\live-client.exe");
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
  tktest::Signal(go[1]);
  const std::string pid = "\"pid\":" + std::to_string(child);
  const std::string server_port = "\"port\":" + std::to_string(port);
  const std::string opened = WaitForDocument({pid, R"("action":["connection_attempted"])"});
  tktest::Signal(close_pipe[1]);
  const std::string ended = WaitForDocument({pid, R"("bytes":)"});
  int status = 0;
  waitpid(child, &status, 0);
  peer.join();
  close(listener);
  for (int fd : {go[0], go[1], close_pipe[0], close_pipe[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_FALSE(opened.empty()) << "no document of the child's connection";
  EXPECT_NE(opened.find(R"("destination":{"address":"127.0.0.1","ip":"127.0.0.1",)" + server_port),
            std::string::npos)
      << opened;
  EXPECT_NE(opened.find(R"("direction":"egress")"), std::string::npos) << opened;
  EXPECT_NE(opened.find(R"("executable":"C:\\Tools\\live-client.exe")"), std::string::npos)
      << opened;
  ASSERT_FALSE(ended.empty()) << "no document of the connection's end";
  // The child sent kUp bytes and received kDown.
  EXPECT_NE(ended.find(R"("source":{"address":"127.0.0.1","bytes":)" + std::to_string(kUp)),
            std::string::npos)
      << ended;
  EXPECT_NE(ended.find(R"("bytes":)" + std::to_string(kDown)), std::string::npos) << ended;
}

}  // namespace
