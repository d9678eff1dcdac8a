// The configuration-section classes: one class per section of the policy,
// derived from PolicyConfig::ConfigSection. An object is both the reader of
// its section and the record of its settings: Read fills the object's own
// members from the policy document, and the feature that registered the
// section's apply callback receives an immutable member-wise copy of the
// whole object (PolicyState::GetSectionSettings).
//
// The classes are listed in seeding order. Each class's settings members and
// the keys its Read consumes belong to its section's reader; a class whose
// reader has not landed yet carries no settings of its own, and its Read
// consumes nothing and answers nothing, so the feature receives the
// section's defaults. Name is fixed per class and does not depend on the
// object's state.
//
// Objects are created by PolicyState::CreateSections before every parse and
// never re-used for a second parse. Thread-safety: an object is read on the
// applying thread under the parsed state's exclusive lock; snapshots are
// immutable and may be read from any thread.
#pragma once

#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "policy/policy_config.h"
#include "policy/sections/detection/alerts_settings.h"
#include "policy/sections/detection/events_settings.h"
#include "policy/sections/detection/kernel_settings.h"
#include "policy/sections/detection/rules_engine_settings.h"
#include "policy/sections/operation/cloud_services_settings.h"
#include "policy/sections/operation/comms_settings.h"
#include "policy/sections/operation/end_user_notification_settings.h"
#include "policy/sections/operation/logging_settings.h"
#include "policy/sections/protection/file_score_settings.h"
#include "policy/sections/protection/host_isolation_settings.h"
#include "policy/sections/protection/ransomware_settings.h"
#include "policy/sections/protection/rollback_settings.h"
#include "policy/settings/management_server_settings.h"

// "logging": applied by the logging feature (logging_section.cc). Read fills
// the handler levels from the agent's log level and the advanced per-handler
// keys (a level "false" or "off" leaves the handler out) and always answers
// configure_logging with success.
class PolicyConfig::LoggingSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // Handler name -> level name as written in the policy (not checked here).
  PolicyLogging::HandlerLevels handlerLevels;
};

// "qa": applied by the QA test-hook feature (qa_section.h). Read keeps the
// raw texts of the "advanced.qa." keys present in the policy, and the proxy
// lookup lists of "advanced.qa.proxy_lookup_override"; it answers nothing.
// values["cred"] is the test credential: never logged, wiped with the record.
class PolicyConfig::QaSection final : public PolicyConfig::ConfigSection {
 public:
  QaSection() = default;
  QaSection(const QaSection& other) = default;
  QaSection& operator=(const QaSection& other) = delete;
  ~QaSection() override;

  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // Short key (without "advanced.qa.") -> text; only keys present.
  std::map<std::string, std::string> values;
  // Proxy configuration type name -> ordered proxy source names.
  std::map<std::string, std::vector<std::string>> proxyLookupOverride;
};

// "alerts": applied by the alerts feature. The settings are the members of
// PolicyAlerts::AlertsSettings (policy/sections/detection/alerts_settings.h).
class PolicyConfig::AlertsSection final : public PolicyConfig::ConfigSection,
                                          public PolicyAlerts::AlertsSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "comms": applied by the output pipeline. The settings are the members of
// PolicyComms::CommsSettings (policy/sections/operation/comms_settings.h).
class PolicyConfig::CommsSection final : public PolicyConfig::ConfigSection,
                                         public PolicyComms::CommsSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "agentComms": applied by the management agent link, which publishes the
// values for its orphaned-endpoint logic (agent_comms_section.cc).
class PolicyConfig::AgentCommsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // Failed agent contacts after which the endpoint counts as orphaned.
  uint32_t failureCountThreshold = 40;
  // The same soon after the agent started; never above failureCountThreshold.
  uint32_t failureCountAfterAgentStartThreshold = 20;
  // An orphaned endpoint tries to start its management agent again.
  bool orphanedRemediation = false;
};

// "kernel": applied by the driver link. The settings are the members of
// PolicyKernel::KernelSettings (policy/sections/detection/kernel_settings.h).
class PolicyConfig::KernelSection final : public PolicyConfig::ConfigSection,
                                          public PolicyKernel::KernelSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "events": applied by the events feature. The settings are the members of
// PolicyEvents::EventsSettings (policy/sections/detection/events_settings.h).
class PolicyConfig::EventsSection final : public PolicyConfig::ConfigSection,
                                          public PolicyEvents::EventsSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "rollback": applied by the rollback feature (rollback_section.cc). Each
