#include "tyq/vm/compiled_filter.h"

#include "core/logging/unit_trace.h"
#include "tyq/vm/machine.h"
#include "winemu/base/clock.h"

namespace TyqLib {
namespace {

constexpr const char* kUnit = "VM_Filter";

}  // namespace

void CompiledQuery::StartTiming() {
  startTicks = static_cast<uint64_t>(winemu::GetClock().PerformanceCounter());
}

void CompiledQuery::RecordTiming() {
  const uint64_t elapsed =
      static_cast<uint64_t>(winemu::GetClock().PerformanceCounter()) - startTicks;
  if (minTicks == 0 || elapsed < minTicks) minTicks = elapsed;
  if (maxTicks == 0 || elapsed > maxTicks) maxTicks = elapsed;
  totalTicks += elapsed;
  ++evaluations;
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

NimboStatus CompiledFilter::Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                     RuleMatch& match) {
  matched = false;
  StartTiming();
  NimboStatus status = event ? kStatusSuccess : kStatusInvalidParameter;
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
  RecordTiming();
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

}  // namespace VM
}  // namespace TyqLib
