// The rollback action of rule responses and the rollback feature's entry.
#include "rules/engine/responses/rollback_executor.h"

#include <string>
#include <utility>

#include "core/logging/unit_trace.h"
#include "core/sync/installed.h"
#include "document/values/quorvel_map.h"

namespace Rollback {
namespace {

// Allocated once and never freed, so the holder remains usable while other static objects are
// being destroyed at exit.
Mutex::Installed<AlertRollback>& Installed() {
  static auto* installed = new Mutex::Installed<AlertRollback>();
  return *installed;
}

}  // namespace

// Replaces the installed rollback and hands back the holder's result, which a caller can install
// again later. With null installed, RollbackForAlert reports that the feature is not implemented.
std::shared_ptr<AlertRollback> UseAlertRollback(std::shared_ptr<AlertRollback> rollback) {
  return Installed().Use(std::move(rollback));
}

NimboStatus RollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                             const std::shared_ptr<Quorvel::QuorvelMap>& alert, bool production) {
  // This reference keeps the rollback alive for the whole call, even if another thread installs a
  // different one meanwhile.
  const std::shared_ptr<AlertRollback> rollback = Installed().Get();
  if (rollback == nullptr) {
    // The rollback feature is not running: nothing was reverted.
    TK_TRACE_CLEANUP(kStatusNotImplemented);
    return kStatusNotImplemented;
  }
  return rollback->RollbackForAlert(process, alert, production);
}

}  // namespace Rollback

namespace ResponseActions {
namespace {

constexpr char kUnit[] = "ResponseActions";

// The failure message of each step, split around the event index.
struct StepMessage {
  // With index 5, "Event " and " is not in alert" become "Event 5 is not in alert".
  const char* before;
  const char* after;
};
constexpr StepMessage kNotInAlert{"Event ", " is not in alert"};
constexpr StepMessage kNoEntityId{"Event ", " does not contain expected entity id"};
constexpr StepMessage kNoPid{"Event ", "'s entity id cannot be mapped to a pid"};
constexpr StepMessage kNotCached{"Event ", "'s process is not in the process cache"};
constexpr StepMessage kOtherProcess{"Event ", "'s process is not for the expected entity id"};
constexpr StepMessage kRollbackFailed{"Failed to rollback event ", "'s process"};

}  // namespace

// Goes from the event to its entity id, from there to a pid and to the cached record, then hands
// that record to the installed rollback. The first step that fails ends the chain, and its status
// is returned.
NimboStatus RollbackExecutor::Execute(const std::shared_ptr<RuleAction>& action,
                                      std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                      std::shared_ptr<KilledProcessSet>& /*killed*/,
                                      bool production) {
  if (action == nullptr || alert == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  const unsigned long long index = action->eventIndex;
  // Each step names what it was after, so that the one error line says where
  // the rollback stopped.
  StepMessage message = kNotInAlert;
  NimboStatus status = kStatusSuccess;
  Quorvel::QuorvelMap event;
  std::string entity_id;
  uint64_t pid = 0;
  Events::Cache::ProcessCachePtr record;
  do {
    status = alert->GetMapAt("Events", action->eventIndex, event);
    if (status != kStatusSuccess) break;
    message = kNoEntityId;
    status = event.GetStringByPath(action->entityIdPath, entity_id);
    if (status != kStatusSuccess) break;
    message = kNoPid;
    status = cache_.GetPidByUniquePid(entity_id, pid);
    if (status != kStatusSuccess) break;
    message = kNotCached;
    // Retired records are included so that a process that has already ended can still be rolled
    // back.
    status = cache_.GetProcess(static_cast<uint32_t>(pid), record, Events::Cache::kIncludeRetired);
    // Success without a record is turned into an error, because the checks below dereference it.
    if (status == kStatusSuccess && record == nullptr) {
      status = kStatusInvalidOrUnpermittedStateEncountered;
    }
    if (status != kStatusSuccess) break;
    message = kOtherProcess;
    // The pid may name a newer process by now.
    if (!record->HasUniquePid() || record->GetUniquePid() != entity_id) {
      // Rolling back here would revert the changes of an unrelated process that was given the same
      // pid.
      status = kStatusInvalidOrUnpermittedStateEncountered;
      break;
    }
    message = kRollbackFailed;
    // The last step needs no break: its failure leaves the block with its own message already set.
    status = Rollback::RollbackForAlert(record, alert, production);
  } while (false);
  if (status == kStatusSuccess) return kStatusSuccess;
  TK_UNIT_LOG(kUnit, kLogError, "%s%llu%s", message.before, index, message.after);
  TK_UNIT_TRACE_CLEANUP(kUnit, status);
  return status;
}

}  // namespace ResponseActions
