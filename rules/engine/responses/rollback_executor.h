// The rollback action of a behaviour rule's responses: RollbackExecutor
// finds the process that an event of the alert names and hands it, with the
// alert, to the rollback feature (Rollback::RollbackForAlert), which reverts
// the process's file and registry changes (production) or only simulates
// them (diagnostic) and records its own "Responses" entries.
//
// The rollback feature installs its AlertRollback with UseAlertRollback when
// it starts; until then RollbackForAlert answers kStatusNotImplemented
// (traced), so a rollback action fails and the job reports the failure
// instead of pretending something was reverted.
//
// Callers: the response job, on its own thread, one executor per rollback
// action (only the first of a list runs).
//
// Thread-safety: the executor keeps no state; the installed AlertRollback
// may be replaced from any thread while a rollback runs (the feature
// serialises its rollbacks with its own lock).
#pragma once

#include <memory>

#include "core/status.h"
#include "events/cache/process_cache.h"
#include "events/cache/process_cache_type.h"
#include "rules/engine/responses/rule_action.h"

namespace Quorvel {
class QuorvelMap;
}  // namespace Quorvel

namespace Rollback {

// The rollback feature, as the rules engine asks it.
class AlertRollback {
 public:
  virtual ~AlertRollback() = default;
  // Reverts (production true) or simulates (false) the changes of
  // `process` for the alert, appending its entries to the alert's
  // "Responses".
  [[nodiscard]] virtual NimboStatus RollbackForAlert(
      const Events::Cache::ProcessCachePtr& process,
      const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) = 0;
};
// Installs the rollback feature (null removes it); returns the one it
// replaced.
std::shared_ptr<AlertRollback> UseAlertRollback(std::shared_ptr<AlertRollback> rollback);
// The installed entry's answer; kStatusNotImplemented (traced) when none is
// installed.
[[nodiscard]] NimboStatus RollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                                           const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                           bool production);

}  // namespace Rollback

namespace ResponseActions {

// Rolls back what the named process changed. The production flag is no
// gate: a diagnostic job runs the rollback as a simulation. The killed set
// is not used.
class RollbackExecutor final : public RuleResponseExecutor {
 public:
  explicit RollbackExecutor(
      Events::Cache::ProcessCache& cache = Events::Cache::ProcessCache::Instance())
      : cache_(cache) {}
  // The event at action.eventIndex of "Events" names the process by the
  // text at action.entityIdPath; the process is looked up by that entity
  // id (retired records included) and must still carry it. A failing step
  // logs one error line naming the event index and returns its status: the
  // map lookup's (kStatusNotFound, kStatusOutOfRange, kStatusInvalidType),
  // the path's, the lookups', kStatusInvalidOrUnpermittedStateEncountered
  // for a record that is not the named process, or RollbackForAlert's.
  [[nodiscard]] NimboStatus Execute(const std::shared_ptr<RuleAction>& action,
                                    std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                    std::shared_ptr<KilledProcessSet>& killed,
                                    bool production) override;

 private:
  Events::Cache::ProcessCache& cache_;
};

}  // namespace ResponseActions
