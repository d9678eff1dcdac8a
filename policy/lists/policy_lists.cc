#include "policy/lists/policy_lists.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "tyq/filters/filter_lib_compat.h"
#include "tyq/filters/filter_list.h"
#include "tyq/filters/raw_query.h"
#include "tyq/vm/machine.h"

namespace {

constexpr char kUserTrustName[] = "User Trust List";
constexpr char kGlobalTrustName[] = "Global Trust List";
constexpr char kAncestorTrustName[] = "User Ancestor Trust List";
constexpr char kUserExceptionName[] = "User Exceptionlist";
constexpr char kGlobalExceptionName[] = "Global Exceptionlist";
constexpr char kUserEventFilterName[] = "User Event Filter";
constexpr char kGlobalEventFilterName[] = "Global Event Filter";

}  // namespace

namespace Trust {

// `parts` holds the conjunctions of the filters' entries on process facts
// and `rests` those of their other entries; `partOf[i]` and `restOf[i]` are
// the indexes there of filter i of the list, or -1 for a filter without such
// entries (which hold for any document).
struct ProcessFactsCheck {
  std::shared_ptr<const TyqLib::FilterLibCompat::CompiledExceptionList> parts;
  std::shared_ptr<const TyqLib::FilterLibCompat::CompiledExceptionList> rests;
  std::vector<int32_t> partOf;
  std::vector<int32_t> restOf;
};

}  // namespace Trust

