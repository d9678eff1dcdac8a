// The program's malware, memory and ransomware hosts and the rules engine's
// notifier show what they found to the end user through the end-user
// notifications. Their popups are switched off in these tests, so that the
// notification feature takes and refuses each request without starting a
// popup process; the texts a popup would show are built apart. The
// program's ransomware host asks the cloud reputation lookup about each
// alert.
#include "service/protection_hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "host/containment/notifications/end_user_notification.h"
#include "policy/policy_config.h"
#include "rules/alerts/feature/reputation_hook_test_util.h"
#include "winemu/security/sessions.h"

namespace {

class SystemFileScoreHostNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kept_ = EndUserNotification::GetSettingsForTesting();
    EndUserNotification::Settings settings;
    settings.malwareEnabled = false;
    settings.memoryEnabled = false;
    settings.behaviorEnabled = false;
    settings.ransomwareEnabled = false;
    EndUserNotification::SetSettingsForTesting(settings);
    // The services' session 0, two active user sessions and a disconnected one.
    std::vector<winemu::TerminalSession> sessions;
    const std::pair<winemu::DWORD, winemu::WTS_CONNECTSTATE_CLASS> table[] = {
        {0, winemu::WTSDisconnected},
        {1, winemu::WTSActive},
        {3, winemu::WTSActive},
        {4, winemu::WTSDisconnected}};
    for (const auto& [id, state] : table) {
      winemu::TerminalSession session;
      session.id = id;
      session.station = id == 0 ? u"Services" : u"Console";
      if (id != 0) session.user = u"someone";
      session.state = state;
      sessions.push_back(session);
    }
    winemu::SetTerminalSessionsForTesting(sessions, 1);
  }
  void TearDown() override {
    winemu::SetTerminalSessionsForTesting(std::nullopt);
    EndUserNotification::SetSettingsForTesting(kept_);
  }
  EndUserNotification::Settings kept_;
  EndpointCore::SystemFileScoreHost host_;
};

TEST_F(SystemFileScoreHostNotifyTest, AConvictionReachesTheMalwarePopupOfItsSession) {
  tktest::LogCapture log(kLogDebug);
  // Kind 2 is the malware popup: switched off, it is refused as disabled.
  EXPECT_EQ(host_.NotifyUser(2, 2, 4321, 3, u"C:\\Users\\x\\evil.exe", false),
            kStatusFeatureIsDisabled);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification for C:\\Users\\x\\evil.exe"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session"), 0u) << "one session only";
  EXPECT_TRUE(EndUserNotification::RecordedPopups().empty());
}

TEST_F(SystemFileScoreHostNotifyTest, ARunningProcessConvictionGoesToEveryActiveSession) {
  tktest::LogCapture log(kLogDebug);
  EXPECT_EQ(host_.NotifyUser(2, 2, 4321, 4, u"C:\\Users\\x\\evil.exe", true), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session 1."), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session 3."), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session"), 2u)
      << "neither the services' session nor a disconnected one";
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification for C:\\Users\\x\\evil.exe"), 2u);
  EXPECT_TRUE(EndUserNotification::RecordedPopups().empty());
}