// mode is switched on only when a protection of that mode needs it, judged
// from the "ransomware", "memoryProtection", "rulesEngine" and "fileScore"
// readers of the same parse (read before this one). Read always answers
// configure_diagnostic_rollback and configure_rollback with success, the
// message telling "on" or "off". Copies share the filter maps.
class PolicyConfig::RollbackSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  Rollback::RollbackConfig diagnostic;
  Rollback::RollbackConfig production;
  // Either mode is on (never cleared by a read).
  bool anyModeEnabled = false;
};

// "fileCache": applied by the file information feature (file_cache_section.cc).
// Read answers nothing in the policy response.
class PolicyConfig::FileCacheSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // Capacity of the file-object cache; 1 to 10000 after a read.
  uint32_t maxFileObjects = 5000;
};

// "fileScore": applied by malware protection. The settings are the members
// of PolicyMalware::FileScoreSettings (policy/sections/protection/file_score_settings.h).
class PolicyConfig::FileScoreSection final : public PolicyConfig::ConfigSection,
                                             public PolicyMalware::FileScoreSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "endUserNotification": applied by the end-user notification feature
// (end_user_notification_section.cc). One popup record per alert kind (each
// enabled with an empty message template until the policy says otherwise)
// and the notification image path. Read always answers
// configure_user_notification with success.
class PolicyConfig::EndUserNotificationSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  PopupSettings malwarePopup;
  PopupSettings behaviorProtectionPopup;
  PopupSettings memoryProtectionPopup;
  PopupSettings ransomwarePopup;
  // The resources directory joined with the image file name; set by Read.
  WString imagePath;
  PopupSettings deviceControlPopup;
};

// "utilizationLimits": applied by the utilization limits of the service
// (utilization_limits_section.cc).
class PolicyConfig::UtilizationLimitsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // CPU rate limit of the agent's job object, 1 to 100 percent.
  uint32_t cpuLimitPercent = 100;
  // Check Authenticode certificate chains without network lookups.
  bool avoidAuthenticodeNetworkLookups = false;
  // Working-set maximum in MB: 0 for no limit, otherwise at least 50.
  uint64_t residentMemoryTargetMb = 0;
};

// "rulesEngine": applied by behaviour protection (the rules engine), which
// loads the production and the diagnostic rules by their modes and publishes
// the reputation and sample-collection switches (rules_engine_section.cc).
// reputationAuth is a credential: never logged, wiped with the record.
class PolicyConfig::RulesEngineSection final : public PolicyConfig::ConfigSection {
 public:
  RulesEngineSection() = default;
  RulesEngineSection(const RulesEngineSection& other) = default;
  RulesEngineSection& operator=(const RulesEngineSection& other) = delete;
  ~RulesEngineSection() override;

  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // Off or detect only.
  BehaviorProtectionMode diagnosticMode = kBehaviorProtectionOff;
  BehaviorProtectionMode productionMode = kBehaviorProtectionOff;
  // Either mode is not off.
  bool enabled = false;
  // Enrich alerts through the reputation service.
  bool reputationService = false;
  // Samples may be collected (only under cloud policies).
  bool sampleCollection = false;
  std::string reputationUrl;
  std::string reputationAuth;
  // Alert fields stripped before a reputation lookup.
  std::vector<std::string> strippedFields;
};

// "hostIsolation": applied by host isolation. The settings are the members
// of PolicyHostIsolation::HostIsolationSettings
// (policy/sections/protection/host_isolation_settings.h).
class PolicyConfig::HostIsolationSection final : public PolicyConfig::ConfigSection,
                                                 public PolicyHostIsolation::HostIsolationSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "memoryProtection": applied by memory protection; the memory scanner takes
// the scan switches, the thread and shellcode monitor the shellcode ones
// (memory_protection_section.cc, memory_protection_settings.h).
class PolicyConfig::MemoryProtectionSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  bool memoryScan = false;
  bool memoryScanPrevent = false;
  bool memoryScanCollectSample = false;
  bool diagnosticMemoryScan = false;
  // Never set: diagnostic scans only detect.
  bool diagnosticMemoryScanPrevent = false;
  bool shellcode = false;
  bool shellcodePrevent = false;
  bool shellcodeCollectSample = false;
  bool trampolineDetection = false;
  bool contextManipulationDetection = false;
  bool diagnosticShellcode = false;
  bool diagnosticTrampolineDetection = false;
  bool diagnosticContextManipulationDetection = false;
  // Any of memoryScan, diagnosticMemoryScan, shellcode, diagnosticShellcode.
  bool enabled = false;
  // One switch for production and diagnostic shellcode analysis.
  bool enhancedPeParsing = false;
  // Scan triggers.
  bool scanOnNetworkEvent = false;
  bool scanRunningProcesses = true;
  bool scanOnApiEvent = false;
  bool scanOnImageLoadEvent = false;
  // The scanning thread enters background processing mode while it scans.
  bool backgroundScanPriority = false;
  // Thread monitoring checks debug registers.
  bool checkDebugRegisters = true;
};

