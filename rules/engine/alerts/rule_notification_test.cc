#include "rules/engine/alerts/rule_notification.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rules/engine/alerts/rule_notification_test_util.h"
#include "winemu/security/sessions.h"

namespace RulesEngine {
namespace {

Quorvel::QuorvelMap AlertOf(const char* rule_name, uint64_t pid) {
  Quorvel::QuorvelMap alert;
  if (rule_name != nullptr) EXPECT_EQ(alert.SetStringByPath("rule.name", true, rule_name), 0);
  if (pid != 0) EXPECT_EQ(alert.SetU64ByPath("process.pid", true, pid), 0);
  return alert;
}

// The popup names the rule and the alert's process, in that process's
// session, detected or prevented; an alert without either field shows
// none, and a popup that cannot be shown never fails the alert's road.
TEST(RuleNotificationTest, ThePopupOfAnAlertNamesItsRuleAndProcess) {
  tktest::RecordingRuleNotifier notifier;
  const uint32_t self = static_cast<uint32_t>(::getpid());
  winemu::DWORD session = 0;
  ASSERT_TRUE(winemu::ProcessIdToSessionId(self, &session));

  EXPECT_EQ(NotifyUser(AlertOf("Dropped Program Run", self), false), kStatusSuccess);
  EXPECT_EQ(NotifyUser(AlertOf("Dropped Program Run", self), true), kStatusSuccess);
  std::vector<RulePopup> popups = notifier.Popups();
  ASSERT_EQ(popups.size(), 2u);
  for (size_t i = 0; i < popups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(popups[i].action, i == 0 ? 1u : 2u);
    EXPECT_EQ(popups[i].pid, self);
    EXPECT_EQ(popups[i].session, session);
    EXPECT_EQ(popups[i].ruleName, "Dropped Program Run");
  }

  EXPECT_EQ(NotifyUser(AlertOf(nullptr, self), true), kStatusNotFound);
  EXPECT_EQ(NotifyUser(AlertOf("Dropped Program Run", 0), true), kStatusNotFound);
  EXPECT_EQ(notifier.Popups().size(), 2u) << "nothing shown without the rule or the process";

  notifier.Answer(kStatusTooManyPopupsAreAlreadyDisplayed);
  EXPECT_EQ(NotifyUser(AlertOf("Dropped Program Run", self), true), kStatusSuccess);
}

}  // namespace
}  // namespace RulesEngine
