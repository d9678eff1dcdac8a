// The loading of one ruleset artifact (a JSON document whose "rules" array
// holds the rule objects) into the rules engine: every rule object parsed and
// filtered (ParseRule), the rules disabled by the exception and trust lists
// left out, each new rule key compiled once into the rule environment, a
// rule already installed from the other ruleset given this ruleset's mode
// and actions instead of a second compilation, and the outcome counted into
// the ruleset's result for the policy response. Called by the configuration
// callback after ResetEnvironment, production first, then diagnostic.
//
// Thread-safety: parsing and the list tests run without the engine lock, on
// the policy-applying thread; installing and compiling hold the engine lock
// exclusively, so an evaluation never sees a half-installed rule.
#pragma once

#include <string>

#include "core/status.h"
#include "document/buffer.h"
#include "rules/engine/rules/behavior_rule.h"
#include "rules/engine/rules/engine_state.h"

namespace RulesEngine {

// Parses `artifact` (its bytes without the buffer's zero tail) as a ruleset
// of `kind` in protection `mode`, installs its rules into `state` and fills
// `result`'s message, and its status when not every counted rule was
// installed (warning above 70 %, failure otherwise). 0 once the rules array
// was read, whatever became of its rules. kStatusInvalidParameter for an empty artifact or a
// kind that is not a ruleset; the JSON reader's status for text that does not
// parse; the reader's status when "rules" is not a readable array. On those
// failures nothing is installed and the result's status is failure.
[[nodiscard]] NimboStatus LoadRuleset(EngineState& state, const Buffer& artifact, RulesetKind kind,
                                      ProtectionMode mode, RulesetResult& result);

// Registers `query` in the state's environment under the name `id` and the
// uuid `key`. kStatusUnexpectedFailure without an environment, else the environment's status.
// REQUIRES: the engine lock held exclusively.
[[nodiscard]] NimboStatus CompileRule(EngineState& state, const std::string& query,
                                      const std::string& id, const std::string& key,
                                      std::string& error) TK_REQUIRES(state.lock);

}  // namespace RulesEngine
