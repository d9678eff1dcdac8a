// The "rulesEngine" feature: the plugin of behaviour protection. Its start
// registers the apply callback of the policy section "rulesEngine" and a
// trust-list change subscriber; its stop stops the engine thread and the
// rule responses and empties the rule tables. Each policy apply runs
// Configure, which reloads the production and diagnostic rulesets only when
// the settings, the artifacts or the rules the exception and trust lists
// disable have changed since the last successful configuration, starts or
// stops "RulesEngineThread", and answers actions 58
// "configure_malicious_behavior" and 59
// "configure_diagnostic_malicious_behavior" in the policy response.
//
// The functions taking a PolicyConfig& / EngineState& work on the manager
// and state they are given, so tests use their own; the plugin table's
// entries (PluginName, PluginStart, PluginStop, Configure,
// OnTrustListChange without arguments) use the process-wide ones.
//
// Thread-safety: start and stop run on the plugin loader's thread, Configure
// on the policy manager's applying thread, OnTrustListChange on the thread
// that applies list artifacts. They take the engine lock (exclusive to write
// the stored state or the rules, shared to read) and never hold it
// exclusively while asking the exception and trust lists.
#pragma once

#include <functional>
#include <memory>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "rules/engine/rules/behavior_rule.h"
#include "rules/engine/rules/engine_state.h"

namespace RulesEngine {

// The settings of the "rulesEngine" section, as its reader fills them.
using RulesEngineConfig = PolicyConfig::RulesEngineSection;

inline constexpr const char* kRulesEngineSection = "rulesEngine";
inline constexpr const char* kProductionRulesArtifact = "production-rules-windows-v1";
inline constexpr const char* kDiagnosticRulesArtifact = "diagnostic-rules-windows-v1";

// "rulesEngine".
const char* PluginName();

// Registers Configure for the section "rulesEngine" in `policy` and the
// trust-list change subscriber "rulesEngine" (which asks `policy` for a
// re-apply). 0; kStatusNotFound when the registry has no such section;
// kStatusAlreadyExists when another callback holds the section or another
// subscriber the name. Our own callback and subscriber left registered by an
// earlier start count as registered. On a failure the feature is stopped
// (PluginStop's steps) and the failure returned; a section callback
// registered before the failure stays registered.
NimboStatus PluginStart(PolicyConfig& policy, EngineState& state);
// Stops the engine thread, lets the rule responses finish and joins them,
// resets the rule tables and clears the reputation-service and
// sample-collection flags. May run after a failed start.
void PluginStop(EngineState& state);

// The program's entries: the process-wide policy manager and engine state.
NimboStatus PluginStart();
void PluginStop();

// The apply callback of the section "rulesEngine" on `state`. Always 0: the
// outcome goes to actions 59 and 58 of `response` (a null or foreign
// settings record answers both with failure and saves nothing).
NimboStatus Configure(EngineState& state,
                      std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);
// The registered callback: Configure on the process-wide engine state.
NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// Whether the configuration must reload the rulesets: the last one failed,
// a setting changed, an enabled ruleset's artifact changed (by SHA-256), or
// the exception and trust lists now disable other loaded rules. When false,
// `diagnostic` and `production` hold the stored results of the last
// configuration. When true, the stored statuses are set to failure, so that
// a configuration interrupted later is retried by the next one. Takes the
// engine lock shared.
bool NeedsReconfiguration(EngineState& state, const RulesEngineConfig& settings,
                          const PolicyConfig::ArtifactMap& artifacts, RulesetResult& diagnostic,
                          RulesetResult& production);

// Stores the settings, both results and the digests of the two artifacts
// (empty for an absent one) as the last configuration, under the engine lock
// held exclusively. Nothing is stored when an artifact cannot be hashed.
void SaveConfigurationState(EngineState& state, const RulesEngineConfig& settings,
                            const PolicyConfig::ArtifactMap& artifacts,
                            const RulesetResult& diagnostic, const RulesetResult& production);

// True when the exception and trust lists now disable another set of the
// loaded rule ids than the one recorded at the last load. False without
// loaded rules. Takes the engine lock shared.
bool ExceptionFilteringChanged(EngineState& state);
// The same with the engine lock already held (shared or exclusive).
bool ExceptionFilteringChangedLocked(EngineState& state) TK_REQUIRES_SHARED(state.lock);

// The trust-list change subscriber: when the list change alters which loaded
// rules are disabled, logs it and calls `request_reapply` (the policy
// manager's re-apply pending flag), whose re-apply then reloads the
// rulesets. Always 0.
NimboStatus OnTrustListChange(EngineState& state, const std::function<void()>& request_reapply);
// On the process-wide state and policy manager.
NimboStatus OnTrustListChange();

}  // namespace RulesEngine
