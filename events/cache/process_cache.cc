#include "events/cache/process_cache.h"

#include <algorithm>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache_callbacks.h"
#include "platform/process/process_info.h"
#include "policy/policy_config.h"
#include "winemu/base/clock.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/processes.h"

namespace Events::Cache {

namespace {
constexpr char kUnit[] = "ProcessCache";
// The unit under which the two maps report their statistics.
constexpr char kMapsUnit[] = "AlertEvent";

const ProcessEvent* AsProcess(const Event& event) {
  return event.EventType == ProcessEvent::kEventType ? static_cast<const ProcessEvent*>(&event)
                                                     : nullptr;
}
}  // namespace

// ---- handles ----------------------------------------------------------------

ProcessHandleRef::~ProcessHandleRef() {
  if (owned && winemu::IsValidHandleValue(handle)) (void)winemu::CloseHandle(handle);
}

ProcessHandleRef::ProcessHandleRef(ProcessHandleRef&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      owned(std::exchange(other.owned, false)),
      holder(std::move(other.holder)) {}

ProcessHandleRef& ProcessHandleRef::operator=(ProcessHandleRef&& other) noexcept {
  if (this != &other) {
    if (owned && winemu::IsValidHandleValue(handle)) (void)winemu::CloseHandle(handle);
    handle = std::exchange(other.handle, nullptr);
    owned = std::exchange(other.owned, false);
    holder = std::move(other.holder);
  }
  return *this;
}

winemu::HANDLE ProcessCache::OpenProcessHandle(uint32_t access, uint32_t pid) const {
  return table_.Open(access, pid);
}

// ---- construction -----------------------------------------------------------

ProcessCache::ProcessCache(uint64_t capacity) : ProcessCache(SystemProcessTable(), capacity) {}

ProcessCache::ProcessCache(ProcessTable& table, uint64_t capacity)
    : table_(table),
      live_(capacity, kMapsUnit, __LINE__),
      retired_(capacity, kMapsUnit, __LINE__) {}

ProcessCache::~ProcessCache() = default;

ProcessCache& ProcessCache::Instance() {
  static ProcessCache* const instance = new ProcessCache();
  return *instance;
}

// ---- identity ---------------------------------------------------------------

bool ProcessCache::IsSameProcess(const Event& a, const Event& b) {
  if (!a.HasPid() || !b.HasPid() || a.GetPid() != b.GetPid()) return false;
  const ProcessEvent* pa = AsProcess(a);
  const ProcessEvent* pb = AsProcess(b);
  if (pa == nullptr || pb == nullptr) return false;
  if (pa->HasProcessStartKey() && pb->HasProcessStartKey()) {
    return pa->GetProcessStartKey() == pb->GetProcessStartKey();
  }
  if (pa->HasCreationTime() && pb->HasCreationTime()) {
    return pa->GetCreationTime() == pb->GetCreationTime();
  }
  return false;
}

ProcessCachePtr ProcessCache::GetSameProcessLocked(const Event& event) {
  if (!event.HasPid()) return nullptr;
  const uint64_t pid = event.GetPid();
  ProcessCachePtr found;
  if (live_.Get(pid, found, true) == kStatusSuccess && found && IsSameProcess(*found, event)) {
    return found;
  }
  found.reset();
  if (retired_.Get(pid, found, true) == kStatusSuccess && found && IsSameProcess(*found, event)) {
    return found;
  }
  return nullptr;
}

ProcessCachePtr ProcessCache::GetSameProcess(const Event& event) {
  Mutex::SrwExclusiveGuard hold(lock_);
  return GetSameProcessLocked(event);
}

NimboStatus ProcessCache::GetProcessByIdentity(uint32_t pid, uint64_t start_key,
                                               uint64_t creation_time, ProcessCachePtr& out,
                                               uint32_t flags) {
  const auto names = [&](const ProcessCachePtr& entry) {
    if (start_key != 0 && entry->HasProcessStartKey()) {
      return static_cast<uint64_t>(entry->GetProcessStartKey()) == start_key;
    }
    return creation_time != 0 && entry->HasCreationTime() &&
           entry->GetCreationTime() == creation_time;
  };
  // The pid's live entry may be a later image of the pid (an exec without
  // a fork, or a reused pid) while the process asked for has ended and
  // waits in the retired map.
  bool known = false;
  {
    Mutex::SrwSharedGuard hold(lock_);
    ProcessCachePtr found;
    if (live_.Get(pid, found, true) == kStatusSuccess && found) {
      known = true;
      if (names(found)) {
        out = std::move(found);
        return kStatusSuccess;
      }
    }
    found.reset();
    if ((flags & kIncludeRetired) != 0 && retired_.Get(pid, found, true) == kStatusSuccess &&
        found && winemu::GetTickCount64() < found->RetiredExpiryTick.load()) {
      known = true;
      if (names(found)) {
        out = std::move(found);
        return kStatusSuccess;
      }
    }
  }
  if (!known) return kStatusRequestedProcessWasNotFound;
  return TK_UNIT_FAIL(kUnit, kStatusNotFound);
}

// ---- membership -------------------------------------------------------------

void ProcessCache::OpenEntryProcess(uint32_t pid, const ProcessCacheType& entry,
                                    winemu::ScopedHandle& query, winemu::ScopedHandle& enrichment) {
  const uint64_t start_key =
      entry.HasProcessStartKey() ? static_cast<uint64_t>(entry.GetProcessStartKey()) : 0;
  const uint64_t created = entry.HasCreationTime() ? entry.GetCreationTime() : 0;
  winemu::SetLastError(winemu::ERROR_SUCCESS);
  *query.out() =
      table_.OpenStarted(kCacheHandleAccess | kEnrichmentHandleAccess, pid, start_key, created);
  if (query) {
    if (!winemu::DuplicateHandle(winemu::GetCurrentProcess(), query.get(),
                                 winemu::GetCurrentProcess(), enrichment.out(), 0, false,
                                 winemu::DUPLICATE_SAME_ACCESS)) {
      *enrichment.out() = nullptr;
    }
  } else if (winemu::GetLastError() != winemu::ERROR_INVALID_PARAMETER) {
    // Refused the memory rights: the query rights alone may be granted. A
    // process that has ended (or is no longer the one the entry names) is
    // not asked for again: the second open would read the same end.
    *query.out() = table_.OpenStarted(kCacheHandleAccess, pid, start_key, created);
  }
}

NimboStatus ProcessCache::AddProcess(uint32_t pid, const ProcessCachePtr& entry) {
  return Add(pid, entry, true);
}

NimboStatus ProcessCache::AddProcessUnopened(uint32_t pid, const ProcessCachePtr& entry) {
  return Add(pid, entry, false);
}

bool ProcessCache::OpenHandles(uint32_t pid, const ProcessCachePtr& entry) {
  if (!entry || pid == 0) return false;
  if (winemu::IsValidHandleValue(entry->ProcessHandle.load())) return true;
  // Nothing is opened for an entry that has left the live map: a retired
  // entry keeps no handle.
  if (!live_.Holds(pid, entry)) return false;
  winemu::ScopedHandle query;
  winemu::ScopedHandle enrichment;
  OpenEntryProcess(pid, *entry, query, enrichment);
  if (!query) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Failed to open handle to process [%d]", static_cast<int>(pid));
    return false;
  }
  // Made before the lock; one that is not taken closes its handle.
  std::shared_ptr<ProcessHandleHolder> holder;
  if (enrichment)
    holder = std::make_shared<ProcessHandleHolder>(std::exchange(*enrichment.out(), nullptr));
  // Stored only while the entry is the pid's live one, under the lock a
  // retirement (which closes an entry's handles) takes.
  Mutex::SrwExclusiveGuard hold(lock_);
  ProcessCachePtr current;
  if (live_.Get(pid, current, false) != kStatusSuccess || current != entry) return false;
  if (winemu::IsValidHandleValue(entry->ProcessHandle.load())) return true;
  entry->ProcessHandle.store(std::exchange(*query.out(), nullptr));
  if (holder) {
    Mutex::LockGuard member(entry->EnrichmentHandleLock);
    if (!entry->EnrichmentHandle) entry->EnrichmentHandle = std::move(holder);
  }
  return true;
}

NimboStatus ProcessCache::Add(uint32_t pid, const ProcessCachePtr& entry, bool open) {
  if (!entry) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const std::string unique_pid = entry->HasUniquePid() ? entry->GetUniquePid() : std::string();
  if (unique_pid.empty()) return TK_UNIT_FAIL(kUnit, kStatusInvalidOrUnpermittedStateEncountered);
  // The cache's handle of the process is opened before the lock, so that
  // no lookup waits for the system's open of a process; an entry that is
  // not added closes it again.
  // One opening serves both handles the entry keeps: the query handle and
  // the enrichment handle are two handles of it, with the rights of both.
  // A process that may not be opened with those rights (its memory is not
  // ours to read) gets the query handle alone. The open is of the process
  // the entry's start key (or creation time) names: a pid that another
  // process has taken since gives the entry no handle.
  // An entry that is live already (entered again once its event is
  // enriched) opens nothing: its add ends in the lock below. Should it have
  // left the live map in between, the add opens its handles after all.
  // Unopened (`open` false), the entry is cached without handles.
  winemu::ScopedHandle opened;
  winemu::ScopedHandle enrichment;
  bool enrichment_tried = false;
  const auto open_handles = [&] {
    enrichment_tried = true;
    OpenEntryProcess(pid, *entry, opened, enrichment);
  };
  const bool wants_handles =
      open && pid != 0 && !winemu::IsValidHandleValue(entry->ProcessHandle.load());
  bool seen_live = false;
  if (wants_handles) {
    // The map's own lock is enough for a look that the lock below checks.
    seen_live = live_.Holds(pid, entry);
    if (!seen_live) open_handles();
  }
  for (;;) {
    PendingCalls pending;
    Mutex::SrwExclusiveGuard hold(lock_);
    ProcessCachePtr cached;
    if (live_.Get(pid, cached, true) == kStatusSuccess && cached == entry) {
      return kStatusAlreadyExists;  // this very entry is live already
    }
    if (seen_live && !enrichment_tried) {
      seen_live = false;
      hold.Unlock();
      open_handles();
      continue;
    }
    if (cached) {
      const ProcessEvent& a = *cached;
      const ProcessEvent& b = *entry;
      const bool both_keys = a.HasProcessStartKey() && b.HasProcessStartKey();
      const bool same = both_keys ? a.GetProcessStartKey() == b.GetProcessStartKey()
                        : (a.HasCreationTime() && b.HasCreationTime())
                            ? a.GetCreationTime() == b.GetCreationTime()
                            : false;
      if (same) return kStatusAlreadyExists;
      const WString path = cached->HasProcessPath() ? cached->GetProcessPath() : u"path/not/set";
      TK_UNIT_LOG(kUnit, kLogDebug, "Missed a termination event for [%d::%S]",
                  static_cast<int>(cached->HasPid() ? cached->GetPid() : pid), path.c_str());
      (void)AddRetiredEntry(pid, cached);  // traced inside; the new process is cached anyway
      (void)RemoveLiveEntry(pid);
    }
    const NimboStatus inserted = tree_.Insert(unique_pid, entry);
    if (inserted != kStatusSuccess) return TK_UNIT_FAIL(kUnit, inserted);
    if (open && pid != 0 && !winemu::IsValidHandleValue(entry->ProcessHandle.load())) {
      entry->ProcessHandle.store(std::exchange(*opened.out(), nullptr));
      if (!winemu::IsValidHandleValue(entry->ProcessHandle.load())) {
        TK_UNIT_LOG(kUnit, kLogDebug,
                    "Failed to open handle to process [%d]; adding to cache anyway",
                    static_cast<int>(pid));
      }
    }
    ProcessCachePtr evicted;
    const NimboStatus put = live_.Put(pid, entry, &evicted);
    if (evicted) {
      (void)AddRetiredEntry(evicted->HasPid() ? evicted->GetPid() : 0, evicted);  // traced inside
    }
    if (put != kStatusSuccess) return TK_UNIT_FAIL(kUnit, put);
    // The watchers hear of the process once it is cached (after the lock).
    if (!entry->DescendantTrusted.load()) QueueWatchers(entry, pending);
    break;
  }

  // The richer enrichment handle is opened outside the lock; a retirement
  // or replacement that came meanwhile wins, and the handle is closed.
  if (!open || pid == 0 || !winemu::IsValidHandleValue(entry->ProcessHandle.load())) {
    return kStatusSuccess;
  }
  {
    Mutex::LockGuard hold(entry->EnrichmentHandleLock);
    if (entry->EnrichmentHandle) return kStatusSuccess;
  }
  const winemu::HANDLE handle = enrichment_tried ? std::exchange(*enrichment.out(), nullptr)
                                                 : OpenProcessHandle(kEnrichmentHandleAccess, pid);
  if (!winemu::IsValidHandleValue(handle)) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Failed to open enrichment handle to process [%d]",
                static_cast<int>(pid));
    return kStatusSuccess;
  }
  auto holder = std::make_shared<ProcessHandleHolder>(handle);
  Mutex::SrwExclusiveGuard hold(lock_);
  ProcessCachePtr current;
  if (live_.Get(pid, current, false) == kStatusSuccess && current == entry) {
    Mutex::LockGuard member(entry->EnrichmentHandleLock);
    if (!entry->EnrichmentHandle) entry->EnrichmentHandle = std::move(holder);
  }
  return kStatusSuccess;  // an unused holder closes its handle here
}

