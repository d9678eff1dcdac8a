// The compiled forms of rules: CompiledQuery, the base the rule environment
// hands every event to (with the evaluation statistics), RuleMatch and
// MatchedEvent, what a match reports, and CompiledFilter, the compiled
// single-event query: an event-type mask and a condition program whose
// ancestry checkers see every event before the condition runs. Built by the
// syntax tree's compilation on the rule-loading thread; evaluated by the
// environment's caller, which serialises all work on one environment.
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

  // Performance-counter ticks; min and max 0 until the first evaluation.
  uint64_t startTicks = 0;
  uint64_t totalTicks = 0;
  uint64_t minTicks = 0;
  uint64_t maxTicks = 0;
  uint64_t evaluations = 0;

 protected:
  // Takes the start tick of an evaluation.
  void StartTiming();
  // Adds the evaluation that began at startTicks to the statistics.
  void RecordTiming();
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

  uint64_t eventMask = 0;
  Program program;
};

// Hands `event` to every checker of `program` in list order; every checker
// sees it, and the first failure is returned.
[[nodiscard]] NimboStatus UpdateCheckers(const Program& program, const RuleEvent& event);

}  // namespace VM
}  // namespace TyqLib