namespace {

struct TrustLists {
  Mutex::SrwLock lock;
  FilterLib::FilterList user;
  FilterLib::FilterList global;
  FilterLib::FilterList ancestor;
  bool userChecksDisabled = false;
  // Whether the loaded user / global list reads only a process's facts
  // (true while the list is empty), and its filters' entries on them.
  bool userReadsProcessFacts = true;
  bool globalReadsProcessFacts = true;
  std::shared_ptr<const Trust::ProcessFactsCheck> userCheck;
  std::shared_ptr<const Trust::ProcessFactsCheck> globalCheck;
  // The top-level document keys the user list's document (its ancestor
  // list's entries among them) and the global list's document read, and
  // their union (what MatchEvent builds).
  Trust::DocumentReads userReads;
  Trust::DocumentReads globalReads;
  Trust::DocumentReads reads;
  // What GetTrustView hands out; remade after every change of the above.
  std::shared_ptr<const Trust::TrustView> view;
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

size_t TrustFilterCount(const FilterLib::FilterList& list) {
  return list.IsEmpty() ? 0 : list.compiled()->FilterCount();
}

// Adds a top-level key the lists read, once.
void AddKey(const std::string& key, Trust::DocumentReads& reads) {
  if (std::find(reads.keys.begin(), reads.keys.end(), key) == reads.keys.end()) {
    reads.keys.push_back(key);
  }
}

// The union of both sides' reads; the caller holds the trust lock
// exclusively.
void RemakeReadsLocked(TrustLists& trust) {
  Trust::DocumentReads reads;
  reads.whole = trust.userReads.whole || trust.globalReads.whole;
  if (!reads.whole) {
    for (const Trust::DocumentReads* side : {&trust.userReads, &trust.globalReads}) {
      for (const std::string& key : side->keys) AddKey(key, reads);
    }
  }
  trust.reads = std::move(reads);
}

// The view of the lists as they are now; the caller holds the trust lock
// exclusively (or is the only one who can reach the lists).
void RemakeTrustViewLocked(TrustLists& trust) {
  RemakeReadsLocked(trust);
  const bool can_trust = !trust.userChecksDisabled &&
                         TrustFilterCount(trust.user) + TrustFilterCount(trust.global) > 0;
  const bool process_facts_only = (trust.user.IsEmpty() || trust.userReadsProcessFacts) &&
                                  (trust.global.IsEmpty() || trust.globalReadsProcessFacts);
  trust.view = std::make_shared<const Trust::TrustView>(
      std::make_shared<const FilterLib::FilterList>(trust.user), trust.userCheck,
      std::make_shared<const FilterLib::FilterList>(trust.global), trust.globalCheck, can_trust,
      process_facts_only);
}

// Process-wide objects, created on first use and kept until exit (never
// destroyed, so threads still running at exit find them intact).
TrustLists& TrustState() {
  static auto* state = [] {
    auto* made = new TrustLists();
    RemakeTrustViewLocked(*made);
    return made;
  }();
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

// Whether a path names a process fact: a field below "process", or the
// trust-check marker.
bool IsProcessFactPath(const std::string& path) {
  const std::vector<std::string> components = FilterLibCompat::SplitFieldPath(path);
  return !components.empty() &&
         (components[0] == "process" || components[0] == "kernel_trust_check");
}

// Whether an entry reads nothing but process facts. A nested entry's
// entries read below its own field (their references too), so only the top
// level's paths are asked; an ancestor test anywhere asks the process cache
// and counts as reading more.
bool EntryReadsOnlyProcessFacts(const RawQuery::FilterEntry& entry, bool top) {
  if (entry.type == COMPARISON_DESCENDENT_OF || entry.type == COMPARISON_NOT_DESCENDENT_OF) {
    return false;
  }
  if (top && !IsProcessFactPath(entry.field)) return false;
  if (top &&
      (entry.type == COMPARISON_REF_EXACT_CASED || entry.type == COMPARISON_REF_EXACT_CASELESS)) {
    if (entry.values.empty() || !IsProcessFactPath(entry.values[0])) return false;
  }
  for (const RawQuery::FilterEntry& nested : entry.nested) {
    if (!EntryReadsOnlyProcessFacts(nested, false)) return false;
  }
  return true;
}

// What a list document's filters read of a process's facts: whether they
// read nothing else, and per filter the conjunction of its entries on them
// (no check when they do not compile). The filters are read as the list's
// load reads them; one it could not read was left out of the list and
// reads nothing.
struct ProcessFactReads {
  bool only = true;
  std::shared_ptr<const Trust::ProcessFactsCheck> check;
};

// One filter's conjunctions into `filters`: its index there, or -1 without
// entries.
int32_t AddConjunction(RawQuery::Filter&& filter, std::vector<RawQuery::Filter>& filters) {
  if (filter.entries.empty()) return -1;
  filters.push_back(std::move(filter));
  return static_cast<int32_t>(filters.size() - 1);
}

ProcessFactReads ReadProcessFactReads(const Quorvel::QuorvelMap& document) {
  ProcessFactReads reads;
  std::vector<RawQuery::Filter> parts;
  std::vector<RawQuery::Filter> rests;
  auto check = std::make_shared<Trust::ProcessFactsCheck>();
  const uint64_t count = EntriesSize(document);
  for (uint64_t index = 0; index < count; ++index) {
    Quorvel::QuorvelMap element;
    if (document.GetMapAt("entries", index, element) != kStatusSuccess) continue;
    RawQuery::Filter filter;
    if (RawQuery::ParseFilter(element, static_cast<size_t>(index), filter) != kStatusSuccess) {
      continue;
    }
    RawQuery::Filter part;
    RawQuery::Filter rest;
    part.name = filter.name;
    rest.name = filter.name;
    for (RawQuery::FilterEntry& entry : filter.entries) {
      if (EntryReadsOnlyProcessFacts(entry, true)) {
        part.entries.push_back(std::move(entry));
      } else {
        reads.only = false;
        rest.entries.push_back(std::move(entry));
      }
    }
    check->partOf.push_back(AddConjunction(std::move(part), parts));
    check->restOf.push_back(AddConjunction(std::move(rest), rests));
  }
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> compiled_parts;
  std::shared_ptr<TyqLib::FilterLibCompat::CompiledExceptionList> compiled_rests;
  size_t dropped = 0;
  if (FilterLibCompat::CompileExceptionList(parts, compiled_parts, &dropped) == kStatusSuccess &&
      FilterLibCompat::CompileExceptionList(rests, compiled_rests, &dropped) == kStatusSuccess &&
      dropped == 0) {
    check->parts = std::move(compiled_parts);
    check->rests = std::move(compiled_rests);
    reads.check = std::move(check);
  }
  return reads;
}

// The top-level key of a document path; false for a path that names none.
bool AddTopKey(const std::string& path, Trust::DocumentReads& reads) {
  const std::vector<std::string> components = FilterLibCompat::SplitFieldPath(path);
  if (components.empty()) return false;
  AddKey(components[0], reads);
  return true;
}

// What one top-level entry reads: its field's top-level key and that of a
// reference (a nested entry's entries and references read below its own
// field); an ancestor test reads the process's pid and entity id. False for
// an entry that names no key.
bool AddEntryReads(const RawQuery::FilterEntry& entry, Trust::DocumentReads& reads) {
  if (entry.type == COMPARISON_DESCENDENT_OF || entry.type == COMPARISON_NOT_DESCENDENT_OF) {
    return AddTopKey("process", reads);
  }
  if (!AddTopKey(entry.field, reads)) return false;
  if (entry.type == COMPARISON_REF_EXACT_CASED || entry.type == COMPARISON_REF_EXACT_CASELESS) {
    return !entry.values.empty() && AddTopKey(entry.values[0], reads);
  }
  return true;
}

// What a trust list document's filters read, as the list's load reads them
// (a filter it could not read was left out and reads nothing); the whole
// document when an entry names no key.
Trust::DocumentReads ReadDocumentReads(const Quorvel::QuorvelMap& document) {
  Trust::DocumentReads reads;
  const uint64_t count = EntriesSize(document);
  for (uint64_t index = 0; index < count && !reads.whole; ++index) {
    Quorvel::QuorvelMap element;
    if (document.GetMapAt("entries", index, element) != kStatusSuccess) continue;
    RawQuery::Filter filter;
    if (RawQuery::ParseFilter(element, static_cast<size_t>(index), filter) != kStatusSuccess) {
      continue;
    }
    for (const RawQuery::FilterEntry& entry : filter.entries) {
      if (!AddEntryReads(entry, reads)) {
        reads.whole = true;
        break;
      }
    }
  }
  if (reads.whole) reads.keys.clear();
  return reads;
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
    ProcessFactReads reads;
    if (!trust.user.IsEmpty()) reads = ReadProcessFactReads(*user);
    // The filters of the list are those the check read, in its order, only
    // when the compiler kept every one of them.
    if (reads.check && reads.check->partOf.size() != TrustFilterCount(trust.user)) {
      reads.check.reset();
    }
    trust.userReadsProcessFacts = reads.only;
    trust.userCheck = std::move(reads.check);
    // The ancestor list's entries are some of the user document's.
    trust.userReads = ReadDocumentReads(*user);
  }
  if (global) {
    NimboStatus status = trust.global.Load(*global, kGlobalTrustName);
    ProcessFactReads reads;
    if (!trust.global.IsEmpty()) reads = ReadProcessFactReads(*global);
    if (reads.check && reads.check->partOf.size() != TrustFilterCount(trust.global)) {
      reads.check.reset();
    }
    trust.globalReadsProcessFacts = reads.only;
    trust.globalCheck = std::move(reads.check);
    trust.globalReads = ReadDocumentReads(*global);
    if (status != kStatusSuccess) {
      result = status;
    }
  }
  RemakeTrustViewLocked(trust);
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
    trust.globalReadsProcessFacts = true;
    trust.globalCheck.reset();
    trust.globalReads = Trust::DocumentReads();
  } else {
    trust.user.Clear();
    trust.userReadsProcessFacts = true;
    trust.userCheck.reset();
    trust.ancestor.Clear();
    trust.userReads = Trust::DocumentReads();
  }
  RemakeTrustViewLocked(trust);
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

namespace {

// One event's matches, on the document its source hands over.
struct EventMatch {
  const TrustLists* trust;
  bool ancestorList;
  bool trustLists;
  EventTrust* out;
};

void MatchEventDocument(void* context, const Quorvel::QuorvelMap& document) {
  const EventMatch& match = *static_cast<const EventMatch*>(context);
  EventTrust& out = *match.out;
  out.ancestor = match.ancestorList && match.trust->ancestor.Match(document);
  out.trusted = !out.ancestor && match.trustLists &&
                (match.trust->user.Match(document) || match.trust->global.Match(document));
}

}  // namespace

NimboStatus MatchEvent(EventDocumentSource& source, bool whole_document, EventTrust& out) {
  out = EventTrust();
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  const bool ancestor_list = !trust.ancestor.IsEmpty();
  const bool trust_lists = !trust.global.IsEmpty() || !trust.user.IsEmpty();
  if (!whole_document && (trust.userChecksDisabled || (!ancestor_list && !trust_lists))) {
    return kStatusSuccess;
  }
  const std::vector<std::string>* keys =
      whole_document || trust.reads.whole ? nullptr : &trust.reads.keys;
  if (trust.userChecksDisabled) {
    // Nothing matches; the caller still reads the document.
    return source.Read(
        keys, [](void*, const Quorvel::QuorvelMap&) {}, nullptr);
  }
  EventMatch match{&trust, ancestor_list, trust_lists, &out};
  const NimboStatus status = source.Read(keys, &MatchEventDocument, &match);
  if (status != kStatusSuccess) out = EventTrust();
  return status;
}

DocumentReads GetDocumentReads() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return trust.reads;
}

bool HasTrustLists() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return !trust.global.IsEmpty() || !trust.user.IsEmpty();
}