void ProcessCache::QueueWatchers(const ProcessCachePtr& entry, PendingCalls& pending) {
  const std::string unique_pid = entry->GetUniquePid();
  for (const auto& [name, slot] : watchers_) {
    pending.Add(slot, [slot = slot.get(), entry, unique_pid] {
      slot->watcher(entry, unique_pid, slot->data, false);
    });
  }
}

NimboStatus ProcessCache::RemoveLiveEntry(uint64_t pid) {
  if (!live_.Contains(pid)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  live_.Erase(pid);
  return kStatusSuccess;
}

NimboStatus ProcessCache::AddRetiredEntry(uint64_t pid, const ProcessCachePtr& entry) {
  const uint64_t now = winemu::GetTickCount64();
  // A retired process is named by its pid and creation time alone: it
  // keeps no handle (a pidfd each), so the descriptors the cache holds
  // follow the processes that run, not the rate at which they start.
  {
    Mutex::LockGuard hold(entry->EnrichmentHandleLock);
    entry->EnrichmentHandle.reset();
  }
  if (const winemu::HANDLE handle = entry->ProcessHandle.exchange(nullptr);
      winemu::IsValidHandleValue(handle)) {
    (void)winemu::CloseHandle(handle);
  }
  entry->RetiredExpiryTick.store(now + uint64_t{retention_seconds_} * 1000);
  entry->SetIsRetired(true);
  ProcessCachePtr older;
  if (retired_.Get(pid, older, false) == kStatusSuccess && older && older != entry &&
      older->HasUniquePid() && entry->HasUniquePid() &&
      older->GetUniquePid() != entry->GetUniquePid()) {
    (void)tree_.Remove(older->GetUniquePid());  // traced inside; the older entry goes anyway
  }
  ProcessCachePtr evicted;
  const NimboStatus put = retired_.Put(pid, entry, &evicted);
  if (put != kStatusSuccess) return TK_UNIT_FAIL(kUnit, put);
  if (evicted && evicted->HasUniquePid()) {
    (void)tree_.Remove(evicted->GetUniquePid());  // traced inside
  }
  // The entry just put is the most recent one and its time has not passed.
  ReleaseExpiredRetired(now);
  return kStatusSuccess;
}

void ProcessCache::ReleaseExpiredRetired(uint64_t now) {
  // The tree of a watched process must stay whole: the sweep releases
  // what expired then.
  if (!watchers_.empty()) return;
  for (int i = 0; i < kExpiredReleasedPerRetirement; ++i) {
    uint64_t oldest_pid = 0;
    ProcessCachePtr oldest;
    if (!retired_.Oldest(&oldest_pid, &oldest) || !oldest) return;
    if (now < oldest->RetiredExpiryTick.load()) return;
    (void)RemoveRetiredEntry(oldest_pid);  // traced inside
  }
}

NimboStatus ProcessCache::RemoveRetiredEntry(uint64_t pid) {
  NimboStatus result = kStatusSuccess;
  ProcessCachePtr entry;
  if (retired_.Get(pid, entry, false) == kStatusSuccess && entry && entry->HasUniquePid()) {
    const NimboStatus removed = tree_.Remove(entry->GetUniquePid());
    if (removed != kStatusSuccess) {
      TK_UNIT_TRACE_SET(kUnit, removed);
      result = removed;
    }
  }
  if (!retired_.Contains(pid)) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  retired_.Erase(pid);
  released_since_trim_.fetch_add(1, std::memory_order_relaxed);
  return result;
}

NimboStatus ProcessCache::RetireEntry(uint64_t pid, const ProcessCachePtr& entry,
                                      PendingCalls& pending) {
  TK_UNIT_RETURN_IF_ERROR(kUnit, RemoveLiveEntry(pid));
  for (const auto& [name, slot] : terminations_) {
    pending.Add(slot, [slot = slot.get(), entry] { slot->termination(entry, slot->data); });
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, AddRetiredEntry(pid, entry));
  return kStatusSuccess;
}

NimboStatus ProcessCache::RetireProcess(uint32_t pid) {
  ProcessCachePtr entry;
  const NimboStatus found = GetProcess(pid, entry, 0);
  if (found != kStatusSuccess) return TK_UNIT_FAIL(kUnit, found);
  if (!entry) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  PendingCalls pending;
  Mutex::SrwExclusiveGuard hold(lock_);
  TK_UNIT_RETURN_IF_ERROR(kUnit, RetireEntry(pid, entry, pending));
  return kStatusSuccess;
}

NimboStatus ProcessCache::GetProcess(uint32_t pid, ProcessCachePtr& out, uint32_t flags) {
  Mutex::SrwSharedGuard hold(lock_);
  ProcessCachePtr found;
  if (live_.Get(pid, found, true) == kStatusSuccess) {
    out = std::move(found);
    return kStatusSuccess;
  }
  if ((flags & kIncludeRetired) == 0) return kStatusRequestedProcessWasNotFound;
  if (retired_.Get(pid, found, true) != kStatusSuccess || !found) {
    return kStatusRequestedProcessWasNotFound;
  }
  if (winemu::GetTickCount64() >= found->RetiredExpiryTick.load()) {
    return kStatusRequestedProcessWasNotFound;
  }
  out = std::move(found);
  return kStatusSuccess;
}

bool ProcessCache::LiveUniquePid(uint32_t pid, std::string& out) {
  Mutex::SrwSharedGuard hold(lock_);
  ProcessCachePtr found;
  if (live_.Get(pid, found, false) != kStatusSuccess || found == nullptr ||
      !found->HasUniquePid() || found->GetUniquePid().empty()) {
    return false;
  }
  out = found->GetUniquePid();
  return true;
}

void ProcessCache::ReleaseProcessHandles() {
  std::vector<ProcessCachePtr> entries;
  {
    Mutex::SrwSharedGuard hold(lock_);
    live_.Values(entries);
    retired_.Values(entries);
  }
  for (const ProcessCachePtr& entry : entries) {
    if (!entry) continue;
    {
      Mutex::LockGuard hold(entry->EnrichmentHandleLock);
      entry->EnrichmentHandle.reset();
    }
    const winemu::HANDLE handle = entry->ProcessHandle.exchange(nullptr);
    if (winemu::IsValidHandleValue(handle)) (void)winemu::CloseHandle(handle);
  }
}

uint64_t ProcessCache::GetProcessCount() {
  Mutex::SrwSharedGuard hold(lock_);
  return live_.size() + retired_.size();
}

NimboStatus ProcessCache::GetAllProcesses(std::vector<ProcessCachePtr>& out, bool include_retired) {
  Mutex::SrwSharedGuard hold(lock_);
  live_.Values(out);
  if (include_retired) retired_.Values(out);
  return kStatusSuccess;
}

bool ProcessCache::IsParentLive(const Event& event) {
  const ProcessEvent* process = AsProcess(event);
  if (process == nullptr || !process->HasPpid()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return false;
  }
  Mutex::SrwSharedGuard hold(lock_);
  return live_.Contains(process->GetPpid());
}

NimboStatus ProcessCache::FindFirst(const std::function<bool(const ProcessCacheType&)>& match,
                                    ProcessCachePtr& out) {
  std::vector<ProcessCachePtr> entries;
  Mutex::SrwSharedGuard hold(lock_);
  live_.Values(entries);
  retired_.Values(entries);
  for (auto& entry : entries) {
    if (entry && match(*entry)) {
      out = std::move(entry);
      return kStatusSuccess;
    }
  }
  TK_UNIT_TRACE_SET(kUnit, kStatusRequestedProcessWasNotFound);
  return kStatusRequestedProcessWasNotFound;
}

NimboStatus ProcessCache::FindByProcessStartKey(uint64_t start_key, ProcessCachePtr& out) {
  return FindFirst(
      [start_key](const ProcessCacheType& entry) {
        return entry.HasProcessStartKey() &&
               static_cast<uint64_t>(entry.GetProcessStartKey()) == start_key;
      },
      out);
}

NimboStatus ProcessCache::FindByTokenProcUnique(uint64_t low, uint64_t high, ProcessCachePtr& out) {
  if (low == 0 && high == 0) return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  const auto same = [low, high](const ProcessCacheType& entry) {
    return entry.HasTokenProcUniqueLow() && entry.HasTokenProcUniqueHigh() &&
           static_cast<uint64_t>(entry.GetTokenProcUniqueLow()) == low &&
           static_cast<uint64_t>(entry.GetTokenProcUniqueHigh()) == high;
  };
  // The second value is the process's id: the live entry of that pid is
  // asked first, and every entry only when it is not the one (each file
  // and registry event of a live process asks).
  ProcessCachePtr live;
  if (high <= 0xFFFFFFFFull && GetProcess(static_cast<uint32_t>(high), live, 0) == kStatusSuccess &&
      live && same(*live)) {
    out = std::move(live);
    return kStatusSuccess;
  }
  return FindFirst(same, out);
}

NimboStatus ProcessCache::GetPidByUniquePid(std::string unique_pid, uint64_t& pid) {
  ProcessTreeNodePtr node;
  TK_UNIT_RETURN_IF_ERROR(kUnit, tree_.FindNode(unique_pid, node));
  if (!node) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  pid = node->pid;
  return kStatusSuccess;
}

NimboStatus ProcessCache::GetUniquePidByPid(uint32_t pid, std::string& unique_pid) {
  Mutex::SrwSharedGuard hold(lock_);
  TK_UNIT_RETURN_IF_ERROR(kUnit, tree_.GetUniquePidByPid(pid, unique_pid));
  return kStatusSuccess;
}

NimboStatus ProcessCache::CountEvent(const std::string& unique_pid, int32_t event_type) {
  return tree_.CountEvent(unique_pid, event_type);
}

// ---- watchers and callbacks -------------------------------------------------

NimboStatus ProcessCache::WatchDescendants(std::string unique_pid, const std::string& name,
                                           DescendantWatcher watcher, void* data) {
  if (!watcher) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  if (data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  auto slot = std::make_shared<CallbackSlot>();
  slot->watcher = std::move(watcher);
  slot->data = data;
  std::shared_ptr<CallbackSlot> replaced;
  PendingCalls pending;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    ProcessTreeNodePtr start;
    TK_UNIT_RETURN_IF_ERROR(kUnit, tree_.FindNode(unique_pid, start));
    const uint64_t now = winemu::GetTickCount64();
    std::vector<ProcessTreeNodePtr> stack{start};
    while (!stack.empty()) {
      ProcessTreeNodePtr node = std::move(stack.back());
      stack.pop_back();
      ProcessCachePtr process = node->process.lock();
      if (process) {
        const uint64_t expiry = process->RetiredExpiryTick.load();
        if (expiry != 0 && expiry <= now) process.reset();
      }
      pending.Add(slot, [slot = slot.get(), process, node_unique = node->unique_pid] {
        slot->watcher(process, node_unique, slot->data, true);
      });
      for (const auto& child : node->children) stack.push_back(child);
    }
    auto& stored = watchers_[name];
    replaced = std::move(stored);
    stored = slot;
  }
  if (replaced) replaced->Retire(CallsOnThisThread(replaced.get()));
  pending.Run();
  return kStatusSuccess;
}

void ProcessCache::EraseSlot(SlotMap& map, const std::string& name) {
  std::shared_ptr<CallbackSlot> slot;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    const auto found = map.find(name);
    if (found == map.end()) return;
    slot = std::move(found->second);
    map.erase(found);
  }
  slot->Retire(CallsOnThisThread(slot.get()));
}

