// Tier-1: the network callouts: registration with the filter engine and
// its weights, flow reports, TCP connection tracking (bytes, ends, sweeps,
// idle queries, the table's limit), loopback accounting and HTTP request
// heads with their credentials redacted.
#include <algorithm>
#include <string>

#include "Kernel/WinDriver/network/http_head.h"
#include "Kernel/WinDriver/network/isolation.h"
#include "Kernel/WinDriver/network/network_test_util.h"
#include "Kernel/WinDriver/network/packet_parse.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"
#include "testing/wait_for.h"
#include "winemu/registry/registry.h"

namespace {

using namespace kernelemu;
using tktest::Endpoints;
using tktest::Ip;
using windriver::g_tcp_table;

class NetworkTest : public tktest::NetworkFixture {};

constexpr char16_t kWeightsKey[] = u"Software\\Tarnvik\\Vodazere\\Network";

void SetValue(const char16_t* key, const std::u16string& name, winemu::DWORD type, const void* data,
              winemu::DWORD size) {
  winemu::HKEY handle = nullptr;
  ASSERT_EQ(winemu::RegCreateKeyExW(winemu::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0,
                                    winemu::KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            winemu::ERROR_SUCCESS);
  ASSERT_EQ(winemu::RegSetValueExW(handle, name.c_str(), 0, type, data, size),
            winemu::ERROR_SUCCESS);
  winemu::RegCloseKey(handle);
}

const WfpState::Callout* FindCallout(const WfpState& state, const Guid& key) {
  for (const auto& c : state.callouts) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// ---- Registration -----------------------------------------------------------

TEST_F(NetworkTest, StartRegistersTenCalloutsWithTheirFiltersAndUnloadRemovesAll) {
  WfpState s = WfpSnapshot();
  ASSERT_TRUE(s.engine_open);
  ASSERT_EQ(s.callouts.size(), 10u);
  for (int row = 0; row < 10; ++row) {
    const auto* c = FindCallout(s, windriver::kCallouts[row].key);
    ASSERT_NE(c, nullptr) << row;
    EXPECT_TRUE(c->has_management_object);
    EXPECT_EQ(c->name, windriver::kCallouts[row].name);
  }
  ASSERT_EQ(s.sublayers.size(), 1u);
  EXPECT_EQ(s.sublayers[0].name, u"Tarnvik Transport Inspect Sub-Layer");
  // 2 flow layers x 3, 4 authorization layers x 3, 2 stream, 2 layer-2.
  EXPECT_EQ(s.filters.size(), 6u + 12u + 2u + 2u);
  for (const auto& f : s.filters) EXPECT_FALSE(f.weight.has_value()) << "gate refused by default";
  Stop();
  s = WfpSnapshot();
  EXPECT_FALSE(s.engine_open);
  EXPECT_TRUE(s.callouts.empty());
  EXPECT_TRUE(s.filters.empty());
  EXPECT_EQ(PoolBlocksInUse(windriver::kAllowListTag), 0u);
}

TEST_F(NetworkTest, AFailedRegistrationFailsTheStartAndLeavesNoCallout) {
  Stop();
  WfpInjectFailure("FwpmFilterAdd0", STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
  const WfpState s = WfpSnapshot();
  EXPECT_FALSE(s.engine_open);
  EXPECT_TRUE(s.callouts.empty());
  EXPECT_EQ(PoolBlocksInUse(windriver::kAllowListTag), 0u);
}

TEST_F(NetworkTest, LoopbackMonitoringNeedsNetworkEventsAndRegistersOnce) {
  auto on = tktest::CommandBuffer(0x45);
  EXPECT_EQ(Command(on), windriver::STATUS_INVALID_SERVER_STATE);
  ConnectNetwork();
  const size_t before = WfpSnapshot().callouts.size();
  EXPECT_EQ(Command(on), STATUS_SUCCESS);
  EXPECT_EQ(Command(on), STATUS_SUCCESS);
  WfpState s = WfpSnapshot();
  EXPECT_EQ(s.callouts.size(), before + 2);
  EXPECT_NE(windriver::g_network.callouts[windriver::kLoopbackRowV4].filter_id, 0u);
  auto off = tktest::CommandBuffer(0x46);
  EXPECT_EQ(Command(off), STATUS_SUCCESS);
  EXPECT_EQ(WfpSnapshot().callouts.size(), before);
  EXPECT_EQ(windriver::g_settings.NetworkOptions.load(), 0xFu);
}

// The weights honour the registry only behind the gate, whose digest is a
// setting of the driver.
TEST_F(NetworkTest, FilterWeightsNeedTheGateValueThatHashesToTheSetDigest) {
  const Guid flow_v4 = windriver::kCallouts[0].key;
  const Guid stream_v4 = windriver::kCallouts[6].key;
  const uint32_t seven = 7, sixteen = 16, too_big = 65536;
  SetValue(kWeightsKey, GuidToString(flow_v4), winemu::REG_DWORD, &seven, 4);
  SetValue(kWeightsKey, GuidToString(stream_v4), winemu::REG_DWORD, &sixteen, 4);
  SetValue(kWeightsKey, GuidToString(windriver::kSublayerKey), winemu::REG_DWORD, &too_big, 4);
  uint8_t gate[32];
  for (int i = 0; i < 32; ++i) gate[i] = static_cast<uint8_t>(i + 1);
  SetValue(kWeightsKey, GuidToString(windriver::kWeightGateValueName), winemu::REG_BINARY, gate,
           32);
  struct Case {
    const char* name;
    bool set_digest;
    bool expect_weights;
  } cases[] = {{"default digest: nobody holds its value", false, false},
               {"digest of the gate value set", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set_digest) {
      uint8_t digest[32];
      const void* parts[] = {gate};
      const size_t lengths[] = {32};
      ASSERT_TRUE(Sha256(parts, lengths, 1, digest));
      SetValue(u"Software\\Tarnvik\\Vodazere\\Driver", windriver::kWeightGateDigestValue,
               winemu::REG_BINARY, digest, 32);
    }
    Stop();
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const WfpState s = WfpSnapshot();
    int weighted = 0;
    for (const auto& f : s.filters) {
      if (f.callout_key == flow_v4) {
        EXPECT_EQ(f.weight.has_value(), c.expect_weights);
        if (f.weight) {
          EXPECT_EQ(*f.weight, 7);
        }
        weighted += f.weight.has_value();
      } else {
        EXPECT_FALSE(f.weight.has_value()) << "a weight of 16 or none leaves the engine's";
      }
    }
    EXPECT_EQ(weighted, c.expect_weights ? 3 : 0);
    EXPECT_EQ(s.sublayers.at(0).weight, 0) << "65536 is no sublayer weight";
  }
}

// ---- Flow reports -----------------------------------------------------------

TEST_F(NetworkTest, FlowReportsFollowTheOptionsAndSkipUnknownExcludedAndAgentFlows) {
  ConnectNetwork(0);
  AddProcess(kPid);
  AddProcess(77, u"\\Device\\HarddiskVolume1\\quiet.exe", true);
  const uint64_t agent = PsGetCurrentProcessId();
  AddProcess(static_cast<uint32_t>(agent));
  Endpoints loop;
  loop.remote = loop.local;
  struct Case {
    const char* name;
    uint32_t options;
    uint8_t protocol;
    uint64_t pid;
    Endpoints e;
    bool reported;
    bool tracked;
  } cases[] = {
      {"tcp", 0x1, 6, kPid, {}, true, true},
      {"tcp with its bit clear is tracked, not reported", 0x2, 6, kPid, {}, false, true},
      {"udp needs bit 2", 0x1, 17, kPid, {}, false, false},
      {"udp", 0x3, 17, kPid, {}, true, false},
      {"icmp needs bit 4", 0x3, 1, kPid, {}, false, false},
      {"icmp", 0x5, 1, kPid, {}, true, false},
      {"loopback needs bit 0x10", 0x1, 6, kPid, loop, false, false},
      {"loopback", 0x11, 6, kPid, loop, true, true},
      {"process id 0", 0x1, 6, 0, {}, false, false},
      {"unknown process", 0x1, 6, 999, {}, false, false},
      {"excluded process", 0x1, 6, 77, {}, false, false},
      {"the agent's own flow is tracked, never reported", 0x1, 6, agent, {}, false, true},
  };
  uint16_t port = 1000;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    windriver::g_settings.NetworkOptions = c.options;
    c.e.local_port = ++port;
    const size_t before = NetworkMessages().size();
    Flow(c.e, c.protocol, false, c.pid);
    const auto messages = NetworkMessages();
    ASSERT_EQ(messages.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      const wire::NetworkBody& m = messages.back();
      EXPECT_EQ(m.event_kind, 1u);
      EXPECT_EQ(m.process_id, c.pid);
      EXPECT_EQ(m.direction, 2u);
      EXPECT_EQ(Ipv4Of(m.local_address), c.e.local);
      EXPECT_EQ(Ipv4Of(m.remote_address), c.e.remote);
      EXPECT_EQ(m.local_port, c.protocol == 1 ? 0 : c.e.local_port);
      EXPECT_EQ(m.protocol, c.protocol == 6 ? 4u : c.protocol == 17 ? 3u : 1u);
      EXPECT_EQ(std::u16string(m.image_path), u"\\Device\\HarddiskVolume1\\app.exe");
    }
    windriver::ConnectionKey key;
    SetIpv4(key.local_address, c.e.local);
    SetIpv4(key.remote_address, c.e.remote);
    key.local_port = c.e.local_port;
    key.remote_port = c.e.remote_port;
    windriver::ConnectionEntry entry;
    EXPECT_EQ(g_tcp_table.Find(key, &entry), c.tracked);
  }
}

TEST_F(NetworkTest, ALongImagePathIsCutWithItsKeyAndFullLength) {
  ConnectNetwork(0x1);
  std::u16string path = u"\\Device\\HarddiskVolume1\\";
  path.resize(300, u'a');  // 600 bytes
  AddProcess(kPid, path);
  Flow({});
  const auto messages = NetworkMessages();
  ASSERT_EQ(messages.size(), 1u);
  const wire::NetworkBody& m = messages[0];
  EXPECT_EQ(std::u16string(m.image_path, 259), path.substr(0, 259));
  EXPECT_EQ(m.image_path[259], 0);
  EXPECT_EQ(m.image_path_truncated, 1u);
  EXPECT_EQ(m.image_path_truncated_copy, 1u);
  EXPECT_EQ(m.image_path_full_length, 600u);
  uint8_t name[600];
  uint16_t length = 0, uses = 0;
  ASSERT_EQ(windriver::g_long_paths.Lookup(m.image_path_key, name, sizeof name, &length, &uses),
            STATUS_SUCCESS);
  EXPECT_EQ(length, 600);
}

// ---- TCP connection tracking ------------------------------------------------

class TcpTrackingTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    ConnectNetwork(0x1);
    AddProcess(kPid);
    Flow(e_);
  }
  std::vector<wire::NetworkBody> Ends() {
    std::vector<wire::NetworkBody> ends;
    for (const auto& m : NetworkMessages()) {
      if (m.event_kind == 2) ends.push_back(m);
    }
    return ends;
  }
  Endpoints e_;
};

TEST_F(TcpTrackingTest, EndsAreReportedOnceWithTheBytesOfEachWay) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, uint8_t>> closing;  // inbound, flags
    size_t ends;
  } cases[] = {
      {"FIN from both sides", {{false, windriver::kTcpFin}, {true, windriver::kTcpFin}}, 1},
      {"one FIN only", {{false, windriver::kTcpFin}}, 0},
      {"two FINs of one side", {{false, windriver::kTcpFin}, {false, windriver::kTcpFin}}, 0},
      {"RST", {{true, windriver::kTcpRst}}, 1},
      {"RST with FIN", {{false, windriver::kTcpRst | windriver::kTcpFin}}, 1},
  };
  uint16_t port = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e_.local_port = ++port;
    Flow(e_);
    const size_t before = Ends().size();
    Segment(e_, false, windriver::kTcpAck, 100);
    Segment(e_, true, windriver::kTcpAck, 1400, /*contiguous=*/false);
    Segment(e_, true, windriver::kTcpAck, 50);
    for (auto [inbound, flags] : c.closing) Segment(e_, inbound, flags, 0);
    Segment(e_, true, windriver::kTcpRst, 0);  // a late reset finds nothing more to end
    const auto ends = Ends();
    if (c.ends == 0) {
      EXPECT_EQ(ends.size(), before + 1) << "only the late reset ended it";
      continue;
    }
    ASSERT_EQ(ends.size(), before + 1);
    const wire::NetworkBody& m = ends.back();
    EXPECT_EQ(m.bytes_sent, 100u);
    EXPECT_EQ(m.bytes_received, 1450u);
    EXPECT_EQ(m.direction, 2u);
    EXPECT_EQ(m.local_port, e_.local_port);
    EXPECT_EQ(m.process_id, kPid);
  }
  EXPECT_EQ(g_tcp_table.connection_count(), 1u) << "the fixture's own connection remains";
}

