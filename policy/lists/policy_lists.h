// The process-wide trust, exception and event filter lists. Each family has
// a user list (from the management server's user artifacts) and a global
// list (from the maker's global artifacts); the trust family also keeps the
// user ancestor trust list, made of the user trust entries that carry
// "trust_descendants": true. The policy apply loads them from list documents
// ({"entries": [...]}) and clears the trust lists when a trust artifact
// cannot be read; the events feature, the driver link, the rules engine, the
// protections and the metrics writer ask them questions; plugins learn of
// changes through the two subscriber registries.
//
// Thread-safety: every function may be called from any thread. Each family
// has one reader/writer lock: questions take it shared, loads and clears
// exclusively; no function holds two family locks, and the subscriber
// callbacks run after the list lock was released (event filter) or without
// any list lock (trust), under their registry's lock held shared. A callback
// must therefore not register another callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace PolicyLists {
// A list document as the apply hands it over; empty: that list is left as it
// is.
using ListDocument = std::shared_ptr<const Quorvel::QuorvelMap>;
}  // namespace PolicyLists

namespace FilterLib {
class FilterList;
}

namespace Trust {

// Per filter of one list, the conjunction of its entries on a process's
// facts (defined with the lists).
struct ProcessFactsCheck;

// What a process's facts leave of the trust lists (TrustView::MayTrustProcess):
// per list (user, global), the filters whose entries on the facts hold, in
// list order, unless `whole` says that the facts told nothing and the list
// answers as a whole.
struct ProcessMatch {
  std::vector<uint32_t> live[2];
  bool whole[2] = {true, true};
};

// The user and global trust lists as they stood at one moment, for a caller
// that asks several questions about one process and wants every answer from
// the same lists (a reload in between changes none of them) and the lock
// taken once. Never written once made.
class TrustView {
 public:
  TrustView(std::shared_ptr<const FilterLib::FilterList> user,
            std::shared_ptr<const ProcessFactsCheck> user_check,
            std::shared_ptr<const FilterLib::FilterList> global,
            std::shared_ptr<const ProcessFactsCheck> global_check, bool can_trust,
            bool process_facts_only)
      : user_(std::move(user)),
        global_(std::move(global)),
        userCheck_(std::move(user_check)),
        globalCheck_(std::move(global_check)),
        canTrust_(can_trust),
        processFactsOnly_(process_facts_only) {}

  // False when nothing can be trusted: user trust checks are disabled, or
  // neither list holds a filter.
  bool CanTrust() const { return canTrust_; }
  // True when every filter of both lists reads only fields below "process"
  // and "kernel_trust_check" (no ancestor test): two documents that hold the
  // same values there get the same answer.
  bool ReadsOnlyProcessFacts() const { return processFactsOnly_; }
  // IsTrusted's answer against these lists.
  bool IsTrusted(const Quorvel::QuorvelMap& document) const;
  // False when no document holding the process facts of `facts` (a
  // document of just "process" and "kernel_trust_check") can be trusted:
  // in no filter do all the entries on those facts hold. True when one
  // may, or when that cannot be told (an evaluation failed); `match` (when
  // given) gets the filters that may.
  bool MayTrustProcess(const Quorvel::QuorvelMap& facts, ProcessMatch* match = nullptr) const;
  // IsTrusted's answer for a document holding the facts `match` was made
  // from: only the entries of the filters left that are not on the facts
  // run, and a list that left some out answers as a whole only for a
  // document one of those left matches.
  bool IsTrusted(const Quorvel::QuorvelMap& document, const ProcessMatch& match) const;

 private:
  std::shared_ptr<const FilterLib::FilterList> user_;
  std::shared_ptr<const FilterLib::FilterList> global_;
  std::shared_ptr<const ProcessFactsCheck> userCheck_;
  std::shared_ptr<const ProcessFactsCheck> globalCheck_;
  bool canTrust_;
  bool processFactsOnly_;
};

// The trust lists now (never null).
std::shared_ptr<const TrustView> GetTrustView();

// A trust-change subscriber; the argument is 0 for "the trust lists changed".
using TrustCallback = std::function<NimboStatus(int)>;

// Loads the user list (with its ancestor list) and/or the global list.
// kStatusUnexpectedFailure when both holders are empty; else the user list's compile status,
// replaced by the global list's when that fails. A list whose document does
// not compile is left empty.
NimboStatus LoadTrustLists(const PolicyLists::ListDocument& user,
                           const PolicyLists::ListDocument& global);

// Rebuilds the user ancestor trust list from the entries of the user trust
// document that carry "trust_descendants": true (a non-bool value counts as
// false; an element that is not a map is skipped). kStatusInvalidParameter without a document.
// Without such entries the ancestor list is cleared and 0 returned. Takes the
// trust lock itself.
NimboStatus LoadAncestorTrustList(const PolicyLists::ListDocument& user);

// Empties the global trust list (global) or the user and ancestor trust
// lists (not global), for a trust artifact that could not be read.
void ClearTrustLists(bool global);

// Calls every trust-change subscriber with 0, in name order; the last
// failing status, or 0.
NimboStatus NotifyTrustChanged();

// False while user trust checks are disabled; true on a match of the user,
// else of the global trust list.
bool IsTrusted(const Quorvel::QuorvelMap& document);
// False while user trust checks are disabled; else the user ancestor list's
// match (there is no global ancestor list).
bool IsTrustedAncestor(const Quorvel::QuorvelMap& document);
// What the loaded trust lists (user with its ancestor list, and global)
// read of an event's output document: the top-level keys their entries name
// (fields and reference paths; an ancestor test reads "process"), or the
// whole document (`whole`) when an entry names none.
struct DocumentReads {
  bool whole = false;
  std::vector<std::string> keys;
};
// Seam only tests drive: MatchEvent takes these reads under its own hold of
// the lists.
DocumentReads GetDocumentReads();

// Where MatchEvent takes an event's document from. Read is called at most
// once, under the trust lists' shared hold (it must not ask the trust lists
// anything), and hands the document to match(context, document) once when
// it is built: `keys` names the top-level keys the lists read, and the
// document must hold under each of them what the event's whole output
// document holds there; null `keys` asks for the whole document. The
// build's status (match not called on a failure).
class EventDocumentSource {
 public:
  using Match = void (*)(void* context, const Quorvel::QuorvelMap& document);
  virtual NimboStatus Read(const std::vector<std::string>* keys, Match match, void* context) = 0;

