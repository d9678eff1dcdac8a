// The signature engine seam of the alerts feature.
#include "rules/alerts/signatures/signature_rule_sets.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/installed.h"
#include "fileinfo/yara/yara_engine.h"

namespace YaraLib {
namespace {

// Created on first use, with initialisation that the language makes thread-safe, and never
// deleted, so a call made while the process exits still finds a live object.
Mutex::Installed<SignatureEngine>& Installed() {
  static auto* const installed = new Mutex::Installed<SignatureEngine>();
  return *installed;
}

// The installed engine, shared, so that no call into it holds the lock.
std::shared_ptr<SignatureEngine> CurrentEngine() { return Installed().Get(); }

// The process's YARA engine: the artifacts' rules compiled with each
// artifact's rule-set name as namespace, a set removed by its identifier.
class YaraSignatureEngine final : public SignatureEngine {
 public:
  // Passes on the callers' artifact pointers, so the buffers must stay alive during the call. The
  // handle is filled only after the compilation succeeded.
  NimboStatus Load(const std::vector<SignatureSource>& sources, const std::string& tag,
                   RuleSetHandle& handle, std::string& error) override {
    std::vector<ArtifactSource> artifacts;
    artifacts.reserve(sources.size());
    for (const auto& source : sources) artifacts.push_back({source.artifact, source.ruleSetName});
    RuleSetId id;
    TK_RETURN_IF_ERROR(LoadSignatures(artifacts, tag, id, error));
    handle = RuleSetHandle{id.identifier, id.version};
    return kStatusSuccess;
  }
  // The identifier alone selects the set; the handle's version plays no part.
  NimboStatus Unload(const RuleSetHandle& handle) override {
    return UnloadSignatures(handle.identifier);
  }
};

}  // namespace

std::shared_ptr<SignatureEngine> InstallEngine(std::shared_ptr<SignatureEngine> engine) {
  return Installed().Use(std::move(engine));
}

NimboStatus InstallYaraEngine() {
  // Creation comes first so that a failure returns before the installed engine is touched.
  TK_RETURN_IF_ERROR(CreateEngine());
  (void)InstallEngine(std::make_shared<YaraSignatureEngine>());
  return kStatusSuccess;
}

bool HasEngine() { return CurrentEngine() != nullptr; }

NimboStatus LoadRuleSets(const std::vector<SignatureSource>& sources, const std::string& tag,
                         RuleSetHandle& handle, std::string& error) {
  // This local reference keeps the engine alive through Load even if another thread installs a
  // different one meanwhile.
  const std::shared_ptr<SignatureEngine> engine = CurrentEngine();
  if (!engine) {
    error = kLoadFailedText;
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  // Load writes into locals, so whatever a failing engine leaves in them never reaches the
  // caller's handle.
  RuleSetHandle loaded;
  std::string text;
  const NimboStatus status = engine->Load(sources, tag, loaded, text);
  if (status != kStatusSuccess) {
    error = text.empty() ? kLoadFailedText : text;
    TK_TRACE_CLEANUP(status);
    return status;
  }
  handle = std::move(loaded);
  return kStatusSuccess;
}

NimboStatus UnloadRuleSet(const RuleSetHandle& handle) {
  // Checked before the engine is looked up, so an empty handle gives kStatusInvalidInput even when
  // no engine is installed.
  if (handle.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  const std::shared_ptr<SignatureEngine> engine = CurrentEngine();
  if (!engine) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const NimboStatus status = engine->Unload(handle);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace YaraLib
