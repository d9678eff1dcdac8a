// The "execute" work group: accepted commands wait on the pending list, run
// on "executeTransactionJob" threads (at most the execute max-pending
// setting at once), and their archives wait on the upload list for the
// upload thread; each transaction ends with one response. A restart finds
// the transactions again in their state directory: one accepted but never
// run is answered as interrupted, one whose command ran goes on with its
// upload (or is answered when its upload had finished).
//
// Callers: the feature (InstallExecuteAction at its start, the worker
// threads through KindOps), the action intake (the "execute" row).
// Thread-safety: the three lists are under the execute work group's lock;
// a job thread and the upload thread work on their transaction without it,
// and the cancel touches a transaction in work only through its flags.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "agent/action_handlers.h"
#include "core/sync/thread.h"
#include "responseactions/command/execute_action.h"
#include "responseactions/feature_state.h"

namespace ResponseActions::Execute {

// The most transactions that wait for their upload before a start is
// refused.
inline constexpr size_t kMaxUploadsWaiting = 10;

class ExecuteKind : public KindOps {
 public:
  using Request = Execute::Request;

  ExecuteKind() = default;

  // The intake's parse of an action: ParseRequest's.
  static NimboStatus ParseAction(const ActionRequest& request, Request& parsed);
  // Admits an action read by ParseRequest, or answers its refusal at once.
  void StartTransaction(const ActionRequest& action, const Request& request);

  const std::string& Command() const override { return kCommandName; }
  void RunThread(ThreadRole role) override;
  NimboStatus List(std::vector<ActionSummary>& out) override;
  NimboStatus Cancel(const std::string& action_id, bool force,
                     const std::string& canceled_by) override;
  bool HasWork() const override {  // REQUIRES: the kind's lock
    return !pending_.empty() || !running_.empty() || !upload_.empty();
  }

  // Uploads the archive of a processed transaction. The upload's status;
  // kStatusExternalFailure an archive that cannot be described.
  static NimboStatus ProcessUploadData(Transaction& transaction);

 private:
  struct Running {
    std::shared_ptr<Transaction> transaction;
    Thread thread{"executeTransactionJob"};
    NimboStatus result = kStatusSuccess;
  };
  static uint32_t TransactionJob(void* context);
  void ProcessThreadMain();
  void UploadThreadMain();
  void Refuse(const Transaction& transaction, NimboStatus status);
  bool Holds(const std::string& action_id) const;  // REQUIRES: the kind's lock

  // All under the execute work group's lock.
  std::list<std::shared_ptr<Transaction>> pending_;
  std::list<std::unique_ptr<Running>> running_;
  std::list<std::shared_ptr<Transaction>> upload_;
};

// Installs the execute work group and its row in the intake's handler
// table.
void InstallExecuteAction();

}  // namespace ResponseActions::Execute
