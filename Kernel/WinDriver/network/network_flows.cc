// The flow-established callout and the network message all the callouts
// send.
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/network/tcp_table.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using namespace kernelemu;

bool MayReport(uint32_t process_id, bool ipv6, const uint8_t* local, const uint8_t* remote,
               uint32_t protocol_bits) {
  const uint32_t options = g_settings.NetworkOptions;
  if (!ClientConnected() || g_settings.NetworkEvents == 0) return false;
  if (process_id == g_port.agent_process_id.load()) return false;
  if ((options & kMonitorLoopback) == 0 && std::memcmp(local, remote, ipv6 ? 16 : 4) == 0) {
    return false;
  }
  return (options & protocol_bits) == protocol_bits;
}

void SendNetworkReport(const NetworkReport& r) {
  auto* body = reinterpret_cast<wire::NetworkBody*>(AllocateBody());
  if (body == nullptr) return;  // no body: the report is dropped
  body->head.type = wire::ASYNC_NETWORK;
  body->head.time_stamp = KeQuerySystemTimePrecise();
  body->is_ipv6 = r.ipv6 ? 1 : 0;
  body->event_kind = r.event_kind;
  body->process_id = r.process_id;
  body->protocol = r.protocol;
  body->direction = r.direction;
  body->local_port = r.local_port;
  body->remote_port = r.remote_port;
  std::memcpy(body->local_address, r.local_address, 16);
  std::memcpy(body->remote_address, r.remote_address, 16);
  body->bytes_sent = r.bytes_sent;
  body->bytes_received = r.bytes_received;
  if (r.path != nullptr) {
    const uint32_t copied = r.path->length > kNetworkPathBytes ? kNetworkPathBytes : r.path->length;
    std::memcpy(body->image_path, r.path->buffer, copied);
    body->image_path_truncated = r.path->truncated;
    body->image_path_truncated_copy = r.path->truncated;
    body->image_path_full_length = r.path->full_length != 0 ? r.path->full_length : copied;
    body->image_path_key = r.path->hash;
  }
  if (r.http_head != nullptr) {
    body->http_header_length = r.http_header_length;
    body->http_copied_length = r.http_copied_length;
    std::memcpy(body->http_head, r.http_head, r.http_copied_length);
  }
  if (!NT_SUCCESS(QueueAsyncMessage(body))) FreeBody(body);
}

void ClassifyFlowEstablished(const ClassifyValues& v, const ClassifyMetadata& metadata, const void*,
                             ClassifyOut* out) {
  // 1
  out->action = FWP_ACTION_CONTINUE;
  if (!NetworkReporting()) return;
  // 2
  const bool ipv6 = IsIpv6Layer(v.layer);
  const uint64_t process_id = metadata.has_process_id ? metadata.process_id : ~0ull;
  uint32_t protocol;
  uint32_t bit;
  switch (v.ip_protocol) {
    case 17:
      protocol = 3;
      bit = kReportUdp;
      break;
    case 6:
      protocol = 4;
      bit = kReportTcp;
      break;
    case 1:
      protocol = 1;
      bit = kReportIcmp;
      break;
    case 58:
      protocol = 2;
      bit = kReportIcmp;
      break;
    default:
      return;
  }
  const bool icmp = (!ipv6 && v.ip_protocol == 1) || (ipv6 && v.ip_protocol == 58);
  const uint16_t local_port = icmp ? 0 : v.local_port;
  const uint16_t remote_port = icmp ? 0 : v.remote_port;
  // 3
  const uint32_t options = g_settings.NetworkOptions;
  if ((options & kMonitorLoopback) == 0 &&
      std::memcmp(v.local_address, v.remote_address, ipv6 ? 16 : 4) == 0) {
    return;
  }
  if (protocol != 4 && (options & bit) == 0) return;
  // 4
  if (process_id == 0 || process_id == ~0ull || process_id > 0xFFFFFFFFull) return;
  const auto pid = static_cast<uint32_t>(process_id);
  auto* path = static_cast<PathCopy*>(g_network.path_copies.Allocate());
  bool excluded = false;
  if (!g_network_processes.Lookup(pid, &excluded, path) || excluded) {
    g_network.path_copies.Free(path);
    return;
  }
  const bool inbound = v.direction == FWP_DIRECTION_INBOUND;
  // 5
  if (protocol == 4) {
    ConnectionKey key;
    key.ipv6 = ipv6;
    std::memcpy(key.local_address, v.local_address, 16);
    std::memcpy(key.remote_address, v.remote_address, 16);
    key.local_port = local_port;
    key.remote_port = remote_port;
    (void)g_tcp_table.Enter(pid, key, inbound);  // a full table only stops the tracking
  }
  // 6
  if (MayReport(pid, ipv6, v.local_address, v.remote_address, bit)) {
    NetworkReport report;
    report.ipv6 = ipv6;
    report.event_kind = 1;
    report.process_id = pid;
    report.protocol = protocol;
    report.direction = inbound ? 1 : 2;
    report.local_port = local_port;
    report.remote_port = remote_port;
    report.local_address = v.local_address;
    report.remote_address = v.remote_address;
    report.path = path;
    SendNetworkReport(report);
  }
  g_network.path_copies.Free(path);
}

}  // namespace windriver
