// The sweep, the trust of ancestors and descendants and the descendant
// filters of ProcessCache (declared in process_cache.h).
#include <malloc.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"
#include "eventlib/process_event.h"
#include "events/cache/cached_process_update.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_callbacks.h"
#include "events/etw/decoding/etw_callback.h"
#include "platform/hashing/file_hashes.h"
#include "platform/hashing/hash.h"
#include "platform/process/process_info.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "winemu/base/clock.h"

namespace Events::Cache {

namespace {
constexpr char kUnit[] = "ProcessCache";

// The document the trust lists and the descendant filters are matched
// against.
NimboStatus DocumentOf(Event& event, Quorvel::QuorvelMap& out) {
  return event.GetDocument(out, false, false, false);
}
}  // namespace

// ---- the sweep --------------------------------------------------------------

void ProcessCache::CheckMissedTerminations() {
  // The callee takes lock_ itself, despite its name, and has let it go by the time it returns. The
  // callbacks it collected have also run by then, so the trim below holds up neither the cache nor
  // a watcher.
  CheckMissedTerminationsLocked();
  // A burst of processes leaves the allocator holding the memory its
  // entries had: once many have gone, it goes back to the system (outside
  // the lock; the walk of the heap takes a while).
  if (released_since_trim_.load(std::memory_order_relaxed) >= kReleasedBeforeTrim) {
    released_since_trim_.store(0, std::memory_order_relaxed);
    malloc_trim(0);
  }
}

void ProcessCache::CheckMissedTerminationsLocked() {
  const uint64_t now = winemu::GetTickCount64();
  // Has to stay above the guard: locals are destroyed in reverse order, so with the two swapped
  // the callbacks would run while lock_ is still held exclusively.
  PendingCalls pending;
  Mutex::SrwExclusiveGuard hold(lock_);
  // While a watcher is registered, this sweep neither releases expired retired entries nor prunes
  // the tree. The search for ended processes further down runs either way.
  if (watchers_.empty()) {
    std::vector<uint64_t> keys;
    retired_.Keys(keys);
    // The keys are copied out first, so that removing an entry cannot disturb the walk. A key that
    // no longer yields an entry is skipped.
    for (const uint64_t pid : keys) {
      ProcessCachePtr entry;
      if (retired_.Get(pid, entry, false) != kStatusSuccess || !entry) continue;
      // An entry goes as soon as the clock reaches its tick: with an expiry of 35000 it stays at
      // 34999 and is removed at 35000.
      if (now < entry->RetiredExpiryTick.load()) continue;
      if (RemoveRetiredEntry(pid) != kStatusSuccess) {
        TK_UNIT_LOG(kUnit, kLogTrace, "Failed to remove item with pid [%d] from retired cache",
                    static_cast<int>(pid));
      }
    }
    // Runs after the removals above because a node still held by a retired entry is not an orphan;
    // entries just released no longer protect theirs.
    PruneOrphanedTreeNodes();
  }
  std::unordered_set<uint64_t> running;
  // The listing is taken with lock_ already held. Every entry in live_ was therefore added before
  // it, whereas a listing made before the lock could miss a process that started and was cached in
  // between, and the loop below would retire it as ended.
  const NimboStatus listed = table_.ListRunning(running);
  // Without a listing nothing can be told about the live entries, so they are left alone; going on
  // with an empty set would retire all of them.
  if (listed != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogTrace,
                "unable to gather active pids, cannot check for missed termination events");
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusRequestedProcessWasNotFound);
    return;
  }
  std::vector<uint64_t> keys;
  live_.Keys(keys);
  for (const uint64_t key : keys) {
    ProcessCachePtr entry;
    if (live_.Get(key, entry, false) != kStatusSuccess || !entry) continue;
    // The comparison uses the pid stored in the entry, not the map key. An entry without a pid
    // cannot be matched to a running process and is retired.
    if (entry->HasPid() && running.count(entry->GetPid()) != 0) continue;
    (void)RetireEntry(key, entry, pending);  // a failed retirement waits for the next sweep
  }
}

