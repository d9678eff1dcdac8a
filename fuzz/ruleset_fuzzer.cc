// Fuzz target of the behaviour-rule artifacts: the input is a ruleset
// artifact's bytes (a JSON document whose "rules" array holds the rule
// objects). It is loaded into a fresh engine state as the production
// ruleset and again as the diagnostic one, as the rules configuration does,
// and a process event and a file event are evaluated against what was
// installed. Whatever the artifact holds, every match names an installed
// rule and the engine's tables agree with its environment.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "eventlib/ruleview/event_schema.h"
#include "fuzz/fuzz_support.h"
#include "rules/engine/rules/engine_state.h"
#include "rules/engine/rules/ruleset_loader.h"
#include "tyq/engine/environment.h"
#include "tyq/event/data_element.h"

namespace {

using tkfuzz::Check;

const std::vector<std::shared_ptr<Event>>& Events() {
  static const std::vector<std::shared_ptr<Event>> events = [] {
    auto process = std::make_shared<ProcessEvent>(true);
    process->SetProcessName(u"sh");
    process->SetPid(4242);
    process->SetOpcode(1);
    auto file = std::make_shared<FileEvent>();
    file->SetFileName(u"secrets.txt");
    return std::vector<std::shared_ptr<Event>>{process, file};
  }();
  return events;
}

// The engine state of the run, given a fresh environment for every input
// over an event schema built once (building the schema is most of what a
// fresh state costs).
RulesEngine::EngineState& FreshState() {
  static const TyqLib::Types::TypeSchema* const schema =
      new TyqLib::Types::TypeSchema(EventLib::BuildEventSchema());
  static RulesEngine::EngineState* const state = new RulesEngine::EngineState;
  Mutex::SrwExclusiveGuard hold(state->lock);
  state->rules.clear();
  state->loadedRuleIds.clear();
  state->disabledRuleIds.clear();
  state->environment = std::make_unique<TyqLib::Environment>(*schema);
  state->environment->memoryBaseline = RulesEngine::kEnvironmentMemoryBaseline;
  state->environment->memoryGrowth = RulesEngine::kEnvironmentMemoryHeadroom;
  return *state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Buffer artifact(std::string(reinterpret_cast<const char*>(data), size));
  RulesEngine::EngineState& state = FreshState();
  for (const RulesEngine::RulesetKind kind : {RulesEngine::Production, RulesEngine::Diagnostic}) {
    RulesEngine::RulesetResult result;
    (void)RulesEngine::LoadRuleset(state, artifact, kind, 1, result);
  }
  Mutex::SrwExclusiveGuard hold(state.lock);
  if (state.environment == nullptr) return 0;
  Check(state.environment->RuleCount() <= state.rules.size());
  for (const std::shared_ptr<Event>& event : Events()) {
    std::shared_ptr<TyqLib::RuleEvent> document;
    if (event->ToRuleDocument(document) != kStatusSuccess) continue;
    std::vector<TyqLib::RuleMatch> matches;
    state.environment->Ingest(document, matches);
    for (const TyqLib::RuleMatch& match : matches) Check(state.rules.count(match.uuid) == 1);
  }
  return 0;
}
