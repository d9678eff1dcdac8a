// The live source of the emulated Microsoft-Windows-TCPIP provider: the
// TCP connects this host starts. While the provider is enabled on any
// trace session, the process's descriptor reader (winemu/base/fd_reader.h)
// lists the host's TCP sockets (sock_diag dumps of
// the calling thread's network namespace, both address families) and
// follows each socket the host opened (not accepted: its local
// port is no listener's): a connect that reached ESTABLISHED raises
// "connected" (1033), one seen in SYN-SENT that is gone or closed without
// being established raises "connect failed" (1034). Each carries the
// provider's layout: LocalAddress and RemoteAddress as Windows socket
// addresses (family 2 with 16 bytes, family 23 with 28), the owning
// process of the socket (winemu/ipc/socket_owners.h) as ProcessId and the
// socket's cookie as Tcb and as the low half of the activity id. The
// completion is written in the System context (pid 4), as the provider
// writes it; the request (1003) with its caller's stack has no live source
// and comes only from tests.
//
// A listing is taken only when one can have news: the namespace's TCP
// open counters (ActiveOpens, PassiveOpens, AttemptFails of its
// /proc/thread-self/net/snmp) moved since the last look, or a connect seen
// in SYN-SENT waits for its end (or the counters cannot be read). And the
// feed looks only while connects come: it sleeps on a watch of every
// TCP connect's start and end (TcpStateWatch) and, from the first one on,
// looks every 20 ms (a one-shot timer) until a tick saw none and no connect waits for its
// end, so a host that opens no connection costs no wake-up at all. Where the watch
// cannot be opened (no trace file system), it looks every 20 ms.
//
// Sockets that exist when the feed starts (listed before UpdateTcpIpFeed
// returns) are not reported. A connect
// that opens and closes between two listings is not seen.
//
// Needs root; TARNVIK_LIVE_TCPIP=0 (or "off") turns it off.
// TcpConnectTracker is the following without the listing, for tests.
//
// Callers: the trace sessions (winemu/etw/etw.cc) whenever the set of
// enabled providers changes. Thread-safety: UpdateTcpIpFeed is serialised
// by its own lock; a tracker belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "winemu/etw/etw.h"
#include "winemu/etw/socket_feed_host.h"

namespace winemu {

void UpdateTcpIpFeed(bool provider_enabled);
bool TcpIpFeedRunning();
// The feed sleeps until a TCP state changes (it watches them).
bool TcpIpFeedAsleep();
bool TcpIpFeedAllowed();

// One TCP socket of a listing. Addresses as SocketOwners takes them (IPv4
// as the host-order value in the first 4 bytes, IPv6 in network order);
// ports in host order.
struct TcpSocketRow {
  uint64_t cookie = 0;
  bool ipv6 = false;
  uint8_t state = 0;  // the kernel's TCP states: 1 ESTABLISHED, 2 SYN_SENT, 10 LISTEN
  uint8_t local[16] = {};
  uint16_t localPort = 0;
  uint8_t remote[16] = {};
  uint16_t remotePort = 0;
};

// The TCP open counters of a network namespace, from the text of its
// net/snmp file: the "Tcp:" value line's ActiveOpens, PassiveOpens and
// AttemptFails, found by the names of the header line before it. False
// when the text has no such lines.
struct TcpOpenCounters {
  uint64_t activeOpens = 0;
  uint64_t passiveOpens = 0;
  uint64_t attemptFails = 0;
  bool operator==(const TcpOpenCounters& other) const {
    return activeOpens == other.activeOpens && passiveOpens == other.passiveOpens &&
           attemptFails == other.attemptFails;
  }
  bool operator!=(const TcpOpenCounters& other) const { return !(*this == other); }
};
bool ParseTcpOpenCounters(const char* text, size_t size, TcpOpenCounters* out);

class TcpConnectTracker {
 public:
  // `host` (the sockets' owners, the records' way out) outlives the
  // tracker.
  explicit TcpConnectTracker(SocketFeedHost& host) : host_(host) {}

  // The first listing: what is there already is not reported.
  void Baseline(const std::vector<TcpSocketRow>& rows);
  // A later listing.
  void Listing(const std::vector<TcpSocketRow>& rows);

  // True while a connect seen in SYN-SENT waits for its end: the next
  // listing is needed whatever the open counters say.
  bool Waiting() const { return !connecting_.empty(); }

  // The completion event of one socket, as the provider lays it out.
  static EtwEmitRecord Completion(const TcpSocketRow& row, uint32_t pid, bool connected);

 private:
  struct Pending {
    TcpSocketRow row;
    uint32_t pid = 0;
    bool owned = false;
  };
  bool Owner(const TcpSocketRow& row, uint32_t* pid);

  SocketFeedHost& host_;
  std::set<uint64_t> known_;                // reported or there from the start
  std::map<uint64_t, Pending> connecting_;  // seen in SYN-SENT
};

}  // namespace winemu
