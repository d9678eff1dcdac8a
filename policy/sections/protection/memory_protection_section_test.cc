#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy/sections/config_sections.h"
#include "policy/sections/protection/memory_protection_settings.h"
#include "policy/sections/section_read_test_util.h"

namespace {

using tktest::KeyValue;
using tktest::PolicyJson;
using tktest::ReadSection;

// The names of the switches that are on, in declaration order.
std::string Switches(const PolicyConfig::MemoryProtectionSection& s) {
  const std::pair<const char*, bool> all[] = {
      {"memoryScan", s.memoryScan},
      {"memoryScanPrevent", s.memoryScanPrevent},
      {"memoryScanCollectSample", s.memoryScanCollectSample},
      {"diagnosticMemoryScan", s.diagnosticMemoryScan},
      {"diagnosticMemoryScanPrevent", s.diagnosticMemoryScanPrevent},
      {"shellcode", s.shellcode},
      {"shellcodePrevent", s.shellcodePrevent},
      {"shellcodeCollectSample", s.shellcodeCollectSample},
      {"trampolineDetection", s.trampolineDetection},
      {"contextManipulationDetection", s.contextManipulationDetection},
      {"diagnosticShellcode", s.diagnosticShellcode},
      {"diagnosticTrampolineDetection", s.diagnosticTrampolineDetection},
      {"diagnosticContextManipulationDetection", s.diagnosticContextManipulationDetection},
      {"enabled", s.enabled},
      {"enhancedPeParsing", s.enhancedPeParsing},
      {"scanOnNetworkEvent", s.scanOnNetworkEvent},
      {"scanRunningProcesses", s.scanRunningProcesses},
      {"scanOnApiEvent", s.scanOnApiEvent},
      {"scanOnImageLoadEvent", s.scanOnImageLoadEvent},
      {"backgroundScanPriority", s.backgroundScanPriority},
      {"checkDebugRegisters", s.checkDebugRegisters},
  };
  std::string on;
  for (const auto& [name, value] : all) {
    if (!value) continue;
    if (!on.empty()) on += " ";
    on += name;
  }
  return on;
}

constexpr const char* kOk = "success: Successfully read memory protection configuration";
constexpr const char* kDiagOk =
    "success: Successfully read diagnostic memory protection configuration";

TEST(MemoryProtectionSection, ReadsProductionAndDiagnosticSwitches) {
  struct Case {
    const char* name;
    std::vector<KeyValue> keys;
    const char* on;
    const char* answer;  // configure_memory_threat
  };
  const std::vector<Case> cases = {
      {"defaults", {}, "scanRunningProcesses checkDebugRegisters", kOk},
      {"detect",
       {{"W:memory_protection.mode", R"("detect")"}},
       "memoryScan shellcode enabled scanRunningProcesses backgroundScanPriority "
       "checkDebugRegisters",
       kOk},
      {"detect with trampoline allowed globally",
       {{"W:memory_protection.mode", R"("detect")"},
        {"G:memory_protection.shellcode_trampoline_detection_v4", "true"}},
       "memoryScan shellcode trampolineDetection enabled scanRunningProcesses "
       "backgroundScanPriority checkDebugRegisters",
       kOk},
      {"policy refuses the trampoline check",
       {{"W:memory_protection.mode", R"("detect")"},
        {"G:memory_protection.shellcode_trampoline_detection_v4", "true"},
        {"W:advanced.memory_protection.shellcode_trampoline_detection", "false"}},
       "memoryScan shellcode enabled scanRunningProcesses backgroundScanPriority "
       "checkDebugRegisters",
       kOk},
      {"context manipulation on by text",
       {{"W:memory_protection.mode", R"("detect")"},
        {"W:advanced.memory_protection.context_manipulation_detection", R"("detect")"}},
       "memoryScan shellcode contextManipulationDetection enabled scanRunningProcesses "
       "backgroundScanPriority checkDebugRegisters",
       kOk},
      {"prevent without memory scan",
       {{"W:memory_protection.mode", R"("prevent")"},
        {"W:advanced.memory_protection.memory_scan", "false"}},
       "shellcode shellcodePrevent enabled scanRunningProcesses checkDebugRegisters",
       kOk},
      {"prevent with samples",
       {{"W:memory_protection.mode", R"("prevent")"},
        {"W:advanced.memory_protection.memory_scan_collect_sample", "true"},
        {"W:advanced.memory_protection.shellcode_collect_sample", "true"},
        {"W:advanced.memory_protection.scan_running_processes", "false"}},
       "memoryScan memoryScanPrevent memoryScanCollectSample shellcode shellcodePrevent "
       "shellcodeCollectSample enabled backgroundScanPriority checkDebugRegisters",
       kOk},
      {"shellcode off takes its checks along",
       {{"W:memory_protection.mode", R"("prevent")"},
        {"W:advanced.memory_protection.shellcode", "false"},
        {"G:memory_protection.shellcode_trampoline_detection_v4", "true"},
        {"W:advanced.memory_protection.context_manipulation_detection", R"("detect")"}},
       "memoryScan memoryScanPrevent enabled scanRunningProcesses backgroundScanPriority "
       "checkDebugRegisters",
       kOk},
      {"capitalised mode is invalid",
       {{"W:memory_protection.mode", R"("Prevent")"},
        {"G:memory_protection.scan_on_api_event", "true"},
        {"W:advanced.memory_protection.scan_on_api_event", "true"}},
       "scanRunningProcesses checkDebugRegisters",
       "failure: Invalid memory protection mode: Prevent"},
      {"API trigger refused globally",
       {{"G:memory_protection.scan_on_api_event", "false"},
        {"W:advanced.memory_protection.scan_on_api_event", "true"}},
       "scanRunningProcesses checkDebugRegisters",
       kOk},
      {"API trigger allowed and set",
       {{"G:memory_protection.scan_on_api_event", "true"},
        {"W:advanced.memory_protection.scan_on_api_event", "true"}},
       "scanRunningProcesses scanOnApiEvent checkDebugRegisters",
       kOk},
      {"API trigger allowed, policy says no",
       {{"G:memory_protection.scan_on_api_event", "true"},
        {"W:advanced.memory_protection.scan_on_api_event", "false"}},
       "scanRunningProcesses checkDebugRegisters",
       kOk},
      {"network and image-load triggers from the global keys",
       {{"G:memory_protection.scan_on_network_event", "true"},
        {"G:memory_protection.scan_on_image_load_event", "true"}},
       "scanOnNetworkEvent scanRunningProcesses scanOnImageLoadEvent checkDebugRegisters",
       kOk},
      {"unsupported: diagnostic scan alone",
       {{"W:memory_protection.supported", "false"},
        {"W:memory_protection.mode", R"("off")"},
        {"D:memory_protection.memory_scan", R"("detect")"}},
       "diagnosticMemoryScan enabled scanRunningProcesses backgroundScanPriority "
       "checkDebugRegisters",
       kOk},
      {"supported: no diagnostic beside production off",
       {{"W:memory_protection.mode", R"("false")"},
        {"D:memory_protection.memory_scan", R"("detect")"},
        {"D:memory_protection.shellcode", R"("detect")"}},
       "scanRunningProcesses checkDebugRegisters",
       kOk},
      {"diagnostic PE parsing needs production's",
       {{"W:memory_protection.mode", R"("detect")"},
        {"D:memory_protection.shellcode", R"("detect")"},
        {"D:memory_protection.shellcode_enhanced_pe_parsing", R"("true")"}},
       "memoryScan shellcode diagnosticShellcode enabled scanRunningProcesses "
       "backgroundScanPriority checkDebugRegisters",
       kOk},
      {"unsupported: full diagnostic shellcode",
       {{"W:memory_protection.supported", "false"},
        {"D:memory_protection.shellcode", R"("detect")"},
        {"D:memory_protection.shellcode_enhanced_pe_parsing", R"("on")"},
        {"D:memory_protection.shellcode_trampoline_detection_v4", "true"},
        {"D:memory_protection.context_manipulation_detection_v2", "true"}},
       "diagnosticShellcode diagnosticTrampolineDetection "
       "diagnosticContextManipulationDetection enabled enhancedPeParsing scanRunningProcesses "
       "checkDebugRegisters",
       kOk},
      {"policy vetoes the diagnostic variants",
       {{"W:memory_protection.mode", R"("detect")"},
        {"W:advanced.memory_protection.memory_scan", "false"},
        {"W:memory_protection.supported", "false"},
        {"D:memory_protection.memory_scan", R"("detect")"},
        {"D:memory_protection.shellcode", R"("detect")"},
        {"D:memory_protection.shellcode_trampoline_detection_v4", "true"},
        {"D:memory_protection.context_manipulation_detection_v2", "true"},
        {"W:advanced.memory_protection.context_manipulation_detection", "false"}},
       "shellcode diagnosticShellcode diagnosticTrampolineDetection enabled "
       "scanRunningProcesses checkDebugRegisters",
       kOk},
      {"global flag keeps normal priority",
       {{"W:memory_protection.mode", R"("detect")"},
        {"G:flags", R"(["other","memory-scan-foreground-priority"])"}},
       "memoryScan shellcode enabled scanRunningProcesses checkDebugRegisters",
       kOk},
      {"policy flag keeps normal priority",
       {{"W:memory_protection.mode", R"("detect")"},
        {"W:advanced.flags", R"("a,memory_scan_no_background_mode")"}},
       "memoryScan shellcode enabled scanRunningProcesses checkDebugRegisters",
       kOk},
      {"flag texts are matched exactly",
       {{"W:memory_protection.mode", R"("detect")"},
        {"G:flags", R"(["Memory-Scan-Foreground-Priority"])"},
        {"W:advanced.flags", R"("memory_scan_no_background_mode ")"}},
       "memoryScan shellcode enabled scanRunningProcesses backgroundScanPriority "
       "checkDebugRegisters",
       kOk},
      {"debug registers off globally",
       {{"G:events.check_debug_registers", "false"}},
       "scanRunningProcesses",
       kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = ReadSection<PolicyConfig::MemoryProtectionSection>(PolicyJson(c.keys));
    EXPECT_EQ(out.status, kStatusSuccess);
    EXPECT_EQ(Switches(*out.section), c.on);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureMemoryThreat), c.answer);
    EXPECT_EQ(tktest::Answer(out.response, Response::kConfigureDiagnosticMemoryThreat), kDiagOk);
    EXPECT_TRUE(out.Logged(kLogInfo, "Diagnostic memory threat config:"));
  }
}

