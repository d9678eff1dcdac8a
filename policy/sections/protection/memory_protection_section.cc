// The "memoryProtection" section reader: production and diagnostic memory
// scanning and shellcode detection, the scan triggers, the summary switches
// and the feature flags that keep the scanner out of background priority.

#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/detection/events_settings.h"
#include "policy/sections/protection/memory_protection_settings.h"
#include "policy/settings/feature_flags.h"

namespace {

// SHA-256 of the flag that, in the global configuration's "flags" list,
// keeps the scanning thread at normal priority.
constexpr const char* kGlobalForegroundScanDigest =
    "2aff6c3fd1719f09e5d0ba5875f7c69f75ac124e83cafbd5a3b86933e174ad58";
// SHA-256 of the flag that does the same from the Windows policy's
// "advanced.flags".
constexpr const char* kPolicyForegroundScanDigest =
    "c596379ad0c8a2958c62d1b73a7e71fe308b9548b96dafa1bb1e3c016dee6b0a";

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// A Windows-policy boolean read into a local that starts at `initial`.
bool WindowsBool(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                 const std::string& key, bool initial, bool report_missing = true) {
  bool value = initial;
  (void)PolicyMetadata::GetWindowsBool(policy, response, key, value, report_missing);
  return value;
}

// A diagnostic feature runs unless the Windows-policy switch of the same
// feature is present and false.
bool AllowedByPolicy(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key) {
  bool value = false;
  return PolicyMetadata::GetWindowsBool(policy, response, key, value) != kStatusSuccess || value;
}

// One scan trigger: the global key allows it, the Windows-policy key may
// then set it either way.
void ReadTrigger(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                 const std::string& name, bool& field) {
  (void)PolicyMetadata::GetGlobalBool(policy, response, "memory_protection." + name, field, false);
  if (field) {
    (void)PolicyMetadata::GetWindowsBool(policy, response, "advanced.memory_protection." + name,
                                         field, false);
  }
}

}  // namespace

namespace PolicyMemoryProtection {

NimboStatus ReadProductionConfig(PolicyConfig::MemoryProtectionSection& section,
                                 const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response) {
  section.memoryScan = false;
  section.memoryScanPrevent = false;
  section.shellcode = false;
  section.shellcodePrevent = false;
  section.scanOnNetworkEvent = false;
  section.scanOnApiEvent = false;
  section.scanOnImageLoadEvent = false;

  std::string mode = "off";
  (void)PolicyMetadata::GetWindowsString(policy, response, "memory_protection.mode", mode);
  PolicyMetadata::CheckWindowsChoice(response, "memory_protection.mode", mode,
                                     {"off", "detect", "prevent", "false"}, "off");
  if (mode == "prevent" || mode == "detect") {
    const bool prevent = mode == "prevent";
    section.shellcode = true;
    section.trampolineDetection = true;
    section.contextManipulationDetection = true;
    section.memoryScan = true;
    section.shellcodePrevent = prevent;
    section.memoryScanPrevent = prevent;
    if (!WindowsBool(policy, response, "advanced.memory_protection.memory_scan", true)) {
      section.memoryScan = false;
      section.memoryScanPrevent = false;
    }
    if (WindowsBool(policy, response, "advanced.memory_protection.memory_scan_collect_sample",
                    false)) {
      section.memoryScanCollectSample = true;
    }
  } else if (mode == "off" || mode == "false") {
    section.shellcode = false;
    section.shellcodePrevent = false;
    section.trampolineDetection = false;
    section.contextManipulationDetection = false;
    section.memoryScan = false;
    section.memoryScanPrevent = false;
  } else {
    Response::SetActionResult(response, Response::kConfigureMemoryThreat,
                              "Invalid memory protection mode: " + mode, Response::kActionFailure);
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }

  section.scanRunningProcesses = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response,
                                       "advanced.memory_protection.scan_running_processes",
                                       section.scanRunningProcesses);

