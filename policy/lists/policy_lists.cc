#include "policy/lists/policy_lists.h"

#include <atomic>
#include <map>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "tyq/filters/filter_list.h"

namespace {

constexpr char kUserTrustName[] = "User Trust List";
constexpr char kGlobalTrustName[] = "Global Trust List";
constexpr char kAncestorTrustName[] = "User Ancestor Trust List";
constexpr char kUserExceptionName[] = "User Exceptionlist";
constexpr char kGlobalExceptionName[] = "Global Exceptionlist";
constexpr char kUserEventFilterName[] = "User Event Filter";
constexpr char kGlobalEventFilterName[] = "Global Event Filter";

struct TrustLists {
  Mutex::SrwLock lock;
  FilterLib::FilterList user;
  FilterLib::FilterList global;
  FilterLib::FilterList ancestor;
  bool userChecksDisabled = false;
};

struct ExceptionLists {
  Mutex::SrwLock lock;
  FilterLib::FilterList user;
  FilterLib::FilterList global;
};

struct EventFilters {
  Mutex::SrwLock lock;
  FilterLib::FilterList user;
  FilterLib::FilterList global;
  std::atomic<uint64_t> userCount{0};
  std::atomic<uint64_t> globalCount{0};
};

template <typename Callback>
struct Registry {
  Mutex::SrwLock lock;
  std::map<std::string, Callback> callbacks;
};

// Process-wide objects, created on first use and kept until exit (never
// destroyed, so threads still running at exit find them intact).
TrustLists& TrustState() {
  static auto* state = new TrustLists();
  return *state;
}
ExceptionLists& ExceptionState() {
  static auto* state = new ExceptionLists();
  return *state;
}
EventFilters& EventFilterState() {
  static auto* state = new EventFilters();
  return *state;
}
Registry<Trust::TrustCallback>& TrustRegistry() {
  static auto* registry = new Registry<Trust::TrustCallback>();
  return *registry;
}
Registry<EventFilterList::ChangeCallback>& EventFilterRegistry() {
  static auto* registry = new Registry<EventFilterList::ChangeCallback>();
  return *registry;
}

template <typename Callback>
NimboStatus Register(Registry<Callback>& registry, const std::string& name, Callback callback) {
  if (name.empty() || !callback) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Mutex::SrwLockGuard guard(registry.lock, Mutex::SrwMode::kExclusive);
  if (!registry.callbacks.emplace(name, std::move(callback)).second) {
    TK_TRACE_CLEANUP(kStatusAlreadyExists);
    return kStatusAlreadyExists;
  }
  return kStatusSuccess;
}

uint64_t EntriesSize(const Quorvel::QuorvelMap& document) {
  uint64_t count = 0;
  if (document.GetVectorSize("entries", count) != kStatusSuccess) {
    return 0;
  }
  return count;
}

// The ancestor list rebuild; the caller holds the trust lock exclusively.
NimboStatus LoadAncestorTrustListLocked(TrustLists& trust, const PolicyLists::ListDocument& user) {
  if (!user) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  const uint64_t count = EntriesSize(*user);
  Quorvel::QuorvelMap ancestors;
  size_t taken = 0;
  for (uint64_t index = 0; index < count; ++index) {
    Quorvel::QuorvelMap element;
    if (user->GetMapAt("entries", index, element) != kStatusSuccess) {
      TK_LOG(kLogError, "error parsing filter [%zu] while looking for trusted ancestors",
             static_cast<size_t>(index));
      continue;
    }
    int32_t kind = 0;
    bool trust_descendants = false;
    if (!element.HasKey("trust_descendants", &kind) ||
        kind != static_cast<int32_t>(Quorvel::ValueType::Bool) ||
        element.GetBool("trust_descendants", trust_descendants) != kStatusSuccess ||
        !trust_descendants) {
      continue;
    }
    Quorvel::QuorvelValue copy;
    NimboStatus status = element.Clone(copy);
    if (status == kStatusSuccess) {
      status = ancestors.AppendMapObject("entries", std::move(copy));
    }
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "error parsing filter [%zu] while looking for trusted ancestors",
             static_cast<size_t>(index));
      continue;
    }
    ++taken;
  }
  if (taken > 0) {
    return trust.ancestor.Load(ancestors, kAncestorTrustName);
  }
  if (!trust.ancestor.IsEmpty()) {
    TK_LOG(kLogInfo, "no trusted ancestor config found, clearing list");
    trust.ancestor.Clear();
  }
  return kStatusSuccess;
}

