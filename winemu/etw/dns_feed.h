// The live source of the emulated Microsoft-Windows-DNS-Client provider:
// the DNS lookups this host makes, read from its traffic. While the
// provider is enabled on any trace session, a source of the process's
// descriptor reader (winemu/base/fd_reader.h) reads UDP and TCP
// port-53 packets from an AF_PACKET socket, pairs each answer with its
// query by message id, addresses and ports, and writes a query-completed
// event (3008) with QueryName, QueryType, QueryOptions, QueryStatus (the
// answer code as the Windows DNS status: 0, 9001-9005, 9000 + code beyond,
// 9501 for an answer without records) and QueryResults in the provider's
// text form ("::ffff:a.b.c.d;" for IPv4, the address for IPv6,
// "type:  5 <alias>;" for an alias), attributed to the process that owns
// the querying socket (winemu/ipc/socket_owners.h).
//
// The feed needs root; the setting TARNVIK_LIVE_DNS=0 (or "off") turns it
// off. DnsTrafficDecoder is the pairing without the socket, for tests.
//
// Callers: the trace sessions (winemu/etw/etw.cc) whenever the set of
// enabled providers changes. Thread-safety: UpdateDnsFeed is serialised by
// its own lock; a decoder belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "winemu/etw/etw.h"
#include "winemu/etw/socket_feed_host.h"

namespace winemu {

// Starts or stops the live feed to follow whether the provider is enabled.
void UpdateDnsFeed(bool provider_enabled);
// True while the feed reads traffic.
bool DnsFeedRunning();
// Whether this process may run the feed (root, and the setting not off).
bool DnsFeedAllowed();

class DnsTrafficDecoder {
 public:
  // Queries kept at most while their answers are awaited.
  static constexpr size_t kMaxPending = 4096;
  static constexpr uint64_t kPendingMs = 30000;

  // `host` gives each query's owner (a UDP or TCP socket by its
  // addresses) and receives each completed lookup as the provider writes
  // it; it outlives the decoder.
  explicit DnsTrafficDecoder(SocketFeedHost& host) : host_(host) {}

  // One IPv4 or IPv6 packet (from its IP header on). Packets of other
  // protocols or ports, and malformed ones, are ignored.
  void Packet(const uint8_t* data, size_t size);
  size_t pending() const { return pending_.size(); }

 private:
  struct Key {
    uint16_t id;
    uint8_t protocol;
    bool ipv6;
    uint8_t client[16];
    uint16_t clientPort;
    uint8_t server[16];
    bool operator<(const Key& other) const;
  };
  struct Query {
    std::u16string name;
    uint16_t type = 0;
    uint32_t pid = 0;
    uint64_t tick = 0;
  };
  void Message(const Key& key, bool from_server, const uint8_t* dns, size_t size);

  SocketFeedHost& host_;
  std::map<Key, Query> pending_;
};

}  // namespace winemu
