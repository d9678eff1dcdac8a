// As root: firewall anti-tamper against the live filtering engine, an
// nftables drop rule logging to NFLOG inside a network namespace this test
// makes (the machine's own is never touched). A rule that drops the
// agent's connection (this program's child, running as LocalSystem) is
// found from the logged drop and, under "prevent", deleted, so the
// connection's next try reaches its peer; under "detect" the rule stays.
// Skips with the reason where a facility is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Kernel/DriverHost/network/netns_test_util.h"
#include "host/containment/firewall/firewall_anti_tamper.h"
#include "policy/sections/config_sections.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/network/filtering_engine.h"

namespace {

using namespace FirewallAntiTamper;

std::atomic<int> g_events{0};
NimboStatus Count(const std::shared_ptr<Event>& /*event*/) {
  ++g_events;
  return kStatusSuccess;
}

class FirewallLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    std::string reason;
    if (!ns_.Create(&reason) || !peer_.Create(&reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(tktest::LinkNamespaces(ns_, "10.254.0.1", peer_, "10.254.0.2"));
    if (!winemu::StartLiveFilteringEngine(ns_.path(), &reason)) GTEST_SKIP() << reason;
    winemu::ResetFilteringEngineForTesting();
    FirewallAntiTamper::TEST_Reset();
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    WString dos;
    ASSERT_TRUE(winemu::LinuxPathToDos(std::string(self, static_cast<size_t>(n)), &dos));
    SetWatchedExecutablesForTesting({dos});
    Callbacks()->Append(&Count);
    g_events = 0;
    std::thread([&] {
      if (peer_.Enter()) listener_ = tktest::Listen("10.254.0.2", &port_);
    }).join();
    ASSERT_GE(listener_, 0);
    echo_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char c;
        if (read(fd, &c, 1) == 1) (void)!write(fd, &c, 1);
        close(fd);
      }
    });
  }
  void TearDown() override {
    if (listener_ >= 0) {
      shutdown(listener_, SHUT_RDWR);
      close(listener_);
    }
    if (echo_.joinable()) echo_.join();
    Callbacks()->RemoveFirst(&Count);
    FirewallAntiTamper::TEST_Reset();
    winemu::StopLiveFilteringEngine();
    winemu::ResetFilteringEngineForTesting();
    SandboxFixture::TearDown();
  }
  void Apply(bool prevent) {
    auto section = std::make_shared<PolicyConfig::FirewallAntiTamperSection>();
    section->enabled = true;
    section->preventMode = prevent;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    ASSERT_EQ(OnConfiguration(section, artifacts, response), kStatusSuccess);
    ASSERT_TRUE(MonitoringForTesting());
  }
  // A child in the namespace that connects to the peer and trades a byte.
  pid_t Connect() {
    const uint16_t port = port_;
    return tktest::ChildIn(ns_, [port] {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to = tktest::Address("10.254.0.2", port);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
      char c = 'x';
      return write(fd, &c, 1) == 1 && read(fd, &c, 1) == 1 ? 0 : 2;
    });
  }

  tktest::TestNetns ns_, peer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread echo_;
};

TEST_F(FirewallLiveTest, UnderPreventTheBlockingRuleIsDeletedAndTheAgentGetsThrough) {
  Apply(true);
  const uint64_t rule = winemu::AddLiveBlockRule(u"Block agent", "10.254.0.2", port_);
  ASSERT_NE(rule, 0u);
  const pid_t child = Connect();
  tktest::ChildGuard guard(child);
  ASSERT_TRUE(tktest::WaitFor([] { return g_events.load() >= 1; },
                              {std::chrono::seconds(30), std::chrono::milliseconds(5)}));
  EXPECT_FALSE(winemu::FilterExistsForTesting(rule));
  EXPECT_FALSE(ns_.Exec("sh -c 'nft -a list chain inet tkfw out | grep -q \"handle " +
                        std::to_string(rule) + "$\"'"))
      << "the nftables rule is gone";
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  guard.Release();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the retried connection reached the peer";
}

TEST_F(FirewallLiveTest, UnderDetectTheRuleStays) {
  Apply(false);
  const uint64_t rule = winemu::AddLiveBlockRule(u"Block agent", "10.254.0.2", port_);
  ASSERT_NE(rule, 0u);
  const pid_t child = Connect();
  tktest::ChildGuard guard(child);
  ASSERT_TRUE(tktest::WaitFor([] { return g_events.load() >= 1; },
                              {std::chrono::seconds(30), std::chrono::milliseconds(5)}));
  EXPECT_TRUE(winemu::FilterExistsForTesting(rule));
  EXPECT_TRUE(ns_.Exec("sh -c 'nft -a list chain inet tkfw out | grep -q \"handle " +
                       std::to_string(rule) + "$\"'"));
}

}  // namespace
