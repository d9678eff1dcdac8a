// As root: host isolation through the real driver link and the driver
// host's NFQUEUE decision inside a network namespace this test makes (the
// machine's own namespace is never filtered). Once the policy isolates, a
// child of the management agent reaches a peer across a veth link while
// another process's connection is refused; a release lets it through again.
// Skips with the reason where a facility is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "Kernel/DriverHost/network/netns_test_util.h"
#include "driverlink/driver_link_test_util.h"
#include "host/containment/isolation/host_isolation.h"
#include "policy/interfaces/host_isolation_support.h"
#include "policy/sections/config_sections.h"
#include "rules/common_schema/agent_state.h"
#include "testing/wait_for.h"

namespace {

using tktest::TestNetns;

constexpr const char* kQueueRules[] = {
    "iptables -A OUTPUT -p tcp -d 10.251.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
    "iptables -A INPUT -p tcp -s 10.251.0.0/24 -m conntrack --ctstate NEW -j NFQUEUE "
    "--queue-num 0",
};

class HostIsolationLiveTest : public tktest::DriverLinkFixture {
 protected:
  driverhost::HostOptions HostOptionsForTest() override {
    driverhost::HostOptions options = DriverLinkFixture::HostOptionsForTest();
    ready_ = MakeNamespaces();
    if (ready_) {
      options.network_namespace = ns_.path();
      options.isolation_queue = 0;
    }
    return options;
  }
  // ns_ and peer_ joined by a link, the new connections of ns_ queued to
  // the driver host; false with the reason when a facility is missing.
  virtual bool MakeNamespaces() {
    if (!ns_.Create(&reason_) || !peer_.Create(&reason_)) return false;
    if (!tktest::LinkNamespaces(ns_, "10.251.0.1", peer_, "10.251.0.2")) {
      reason_ = "cannot link the test's namespaces";
      return false;
    }
    if (!tktest::RunQuiet("command -v iptables")) {
      reason_ = "needs iptables with the NFQUEUE target (scripts/setup.sh installs it)";
      return false;
    }
    bool rules = true;
    for (const char* rule : kQueueRules) rules = rules && ns_.Exec(rule);
    if (!rules) reason_ = "cannot set the queue rules";
    return rules;
  }
  void SetUp() override {
    DriverLinkFixture::SetUp();
    if (!ready_) GTEST_SKIP() << reason_;
    Configure(Connected(false));
    HostIsolation::TEST_Reset();
    Agent::TEST_Reset();
    HostIsolation::MarkSupported();
  }
  void TearDown() override {
    HostIsolation::TEST_Reset();
    MetadataThread::ResetHostIsolationSupportedForTest();
    DriverLinkFixture::TearDown();
  }
  std::string Apply(bool enabled) {
    auto section = std::make_shared<PolicyConfig::HostIsolationSection>();
    section->enabled = enabled;
    section->isolationSwitchA = section->isolationSwitchB = true;
    section->allowedByAdvancedPolicy = true;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(HostIsolation::Configure(section, artifacts, response), kStatusSuccess);
    return response.ToJsonString();
  }
  // Connects to ip:port once `go` is signalled and trades one byte: 0 on
  // success (system calls only).
  static int ConnectOnce(int go, const char* ip, uint16_t port) {
    if (!tktest::AwaitSignal(go)) return 3;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = tktest::Address(ip, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    char c = 'x';
    return write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1 ? 0 : 2;
  }
  static bool Exited(pid_t pid, int* code) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    *code = WEXITSTATUS(status);
    return true;
  }
  // Sends one datagram to ip:port once `go` is signalled and waits for its
  // answer: 0 once answered (system calls only).
  static int DatagramOnce(int go, const char* ip, uint16_t port) {
    if (!tktest::AwaitSignal(go)) return 3;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = tktest::Address(ip, port);
    char c = 'x';
    if (sendto(fd, &c, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 1) return 1;
    return recv(fd, &c, 1, 0) == 1 ? 0 : 2;
  }
  bool DropsAbove(uint64_t before) {
    return tktest::WaitFor([&] { return host_.isolation_queue().dropped() > before; },
                           {std::chrono::seconds(30), std::chrono::milliseconds(5)});
  }

  TestNetns ns_, peer_;
  std::string reason_;
  bool ready_ = false;
};

TEST_F(HostIsolationLiveTest, TheAgentsChildConnectsAnotherProcessIsRefusedUntilRelease) {
  uint16_t port = 0;
  int listener = -1;
  std::thread([&] {
    if (peer_.Enter()) listener = tktest::Listen("10.251.0.2", &port);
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
  int go_child[2], go_other[2], go_after[2];
  ASSERT_EQ(pipe(go_child), 0);
  ASSERT_EQ(pipe(go_other), 0);
  ASSERT_EQ(pipe(go_after), 0);
  // The management agent stand-in: its child connects when told; it exits
  // with its child's result.
  const pid_t agent = tktest::ChildIn(ns_, [&] {
    const pid_t child = fork();
    if (child == 0) _exit(ConnectOnce(go_child[0], "10.251.0.2", port));
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 9;
    return WEXITSTATUS(status);
  });
  tktest::ChildGuard agent_guard(agent);
  const pid_t other =
      tktest::ChildIn(ns_, [&] { return ConnectOnce(go_other[0], "10.251.0.2", port); });
  tktest::ChildGuard other_guard(other);

  HostIsolation::OnAgentConnection(agent);
  ASSERT_TRUE(tktest::WaitFor([] { return HostIsolation::ComputeAllowedPids().size() == 2; }))
      << "the agent and its child";
  const std::string applied = Apply(true);
  ASSERT_NE(applied.find("Host is isolated"), std::string::npos) << applied;
  bool requested = false, isolated = false, allowed = false;
  Agent::GetIsolationStatus(requested, isolated, allowed);
  EXPECT_TRUE(isolated);

  tktest::Signal(go_child[1]);
  int code = -1;
  ASSERT_TRUE(Exited(agent, &code));
  agent_guard.Release();
  EXPECT_EQ(code, 0) << "the agent's child reached its peer";

  const uint64_t dropped = host_.isolation_queue().dropped();
  tktest::Signal(go_other[1]);
  EXPECT_TRUE(DropsAbove(dropped)) << "the other process's connection was not refused";
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "it must still wait for an answer";

  // Released: a new connection of an ordinary process goes through.
  ASSERT_NE(Apply(false).find("Host is not isolated"), std::string::npos);
  const pid_t after =
      tktest::ChildIn(ns_, [&] { return ConnectOnce(go_after[0], "10.251.0.2", port); });
  tktest::ChildGuard after_guard(after);
  tktest::Signal(go_after[1]);
  ASSERT_TRUE(Exited(after, &code));
  after_guard.Release();
  EXPECT_EQ(code, 0) << "released: the connection passes";

  shutdown(listener, SHUT_RDWR);
  close(listener);
  echo.join();
  for (int fd : {go_child[0], go_child[1], go_other[0], go_other[1], go_after[0], go_after[1]}) {
    close(fd);
  }
}

// The namespaces of `make run` as scripts/isolation_netns.sh makes them:
// isolated, a UDP datagram of an ordinary process is refused, as its TCP
// connection is; released, a new one is answered.
class RunNamespacesIsolationLiveTest : public HostIsolationLiveTest {
 protected:
  bool MakeNamespaces() override {
    if (geteuid() != 0) {
      reason_ = "needs root (network namespaces, NFQUEUE)";
      return false;
    }
    name_ = Script("up");
    if (name_.empty()) {
      reason_ = "scripts/isolation_netns.sh made no namespaces (it needs ip and iptables)";
      return false;
    }
    return ns_.Join(name_) && peer_.Join(name_ + "-peer");
  }
  void TearDown() override {
    HostIsolationLiveTest::TearDown();
    if (!name_.empty()) (void)Script("down " + name_);
  }
  // The script's output.
  static std::string Script(const std::string& arguments) {
    const std::string command =
        std::string("bash ") + TK_SOURCE_ROOT + "/scripts/isolation_netns.sh " + arguments;
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) return "";
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    (void)pclose(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  std::string name_;
};

TEST_F(RunNamespacesIsolationLiveTest, AnIsolatedHostsDatagramIsRefusedUntilRelease) {
  uint16_t port = 0;
  int server = -1;
  std::thread([&] {
    if (!peer_.Enter()) return;
    server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = tktest::Address("10.252.0.2", 0);
    socklen_t length = sizeof at;
    if (bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      close(server);
      server = -1;
      return;
    }
    port = ntohs(at.sin_port);
  }).join();
  ASSERT_GE(server, 0);
  // Echoes every datagram until the socket is shut down.
  std::thread echo([&] {
    for (;;) {
      char c;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      if (recvfrom(server, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), &length) != 1) return;
      (void)sendto(server, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  int go_isolated[2], go_after[2];
  ASSERT_EQ(pipe(go_isolated), 0);
  ASSERT_EQ(pipe(go_after), 0);

  ASSERT_NE(Apply(true).find("Host is isolated"), std::string::npos);
  const pid_t isolated =
      tktest::ChildIn(ns_, [&] { return DatagramOnce(go_isolated[0], "10.252.0.2", port); });
  tktest::ChildGuard isolated_guard(isolated);
  const uint64_t dropped = host_.isolation_queue().dropped();
  tktest::Signal(go_isolated[1]);
  EXPECT_TRUE(DropsAbove(dropped)) << "the datagram was not refused";
  int status = 0;
  EXPECT_EQ(waitpid(isolated, &status, WNOHANG), 0) << "it must still wait for an answer";

  ASSERT_NE(Apply(false).find("Host is not isolated"), std::string::npos);
  const pid_t after =
      tktest::ChildIn(ns_, [&] { return DatagramOnce(go_after[0], "10.252.0.2", port); });
  tktest::ChildGuard after_guard(after);
  tktest::Signal(go_after[1]);
  int code = -1;
  ASSERT_TRUE(Exited(after, &code));
  after_guard.Release();
  EXPECT_EQ(code, 0) << "released: the datagram is answered";

  shutdown(server, SHUT_RDWR);
  echo.join();
  close(server);
  for (int fd : {go_isolated[0], go_isolated[1], go_after[0], go_after[1]}) close(fd);
}

}  // namespace
