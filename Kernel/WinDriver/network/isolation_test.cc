// Tier-1: host isolation: the allow-list commands and the decision of the
// authorization callouts, both ways (what must pass and what must not),
// including the name-resolution, address-configuration and re-authorized
// endpoint rules.
#include "Kernel/WinDriver/network/isolation.h"

#include <vector>

#include "Kernel/WinDriver/network/network_test_util.h"

namespace {

using namespace kernelemu;
using tktest::Endpoints;
using tktest::Ip;
using windriver::AllowEntry;

// Starts each test with isolation on and three known processes. Helpers send the service's
// commands and run one connection attempt through the classify path, so the tests reach the lists
// the way the service does.
class IsolationTest : public tktest::NetworkFixture {
 protected:
  static constexpr uint32_t kAllowed = 1234;
  static constexpr uint32_t kOther = 5678;
  static constexpr uint32_t kResolver = 900;

  // The base fixture comes first because the calls after it build on its setup. Only kResolver
  // gets an explicit path here, one whose part after the volume is in the service list.
  void SetUp() override {
    NetworkFixture::SetUp();
    ConnectNetwork(0x1, /*isolation=*/1);
    AddProcess(kAllowed);
    AddProcess(kOther);
    AddProcess(kResolver, u"\\Device\\HarddiskVolume3\\usr\\lib\\systemd\\systemd-resolved");
  }
  NTSTATUS Send(uint32_t code, const std::vector<uint8_t>& payload = {}) {
    auto buffer = tktest::CommandBuffer(code, payload);
    return Command(buffer);
  }
  // Two 4-byte fields and an 8-byte process id fill the 16 bytes, the smallest payload an add
  // accepts.
  static std::vector<uint8_t> Entry(uint32_t address, uint32_t mask, uint64_t pid) {
    std::vector<uint8_t> bytes(16);
    const AllowEntry e{address, mask, pid};
    std::memcpy(bytes.data(), &e, 16);
    return bytes;
  }
  // Runs the whole begin, add, commit sequence, so each call replaces the active list instead of
  // extending it. A failed ASSERT leaves this helper only; the calling test runs on.
  void AllowList(const std::vector<AllowEntry>& entries) {
    ASSERT_EQ(Send(0x23), STATUS_SUCCESS);
    for (const AllowEntry& e : entries) {
      ASSERT_EQ(Send(0x25, Entry(e.address, e.mask, e.process_id)), STATUS_SUCCESS);
    }
    ASSERT_EQ(Send(0x24), STATUS_SUCCESS);
  }
  // True when the connection attempt is permitted.
  bool Attempt(uint64_t pid, uint8_t protocol, const Endpoints& e, bool inbound = false,
               bool ipv6 = false, uint32_t flags = 0) {
    WfpLayer layer = inbound ? WfpLayer::kAleAuthRecvAcceptV4 : WfpLayer::kAleAuthConnectV4;
    if (ipv6) layer = inbound ? WfpLayer::kAleAuthRecvAcceptV6 : WfpLayer::kAleAuthConnectV6;
    ClassifyValues v = Values(layer, protocol, e, inbound);
    // The IPv4 addresses in `e` do not carry over: the local end becomes ::1 and the remote
    // 2000::2. Only their equality counts, and it makes both ends ::1 to stand for the host
    // talking to itself.
    if (ipv6) {
      std::memset(v.local_address, 0, 16);
      std::memset(v.remote_address, 0, 16);
      v.local_address[15] = 1;
      v.remote_address[0] = 0x20;
      v.remote_address[15] = 2;
      if (e.local == e.remote) std::memcpy(v.remote_address, v.local_address, 16);
    }
    v.condition_flags = flags;
    const ClassifyOut out = WfpClassify(v, Owner(pid));
    // Checked on each block in the suite: a block that left the write right set or lacked the
    // absorb flag would fail here even when the test expected the block.
    if (out.action == FWP_ACTION_BLOCK) {
      EXPECT_EQ(out.rights & FWPS_RIGHT_ACTION_WRITE, 0u);
      EXPECT_NE(out.flags & FWPS_CLASSIFY_OUT_FLAG_ABSORB, 0u);
    }
    return out.action == FWP_ACTION_PERMIT;
  }
};

TEST_F(IsolationTest, DecisionsLetThroughWhatMustPassAndBlockTheRest) {
  // The second entry has mask 0 but names a process, so it opens nothing to others. Were it read
  // as a network, the "outside the allowed network" row would be permitted.
  AllowList({{Ip(10, 0, 0, 0), 0xFF000000, 0}, {0, 0, kAllowed}});
  const uint32_t host = Ip(10, 0, 0, 1);
  auto to = [&](uint32_t remote, uint16_t remote_port, uint16_t local_port = 40000) {
    return Endpoints{host, local_port, remote, remote_port};
  };
  struct Case {
    const char* name;
    uint64_t pid;
    uint8_t protocol;
    Endpoints e;
    bool ipv6;
    bool permitted;
  } cases[] = {
      {"allowed network", kOther, 6, to(Ip(10, 1, 2, 3), 443), false, true},
      {"outside the allowed network", kOther, 6, to(Ip(11, 1, 2, 3), 443), false, false},
      {"allowed process over IPv4", kAllowed, 6, to(Ip(8, 8, 4, 4), 443), false, true},
      {"allowed process over IPv6", kAllowed, 6, to(0, 443), true, false},
      {"the agent itself", PsGetCurrentProcessId(), 6, to(Ip(8, 8, 4, 4), 443), false, true},
      {"the host to itself", kOther, 6, to(host, 8080), false, true},
      {"the host to itself over IPv6", kOther, 6, to(host, 8080), true, true},
      {"ICMP outside", kOther, 1, to(Ip(8, 8, 8, 8), 0), false, false},
      // Name resolution and address configuration pass for the system's
      // resolver and DHCP client only: a port number alone opens nothing.
      {"DNS of the resolver", kResolver, 17, to(Ip(1, 1, 1, 1), 53), false, true},
      {"DNS of the resolver over IPv6", kResolver, 17, to(0, 53), true, true},
      {"DNS of another process", kOther, 17, to(Ip(1, 1, 1, 1), 53), false, false},
      {"a tunnel from local port 53", kOther, 17, to(Ip(66, 6, 6, 6), 9999, 53), false, false},
      {"DHCP of the system client", kResolver, 17, to(Ip(10, 9, 0, 1), 67, 68), false, true},
      {"DHCP ports from another process", kOther, 17, to(Ip(66, 6, 6, 6), 67, 68), false, false},
      {"DNS over TCP", kResolver, 6, to(Ip(1, 1, 1, 1), 53), false, false},
      {"DNS to an allowed network", kOther, 17, to(Ip(10, 0, 0, 53), 53), false, true},
  };
  // Each row runs on the connect layer and then on the accept layer, and the verdict must be the
  // same on both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Attempt(c.pid, c.protocol, c.e, false, c.ipv6), c.permitted);
    EXPECT_EQ(Attempt(c.pid, c.protocol, c.e, true, c.ipv6), c.permitted) << "inbound";
  }
}