 protected:
  ~EventDocumentSource() = default;
};

// The ancestor list's answer and (without an ancestor match) the user and
// global lists' answer for one event.
struct EventTrust {
  bool ancestor = false;
  bool trusted = false;
};

// IsTrustedAncestor, then IsTrusted, on one event's document, both under
// one hold of the lists (a load in between changes neither what is built nor
// what matches). Without a list loaded nothing is built unless
// `whole_document` (the caller reads the whole document afterwards); with
// it, the whole document is asked for. The source's status when the
// document cannot be built (out then false, false).
NimboStatus MatchEvent(EventDocumentSource& source, bool whole_document, EventTrust& out);

// Whether the user or global list, or the ancestor list, holds entries
// (independent of the disable switch), so hot paths can skip the match.
bool HasTrustLists();
bool HasAncestorTrustList();
// Either of the two, under one hold.
bool HasAnyTrustList();

// The QA switch that makes no trust list match anything.
void SetUserTrustChecksDisabled(bool disabled);
// Whether trust checks are on (the QA switch is off) and the ancestor list
// holds entries, in one look of the lists (a check of every driver message
// asks it).
bool AncestorTrustChecksOn();

// 0; kStatusAlreadyExists when the name is taken; kStatusInvalidParameter for an empty name
// or callback.
NimboStatus RegisterTrustCallback(const std::string& name, TrustCallback callback);

}  // namespace Trust

namespace Exceptionlist {

// Loads the user and/or the global exception list. kStatusUnexpectedFailure when both holders are
// empty; else the user list's status, replaced by the global list's when that
// fails.
NimboStatus LoadExceptionLists(const PolicyLists::ListDocument& user,
                               const PolicyLists::ListDocument& global);

// True when the alert matches the user list (*which := 1) or else the global
// list (*which := 2); which is untouched when nothing matches.
bool IsException(const Quorvel::QuorvelMap& alert, int* which = nullptr);

// Appends the global list's per-entry match counts to out's "entries".
// kStatusInvalidState without a compiled global list or when the counts cannot be read,
// kStatusNotFound when the list has no entries.
NimboStatus GetGlobalEntryCounts(Quorvel::QuorvelMap& out);

}  // namespace Exceptionlist

namespace EventFilterList {

// The two list kinds.
enum Kind : int {
  kUser = 1,
  kGlobal = 2,
};

// An event-filter-change subscriber.
using ChangeCallback = std::function<NimboStatus()>;

// Loads the user (kind 1) or global (kind 2) event filter and records the
// number of elements of its "entries" (whatever the compile status); then
// calls every change subscriber. kStatusUnexpectedFailure for an empty holder or another kind
// (nothing changed); else the last failing subscriber status, or the load
// status.
NimboStatus LoadEventFilterList(const PolicyLists::ListDocument& document, int kind);

// True when the event matches the user, else the global event filter.
bool IsFiltered(const Quorvel::QuorvelMap& event);

// The entry count of the last document loaded into that kind; 0 for another
// kind.
uint64_t GetActiveCount(int kind);

// As Exceptionlist::GetGlobalEntryCounts, for the global event filter.
NimboStatus GetGlobalEntryCounts(Quorvel::QuorvelMap& out);

// 0; kStatusInvalidParameter for an empty name or callback; kStatusAlreadyExists when the name is
// taken.
NimboStatus RegisterCallback(const std::string& name, ChangeCallback callback);

}  // namespace EventFilterList

namespace PolicyLists {
// Test seam: every list empty, both counts 0, user trust checks enabled and
// both registries empty, as at process start.
void TEST_ResetAll();
}  // namespace PolicyLists
