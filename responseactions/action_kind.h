// What every queued action kind ("execute", "get-file", "upload",
// "runscript") shares around its own work: the first read of an action's
// request (its command and its "parameters" object), the intake row that
// parses a request and hands it to the kind while the kind is installed,
// the install of a kind in its slot with its row, the lookups on the kind's
// three work lists (held, listed, a waiting one canceled), and a new record
// with its own state lock and cancel flag.
// Callers: the kinds' install functions, parses and work groups.
// Thread-safety: the list helpers REQUIRE the kind's work-group lock; the
// rest may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/action_handlers.h"
#include "core/logging/logging.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "responseactions/feature_state.h"
#include "winemu/base/wstring.h"

namespace ResponseActions {

// The installed clock's time in whole seconds since 1970.
int64_t NowSeconds();

// The action's "parameters" object into `parameters` when the command read
// (`command_name`) is the kind's (`expected`): 0; kStatusExternalFailure
// (logged, and the action gets no response) for another command or an
// action without that object.
NimboStatus ReadActionParameters(const Quorvel::QuorvelMap& action, const std::string& command_name,
                                 const std::string& expected, Quorvel::QuorvelMap& parameters);

// The intake's row of a kind K: the request is K::ParseAction's, and a
// parsed one goes to K's StartTransaction while the kind is alive.
template <typename K>
class KindActionHandler final : public TypedActionHandler<typename K::Request> {
 public:
  explicit KindActionHandler(std::weak_ptr<K> kind) : kind_(std::move(kind)) {}
  bool Queues() const override { return true; }

 protected:
  NimboStatus ParseInto(const ActionRequest& request, typename K::Request& parsed) override {
    return K::ParseAction(request, parsed);
  }
  void StartWith(const ActionRequest& request, const typename K::Request& parsed) override {
    if (auto held = kind_.lock()) held->StartTransaction(request, parsed);
  }

 private:
  const std::weak_ptr<K> kind_;
};

// Installs `kind` in its slot and its row for `command` in the intake's
// handler table.
template <typename K>
void InstallActionKind(Kind slot, const std::string& command, std::shared_ptr<K> kind) {
  InstallKind(slot, kind);
  AgentComms::RegisterActionHandler(command, std::make_shared<KindActionHandler<K>>(kind));
}

// A new record of the kind's transaction type T (made from a transaction
// directory) with a state lock and a cancel flag of its own.
template <typename T>
std::shared_ptr<T> NewGuardedRecord(const WString& directory) {
  auto record = std::make_shared<T>(directory);
  record->stateLock = std::make_shared<Mutex::CriticalSectionLock>();
  record->cancelFlag = std::make_shared<std::atomic<bool>>(false);
  return record;
}

// Whether one of a kind's lists holds the action (`Running`: an entry with
// its `transaction`).
template <typename Record, typename Running>
bool ListsHold(const std::list<Record>& pending, const std::list<Record>& upload,
               const std::list<Running>& running, const std::string& action_id) {
  for (const auto& held : pending) {
    if (held->actionId == action_id) return true;
  }
  for (const auto& held : upload) {
    if (held->actionId == action_id) return true;
  }
  for (const auto& held : running) {
    if (held->transaction->actionId == action_id) return true;
  }
  return false;
}

// The summaries of a kind's transactions: pending, then upload, then
// running.
template <typename Record, typename Running>
void AddSummaries(const std::list<Record>& pending, const std::list<Record>& upload,
                  const std::list<Running>& running, std::vector<ActionSummary>& out) {
  for (const auto& transaction : pending) out.push_back(transaction->Summary());
  for (const auto& transaction : upload) out.push_back(transaction->Summary());
  for (const auto& entry : running) out.push_back(entry->transaction->Summary());
}

// Cancels a waiting transaction of the action, the pending list first: one
// that is not at its list's front is answered at once (kStatusCanceled) and
// leaves its list; a front may be in work and is only marked, to end
// through its worker. True when one was found (the cancel's answer is then
// kStatusCanceled).
template <typename Record>
bool CancelWaiting(std::list<Record>& pending, std::list<Record>& upload,
                   const std::string& action_id, const std::string& canceled_by) {
  for (auto* list : {&pending, &upload}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      auto& transaction = **it;
      if (transaction.actionId != action_id) continue;
      if (!transaction.MarkCanceled(canceled_by)) TK_TRACE_CLEANUP(kStatusAlreadyReported);
      if (it != list->begin()) {
        (void)transaction.Finish(kStatusCanceled, false);
        list->erase(it);
      }
      return true;
    }
  }
  return false;
}

}  // namespace ResponseActions