  if (section.shellcode) {
    if (!WindowsBool(policy, response, "advanced.memory_protection.shellcode", true)) {
      // Trampoline and context-manipulation checks are part of shellcode
      // detection: they go off with it.
      section.shellcode = false;
      section.shellcodePrevent = false;
      section.trampolineDetection = false;
      section.contextManipulationDetection = false;
    }
    if (WindowsBool(policy, response, "advanced.memory_protection.shellcode_collect_sample",
                    false)) {
      section.shellcodeCollectSample = true;
    }
    // The policy can only turn enhanced PE parsing off here.
    if (!WindowsBool(policy, response, "advanced.memory_protection.shellcode_enhanced_pe_parsing",
                     section.enhancedPeParsing)) {
      section.enhancedPeParsing = false;
    }
    if (section.trampolineDetection) {
      bool allowed = false;
      (void)PolicyMetadata::GetGlobalBool(
          policy, response, "memory_protection.shellcode_trampoline_detection_v4", allowed);
      if (!allowed) section.trampolineDetection = false;
      if (!WindowsBool(policy, response,
                       "advanced.memory_protection.shellcode_trampoline_detection", true)) {
        section.trampolineDetection = false;
      }
    }
    if (section.shellcode) {
      std::string context = "off";
      (void)PolicyMetadata::GetWindowsString(
          policy, response, "advanced.memory_protection.context_manipulation_detection", context,
          false);
      if (context == "false" || context == "off") section.contextManipulationDetection = false;
    }
  }

  ReadTrigger(policy, response, "scan_on_network_event", section.scanOnNetworkEvent);
  ReadTrigger(policy, response, "scan_on_api_event", section.scanOnApiEvent);
  ReadTrigger(policy, response, "scan_on_image_load_event", section.scanOnImageLoadEvent);

  Response::SetActionResult(response, Response::kConfigureMemoryThreat,
                            "Successfully read memory protection configuration",
                            Response::kActionSuccess);
  return kStatusSuccess;
}

NimboStatus ReadDiagnosticConfig(PolicyConfig::MemoryProtectionSection& section,
                                 const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response) {
  bool supported = true;
  (void)PolicyMetadata::GetWindowsBool(policy, response, "memory_protection.supported", supported);

  // Where the policy supports the feature, a diagnostic variant runs only
  // beside its production variant.
  if (!supported || section.memoryScan) {
    std::string text;
    (void)PolicyMetadata::GetDiagnosticString(policy, response, "memory_protection.memory_scan",
                                              text);
    if (text == "detect" &&
        AllowedByPolicy(policy, response, "advanced.memory_protection.memory_scan")) {
      section.diagnosticMemoryScan = true;
    }
  }
  if (!supported || section.shellcode) {
    std::string text;
    (void)PolicyMetadata::GetDiagnosticString(policy, response, "memory_protection.shellcode",
                                              text);
    if (text == "detect" &&
        AllowedByPolicy(policy, response, "advanced.memory_protection.shellcode")) {
      section.diagnosticShellcode = true;
      section.diagnosticTrampolineDetection = true;
      section.diagnosticContextManipulationDetection = true;
    }
  }

  if (section.diagnosticShellcode) {
    std::string pe_parsing;
    (void)PolicyMetadata::GetDiagnosticString(
        policy, response, "memory_protection.shellcode_enhanced_pe_parsing", pe_parsing, false);
    if (supported && !section.enhancedPeParsing) pe_parsing = "off";
    if (pe_parsing == "true" || pe_parsing == "on") section.enhancedPeParsing = true;

    if (section.diagnosticTrampolineDetection) {
      bool allowed = false;
      (void)PolicyMetadata::GetDiagnosticBool(
          policy, response, "memory_protection.shellcode_trampoline_detection_v4", allowed);
      if (!allowed) section.diagnosticTrampolineDetection = false;
      if (!WindowsBool(policy, response,
                       "advanced.memory_protection.shellcode_trampoline_detection", true)) {
        section.diagnosticTrampolineDetection = false;
      }
    }
    if (section.diagnosticContextManipulationDetection) {
      bool allowed = false;
      (void)PolicyMetadata::GetDiagnosticBool(
          policy, response, "memory_protection.context_manipulation_detection_v2", allowed);
      if (!allowed) section.diagnosticContextManipulationDetection = false;
      if (!WindowsBool(policy, response,
                       "advanced.memory_protection.context_manipulation_detection", true)) {
        section.diagnosticContextManipulationDetection = false;
      }
    }
  }

  Response::SetActionResult(response, Response::kConfigureDiagnosticMemoryThreat,
                            "Successfully read diagnostic memory protection configuration",
                            Response::kActionSuccess);
  return kStatusSuccess;
}

}  // namespace PolicyMemoryProtection

