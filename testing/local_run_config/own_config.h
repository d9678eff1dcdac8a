// A person's own rules and settings for a local run: `make run RULES=path`
// and `make run CONFIG=file` hand them to tarnvik-agent-peer, which signs
// and serves them like the rest of the run (testing/agent_peer/
// local_run_setup.h). Files are YAML or JSON (JSON is read as YAML).
//
// Rule documents take the form of the rules artifact's entries:
//
//   rule: {name: "Curl from /tmp", id: "my-1", version: "1"}
//   query: 'process where event.type == "start" and process.name : "curl"'
//   actions: [{action: kill_process, state: 0, field: process.entity_id}]
//
// A file holds one rule, a list of rules, or a whole artifact ({"rules":
// [...]}). Only "rule.name" and "query" are needed: "rule.id" defaults to
// the name, "rule.version" to "1", "rule.description" to "", the endpoint
// version bounds to "8.0.0" and none, "actions" to none.
//
// Settings files have two top-level keys, both optional:
//
//   output:            # where the documents go: one of
//     file: {path: 'C:\Program Files\Tarnvik\Vodazere\state\mine.ndjson'}
//     kafka: {hosts: ["127.0.0.1:9092"], topic: endpoint}
//     lodestack: {hosts: ["http://127.0.0.1:9200"]}
//     pipewell: {hosts: ["127.0.0.1:5044"]}
//   windows:           # overlaid on the run's policy section of that name
//     behavior_protection: {mode: detect}
//     events: {file: false}
//
// Any other top-level key, or an output other than those four, is refused
// here; keys inside "windows" go to the endpoint as they are, which reports
// in its policy response what it does not know or cannot use.
//
// Thread-safety: plain functions over files; no state.
#pragma once

#include <string>
#include <vector>

#include "testing/agent_peer/local_run_setup.h"

namespace tktest {

// The rule documents at `path` (a file, or every file of a directory in name
// order, leaving out names that begin with "."), each as the artifact
// entry's JSON text. false with `error` naming the file and the fault.
// `files` (when given) gets the file of each rule.
bool ReadOwnRules(const std::string& path, std::vector<std::string>& rules, std::string& error,
                  std::vector<std::string>* files = nullptr);

// Each of the rules (ReadOwnRules's, with their `files`) that does not
// compile on its own, as "<file>: line L, column C: '<name>': <fault>" with
// the position in its file (or "line L, column C of its query" where the
// query cannot be followed in the file).
std::vector<std::string> PlaceRuleFaults(const std::vector<std::string>& rules,
                                         const std::vector<std::string>& files);

// The settings of a local run's own settings file: what the agent peer
// lays over its policy and output.
using OwnSettings = LocalRunOverlay;

// Reads the settings file at `path`. false with `error` naming the file and
// the fault (not YAML or JSON, an unknown top-level key, an output that is
// not one map of one known type).
bool ReadOwnSettings(const std::string& path, OwnSettings& settings, std::string& error);

// Compiles the ruleset artifact the peer would serve (`artifact`,
// LocalRunRulesArtifact's text) as the endpoint's rules engine loads its
// production rules, with the reputation service on. true when every rule
// of it compiled; either way `message` is the loader's account, which names
// each rule that did not compile with the line, column and token at fault
// ("Enabled 6 out of 7 malicious behavior rules; not loaded: ...").
bool CompileServedRules(const std::string& artifact, std::string& message);

// Reads the policy the peer would serve (`served`, the expected state with
// the person's settings) as the endpoint's link builds it and its policy
// manager reads it, and names what it would answer of the settings beyond
// what it answers of the run's own policy (`base_served`): each load_config
// warning ("Unknown value 'banana' of behavior_protection.mode (off,
// detect or prevent): taken as off") and each key of the person's
// "windows" settings (`windows_json`) that nothing reads ("Policy key
// windows.evnts.registry not read"), joined with "; ". true when there is
// none.
bool CheckServedSettings(const proto::CheckinExpected& served,
                         const proto::CheckinExpected& base_served, const std::string& windows_json,
                         std::string& message);

}  // namespace tktest
