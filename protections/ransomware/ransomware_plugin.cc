/*
 * Turns a policy's ransomware section into running protection. Start registers a configuration
 * callback and two artifact validators; from then on the policy manager drives the work. For each
 * policy the callback decodes and checks the artifacts, compares them with the shared
 * RansomwareState and returns early when nothing differs; otherwise it stops the task, stores the
 * new settings, builds the Lua states and starts the task again. config_lock guards the stored
 * settings and scripts_lock the script slots; where both are held, scripts_lock is taken first.
 */
#include "protections/ransomware/ransomware_plugin.h"

#include <tuple>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "events/plugin/event_callbacks.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/canaries.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/ransomware_task.h"
#include "protections/ransomware/verdict_actions.h"

namespace Ransomware {
namespace {

constexpr const char* kUnit = "Ransomware";

using PolicyRansomware::RansomwareConfig;

// Outcome of reading one configuration's artifact. On failure error holds the text for the policy
// response; changed is filled in either way.
struct Loaded {
  NimboStatus status = kStatusSuccess;
  std::string error;
  std::string script;
  std::string version;
  bool changed = false;
};

// One difference is enough: the same script under a new version counts as a change.
bool HasChanged(const RansomwareConfig& settings, bool diagnostic, const std::string& script,
                const std::string& version) {
  RansomwareState& state = State();
  std::string mode;
  bool canary = false;
  bool mbr = false;
  {
    // The settings are copied out and config_lock is released before scripts_lock is taken.
    // OnConfiguration takes config_lock while it holds scripts_lock, so nesting them the other way
    // round here could deadlock.
    Mutex::SrwSharedGuard hold(state.config_lock);
    mode = diagnostic ? state.diagnostic_mode : state.production_mode;
    canary = diagnostic ? state.diagnostic_canary : state.production_canary;
    mbr = diagnostic ? state.diagnostic_mbr : state.production_mbr;
  }
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  const ScriptSlot& slot = diagnostic ? state.diagnostic : state.production;
  return settings.mode != mode || settings.canary != canary || settings.mbr != mbr ||
         version != slot.version || script != slot.script;
}

// The caller must not hold scripts_lock: the global check ends in ValidateScript, which takes it
// exclusively, and SRW locks are not recursive.
Loaded LoadArtifact(const RansomwareConfig& settings, PolicyConfig::ArtifactMap& artifacts,
                    bool diagnostic) {
  Loaded loaded;
  auto found = artifacts.find(diagnostic ? kDiagnosticArtifact : kProductionArtifact);
  if (found == artifacts.end()) {
    loaded.error = "Ransomware artifact not found";
    loaded.status = kStatusInvalidConfiguration;
  } else {
    loaded.status = ParseArtifact(found->second, loaded.error, loaded.script, loaded.version);
  }
  if (loaded.status == kStatusSuccess) {
    // The lists the protection excepts processes by, and a production
    // script that runs, are needed by either configuration.
    std::string reason;
    // The detailed reason stays local; the response gets the general text. User lists are checked
    // first, so when both groups have gaps the user text is the one reported.
    if (ValidateUserArtifacts(artifacts, reason) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "Required user artifacts are missing");
      loaded.error = "Required user artifacts are not available";
      loaded.status = kStatusNotFound;
    } else if (ValidateGlobalArtifacts(artifacts, reason) != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogError, "Required global artifacts are missing");
      loaded.error = "Required global artifacts are not available";
      loaded.status = kStatusNotFound;
    }
  }
  loaded.changed = HasChanged(settings, diagnostic, loaded.script, loaded.version);
  return loaded;
}

// Built once and handed out by reference, so the registration in Start and ValidateGlobalArtifacts
// check the same list. The diagnostic artifact is not in it, so a set without one passes.
const PolicyConfig::RequiredArtifacts& GlobalRequired() {
  static const PolicyConfig::RequiredArtifacts kRequired = {
      {"global-exceptionlist-windows", "Global exceptionlist not found"},
      {"global-trustlist-windows-v1", "Global trustlist not found"},
      {kProductionArtifact, "Production Ransomware artifact not found"},
  };
  return kRequired;
}