// "credentialProtection": applied by credential protection
// (credential_protection_section.cc). Read always answers
// configure_credential_hardening with success.
class PolicyConfig::CredentialProtectionSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // "attack_surface_reduction.credential_hardening.enabled"; false when absent.
  bool credentialHardeningEnabled = false;
};

// "firewallAntiTamper": applied by firewall anti-tamper
// (firewall_anti_tamper_section.cc). The feature can only be on while the
// agent's service is anti-malware protected and tamper protection is
// pending; Read answers nothing in the policy response.
class PolicyConfig::FirewallAntiTamperSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  bool enabled = false;
  // true: mode "prevent"; false: mode "detect".
  bool preventMode = false;
};

// "deviceControl": applied by device control (device_control_section.cc).
// Read sets at most one of the four USB storage mode flags (exactly one when
// "device_control.usb_storage" names a known mode), the enabled switch and
// the advanced filter-images switch; it answers configure_device_control,
// or load_config with a failure for an unknown mode (then enabled is false).
// Every member is a plain value.
class PolicyConfig::DeviceControlSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  bool enabled = false;
  bool auditMode = false;         // "audit": accesses are only audited
  bool blockExecuteMode = false;  // "no_execute": execution is blocked
  bool readOnlyMode = false;      // "read_only": writes are blocked
  bool blockMode = false;         // "deny_all": every access is blocked
  // Disk and optical images stay outside device control; kept across reads.
  bool filterImages = true;
};

// "osintegration": applied by the operating-system security integration,
// which registers or unregisters the agent as the host's antivirus product
// (os_integration_section.cc).
class PolicyConfig::OsIntegrationSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  bool antivirusRegistration = false;
};

// "ransomware": applied by ransomware protection (ransomware_settings.h).
class PolicyConfig::RansomwareSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  // The production or the diagnostic mode is not "off".
  bool enabled = false;
  PolicyRansomware::RansomwareConfig diagnostic;
  PolicyRansomware::RansomwareConfig production;
};

// "responseActions": applied by response actions: the management server's
// file API for uploads and downloads, the action time-out, concurrency and
// queue limits and the get-file collection limits
// (response_actions_section.cc). The management server's API key stays in
// maristo, never logged.
class PolicyConfig::ResponseActionsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  PolicyMaristoConfig::MaristoConfig maristo;
  uint64_t actionTimeoutSeconds = 1814400;
  uint32_t getFileMaxParallelUploads = 1;
  uint32_t uploadMaxParallelDownloads = 1;
  uint32_t runscriptMaxParallelDownloads = 1;
  uint32_t getFileUploadStreamsCount = 1;
  uint32_t uploadDownloadStreamsCount = 1;
  uint32_t runscriptDownloadStreamsCount = 1;
  bool uploadDoNotUseHttpRangesV1 = false;
  bool runscriptDoNotUseHttpRangesV1 = false;
  uint32_t getFileMaxPendingActions = 10;
  uint32_t executeMaxPendingActions = 10;
  uint32_t memorydumpMaxPendingActions = 10;
  uint32_t uploadMaxPendingActions = 10;
  uint32_t runscriptMaxPendingActions = 10;
  uint32_t scanMaxPendingActions = 10;
  uint64_t getFileFileCountLimit = 10000;
  uint64_t getFileTotalBytesLimit = 21474836480ull;
  uint32_t getFileDepthLimit = 32;
};

// "metadata": applied by host metadata, which keeps the free-disk-space
// limits and, when serverless, runs the heartbeat (metadata_section.cc).
class PolicyConfig::MetadataSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  bool serverless = false;
  // At least 60.
  uint32_t heartbeatIntervalSeconds = 1200;
  uint32_t freeDiskSpaceGb = 0;
  uint32_t freeDiskSpacePercent = 0;
};

// "cloudServices": applied by cloud services. The settings are the members
// of PolicyCloudServices::CloudServicesSettings
// (policy/sections/operation/cloud_services_settings.h); the record wipes its credentials.
class PolicyConfig::CloudServicesSection final : public PolicyConfig::ConfigSection,
                                                 public PolicyCloudServices::CloudServicesSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "impactMonitor": applied by the impact monitor (impact_monitor_section.cc):
// the windows and counts of its noisy-process tracking. After a read the
// tracking window is never shorter than the reporting window. Read answers
// nothing in the policy response.
class PolicyConfig::ImpactMonitorSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;

  uint32_t reportWindowSeconds = 43200;
  uint32_t maxNoisyProcessCount = 10;
  uint32_t minimumEventCount = 100;
  uint32_t maxTrackedProcessAgeSeconds = 86400;
  uint32_t maxTrackedProcessCount = 1000;
};