NimboStatus PolicyConfig::MemoryProtectionSection::Read(const Quorvel::QuorvelMap& policy,
                                                        Quorvel::QuorvelMap& response, PolicyState&,
                                                        ArtifactMap&) {
  // An invalid production mode is answered by the reader itself and leaves
  // production off; the diagnostic switches are read regardless.
  (void)PolicyMemoryProtection::ReadProductionConfig(*this, policy, response);
  (void)PolicyMemoryProtection::ReadDiagnosticConfig(*this, policy, response);
  checkDebugRegisters = PolicyEvents::ReadCheckDebugRegisters(policy, response);
  enabled = diagnosticMemoryScan || memoryScan || diagnosticShellcode || shellcode;

  if (diagnosticMemoryScan || memoryScan) {
    backgroundScanPriority = true;
    Quorvel::QuorvelMap global;
    std::vector<std::string> flags;
    if (PolicyMetadata::GetGlobalMap(policy, response, "", global) == kStatusSuccess &&
        global.GetStringList("flags", flags) == kStatusSuccess) {
      ProcessFeatureFlags({{kGlobalForegroundScanDigest, {&backgroundScanPriority, false}}}, flags);
    }
  } else {
    backgroundScanPriority = false;
  }
  if (backgroundScanPriority) {
    std::string text;
    std::vector<std::string> flags;
    if (PolicyMetadata::GetWindowsString(policy, response, "advanced.flags", text) ==
            kStatusSuccess &&
        StringLib::SplitOrWhole(text, ',', flags) == kStatusSuccess) {
      ProcessFeatureFlags({{kPolicyForegroundScanDigest, {&backgroundScanPriority, false}}}, flags);
    }
  }

  TK_LOG(kLogInfo, "Memory threat config:");
  TK_LOG(kLogInfo, "    Memory scan enabled: %s", TrueFalse(memoryScan));
  TK_LOG(kLogInfo, "    Memory scan prevent: %s", TrueFalse(memoryScanPrevent));
  TK_LOG(kLogInfo, "    Scan running processes: %s", TrueFalse(scanRunningProcesses));
  TK_LOG(kLogInfo, "    Shellcode enabled: %s", TrueFalse(shellcode));
  TK_LOG(kLogInfo, "    Shellcode prevent: %s", TrueFalse(shellcodePrevent));
  TK_LOG(kLogInfo, "    Trampoline enabled: %s", TrueFalse(trampolineDetection));
  TK_LOG(kLogInfo, "    Context Manipulation enabled: %s", TrueFalse(contextManipulationDetection));
  TK_LOG(kLogInfo, "    Enhanced PE parsing: %s", TrueFalse(enhancedPeParsing));
  TK_LOG(kLogInfo, "Diagnostic memory threat config:");
  TK_LOG(kLogInfo, "    Memory scan enabled: %s", TrueFalse(diagnosticMemoryScan));
  TK_LOG(kLogInfo, "    Memory scan prevent: %s", TrueFalse(diagnosticMemoryScanPrevent));
  TK_LOG(kLogInfo, "    Shellcode enabled: %s", TrueFalse(diagnosticShellcode));
  TK_LOG(kLogInfo, "    Trampoline enabled: %s", TrueFalse(diagnosticTrampolineDetection));
  TK_LOG(kLogInfo, "    Context Manipulation enabled: %s",
         TrueFalse(diagnosticContextManipulationDetection));
  TK_LOG(kLogInfo, "    Enhanced PE parsing: %s", TrueFalse(enhancedPeParsing));
  return kStatusSuccess;
}