// Asks the tree for nodes that may be orphans and removes those that neither map accounts for. It
// reads live_, retired_ and tree_ without locking, so the caller must hold lock_ exclusively, as
// the sweep does.
void ProcessCache::PruneOrphanedTreeNodes() {
  const uint64_t start = winemu::GetTickCount64();
  std::vector<ProcessTree::OrphanCandidate> candidates;
  const bool capped = tree_.GetOrphanCandidates(candidates);
  // A candidate is held only if the entry under its pid also carries the same unique pid. If pid
  // 500 was reused, the entry now stored there has another unique pid and does not keep the ended
  // process's node alive.
  const auto holds = [](KeyedLruCache<ProcessCachePtr>& map,
                        const ProcessTree::OrphanCandidate& c) {
    ProcessCachePtr entry;
    return map.Get(c.pid, entry, false) == kStatusSuccess && entry && entry->HasUniquePid() &&
           entry->GetUniquePid() == c.unique_pid;
  };
  uint32_t removed = 0;
  for (const auto& candidate : candidates) {
    if (holds(live_, candidate) || holds(retired_, candidate)) continue;
    if (tree_.Remove(candidate.unique_pid) == kStatusSuccess) ++removed;
  }
  if (removed != 0 && Logging::IsLevelEnabled(kLogInfo)) {
    TK_UNIT_LOG(kUnit, kLogInfo,
                "Removed [%u] orphaned process tree node(s) in [%llu] ms ([%u] candidates%s); "
                "tree size now [%llu]",
                removed, static_cast<unsigned long long>(winemu::GetTickCount64() - start),
                static_cast<unsigned>(candidates.size()), capped ? ", capped" : "",
                static_cast<unsigned long long>(ProcessTreeNode::LiveCount()));
  }
}

// Gives each retired entry a full retention period counted from now, however much of its old one
// had passed.
void ProcessCache::RefreshRetiredExpiry() {
  Mutex::SrwExclusiveGuard hold(lock_);
  std::vector<uint64_t> keys;
  retired_.Keys(keys);
  for (const uint64_t pid : keys) {
    ProcessCachePtr entry;
    if (retired_.Get(pid, entry, true) != kStatusSuccess || !entry) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Failed to refresh expire time for a retired cache item");
      continue;
    }
    // The product is computed in 64 bits, so a large retention cannot wrap. With
    // retention_seconds_ at 30 and the clock at 5000, the entry expires at tick 35000.
    entry->RetiredExpiryTick.store(winemu::GetTickCount64() + uint64_t{retention_seconds_} * 1000);
  }
}

// ---- trust ------------------------------------------------------------------

void ProcessCache::MirrorTrustedPid(uint32_t pid, bool trusted) {
  if (mirrors_trusted_pids_.load()) ETW::MirrorTrustedPid(pid, trusted);
}

bool ProcessCache::TrustedAncestorsEnabled() const {
  return events_trusted_ancestors_.load() && PolicyConfig::GetInstance().trusted_ancestors();
}

// Sets or clears the general trust mark and mirrors the result by pid. AncestorTrusted and
// DescendantTrusted are left as they are; callers that change the reason for the trust store those
// flags themselves.
void ProcessCache::SetTrustedMark(const ProcessCachePtr& entry, bool trusted) {
  if (trusted) {
    entry->SetTrusted(true);
  } else {
    entry->ClearTrusted();
  }
  if (entry->HasPid()) MirrorTrustedPid(entry->GetPid(), trusted);
}

// Only ever grants trust: it records the reason in one of the two flags, then sets the general
// mark. A null entry is ignored.
void ProcessCache::MarkTrusted(const ProcessCachePtr& entry, bool as_descendant) {
  if (!entry) return;
  if (as_descendant) {
    entry->DescendantTrusted.store(true);
  } else {
    entry->AncestorTrusted.store(true);
  }
  // The pid of a retired entry may already belong to a new process, so mirroring it could give
  // that process trust it did not earn. The entry itself is still marked.
  const bool retired = entry->HasIsRetired() && entry->GetIsRetired();
  entry->SetTrusted(true);
  if (!retired && entry->HasPid()) MirrorTrustedPid(entry->GetPid(), true);
}