TEST_F(TcpTrackingTest, ASingleFinIsEndedByTheSweepFourMinutesLater) {
  Segment(e_, false, windriver::kTcpFin, 0);
  EXPECT_EQ(g_tcp_table.closing_count(), 1u);
  clock_->Advance(windriver::kClosingDeadlineMs - 1);
  g_tcp_table.ClosingSweep();
  EXPECT_TRUE(Ends().empty());
  clock_->Advance(1);
  g_tcp_table.ClosingSweep();
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
  EXPECT_EQ(g_tcp_table.closing_count(), 0u);
}

TEST_F(TcpTrackingTest, TheWorkerSweepsOnTheClock) {
  Segment(e_, true, windriver::kTcpFin, 0);
  clock_->Advance(windriver::kClosingDeadlineMs + 5000);
  // The worker waits 5 s of the clock between sweeps.
  (void)tktest::WaitFor(
      [&] { return !Ends().empty(); },
      {std::chrono::seconds(30), std::chrono::milliseconds(1), [this] { clock_->Advance(5000); }});
  EXPECT_EQ(Ends().size(), 1u);
}

TEST_F(TcpTrackingTest, AnIcmpErrorQuotingTheConnectionEndsIt) {
  PacketSpec quoted;
  SetIpv4(quoted.source, e_.local);
  SetIpv4(quoted.destination, e_.remote);
  quoted.source_port = e_.local_port;
  quoted.destination_port = e_.remote_port;
  std::vector<uint8_t> bytes = BuildIpPacket(quoted);
  bytes.resize(28);  // an error quotes the IP header and 8 bytes
  PacketSpec error;
  error.protocol = 1;
  error.icmp_type = 3;
  error.icmp_code = 3;
  SetIpv4(error.source, e_.remote);
  SetIpv4(error.destination, e_.local);
  error.icmp_quote = bytes;
  RaiseFrame(error, true);
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
}