bool HasAnyTrustList() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return !trust.global.IsEmpty() || !trust.user.IsEmpty() || !trust.ancestor.IsEmpty();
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
  RemakeTrustViewLocked(trust);
}

bool AncestorTrustChecksOn() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return !trust.userChecksDisabled && !trust.ancestor.IsEmpty();
}

bool TrustView::IsTrusted(const Quorvel::QuorvelMap& document) const {
  return canTrust_ && (user_->Match(document) || global_->Match(document));
}

namespace {

// The filters of `list` whose entries on the facts of `facts` hold, into
// `live` (`whole`: the facts told nothing, the list answers as a whole);
// whether any may match.
bool LiveFiltersOf(const FilterLib::FilterList& list, const ProcessFactsCheck* check,
                   const Quorvel::QuorvelMap& facts, std::vector<uint32_t>& live, bool& whole) {
  live.clear();
  whole = true;
  const size_t count = TrustFilterCount(list);
  if (count == 0) {
    whole = false;
    return false;
  }
  if (check == nullptr) return true;
  // The machine only reads the document.
  auto* readable = const_cast<Quorvel::QuorvelMap*>(&facts);
  const auto& programs = check->parts->engine().filters;
  for (size_t index = 0; index < count; ++index) {
    const int32_t part = check->partOf[index];
    bool holds = true;
    if (part >= 0 && TyqLib::VM::EvaluateDocumentCondition(programs[part]->program, readable,
                                                           holds) != kStatusSuccess) {
      live.clear();
      return true;
    }
    if (holds) live.push_back(static_cast<uint32_t>(index));
  }
  whole = false;
  return !live.empty();
}

// The list's answer for a document holding the facts its live filters were
// told from. A live filter holds on the document when its other entries do
// (they run as they run within the filter: its entries on the facts all
// hold); one left out fails. So the list is false when no live filter holds
// or one fails to run (the list's own match would stop there), and true when
// none was left out and one holds. When some were left out and one holds,
// the list answers itself: one left out could still fail to run on the
// document, which makes the list false.
bool LiveMatch(const FilterLib::FilterList& list, const ProcessFactsCheck* check,
               const std::vector<uint32_t>& live, bool whole, const Quorvel::QuorvelMap& document) {
  if (whole || check == nullptr) return list.Match(document);
  if (live.empty()) return false;
  auto* readable = const_cast<Quorvel::QuorvelMap*>(&document);
  const auto& rests = check->rests->engine().filters;
  bool any = false;
  for (const uint32_t index : live) {
    const int32_t rest = check->restOf[index];
    bool result = true;
    if (rest >= 0 && TyqLib::VM::EvaluateDocumentCondition(rests[rest]->program, readable,
                                                           result) != kStatusSuccess) {
      return false;
    }
    any = any || result;
  }
  if (!any) return false;
  return live.size() == TrustFilterCount(list) || list.Match(document);
}

}  // namespace

