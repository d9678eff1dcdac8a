// Tier-2: the network road end to end through the host's sockets: a flow,
// its stream data and its frames injected on the injection socket reach a
// scripted service on the port as flow, HTTP-request (credentials
// redacted) and end reports; malformed layer requests are refused whole.
#include <unistd.h>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_packets.h"
#include "Kernel/WinDriver/driver_test_util.h"

namespace {

using namespace kernelemu;

// The test's processes have ids above the largest pid Linux gives, so that
// none is this program's own: the driver lets the process of its agent (the
// test program, here) through every filter.
constexpr uint32_t kPid = 4'200'000;
constexpr uint32_t kLocal = (10u << 24) | 1;                 // 10.0.0.1
constexpr uint32_t kRemote = (192u << 24) | (0u << 16) | 2;  // 192.0.0.2

class NetworkInjectionTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    ProcessFacts self;
    self.process_id = static_cast<uint64_t>(getpid());
    self.image_path = u"\\Device\\HarddiskVolume3\\Agent\\tarnvik-endpoint.exe";
    InjectProcess(self);
    driverhost::HostOptions options;
    options.run_directory = root_;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
    ASSERT_TRUE(client_.Connect(host_.InjectionSocketPath()));
    wire::PortConnectContext context{};
    context.NetworkEvents = 1;
    context.NetworkOptions = 0x1 | 0x8;
    ConnectService(context);
    AddProcess(kPid, u"\\Device\\HarddiskVolume3\\Tools\\browser.exe");
  }
  void AddProcess(uint32_t pid, const std::u16string& image) {
    ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = 5000;
    facts.image_path = image;
    CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    ASSERT_EQ(client_
                  .Call(wire::kInjectProcessCreate,
                        driverhost::EncodeProcessCreate(facts, notice, nullptr))
                  .status,
              0);
  }
  driverhost::NetworkLayerRequest Layer(WfpLayer layer, bool inbound = false) {
    driverhost::NetworkLayerRequest r;
    r.values.layer = layer;
    r.values.direction = inbound ? FWP_DIRECTION_INBOUND : FWP_DIRECTION_OUTBOUND;
    r.values.ip_protocol = 6;
    SetIpv4(r.values.local_address, kLocal);
    SetIpv4(r.values.remote_address, kRemote);
    r.values.local_port = 50000;
    r.values.remote_port = 80;
    r.values.ether_type = 0x0800;
    return r;
  }
  uint32_t Inject(const driverhost::NetworkLayerRequest& r) {
    const auto result = client_.Call(wire::kInjectNetworkLayer, driverhost::EncodeNetworkLayer(r));
    EXPECT_EQ(result.status, 0) << result.text();
    uint32_t action = 0;
    if (result.bytes.size() == 4) std::memcpy(&action, result.bytes.data(), 4);
    return action;
  }
  void Segment(bool inbound, uint8_t flags, uint32_t payload) {
    PacketSpec spec;
    SetIpv4(spec.source, inbound ? kRemote : kLocal);
    SetIpv4(spec.destination, inbound ? kLocal : kRemote);
    spec.source_port = inbound ? 80 : 50000;
    spec.destination_port = inbound ? 50000 : 80;
    spec.tcp_flags = flags;
    spec.payload_length = payload;
    auto r =
        Layer(inbound ? WfpLayer::kInboundMacFrameEthernet : WfpLayer::kOutboundMacFrameEthernet);
    r.data = inbound ? BuildIpPacket(spec) : BuildEthernetFrame(spec);
    Inject(r);
  }
  wire::NetworkBody NextNetworkReport() {
    while (auto message = service_.NextMessage()) {
      if (message->body.size() != sizeof(wire::NetworkBody)) continue;
      wire::NetworkBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      if (body.head.type == wire::ASYNC_NETWORK) return body;
    }
    ADD_FAILURE() << "no network report";
    return {};
  }

  tktest::InjectionClient client_;
};