TEST_F(IsolationTest, NothingIsBlockedWhileIsolationOrNetworkEventsAreOff) {
  // A committed empty list admits nobody, so the attempt below is blocked unless a setting
  // switches the decision off.
  AllowList({});
  const Endpoints outside{Ip(10, 0, 0, 1), 40000, Ip(11, 1, 2, 3), 443};
  EXPECT_FALSE(Attempt(kOther, 6, outside));
  // The same attempt is repeated between the commands, so a changed verdict can come only from the
  // setting just sent.
  ASSERT_EQ(Send(0x1f), STATUS_SUCCESS);
  EXPECT_TRUE(Attempt(kOther, 6, outside));
  ASSERT_EQ(Send(0x1e), STATUS_SUCCESS);
  EXPECT_FALSE(Attempt(kOther, 6, outside));
  ASSERT_EQ(Send(0x1d), STATUS_SUCCESS);  // network events off: isolation acts no more
  EXPECT_TRUE(Attempt(kOther, 6, outside));
}

// An endpoint an allowed process held open stays open to that process
// only, never to every process of the host.
TEST_F(IsolationTest, AReauthorizedEndpointOfAnAllowedProcessOpensNothingToOthers) {
  AllowList({{0, 0, kAllowed}});
  const Endpoints held{Ip(10, 0, 0, 1), 40000, Ip(203, 0, 113, 9), 8443};
  // The first attempt records the remote endpoint; the second finds it there and gives its node
  // back, which is why the count below stays at 1.
  EXPECT_TRUE(Attempt(kAllowed, 6, held, false, false, FWP_CONDITION_FLAG_IS_REAUTHORIZE));
  EXPECT_TRUE(Attempt(kAllowed, 6, held, false, false, FWP_CONDITION_FLAG_IS_REAUTHORIZE));
  EXPECT_EQ(windriver::AllowedConnectionCount(), 1u) << "one endpoint, listed once";
  // The record holds the remote address, remote port and process, not the local port. A new local
  // port therefore still means the same endpoint, and the refusal is due to the process alone.
  Endpoints same_endpoint = held;
  same_endpoint.local_port = 40001;
  EXPECT_FALSE(Attempt(kOther, 6, same_endpoint));
  // The allowed process keeps its endpoint even after the list changes.
  AllowList({});
  // The list is empty now, so nothing but the recorded endpoint can let this through.
  EXPECT_TRUE(Attempt(kAllowed, 6, same_endpoint));
  EXPECT_FALSE(Attempt(kOther, 6, same_endpoint));
}

