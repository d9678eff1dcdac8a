#include "policy/config_sections.h"

// Reads that consume no keys yet leave the defaults in force: the
// arguments are part of the common reader signature.

std::string PolicyConfig::LoggingSection::Name() const { return "logging"; }

NimboStatus PolicyConfig::LoggingSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                               PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::QaSection::Name() const { return "qa"; }

std::string PolicyConfig::AlertsSection::Name() const { return "alerts"; }

NimboStatus PolicyConfig::AlertsSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                              PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

// "comms" is read in comms_section.cc.

std::string PolicyConfig::AgentCommsSection::Name() const { return "agentComms"; }

NimboStatus PolicyConfig::AgentCommsSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                  PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::KernelSection::Name() const { return "kernel"; }

NimboStatus PolicyConfig::KernelSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                              PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::EventsSection::Name() const { return "events"; }

NimboStatus PolicyConfig::EventsSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                              PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::RollbackSection::Name() const { return "rollback"; }

NimboStatus PolicyConfig::RollbackSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::FileCacheSection::Name() const { return "fileCache"; }

NimboStatus PolicyConfig::FileCacheSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                 PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::FileScoreSection::Name() const { return "fileScore"; }

NimboStatus PolicyConfig::FileScoreSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                 PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::EndUserNotificationSection::Name() const { return "endUserNotification"; }

NimboStatus PolicyConfig::EndUserNotificationSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                           PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::UtilizationLimitsSection::Name() const { return "utilizationLimits"; }

NimboStatus PolicyConfig::UtilizationLimitsSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                         PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::RulesEngineSection::Name() const { return "rulesEngine"; }

NimboStatus PolicyConfig::RulesEngineSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                   PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::HostIsolationSection::Name() const { return "hostIsolation"; }

NimboStatus PolicyConfig::HostIsolationSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                     PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::MemoryProtectionSection::Name() const { return "memoryProtection"; }

NimboStatus PolicyConfig::MemoryProtectionSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                        PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::CredentialProtectionSection::Name() const { return "credentialProtection"; }

NimboStatus PolicyConfig::CredentialProtectionSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                            PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::FirewallAntiTamperSection::Name() const { return "firewallAntiTamper"; }

NimboStatus PolicyConfig::FirewallAntiTamperSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                          PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::DeviceControlSection::Name() const { return "deviceControl"; }

NimboStatus PolicyConfig::DeviceControlSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                     PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::OsIntegrationSection::Name() const { return "osintegration"; }

NimboStatus PolicyConfig::OsIntegrationSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                     PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::RansomwareSection::Name() const { return "ransomware"; }

NimboStatus PolicyConfig::RansomwareSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                  PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::ResponseActionsSection::Name() const { return "responseActions"; }

NimboStatus PolicyConfig::ResponseActionsSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                       PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::MetadataSection::Name() const { return "metadata"; }

NimboStatus PolicyConfig::MetadataSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::CloudServicesSection::Name() const { return "cloudServices"; }

NimboStatus PolicyConfig::CloudServicesSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                     PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}

std::string PolicyConfig::ImpactMonitorSection::Name() const { return "impactMonitor"; }

NimboStatus PolicyConfig::ImpactMonitorSection::Read(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                                     PolicyState&, ArtifactMap&) {
  return kStatusSuccess;
}
