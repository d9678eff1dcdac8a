#include "policy/section_list.h"

#include <iterator>
#include <utility>

#include "core/logging/logging.h"
#include "policy/sections/config_sections.h"

namespace {

template <typename Section>
std::unique_ptr<PolicyConfig::ConfigSection> Create() {
  return std::make_unique<Section>();
}

// The copy rule of a section: a member-wise copy (values copied, shared
// pointers shared). Null when the object is not of the section's class.
template <typename Section>
std::shared_ptr<const PolicyConfig::ConfigSection> Snapshot(
    const PolicyConfig::ConfigSection& object) {
  const auto* section = dynamic_cast<const Section*>(&object);
  if (section == nullptr) {
    return nullptr;
  }
  return std::make_shared<const Section>(*section);
}

struct SectionKind {
  const char* name;
  std::unique_ptr<PolicyConfig::ConfigSection> (*create)();
  std::shared_ptr<const PolicyConfig::ConfigSection> (*snapshot)(
      const PolicyConfig::ConfigSection&);
};

// In creation order.
constexpr SectionKind kSectionKinds[] = {
    {"logging", &Create<PolicyConfig::LoggingSection>, &Snapshot<PolicyConfig::LoggingSection>},
    {"comms", &Create<PolicyConfig::CommsSection>, &Snapshot<PolicyConfig::CommsSection>},
    {"alerts", &Create<PolicyConfig::AlertsSection>, &Snapshot<PolicyConfig::AlertsSection>},
    {"events", &Create<PolicyConfig::EventsSection>, &Snapshot<PolicyConfig::EventsSection>},
    {"qa", &Create<PolicyConfig::QaSection>, &Snapshot<PolicyConfig::QaSection>},
    {"metadata", &Create<PolicyConfig::MetadataSection>, &Snapshot<PolicyConfig::MetadataSection>},
    {"agentComms", &Create<PolicyConfig::AgentCommsSection>,
     &Snapshot<PolicyConfig::AgentCommsSection>},
    {"utilizationLimits", &Create<PolicyConfig::UtilizationLimitsSection>,
     &Snapshot<PolicyConfig::UtilizationLimitsSection>},
    {"kernel", &Create<PolicyConfig::KernelSection>, &Snapshot<PolicyConfig::KernelSection>},
    {"deviceControl", &Create<PolicyConfig::DeviceControlSection>,
     &Snapshot<PolicyConfig::DeviceControlSection>},
    {"ransomware", &Create<PolicyConfig::RansomwareSection>,
     &Snapshot<PolicyConfig::RansomwareSection>},
    {"fileCache", &Create<PolicyConfig::FileCacheSection>,
     &Snapshot<PolicyConfig::FileCacheSection>},
    {"fileScore", &Create<PolicyConfig::FileScoreSection>,
     &Snapshot<PolicyConfig::FileScoreSection>},
    {"endUserNotification", &Create<PolicyConfig::EndUserNotificationSection>,
     &Snapshot<PolicyConfig::EndUserNotificationSection>},
    {"osintegration", &Create<PolicyConfig::OsIntegrationSection>,
     &Snapshot<PolicyConfig::OsIntegrationSection>},
    {"rollback", &Create<PolicyConfig::RollbackSection>, &Snapshot<PolicyConfig::RollbackSection>},
    {"credentialProtection", &Create<PolicyConfig::CredentialProtectionSection>,
     &Snapshot<PolicyConfig::CredentialProtectionSection>},
    {"firewallAntiTamper", &Create<PolicyConfig::FirewallAntiTamperSection>,
     &Snapshot<PolicyConfig::FirewallAntiTamperSection>},
    {"memoryProtection", &Create<PolicyConfig::MemoryProtectionSection>,
     &Snapshot<PolicyConfig::MemoryProtectionSection>},
    {"rulesEngine", &Create<PolicyConfig::RulesEngineSection>,
     &Snapshot<PolicyConfig::RulesEngineSection>},
    {"hostIsolation", &Create<PolicyConfig::HostIsolationSection>,
     &Snapshot<PolicyConfig::HostIsolationSection>},
    {"responseActions", &Create<PolicyConfig::ResponseActionsSection>,
     &Snapshot<PolicyConfig::ResponseActionsSection>},
    {"cloudServices", &Create<PolicyConfig::CloudServicesSection>,
     &Snapshot<PolicyConfig::CloudServicesSection>},
    {"impactMonitor", &Create<PolicyConfig::ImpactMonitorSection>,
     &Snapshot<PolicyConfig::ImpactMonitorSection>},
};
static_assert(std::size(kSectionKinds) == PolicyConfig::kSectionCount);

const SectionKind* FindKind(const std::string& name) {
  for (const SectionKind& kind : kSectionKinds) {
    if (name == kind.name) {
      return &kind;
    }
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& SectionList::CreationOrder() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> names;
    for (const SectionKind& kind : kSectionKinds) {
      names.emplace_back(kind.name);
    }
    return names;
  }();
  return kNames;
}

PolicyConfig::ConfigSection::~ConfigSection() = default;

PolicyConfig::PolicyState::PolicyState() { CreateSections(); }

PolicyConfig::PolicyState::~PolicyState() = default;

void PolicyConfig::PolicyState::CreateSections() {
  std::map<std::string, std::unique_ptr<ConfigSection>> created;
  for (const SectionKind& kind : kSectionKinds) {
    created.emplace(kind.name, kind.create());
  }
  // The map must end with exactly the 24 sections and nothing else.
  if (!sections.empty() || created.size() != kSectionCount) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return;
  }
  sections = std::move(created);
}

