#include "protections/memory/memory_protection.h"

#include "core/logging/logging.h"
#include "events/plugin/event_callbacks.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/thread_monitor/thread_monitor.h"

namespace MemoryProtection {
namespace {

constexpr const char* kSectionName = "memoryProtection";

void StopAll() {
  MemoryScan::Stop();
  ThreadMonitor::Stop();
}

void Summarise(PolicyResponse& response, Response::Action action, ScanSwitches scan,
               ShellcodeSwitches shellcode, bool enhanced_pe_parsing) {
  if (Response::GetActionStatus(response, action) != "success") return;
  Response::SetActionResult(response, action,
                            DescribeConfiguration(scan, shellcode, enhanced_pe_parsing),
                            Response::kActionSuccess);
}

}  // namespace

const char* GetSectionName() { return kSectionName; }

NimboStatus Start() {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  NimboStatus status = policy.KeepConfigCallback(kSectionName, &Configure);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", kSectionName,
           static_cast<int>(status));
    return status;
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", kSectionName);
  status = MemoryScan::Start();
  if (status == kStatusSuccess) status = ThreadMonitor::Start();
  if (status != kStatusSuccess) {
    StopAll();
    return status;
  }
  return kStatusSuccess;
}

void Stop() { StopAll(); }

void PreShutdown() {
  if (MemoryScan::IsSubscribed()) {
    const NimboStatus status = Events::Callbacks::Unregister(MemoryScan::kSubscriberName);
    if (status != kStatusSuccess) {
      TK_LOG(kLogWarning, "Error while deregistering for events: %s", NimboStatusToString(status));
    }
  }
  MemoryScan::ClearSubscribed();
}

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  const auto* section = dynamic_cast<const PolicyConfig::MemoryProtectionSection*>(settings.get());
  if (section == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusSuccess;
  }
  {
    Mutex::LockGuard guard(MemoryScan::SettingsLock());
    MemoryScan::Settings& scan = MemoryScan::GetSettings();
    const bool was_scanning = scan.productionEnabled || scan.diagnosticEnabled;
    scan.diagnosticEnabled = section->diagnosticMemoryScan;
    scan.configured = true;
    scan.productionEnabled = section->memoryScan;
    scan.productionPrevent = section->memoryScanPrevent;
    scan.collectSamples = section->memoryScanCollectSample;
    scan.scanOnNetworkEvent = section->scanOnNetworkEvent;
    scan.scanOnApiEvent = section->scanOnApiEvent;
    scan.scanOnImageLoadEvent = section->scanOnImageLoadEvent;
    scan.backgroundScan = section->backgroundScanPriority;
    // The endpoint map: the applied-policy document ("policy.applied.*"),
    // copied so that alerts never share the policy's document.
    scan.configObject = nullptr;
    if (section->appliedPolicy != nullptr) {
      auto copy = std::make_shared<Quorvel::QuorvelMap>();
      if (copy->CopyFrom(*section->appliedPolicy) == kStatusSuccess) {
        scan.configObject = std::move(copy);
      }
    }
    const bool was_running = scan.scanRunningProcesses;
    scan.scanRunningProcesses = section->scanRunningProcesses;
    const bool scanning = scan.productionEnabled || scan.diagnosticEnabled;
    if (!scan.scanRunningProcesses || !scanning) {
      MemoryScan::CancelSeeding(scan);
    } else if (!was_scanning || !was_running) {
      MemoryScan::RequestSeeding(scan);
    }
  }
  {
    const NimboStatus status = ThreadMonitor::Configure(settings, artifacts, response);
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  Summarise(response, Response::kConfigureMemoryThreat,
            {section->memoryScan, section->memoryScanPrevent},
            {section->shellcode, section->shellcodePrevent, section->shellcodeCollectSample,
             section->trampolineDetection},
            section->enhancedPeParsing);
  Summarise(response, Response::kConfigureDiagnosticMemoryThreat,
            {section->diagnosticMemoryScan, section->diagnosticMemoryScanPrevent},
            {section->diagnosticShellcode, false, false, section->diagnosticTrampolineDetection},
            section->enhancedPeParsing);
  return kStatusSuccess;
}

std::string DescribeConfiguration(ScanSwitches scan, ShellcodeSwitches shellcode,
                                  bool enhanced_pe_parsing) {
  if (!scan.on && !shellcode.on) return "Successfully disabled memory threat protection";
  std::string text = "Successfully enabled memory threat";
  text += scan.prevent || shellcode.prevent ? " prevention" : " detection";
  text += " with memory scanning";
  text += scan.on ? " enabled" : " disabled";
  text += " and shellcode protection";
  if (!shellcode.on) return text + " disabled";
  text += " enabled";
  if (shellcode.trampolineMonitoring || enhanced_pe_parsing) {
    text += " including";
    if (enhanced_pe_parsing) text += " enhanced PE parsing";
    if (enhanced_pe_parsing && shellcode.trampolineMonitoring) text += " and";
    if (shellcode.trampolineMonitoring) text += " trampoline monitoring";
  }
  return text;
}

}  // namespace MemoryProtection
