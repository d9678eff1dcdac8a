// The host's network road: the live feeds' flows, socket ends and
// connection attempts raised at the filter layers, where the driver's
// callouts meet them as they would on the system they were written for.
#include <cstring>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_packets.h"
#include "Kernel/KernelEmu/kernel_wfp.h"
#include "Kernel/WinDriver/process/process_notify.h"

namespace driverhost {

using namespace kernelemu;

namespace {

// The most payload one synthesized segment declares.
constexpr uint64_t kSegmentPayload = 65000;

void EnsureProcessKnown(uint32_t pid) {
  (void)windriver::EnterRunningProcess(windriver::ReadRunningProcess(pid));
}

// Raises segments from `from` to `to` that declare `bytes` of payload, then
// one with `final_flags` when it is not 0.
void RaiseSegments(const SocketClosed& c, bool from_local, uint64_t bytes, uint8_t final_flags) {
  const bool loopback = std::memcmp(c.local, c.remote, c.ipv6 ? 16 : 4) == 0;
  PacketSpec spec;
  spec.ipv6 = c.ipv6;
  std::memcpy(spec.source, from_local ? c.local : c.remote, 16);
  std::memcpy(spec.destination, from_local ? c.remote : c.local, 16);
  spec.source_port = from_local ? c.local_port : c.remote_port;
  spec.destination_port = from_local ? c.remote_port : c.local_port;
  auto raise = [&](uint8_t flags, uint32_t payload) {
    spec.tcp_flags = flags;
    spec.payload_length = payload;
    ClassifyValues v;
    ClassifyMetadata m;
    std::vector<uint8_t> bytes_on_wire;
    if (loopback) {
      // The host to itself: outbound IP packets of the loopback layer.
      bytes_on_wire = BuildIpPacket(spec);
      v.layer = c.ipv6 ? WfpLayer::kOutboundIpPacketV6 : WfpLayer::kOutboundIpPacketV4;
      v.condition_flags = FWP_CONDITION_FLAG_IS_LOOPBACK;
      m.has_ip_header_size = m.has_transport_header_size = true;
      m.ip_header_size = c.ipv6 ? 40 : 20;
      m.transport_header_size = 20;
    } else if (from_local) {
      bytes_on_wire = BuildEthernetFrame(spec);
      v.layer = WfpLayer::kOutboundMacFrameEthernet;
    } else {
      bytes_on_wire = BuildIpPacket(spec);
      v.layer = WfpLayer::kInboundMacFrameEthernet;
    }
    v.ether_type = c.ipv6 ? 0x86DD : 0x0800;
    NetBuffer buffer{bytes_on_wire.data(), static_cast<uint32_t>(bytes_on_wire.size())};
    (void)WfpClassify(v, m, &buffer);
  };
  while (bytes > 0) {
    const uint64_t chunk = bytes < kSegmentPayload ? bytes : kSegmentPayload;
    raise(0x18 /* PSH ACK */, static_cast<uint32_t>(chunk));
    bytes -= chunk;
  }
  if (final_flags != 0) raise(final_flags, 0);
}

void FillValues(ClassifyValues* v, bool ipv6, uint8_t protocol, const uint8_t* local,
                uint16_t local_port, const uint8_t* remote, uint16_t remote_port, bool inbound) {
  v->direction = inbound ? FWP_DIRECTION_INBOUND : FWP_DIRECTION_OUTBOUND;
  v->ip_protocol = protocol;
  std::memcpy(v->local_address, local, 16);
  std::memcpy(v->remote_address, remote, 16);
  v->local_port = local_port;
  v->remote_port = remote_port;
  (void)ipv6;
}

}  // namespace

void DriverHost::RaiseFlowEstablished(const FlowEnd& flow) {
  EnsureProcessKnown(flow.process_id);
  ClassifyValues v;
  v.layer = flow.ipv6 ? WfpLayer::kAleFlowEstablishedV6 : WfpLayer::kAleFlowEstablishedV4;
  FillValues(&v, flow.ipv6, flow.protocol, flow.local, flow.local_port, flow.remote,
             flow.remote_port, flow.inbound);
  ClassifyMetadata m;
  m.has_process_id = true;
  m.process_id = flow.process_id;
  (void)WfpClassify(v, m);
}

void DriverHost::RaiseSocketClosed(const SocketClosed& closed) {
  if (std::memcmp(closed.local, closed.remote, closed.ipv6 ? 16 : 4) == 0) {
    // The host to itself: the other end is a socket of this host too and
    // gives its own payload and FIN when it ends. Each end raises only
    // what it sent, exactly as counted, so that neither end's report is
    // made of the other socket's view, and the connection ends once both
    // FINs are seen (or by the closing deadline when the other end lives
    // on).
    RaiseSegments(closed, true, closed.bytes_sent, 0x11 /* FIN ACK */);
    return;
  }
  RaiseSegments(closed, true, closed.bytes_sent, 0);
  RaiseSegments(closed, false, closed.bytes_received, 0);
  // The socket is gone: a reset ends its connection at once.
  RaiseSegments(closed, true, 0, 0x04);
}

bool DriverHost::RaiseConnectionAttempt(const ConnectionAttempt& a) {
  ClassifyValues v;
  if (a.ipv6) {
    v.layer = a.inbound ? WfpLayer::kAleAuthRecvAcceptV6 : WfpLayer::kAleAuthConnectV6;
  } else {
    v.layer = a.inbound ? WfpLayer::kAleAuthRecvAcceptV4 : WfpLayer::kAleAuthConnectV4;
  }
  FillValues(&v, a.ipv6, a.protocol, a.local, a.local_port, a.remote, a.remote_port, a.inbound);
  if (std::memcmp(a.local, a.remote, a.ipv6 ? 16 : 4) == 0) {
    v.condition_flags |= FWP_CONDITION_FLAG_IS_LOOPBACK;
  }
  ClassifyMetadata m;
  m.has_process_id = a.has_process;
  m.process_id = a.process_id;
  if (a.has_process) EnsureProcessKnown(a.process_id);
  return WfpClassify(v, m).action != FWP_ACTION_BLOCK;
}

uint32_t DriverHost::InjectNetworkLayer(const ClassifyValues& values,
                                        const ClassifyMetadata& metadata,
                                        const std::vector<uint8_t>& data, uint32_t stream_flags,
                                        bool contiguous) {
  const NetBuffer buffer{data.data(), static_cast<uint32_t>(data.size()), contiguous};
  switch (values.layer) {
    case WfpLayer::kStreamV4:
    case WfpLayer::kStreamV6: {
      StreamData stream;
      stream.flags = stream_flags;
      stream.first = buffer;
      return WfpClassify(values, metadata, &stream).action;
    }
    case WfpLayer::kOutboundMacFrameEthernet:
    case WfpLayer::kInboundMacFrameEthernet:
    case WfpLayer::kOutboundIpPacketV4:
    case WfpLayer::kOutboundIpPacketV6:
      return WfpClassify(values, metadata, &buffer).action;
    default:
      return WfpClassify(values, metadata).action;
  }
}

NTSTATUS DriverHost::StartNetworkFeeds(std::string* error) {
  std::string reason;
  network_feed_.set_tcp_flows_elsewhere(bpf_feed_.running() && options_.network_namespace.empty());
  if (options_.live_network_events &&
      !network_feed_.Start(
          options_.network_namespace, [this](const FlowEnd& flow) { RaiseFlowEstablished(flow); },
          [this](const SocketClosed& closed) {
            // The eBPF feed hands its records on in batches: the connect or
            // accept of a socket that lived shorter than a batch is handed on
            // before its close, or the close finds no connection to end.
            bpf_feed_.DrainNow();
            RaiseSocketClosed(closed);
          },
          &reason)) {
    if (error != nullptr) *error = reason;
    return STATUS_UNSUCCESSFUL;
  }
  if (options_.isolation_queue >= 0 &&
      !isolation_queue_.Start(
          options_.isolation_namespace.empty() ? options_.network_namespace
                                               : options_.isolation_namespace,
          static_cast<uint16_t>(options_.isolation_queue),
          [this](const ConnectionAttempt& attempt) { return RaiseConnectionAttempt(attempt); },
          &reason)) {
    if (error != nullptr) *error = reason;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

}  // namespace driverhost
