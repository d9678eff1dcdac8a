#include "policy/sections/config_sections.h"

// Reads that consume no keys yet leave the defaults in force: the
// arguments are part of the common reader signature.

// "logging" is read in logging_section.cc.

std::string PolicyConfig::QaSection::Name() const { return "qa"; }

// "alerts" is read in alerts_section.cc.

// "comms" is read in comms_section.cc.

std::string PolicyConfig::AgentCommsSection::Name() const { return "agentComms"; }

// "agentComms" is read in agent_comms_section.cc.

// "kernel" is read in kernel_section.cc.

// "events" is read in events_section.cc.

// "rollback" is read in rollback_section.cc.

// "fileCache" is read in file_cache_section.cc.

// "fileScore" is read in file_score_section.cc.

// "endUserNotification" is read in end_user_notification_section.cc.

std::string PolicyConfig::UtilizationLimitsSection::Name() const { return "utilizationLimits"; }

// "utilizationLimits" is read in utilization_limits_section.cc.

std::string PolicyConfig::RulesEngineSection::Name() const { return "rulesEngine"; }

// "rulesEngine" is read in rules_engine_section.cc.

// "hostIsolation" is read in host_isolation_section.cc.

std::string PolicyConfig::MemoryProtectionSection::Name() const { return "memoryProtection"; }

// "memoryProtection" is read in memory_protection_section.cc.

// "credentialProtection" is read in credential_protection_section.cc.

// "firewallAntiTamper" is read in firewall_anti_tamper_section.cc.

// "deviceControl" is read in device_control_section.cc.

std::string PolicyConfig::OsIntegrationSection::Name() const { return "osintegration"; }

// "osintegration" is read in os_integration_section.cc.

std::string PolicyConfig::RansomwareSection::Name() const { return "ransomware"; }

// "ransomware" is read in ransomware_section.cc.

std::string PolicyConfig::ResponseActionsSection::Name() const { return "responseActions"; }

// "responseActions" is read in response_actions_section.cc.

std::string PolicyConfig::MetadataSection::Name() const { return "metadata"; }

// "metadata" is read in metadata_section.cc.

// "cloudServices" is read in cloud_services_section.cc.

// "impactMonitor" is read in impact_monitor_section.cc.
