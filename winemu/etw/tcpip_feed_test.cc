// The following of the live TCPIP source over listings: connects the host
// opened become completions with their owner; accepted sockets, sockets
// there from the start and unowned ones do not; a connect that never got
// established becomes a failure; the open counters that say when a
// listing can have news.
#include "winemu/etw/tcpip_feed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "winemu/etw/api_providers.h"

namespace winemu {
namespace {

TcpSocketRow Row(uint64_t cookie, uint8_t state, uint16_t local_port, uint16_t remote_port) {
  TcpSocketRow row;
  row.cookie = cookie;
  row.state = state;
  const uint32_t loopback = 0x7F000001;
  std::memcpy(row.local, &loopback, 4);
  std::memcpy(row.remote, &loopback, 4);
  row.localPort = local_port;
  row.remotePort = remote_port;
  return row;
}

struct Emitted {
  uint16_t id;
  uint64_t tcb;
  uint32_t pid;
  uint16_t remotePort;
};

// Sockets owned by their local port's process; the records kept.
struct PortOwners final : SocketFeedHost {
  std::map<uint16_t, uint32_t> owners;  // local port -> pid
  std::vector<EtwEmitRecord> records;
  bool SocketOwner(uint8_t protocol, bool, const uint8_t*, uint16_t local_port, const uint8_t*,
                   uint16_t, uint32_t* pid) override {
    EXPECT_EQ(protocol, 6);
    const auto it = owners.find(local_port);
    if (it == owners.end()) return false;
    *pid = it->second;
    return true;
  }
  void Emit(const EtwEmitRecord& record) override { records.push_back(record); }
};

TEST(TcpConnectTracker, ConnectsTheHostOpenedBecomeCompletionsWithTheirOwner) {
  PortOwners host;
  // Port 43000's socket has no owner.
  host.owners = {{40000, 1001}, {8080, 1002}, {41000, 1003}, {42000, 1005}, {44000, 1006}};
  TcpConnectTracker tracker(host);
  tracker.Baseline({Row(1, 1, 40000, 80), Row(2, 10, 8080, 0)});
  tracker.Listing({Row(1, 1, 40000, 80), Row(2, 10, 8080, 0),
                   Row(3, 1, 41000, 8080),                         // opened here: connected
                   Row(4, 1, 8080, 41000),                         // its accepted end
                   Row(5, 2, 42000, 9),                            // still connecting
                   Row(99, 1, 43000, 443)});                       // no owner
  tracker.Listing({Row(2, 10, 8080, 0), Row(3, 1, 41000, 8080)});  // 5 is gone
  tracker.Listing({Row(2, 10, 8080, 0), Row(6, 2, 44000, 7)});
  tracker.Listing({Row(2, 10, 8080, 0), Row(6, 7, 44000, 7)});  // closed unestablished
  std::vector<Emitted> emitted;
  for (const EtwEmitRecord& record : host.records) {
    EtwEventSchema schema;
    ASSERT_TRUE(FindApiProviderSchema(kTcpIpProvider, record.descriptor.Id, 0, &schema));
    // LocalAddressLength, LocalAddress (16), RemoteAddressLength,
    // RemoteAddress (16), Status, ProcessId, Compartment, Tcb.
    ASSERT_EQ(record.userData.size(), 4u + 16 + 4 + 16 + 4 + 4 + 4 + 8);
    const char* d = record.userData.data();
    Emitted e{};
    e.id = record.descriptor.Id;
    std::memcpy(&e.pid, d + 44, 4);
    std::memcpy(&e.tcb, d + 52, 8);
    e.remotePort =
        static_cast<uint16_t>((static_cast<uint8_t>(d[26]) << 8) | static_cast<uint8_t>(d[27]));
    uint64_t activity = 0;
    std::memcpy(&activity, &record.activityId, 8);
    EXPECT_EQ(activity, e.tcb);
    EXPECT_EQ(record.processId, 4u);
    emitted.push_back(e);
  }
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].id, kTcpConnectedEvent);
  EXPECT_EQ(emitted[0].tcb, 3u);
  EXPECT_EQ(emitted[0].pid, 1003u);
  EXPECT_EQ(emitted[0].remotePort, 8080);
  EXPECT_EQ(emitted[1].id, kTcpConnectFailedEvent);
  EXPECT_EQ(emitted[1].tcb, 5u);
  EXPECT_EQ(emitted[1].remotePort, 9);
  EXPECT_EQ(emitted[2].id, kTcpConnectFailedEvent);
  EXPECT_EQ(emitted[2].tcb, 6u);
}

TEST(TcpConnectTracker, WaitsWhileAConnectIsInSynSent) {
  PortOwners host;
  host.owners = {{45000, 1}};
  TcpConnectTracker tracker(host);
  tracker.Baseline({Row(2, 10, 8080, 0)});
  EXPECT_FALSE(tracker.Waiting());
  tracker.Listing({Row(2, 10, 8080, 0), Row(7, 2, 45000, 80)});
  EXPECT_TRUE(tracker.Waiting());
  tracker.Listing({Row(2, 10, 8080, 0), Row(7, 1, 45000, 80)});
  EXPECT_FALSE(tracker.Waiting());
}

// The counters are found by their column names, wherever the kernel puts
// them; text without them, or with a broken value, is no reading.
TEST(TcpOpenCounters, ParsedByColumnName) {
  const std::string file =
      "Ip: Forwarding DefaultTTL\nIp: 1 64\n"
      "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets\n"
      "Tcp: 1 200 120000 -1 43285 38208 4775 5134\n"
      "Udp: InDatagrams\nUdp: 5\n";
  TcpOpenCounters counters;
  ASSERT_TRUE(ParseTcpOpenCounters(file.data(), file.size(), &counters));
  EXPECT_EQ(counters.activeOpens, 43285u);
  EXPECT_EQ(counters.passiveOpens, 38208u);
  EXPECT_EQ(counters.attemptFails, 4775u);

  const std::string reordered = "Tcp: AttemptFails X ActiveOpens PassiveOpens\nTcp: 3 -1 1 2\n";
  ASSERT_TRUE(ParseTcpOpenCounters(reordered.data(), reordered.size(), &counters));
  EXPECT_EQ(counters, (TcpOpenCounters{1, 2, 3}));

  for (const std::string& bad :
       {std::string(), std::string("Tcp: ActiveOpens\nTcp: 1\n"),
        std::string("Tcp: ActiveOpens PassiveOpens AttemptFails\n"),
        std::string("Tcp: ActiveOpens PassiveOpens AttemptFails\nTcp: 1 x 3\n")}) {
    EXPECT_FALSE(ParseTcpOpenCounters(bad.data(), bad.size(), &counters)) << bad;
  }
}

// The live namespace's file parses, and a connect on loopback moves the
// counters.
TEST(TcpOpenCounters, ALoopbackConnectMovesTheLiveCounters) {
  auto read = [](TcpOpenCounters* counters) {
    std::ifstream in("/proc/thread-self/net/snmp");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseTcpOpenCounters(text.data(), text.size(), counters);
  };
  TcpOpenCounters before;
  ASSERT_TRUE(read(&before));
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TcpOpenCounters after;
  ASSERT_TRUE(read(&after));
  close(client);
  close(listener);
  EXPECT_GT(after.activeOpens, before.activeOpens);
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace winemu