const PolicyConfig::RequiredArtifacts& UserRequired() {
  static const PolicyConfig::RequiredArtifacts kRequired = {
      {"endpoint-exceptionlist-windows-v1", "User exceptionlist not found"},
      {"endpoint-trustlist-windows-v1", "User trustlist not found"},
  };
  return kRequired;
}

// The production script of a candidate set that holds it: it decodes, loads
// and passes the self-test in a throw-away state.
NimboStatus ValidateProductionScript(const PolicyConfig::ArtifactMap& candidate,
                                     std::string& reason) {
  const auto found = candidate.find(kProductionArtifact);
  // The policy manager gets this function as a callback of its own, so it looks for the artifact
  // itself instead of relying on the check in ValidateGlobalArtifacts.
  if (found == candidate.end()) {
    reason = "Production Ransomware artifact not found";
    return TK_UNIT_FAIL(kUnit, kStatusNotFound);
  }
  std::string script;
  std::string version;
  const NimboStatus status = ParseArtifact(found->second, reason, script, version);
  if (status != kStatusSuccess) return status;
  return ValidateScript(script, reason);
}

// Emit callback of the throw-away state. What the script emits is parsed into a local document and
// dropped, so a self-test shows that the bytes are readable MessagePack without passing them on.
NimboStatus ValidatorEmit(const uint8_t* bytes, size_t length, void* /*context*/) {
  if (bytes == nullptr || length == 0) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  Quorvel::QuorvelMap document;
  return document.FromMsgpackBytes(bytes, length);
}

}  // namespace

const char* Name() { return "ransomware"; }