NimboStatus ProcessCache::SetTrustedForEvent(const std::shared_ptr<Event>& event,
                                             bool as_descendant) {
  // With the feature off or no ancestor list loaded this reports success, so a success status does
  // not prove that anything was marked.
  if (!TrustedAncestorsEnabled() || !Trust::HasAncestorTrustList()) return kStatusSuccess;
  if (!event) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)",
                NimboStatusToString(kStatusAnExpectedGoodPointerWasInvalid));
    return kStatusAnExpectedGoodPointerWasInvalid;
  }
  if (event->EventType != ProcessEvent::kEventType) return kStatusSuccess;
  {
    // The lock covers just the lookup and the marking of an entry already cached. It is released
    // before the cache is handed to UpdateCachedProcess and before AddProcess is called.
    Mutex::SrwExclusiveGuard hold(lock_);
    const ProcessCachePtr found = GetSameProcessLocked(*event);
    if (found) {
      MarkTrusted(found, as_descendant);
      return kStatusSuccess;
    }
  }
  // An event with this opcode that matches no cached entry ends here with success; no new entry is
  // built from it.
  if (event->HasOpcode() && event->GetOpcode() == 2) return kStatusSuccess;
  auto& process = static_cast<ProcessEvent&>(*event);
  ProcessCachePtr entry;
  NimboStatus status = EventsUtils::UpdateCachedProcess(*this, process, entry);
  // Success without an entry is turned into a failure because the entry is dereferenced below to
  // get its pid.
  if (status == kStatusSuccess && !entry) status = kStatusUnexpectedFailure;
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)", NimboStatusToString(status));
    return status;
  }
  // Marked before AddProcess, so that the entry already carries its trust when that call publishes
  // it.
  MarkTrusted(entry, as_descendant);
  status = AddProcess(entry->GetPid(), entry);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogTrace, "Return status (%s)", NimboStatusToString(status));
  }
  return status;
}

// Re-evaluates the live entries after a change of policy; retired ones are reached only as
// descendants in the tree walk. lock_ is held exclusively throughout, since
// PropagateDescendantTrust walks the tree without locking.
void ProcessCache::UpdateTrustStatus() {
  const bool ancestors = TrustedAncestorsEnabled() && Trust::HasAncestorTrustList();
  int counter = 0;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    std::vector<uint64_t> keys;
    live_.Keys(keys);
    for (const uint64_t key : keys) {
      ProcessCachePtr entry;
      if (live_.Get(key, entry, true) != kStatusSuccess || !entry) continue;
      Quorvel::QuorvelMap document;
      // An entry whose document cannot be built keeps the trust state it had.
      if (DocumentOf(*entry, document) != kStatusSuccess) continue;
      // A trusted descendant keeps the trust it inherited unless it is
      // also an ancestor of its own.
      if (ancestors && (!entry->DescendantTrusted.load() || entry->AncestorTrusted.load())) {
        const bool match = Trust::IsTrustedAncestor(document);
        SetTrustedMark(entry, match);
        counter += match ? 1 : 0;
        // Descendants are visited only when the ancestor state flips. From false to true, the flag
        // is stored, the tree below is marked and the general lists are skipped. From true to
        // false, the tree below is unmarked and the entry falls through to the general lists,
        // which may still trust it on their own.
        if (match != entry->AncestorTrusted.load()) {
          entry->AncestorTrusted.store(match);
          (void)PropagateDescendantTrust(entry, match);  // logged inside; the walk goes on
          if (match) continue;
        } else if (match) {
          // An unchanged trusted ancestor stays trusted: the general lists
          // never take back the trust its own ancestor entry gives it.
          continue;
        }
      }
      SetTrustedMark(entry, Trust::IsTrusted(document));
    }
  }
  if (ancestors) {
    TK_UNIT_LOG(kUnit, kLogInfo, "%d processes are trusted ancestors in policy update", counter);
  } else {
    TK_UNIT_LOG(kUnit, kLogInfo, "updated process trust status, no trusted ancestors");
  }
}