TEST_F(NetworkInjectionTest, FlowHeadAndEndReachTheServiceWithCredentialsRedacted) {
  auto flow = Layer(WfpLayer::kAleFlowEstablishedV4);
  flow.metadata.has_process_id = true;
  flow.metadata.process_id = kPid;
  Inject(flow);
  const wire::NetworkBody opened = NextNetworkReport();
  EXPECT_EQ(opened.event_kind, 1u);
  EXPECT_EQ(opened.process_id, kPid);
  EXPECT_EQ(std::u16string(opened.image_path), u"\\Device\\HarddiskVolume3\\Tools\\browser.exe");

  const std::string head =
      "POST /login HTTP/1.1\r\nHost: shop.test\r\nCookie: sid=s3cr3t\r\n"
      "Authorization: Bearer abc.def\r\n\r\nuser=a&pass=b";
  auto stream = Layer(WfpLayer::kStreamV4);
  stream.stream_flags = FWPS_STREAM_FLAG_SEND;
  stream.data.assign(head.begin(), head.end());
  Inject(stream);
  const wire::NetworkBody request = NextNetworkReport();
  ASSERT_EQ(request.event_kind, 4u);
  const std::string sent(reinterpret_cast<const char*>(request.http_head),
                         request.http_copied_length);
  EXPECT_EQ(sent,
            "POST /login HTTP/1.1\r\nHost: shop.test\r\nCookie: [redacted]\r\n"
            "Authorization: [redacted]\r\n\r\n");
  EXPECT_EQ(request.http_header_length, sent.size());

  Segment(false, 0x18, 500);
  Segment(true, 0x18, 700);
  Segment(true, 0x04, 0);
  const wire::NetworkBody ended = NextNetworkReport();
  EXPECT_EQ(ended.event_kind, 2u);
  EXPECT_EQ(ended.bytes_sent, 500u);
  EXPECT_EQ(ended.bytes_received, 700u);
}

TEST_F(NetworkInjectionTest, MalformedLayerRequestsAreRefusedWithTheirReason) {
  const auto good = driverhost::EncodeNetworkLayer(Layer(WfpLayer::kStreamV4));
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    const char* reason;
  } cases[] = {
      {"short",
       std::vector<uint8_t>(good.begin(), good.begin() + sizeof(wire::InjectNetworkLayer) / 2),
       "at least 80 bytes"},
      {"data count beyond the frame",
       [&] {
         auto p = good;
         wire::BodyAs<wire::InjectNetworkLayer>(p.data(), p.size())->data_bytes = 5;
         return p;
       }(),
       "does not match"},
      {"unknown layer",
       [&] {
         auto p = good;
         p[0] = 12;
         return p;
       }(),
       "no such layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = client_.Call(wire::kInjectNetworkLayer, c.payload);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_NE(result.text().find(c.reason), std::string::npos) << result.text();
  }
}

// Re-authorization of an open connection comes by injection: the endpoint
// an allowed process held stays open to it after the allow list changes,
// and to no other process.
TEST_F(NetworkInjectionTest, AReauthorizedConnectionStaysOpenOnlyToItsProcess) {
  constexpr uint32_t kOther = kPid + 1;
  ProcessFacts facts;
  facts.process_id = kOther;
  facts.create_time = 5001;
  facts.image_path = u"\\Device\\HarddiskVolume3\\Tools\\other.exe";
  CreateNotice notice;
  notice.parent_process_id = 4;
  notice.image_file_name = facts.image_path;
  ASSERT_EQ(
      client_
          .Call(wire::kInjectProcessCreate, driverhost::EncodeProcessCreate(facts, notice, nullptr))
          .status,
      0);
  auto send = [&](uint32_t code, std::vector<uint8_t> payload = {}) {
    auto command = tktest::CommandBuffer(code, payload);
    return service_.Command(command);
  };
  ASSERT_EQ(send(0x23), 0);
  // Every address, for kPid only.
  const auto entry = tktest::PayloadOf(wire::IsolationAllowEntry{0, 0, kPid});
  ASSERT_EQ(send(0x25, entry), 0);
  ASSERT_EQ(send(0x24), 0);
  ASSERT_EQ(send(0x1e), 0);  // isolation on

  auto attempt = [&](uint32_t pid, uint16_t remote_port, uint32_t flags) {
    auto r = Layer(WfpLayer::kAleAuthConnectV4);
    r.values.remote_port = remote_port;
    r.values.condition_flags = flags;
    r.metadata.has_process_id = true;
    r.metadata.process_id = pid;
    return Inject(r);
  };
  EXPECT_EQ(attempt(kPid, 443, FWP_CONDITION_FLAG_IS_REAUTHORIZE), FWP_ACTION_PERMIT);
  ASSERT_EQ(send(0x23), 0);  // the allow list becomes empty
  ASSERT_EQ(send(0x24), 0);
  struct Case {
    const char* name;
    uint32_t pid;
    uint16_t remote_port;
    uint32_t action;
  };
  const Case cases[] = {
      {"the held endpoint, its process", kPid, 443, FWP_ACTION_PERMIT},
      {"the held endpoint, another process", kOther, 443, FWP_ACTION_BLOCK},
      {"another endpoint, the same process", kPid, 444, FWP_ACTION_BLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attempt(c.pid, c.remote_port, 0), c.action);
  }
}

