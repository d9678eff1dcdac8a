// The "firewallAntiTamper" plugin against the filtering engine's emulation:
// a block rule for the agent running as LocalSystem is deleted under
// "prevent" (one tamper event, outcome "failure") and a second drop of it
// within a second is ignored without an error; under "detect" the rule
// stays (outcome "success") and later drops are reported again; a drop of
// an ordinary user's copy is only logged; drops without the required header
// fields are ignored; without the management agent only the agent is
// watched; disabling closes the engine.
#include <gtest/gtest.h>

#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "host/containment/firewall/firewall_anti_tamper.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

using namespace FirewallAntiTamper;

constexpr char16_t kAgent[] = u"C:\\Program Files\\Tarnvik\\Vodazere\\tarnvik-endpoint.exe";
constexpr char16_t kManagement[] = u"C:\\Program Files\\Tarnvik\\Agent\\tarnvik-agent.exe";

std::vector<uint8_t> AppIdOf(const char16_t* path) {
  winemu::FWP_BYTE_BLOB* blob = nullptr;
  EXPECT_EQ(winemu::FwpmGetAppIdFromFileName0(path, &blob), winemu::ERROR_SUCCESS);
  std::vector<uint8_t> id(blob->data, blob->data + blob->size);
  void* memory = blob;
  winemu::FwpmFreeMemory0(&memory);
  return id;
}

class FirewallPluginTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    winemu::ResetFilteringEngineForTesting();
    FirewallAntiTamper::TEST_Reset();
    SetWatchedExecutablesForTesting({kAgent, kManagement});
    Callbacks()->Append(&Record);
    Events().clear();
  }
  void TearDown() override {
    Callbacks()->RemoveFirst(&Record);
    FirewallAntiTamper::TEST_Reset();
    winemu::ResetFilteringEngineForTesting();
    SandboxFixture::TearDown();
  }
  static std::vector<std::shared_ptr<Event>>& Events() {
    static std::vector<std::shared_ptr<Event>> events;
    return events;
  }
  static NimboStatus Record(const std::shared_ptr<Event>& event) {
    Events().push_back(event);
    return kStatusSuccess;
  }
  static std::string Apply(bool enabled, bool prevent) {
    auto section = std::make_shared<PolicyConfig::FirewallAntiTamperSection>();
    section->enabled = enabled;
    section->preventMode = prevent;
    PolicyConfig::ArtifactMap artifacts;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(OnConfiguration(section, artifacts, response), kStatusSuccess);
    return Response::GetActionStatus(response, Response::kConfigureFirewallAntiTamper);
  }
  static winemu::FWPM_NET_EVENT2 Drop(uint64_t filter, const char* sid,
                                      const char16_t* path = kAgent) {
    winemu::FWPM_NET_EVENT2 event;
    event.type = winemu::FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
    event.filterId = filter;
    event.header.flags = 0x164;
    event.header.ipVersion = winemu::FWP_IP_VERSION_V4;
    event.header.remoteAddrV4 = 0xCB007109;  // 203.0.113.9
    event.header.appId = AppIdOf(path);
    event.header.userSid = sid;
    return event;
  }
  static std::string Outcome(size_t i) {
    return static_cast<ApiEvent*>(Events()[i].get())->GetEventOutcome();
  }
};

TEST_F(FirewallPluginTest, UnderPreventTheRuleIsDeletedOnceAndAnEchoIsIgnored) {
  winemu::ScopedManualClock clock;  // the echo comes within the second
  ASSERT_EQ(Apply(true, true), "success");
  ASSERT_TRUE(MonitoringForTesting());
  EXPECT_EQ(winemu::SubscriptionCountForTesting(), 1u) << "no management agent installed here";
  const uint64_t rule = winemu::AddBlockFilterForTesting(u"Block agent", kAgent);
  tktest::LogCapture capture;
  EXPECT_EQ(winemu::DeliverClassifyDrop(Drop(rule, "S-1-5-18")), 1u);
  EXPECT_FALSE(winemu::FilterExistsForTesting(rule)) << "prevent deletes the rule";
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Outcome(0), "failure");
  EXPECT_EQ(static_cast<ApiEvent*>(Events()[0].get())->GetApiSummary(),
            "INetFwRules::Add( " + std::to_string(rule) + ", tarnvik-endpoint.exe, 203.0.113.9 )");
  // The packets still in flight when the rule went.
  EXPECT_EQ(HandleDrop(Drop(rule, "S-1-5-18")), kStatusTheMessageIsIgnored);
  EXPECT_EQ(Events().size(), 1u);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("Failed to locate filter"), std::string::npos) << line.text;
  }
  // Later than a second it is an error of its own.
  clock->Advance(1001);
  tktest::LogCapture later;
  EXPECT_EQ(HandleDrop(Drop(rule, "S-1-5-18")), kStatusTheMessageIsIgnored);
  bool logged = false;
  for (const auto& line : later.lines()) {
    logged = logged || line.text.find("Failed to locate filter") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(FirewallPluginTest, UnderDetectTheRuleStaysAndEveryDropIsReported) {
  ASSERT_EQ(Apply(true, false), "success");
  const uint64_t rule = winemu::AddBlockFilterForTesting(u"Block agent", kAgent);
  EXPECT_EQ(HandleDrop(Drop(rule, "S-1-5-18")), kStatusSuccess);
  EXPECT_EQ(HandleDrop(Drop(rule, "S-1-5-18")), kStatusSuccess);
  EXPECT_TRUE(winemu::FilterExistsForTesting(rule));
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Outcome(0), "success");
  EXPECT_EQ(Outcome(1), "success");
}

TEST_F(FirewallPluginTest, OrdinaryUsersAndIncompleteDropsChangeNothing) {
  ASSERT_EQ(Apply(true, true), "success");
  const uint64_t rule = winemu::AddBlockFilterForTesting(u"Block agent", kAgent);
  EXPECT_EQ(HandleDrop(Drop(rule, "S-1-5-21-1-2-3-1001")), kStatusTheMessageIsIgnored);
  winemu::FWPM_NET_EVENT2 no_user = Drop(rule, "S-1-5-18");
  no_user.header.flags &= ~winemu::FWPM_NET_EVENT_FLAG_USER_ID_SET;
  EXPECT_EQ(HandleDrop(no_user), kStatusTheMessageIsIgnored);
  winemu::FWPM_NET_EVENT2 no_version = Drop(rule, "S-1-5-18");
  no_version.header.flags &= ~winemu::FWPM_NET_EVENT_FLAG_IP_VERSION_SET;
  EXPECT_EQ(HandleDrop(no_version), kStatusTheMessageIsIgnored);
  EXPECT_TRUE(winemu::FilterExistsForTesting(rule));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(ExecutableNameFromAppId({1, 2, 3}), u"unknown");
}

TEST_F(FirewallPluginTest, DisablingClosesTheEngineAndAFailedOpenWarns) {
  ASSERT_EQ(Apply(true, true), "success");
  ASSERT_TRUE(MonitoringForTesting());
  ASSERT_EQ(Apply(false, true), "success");
  EXPECT_FALSE(MonitoringForTesting());
  EXPECT_EQ(winemu::SubscriptionCountForTesting(), 0u);
  const uint64_t rule = winemu::AddBlockFilterForTesting(u"Block agent", kAgent);
  EXPECT_EQ(winemu::DeliverClassifyDrop(Drop(rule, "S-1-5-18")), 0u);
  winemu::SetEngineOpenErrorForTesting(5);
  EXPECT_EQ(Apply(true, true), "warning");
  EXPECT_FALSE(MonitoringForTesting());
}

}  // namespace