TEST_F(TcpTrackingTest, IdleConnectionsAreQueriedOnceAndEndedByTheServiceAnswer) {
  auto queries = [&] { return NetworkMessages(wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST); };
  clock_->Advance(windriver::kOpenDeadlineMs - 1);
  g_tcp_table.IdleQuery();
  EXPECT_TRUE(queries().empty());
  clock_->Advance(1);
  g_tcp_table.IdleQuery();
  ASSERT_EQ(queries().size(), 1u);
  clock_->Advance(60000);
  g_tcp_table.IdleQuery();
  EXPECT_EQ(queries().size(), 1u) << "listed again only after another 30 minutes";
  wire::TcpConnectionsQueryBody query;
  std::memcpy(&query, &queries()[0], sizeof query);
  ASSERT_EQ(query.count, 1u);
  EXPECT_EQ(query.records[0].local_port, e_.local_port);
  EXPECT_EQ(Ipv4Of(query.records[0].remote_address), e_.remote);
  // The service's answer: the connection is gone.
  std::vector<uint8_t> payload =
      tktest::PayloadOf(wire::ClosedConnectionsHead{1}, sizeof(wire::TcpConnectionRecord));
  std::memcpy(wire::TailOf<wire::ClosedConnectionsHead>(payload.data(), payload.size()).data(),
              &query.records[0], sizeof(wire::TcpConnectionRecord));
  auto gone = tktest::CommandBuffer(0x4b, payload, wire::kClosedConnectionsPayloadSize);
  EXPECT_EQ(Command(gone), STATUS_SUCCESS);
  EXPECT_EQ(Ends().size(), 1u);
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
  wire::BodyAs<wire::ClosedConnectionsHead>(payload.data(), payload.size())->count = 151;
  auto too_many = tktest::CommandBuffer(0x4b, payload, wire::kClosedConnectionsPayloadSize,
                                        151 * sizeof(wire::TcpConnectionRecord));
  EXPECT_EQ(Command(too_many), STATUS_INVALID_PARAMETER);
}

