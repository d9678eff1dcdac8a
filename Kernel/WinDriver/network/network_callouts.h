// The classify functions of the driver's callouts and the network message
// every one of them sends: flow established (new TCP, UDP and ICMP flows),
// ALE authorization (host isolation), layer-2 frames and loopback packets
// (TCP payload bytes and connection ends), and stream data (HTTP request
// heads). Each runs on any thread at up to dispatch level and never fails
// the traffic it sees: a missing pool entry or client only drops a report.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_wfp.h"
#include "Kernel/WinDriver/network/network_process_table.h"

namespace windriver {

void ClassifyFlowEstablished(const kernelemu::ClassifyValues& values,
                             const kernelemu::ClassifyMetadata& metadata, const void* layer_data,
                             kernelemu::ClassifyOut* out);
void ClassifyAleAuthorization(const kernelemu::ClassifyValues& values,
                              const kernelemu::ClassifyMetadata& metadata, const void* layer_data,
                              kernelemu::ClassifyOut* out);
void ClassifyLayer2(const kernelemu::ClassifyValues& values,
                    const kernelemu::ClassifyMetadata& metadata, const void* layer_data,
                    kernelemu::ClassifyOut* out);
void ClassifyLoopback(const kernelemu::ClassifyValues& values,
                      const kernelemu::ClassifyMetadata& metadata, const void* layer_data,
                      kernelemu::ClassifyOut* out);
void ClassifyStream(const kernelemu::ClassifyValues& values,
                    const kernelemu::ClassifyMetadata& metadata, const void* layer_data,
                    kernelemu::ClassifyOut* out);

// One ASYNC_NETWORK report.
struct NetworkReport {
  bool ipv6 = false;
  uint32_t event_kind = 0;  // 1 established, 2 ended, 4 HTTP request
  uint32_t process_id = 0;
  uint32_t protocol = 0;   // 1 ICMP, 2 ICMPv6, 3 UDP, 4 TCP
  uint32_t direction = 0;  // 1 inbound, 2 outbound
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  const uint8_t* local_address = nullptr;  // 16 bytes
  const uint8_t* remote_address = nullptr;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
  const PathCopy* path = nullptr;
  uint32_t http_header_length = 0;
  const uint8_t* http_head = nullptr;
  uint32_t http_copied_length = 0;
};
// True when a report of `protocol_bit` may leave: a client is connected,
// `NetworkEvents` is on, the process is not the agent's, and loopback
// monitoring is on or the addresses differ.
bool MayReport(uint32_t process_id, bool ipv6, const uint8_t* local, const uint8_t* remote,
               uint32_t protocol_bits);
// Builds the body in a pooled message and queues it; a body that cannot be
// queued goes back to its pool.
void SendNetworkReport(const NetworkReport& report);

}  // namespace windriver