// Walks the subtree below the entry with an explicit stack, so a deep process chain cannot exhaust
// the call stack. The caller must hold lock_. An entry without a unique pid, or without a node in
// the tree, yields an error and no descendant is changed.
NimboStatus ProcessCache::PropagateDescendantTrust(const ProcessCachePtr& entry, bool trusted) {
  if (!entry->HasUniquePid()) {
    TK_UNIT_LOG(kUnit, kLogError, "got proc event for pid %d missing unique pid",
                static_cast<int>(entry->HasPid() ? entry->GetPid() : 0));
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  const std::string own = entry->GetUniquePid();
  ProcessTreeNodePtr start;
  TK_UNIT_RETURN_IF_ERROR(kUnit, tree_.FindNode(own, start));
  std::vector<ProcessTreeNodePtr> stack{start};
  while (!stack.empty()) {
    ProcessTreeNodePtr node = std::move(stack.back());
    stack.pop_back();
    // A node can outlive its cached process. Such a node has nothing to mark, but its children are
    // still pushed: in a chain A, B, C where B's entry is gone, C still receives the change from
    // A.
    const ProcessCachePtr process = node->process.lock();
    // The starting entry is on the stack too and is skipped here, because it is the ancestor and
    // not its own descendant.
    if (process && (!process->HasUniquePid() || process->GetUniquePid() != own)) {
      process->DescendantTrusted.store(trusted);
      SetTrustedMark(process, trusted);
    }
    for (const auto& child : node->children) stack.push_back(child);
  }
  return kStatusSuccess;
}

// Looks first at the event's own cached process, then at its parent only. One level is enough when
// marking is on: a child marked through its parent carries DescendantTrusted, so a grandchild
// finds it there in turn. Marking can take lock_ through SetTrustedForEvent, so the caller must
// not hold it.
bool ProcessCache::IsTrustedDescendant(const std::shared_ptr<Event>& event, bool mark) {
  // Calls made while the feature is off return before the statistics are touched. Later calls
  // count as one hit or one miss, a null event being a miss.
  const bool counting = TrustedAncestorsEnabled() && Trust::HasAncestorTrustList();
  bool result = false;
  if (!counting) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return false;
  }
  if (!event) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
  } else {
    const bool has_unique = event->HasUniquePid();
    const std::string unique = has_unique ? event->GetUniquePid() : std::string();
    bool decided = false;
    ProcessCachePtr own;
    if (event->HasPid() && GetProcess(event->GetPid(), own, kIncludeRetired) == kStatusSuccess &&
        own->DescendantTrusted.load()) {
      // The cached process is the event's only when their unique pids agree,
      // or, lacking one on either side, when start key or creation time
      // proves it: a reused pid never inherits the trust of an ended process.
      const bool same = (has_unique && own->HasUniquePid()) ? own->GetUniquePid() == unique
                                                            : IsSameProcess(*own, *event);
      if (same) {
        result = true;
        decided = true;
      }
    }
    if (!decided) {
      ProcessCachePtr parent;
      uint64_t parent_pid = 0;
      if (event->HasUniqueParentPid() &&
          GetPidByUniquePid(event->GetUniqueParentPid(), parent_pid) == kStatusSuccess &&
          GetProcess(static_cast<uint32_t>(parent_pid), parent, kIncludeRetired) ==
              kStatusSuccess) {
        // The parent was fetched by pid, and that pid may have passed to another process since the
        // unique pid was resolved. Comparing the unique pids again rejects such an entry.
        if (!parent->HasUniquePid() || parent->GetUniquePid() != event->GetUniqueParentPid()) {
          TK_UNIT_LOG(kUnit, kLogDebug, "Found parent for %d, but unique pids did not match",
                      static_cast<int>(event->HasPid() ? event->GetPid() : 0));
          parent.reset();
        }
      }
      // The fallback is for process events alone, which is also what makes the static_cast below
      // valid. Its result is dropped if the event names a parent pid that the found entry does not
      // have; without a parent pid in the event it is accepted as found.
      if (!parent && event->EventType == ProcessEvent::kEventType) {
        const auto& process = static_cast<const ProcessEvent&>(*event);
        if (EventsUtils::GetParentProcess(*this, process, parent) == kStatusSuccess && parent &&
            process.HasPpid() && (!parent->HasPid() || parent->GetPid() != process.GetPpid())) {
          TK_UNIT_LOG(kUnit, kLogDebug, "Found parent for %d, but pids did not match",
                      static_cast<int>(event->HasPid() ? event->GetPid() : 0));
          parent.reset();
        }
      }
      if (parent) {
        // Either reason is enough: the parent may be a listed ancestor or may itself have
        // inherited trust.
        result = parent->AncestorTrusted.load() || parent->DescendantTrusted.load();
        if (result && mark) (void)SetTrustedForEvent(event, true);  // traced inside
      }
    }
  }
  (result ? trusted_descendant_hits_ : trusted_descendant_misses_).fetch_add(1);
  return result;
}