TEST_F(TcpTrackingTest, AProcessExitEndsItsConnections) {
  ProcessFacts facts;
  facts.process_id = kPid;
  InjectProcess(facts);
  CurrentProcessNotifyRoutine()(kPid, nullptr);
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
  EXPECT_EQ(windriver::g_network_processes.count(), 0u);
}

// An exit used to walk every bucket of the table under its lock, however
// few connections it held: each exit now visits only the buckets of its
// own process's connections, and none at all when it has none.
TEST_F(TcpTrackingTest, AnExitEndsOnlyItsOwnConnectionsVisitingOnlyTheirBuckets) {
  constexpr uint32_t kFirst = 5001, kSecond = 5002, kIdle = 5003;
  for (uint32_t pid : {kFirst, kSecond, kIdle}) AddProcess(pid);
  Endpoints e = e_;
  for (uint16_t port : {3001, 3002, 3003}) {
    e.local_port = port;
    Flow(e, 6, false, kFirst);
  }
  e.local_port = 3004;
  Flow(e, 6, false, kSecond);
  ASSERT_EQ(g_tcp_table.connection_count(), 5u);
  auto exit = [](uint32_t pid) {
    ProcessFacts facts;
    facts.process_id = pid;
    InjectProcess(facts);
    CurrentProcessNotifyRoutine()(pid, nullptr);
  };
  auto ends_of = [&](uint32_t pid) {
    std::vector<uint16_t> ports;
    for (const auto& m : Ends()) {
      if (m.process_id == pid) ports.push_back(m.local_port);
    }
    std::sort(ports.begin(), ports.end());
    return ports;
  };

  const uint64_t before = g_tcp_table.end_bucket_visits();
  exit(kIdle);
  EXPECT_TRUE(Ends().empty());
  EXPECT_EQ(g_tcp_table.end_bucket_visits(), before) << "a process without connections";

  exit(kFirst);
  EXPECT_EQ(ends_of(kFirst), (std::vector<uint16_t>{3001, 3002, 3003}));
  EXPECT_TRUE(ends_of(kSecond).empty());
  EXPECT_EQ(g_tcp_table.connection_count(), 2u);
  const uint64_t first_visits = g_tcp_table.end_bucket_visits() - before;
  EXPECT_GE(first_visits, 1u);
  EXPECT_LE(first_visits, 3u) << "at most one bucket per connection";

  exit(kFirst);  // a second exit of the same id finds nothing more
  EXPECT_EQ(ends_of(kFirst).size(), 3u);

  exit(kSecond);
  EXPECT_EQ(ends_of(kSecond), (std::vector<uint16_t>{3004}));
  exit(kPid);
  EXPECT_EQ(ends_of(kPid), (std::vector<uint16_t>{e_.local_port}));
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
  EXPECT_EQ(g_tcp_table.end_bucket_visits() - before, first_visits + 2);
}

