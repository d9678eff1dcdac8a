/*
 * Decides whether a connection may be made while isolation is on, using a list of allowed
 * processes and IPv4 networks that is built aside and swapped in whole. BeginAllowList empties the
 * staging list, AddAllowEntry fills it and CommitAllowList exchanges it with the active one, so a
 * decision sees the old list or the new one but not a half-built one. ClassifyAleAuthorization
 * tries its exemptions first, notes reauthorized TCP endpoints of allowed processes on the way,
 * and blocks what no rule lets through. The staging commands work only between a successful
 * InitializeAllowLists and ReleaseAllowLists.
 */
#include "Kernel/WinDriver/network/isolation.h"

#include <cstddef>
#include <cstring>

#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/KernelEmu/kernel_strings.h"
#include "Kernel/WinDriver/network/network_callouts.h"
#include "Kernel/WinDriver/network/network_process_table.h"
#include "Kernel/WinDriver/network/network_state.h"
#include "Kernel/WinDriver/port/port.h"

namespace windriver {

using namespace kernelemu;

namespace {

// An endpoint an allowed process held open when its connections were
// authorized again; it stays open to that process only.
struct AllowedConnection {
  ListEntry link;
  uint32_t address;
  uint16_t port;
  uint16_t pad;
  uint32_t process_id;
  uint32_t pad2;
};
// Two 8-byte links and 4 + 2 + 2 + 4 + 4 bytes make 32. The pads spell out what alignment would
// insert anyway, so a new field must take their place or change the constant too.
static_assert(sizeof(AllowedConnection) == kAllowedConnectionBytes);

struct IsolationState {
  PushLock lists_lock;  // both records and the staging flag
  AllowList* active = nullptr;
  AllowList* staging = nullptr;
  bool staging_open = false;
  // Atomic because the commands and the classify path read it before they take a lock.
  std::atomic<bool> ready{false};
  std::mutex connections_lock;
  ListEntry connections{&connections, &connections};
  size_t connection_count = 0;
};
IsolationState g_isolation;

// The images of the system's own resolver and DHCP client, as paths below
// a volume's device name.
constexpr std::u16string_view kNetworkServiceImages[] = {
    u"\\Windows\\System32\\svchost.exe",
    u"\\usr\\lib\\systemd\\systemd-resolved",
    u"\\usr\\lib\\systemd\\systemd-networkd",
    u"\\usr\\sbin\\dhclient",
    u"\\usr\\sbin\\dhcpcd",
};

AllowedConnection* ConnectionOf(ListEntry* link) {
  return ContainingRecord<AllowedConnection>(link, offsetof(AllowedConnection, link));
}

// Zeroed memory is already a valid empty list: null items, count 0 and capacity 0. Null comes back
// when the pool has nothing to give.
AllowList* NewList() {
  auto* list = static_cast<AllowList*>(ExAllocatePoolZero(sizeof(AllowList), kAllowListTag));
  return list;
}

// Frees the entries but keeps the list header for reuse. Callers hold the lists lock exclusively,
// so no decision is walking the array meanwhile.
void FreeItems(AllowList* list) {
  if (list->items != nullptr) ExFreePoolWithTag(list->items, kAllowListTag);
  list->items = nullptr;
  list->count = list->capacity = 0;
}

// The host-order IPv4 value in the first bytes of a 16-byte address.
uint32_t Ipv4(const uint8_t* address) { return wire::Load<uint32_t>(address); }

bool ListedConnection(uint32_t process_id, uint32_t address, uint16_t port) {
  std::lock_guard guard(g_isolation.connections_lock);
  for (ListEntry* link = g_isolation.connections.flink; link != &g_isolation.connections;
       link = link->flink) {
    const AllowedConnection* c = ConnectionOf(link);
    if (c->address == address && c->port == port && c->process_id == process_id) return true;
  }
  return false;
}

void RecordConnection(uint32_t process_id, uint32_t address, uint16_t port) {
  if (!g_network.ready) return;
  // The node is taken before the lock so that the allocation does not lengthen the locked section.
  // The price is that a duplicate must hand its node back.
  auto* node = static_cast<AllowedConnection*>(g_network.allowed_connections.Allocate());
  if (node == nullptr) return;  // only the recording is skipped
  node->address = address;
  node->port = port;
  node->process_id = process_id;
  std::lock_guard guard(g_isolation.connections_lock);
  for (ListEntry* link = g_isolation.connections.flink; link != &g_isolation.connections;
       link = link->flink) {
    const AllowedConnection* c = ConnectionOf(link);
    if (c->address == address && c->port == port && c->process_id == process_id) {
      g_network.allowed_connections.Free(node);
      return;
    }
  }
  // At the cap the whole list is dropped, not just its oldest node: with 2000 endpoints held, the
  // next new one leaves a count of 1. Dropped endpoints lose their exemption until they are
  // recorded again.
  if (g_isolation.connection_count >= kMaxAllowedConnections) {
    while (!IsListEmpty(&g_isolation.connections)) {
      ListEntry* link = g_isolation.connections.flink;
      RemoveEntryList(link);
      g_network.allowed_connections.Free(ConnectionOf(link));
    }
    g_isolation.connection_count = 0;
  }
  InsertHeadList(&g_isolation.connections, &node->link);
  ++g_isolation.connection_count;
}

// Whether the process's image is the system's resolver or DHCP client.
bool IsNetworkServiceProcess(uint64_t process_id) {
  // The lookup takes a 32-bit id, and a wider value cut down to fit could name a different
  // process.
  if (process_id == 0 || process_id > 0xFFFFFFFFull) return false;
  auto* path = static_cast<PathCopy*>(g_network.path_copies.Allocate());
  if (path == nullptr) return false;
  bool excluded = false;
  bool service = false;
  // The path length is in bytes, so it is halved to get UTF-16 units. A truncated path is refused
  // because the image is compared whole.
  if (g_network_processes.Lookup(static_cast<uint32_t>(process_id), &excluded, path)) {
    // An excluded process has no path copied: it is judged as any other.
    service = !excluded && !path->truncated &&
              IsNetworkServiceImage({path->buffer, static_cast<size_t>(path->length / 2)});
  }
  g_network.path_copies.Free(path);
  return service;
}

// The active entries decide (shared lock held by the caller).
bool AllowedByList(bool has_process, uint64_t process_id, bool ipv4, uint32_t remote) {
  const AllowList* list = g_isolation.active;
  if (list == nullptr) return false;
  for (uint64_t i = 0; i < list->count; ++i) {
    const AllowEntry& e = list->items[i];
    if (e.process_id != 0) {
      if (has_process && e.process_id == process_id) return true;
    } else if (ipv4 && (remote & e.mask) == (e.address & e.mask)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsNetworkServiceImage(std::u16string_view path) {
  // "\Device\<volume>" comes first; the rest names the image.
  if (!path.starts_with(u"\\Device\\")) return false;
  const size_t volume_end = path.find(u'\\', 8);
  if (volume_end == std::u16string_view::npos) return false;
  const std::u16string_view rest = path.substr(volume_end);
  for (std::u16string_view image : kNetworkServiceImages) {
    if (EqualCaseInsensitive(rest, image)) return true;
  }
  return false;
}

NTSTATUS InitializeAllowLists() {
  g_isolation.active = NewList();
  g_isolation.staging = NewList();
  if (g_isolation.active == nullptr || g_isolation.staging == nullptr) {
    // One of the two allocations may have succeeded; the release skips a null list and frees the
    // other.
    ReleaseAllowLists();
    return STATUS_UNSUCCESSFUL;
  }
  g_isolation.staging_open = false;
  {
    std::lock_guard guard(g_isolation.connections_lock);
    InitializeListHead(&g_isolation.connections);
    g_isolation.connection_count = 0;
  }
  // Set last, so that whoever sees it true finds both lists in place.
  g_isolation.ready = true;
  return STATUS_SUCCESS;
}

void ReleaseAllowLists() {
  // Cleared before the lock is requested, so commands arriving from now on are turned away while
  // holders of the lock finish first.
  g_isolation.ready = false;
  ExclusivePushLockGuard guard(g_isolation.lists_lock);
  for (AllowList** list : {&g_isolation.active, &g_isolation.staging}) {
    if (*list == nullptr) continue;
    FreeItems(*list);
    ExFreePoolWithTag(*list, kAllowListTag);
    *list = nullptr;
  }
  g_isolation.staging_open = false;
}

NTSTATUS BeginAllowList() {
  if (!g_isolation.ready) return STATUS_INVALID_SERVER_STATE;
  ExclusivePushLockGuard guard(g_isolation.lists_lock);
  AllowList* staging = g_isolation.staging;
  // A second begin without a commit discards what was staged so far. The active list is untouched
  // and goes on deciding.
  FreeItems(staging);
  auto* items =
      static_cast<AllowEntry*>(ExAllocatePoolZero(100 * sizeof(AllowEntry), kAllowListTag));
  if (items == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  staging->items = items;
  staging->count = 0;
  staging->capacity = 100;
  g_isolation.staging_open = true;
  return STATUS_SUCCESS;
}

NTSTATUS AddAllowEntry(const void* payload, uint32_t length) {
  if (!g_isolation.staging_open) return STATUS_INVALID_STATE_TRANSITION;
  if (payload == nullptr || length < sizeof(AllowEntry)) return STATUS_INVALID_PARAMETER_2;
  if (!g_isolation.ready) return STATUS_INVALID_SERVER_STATE;
  AllowEntry entry;
  // The copy removes any demand on the payload's alignment and is made before the lock is taken.
  // Bytes past one entry are ignored.
  std::memcpy(&entry, payload, sizeof entry);
  ExclusivePushLockGuard guard(g_isolation.lists_lock);
  // Checked again because a commit may have closed staging between the first look and the lock.
  if (!g_isolation.staging_open) return STATUS_INVALID_STATE_TRANSITION;
  AllowList* staging = g_isolation.staging;
  // Grows by 100 at a time: the 101st entry finds count 100, and 101 > 100 raises the capacity to
  // 200. A failed allocation returns before the old array is touched, so the entries staged
  // earlier survive.
  if (staging->count + 1 > staging->capacity) {
    const uint64_t capacity = staging->capacity + 100;
    auto* items =
        static_cast<AllowEntry*>(ExAllocatePoolZero(capacity * sizeof(AllowEntry), kAllowListTag));
    if (items == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    if (staging->count != 0)
      std::memcpy(items, staging->items, staging->count * sizeof(AllowEntry));
    if (staging->items != nullptr) ExFreePoolWithTag(staging->items, kAllowListTag);
    staging->items = items;
    staging->capacity = capacity;
  }
  AllowEntry& slot = staging->items[staging->count];
  slot = AllowEntry{};
  if (entry.process_id != 0) {
    slot.process_id = entry.process_id;
  } else {
    slot.address = entry.address;
    slot.mask = entry.mask;
  }
  ++staging->count;
  return STATUS_SUCCESS;
}

NTSTATUS CommitAllowList() {
  if (!g_isolation.staging_open) return STATUS_INVALID_STATE_TRANSITION;
  if (!g_isolation.ready) return STATUS_INVALID_SERVER_STATE;
  ExclusivePushLockGuard guard(g_isolation.lists_lock);
  if (!g_isolation.staging_open) return STATUS_INVALID_STATE_TRANSITION;
  // The exchange and the freeing share one exclusive hold, so no reader can still be inside the
  // old array. Committing with no entries added is valid and leaves an active list that admits
  // nobody.
  AllowList* was_active = g_isolation.active;
  g_isolation.active = g_isolation.staging;
  g_isolation.staging = was_active;
  FreeItems(was_active);
  g_isolation.staging_open = false;
  return STATUS_SUCCESS;
}

// A seam only tests drive: they read back the list a commit made active.
size_t ActiveAllowEntries(AllowEntry* out, size_t capacity) {
  SharedPushLockGuard guard(g_isolation.lists_lock);
  const AllowList* list = g_isolation.active;
  if (list == nullptr) return 0;
  size_t n = 0;
  for (; n < list->count && n < capacity; ++n) out[n] = list->items[n];
  // Gives the full count even when `capacity` was smaller, so a caller can tell that the copy was
  // cut short.
  return static_cast<size_t>(list->count);
}

// Commits do not call this, so recorded endpoints outlive a change of the allow list.
void ClearAllowedConnections() {
  std::lock_guard guard(g_isolation.connections_lock);
  while (!IsListEmpty(&g_isolation.connections)) {
    ListEntry* link = g_isolation.connections.flink;
    RemoveEntryList(link);
    g_network.allowed_connections.Free(ConnectionOf(link));
  }
  g_isolation.connection_count = 0;
}

// A seam only tests drive: they count the endpoints the bounded list keeps.
size_t AllowedConnectionCount() {
  std::lock_guard guard(g_isolation.connections_lock);
  return g_isolation.connection_count;
}

void ClassifyAleAuthorization(const ClassifyValues& v, const ClassifyMetadata& metadata,
                              const void*, ClassifyOut* out) {
  // 1
  if (out->rights & FWPS_RIGHT_ACTION_WRITE) out->action = FWP_ACTION_PERMIT;
  // From here on an early return means "let through": it leaves the action as set above.
  if (g_network.stopping || g_settings.NetworkEvents == 0) return;
  // 2
  const bool has_process = metadata.has_process_id;
  const uint64_t process_id = metadata.process_id;
  if (has_process && process_id == g_port.agent_process_id.load()) return;
  // 3
  const bool ipv6 = IsIpv6Layer(v.layer);
  // An IPv4 address fills just the first 4 bytes, so the comparison must not reach the rest of the
  // array.
  const size_t address_bytes = ipv6 ? 16 : 4;
  const bool same_host = std::memcmp(v.local_address, v.remote_address, address_bytes) == 0;
  const uint32_t remote = ipv6 ? 0 : Ipv4(v.remote_address);
  // 4: connections of the host to itself pass. Name resolution and address
  // configuration pass only for the system's own services (or when the
  // allow list names the flow, below).
  if (same_host) return;
  if (v.ip_protocol == 17) {
    const bool dns = v.local_port == 53 || v.remote_port == 53;
    const bool dhcp = !ipv6 && ((v.remote_port == 67 && v.local_port == 68) ||
                                (v.remote_port == 68 && v.local_port == 67));
    // Ports are tested first, which spares other UDP traffic the process lookup. Only UDP is
    // exempt here; DNS over TCP has to pass by the rules below.
    if ((dns || dhcp) && has_process && IsNetworkServiceProcess(process_id)) return;
  }
  // 5
  if (!ipv6 && v.ip_protocol == 6 && (v.condition_flags & FWP_CONDITION_FLAG_IS_REAUTHORIZE) &&
      g_isolation.ready && has_process && process_id != 0) {
    bool allowed_process = false;
    {
      // This lock is dropped before RecordConnection takes the other one, so the two are not
      // nested.
      SharedPushLockGuard guard(g_isolation.lists_lock);
      const AllowList* list = g_isolation.active;
      for (uint64_t i = 0; list != nullptr && i < list->count; ++i) {
        allowed_process = allowed_process || list->items[i].process_id == process_id;
      }
    }
    if (allowed_process && process_id <= 0xFFFFFFFFull) {
      RecordConnection(static_cast<uint32_t>(process_id), remote, v.remote_port);
    }
  }
  // 6
  if (g_settings.IsolationEnabled == 0) return;
  // 7
  if (!ipv6) {
    // Looks at the record and not at the allow list, so a process keeps its endpoint after its
    // entry has gone.
    if (v.remote_port != 0 && has_process && process_id <= 0xFFFFFFFFull &&
        ListedConnection(static_cast<uint32_t>(process_id), remote, v.remote_port)) {
      return;
    }
    if (g_isolation.ready) {
      SharedPushLockGuard guard(g_isolation.lists_lock);
      if (AllowedByList(has_process, process_id, true, remote)) return;
    }
  }
  // 9: IPv6 passes only for the agent and the host itself
  out->action = FWP_ACTION_BLOCK;
  // Giving up the write right keeps later filters from turning the block into a permit, and the
  // absorb flag drops the traffic silently.
  out->rights &= ~FWPS_RIGHT_ACTION_WRITE;
  out->flags |= FWPS_CLASSIFY_OUT_FLAG_ABSORB;
}

}  // namespace windriver