NimboStatus GetEntryCountsOf(const FilterLib::FilterList& list, Quorvel::QuorvelMap& out) {
  NimboStatus status = list.AppendHitCounts(out);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
  }
  return status;
}

}  // namespace

namespace Trust {

NimboStatus LoadTrustLists(const PolicyLists::ListDocument& user,
                           const PolicyLists::ListDocument& global) {
  if (!user && !global) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kExclusive);
  NimboStatus result = kStatusSuccess;
  if (user) {
    NimboStatus ancestor_status = LoadAncestorTrustListLocked(trust, user);
    if (ancestor_status != kStatusSuccess) {
      TK_TRACE_SET(ancestor_status);
    }
    result = trust.user.Load(*user, kUserTrustName);
  }
  if (global) {
    NimboStatus status = trust.global.Load(*global, kGlobalTrustName);
    if (status != kStatusSuccess) {
      result = status;
    }
  }
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
  }
  return result;
}

NimboStatus LoadAncestorTrustList(const PolicyLists::ListDocument& user) {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kExclusive);
  return LoadAncestorTrustListLocked(trust, user);
}

void ClearTrustLists(bool global) {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kExclusive);
  if (global) {
    trust.global.Clear();
  } else {
    trust.user.Clear();
    trust.ancestor.Clear();
  }
}

NimboStatus NotifyTrustChanged() {
  auto& registry = TrustRegistry();
  Mutex::SrwLockGuard guard(registry.lock, Mutex::SrwMode::kShared);
  NimboStatus result = kStatusSuccess;
  for (const auto& [name, callback] : registry.callbacks) {
    NimboStatus status = callback(0);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
      result = status;
    }
  }
  return result;
}

bool IsTrusted(const Quorvel::QuorvelMap& document) {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  if (trust.userChecksDisabled) {
    return false;
  }
  return trust.user.Match(document) || trust.global.Match(document);
}

bool IsTrustedAncestor(const Quorvel::QuorvelMap& document) {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  if (trust.userChecksDisabled) {
    return false;
  }
  return trust.ancestor.Match(document);
}

bool HasTrustLists() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return !trust.global.IsEmpty() || !trust.user.IsEmpty();
}

bool HasAncestorTrustList() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return !trust.ancestor.IsEmpty();
}

void SetUserTrustChecksDisabled(bool disabled) {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kExclusive);
  trust.userChecksDisabled = disabled;
}

NimboStatus RegisterTrustCallback(const std::string& name, TrustCallback callback) {
  return Register(TrustRegistry(), name, std::move(callback));
}

}  // namespace Trust

namespace Exceptionlist {

NimboStatus LoadExceptionLists(const PolicyLists::ListDocument& user,
                               const PolicyLists::ListDocument& global) {
  if (!user && !global) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  ExceptionLists& lists = ExceptionState();
  Mutex::SrwLockGuard guard(lists.lock, Mutex::SrwMode::kExclusive);
  NimboStatus result = kStatusSuccess;
  if (user) {
    result = lists.user.Load(*user, kUserExceptionName);
    TK_LOG(kLogInfo, "Set user exception list (%s)", NimboStatusToString(result));
    if (Logging::IsLevelEnabled(kLogTrace)) {
      TK_LOG(kLogTrace, "%s", user->ToJsonString().c_str());
    }
  }
  if (global) {
    NimboStatus status = lists.global.Load(*global, kGlobalExceptionName);
    TK_LOG(kLogInfo, "Set global exception list (%s)", NimboStatusToString(status));
    if (status != kStatusSuccess) {
      result = status;
    }
  }
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
  }
  return result;
}

bool IsException(const Quorvel::QuorvelMap& alert, int* which) {
  ExceptionLists& lists = ExceptionState();
  Mutex::SrwLockGuard guard(lists.lock, Mutex::SrwMode::kShared);
  if (lists.user.Match(alert)) {
    if (which != nullptr) {
      *which = 1;
    }
    if (Logging::IsLevelEnabled(kLogTrace)) {
      TK_LOG(kLogTrace, "Alert matches an exception %s", alert.ToJsonString().c_str());
    }
    return true;
  }
  if (lists.global.Match(alert)) {
    if (which != nullptr) {
      *which = 2;
    }
    return true;
  }
  return false;
}