// What the popups of a memory threat and of a rule match say: the verdict
// of the kind and action as the title, the found signature, threat or rule
// in the message (the policy's template, or the default one).
TEST(ProtectionPopupTextsTest, MemoryThreatsAndRuleMatchesNameWhatWasFound) {
  MemoryProtection::MemoryPopup scan;
  scan.action = 2;
  scan.pid = 4321;
  scan.processPath = u"C:\\Tools\\dropper.exe";
  scan.text = "Windows.Trojan.Marker";
  MemoryProtection::MemoryPopup thread;
  thread.text = "Shellcode Injection";
  RulesEngine::RulePopup rule;
  rule.pid = 4321;
  rule.ruleName = "Dropped Program Run";
  struct Case {
    const char* name;
    EndUserNotification::Notification notification;
    WString memory_template;
    WString title, message;
  };
  const std::vector<Case> cases = {
      {"a prevented memory signature", EndpointCore::NotificationOf(scan), u"",
       u"Memory Threat Prevention Alert", u"Tarnvik Security prevented Windows.Trojan.Marker"},
      {"the policy's template", EndpointCore::NotificationOf(scan),
       u"{rule} {action} in {filename}", u"Memory Threat Prevention Alert",
       u"Windows.Trojan.Marker prevented in dropper.exe"},
      {"a detected shellcode thread", EndpointCore::NotificationOf(thread), u"",
       u"Memory Threat Detection Alert", u"Tarnvik Security detected Shellcode Injection"},
      {"a detected rule match", EndpointCore::NotificationOf(rule), u"",
       u"Malicious Behavior Detection Alert", u"Tarnvik Security detected Dropped Program Run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndUserNotification::Settings settings;
    settings.memoryMessage = c.memory_template;
    WString title, message;
    ASSERT_EQ(EndUserNotification::BuildTexts(c.notification, settings, title, message),
              kStatusSuccess);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(message, c.message);
  }
  EXPECT_EQ(EndpointCore::NotificationOf(scan).processId, 4321u);
}

// A memory threat and a rule match are each shown in the one session the
// popup names, as a popup of their kind (here refused: switched off).
TEST_F(SystemFileScoreHostNotifyTest, MemoryThreatsAndRuleMatchesReachThePopupOfTheirKind) {
  tktest::LogCapture log(kLogDebug);
  EndpointCore::SystemMemoryHost memory;
  MemoryProtection::MemoryPopup threat;
  threat.session = 3;
  threat.processPath = u"C:\\Users\\x\\evil.exe";
  threat.text = "Shellcode Injection";
  EXPECT_EQ(memory.NotifyUser(threat), kStatusFeatureIsDisabled);
  EXPECT_EQ(log.Count(kLogInfo, "Memory Protection user notification disabled"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification for C:\\Users\\x\\evil.exe"), 1u);

  EndpointCore::SystemRuleNotifier rules;
  RulesEngine::RulePopup match;
  match.session = 3;
  match.ruleName = "Dropped Program Run";
  EXPECT_EQ(rules.Show(match), kStatusFeatureIsDisabled);
  EXPECT_EQ(log.Count(kLogInfo, "Malicious Behavior Protection user notification disabled"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session"), 0u) << "one session only";
  EXPECT_TRUE(EndUserNotification::RecordedPopups().empty());
}

// A ransomware finding is shown in the session of the process that made
// it, not to every logged-on user.
TEST_F(SystemFileScoreHostNotifyTest, ARansomwareFindingReachesThePopupOfItsProcessSession) {
  tktest::LogCapture log(kLogDebug);
  EndpointCore::SystemRansomwareHost ransomware;
  RansomwareAlert::PopupRequest request;
  request.kind = 0;
  request.action = 2;
  request.pid = 4321;
  request.session = 3;
  request.process_path = u"C:\\Users\\x\\locker.exe";
  EXPECT_EQ(ransomware.ShowPopup(request), kStatusFeatureIsDisabled);
  EXPECT_EQ(log.Count(kLogInfo, "Ransomware user notification disabled"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification for C:\\Users\\x\\locker.exe"), 1u);
  EXPECT_EQ(log.Count(kLogDebug, "Sending user notification to session"), 0u) << "one session only";
  EXPECT_TRUE(EndUserNotification::RecordedPopups().empty());
}

class SystemRansomwareHostReputationTest : public ::testing::Test {
 protected:
  // A policy that allows reputation lookups, until the test's end.
  SystemRansomwareHostReputationTest() { Allowed().store(true); }
  ~SystemRansomwareHostReputationTest() override { Allowed().store(false); }
  static std::atomic<bool>& Allowed() {
    return PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup;
  }
  tktest::ReputationLookupScope reputation_;
  EndpointCore::SystemRansomwareHost host_;
};

// The alert is looked up whether or not samples may be collected: a
// request for sample collection alone is dropped while collection is off.
// A policy that allows no lookups has nothing asked of the service.
TEST_F(SystemRansomwareHostReputationTest, EveryAlertIsLookedUpNotOnlyOfferedAsSamples) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(alert->SetString("message", "Ransomware Detection Alert"), kStatusSuccess);
  tktest::RecordingReputationLookup& lookup = reputation_.lookup();
  for (const bool diagnostic : {false, true}) {
    lookup.Clear();
    EXPECT_EQ(host_.Reputation(RansomwareActions::kReputationKind, alert, diagnostic,
                               {u"C:\\Users\\x\\crypt.exe"}),
              kStatusSuccess);
    const auto lookups = lookup.Lookups();
    ASSERT_EQ(lookups.size(), 1u) << diagnostic;
    const tktest::RecordingReputationLookup::Call& call = lookups[0];
    EXPECT_EQ(call.source, Alerts::kReputationRansomware);
    EXPECT_EQ(call.diagnostic, diagnostic);
    EXPECT_FALSE(call.synchronous) << "a verdict never waits for the cloud";
    ASSERT_EQ(call.candidates.size(), 1u);
    EXPECT_EQ(call.candidates[0].alertField, "process.executable");
    EXPECT_EQ(call.candidates[0].path, u"C:\\Users\\x\\crypt.exe");
  }
  EXPECT_EQ(lookup.Collections(), 0);
  EXPECT_EQ(host_.Reputation(RansomwareActions::kReputationKind, nullptr, false, {}),
            kStatusInvalidParameter);
  EXPECT_EQ(lookup.Lookups().size(), 1u) << "no alert, no lookup";
  Allowed().store(false);
  EXPECT_EQ(host_.Reputation(RansomwareActions::kReputationKind, alert, false, {}), kStatusSuccess);
  EXPECT_EQ(lookup.Lookups().size(), 1u) << "lookups not allowed";
}

}  // namespace
