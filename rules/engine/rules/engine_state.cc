#include "rules/engine/rules/engine_state.h"

#include <utility>

#include "eventlib/process_event.h"
#include "eventlib/ruleview/event_schema.h"
#include "events/state/events_plugin_state.h"

namespace RulesEngine {

std::unique_ptr<TyqLib::Environment> MakeRuleEnvironment() {
  const TyqLib::Types::TypeSchema schema = EventLib::BuildEventSchema();
  auto environment = std::make_unique<TyqLib::Environment>(schema);
  environment->memoryBaseline = kEnvironmentMemoryBaseline;
  environment->memoryGrowth = kEnvironmentMemoryHeadroom;
  return environment;
}

EngineState::EngineState() : environment(MakeRuleEnvironment()) {}

EngineState& GetEngineState() {
  // Never destroyed: threads and response jobs may still hold on to it while
  // the process exits.
  static EngineState* const state = new EngineState();
  return *state;
}

void GetRuleTimings(EngineState& state, std::vector<TyqLib::RuleTiming>& out) {
  out.clear();
  const Mutex::SrwSharedGuard hold(state.lock);
  if (state.environment != nullptr) state.environment->GetRuleTimings(out);
}

void ResetEnvironment(EngineState& state) {
  // Built before the lock is taken: the schema and the empty environment
  // need nothing from the state.
  std::unique_ptr<TyqLib::Environment> fresh = MakeRuleEnvironment();
  std::unique_ptr<TyqLib::Environment> old;
  {
    Mutex::SrwExclusiveGuard hold(state.lock);
    state.rules.clear();
    state.loadedRuleIds.clear();
    state.disabledRuleIds.clear();
    state.diagnosticResult.status = Response::kActionFailure;
    state.productionResult.status = Response::kActionFailure;
    old = std::move(state.environment);
    state.environment = std::move(fresh);
    // Every event is queued until the rules loaded next say which can
    // matter (PublishEventFilter).
    state.admittedTypes.store(~uint64_t{0});
    // The old environment and its compiled rules go while the lock is
    // still held, so no evaluation can still be reaching into them.
    old.reset();
  }
}

void PublishEventFilter(EngineState& state) {
  uint64_t admitted = 0;
  {
    Mutex::SrwSharedGuard hold(state.lock);
    admitted = state.environment->EventMask();
    if (state.environment->FollowsLineage()) admitted |= EventTypeBit(ProcessEvent::kEventType);
  }
  state.admittedTypes.store(admitted);
  // A running engine's events reach it from the events queue without its
  // idle pause (engine_thread.h).
  if (state.callbackRegistered.load()) Events::PluginState().promptTypes.store(admitted);
}

}  // namespace RulesEngine
