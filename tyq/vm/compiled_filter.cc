/*
 * Runs a single-event query and measures how long it takes. An evaluation brings the ancestry
 * checkers up to date, runs the condition if the event type is wanted, and books the elapsed
 * ticks. When queries are evaluated in a chain, the end reading of one serves as the start of the
 * next.
 */
#include "tyq/vm/compiled_filter.h"

#include "core/logging/unit_trace.h"
#include "tyq/vm/machine.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

constexpr const char* kUnit = "VM_Filter";

uint64_t Now() { return static_cast<uint64_t>(winemu::GetClock().PerformanceCounter()); }

}  // namespace

NimboStatus CompiledQuery::EvaluateFrom(uint64_t& ticks, const std::shared_ptr<RuleEvent>& event,
                                        bool& matched, RuleMatch& match) {
  startTicks = ticks;
  // Tells StartTiming to leave the start tick just set alone.
  chained_ = true;
  recorded_ = false;
  const NimboStatus status = Evaluate(event, matched, match);
  chained_ = false;
  // An Evaluate that never reached RecordTiming left no end reading, so the clock is read here.
  ticks = recorded_ ? endTicks_ : Now();
  return status;
}

void CompiledQuery::StartTiming() {
  if (!chained_) startTicks = Now();
}

void CompiledQuery::RecordTiming() {
  const uint64_t now = Now();
  const uint64_t elapsed = now - startTicks;
  if (minTicks == 0 || elapsed < minTicks) minTicks = elapsed;
  if (maxTicks == 0 || elapsed > maxTicks) maxTicks = elapsed;
  totalTicks += elapsed;
  ++evaluations;
  endTicks_ = now;
  recorded_ = true;
}

namespace VM {

NimboStatus UpdateCheckers(const Program& program, const RuleEvent& event) {
  // A failing checker does not hold the others back: each one's lineage
  // must follow every event, or a later check would judge from stale sets.
  NimboStatus first = kStatusSuccess;
  for (const auto& checker : program.checkers) {
    if (!checker) continue;
    const NimboStatus status = checker->Update(event);
    if (first == kStatusSuccess) first = status;
  }
  if (first != kStatusSuccess) return TK_UNIT_FAIL(kUnit, first);
  return kStatusSuccess;
}

uint64_t CheckerMask(const Program& program) {
  uint64_t mask = 0;
  for (const auto& checker : program.checkers) {
    // A missing checker claims all types, so no event is withheld because of it.
    mask |= checker ? checker->EventMask() : ~uint64_t{0};
  }
  return mask;
}

uint64_t CompiledFilter::EventMask() const { return eventMask | CheckerMask(program); }

NimboStatus CompiledFilter::Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                     RuleMatch& match) {
  matched = false;
  StartTiming();
  NimboStatus status = event ? kStatusSuccess : kStatusInvalidParameter;
  // Runs ahead of the type test, because lineage also depends on events the condition does not
  // want; a failure here skips the condition.
  if (status == kStatusSuccess) status = UpdateCheckers(program, *event);
  bool result = false;
  if (status == kStatusSuccess && (event->typeBit & eventMask) != 0) {
    status = EvaluateCondition(program, event.get(), result);
  }
  if (status == kStatusSuccess && result) {
    match.events.resize(1);
    match.events[0].event = event;
    match.events[0].term = 0;
    matched = true;
  }
  // Failed evaluations are booked too, since this comes before the status is returned.
  RecordTiming();
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

}  // namespace VM
}  // namespace TyqLib