// The callback is registered first; if that is refused, Stop runs and neither the sinks nor the
// validators are installed.
NimboStatus Start() {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  const NimboStatus status = policy.KeepConfigCallback("ransomware", &OnConfiguration);
  if (status != kStatusSuccess) {
    Stop();
    return TK_UNIT_FAIL(kUnit, status);
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Registered for Ransomware configuration updates");
  // The scripts' canary functions and verdicts reach their work from now on.
  Canaries::InstallCanarySink();
  RansomwareActions::InstallVerdictSink();
  // The global entry pairs its list with a content check of the production script. The user entry
  // has none, so its lists only have to be there.
  policy.RegisterGlobalArtifactValidator({Name(), GlobalRequired(), &ValidateProductionScript});
  policy.RegisterUserArtifactValidator({Name(), UserRequired(), nullptr});
  return kStatusSuccess;
}

// The task's status is dropped, so the validators are removed even when the task fails to stop.
void Stop() {
  (void)RansomwareTask::Stop();
  PolicyConfig::GetInstance().UnregisterArtifactValidators(Name());
}

// Ends the event subscription without stopping the task. Clearing the flag makes a second call
// leave the registry alone.
void PreShutdown() {
  RansomwareState& state = State();
  Mutex::SrwExclusiveGuard hold(state.config_lock);
  if (state.subscribed) (void)Events::Callbacks::Unregister(Events::kRansomwareSubscriber);
  state.subscribed = false;
}

// script is assigned only after every check has passed, so a failed call leaves the caller's
// string as it was.
NimboStatus ParseArtifact(const Buffer& payload, std::string& error, std::string& script,
                          std::string& version) {
  Quorvel::QuorvelMap document;
  if (document.FromJsonBuffer(payload, 0) != kStatusSuccess) {
    error = "Ransomware artifact could not be deserialized";
    return TK_UNIT_FAIL(kUnit, kStatusInvalidConfiguration);
  }
  int32_t kind = 0;
  std::string encoded;
  std::string decoded;
  // The type is checked before GetString because the getter also turns numbers into text: a
  // numeric version 2 comes out as "2". Base64 comes in groups of four characters, so "eD0x"
  // decodes to "x=1", while "eD0" is refused by its length before it reaches the decoder.
  if (!document.HasKey("base64_data", &kind) ||
      kind != static_cast<int32_t>(Quorvel::ValueType::String) ||
      document.GetString("base64_data", encoded) != kStatusSuccess || encoded.size() % 4 != 0 ||
      StringLib::Base64DecodeString(encoded, decoded) != kStatusSuccess) {
    error = "Invalid ransomware artifact";
    return TK_UNIT_FAIL(kUnit, kStatusInvalidConfiguration);
  }
  const NimboStatus status = document.GetString("version", version);
  if (status != kStatusSuccess) {
    error = "Invalid ransomware artifact version";
    return TK_UNIT_FAIL(kUnit, status);
  }
  script = std::move(decoded);
  return kStatusSuccess;
}

// With mode off the other two settings are not mentioned. A mode other than detect or prevent is
// worded as plain "protection".
std::string DescribeSettings(const RansomwareConfig& settings) {
  if (settings.mode == kModeOff) return "Successfully disabled ransomware protection";
  std::string text = "Successfully enabled ransomware ";
  text += settings.mode == kModeDetect    ? "detection"
          : settings.mode == kModePrevent ? "prevention"
                                          : "protection";
  text += settings.mbr ? " with mbr enabled" : " with mbr disabled";
  text += settings.canary ? " and canaries enabled" : " and canaries disabled";
  return text;
}

// scripts_lock is held across the load and the self-test, so other users of the scripts wait until
// both are done. The slots in service are not written here.
NimboStatus ValidateScript(const std::string& script, std::string& error) {
  RansomwareState& state = State();
  Mutex::SrwExclusiveGuard hold(state.scripts_lock);
  auto throwaway = RansomwareLuaState::NewState(true, true, &ValidatorEmit);
  NimboStatus status = throwaway->Load(script.data(), script.size());
  if (status != kStatusSuccess) {
    error = "Unable to load ransomware script";
    return TK_UNIT_FAIL(kUnit, status);
  }
  status = RansomwareLuaState::RunSelfTest(throwaway);
  if (status != kStatusSuccess) {
    error = "Invalid ransomware script";
    return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

// Presence is checked before content, so a set that lacks a list is refused before a script is
// run.
NimboStatus ValidateGlobalArtifacts(const PolicyConfig::ArtifactMap& candidate,
                                    std::string& error) {
  const NimboStatus status =
      PolicyConfig::CheckRequiredArtifacts(candidate, GlobalRequired(), error);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return ValidateProductionScript(candidate, error);
}

NimboStatus ValidateUserArtifacts(const PolicyConfig::ArtifactMap& candidate, std::string& error) {
  const NimboStatus status = PolicyConfig::CheckRequiredArtifacts(candidate, UserRequired(), error);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

// Returns kStatusSuccess on every path; failures show only in the two action results of the
// response.
NimboStatus OnConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                            PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  // A null pointer and a section of another type both give null here, and both are refused with
  // the running protection left alone.
  const auto* section = dynamic_cast<const PolicyConfig::RansomwareSection*>(settings.get());
  auto report = [&](const std::string& production, bool production_ok,
                    const std::string& diagnostic, bool diagnostic_ok) {
    Response::SetActionResult(response, Response::kConfigureRansomware, production,
                              production_ok ? Response::kActionSuccess : Response::kActionFailure);
    Response::SetActionResult(response, Response::kConfigureDiagnosticRansomware, diagnostic,
                              diagnostic_ok ? Response::kActionSuccess : Response::kActionFailure);
    return kStatusSuccess;
  };
  if (section == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return report("Invalid ransomware configuration", false, "Invalid ransomware configuration",
                  false);
  }
  const RansomwareConfig& production = section->production;
  const RansomwareConfig& diagnostic = section->diagnostic;
  // Both artifacts are decoded and validated before anything is stopped, so a running protection
  // keeps working meanwhile. No lock is held, as these calls take the locks themselves.
  Loaded diag = LoadArtifact(diagnostic, artifacts, true);
  Loaded prod = LoadArtifact(production, artifacts, false);
  const std::string prod_text = DescribeSettings(production);
  const std::string diag_text = DescribeSettings(diagnostic);
  // Off needs no script, so it is applicable even without an artifact.
  const bool prod_applicable = production.mode == kModeOff || prod.status == kStatusSuccess;
  const bool diag_applicable = diagnostic.mode == kModeOff || diag.status == kStatusSuccess;
  // A configuration whose artifact failed is reported as the failure it is,
  // even when the other one starts or nothing changed.
  const std::string prod_failed = prod.error.empty() ? prod_text : prod.error;
  const std::string diag_failed = diag.error.empty() ? diag_text : diag.error;
  // A change in either configuration rebuilds both: if production stays on detect and diagnostic
  // goes from detect to off, the task is still stopped and production initialized anew.
  if (!prod.changed && !diag.changed) {
    return report(prod_applicable ? prod_text : prod_failed, prod_applicable,
                  diag_applicable ? diag_text : diag_failed, diag_applicable);
  }
  // Must come before the settings and scripts are replaced. If it fails, this function has stored
  // nothing of the new policy yet.
  if (RansomwareTask::Stop() != kStatusSuccess) {
    return report("Failed to stop ransomware protection", false,
                  "Failed to stop diagnostic ransomware protection", false);
  }
  RansomwareState& state = State();
  {
    Mutex::SrwExclusiveGuard hold(state.config_lock);
    state.production_mode = production.mode;
    state.production_canary = production.canary;
    state.production_mbr = production.mbr;
    state.canary_dump = production.canary && production.dumpProcess;
    state.diagnostic_mode = diagnostic.mode;
    state.diagnostic_canary = diagnostic.canary;
    state.diagnostic_mbr = diagnostic.mbr;
    // The applied-policy document every alert carries under "Vodazere".
    state.endpoint_document = nullptr;
    if (section->appliedPolicy != nullptr) {
      auto copy = std::make_shared<Quorvel::QuorvelMap>();
      if (copy->CopyFrom(*section->appliedPolicy) == kStatusSuccess) {
        state.endpoint_document = std::move(copy);
      }
    }
  }
  {
    // A configuration that is off keeps its decoded script as the one in
    // service, so the same policy again is no change.
    Mutex::SrwExclusiveGuard hold(state.scripts_lock);
    // std::tie makes tuples of references, so assigning to slot writes into the shared state.
    for (const auto& [settings_of, loaded, slot] : {std::tie(production, prod, state.production),
                                                    std::tie(diagnostic, diag, state.diagnostic)}) {
      if (settings_of.mode == kModeOff && loaded.status == kStatusSuccess) {
        slot.script = loaded.script;
        slot.version = loaded.version;
      }
    }
  }
  if (production.mode == kModeOff && diagnostic.mode == kModeOff) {
    return report(prod_text, true, diag_text, true);
  }
  if (!prod_applicable && !diag_applicable) {
    return report(prod_failed, false, diag_failed, false);
  }
  {
    Mutex::SrwExclusiveGuard hold(state.scripts_lock);
    if (prod_applicable && production.mode != kModeOff) {
      const NimboStatus status =
          RansomwareLuaState::Initialize(prod.script, prod.version, production.canary, false);
      if (status != kStatusSuccess) {
        Mutex::SrwExclusiveGuard config(state.config_lock);
        // Both modes are stored as off because the task will not start for either. It also allows
        // a retry: the next policy asking for "detect" is compared with "off" and counts as
        // changed.
        state.production_mode = kModeOff;
        state.diagnostic_mode = kModeOff;
        return report("Failed to initialize lua state for ransomware protection", false,
                      diag.error.empty() ? diag_text : diag.error, false);
      }
    }
    if (diag_applicable && diagnostic.mode != kModeOff) {
      const NimboStatus status =
          RansomwareLuaState::Initialize(diag.script, diag.version, diagnostic.canary, true);
      if (status != kStatusSuccess) {
        Mutex::SrwExclusiveGuard config(state.config_lock);
        state.production_mode = kModeOff;
        state.diagnostic_mode = kModeOff;
        return report(prod.error.empty() ? prod_text : prod.error, false,
                      "Failed to initialize lua state for diagnostic ransomware protection", false);
      }
    }
  }
  // Started last, once the states are in place and scripts_lock is released.
  if (RansomwareTask::Start() != kStatusSuccess) {
    return report("Failed to start ransomware protection", false,
                  "Failed to start diagnostic ransomware protection", false);
  }
  return report(prod_applicable ? prod_text : prod_failed, prod_applicable,
                diag_applicable ? diag_text : diag_failed, diag_applicable);
}

}  // namespace Ransomware
