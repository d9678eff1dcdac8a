// The signature engine as the alerts feature sees it: compile the
// memory-signature rules of one or more artifacts into a rule set kept by
// the engine, and drop a rule set again. The engine plugs in here when it is
// installed (InstallYaraEngine, at the alerts feature's start: the YARA
// engine of fileinfo/yara/); until then every load fails with
// kStatusUnexpectedFailure and "Failed to load malware signatures", as with
// an engine that has not been initialised.
//
// Callers: the alerts feature (its three memory-scan rule sets and the trial
// load of its global-artifact validator).
// Thread-safety: any thread may load and unload; the installed engine is
// read under a lock of this unit and must be thread-safe itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "rules/alerts/feature/alerts_settings.h"

namespace YaraLib {

using RuleSetHandle = Alerts::RuleSetHandle;

// One artifact's rules under the name of the rule set they go into.
struct SignatureSource {
  const Buffer* artifact = nullptr;  // the artifact's bytes, owned by the caller
  std::string ruleSetName;
};

// The error text of a failed load.
inline constexpr const char* kLoadFailedText = "Failed to load malware signatures";

// What an installed engine provides. May be called from any thread at once.
class SignatureEngine {
 public:
  virtual ~SignatureEngine() = default;
  // Compiles the sources into one rule set tagged `tag`; 0 with the handle,
  // else a failure status and an error text.
  virtual NimboStatus Load(const std::vector<SignatureSource>& sources, const std::string& tag,
                           RuleSetHandle& handle, std::string& error) = 0;
  // Drops a rule set; kStatusNotFound when the engine holds none of that
  // name.
  virtual NimboStatus Unload(const RuleSetHandle& handle) = 0;
};

// Installs the engine (null removes it); returns the previous one. A load
// under way keeps the engine it took.
std::shared_ptr<SignatureEngine> InstallEngine(std::shared_ptr<SignatureEngine> engine);
// Creates the process's YARA engine when there is none yet and installs it
// here: loads compile the artifacts' rules for the request's scan kind with
// each artifact's rule-set name as namespace, unloads remove the set by its
// identifier. The engine's creation status (the previous engine stays
// installed on failure).
NimboStatus InstallYaraEngine();
// Whether an engine is installed.
bool HasEngine();

// 0 with `handle` naming the compiled set. Failures: kStatusUnexpectedFailure
// and kLoadFailedText without an engine; the engine's status and text
// otherwise (kLoadFailedText when it gives none). `handle` is written only on
// success.
[[nodiscard]] NimboStatus LoadRuleSets(const std::vector<SignatureSource>& sources,
                                       const std::string& tag, RuleSetHandle& handle,
                                       std::string& error);
// 0; kStatusInvalidInput for an empty handle, kStatusUnexpectedFailure
// without an engine, the engine's status otherwise.
NimboStatus UnloadRuleSet(const RuleSetHandle& handle);

}  // namespace YaraLib