TEST_F(TcpTrackingTest, TheTableRefusesItsHundredThousandAndFirstConnection) {
  windriver::ConnectionKey key;
  SetIpv4(key.local_address, Ip(10, 0, 0, 1));
  SetIpv4(key.remote_address, Ip(10, 9, 9, 9));
  for (uint64_t i = g_tcp_table.connection_count(); i < windriver::kMaxConnections; ++i) {
    key.local_port = static_cast<uint16_t>(i);
    key.remote_port = static_cast<uint16_t>(i >> 16);
    ASSERT_EQ(g_tcp_table.Enter(kPid, key, false), STATUS_SUCCESS);
  }
  key.remote_port = 999;
  EXPECT_EQ(g_tcp_table.Enter(kPid, key, false), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(g_tcp_table.connection_count(), windriver::kMaxConnections);
  EXPECT_EQ(PoolBlocksInUse(windriver::kConnectionTag), windriver::kMaxConnections);
}

// The per-port counts are touched only where ports are in use: a start
// leaves their pages untouched, connections on ports far apart bring in
// a page each and are found by a FIN, and a new start
// begins from zero with nothing resident.
TEST_F(TcpTrackingTest, OnlyThePortsInUseTouchTheirCounts) {
  // The fixture's own connection: a local and a remote port.
  EXPECT_LE(g_tcp_table.ResidentPortCountPagesForTesting(), 2u);
  windriver::ConnectionKey key;
  SetIpv4(key.local_address, Ip(10, 0, 0, 1));
  SetIpv4(key.remote_address, Ip(10, 9, 9, 9));
  key.remote_port = 443;
  const size_t before = g_tcp_table.ResidentPortCountPagesForTesting();
  for (const uint16_t port : {1000, 31000, 61000}) {
    key.local_port = port;
    ASSERT_EQ(g_tcp_table.Enter(kPid, key, false), STATUS_SUCCESS);
  }
  EXPECT_LE(g_tcp_table.ResidentPortCountPagesForTesting(), before + 4u);
  for (const uint16_t port : {1000, 31000, 61000}) {
    key.local_port = port;
    EXPECT_EQ(g_tcp_table.FinSeen(key, false, false), windriver::kFinFirst) << port;
  }
  g_tcp_table.Release();
  g_tcp_table.Initialize();
  EXPECT_EQ(g_tcp_table.ResidentPortCountPagesForTesting(), 0u);
  EXPECT_EQ(g_tcp_table.connection_count(), 0u);
  key.local_port = 1000;
  EXPECT_EQ(g_tcp_table.FinSeen(key, false, false), static_cast<int>(STATUS_UNSUCCESSFUL))
      << "an untracked port after the new start";
}

TEST_F(NetworkTest, LoopbackConnectionIsAccountedBothWaysAndBothEndsRemoved) {
  ConnectNetwork(0x1);
  auto on = tktest::CommandBuffer(0x45);
  ASSERT_EQ(Command(on), STATUS_SUCCESS);
  AddProcess(11);
  AddProcess(22);
  auto packet = [&](const Endpoints& from, uint8_t flags, uint32_t payload) {
    PacketSpec spec;
    SetIpv4(spec.source, from.local);
    SetIpv4(spec.destination, from.remote);
    spec.source_port = from.local_port;
    spec.destination_port = from.remote_port;
    spec.tcp_flags = flags;
    spec.payload_length = payload;
    const std::vector<uint8_t> bytes = BuildIpPacket(spec);
    ClassifyValues v;
    v.layer = WfpLayer::kOutboundIpPacketV4;
    v.condition_flags = FWP_CONDITION_FLAG_IS_LOOPBACK;
    ClassifyMetadata m;
    m.has_ip_header_size = m.has_transport_header_size = true;
    m.ip_header_size = 20;
    m.transport_header_size = 20;
    NetBuffer buffer{bytes.data(), static_cast<uint32_t>(bytes.size())};
    (void)WfpClassify(v, m, &buffer);
  };
  // An end that is not tracked (its owner unknown) still lets the other
  // end count what it received and end on the two FINs.
  struct Case {
    const char* name;
    bool client_tracked, server_tracked, server_fin_first;
  } cases[] = {
      {"both ends, the client's FIN first", true, true, false},
      {"both ends, the server's FIN first", true, true, true},
      {"the client only, its FIN first", true, false, false},
      {"the client only, the server's FIN first", true, false, true},
      {"the server only, its FIN first", false, true, true},
  };
  uint16_t port = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t client_port = ++port, server_port = ++port;
    Endpoints client{Ip(127, 0, 0, 1), client_port, Ip(127, 0, 0, 1), server_port};
    Endpoints server{Ip(127, 0, 0, 1), server_port, Ip(127, 0, 0, 1), client_port};
    if (c.client_tracked) Flow(client, 6, false, 11);
    if (c.server_tracked) Flow(server, 6, true, 22);
    const size_t before = NetworkMessages().size();
    packet(client, windriver::kTcpAck, 300);
    packet(server, windriver::kTcpAck, 7000);
    packet(c.server_fin_first ? server : client, windriver::kTcpFin, 0);
    EXPECT_EQ(NetworkMessages().size(), before) << "one FIN ends nothing";
    packet(c.server_fin_first ? client : server, windriver::kTcpFin, 0);
    std::vector<wire::NetworkBody> ends;
    const auto messages = NetworkMessages();
    for (size_t i = before; i < messages.size(); ++i) {
      if (messages[i].event_kind == 2) ends.push_back(messages[i]);
    }
    ASSERT_EQ(ends.size(), size_t{c.client_tracked} + size_t{c.server_tracked});
    for (const auto& m : ends) {
      const bool is_client = m.process_id == 11;
      EXPECT_EQ(m.local_port, is_client ? client_port : server_port);
      EXPECT_EQ(m.remote_port, is_client ? server_port : client_port);
      EXPECT_EQ(m.bytes_sent, is_client ? 300u : 7000u);
      EXPECT_EQ(m.bytes_received, is_client ? 7000u : 300u);
      EXPECT_EQ(m.direction, is_client ? 2u : 1u);
    }
    EXPECT_EQ(g_tcp_table.connection_count(), 0u);
    EXPECT_EQ(g_tcp_table.closing_count(), 0u);
  }
}