TEST_F(IsolationTest, TheEndpointListIsEmptiedWhenItsTwoThousandAndFirstComes) {
  AllowList({{0, 0, kAllowed}});
  Endpoints e{Ip(10, 0, 0, 1), 40000, Ip(203, 0, 113, 9), 1};
  // Ports 1 to 2000 give 2000 distinct endpoints and fill the record exactly to its cap without
  // emptying it.
  for (uint16_t port = 1; port <= windriver::kMaxAllowedConnections; ++port) {
    e.remote_port = port;
    Attempt(kAllowed, 6, e, false, false, FWP_CONDITION_FLAG_IS_REAUTHORIZE);
  }
  EXPECT_EQ(windriver::AllowedConnectionCount(), windriver::kMaxAllowedConnections);
  // A port outside 1 to 2000 makes this a new endpoint; a repeated one would be found as a
  // duplicate and leave the count at 2000.
  e.remote_port = 60000;
  Attempt(kAllowed, 6, e, false, false, FWP_CONDITION_FLAG_IS_REAUTHORIZE);
  EXPECT_EQ(windriver::AllowedConnectionCount(), 1u);
}

TEST_F(IsolationTest, SwitchingIsolationOnAuthorizesTheOpenConnectionsAgain) {
  AllowList({{0, 0, kAllowed}});
  // Isolation is on after SetUp, so it is switched off first to make the later command a real
  // change from off to on.
  ASSERT_EQ(Send(0x1f), STATUS_SUCCESS);
  const Endpoints open{Ip(10, 0, 0, 1), 40000, Ip(198, 51, 100, 7), 22};
  // Offers one open flow on the IPv4 connect layer and none elsewhere, so exactly one endpoint can
  // be recorded. The lambda refers to `open` by reference, which must outlive its calls.
  WfpSetReauthorizeSource([&](WfpLayer layer) {
    std::vector<std::pair<ClassifyValues, ClassifyMetadata>> flows;
    if (layer == WfpLayer::kAleAuthConnectV4)
      flows.emplace_back(Values(layer, 6, open, false), Owner(kAllowed));
    return flows;
  });
  // Taken after setup because filters were already added by then; only the difference belongs to
  // the switch.
  const uint64_t before = WfpSnapshot().filters_added;
  const size_t filters = WfpSnapshot().filters.size();
  ASSERT_EQ(Send(0x1e), STATUS_SUCCESS);
  EXPECT_EQ(windriver::AllowedConnectionCount(), 1u);
  EXPECT_EQ(WfpSnapshot().filters_added - before, 8u)
      << "each authorization TCP filter added, deleted and added again";
  EXPECT_EQ(WfpSnapshot().filters.size(), filters)
      << "each row's new filter replaces the one the previous refresh left";
}

TEST_F(IsolationTest, AllowListCommandsKeepTheirOrderAndRefuseWrongSteps) {
  struct Case {
    const char* name;
    std::vector<uint32_t> codes;
    NTSTATUS last;
  } cases[] = {
      {"add before begin", {0x25}, windriver::STATUS_INVALID_STATE_TRANSITION},
      {"commit before begin", {0x24}, windriver::STATUS_INVALID_STATE_TRANSITION},
      {"add after commit", {0x23, 0x24, 0x25}, windriver::STATUS_INVALID_STATE_TRANSITION},
  };
  // The rows share one fixture, so their order matters: the first two need staging not yet opened,
  // and the third closes it again with its own commit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NTSTATUS status = STATUS_SUCCESS;
    for (uint32_t code : c.codes) {
      status = Send(code, code == 0x25 ? Entry(1, 1, 0) : std::vector<uint8_t>{});
    }
    EXPECT_EQ(status, c.last);
  }
  ASSERT_EQ(Send(0x23), STATUS_SUCCESS);
  // One byte short of an entry. The begin above is needed because a closed staging list is
  // reported before the length is looked at.
  EXPECT_EQ(Send(0x25, std::vector<uint8_t>(15, 0)), windriver::STATUS_INVALID_PARAMETER_2);
  std::vector<AllowEntry> many;
  // With the process entry this makes 251 entries, so the array grows from 100 to 200 and then to
  // 300. Shifting by 8 puts `i` in the third octet: 249 gives 10.0.249.0.
  for (uint32_t i = 0; i < 250; ++i) many.push_back({Ip(10, 0, 0, 0) + (i << 8), 0xFFFFFF00, 0});
  many.push_back({Ip(1, 2, 3, 4), 0xFFFFFFFF, 42});  // a process entry keeps only its id
  AllowList(many);
  // Larger than the 251 entries, so the whole list is copied and the returned count covers what
  // was written.
  std::vector<AllowEntry> active(300);
  ASSERT_EQ(windriver::ActiveAllowEntries(active.data(), active.size()), many.size());
  for (size_t i = 0; i < 250; ++i) {
    EXPECT_EQ(active[i].address, many[i].address) << i;
    EXPECT_EQ(active[i].mask, 0xFFFFFF00u);
  }
  // Index 250 holds the last entry added, so this shows that order survived both growths and that
  // the address sent with the process id was dropped.
  EXPECT_EQ(active[250].address, 0u);
  EXPECT_EQ(active[250].process_id, 42u);
  // Committing nothing must replace the 251 entries, not leave them active.
  AllowList({});
  EXPECT_EQ(windriver::ActiveAllowEntries(active.data(), active.size()), 0u);
}

}  // namespace
