// The process-lineage checks behind "child of", "descendant of" and "event
// of": each owns its subquery as a CompiledFilter and keeps, from the
// process ids and process event kinds of every event its query sees, the
// set of processes for which the check holds (the related set the
// ancestry-test instruction reads). Lineage is rebuilt only from those
// events: a process started before the rule was loaded is related only
// through what was seen since. Updated and read on the thread that
// evaluates the owning query; no locks. The sets allocate from the rule's
// tracker (the subquery program's), so the memory they hold is charged to
// the rule.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "tyq/vm/compiled_filter.h"

namespace TyqLib::VM {

class SubqueryChecker : public AncestryChecker {
 public:
  using PidSet = std::unordered_set<uint64_t, std::hash<uint64_t>, std::equal_to<uint64_t>,
                                    Mem::TrackedAllocator<uint64_t>>;

  explicit SubqueryChecker(CompiledFilter&& subquery)
      : subquery(std::move(subquery)),
        matched(Mem::TrackedAllocator<uint64_t>(this->subquery.program.tracker)),
        related(Mem::TrackedAllocator<uint64_t>(this->subquery.program.tracker)) {}
  bool IsRelated(uint64_t pid) const override { return related.count(pid) != 0; }
  // Besides the lifecycle events, only the subquery's events (and those of
  // the checks inside it) change the sets (the pending process leaves them
  // at whatever event comes next).
  uint64_t EventMask() const override { return subquery.EventMask(); }

  CompiledFilter subquery;
  // Processes that matched the subquery (child-of and descendant-of).
  PidSet matched;
  PidSet related;
  // A process whose end was seen, to leave the sets at the next event.
  uint64_t pendingPid = 0;

 protected:
  // The common start: false when the event carries no process; otherwise
  // a pending process leaves the sets.
  bool Begin(const RuleEvent& event);
  // Runs the subquery on an event of its type; true when it matched.
  [[nodiscard]] NimboStatus Matches(const RuleEvent& event, bool& result) const;
};

class ChildOf : public SubqueryChecker {
 public:
  using SubqueryChecker::SubqueryChecker;
  [[nodiscard]] NimboStatus Update(const RuleEvent& event) override;
};

class DescendantOf : public SubqueryChecker {
 public:
  using SubqueryChecker::SubqueryChecker;
  [[nodiscard]] NimboStatus Update(const RuleEvent& event) override;
};

class EventOf : public SubqueryChecker {
 public:
  using SubqueryChecker::SubqueryChecker;
  [[nodiscard]] NimboStatus Update(const RuleEvent& event) override;
};

}  // namespace TyqLib::VM
