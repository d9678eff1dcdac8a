// TCPWatcher: the answer to the driver's query of idle TCP connections
// (ASYNC_TCP_CONNECTIONS_QUERY_REQUEST). The driver cannot see every way a
// connection ends, so it asks now and then which of its long-idle
// connections still exist; the watcher reads the system's TCP tables (IPv4
// and IPv6), keeps the established connections in one sorted list, and
// answers with command 0x4b ReportClosedConnections the records of the
// request that are no longer established (a TIME_WAIT or CLOSE_WAIT
// connection counts as gone). When every listed connection is still
// established, nothing is sent. An IPv6 record matches only an IPv6 row (an
// IPv4-mapped address is not IPv4).
//
// The callback is registered once per process when the port first comes up
// (the registration survives reconnects); while the kernel feature is
// stopping, requests are ignored. Any failure ends the handling of that one
// request without an answer; the driver asks again later.
//
// Thread-safety: no shared state; two requests may be handled at once on
// two asynchronous consumer threads, each with its own lists. The answer
// sender is replaced only by tests, before messages flow.
#pragma once

#include <cstdint>
#include <vector>

#include "core/status.h"

namespace TCPWatcher {

// One established connection. IPv4 addresses are host-order values in the
// first 4 bytes; IPv6 addresses the 16 bytes in network order; ports in
// host order.
struct EstablishedConnection {
  bool ipv6 = false;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint8_t localAddress[16] = {};
  uint8_t remoteAddress[16] = {};
};
// IPv4 before IPv6, then local port x 65536 + remote port, then the
// addresses (IPv4: local x 2^32 + remote; IPv6: the eight 32-bit
// little-endian words of local then remote, unsigned).
bool operator<(const EstablishedConnection& a, const EstablishedConnection& b);
bool operator==(const EstablishedConnection& a, const EstablishedConnection& b);

// The established connections of both tables, sorted, without repeats.
// kStatusExternalFailure when a table cannot be read, kStatusOutOfMemory when its buffer cannot be
// had.
[[nodiscard]] NimboStatus ReadEstablishedConnections(std::vector<EstablishedConnection>& out);

// The asynchronous callback of 0x8000000b (context 0).
void OnTcpQuery(const uint8_t* body, uint64_t context);

// Registers OnTcpQuery with the completion port, once per process.
void EnsureRegistered();

// The send of the answer: SendKernelCommandEx unless replaced. A seam for
// tests only (they capture the buffer with it; null puts the real send
// back): the program always answers through the driver command.
using AnswerSender = NimboStatus (*)(void* buffer, uint32_t length);
void SetAnswerSender(AnswerSender sender);

}  // namespace TCPWatcher