bool TrustView::MayTrustProcess(const Quorvel::QuorvelMap& facts, ProcessMatch* match) const {
  ProcessMatch local;
  ProcessMatch& out = match != nullptr ? *match : local;
  if (!canTrust_) {
    for (int side = 0; side < 2; ++side) {
      out.live[side].clear();
      out.whole[side] = false;
    }
    return false;
  }
  const bool user = LiveFiltersOf(*user_, userCheck_.get(), facts, out.live[0], out.whole[0]);
  const bool global = LiveFiltersOf(*global_, globalCheck_.get(), facts, out.live[1], out.whole[1]);
  return user || global;
}

bool TrustView::IsTrusted(const Quorvel::QuorvelMap& document, const ProcessMatch& match) const {
  if (!canTrust_) return false;
  return LiveMatch(*user_, userCheck_.get(), match.live[0], match.whole[0], document) ||
         LiveMatch(*global_, globalCheck_.get(), match.live[1], match.whole[1], document);
}

std::shared_ptr<const TrustView> GetTrustView() {
  TrustLists& trust = TrustState();
  Mutex::SrwLockGuard guard(trust.lock, Mutex::SrwMode::kShared);
  return trust.view;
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
    trust.userReadsProcessFacts = true;
    trust.globalReadsProcessFacts = true;
    trust.userCheck.reset();
    trust.globalCheck.reset();
    trust.userReads = Trust::DocumentReads();
    trust.globalReads = Trust::DocumentReads();
    RemakeTrustViewLocked(trust);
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
