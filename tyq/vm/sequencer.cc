#include "tyq/vm/sequencer.h"

#include "core/unit_trace.h"

namespace TyqLib::VM {
namespace {

constexpr const char* kUnit = "VM_Sequencer";

}  // namespace

Sequencer::~Sequencer() {
  until.reset();
  // The stages go in term order.
  while (!stages.empty()) stages.erase(stages.begin());
}

NimboStatus Sequencer::Evaluate(const std::shared_ptr<RuleEvent>& event, bool& matched,
                                RuleMatch&) {
  matched = false;
  StartTiming();
  NimboStatus status = event ? kStatusSuccess : kStatusInvalidParameter;
  for (size_t i = 0; status == kStatusSuccess && i < stages.size(); ++i) {
    status = UpdateCheckers(stages[i].filter.program, *event);
  }
  if (status == kStatusSuccess && until) status = UpdateCheckers(until->filter.program, *event);
  if (status == kStatusSuccess) status = kStatusNotImplemented;
  RecordTiming();
  return TK_UNIT_FAIL(kUnit, status);
}

}  // namespace TyqLib::VM