NimboStatus ProcessCache::GetTrustedAncestorStatistics(Quorvel::QuorvelMap& out) const {
  (void)out.SetU64("misses", trusted_descendant_misses_.load());
  (void)out.SetU64("hits", trusted_descendant_hits_.load());
  return kStatusSuccess;
}

// ---- descendant filters -----------------------------------------------------

NimboStatus ProcessCache::AddDescendantFilter(const Quorvel::QuorvelMap& filter,
                                              std::string& name) {
  auto list = std::make_shared<FilterLib::FilterList>();
  const std::string json = filter.ToJsonString();
  Quorvel::QuorvelMap copy;
  TK_UNIT_RETURN_IF_ERROR(kUnit, copy.Merge(filter));
  TK_UNIT_RETURN_IF_ERROR(kUnit, list->Load(copy, "Event Filter Descendent Matcher"));
  FileHashes hashes;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Hash::HashBuffer(json.data(), static_cast<int32_t>(json.size()),
                                                  &hashes, false, false, true));
  // The name is derived from the filter's JSON text, so adding the same text again gives the same
  // name and replaces the list stored under it. It is assigned only after loading and hashing
  // succeeded, so on failure the caller's string is unchanged.
  name = hashes.sha256;
  // Taken only now, so that loading and hashing do not block threads that are matching.
  Mutex::SrwExclusiveGuard hold(filter_lock_);
  descendant_filters_[name] = std::move(list);
  return kStatusSuccess;
}

bool ProcessCache::HasDescendantFilters() const {
  Mutex::SrwSharedGuard hold(filter_lock_);
  return !descendant_filters_.empty();
}

NimboStatus ProcessCache::MatchDescendantFilters(const Quorvel::QuorvelMap& document,
                                                 std::vector<std::string>& names) const {
  std::vector<std::string> matched;
  {
    Mutex::SrwSharedGuard hold(filter_lock_);
    for (const auto& [name, list] : descendant_filters_) {
      if (list && list->Match(document)) matched.push_back(name);
    }
  }
  // Replaces whatever the caller passed in; the result is empty when no filter matches.
  names = std::move(matched);
  return kStatusSuccess;
}

// Copies the live entries under a shared lock and matches them after releasing it, so a long list
// of filters does not hold up the cache. Names are only added to an entry: one that matches
// nothing now keeps the names it had.
void ProcessCache::UpdateDescendantMatches() {
  std::vector<ProcessCachePtr> entries;
  {
    Mutex::SrwSharedGuard hold(lock_);
    live_.Values(entries);
  }
  for (const auto& entry : entries) {
    Quorvel::QuorvelMap document;
    if (!entry || DocumentOf(*entry, document) != kStatusSuccess) continue;
    std::vector<std::string> names;
    (void)MatchDescendantFilters(document, names);  // always 0
    if (names.empty()) continue;
    if (entry->HasDescendentOfDirectMatches()) {
      const std::vector<std::string> held = entry->GetDescendentOfDirectMatches();
      names.insert(names.end(), held.begin(), held.end());
      // std::unique drops only neighbouring duplicates, so the sort has to come first. New names
      // a, b joined with held names b, c sort to a, b, b, c and end as a, b, c.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    entry->SetDescendentOfDirectMatchesMove(std::move(names));
  }
}

// Reports through out whether the process inherited at least one of the given names. Its own
// direct matches are not consulted, so matching a filter does not make a process a descendant of
// itself. A status of success with out false means it was found but inherited none of them.
NimboStatus ProcessCache::IsDescendantOf(uint32_t pid, const std::string& unique_pid,
                                         const std::vector<std::string>& names, bool& out) {
  out = false;
  ProcessCachePtr entry;
  TK_UNIT_RETURN_IF_ERROR(kUnit, GetProcess(pid, entry, kIncludeRetired));
  // The pid alone could lead to a later process that reuses it, so the caller's unique pid must
  // agree; otherwise the answer is not found and out stays false.
  if (!entry->HasUniquePid() || entry->GetUniquePid() != unique_pid) {
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  if (entry->HasDescendentOfInherited()) {
    for (const auto& inherited : entry->GetDescendentOfInherited()) {
      if (std::find(names.begin(), names.end(), inherited) != names.end()) {
        out = true;
        break;
      }
    }
  }
  return kStatusSuccess;
}

}  // namespace Events::Cache