// Both ends of a connection of the host to itself are sockets of the host;
// each one's end gives the payload it sent (its received count may hold
// the peer's FIN). Whichever socket ends first, each end is reported with
// its own ports, owner and bytes, the received ones being what the other
// socket sent; an end without a known owner costs the other nothing.
TEST_F(NetworkInjectionTest, EachEndOfALoopbackConnectionIsReportedWithItsOwnSocketsBytes) {
  constexpr uint32_t kServer = kPid + 1;
  AddProcess(kServer, u"\\Device\\HarddiskVolume3\\Tools\\server.exe");
  auto loopback = tktest::CommandBuffer(0x45);
  ASSERT_EQ(service_.Command(loopback), 0);
  constexpr uint32_t kLoopback = (127u << 24) | 1;
  struct Case {
    const char* name;
    bool server_owned, server_ends_first;
  } cases[] = {
      {"the client's socket ends first", true, false},
      {"the server's socket ends first", true, true},
      {"the server's end has no owner, the client ends first", false, false},
      {"the server's end has no owner and ends first", false, true},
  };
  uint16_t port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t client_port = ++port, server_port = ++port;
    auto end = [&](bool server, uint32_t pid) {
      driverhost::FlowEnd flow;
      SetIpv4(flow.local, kLoopback);
      SetIpv4(flow.remote, kLoopback);
      flow.local_port = server ? server_port : client_port;
      flow.remote_port = server ? client_port : server_port;
      flow.inbound = server;
      flow.process_id = pid;
      return flow;
    };
    auto closed = [&](bool server) {
      driverhost::SocketClosed socket;
      SetIpv4(socket.local, kLoopback);
      SetIpv4(socket.remote, kLoopback);
      socket.local_port = server ? server_port : client_port;
      socket.remote_port = server ? client_port : server_port;
      socket.bytes_sent = server ? 3000 : 1000;
      socket.bytes_received = server ? 1001 : 2999;  // off by the peer's FIN either way
      return socket;
    };
    host_.RaiseFlowEstablished(end(false, kPid));
    if (c.server_owned) host_.RaiseFlowEstablished(end(true, kServer));
    host_.RaiseSocketClosed(closed(c.server_ends_first));
    host_.RaiseSocketClosed(closed(!c.server_ends_first));
    const size_t expected_ends = c.server_owned ? 2 : 1;
    std::vector<wire::NetworkBody> ends;
    while (ends.size() < expected_ends) {
      const wire::NetworkBody report = NextNetworkReport();
      if (report.head.type != wire::ASYNC_NETWORK) break;  // none came: already failed
      if (report.event_kind == 2) ends.push_back(report);
    }
    ASSERT_EQ(ends.size(), expected_ends);
    for (const auto& m : ends) {
      const bool is_server = m.process_id == kServer;
      EXPECT_TRUE(is_server || m.process_id == kPid) << m.process_id;
      EXPECT_EQ(m.local_port, is_server ? server_port : client_port);
      EXPECT_EQ(m.remote_port, is_server ? client_port : server_port);
      EXPECT_EQ(m.bytes_sent, is_server ? 3000u : 1000u);
      EXPECT_EQ(m.bytes_received, is_server ? 1000u : 3000u);
      EXPECT_EQ(m.direction, is_server ? 1u : 2u);
    }
  }
}

}  // namespace