void ProcessCache::UnwatchDescendants(const std::string& name) { EraseSlot(watchers_, name); }

NimboStatus ProcessCache::RegisterTerminationCallback(const std::string& name,
                                                      TerminationCallback callback) {
  Mutex::SrwExclusiveGuard hold(lock_);
  if (!callback) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (terminations_.count(name) != 0) return TK_UNIT_FAIL(kUnit, kStatusAlreadyExists);
  auto slot = std::make_shared<CallbackSlot>();
  slot->termination = std::move(callback);
  terminations_.emplace(name, std::move(slot));
  return kStatusSuccess;
}

void ProcessCache::UnregisterTerminationCallback(const std::string& name) {
  EraseSlot(terminations_, name);
}

ProcessHandleRef ProcessCache::GetProcessHandle(const ProcessCachePtr& entry, uint32_t pid,
                                                uint32_t access) {
  ProcessHandleRef ref;
  if (entry && (access & ~kEnrichmentHandleAccess) == 0) {
    std::shared_ptr<ProcessHandleHolder> holder;
    {
      Mutex::LockGuard hold(entry->EnrichmentHandleLock);
      holder = entry->EnrichmentHandle;
    }
    if (holder && winemu::IsValidHandleValue(holder->handle())) {
      ref.handle = holder->handle();
      ref.owned = false;
      ref.holder = std::move(holder);
      return ref;
    }
  }
  ref.handle = OpenProcessHandle(access, pid);
  ref.owned = true;
  return ref;
}

}  // namespace Events::Cache