// "false" is a mode of its own, off, and no unknown value: the policy's
// load answer carries no warning for it; an unknown text still gets one.
TEST(MemoryProtectionSection, FalseIsAKnownModeThatTurnsProtectionOff) {
  const auto off = ReadSection<PolicyConfig::MemoryProtectionSection>(
      PolicyJson({{"W:memory_protection.mode", R"("false")"}}));
  EXPECT_FALSE(off.section->memoryScan);
  EXPECT_FALSE(off.section->shellcode);
  EXPECT_EQ(tktest::Answer(off.response, Response::kConfigureMemoryThreat), kOk);
  EXPECT_EQ(tktest::Answer(off.response, Response::kLoadConfig), "");
  const auto unknown = ReadSection<PolicyConfig::MemoryProtectionSection>(
      PolicyJson({{"W:memory_protection.mode", R"("block")"}}));
  EXPECT_NE(tktest::Answer(unknown.response, Response::kLoadConfig), "");
}

TEST(MemoryProtectionSection, GlobalFlagSkipsPolicyFlags) {
  const auto out = ReadSection<PolicyConfig::MemoryProtectionSection>(
      PolicyJson({{"W:memory_protection.mode", R"("detect")"},
                  {"G:flags", R"(["memory-scan-foreground-priority"])"},
                  {"W:advanced.flags", R"("x")"}}));
  EXPECT_FALSE(out.section->backgroundScanPriority);
  EXPECT_FALSE(out.Logged(kLogDebug, "inputs[0].policy.windows.advanced.flags")) << out.Log();
}

TEST(MemoryProtectionSection, LogsSummary) {
  const auto out = ReadSection<PolicyConfig::MemoryProtectionSection>(
      PolicyJson({{"W:memory_protection.mode", R"("prevent")"}}));
  for (const char* line : {"Memory threat config:", "    Memory scan enabled: true",
                           "    Memory scan prevent: true", "    Shellcode prevent: true",
                           "    Trampoline enabled: false", "    Enhanced PE parsing: false"}) {
    EXPECT_TRUE(out.Logged(kLogInfo, line)) << line;
  }
}

TEST(MemoryProtectionSection, RuleSetNames) {
  EXPECT_EQ(MemoryScanProductionRuleSet, "memoryscan-production");
  EXPECT_EQ(MemoryScanDiagnosticRuleSet, "memoryscan-diagnostic");
}

}  // namespace
