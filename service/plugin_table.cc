// The plugin table. Rows are in the fixed load order; the comments name
// the features whose rows join the table when they are built.
#include "service/plugin_table.h"

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_comms.h"
#include "artifacts/cloud/cloud_lookup.h"
#include "artifacts/cloud/reputation_service.h"
#include "comms/comms_plugin.h"
#include "comms/document_log/document_log.h"
#include "core/logging/logging.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/process_trust.h"
#include "events/plugin/events_plugin.h"
#include "fileinfo/file/file_cache_feature.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "host/containment/device_control/device_control_plugin.h"
#include "host/containment/firewall/firewall_anti_tamper.h"
#include "host/containment/isolation/host_isolation.h"
#include "host/containment/isolation/host_isolation_action.h"
#include "host/containment/notifications/end_user_notification.h"
#include "host/containment/security_center/os_integration.h"
#include "host/impact/impact_monitor.h"
#include "host/limits/utilization_limits.h"
#include "host/metadata/metadata_feature.h"
#include "host/metrics/document_volume_monitor.h"
#include "host/metrics/metrics_document.h"
#include "install/services/service_registration.h"
#include "policy/policy_config.h"
#include "policy/sections/operation/qa_section.h"
#include "protections/credential/credential_protection.h"
#include "protections/credential/lsa_process.h"
#include "protections/filescore/file_score.h"
#include "protections/filescore/file_score_host.h"
#include "protections/filescore/quarantine/quarantine_feature.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_protection.h"
#include "protections/ransomware/ransomware_alert.h"
#include "protections/ransomware/ransomware_plugin.h"
#include "protections/ransomware/verdict_actions.h"
#include "protections/rollback/plugin/rollback_plugin.h"
#include "responseactions/action_response.h"
#include "responseactions/command/execute_run.h"
#include "responseactions/feature_state.h"
#include "responseactions/getfile/quarantine_sample.h"
#include "responseactions/scan/scan_action.h"
#include "rules/alerts/feature/alerts_feature.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/engine/alerts/rule_notification.h"
#include "rules/engine/engine/engine_thread.h"
#include "rules/engine/feature/rules_engine_feature.h"
#include "service/child/execute_child.h"
#include "service/commands/local_commands.h"
#include "service/diagnostics_wiring.h"
#include "service/library_hosts.h"
#include "service/logging/logging_feature.h"
#include "service/protection_hosts.h"
#include "service/service_comms.h"

