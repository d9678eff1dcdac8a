// The signature engine seam of the alerts feature.
#include "rules/alerts/signatures/signature_rule_sets.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "fileinfo/yara/yara_engine.h"

namespace YaraLib {
namespace {

Mutex::SrwLock& EngineLock() {
  static Mutex::SrwLock lock;
  return lock;
}

SignatureEngine& InstalledEngine() {
  static SignatureEngine engine;
  return engine;
}

// A copy of the installed engine, so that no call into it holds the lock.
SignatureEngine CurrentEngine() {
  Mutex::SrwSharedGuard guard(EngineLock());
  return InstalledEngine();
}

}  // namespace

SignatureEngine InstallEngine(SignatureEngine engine) {
  Mutex::SrwLockGuard guard(EngineLock(), Mutex::SrwMode::kExclusive);
  std::swap(InstalledEngine(), engine);
  return engine;
}

NimboStatus InstallYaraEngine() {
  TK_RETURN_IF_ERROR(CreateEngine());
  SignatureEngine engine;
  engine.load = [](const std::vector<SignatureSource>& sources, const std::string& tag,
                   RuleSetHandle& handle, std::string& error) {
    std::vector<ArtifactSource> artifacts;
    artifacts.reserve(sources.size());
    for (const auto& source : sources) artifacts.push_back({source.artifact, source.ruleSetName});
    RuleSetId id;
    TK_RETURN_IF_ERROR(LoadSignatures(artifacts, tag, id, error));
    handle = RuleSetHandle{id.identifier, id.version};
    return kStatusSuccess;
  };
  engine.unload = [](const RuleSetHandle& handle) { return UnloadSignatures(handle.identifier); };
  (void)InstallEngine(std::move(engine));
  return kStatusSuccess;
}

bool HasEngine() {
  Mutex::SrwSharedGuard guard(EngineLock());
  return static_cast<bool>(InstalledEngine().load);
}

NimboStatus LoadRuleSets(const std::vector<SignatureSource>& sources, const std::string& tag,
                         RuleSetHandle& handle, std::string& error) {
  const SignatureEngine engine = CurrentEngine();
  if (!engine.load) {
    error = kLoadFailedText;
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  RuleSetHandle loaded;
  std::string text;
  const NimboStatus status = engine.load(sources, tag, loaded, text);
  if (status != kStatusSuccess) {
    error = text.empty() ? kLoadFailedText : text;
    TK_TRACE_CLEANUP(status);
    return status;
  }
  handle = std::move(loaded);
  return kStatusSuccess;
}

NimboStatus UnloadRuleSet(const RuleSetHandle& handle) {
  if (handle.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  const SignatureEngine engine = CurrentEngine();
  if (!engine.unload) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  const NimboStatus status = engine.unload(handle);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace YaraLib
