#include "policy/sections/config_sections.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Quorvel::QuorvelMap;

template <typename Section>
std::pair<std::string, std::string> NameOf(const char* expected) {
  Section section;
  return {section.Name(), expected};
}

TEST(ConfigSectionsTest, EveryClassAnswersItsSectionKey) {
  const std::pair<std::string, std::string> rows[] = {
      NameOf<PolicyConfig::LoggingSection>("logging"),
      NameOf<PolicyConfig::QaSection>("qa"),
      NameOf<PolicyConfig::AlertsSection>("alerts"),
      NameOf<PolicyConfig::CommsSection>("comms"),
      NameOf<PolicyConfig::AgentCommsSection>("agentComms"),
      NameOf<PolicyConfig::KernelSection>("kernel"),
      NameOf<PolicyConfig::EventsSection>("events"),
      NameOf<PolicyConfig::RollbackSection>("rollback"),
      NameOf<PolicyConfig::FileCacheSection>("fileCache"),
      NameOf<PolicyConfig::FileScoreSection>("fileScore"),
      NameOf<PolicyConfig::EndUserNotificationSection>("endUserNotification"),
      NameOf<PolicyConfig::UtilizationLimitsSection>("utilizationLimits"),
      NameOf<PolicyConfig::RulesEngineSection>("rulesEngine"),
      NameOf<PolicyConfig::HostIsolationSection>("hostIsolation"),
      NameOf<PolicyConfig::MemoryProtectionSection>("memoryProtection"),
      NameOf<PolicyConfig::CredentialProtectionSection>("credentialProtection"),
      NameOf<PolicyConfig::FirewallAntiTamperSection>("firewallAntiTamper"),
      NameOf<PolicyConfig::DeviceControlSection>("deviceControl"),
      NameOf<PolicyConfig::OsIntegrationSection>("osintegration"),
      NameOf<PolicyConfig::RansomwareSection>("ransomware"),
      NameOf<PolicyConfig::ResponseActionsSection>("responseActions"),
      NameOf<PolicyConfig::MetadataSection>("metadata"),
      NameOf<PolicyConfig::CloudServicesSection>("cloudServices"),
      NameOf<PolicyConfig::ImpactMonitorSection>("impactMonitor"),
  };
  ASSERT_EQ(std::size(rows), PolicyConfig::kSectionCount);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].first, rows[i].second) << "row " << i;
    // Seeding order of the catalogue.
    EXPECT_EQ(rows[i].second, PolicyConfig::SeedingOrder()[i]) << "row " << i;
  }
}

TEST(ConfigSectionsTest, SnapshotOfPlainSectionStaysAfterTheReaderIsGone) {
  auto identity = std::make_shared<QuorvelMap>();
  ASSERT_EQ(identity->SetString("id", "p1"), kStatusSuccess);
  auto reader = std::make_unique<PolicyConfig::FileCacheSection>();
  reader->appliedPolicy = identity;
  auto snapshot = std::make_shared<const PolicyConfig::FileCacheSection>(*reader);
  reader.reset();
  EXPECT_EQ(snapshot->Name(), "fileCache");
  EXPECT_EQ(snapshot->appliedPolicy, identity);
  EXPECT_EQ(identity.use_count(), 2);
}

}  // namespace
