/*
 * Tracks TCP connections in hashed buckets, each with its own lock, a list of its connections and
 * a second list of those that have seen a first FIN. Enter adds an entry, AccountBytes and FinSeen
 * update it, and a removal takes it out under the lock but reports it after the lock is released.
 * Per-port counts turn away unknown packets early, and owner shards tell which buckets hold a
 * process's connections. A bucket's lock is taken before a shard's or the counters' lock, never
 * after, and two buckets are not locked together. A timer drives the closing sweep and the idle
 * query.
 */
#include "Kernel/WinDriver/network/tcp_table.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/long_path_cache.h"

namespace windriver {

using namespace kernelemu;

TcpConnectionTable g_tcp_table;

namespace {

constexpr uint64_t kQueryIntervalMs = 60000;
constexpr uint64_t kSweepIntervalMs = 5000;
constexpr uint32_t kOwnerShards = 64;

ConnectionEntry* EntryOfLink(ListEntry* link) {
  return ContainingRecord<ConnectionEntry>(link, offsetof(ConnectionEntry, link));
}
ConnectionEntry* EntryOfClosing(ListEntry* link) {
  return ContainingRecord<ConnectionEntry>(link, offsetof(ConnectionEntry, closing_link));
}

// IPv4 compares only the first 4 address bytes, so the other 12 have no influence. BucketIndex
// hashes the same number of bytes, which keeps equal keys in the same bucket.
bool Matches(const ConnectionEntry& e, const ConnectionKey& key) {
  const size_t bytes = key.ipv6 ? 16 : 4;
  return ((e.flags & kConnectionIpv6) != 0) == key.ipv6 && e.local_port == key.local_port &&
         e.remote_port == key.remote_port &&
         std::memcmp(e.remote_address, key.remote_address, bytes) == 0 &&
         std::memcmp(e.local_address, key.local_address, bytes) == 0;
}

ConnectionKey KeyOfEntry(const ConnectionEntry& e) {
  ConnectionKey key;
  key.ipv6 = (e.flags & kConnectionIpv6) != 0;
  std::memcpy(key.local_address, e.local_address, 16);
  std::memcpy(key.remote_address, e.remote_address, 16);
  key.local_port = e.local_port;
  key.remote_port = e.remote_port;
  return key;
}

// Entries with process id 0 or 0xFFFFFFFF can be stored and removed, but their end is not
// reported.
bool ValidOwner(uint32_t process_id) { return process_id != 0 && process_id != 0xFFFFFFFF; }

void SendEnd(const ConnectionKey& key, uint32_t process_id, bool inbound, uint64_t received,
             uint64_t sent, const PathCopy* path) {
  // The report below only points into `key` and `path`. Callers free the path soon after this
  // returns, so both have to stay valid until SendNetworkReport is done.
  if (!MayReport(process_id, key.ipv6, key.local_address, key.remote_address, kReportTcp)) return;
  NetworkReport report;
  report.ipv6 = key.ipv6;
  report.event_kind = 2;
  report.process_id = process_id;
  report.protocol = 4;
  report.direction = inbound ? 1 : 2;
  report.local_port = key.local_port;
  report.remote_port = key.remote_port;
  report.local_address = key.local_address;
  report.remote_address = key.remote_address;
  report.bytes_sent = sent;
  report.bytes_received = received;
  report.path = path;
  SendNetworkReport(report);
}

}  // namespace

ConnectionKey KeyOf(const PacketSummary& s) {
  ConnectionKey key;
  key.ipv6 = s.ipv6 != 0;
  std::memcpy(key.local_address, s.local_address, 16);
  std::memcpy(key.remote_address, s.remote_address, 16);
  key.local_port = s.local_port;
  key.remote_port = s.remote_port;
  return key;
}

ConnectionKey KeyOf(const wire::TcpConnectionRecord& r) {
  ConnectionKey key;
  key.ipv6 = r.is_ipv6 != 0;
  std::memcpy(key.local_address, r.local_address, 16);
  std::memcpy(key.remote_address, r.remote_address, 16);
  key.local_port = r.local_port;
  key.remote_port = r.remote_port;
  return key;
}

// Only the ports change places. The result is the other end's key only when both addresses are
// equal, as ClassifyLoopback checks before it asks.
ConnectionKey ReverseKey(const ConnectionKey& key) {
  ConnectionKey reverse = key;
  reverse.local_port = key.remote_port;
  reverse.remote_port = key.local_port;
  return reverse;
}

uint32_t BucketIndex(const ConnectionKey& key) {
  // Room for the IPv6 case, 4 + 16 + 16 = 36 bytes; IPv4 hashes 4 + 4 + 4 = 12. The mask gives 0
  // to 65535, so the bucket array must have at least 65,536 elements.
  uint8_t bytes[36];
  const size_t address = key.ipv6 ? 16 : 4;
  bytes[0] = static_cast<uint8_t>(key.local_port);
  bytes[1] = static_cast<uint8_t>(key.local_port >> 8);
  bytes[2] = static_cast<uint8_t>(key.remote_port);
  bytes[3] = static_cast<uint8_t>(key.remote_port >> 8);
  std::memcpy(bytes + 4, key.local_address, address);
  std::memcpy(bytes + 4 + address, key.remote_address, address);
  return static_cast<uint32_t>(MurmurHash3Low64(bytes, 4 + 2 * address) & 0xFFFF);
}

// Can run again after Release and then reuses the arrays. The list heads are reset without freeing
// what hangs on them, so an earlier start's entries must be gone by then.
void TcpConnectionTable::Initialize() {
  if (!buckets_) {
    buckets_ = std::make_unique<Bucket[]>(kTcpBuckets);
    owners_ = std::make_unique<OwnerShard[]>(kOwnerShards);
  }
  for (uint32_t i = 0; i < kOwnerShards; ++i) {
    std::lock_guard guard(owners_[i].lock);
    owners_[i].buckets_of.clear();
  }
  end_bucket_visits_ = 0;
  for (uint32_t i = 0; i < kTcpBuckets; ++i) {
    InitializeListHead(&buckets_[i].connections);
    InitializeListHead(&buckets_[i].closing);
  }
  {
    std::lock_guard guard(counters_lock_);
    if (!ports_) {
      // Anonymous pages read as zero and take memory only once touched, so the counts for all
      // ports cost little while few ports are in use.
      void* pages = mmap(nullptr, sizeof(PortCounts), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) throw std::bad_alloc();
      ports_.reset(static_cast<PortCounts*>(pages));
    } else {
      // The earlier start's pages go back; the next touch reads zeros.
      (void)madvise(ports_.get(), sizeof(PortCounts), MADV_DONTNEED);
    }
  }
  // The totals are reset and ready_ is set last, so methods that test ready_ turn callers away
  // while the lists and counts are being built.
  connections_ = 0;
  closing_ = 0;
  clearing_ = false;
  ready_ = true;
}

void TcpConnectionTable::Release() {
  if (!ready_) return;
  clearing_ = true;
  // Cleared before the table is emptied, so that later calls to Enter are refused.
  ready_ = false;
  Empty();
}

bool TcpConnectionTable::PortsTracked(const ConnectionKey& key) {
  std::lock_guard guard(counters_lock_);
  // A quick way to say no, not proof of a match: one connection from port 40000 to 443 and another
  // from 50000 to 80 make the pair 40000/80 pass. The bucket search decides.
  return ports_->local[key.local_port] != 0 && ports_->remote[key.remote_port] != 0;
}

ConnectionEntry* TcpConnectionTable::FindLocked(Bucket& bucket, const ConnectionKey& key,
                                                bool from_tail) {
  ListEntry* head = &bucket.connections;
  for (ListEntry* link = from_tail ? head->blink : head->flink; link != head;
       link = from_tail ? link->blink : link->flink) {
    ConnectionEntry* entry = EntryOfLink(link);
    if (!Matches(*entry, key)) continue;
    // A hit from the head moves the entry to the front, so each bucket stays ordered from most to
    // least recently used. A search from the tail leaves the order alone; it suits the records of
    // idle connections, which gather there. The caller holds the bucket's lock.
    if (!from_tail && link != head->flink) {
      RemoveEntryList(link);
      InsertHeadList(head, link);
    }
    return entry;
  }
  return nullptr;
}

ConnectionEntry* TcpConnectionTable::FindClosingLocked(Bucket& bucket, const ConnectionKey& key) {
  for (ListEntry* link = bucket.closing.flink; link != &bucket.closing; link = link->flink) {
    ConnectionEntry* entry = EntryOfClosing(link);
    if (Matches(*entry, key)) return entry;
  }
  return nullptr;
}

TcpConnectionTable::OwnerShard& TcpConnectionTable::ShardOf(uint32_t process_id) {
  // Process 4321 falls in shard 4321 % 64 = 33.
  return owners_[process_id % kOwnerShards];
}

void TcpConnectionTable::AddOwnerShare(uint32_t process_id, uint32_t index) {
  OwnerShard& shard = ShardOf(process_id);
  std::lock_guard guard(shard.lock);
  // Counts how many entries the process has in this bucket, as several of its connections can hash
  // to the same one.
  ++shard.buckets_of[process_id][index];
}

void TcpConnectionTable::DropOwnerShare(uint32_t process_id, uint32_t index) {
  OwnerShard& shard = ShardOf(process_id);
  std::lock_guard guard(shard.lock);
  auto owner = shard.buckets_of.find(process_id);
  if (owner == shard.buckets_of.end()) return;
  auto bucket = owner->second.find(index);
  if (bucket == owner->second.end()) return;
  // Empty counts and empty owners are erased, so EndConnectionsOf visits no bucket that has lost
  // the process's last entry.
  if (--bucket->second == 0) owner->second.erase(bucket);
  if (owner->second.empty()) shard.buckets_of.erase(owner);
}

// Takes the entry out of all the bookkeeping: list, owner share, total, closing list and port
// counts. The caller holds the bucket's lock and owns the entry afterwards, including freeing it.
void TcpConnectionTable::UnlinkLocked(uint32_t index, ConnectionEntry* entry) {
  RemoveEntryList(&entry->link);
  DropOwnerShare(entry->process_id, index);
  connections_.fetch_sub(1);
  if (!IsListEmpty(&entry->closing_link)) {
    RemoveEntryList(&entry->closing_link);
    closing_.fetch_sub(1);
  }
  std::lock_guard guard(counters_lock_);
  // A count already at 0 stays there instead of wrapping to the highest value, which would make
  // the port look tracked.
  if (ports_->local[entry->local_port] != 0) --ports_->local[entry->local_port];
  if (ports_->remote[entry->remote_port] != 0) --ports_->remote[entry->remote_port];
}

NTSTATUS TcpConnectionTable::Enter(uint32_t process_id, const ConnectionKey& key, bool inbound) {
  if (!ready_) return STATUS_UNSUCCESSFUL;
  auto* entry = static_cast<ConnectionEntry*>(g_network.connection_entries.Allocate());
  if (entry == nullptr) return STATUS_NO_MEMORY;
  entry->process_id = process_id;
  entry->local_port = key.local_port;
  entry->remote_port = key.remote_port;
  std::memcpy(entry->local_address, key.local_address, 16);
  std::memcpy(entry->remote_address, key.remote_address, 16);
  entry->flags =
      static_cast<uint8_t>((key.ipv6 ? kConnectionIpv6 : 0) | (inbound ? kConnectionInbound : 0));
  entry->deadline = KeTickCountMs() + kOpenDeadlineMs;
  // A link that points to itself marks an entry outside the closing list; UnlinkLocked and
  // IdleQuery test for exactly this.
  entry->closing_link.flink = entry->closing_link.blink = &entry->closing_link;
  // The place is reserved first and given back if the limit is passed, so two calls at once cannot
  // both take the last one. An existing entry with the same key is not looked for; the newer one
  // goes to the front and is found first.
  if (connections_.fetch_add(1) + 1 > kMaxConnections) {
    connections_.fetch_sub(1);
    g_network.connection_entries.Free(entry);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const uint32_t index = BucketIndex(key);
  Bucket& bucket = buckets_[index];
  {
    std::lock_guard guard(bucket.lock);
    InsertHeadList(&bucket.connections, &entry->link);
    AddOwnerShare(process_id, index);
  }
  std::lock_guard guard(counters_lock_);
  ++ports_->local[key.local_port];
  ++ports_->remote[key.remote_port];
  return STATUS_SUCCESS;
}

NTSTATUS TcpConnectionTable::AccountBytes(const PacketSummary& s) {
  // Without payload nothing is looked up. An IP payload of 520 with a TCP header of 20 accounts
  // 500 bytes.
  if (s.ip_payload_length <= s.transport_header_length) return STATUS_SUCCESS;
  return AccountBytes(KeyOf(s), s.inbound != 0, s.ip_payload_length - s.transport_header_length);
}

NTSTATUS TcpConnectionTable::AccountBytes(const ConnectionKey& key, bool received, uint64_t bytes) {
  // Success here does not mean the connection is tracked; the packet callouts depend on this to
  // let a bare FIN or RST through.
  if (bytes == 0) return STATUS_SUCCESS;
  if (!ready_ || !PortsTracked(key)) return STATUS_UNSUCCESSFUL;
  Bucket& bucket = buckets_[BucketIndex(key)];
  std::lock_guard guard(bucket.lock);
  ConnectionEntry* entry = FindLocked(bucket, key, false);
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  // Payload is a sign of life and postpones the idle query; bare acknowledgements do not get this
  // far. A half-closed connection that still carries data gets the open deadline too.
  entry->deadline = KeTickCountMs() + kOpenDeadlineMs;
  (received ? entry->bytes_received : entry->bytes_sent) += bytes;
  return STATUS_SUCCESS;
}

int TcpConnectionTable::FinSeen(const ConnectionKey& key, bool inbound, bool loopback) {
  if (!ready_) return STATUS_UNSUCCESSFUL;
  const int seen = PortsTracked(key) ? TrackedFinSeen(key, inbound, loopback) : STATUS_UNSUCCESSFUL;
  // Equal ports make the reverse key the same key, so a second search would find nothing new.
  if (seen != STATUS_UNSUCCESSFUL || !loopback || key.local_port == key.remote_port) return seen;
  // On the host to itself the FIN of an end that is not tracked is the one
  // its other end receives.
  const ConnectionKey other = ReverseKey(key);
  if (!PortsTracked(other)) return STATUS_UNSUCCESSFUL;
  // If port 40000 is untracked and sends a FIN to port 80, the entry 80/40000 records an inbound
  // FIN. Loopback is passed as false so that a repeat of this FIN is judged by its direction and
  // does not count as the second end's.
  return TrackedFinSeen(other, !inbound, false);
}

int TcpConnectionTable::TrackedFinSeen(const ConnectionKey& key, bool inbound, bool loopback) {
  Bucket& bucket = buckets_[BucketIndex(key)];
  {
    std::lock_guard guard(bucket.lock);
    if (ConnectionEntry* closing = FindClosingLocked(bucket, key)) {
      // Off loopback, a FIN from the same direction as the first is a repeat and returns 0; only
      // the opposite direction completes the close.
      const bool first_inbound = (closing->flags & kConnectionFirstFinInbound) != 0;
      return loopback || first_inbound != inbound ? kFinBoth : 0;
    }
  }
  if (loopback && key.local_port != key.remote_port) {
    // The other end of a connection of the host to itself sent the first
    // FIN: its entry is the one with the ports exchanged.
    const ConnectionKey other = ReverseKey(key);
    Bucket& other_bucket = buckets_[BucketIndex(other)];
    std::lock_guard guard(other_bucket.lock);
    // The first FIN of this pair is kept on the other end's entry, so this one completes the close
    // without this end's entry being marked. The other bucket's lock is released before this
    // bucket is locked again.
    if (FindClosingLocked(other_bucket, other) != nullptr) return kFinBoth;
  }
  std::lock_guard guard(bucket.lock);
  ConnectionEntry* entry = FindLocked(bucket, key, false);
  if (entry == nullptr) return STATUS_UNSUCCESSFUL;
  // The first FIN leaves the entry in the connection list, where it still collects bytes and can
  // be found, and adds it to the closing list. The shared deadline now tells ClosingSweep when to
  // give up waiting for the second FIN.
  if (inbound) entry->flags |= kConnectionFirstFinInbound;
  entry->deadline = KeTickCountMs() + kClosingDeadlineMs;
  InsertHeadList(&bucket.closing, &entry->closing_link);
  closing_.fetch_add(1);
  return kFinFirst;
}

bool TcpConnectionTable::Remove(const ConnectionKey& key, bool from_tail, Removed* removed) {
  if (!ready_ || !PortsTracked(key)) return false;
  const uint32_t index = BucketIndex(key);
  Bucket& bucket = buckets_[index];
  ConnectionEntry* entry;
  {
    std::lock_guard guard(bucket.lock);
    entry = FindLocked(bucket, key, from_tail);
    if (entry == nullptr) return false;
    UnlinkLocked(index, entry);
  }
  *removed = {entry->process_id, (entry->flags & kConnectionInbound) != 0, entry->bytes_received,
              entry->bytes_sent};
  g_network.connection_entries.Free(entry);
  return true;
}

void TcpConnectionTable::Report(const ConnectionKey& key, const Removed& removed) {
  if (!ValidOwner(removed.process_id)) return;
  auto* path = static_cast<PathCopy*>(g_network.path_copies.Allocate());
  bool excluded = false;
  // By now the connection has left the table; a process that is unknown or excluded only means
  // that no message is sent.
  if (g_network_processes.Lookup(removed.process_id, &excluded, path) && !excluded) {
    SendEnd(key, removed.process_id, removed.inbound, removed.received, removed.sent, path);
  }
  g_network.path_copies.Free(path);
}

void TcpConnectionTable::RemoveAndReportByPacket(const ConnectionKey& key) {
  Removed removed;
  if (Remove(key, false, &removed)) Report(key, removed);
}

void TcpConnectionTable::RemoveAndReportByRecord(const wire::TcpConnectionRecord& record) {
  const ConnectionKey key = KeyOf(record);
  Removed removed;
  if (Remove(key, true, &removed)) Report(key, removed);
}

// Takes ownership of an unlinked entry. The path and the excluded flag come from the caller, so
// the process table is not asked; the entry is freed last because SendEnd still reads its values.
void TcpConnectionTable::ReportEntry(ConnectionEntry* entry, bool excluded, const PathCopy* path) {
  if (!excluded && ValidOwner(entry->process_id)) {
    SendEnd(KeyOfEntry(*entry), entry->process_id, (entry->flags & kConnectionInbound) != 0,
            entry->bytes_received, entry->bytes_sent, path);
  }
  g_network.connection_entries.Free(entry);
}

void TcpConnectionTable::EndConnectionsOf(uint32_t process_id, bool excluded,
                                          const PathCopy* path) {
  // An empty table (network events off, or no connection yet) costs
  // nothing; otherwise only the buckets that hold the process's
  // connections are visited, in bucket order.
  if (!ready_ || !ValidOwner(process_id) || connections_.load() == 0) return;
  std::vector<uint32_t> indexes;
  {
    OwnerShard& shard = ShardOf(process_id);
    // The indexes are copied and the shard's lock is released before any bucket is locked.
    // UnlinkLocked takes the shard's lock while holding a bucket's, so keeping it here would
    // invert the order and could deadlock.
    std::lock_guard guard(shard.lock);
    auto owner = shard.buckets_of.find(process_id);
    if (owner == shard.buckets_of.end()) return;
    indexes.reserve(owner->second.size());
    for (const auto& [index, count] : owner->second) indexes.push_back(index);
  }
  std::sort(indexes.begin(), indexes.end());
  end_bucket_visits_.fetch_add(indexes.size(), std::memory_order_relaxed);
  UnlinkWhere(
      false, &indexes,
      [process_id](const ConnectionEntry& entry) { return entry.process_id == process_id; },
      [this, excluded, path](ConnectionEntry* entry) { ReportEntry(entry, excluded, path); });
}

// Works in two phases: matching entries are gathered on a private list under each bucket's lock,
// then handled with no lock held, so `handle` may send messages or use the pools. A null `indexes`
// means all buckets. `handle` must free the entry or pass it on.
void TcpConnectionTable::UnlinkWhere(bool closing_list, const std::vector<uint32_t>* indexes,
                                     const std::function<bool(const ConnectionEntry&)>& take,
                                     const std::function<void(ConnectionEntry*)>& handle) {
  ListEntry taken;
  InitializeListHead(&taken);
  const size_t visits = indexes != nullptr ? indexes->size() : kTcpBuckets;
  for (size_t visit = 0; visit < visits; ++visit) {
    const uint32_t i = indexes != nullptr ? (*indexes)[visit] : static_cast<uint32_t>(visit);
    Bucket& bucket = buckets_[i];
    std::lock_guard guard(bucket.lock);
    ListEntry* head = closing_list ? &bucket.closing : &bucket.connections;
    for (ListEntry* link = head->flink; link != head;) {
      // Read before the entry is unlinked, because its `link` is then reused for the private list.
      ListEntry* next = link->flink;
      ConnectionEntry* entry = closing_list ? EntryOfClosing(link) : EntryOfLink(link);
      if (take(*entry)) {
        UnlinkLocked(i, entry);
        InsertTailList(&taken, &entry->link);
      }
      link = next;
    }
  }
  while (!IsListEmpty(&taken)) {
    ListEntry* link = taken.flink;
    RemoveEntryList(link);
    handle(EntryOfLink(link));
  }
}

void TcpConnectionTable::Empty() {
  // An entry is counted before it is linked, so a table that counts none
  // holds none: the 65,536 buckets are not walked for nothing (every
  // settings change and control-device close empties the table).
  if (!buckets_ || connections_.load() == 0) return;
  for (uint32_t i = 0; i < kTcpBuckets; ++i) {
    Bucket& bucket = buckets_[i];
    std::lock_guard guard(bucket.lock);
    // Entries are freed without a report; emptying the table sends no connection ends.
    while (!IsListEmpty(&bucket.connections)) {
      ConnectionEntry* entry = EntryOfLink(bucket.connections.flink);
      UnlinkLocked(i, entry);
      g_network.connection_entries.Free(entry);
    }
  }
}

void TcpConnectionTable::ClosingSweep() {
  if (!ready_ || closing_.load() == 0) return;
  const uint64_t now = KeTickCountMs();
  // The walk follows the closing lists only, so the cost of open connections stays out of it.
  // Entries whose second FIN did not come by the deadline are removed and reported as ended.
  UnlinkWhere(
      true, nullptr, [now](const ConnectionEntry& entry) { return entry.deadline <= now; },
      [this](ConnectionEntry* entry) {
        const Removed removed{entry->process_id, (entry->flags & kConnectionInbound) != 0,
                              entry->bytes_received, entry->bytes_sent};
        const ConnectionKey key = KeyOfEntry(*entry);
        // The values are copied out first, so the entry can return to the pool before Report looks
        // up the path and sends.
        g_network.connection_entries.Free(entry);
        Report(key, removed);
      });
}

void TcpConnectionTable::IdleQuery() {
  if (!ready_ || connections_.load() == 0) return;
  auto* records = static_cast<wire::TcpConnectionRecord*>(g_network.query_buffers.Allocate());
  if (records == nullptr) return;  // no buffer: this query is skipped
  const uint64_t now = KeTickCountMs();
  uint32_t count = 0;
  for (uint32_t i = 0; i < kTcpBuckets && count < wire::kMaxTcpQueryRecords; ++i) {
    Bucket& bucket = buckets_[i];
    std::lock_guard guard(bucket.lock);
    // Starts at the tail, where the least recently used entries are. When the buffer is full, the
    // remaining expired entries keep their old deadline and qualify again in a later query.
    for (ListEntry* link = bucket.connections.blink;
         link != &bucket.connections && count < wire::kMaxTcpQueryRecords; link = link->blink) {
      ConnectionEntry* entry = EntryOfLink(link);
      // Closing entries are left to ClosingSweep; those with a deadline still ahead have carried
      // payload recently or were asked about not long ago.
      if (!IsListEmpty(&entry->closing_link) || entry->deadline > now) continue;
      wire::TcpConnectionRecord& r = records[count++];
      r.is_ipv6 = (entry->flags & kConnectionIpv6) != 0 ? 1 : 0;
      r.local_port = entry->local_port;
      r.remote_port = entry->remote_port;
      std::memcpy(r.local_address, entry->local_address, 16);
      std::memcpy(r.remote_address, entry->remote_address, 16);
      // Pushed forward so the same connection is not asked about on each query. This happens even
      // if no client is connected or the message cannot be queued; the entry itself stays in the
      // table.
      entry->deadline = now + kOpenDeadlineMs;
    }
  }
  if (count > 0 && ClientConnected() && g_settings.NetworkEvents != 0) {
    auto* body = reinterpret_cast<wire::TcpConnectionsQueryBody*>(AllocateBody());
    if (body != nullptr) {
      body->head.type = wire::ASYNC_TCP_CONNECTIONS_QUERY_REQUEST;
      body->head.time_stamp = KeQuerySystemTimePrecise();
      body->count = count;
      std::memcpy(body->records, records, count * sizeof(wire::TcpConnectionRecord));
      // A queued body is no longer this method's to free; only a refused one is released here.
      if (!NT_SUCCESS(QueueAsyncMessage(body))) FreeBody(body);
    }
  }
  g_network.query_buffers.Free(records);
}

bool TcpConnectionTable::Find(const ConnectionKey& key, ConnectionEntry* copy) {
  if (!ready_) return false;
  Bucket& bucket = buckets_[BucketIndex(key)];
  std::lock_guard guard(bucket.lock);
  ConnectionEntry* entry = FindLocked(bucket, key, false);
  if (entry == nullptr) return false;
  // The list links are copied along with the rest and must not be followed once the lock is
  // released, since the entry may be unlinked and freed at once.
  std::memcpy(copy, entry, sizeof *copy);
  return true;
}

void TcpConnectionTable::UnmapPortCounts::operator()(PortCounts* counts) const {
  (void)munmap(counts, sizeof(PortCounts));
}

// A seam only tests drive: they check the per-port counts stay sparse.
size_t TcpConnectionTable::ResidentPortCountPagesForTesting() {
  std::lock_guard guard(counters_lock_);
  if (!ports_) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mincore fills one byte per page, so the size is rounded up: 4097 bytes with 4096-byte pages
  // need 2. The low bit of each byte says whether the page is in memory.
  std::vector<unsigned char> resident((sizeof(PortCounts) + page - 1) / page);
  if (mincore(ports_.get(), sizeof(PortCounts), resident.data()) != 0) return 0;
  return static_cast<size_t>(std::count_if(resident.begin(), resident.end(),
                                           [](unsigned char p) { return (p & 1) != 0; }));
}

bool StartTcpTableWork(kernelemu::PeriodicWork& timer) {
  // One run at a time (the timer's): the deadline is the timer's own.
  auto query_deadline = std::make_shared<uint64_t>(KeTickCountMs() + kQueryIntervalMs);
  // The lambda shares ownership of the deadline, which therefore outlives this call and keeps its
  // value from run to run.
  return timer.Start(kSweepIntervalMs, [query_deadline] {
    g_tcp_table.ClosingSweep();
    // Tested only on a sweep, so with a 5-second period the first query comes on about the 12th
    // run. The next interval is counted from the end of the query, which keeps a delayed run from
    // causing several in a row.
    if (KeTickCountMs() >= *query_deadline) {
      g_tcp_table.IdleQuery();
      *query_deadline = KeTickCountMs() + kQueryIntervalMs;
    }
  });
}

}  // namespace windriver
