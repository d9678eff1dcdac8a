// The end-user popup of a behaviour-rule match: RulesEngine::NotifyUser
// reads the rule's name and the process of a finished alert, finds that
// process's session and hands the popup to the notifier the program
// installed (UseRuleNotifier; the service's end-user notifications). A
// production match that only detects is shown as detected; the responses
// of a prevent-mode match, once they ran, as prevented.
//
// Callers: the rules engine's handling of a match ("RulesEngineThread",
// detected) and the response jobs ("RuleResponseThread", prevented).
//
// Thread-safety: any thread may call; the installed notifier is swapped
// whole and handed out shared, so a popup under way keeps the notifier it
// took. A notifier may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "document/values/quorvel_map.h"

namespace RulesEngine {

// One popup of a rule match; owned by the caller for one call.
struct RulePopup {
  uint32_t action = 1;  // 1 detected, 2 prevented
  uint32_t pid = 0;
  uint32_t session = 0;  // the session of the process, where it is shown
  std::string ruleName;
};

// What shows the popups, as the rules engine asks for it.
class RuleNotifier {
 public:
  virtual ~RuleNotifier() = default;
  // 0 once the popup is started, else the failure.
  [[nodiscard]] virtual NimboStatus Show(const RulePopup& popup) = 0;
};

// Installs the notifier (null removes it); returns the one it replaced.
std::shared_ptr<RuleNotifier> UseRuleNotifier(std::shared_ptr<RuleNotifier> notifier);

// The popup of `alert`: its "rule.name" and "process.pid", the session of
// that process (0 when it cannot be found), action 2 when `prevented` else
// 1. The status of reading either field (traced, nothing shown); otherwise
// 0: a popup that cannot be shown, or no notifier installed, is logged at
// debug level and never changes the alert's road.
NimboStatus NotifyUser(const Quorvel::QuorvelMap& alert, bool prevented);

}  // namespace RulesEngine