void PolicyConfig::PolicyState::Reset() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kExclusive);
  sections.clear();
  policyVersion.clear();
  configurationVersion.clear();
  policyId.clear();
  policyName.clear();
  license.clear();
  licenseUuid.clear();
  clusterUuid.clear();
  clusterName.clear();
  cloud = false;
  serverless = false;
  billable = 0;
  agentConnectionDelay = 0;
  userArtifactManifest = Buffer();
  globalManifest = Artifacts::ManifestConfig(Artifacts::kManifestGlobal);
  userManifest = Artifacts::ManifestConfig(Artifacts::kManifestUser);
  (void)policy.Clear();
  (void)response.Clear();
  parsed = false;
  requireUserArtifacts = true;
  defaultEventFilter = false;
  diagnosticEnabled = true;
  globalTelemetryEnabled = false;
  cloudFeatures.artifactsUpdate.store(false, std::memory_order_release);
  cloudFeatures.malwareLookup.store(false, std::memory_order_release);
  cloudFeatures.reputationLookup.store(false, std::memory_order_release);
  cloudFeatures.sampleCollection.store(false, std::memory_order_release);
  cloudFeatures.stagedArtifactsRollout.store(false, std::memory_order_release);
  CreateSections();
}

NimboStatus PolicyConfig::PolicyState::GetSectionSettings(
    const std::string& name, std::shared_ptr<const ConfigSection>& out) {
  if (name.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  auto found = sections.find(name);
  if (found == sections.end()) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  const SectionKind* kind = FindKind(name);
  std::shared_ptr<const ConfigSection> snapshot;
  if (found->second != nullptr && found->second->Name() == name && kind != nullptr) {
    snapshot = kind->snapshot(*found->second);
  }
  if (snapshot == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  out = std::move(snapshot);
  return kStatusSuccess;
}

bool PolicyConfig::PolicyState::IsParsed() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return parsed;
}

std::string PolicyConfig::PolicyState::GetPolicyId() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return policyId;
}

std::string PolicyConfig::PolicyState::GetPolicyName() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return policyName;
}

std::string PolicyConfig::PolicyState::GetPolicyVersion() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return policyVersion;
}

std::string PolicyConfig::PolicyState::GetConfigurationVersion() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return configurationVersion;
}

bool PolicyConfig::PolicyState::IsCloud() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return cloud;
}

NimboStatus PolicyConfig::PolicyState::GetManifestConfig(uint32_t kind,
                                                         Artifacts::ManifestConfig& out) {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  if (kind == Artifacts::kManifestGlobal) {
    out = globalManifest;
    return kStatusSuccess;
  }
  if (kind == Artifacts::kManifestUser) {
    out = userManifest;
    return kStatusSuccess;
  }
  TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  return kStatusUnexpectedFailure;
}

std::string PolicyConfig::PolicyState::GetGlobalManifestVersion() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return globalManifest.manifestVersion;
}

std::string PolicyConfig::PolicyState::GetGlobalPublicKey() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return globalManifest.publicKey;
}

std::string PolicyConfig::PolicyState::GetGlobalChannel() {
  Mutex::SrwLockGuard guard(lock, Mutex::SrwMode::kShared);
  return globalManifest.channel;
}
