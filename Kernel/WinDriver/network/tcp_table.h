// The TCP connection table: every TCP connection a known process opened or
// accepted, with the payload bytes seen each way, until its end is seen
// (FIN from both sides, RST, an ICMP error quoting it, its closing deadline,
// the service saying it is gone, its process's exit). Each end is reported
// with its byte counts. A worker thread sweeps the closing connections and
// asks the service every minute which idle ones still exist.
// Thread-safe: 65536 buckets, each with its own lock over its connection
// and closing lists; a counters lock over the per-port counts that let
// untracked ports skip the hash; an owner index (which buckets hold each
// process's connections, in shards by process id, each shard's lock taken
// only under a bucket lock or alone) so that a process's end visits only
// the buckets of its own connections; atomic totals. The network process
// table lock is taken only after a bucket lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Kernel/KernelEmu/kernel_list.h"
#include "Kernel/KernelEmu/kernel_status.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/network/packet_parse.h"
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
  // The buckets that process ends have visited since the table was
  // initialized (an end visits those that hold the process's connections).
  uint64_t end_bucket_visits() const { return end_bucket_visits_.load(); }
  uint64_t closing_count() const { return closing_.load(); }
  // A copy of the entry of the key (false when absent).
  bool Find(const ConnectionKey& key, ConnectionEntry* copy);
  // How many of the per-port counts' pages are resident (tests).
  size_t ResidentPortCountPagesForTesting();

 private:
  // One push lock (a word) per bucket: 40 bytes a bucket, 2.5 MiB for the
  // table, where a mutex made it 72 and 4.5 MiB, all touched at start.
  struct Bucket {
    kernelemu::PushLock lock;
    kernelemu::ListEntry connections;
    kernelemu::ListEntry closing;
  };
  // The buckets holding one process's connections, with their counts.
  struct OwnerShard {
    std::mutex lock;
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint32_t>> buckets_of;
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
  // Unlinks from both lists and drops the counts (the lock of bucket
  // `index` held).
  void UnlinkLocked(uint32_t index, ConnectionEntry* entry);
  OwnerShard& ShardOf(uint32_t process_id);
  // Counts one more (or one fewer) connection of the process in a bucket
  // (the bucket's lock held).
  void AddOwnerShare(uint32_t process_id, uint32_t index);
  void DropOwnerShare(uint32_t process_id, uint32_t index);
  bool Remove(const ConnectionKey& key, bool from_tail, Removed* removed);
  void Report(const ConnectionKey& key, const Removed& removed);
  void ReportEntry(ConnectionEntry* entry, bool excluded, const struct PathCopy* path);
  // Unlinks the entries `take` picks from the connection list (or closing
  // list) of the buckets named in `indexes` (null: every bucket) and hands
  // each to `handle` once the bucket locks are free.
  void UnlinkWhere(bool closing_list, const std::vector<uint32_t>* indexes,
                   const std::function<bool(const ConnectionEntry&)>& take,
                   const std::function<void(ConnectionEntry*)>& handle);

  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<OwnerShard[]> owners_;
  std::atomic<uint64_t> end_bucket_visits_{0};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> closing_{0};
  std::mutex counters_lock_;
  // The connections counted per local and per remote port, in pages of
  // their own that the system hands out zeroed: only the pages of the
  // ports in use are ever touched (the counts of unused ports cost nothing
  // resident), and a new start gives the pages back, zeroed again.
  struct PortCounts {
    uint32_t local[65536];
    uint32_t remote[65536];
  };
  struct UnmapPortCounts {
    void operator()(PortCounts* counts) const;
  };
  std::unique_ptr<PortCounts, UnmapPortCounts> ports_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> clearing_{false};
};

extern TcpConnectionTable g_tcp_table;

// Starts the table's periodic work on `timer` (the delayed work queue's
// threads serve it): the closing sweep every 5 s, the idle query every
// 60 s, until the timer is stopped. False when no thread can serve it.
bool StartTcpTableWork(kernelemu::PeriodicWork& timer);

}  // namespace windriver
