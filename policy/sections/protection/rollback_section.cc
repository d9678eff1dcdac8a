// The "rollback" section reader. Rollback restores what a detected threat
// changed, so each mode runs only when a protection of that mode may act on
// a threat: diagnostic rollback beside the diagnostic (detect-only)
// protections, production rollback beside the preventing ones. The reader
// judges this from the readers of the same parse that were read before it
// ("ransomware", "memoryProtection", "rulesEngine", "fileScore"), then
// collects the remediation filters of each mode.

#include <memory>
#include <string>

#include "core/logging/logging.h"
#include "platform/security/service_manager.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "winemu/base/format.h"

namespace {

// The reader of `name` in this parse, or null when the map has none of that
// class (then its protection does not need rollback).
template <typename Section>
const Section* FindReader(const PolicyConfig::PolicyState& state, const std::string& name) {
  const auto found = state.sections.find(name);
  if (found == state.sections.end() || !found->second) return nullptr;
  return dynamic_cast<const Section*>(found->second.get());
}

// A new map sharing the body of `member` of `remediation`; empty when the
// member is absent or not a map.
std::shared_ptr<Quorvel::QuorvelMap> FilterOf(const Quorvel::QuorvelMap& remediation,
                                              const char* member) {
  auto filter = std::make_shared<Quorvel::QuorvelMap>();
  Quorvel::QuorvelMap found;
  if (remediation.GetMap(member, found) == kStatusSuccess) filter->ShareFrom(found);
  return filter;
}

bool IsEmptyFilter(const std::shared_ptr<Quorvel::QuorvelMap>& filter) {
  return !filter || filter->IsEmpty();
}

bool DiagnosticNeeded(const PolicyConfig::PolicyState& state) {
  bool needed = false;
  if (const auto* ransomware = FindReader<PolicyConfig::RansomwareSection>(state, "ransomware");
      ransomware != nullptr && ransomware->diagnostic.mode == "detect") {
    TK_LOG(kLogDebug, "Diagnostic rollback is needed for ransomware");
    needed = true;
  }
  if (const auto* memory =
          FindReader<PolicyConfig::MemoryProtectionSection>(state, "memoryProtection");
      memory != nullptr && (memory->diagnosticShellcode || memory->diagnosticMemoryScan)) {
    TK_LOG(kLogDebug, "Diagnostic rollback is needed for memory protection");
    needed = true;
  }
  if (const auto* rules = FindReader<PolicyConfig::RulesEngineSection>(state, "rulesEngine");
      rules != nullptr && rules->diagnosticMode == kBehaviorProtectionDetect) {
    TK_LOG(kLogDebug, "Diagnostic rollback is needed for malicious behavior");
    needed = true;
  }
  if (const auto* malware = FindReader<PolicyConfig::FileScoreSection>(state, "fileScore");
      malware != nullptr && malware->diagnostic.detection) {
    TK_LOG(kLogDebug, "Diagnostic rollback is needed for malware");
    needed = true;
  }
  return needed;
}

bool ProductionNeeded(const PolicyConfig::PolicyState& state) {
  bool needed = false;
  if (const auto* ransomware = FindReader<PolicyConfig::RansomwareSection>(state, "ransomware");
      ransomware != nullptr && ransomware->production.mode == "prevent") {
    TK_LOG(kLogDebug, "Production rollback is needed for ransomware");
    needed = true;
  }
  if (const auto* memory =
          FindReader<PolicyConfig::MemoryProtectionSection>(state, "memoryProtection");
      memory != nullptr && ((memory->shellcode && memory->shellcodePrevent) ||
                            (memory->memoryScan && memory->memoryScanPrevent))) {
    TK_LOG(kLogDebug, "Production rollback is needed for memory protection");
    needed = true;
  }
  if (const auto* rules = FindReader<PolicyConfig::RulesEngineSection>(state, "rulesEngine");
      rules != nullptr && rules->productionMode == kBehaviorProtectionPrevent) {
    TK_LOG(kLogDebug, "Production rollback is needed for malicious behavior");
    needed = true;
  }
  if (const auto* malware = FindReader<PolicyConfig::FileScoreSection>(state, "fileScore");
      malware != nullptr && malware->production.detection && malware->production.prevention) {
    TK_LOG(kLogDebug, "Production rollback is needed for malware");
    needed = true;
  }
  return needed;
}

void ReadDiagnostic(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const PolicyConfig::PolicyState& state, Rollback::RollbackConfig& config) {
  config.enabled = false;
  bool enabled = false;
  (void)PolicyMetadata::GetDiagnosticBool(policy, response, "rollback.enabled", enabled);
  config.enabled = enabled;
  if (!config.enabled) {
    TK_LOG(kLogDebug, "Disabling diagnostic rollback because of diagnostic.rollback.enabled");
  }

  if (config.enabled) {
    bool telemetry = true;
    (void)PolicyMetadata::GetWindowsBool(
        policy, response, "advanced.diagnostic.rollback_telemetry_enabled", telemetry);
    if (!telemetry) {
      config.enabled = false;
      TK_LOG(kLogDebug, "Disabling diagnostic rollback because of rollback_telemetry_enabled");
    }
  }

  if (config.enabled) {
    bool self_healing = true;
    if (PolicyMetadata::GetWindowsBool(policy, response,
                                       "advanced.alerts.rollback.self_healing.enabled",
                                       self_healing) != kStatusSuccess) {
      // Servers run diagnostic rollback only when the policy asks for it.
      if (Service::IsServerProduct()) {
        config.enabled = false;
        TK_LOG(kLogDebug, "Disabling diagnostic rollback on Windows Server");
      }
    } else if (!self_healing) {
      config.enabled = false;
      TK_LOG(
          kLogDebug,
          "Disabling diagnostic rollback because of advanced.alerts.rollback.self_healing.enabled");
    }
  }

  if (config.enabled && !DiagnosticNeeded(state)) {
    config.enabled = false;
    TK_LOG(kLogDebug, "Diagnostic rollback disabled because it is not needed");
  }

  // A mode that is off carries no filters and no registry or process switch.
  if (config.enabled) {
    // Diagnostic filters are optional: without them the mode stays on.
    Quorvel::QuorvelMap file_filters;
    if (PolicyMetadata::GetDiagnosticMap(policy, response, "remediation_filters.file",
                                         file_filters) == kStatusSuccess) {
      config.fileIncludeFilters = FilterOf(file_filters, "include_filters");
      config.fileExcludeFilters = FilterOf(file_filters, "exclude_filters");
    }

    bool registry = true;
    (void)PolicyMetadata::GetDiagnosticBool(policy, response, "rollback.registry_enabled",
                                            registry);
    if (registry) {
      config.registryRollbackEnabled = true;
      Quorvel::QuorvelMap registry_filters;
      if (PolicyMetadata::GetDiagnosticMap(policy, response, "remediation_filters.registry",
                                           registry_filters) == kStatusSuccess) {
        config.registryIncludeFilters = FilterOf(registry_filters, "include_filters");
        config.registryExcludeFilters = FilterOf(registry_filters, "exclude_filters");
      }
    }

    bool process = true;
    (void)PolicyMetadata::GetDiagnosticBool(policy, response, "rollback.process_enabled", process);
    if (process) {
      config.processRollbackEnabled = true;
      Quorvel::QuorvelMap process_filters;
      if (PolicyMetadata::GetDiagnosticMap(policy, response, "remediation_filters.process",
                                           process_filters) == kStatusSuccess) {
        config.processIncludeFilters = FilterOf(process_filters, "include_filters");
        config.processExcludeFilters = FilterOf(process_filters, "exclude_filters");
      }
    }
  }

  TK_LOG(kLogInfo, "Diagnostic rollback config:");
  TK_LOG(kLogInfo, "    Mode: %s", config.enabled ? "enabled" : "disabled");
  Response::SetActionResult(
      response, Response::kConfigureDiagnosticRollback,
      winemu::Format("Read diagnostic system rollback %s configuration successfully",
                     config.enabled ? "on" : "off"),
      Response::kActionSuccess);
}

void ReadProduction(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                    const PolicyConfig::PolicyState& state, Rollback::RollbackConfig& config) {
  config.enabled = false;
  bool enabled = false;
  (void)PolicyMetadata::GetWindowsBool(policy, response,
                                       "advanced.alerts.rollback.self_healing.enabled", enabled);
  config.enabled = enabled;
  if (!config.enabled) {
    TK_LOG(
        kLogDebug,
        "Disabling production rollback because of advanced.alerts.rollback.self_healing.enabled");
  }

  if (config.enabled && !ProductionNeeded(state)) {
    config.enabled = false;
    TK_LOG(kLogDebug, "Production rollback disabled because it is not needed");
  }

  if (config.enabled) {
    // Production rollback needs a non-empty file rule set.
    Quorvel::QuorvelMap file_filters;
    if (PolicyMetadata::GetGlobalMap(policy, response, "remediation_filters.file", file_filters) !=
        kStatusSuccess) {
      config.enabled = false;
    } else {
      config.fileIncludeFilters = FilterOf(file_filters, "include_filters");
      config.fileExcludeFilters = FilterOf(file_filters, "exclude_filters");
      if (IsEmptyFilter(config.fileIncludeFilters)) config.enabled = false;
    }
    if (!config.enabled) {
      TK_LOG(kLogDebug, "Production rollback disabled because ruleset is empty");
    }
  }

  if (config.enabled) {
    bool registry = true;
    (void)PolicyMetadata::GetWindowsBool(
        policy, response, "advanced.alerts.rollback.self_healing.registry_enabled", registry);
    if (registry) {
      Quorvel::QuorvelMap registry_filters;
      if (PolicyMetadata::GetGlobalMap(policy, response, "remediation_filters.registry",
                                       registry_filters) == kStatusSuccess) {
        config.registryIncludeFilters = FilterOf(registry_filters, "include_filters");
        config.registryExcludeFilters = FilterOf(registry_filters, "exclude_filters");
        config.registryRollbackEnabled = !IsEmptyFilter(config.registryIncludeFilters);
      }
    }

    bool process = true;
    (void)PolicyMetadata::GetWindowsBool(
        policy, response, "advanced.alerts.rollback.self_healing.process_enabled", process);
    if (process) {
      Quorvel::QuorvelMap process_filters;
      if (PolicyMetadata::GetGlobalMap(policy, response, "remediation_filters.process",
                                       process_filters) == kStatusSuccess) {
        config.processIncludeFilters = FilterOf(process_filters, "include_filters");
        config.processExcludeFilters = FilterOf(process_filters, "exclude_filters");
        config.processRollbackEnabled = !IsEmptyFilter(config.processIncludeFilters);
      }
    }
  }

  TK_LOG(kLogInfo, "Production rollback config:");
  TK_LOG(kLogInfo, "    Mode: %s", config.enabled ? "enabled" : "disabled");
  Response::SetActionResult(
      response, Response::kConfigureRollback,
      winemu::Format("Read production system rollback %s configuration successfully",
                     config.enabled ? "on" : "off"),
      Response::kActionSuccess);
}

}  // namespace

std::string PolicyConfig::RollbackSection::Name() const { return "rollback"; }

NimboStatus PolicyConfig::RollbackSection::Read(const Quorvel::QuorvelMap& policy,
                                                Quorvel::QuorvelMap& response, PolicyState& state,
                                                ArtifactMap&) {
  ReadDiagnostic(policy, response, state, diagnostic);
  ReadProduction(policy, response, state, production);
  if (diagnostic.enabled || production.enabled) anyModeEnabled = true;
  return kStatusSuccess;
}
