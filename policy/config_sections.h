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
#include "document/quorvel_map.h"
#include "policy/comms_settings.h"
#include "policy/policy_config.h"

// "logging": applied by the logging feature.
class PolicyConfig::LoggingSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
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

// "alerts": applied by the alerts feature.
class PolicyConfig::AlertsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "comms": applied by the output pipeline. The settings are the members of
// PolicyComms::CommsSettings (policy/comms_settings.h).
class PolicyConfig::CommsSection final : public PolicyConfig::ConfigSection,
                                         public PolicyComms::CommsSettings {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "agentComms": applied by the management agent link.
class PolicyConfig::AgentCommsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "kernel": applied by the driver link.
class PolicyConfig::KernelSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "events": applied by the events feature.
class PolicyConfig::EventsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "rollback": applied by the rollback feature.
class PolicyConfig::RollbackSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "fileCache": applied by the file information feature.
class PolicyConfig::FileCacheSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "fileScore": applied by malware protection.
class PolicyConfig::FileScoreSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "endUserNotification": applied by the end-user notification feature.
class PolicyConfig::EndUserNotificationSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "utilizationLimits": applied by the utilization limits of the service.
class PolicyConfig::UtilizationLimitsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "rulesEngine": applied by behaviour protection (the rules engine).
class PolicyConfig::RulesEngineSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "hostIsolation": applied by host isolation.
class PolicyConfig::HostIsolationSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "memoryProtection": applied by memory protection.
class PolicyConfig::MemoryProtectionSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "credentialProtection": applied by credential protection.
class PolicyConfig::CredentialProtectionSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "firewallAntiTamper": applied by firewall anti-tamper.
class PolicyConfig::FirewallAntiTamperSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "deviceControl": applied by device control.
class PolicyConfig::DeviceControlSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "osintegration": applied by the operating-system security integration.
class PolicyConfig::OsIntegrationSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "ransomware": applied by ransomware protection.
class PolicyConfig::RansomwareSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "responseActions": applied by response actions.
class PolicyConfig::ResponseActionsSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "metadata": applied by host metadata.
class PolicyConfig::MetadataSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "cloudServices": applied by cloud services.
class PolicyConfig::CloudServicesSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};

// "impactMonitor": applied by the impact monitor.
class PolicyConfig::ImpactMonitorSection final : public PolicyConfig::ConfigSection {
 public:
  std::string Name() const override;
  NimboStatus Read(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   PolicyState& state, ArtifactMap& artifacts) override;
};
