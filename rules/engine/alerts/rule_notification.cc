// The end-user popup of a behaviour-rule match.
#include "rules/engine/alerts/rule_notification.h"

#include <utility>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "winemu/security/sessions.h"

namespace RulesEngine {
namespace {

constexpr char kUnit[] = "RulesEngine";

Mutex::Installed<RuleNotifier>& Installed() {
  // Allocated once and never deleted, so the holder can still be used while other static objects
  // are destroyed at exit.
  static auto* installed = new Mutex::Installed<RuleNotifier>();
  return *installed;
}

}  // namespace

std::shared_ptr<RuleNotifier> UseRuleNotifier(std::shared_ptr<RuleNotifier> notifier) {
  return Installed().Use(std::move(notifier));
}

// Fails only when the alert has no rule.name or process.pid. A popup that could not be shown is
// logged and still returns success.
NimboStatus NotifyUser(const Quorvel::QuorvelMap& alert, bool prevented) {
  RulePopup popup;
  TK_UNIT_RETURN_IF_ERROR(kUnit, alert.GetStringByPath("rule.name", popup.ruleName));
  uint64_t pid = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, alert.GetU64ByPath("process.pid", pid));
  popup.pid = static_cast<uint32_t>(pid);
  winemu::DWORD session = 0;
  // If the lookup fails, the popup keeps its default session.
  if (winemu::ProcessIdToSessionId(popup.pid, &session)) popup.session = session;
  popup.action = prevented ? 2 : 1;
  // The shared pointer keeps the notifier alive through Show, even if UseRuleNotifier swaps it
  // meanwhile.
  const std::shared_ptr<RuleNotifier> notifier = Installed().Get();
  const NimboStatus shown = notifier != nullptr ? notifier->Show(popup) : kStatusNotImplemented;
  if (shown != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "No end user notification for rule %s: %s",
                popup.ruleName.c_str(), NimboStatusToString(shown));
  }
  return kStatusSuccess;
}

}  // namespace RulesEngine