NimboStatus GetGlobalEntryCounts(Quorvel::QuorvelMap& out) {
  ExceptionLists& lists = ExceptionState();
  Mutex::SrwLockGuard guard(lists.lock, Mutex::SrwMode::kShared);
  return GetEntryCountsOf(lists.global, out);
}

}  // namespace Exceptionlist

namespace EventFilterList {

NimboStatus LoadEventFilterList(const PolicyLists::ListDocument& document, int kind) {
  if (!document || (kind != kUser && kind != kGlobal)) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  EventFilters& filters = EventFilterState();
  NimboStatus load_status;
  {
    Mutex::SrwLockGuard guard(filters.lock, Mutex::SrwMode::kExclusive);
    FilterLib::FilterList& list = kind == kUser ? filters.user : filters.global;
    std::atomic<uint64_t>& count = kind == kUser ? filters.userCount : filters.globalCount;
    load_status =
        list.Load(*document, kind == kUser ? kUserEventFilterName : kGlobalEventFilterName);
    count.store(0);
    count.store(EntriesSize(*document));
  }
  NimboStatus callback_status = kStatusSuccess;
  {
    auto& registry = EventFilterRegistry();
    Mutex::SrwLockGuard guard(registry.lock, Mutex::SrwMode::kShared);
    for (const auto& [name, callback] : registry.callbacks) {
      NimboStatus status = callback();
      if (status != kStatusSuccess) {
        TK_TRACE_SET(status);
        callback_status = status;
      }
    }
  }
  NimboStatus result = callback_status != kStatusSuccess ? callback_status : load_status;
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
  }
  return result;
}

bool IsFiltered(const Quorvel::QuorvelMap& event) {
  EventFilters& filters = EventFilterState();
  Mutex::SrwLockGuard guard(filters.lock, Mutex::SrwMode::kShared);
  return filters.user.Match(event) || filters.global.Match(event);
}

uint64_t GetActiveCount(int kind) {
  EventFilters& filters = EventFilterState();
  Mutex::SrwLockGuard guard(filters.lock, Mutex::SrwMode::kShared);
  if (kind == kUser) {
    return filters.userCount.load();
  }
  if (kind == kGlobal) {
    return filters.globalCount.load();
  }
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return 0;
}

NimboStatus GetGlobalEntryCounts(Quorvel::QuorvelMap& out) {
  EventFilters& filters = EventFilterState();
  Mutex::SrwLockGuard guard(filters.lock, Mutex::SrwMode::kShared);
  return GetEntryCountsOf(filters.global, out);
}

NimboStatus RegisterCallback(const std::string& name, ChangeCallback callback) {
  return Register(EventFilterRegistry(), name, std::move(callback));
}

}  // namespace EventFilterList

namespace PolicyLists {

void TEST_ResetAll() {
  {
    TrustLists& trust = TrustState();
    Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kExclusive);
    trust.user.Clear();
    trust.global.Clear();
    trust.ancestor.Clear();
    trust.userChecksDisabled = false;
  }
  {
    ExceptionLists& lists = ExceptionState();
    Mutex::SrwLockGuard guard(lists.lock, Mutex::SrwMode::kExclusive);
    lists.user.Clear();
    lists.global.Clear();
  }
  {
    EventFilters& filters = EventFilterState();
    Mutex::SrwLockGuard guard(filters.lock, Mutex::SrwMode::kExclusive);
    filters.user.Clear();
    filters.global.Clear();
    filters.userCount.store(0);
    filters.globalCount.store(0);
  }
  {
    auto& registry = TrustRegistry();
    Mutex::SrwLockGuard guard(registry.lock, Mutex::SrwMode::kExclusive);
    registry.callbacks.clear();
  }
  {
    auto& registry = EventFilterRegistry();
    Mutex::SrwLockGuard guard(registry.lock, Mutex::SrwMode::kExclusive);
    registry.callbacks.clear();
  }
}

}  // namespace PolicyLists