// ---- HTTP request heads -----------------------------------------------------

class HttpTest : public NetworkTest {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    ConnectNetwork(0x1 | 0x8);
    AddProcess(kPid);
    Flow(e_);
  }
  void Stream(const std::string& data, bool inbound = false) {
    ClassifyValues v = Values(WfpLayer::kStreamV4, 6, e_, inbound);
    StreamData stream;
    stream.flags = inbound ? FWPS_STREAM_FLAG_RECEIVE : FWPS_STREAM_FLAG_SEND;
    stream.first = {reinterpret_cast<const uint8_t*>(data.data()),
                    static_cast<uint32_t>(data.size())};
    (void)WfpClassify(v, {}, &stream);
  }
  std::vector<std::string> Heads() {
    std::vector<std::string> heads;
    for (const auto& m : NetworkMessages()) {
      if (m.event_kind != 4) continue;
      EXPECT_LE(m.http_copied_length, m.http_header_length);
      heads.emplace_back(reinterpret_cast<const char*>(m.http_head), m.http_copied_length);
    }
    return heads;
  }
  Endpoints e_;
};

TEST_F(HttpTest, OnlyWholeRequestHeadsWithinTheInspectedBytesAreReported) {
  auto padded = [](size_t total) {
    std::string head = "GET /x HTTP/1.1\r\nX-Pad: ";
    head.append(total - head.size() - 4, 'p');
    return head + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string data;
    bool reported;
  } cases[] = {
      {"a head of 2399 bytes", padded(2399), true},
      {"2400 bytes are not inspected", padded(2400), false},
      {"fewer than 8 bytes", "GET /\r\n", false},
      {"no HTTP version", "GET / \r\nHost: a\r\n\r\n", false},
      {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", false},
      {"head without its blank line", "POST /a HTTP/1.1\r\nHost: a\r\n", false},
      {"body after the head", "PUT /a HTTP/1.1\r\nHost: a\r\n\r\nbody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Heads().size();
    Stream(c.data);
    const auto heads = Heads();
    ASSERT_EQ(heads.size(), before + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(heads.back(), c.data.substr(0, c.data.find("\r\n\r\n") + 4));
    }
  }
}

TEST_F(HttpTest, CredentialHeaderValuesNeverLeaveTheDriver) {
  const std::string head =
      "GET /account HTTP/1.1\r\n"
      "Host: example.test\r\n"
      "Authorization: Basic c2VjcmV0OnBhc3M=\r\n"
      "proxy-authorization:Bearer tok123\r\n"
      "Cookie: session=abcdef; theme=dark\r\n"
      "X-Note: Cookie: not a header name here\r\n"
      "Set-Cookie : id=42\r\n"
      "\tfolded-secret-continuation\r\n"
      "Accept: */*\r\n\r\n";
  Stream(head);
  const auto heads = Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& sent = heads[0];
  for (const char* secret :
       {"c2VjcmV0OnBhc3M=", "tok123", "session=abcdef", "id=42", "folded-secret"}) {
    EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(sent,
            "GET /account HTTP/1.1\r\n"
            "Host: example.test\r\n"
            "Authorization: [redacted]\r\n"
            "proxy-authorization: [redacted]\r\n"
            "Cookie: [redacted]\r\n"
            "X-Note: Cookie: not a header name here\r\n"
            "Set-Cookie : [redacted]\r\n"
            "Accept: */*\r\n\r\n");
  EXPECT_EQ(PoolBlocksInUse(windriver::kStreamCopyTag), 0u);
}

TEST(HttpHead, RedactionCountsTheWholeHeadEvenWhenItDoesNotFit) {
  const std::string head = "GET / HTTP/1.1\r\nCookie: a\r\n\r\n";
  uint8_t out[8];
  const size_t length = windriver::RedactHttpHead(reinterpret_cast<const uint8_t*>(head.data()),
                                                  head.size(), out, sizeof out);
  EXPECT_EQ(length, std::string("GET / HTTP/1.1\r\nCookie: [redacted]\r\n\r\n").size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 8), "GET / HT");
}

// ---- Header parsers -----------------------------------------------------------

TEST(PacketParse, MalformedHeadersGiveTheirResults) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ip;
    bool ipv6;
    int ip_result;
  } cases[] = {
      {"short IPv4", std::vector<uint8_t>(19, 0x45), false, windriver::kParseTooShort},
      {"IPv6 version in an IPv4 header", std::vector<uint8_t>(20, 0x65), false,
       windriver::kParseUnsupported},
      {"IHL below 5", std::vector<uint8_t>(20, 0x44), false, windriver::kParseBadHeaderLength},
      {"short IPv6", std::vector<uint8_t>(39, 0x60), true, windriver::kParseTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    windriver::PacketSummary s;
    EXPECT_EQ(windriver::ParseIpHeader(c.ip.data(), static_cast<uint32_t>(c.ip.size()), c.ipv6,
                                       false, 0, &s),
              c.ip_result);
  }
  PacketSpec spec;
  spec.payload_length = 0;
  std::vector<uint8_t> tcp = BuildIpPacket(spec);
  tcp[20 + 12] = 4 << 4;  // data offset 4
  windriver::PacketSummary s;
  ASSERT_EQ(windriver::ParseIpHeader(tcp.data(), 40, false, false, 0, &s), windriver::kParseOk);
  EXPECT_EQ(windriver::ParseTransportHeader(tcp.data() + 20, 20, &s),
            windriver::kParseBadDataOffset);
  tcp[20 + 12] = 6 << 4;  // 24-byte header in a 20-byte payload
  s = {};
  ASSERT_EQ(windriver::ParseIpHeader(tcp.data(), 40, false, false, 0, &s), windriver::kParseOk);
  EXPECT_EQ(windriver::ParseTransportHeader(tcp.data() + 20, 20, &s),
            windriver::kParsePayloadShort);
}

}  // namespace
