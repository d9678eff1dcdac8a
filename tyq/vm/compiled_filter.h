// The compiled forms of rules: CompiledQuery, the base the rule environment
// hands events to (with the evaluation statistics and what the query says
// of the events it needs), RuleMatch and MatchedEvent, what a match reports,
// and CompiledFilter, the compiled single-event query: an event-type mask
// and a condition program whose ancestry checkers see every event given to
// the query before the condition runs. Built by the syntax tree's
// compilation on the rule-loading thread; evaluated by the environment's
// caller, which serialises all work on one environment.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "tyq/event/data_element.h"
#include "tyq/mem/memory_tracker.h"
#include "tyq/vm/program.h"

namespace TyqLib {

namespace VM {

struct MatchedEvent {
  std::shared_ptr<RuleEvent> event;
  // 0 for a filter; the term of the stage that took the event otherwise.
  uint64_t term = 0;
};

}  // namespace VM

struct RuleMatch {
  std::string uuid;
  std::vector<VM::MatchedEvent> events;
};

class CompiledQuery {
 public:
  // `matched` is false on entry and true only on a match; `match.events`
  // is written only on a match.
  [[nodiscard]] virtual NimboStatus Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                             RuleMatch& match) = 0;
  virtual ~CompiledQuery() = default;
  // Gives up held partial state, oldest first, until `done` answers true.
  virtual void ReleaseState(const std::function<bool()>& done) = 0;
  virtual void AddMemoryUsage(Mem::SizeCounter& counter) = 0;

  // What the rule environment reads, once, when it adds the query, to hand
  // it only the events that can matter to it. Evaluate of an event whose
  // type bit is outside EventMask() changes nothing, except that a query
  // that FollowsLineage() is changed by process lifecycle events (start,
  // fork, exec, already running, end) of any type and by the first event
  // with a process id after a process end, and that a query that
  // FollowsTime() is changed by every event's time (PassTime).
  // The defaults claim every event.
  virtual uint64_t EventMask() const { return ~uint64_t{0}; }
  virtual bool FollowsLineage() const { return true; }
  virtual bool FollowsTime() const { return false; }
  // Takes in the time of an event the query is not evaluated for; only a
  // query that FollowsTime() is given it.
  virtual void PassTime(uint64_t /*timestamp*/) {}

  // Evaluate, with `ticks` as the performance-counter reading of its start
  // (taken by the caller just before) and the reading of its end left in
  // `ticks`: a caller that evaluates queries one after the other then reads
  // the clock once between two of them instead of twice.
  [[nodiscard]] NimboStatus EvaluateFrom(uint64_t& ticks, const std::shared_ptr<RuleEvent>& event,
                                         bool& matched, RuleMatch& match);

  // Performance-counter ticks; min and max 0 until the first evaluation.
  uint64_t startTicks = 0;
  uint64_t totalTicks = 0;
  uint64_t minTicks = 0;
  uint64_t maxTicks = 0;
  uint64_t evaluations = 0;

 protected:
  // Takes the start tick of an evaluation (given by EvaluateFrom's caller).
  void StartTiming();
  // Adds the evaluation that began at startTicks to the statistics.
  void RecordTiming();

 private:
  // Set during EvaluateFrom: startTicks is already the start.
  bool chained_ = false;
  bool recorded_ = false;
  uint64_t endTicks_ = 0;
};

namespace VM {

class CompiledFilter : public CompiledQuery {
 public:
  explicit CompiledFilter(Mem::MemoryTracker* tracker = nullptr) : program(tracker) {}
  CompiledFilter(CompiledFilter&&) = default;
  CompiledFilter& operator=(CompiledFilter&&) = default;

  // Feeds the program's ancestry checkers, then runs the program when the
  // event's type bit is in the mask; a match reports the event as term 0.
  [[nodiscard]] NimboStatus Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                     RuleMatch& match) override;
  void ReleaseState(const std::function<bool()>&) override {}
  void AddMemoryUsage(Mem::SizeCounter&) override {}
  // The mask with the checkers' masks; lineage when it has checkers.
  uint64_t EventMask() const override;
  bool FollowsLineage() const override { return !program.checkers.empty(); }

  uint64_t eventMask = 0;
  Program program;
};

// Hands `event` to every checker of `program` in list order; every checker
// sees it, and the first failure is returned.
[[nodiscard]] NimboStatus UpdateCheckers(const Program& program, const RuleEvent& event);
// The union of the event masks of the program's checkers (every type for a
// missing one).
uint64_t CheckerMask(const Program& program);

}  // namespace VM
}  // namespace TyqLib