namespace EndpointCore {
namespace {

// The diagnostics feature runs nothing of its own: its bundle is built on
// request (local command 7, the management agent's diagnostics action),
// through the slots its start fills.
const char* EndpointDiagnosticsName() { return "endpointDiagnostics"; }
NimboStatus EndpointDiagnosticsStart() {
  InstallDiagnostics();
  return kStatusSuccess;
}
void EndpointDiagnosticsStop() { RemoveDiagnostics(); }

// The output counts the alerts it queued into the host's document-volume
// monitor (and, under another manifest type, the staged rollout's alert
// counters).
void RecordAlertVolume(int32_t kind, uint64_t bytes, const std::string& manifest_type) {
  DocumentVolumeMonitor::Instance().RecordDocument(kind, bytes, false, nullptr, false,
                                                   manifest_type);
}
NimboStatus CommsStart() {
  Comms::SetAlertVolumeRecorder(&RecordAlertVolume);
  return Comms::Load();
}

// The metadata feature also answers the local commands "send metadata" and
// the metrics file that `top` reads.
NimboStatus MetadataStart() {
  const NimboStatus status = Metadata::Start();
  if (status != kStatusSuccess) return status;
  LocalCommands::SetFeatureRunning(LocalCommands::Feature::kMetadata, true);
  return kStatusSuccess;
}
void MetadataStop() {
  LocalCommands::SetFeatureRunning(LocalCommands::Feature::kMetadata, false);
  Metadata::Stop();
}
void ImpactMonitorStop() { (void)ImpactMonitor::Stop(); }

// The kernel feature protects the management agent's process: the agent
// link tells it the agent's process id, and the file information tells the
// trusted signers of an image (the names of the signatures whose trust
// text is "trusted"). Its connections and its stop keep the driver image
// copies in the temporary directory in order.
NimboStatus TrustedSignersOfImage(const std::u16string& image_path,
                                  std::vector<std::u16string>& trusted_signers) {
  std::shared_ptr<FileObject> object;
  TK_RETURN_IF_ERROR(FileObjectInMemoryCache::GetFileObject(image_path, object, 0));
  if (object == nullptr) return TK_FAIL(kStatusInvalidFile);
  FileInformation information;
  TK_RETURN_IF_ERROR(object->GetInformation(FileInfoKinds::Signature, information, false));
  if (!information.signature.has_value() || !information.signature->isVerified ||
      information.signature->signatures.empty()) {
    return TK_FAIL(kStatusSignatureCouldNotBeVerified);
  }
  trusted_signers.clear();
  for (const SignatureEntry& entry : information.signature->signatures) {
    if (entry.hasSigner && entry.statusName == kSignatureTrustedStatusName) {
      trusted_signers.push_back(entry.signer.subjectName);
    }
  }
  return kStatusSuccess;
}
void RegisterAgentProcessCallback(const char* name, void (*callback)(uint32_t pid)) {
  AgentComms::RegisterPluginCallback(
      name, [callback](int32_t pid) { callback(static_cast<uint32_t>(pid)); });
}
void UnregisterAgentProcessCallback(const char* name) { AgentComms::UnregisterPlugin(name); }
NimboStatus KernelStart() {
  KernelComms::SetSignerLookup(&TrustedSignersOfImage);
  Highreed::ServiceHooks hooks;
  hooks.registerAgentCallback = &RegisterAgentProcessCallback;
  hooks.unregisterAgentCallback = &UnregisterAgentProcessCallback;
  hooks.maintainTempDriverFiles = &Util::DeleteStaleDriverCopies;
  Highreed::SetServiceHooks(hooks);
  return Highreed::Start();
}

// Host isolation also takes the isolate, unisolate and release actions; the
// host can be isolated from the start (the driver host decides on NFQUEUE).
NimboStatus HostIsolationStart() {
  HostIsolation::MarkSupported();
  const NimboStatus status = HostIsolation::Start();
  if (status != kStatusSuccess) return status;
  HostIsolationResponseAction::Install(&ResponseActionsCommon::SendActionResponse);
  return kStatusSuccess;
}
void HostIsolationStop() {
  HostIsolationResponseAction::Uninstall();
  HostIsolation::Stop();
}

// The OS integration also answers the local antivirus-registration command.
NimboStatus OSIntegrationStart() {
  NimboStatus status = OSIntegration::Start();
  if (status == kStatusSuccess) {
    status = ServiceComms::RegisterHandler(ServiceComms::kCommandAntivirusRegistration,
                                           &OSIntegration::OnAntivirusRequest);
    if (status == kStatusSuccess) {
      TK_LOG(kLogInfo, "Registered antivirus registration (ipc) callback");
      return kStatusSuccess;
    }
  }
  OSIntegration::Stop();
  (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandAntivirusRegistration);
  return TK_FAIL(status);
}
void OSIntegrationStop() {
  OSIntegration::Stop();
  (void)ServiceComms::UnregisterHandler(ServiceComms::kCommandAntivirusRegistration);
}
// Credential protection's protected process is proved once, before the
// feature's first start.
NimboStatus CredentialProtectionStart() {
  (void)CredentialProtection::InitProtectedProcesses();
  return CredentialProtection::Start();
}
// Ransomware protection shows its pop-up through the end-user notifications
// and asks the cloud services about its alerts (asynchronously: a verdict
// never waits for the answer).
NimboStatus RansomwareStart() {
  (void)RansomwareActions::UseHost(std::make_shared<EndpointCore::SystemRansomwareHost>());
  return Ransomware::Start();
}
// Malware protection as the scan action's classifier.
class FileScoreClassifier final : public ResponseActions::Scan::Classifier {
 public:
  bool ExecutableDetectionEnabled() override { return FileScore::DetectionEnabled(); }
  void ScanFileOnDemand(const WString& path) override {
    const NimboStatus scanned = FileScore::ScanFileOnDemand(path);
    if (scanned != kStatusSuccess && scanned != kStatusNotSupported) TK_TRACE_CLEANUP(scanned);
  }
};

// The quarantine store's samples as get-file reads them: the original bytes
// and the SHA-256 (the third of the hashes the store keeps).
class FileScoreQuarantineSamples final : public ResponseActions::GetFile::QuarantineSamples {
 public:
  NimboStatus Extract(const WString& path, const WString& destination, WString& entry_path,
                      std::string& sha256) override {
    std::vector<std::string> hashes;
    const NimboStatus extracted =
        FileScore::ExtractQuarantineSample(path, destination, entry_path, hashes);
    if (extracted == kStatusSuccess && hashes.size() == 3) sha256 = hashes[2];
    return extracted;
  }
};

// Malware protection is the scan action's classifier while it runs, with
// its quarantine store, whose samples get-file reads.
NimboStatus FileScoreStart() {
  (void)FileScore::UseHost(std::make_shared<SystemFileScoreHost>());
  const NimboStatus status = FileScore::Start();
  if (status != kStatusSuccess) return status;
  const NimboStatus quarantine = Quarantine::Start();
  if (quarantine != kStatusSuccess) {
    TK_LOG(kLogWarning, "The quarantine store did not start: %s", NimboStatusToString(quarantine));
  }
  (void)ResponseActions::GetFile::SetQuarantineSamples(
      std::make_shared<FileScoreQuarantineSamples>());
  (void)ResponseActions::Scan::SetClassifier(std::make_shared<FileScoreClassifier>());
  return kStatusSuccess;
}
void FileScoreStop() {
  (void)ResponseActions::Scan::SetClassifier(nullptr);
  (void)ResponseActions::GetFile::SetQuarantineSamples(nullptr);
  Quarantine::Stop();
  FileScore::Stop();
}

// The host metadata's free-space thresholds judge the agent's drive.
class MetadataDiskSpace final : public ResponseActions::DiskSpace {
 public:
  bool IsLow(uint64_t needed_bytes) override { return Metadata::IsFreeDiskSpaceLow(needed_bytes); }
};

// The response actions also answer the local "actions" command: its
// listing and its cancel, which stay usable after the feature's stop.
NimboStatus ResponseActionsStart() {
  // The execute action runs its command through the service's launcher.
  (void)ResponseActions::Execute::SetChildLauncher(std::make_shared<Exec::ExecuteChildLauncher>());
  // The actions judge the agent's drive with the host's free-space check.
  (void)ResponseActions::SetDiskSpace(std::make_shared<MetadataDiskSpace>());
  const NimboStatus status = ResponseActions::Start();
  if (status != kStatusSuccess) return status;
  LocalCommands::SetFeatureRunning(LocalCommands::Feature::kResponseActions, true);
  return kStatusSuccess;
}

// The rules engine also gives the metrics document its queue's figures and
// its rules' evaluation times while it is loaded, and shows its matches to
// the end user through the end-user notifications.
NimboStatus RulesEngineStart() {
  (void)MetadataThread::UseRulesEngineFigures(std::make_shared<ServiceRulesEngineFigures>());
  (void)RulesEngine::UseRuleNotifier(std::make_shared<SystemRuleNotifier>());
  return RulesEngine::PluginStart();
}
void RulesEngineStop() {
  RulesEngine::PluginStop();
  (void)RulesEngine::UseRuleNotifier(nullptr);
  (void)MetadataThread::UseRulesEngineFigures(nullptr);
}

// Memory protection shows its memory threats (signatures found by a scan,
// shellcode threads) to the end user through the end-user notifications.
NimboStatus MemoryProtectionStart() {
  (void)MemoryProtection::UseHost(std::make_shared<SystemMemoryHost>());
  return MemoryProtection::Start();
}

void CloudServicesStop() { (void)CloudServices::Stop(); }

}  // namespace

const std::vector<Plugin>& CorePlugins() {
  static const std::vector<Plugin> table = {
      {&Logging::PluginName, &Logging::Start, &Logging::Stop, nullptr},                 // 1
      {&DocumentLogging::PluginName, &DocumentLogging::Load, &DocumentLogging::Unload,  // 2
       nullptr},
      {&Comms::PluginName, &CommsStart, &Comms::Unload, nullptr},                // 3
      {&Policy::PluginName, &Policy::Start, &Policy::Stop, nullptr},             // 4
      {&Metadata::GetName, &MetadataStart, &MetadataStop, nullptr},              // 5
      {&QA::Name, &QA::Start, &QA::Stop, nullptr},                               // 6
      {&RulesEngine::PluginName, &RulesEngineStart, &RulesEngineStop, nullptr},  // 7
      {&Events::PluginName, &Events::Start, &Events::Stop, nullptr},             // 8
      {&Alerts::PluginName, &Alerts::Start, &Alerts::Stop, nullptr},             // 9
      {&EndUserNotification::Name, &EndUserNotification::Start, &EndUserNotification::Stop,
       nullptr},                                                               // 10
      {&FileScore::Name, &FileScoreStart, &FileScoreStop, nullptr},            // 11
      {&FileCache::PluginName, &FileCache::Start, &FileCache::Stop, nullptr},  // 12
      {&MemoryProtection::GetSectionName, &MemoryProtectionStart, &MemoryProtection::Stop,
       &MemoryProtection::PreShutdown},                                          // 13
      {&HostIsolation::Name, &HostIsolationStart, &HostIsolationStop, nullptr},  // 14
      {&EndpointDiagnosticsName, &EndpointDiagnosticsStart, &EndpointDiagnosticsStop,
       nullptr},                                                                         // 15
      {&Highreed::PluginName, &KernelStart, &Highreed::Stop, &Highreed::PreShutdown},    // 16
      {&Rollback::Name, &Rollback::Start, &Rollback::ShutDown, &Rollback::PreShutdown},  // 17
      {&OSIntegration::Name, &OSIntegrationStart, &OSIntegrationStop, nullptr},          // 18
      {&CredentialProtection::GetSectionName, &CredentialProtectionStart,                // 19
       &CredentialProtection::Stop, nullptr},
      {&FirewallAntiTamper::PluginName, &FirewallAntiTamper::Start, &FirewallAntiTamper::Stop,
       nullptr},                                                                           // 20
      {&Ransomware::Name, &RansomwareStart, &Ransomware::Stop, &Ransomware::PreShutdown},  // 21
      {&DeviceControl::PluginName, &DeviceControl::Start, &DeviceControl::Stop, nullptr},  // 22
      {&UtilizationLimits::Name, &UtilizationLimits::Start, &UtilizationLimits::Stop,
       nullptr},                                                                   // 23
      {&CloudServices::Name, &CloudServices::Start, &CloudServicesStop, nullptr},  // 24
      {&ImpactMonitor::Name, &ImpactMonitor::Start, &ImpactMonitorStop, nullptr},  // 25
  };
  return table;
}

const std::vector<Plugin>& LatePlugins() {
  static const std::vector<Plugin> table = {
      {&ResponseActions::PluginName, &ResponseActionsStart, &ResponseActions::Stop,  // 26
       nullptr},
      {&ServiceComms::PluginName, &ServiceComms::PluginStart, &ServiceComms::PluginStop,
       nullptr},                                                                        // 27
      {&AgentComms::PluginName, &AgentComms::Start, &AgentComms::PluginStop, nullptr},  // 28
  };
  return table;
}

}  // namespace EndpointCore
