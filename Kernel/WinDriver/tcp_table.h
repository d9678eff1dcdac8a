// The TCP connection table: every TCP connection a known process opened or
// accepted, with the payload bytes seen each way, until its end is seen
// (FIN from both sides, RST, an ICMP error quoting it, its closing deadline,
// the service saying it is gone, its process's exit). Each end is reported
// with its byte counts. A worker thread sweeps the closing connections and
// asks the service every minute which idle ones still exist.
// Thread-safe: 65536 buckets, each with its own lock over its connection
// and closing lists; a counters lock over the per-port counts that let
// untracked ports skip the hash; atomic totals. The network process table
// lock is taken only after a bucket lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Kernel/KernelEmu/kernel_list.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/WinDriver/packet_parse.h"
#include "Kernel/WinDriver/wire/wire.h"

namespace windriver {

using kernelemu::NTSTATUS;

inline constexpr uint64_t kOpenDeadlineMs = 1800000;    // 30 minutes
inline constexpr uint64_t kClosingDeadlineMs = 240000;  // 4 minutes
inline constexpr uint64_t kMaxConnections = 100000;
inline constexpr uint32_t kTcpBuckets = 65536;

inline constexpr uint8_t kConnectionIpv6 = 0x1;
inline constexpr uint8_t kConnectionInbound = 0x2;
inline constexpr uint8_t kConnectionFirstFinInbound = 0x4;

struct ConnectionKey {
  bool ipv6 = false;
  uint8_t local_address[16] = {};
  uint16_t local_port = 0;
  uint8_t remote_address[16] = {};
  uint16_t remote_port = 0;
};
ConnectionKey KeyOf(const PacketSummary& summary);
ConnectionKey KeyOf(const wire::TcpConnectionRecord& record);
// The same connection seen from its other end on this host.
ConnectionKey ReverseKey(const ConnectionKey& key);
uint32_t BucketIndex(const ConnectionKey& key);

struct ConnectionEntry {
  kernelemu::ListEntry link;
  kernelemu::ListEntry closing_link;
  uint32_t process_id;
  uint16_t local_port;
  uint16_t remote_port;
  uint8_t local_address[16];
  uint8_t remote_address[16];
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t deadline;
  uint8_t flags;
  uint8_t pad[7];
};
static_assert(sizeof(ConnectionEntry) == 104);

// FinSeen results.
inline constexpr int kFinFirst = 2;
inline constexpr int kFinBoth = 3;

class TcpConnectionTable {
 public:
  void Initialize();
  // Frees every entry without reporting and drops the buckets.
  void Release();
  bool ready() const { return ready_; }

  NTSTATUS Enter(uint32_t process_id, const ConnectionKey& key, bool inbound);
  // Adds the payload of a segment to its connection; STATUS_UNSUCCESSFUL
  // when untracked. No payload counts as success.
  NTSTATUS AccountBytes(const PacketSummary& summary);
  NTSTATUS AccountBytes(const ConnectionKey& key, bool received, uint64_t bytes);
  // kFinFirst, kFinBoth, 0 when nothing changed, or STATUS_UNSUCCESSFUL.
  // On the host to itself (`loopback`) the FIN of an untracked end counts
  // as received by the other end.
  int FinSeen(const ConnectionKey& key, bool inbound, bool loopback);
  // Removes and reports one connection.
  void RemoveAndReportByPacket(const ConnectionKey& key);
  void RemoveAndReportByRecord(const wire::TcpConnectionRecord& record);
  // Ends every connection of the process (reported unless it is excluded).
  void EndConnectionsOf(uint32_t process_id, bool excluded, const struct PathCopy* path);
  // Empties the table without reporting.
  void Empty();

  // The worker's two passes (also run directly by tests).
  void ClosingSweep();
  void IdleQuery();

  uint64_t connection_count() const { return connections_.load(); }
  uint64_t closing_count() const { return closing_.load(); }
  // A copy of the entry of the key (false when absent).
  bool Find(const ConnectionKey& key, ConnectionEntry* copy);

 private:
  struct Bucket {
    std::mutex lock;
    kernelemu::ListEntry connections;
    kernelemu::ListEntry closing;
  };
  struct Removed {
    uint32_t process_id;
    bool inbound;
    uint64_t received;
    uint64_t sent;
  };

  bool PortsTracked(const ConnectionKey& key);
  // FinSeen on a key whose ports are tracked.
  int TrackedFinSeen(const ConnectionKey& key, bool inbound, bool loopback);
  ConnectionEntry* FindLocked(Bucket& bucket, const ConnectionKey& key, bool from_tail);
  ConnectionEntry* FindClosingLocked(Bucket& bucket, const ConnectionKey& key);
  // Unlinks from both lists and drops the counts (bucket lock held).
  void UnlinkLocked(ConnectionEntry* entry);
  bool Remove(const ConnectionKey& key, bool from_tail, Removed* removed);
  void Report(const ConnectionKey& key, const Removed& removed);
  void ReportEntry(ConnectionEntry* entry, bool excluded, const struct PathCopy* path);
  // Unlinks the entries `take` picks from every bucket's connection list (or
  // closing list) and hands each to `handle` once the bucket locks are free.
  void UnlinkWhere(bool closing_list, const std::function<bool(const ConnectionEntry&)>& take,
                   const std::function<void(ConnectionEntry*)>& handle);

  std::unique_ptr<Bucket[]> buckets_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> closing_{0};
  std::mutex counters_lock_;
  std::unique_ptr<uint32_t[]> local_ports_;
  std::unique_ptr<uint32_t[]> remote_ports_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> clearing_{false};
};

extern TcpConnectionTable g_tcp_table;

// The worker thread: the closing sweep every 5 s, the idle query every
// 60 s, until its stop event is set.
void TcpWorkerThread();

}  // namespace windriver
