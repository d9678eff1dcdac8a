// Test helpers of the driver's network tests: a started and connected
// driver with network events on, processes in the network process table,
// and the layers raised as the filter engine would (flows, frames,
// loopback packets, stream data, authorizations). Confined to the test's
// thread.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Kernel/KernelEmu/kernel_packets.h"
#include "Kernel/KernelEmu/kernel_wfp.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/network/tcp_table.h"

namespace tktest {

inline uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// One TCP/UDP/ICMP conversation as this host sees it.
struct Endpoints {
  uint32_t local = Ip(10, 0, 0, 1);
  uint16_t local_port = 40000;
  uint32_t remote = Ip(93, 184, 216, 34);
  uint16_t remote_port = 80;
};

class NetworkFixture : public DriverFixture {
 protected:
  static constexpr uint32_t kPid = 4321;

  void SetUp() override {
    DriverFixture::SetUp();
    ASSERT_EQ(Start(), kernelemu::STATUS_SUCCESS);
  }
  // Connects with network events on and the given options.
  void ConnectNetwork(uint32_t options = 0xF, uint32_t isolation = 0) {
    wire::PortConnectContext context{};
    context.NetworkEvents = 1;
    context.NetworkOptions = options;
    context.IsolationEnabled = isolation;
    ASSERT_EQ(Connect(&sink_, context), kernelemu::STATUS_SUCCESS);
  }
  void AddProcess(uint32_t pid, const std::u16string& path = u"\\Device\\HarddiskVolume1\\app.exe",
                  bool excluded = false) {
    ASSERT_EQ(windriver::g_network_processes.Insert(pid, 1000 + pid, excluded, path),
              kernelemu::STATUS_SUCCESS);
  }

  static kernelemu::ClassifyValues Values(kernelemu::WfpLayer layer, uint8_t protocol,
                                          const Endpoints& e, bool inbound) {
    kernelemu::ClassifyValues v;
    v.layer = layer;
    v.direction = inbound ? kernelemu::FWP_DIRECTION_INBOUND : kernelemu::FWP_DIRECTION_OUTBOUND;
    v.ip_protocol = protocol;
    kernelemu::SetIpv4(v.local_address, e.local);
    kernelemu::SetIpv4(v.remote_address, e.remote);
    v.local_port = e.local_port;
    v.remote_port = e.remote_port;
    return v;
  }
  static kernelemu::ClassifyMetadata Owner(uint64_t pid) {
    kernelemu::ClassifyMetadata m;
    m.has_process_id = true;
    m.process_id = pid;
    return m;
  }
  // A new flow raised at the flow-established layer.
  void Flow(const Endpoints& e, uint8_t protocol = 6, bool inbound = false, uint64_t pid = kPid) {
    (void)kernelemu::WfpClassify(
        Values(kernelemu::WfpLayer::kAleFlowEstablishedV4, protocol, e, inbound), Owner(pid));
  }
  // A TCP segment of the conversation as an Ethernet frame (outbound: from
  // the local end, with its Ethernet header; inbound: from the remote end,
  // starting at the IP header).
  void Segment(const Endpoints& e, bool inbound, uint8_t flags, uint32_t payload,
               bool contiguous = true) {
    kernelemu::PacketSpec spec;
    kernelemu::SetIpv4(spec.source, inbound ? e.remote : e.local);
    kernelemu::SetIpv4(spec.destination, inbound ? e.local : e.remote);
    spec.source_port = inbound ? e.remote_port : e.local_port;
    spec.destination_port = inbound ? e.local_port : e.remote_port;
    spec.tcp_flags = flags;
    spec.payload_length = payload;
    RaiseFrame(spec, inbound, contiguous);
  }
  void RaiseFrame(const kernelemu::PacketSpec& spec, bool inbound, bool contiguous = true) {
    const std::vector<uint8_t> bytes =
        inbound ? kernelemu::BuildIpPacket(spec) : kernelemu::BuildEthernetFrame(spec);
    kernelemu::ClassifyValues v;
    v.layer = inbound ? kernelemu::WfpLayer::kInboundMacFrameEthernet
                      : kernelemu::WfpLayer::kOutboundMacFrameEthernet;
    v.ether_type = spec.ipv6 ? 0x86DD : 0x0800;
    kernelemu::NetBuffer buffer{bytes.data(), static_cast<uint32_t>(bytes.size()), contiguous};
    (void)kernelemu::WfpClassify(v, {}, &buffer);
  }

  // The network messages received so far (after the send queue drained).
  std::vector<wire::NetworkBody> NetworkMessages(uint32_t type = wire::ASYNC_NETWORK) {
    kernelemu::ExFlushWorkQueue();
    std::vector<wire::NetworkBody> out;
    for (const auto& m : sink_.WaitForMessages(0)) {
      uint32_t t;
      std::memcpy(&t, m.data(), 4);
      if (t != type || m.size() != sizeof(wire::NetworkBody)) continue;
      wire::NetworkBody body;
      std::memcpy(&body, m.data(), sizeof body);
      out.push_back(body);
    }
    return out;
  }
  static uint32_t Ipv4Of(const uint8_t* address) {
    uint32_t v;
    std::memcpy(&v, address, 4);
    return v;
  }
  ScriptedSink sink_;
};

}  // namespace tktest
