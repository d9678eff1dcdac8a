// The work group of a kind whose transactions run on job threads: accepted
// transactions wait on the pending list, the process thread starts at most
// the kind's job limit of named job threads (one per pass), and a job that
// succeeds either ends its transaction (kinds without results to send) or
// moves it to the upload list, which the upload thread works from its
// front. A restart routes every stored transaction by the kind's rule: back
// to the pending list, on to the upload list, or answered as interrupted.
//
// Callers: the kinds built on it ("upload", "runscript"), through the
// feature's worker threads and their own start operations.
// Thread-safety: the three lists are under the kind's work-group lock; a
// job thread and the upload thread work on their transaction without it,
// and a cancel touches a transaction in work only through its flags. Only
// the upload thread removes the front of the upload list, and only the
// process thread removes a pending front.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/sync/thread.h"
#include "responseactions/feature_state.h"
#include "responseactions/transaction.h"

namespace ResponseActions {

class JobKind : public KindOps {
 public:
  // Where a transaction loaded at the start goes.
  enum class Route { kPending, kUpload, kInterrupted };
  struct Hooks {
    std::string command;
    Kind slot = Kind::kUpload;
    std::string jobThreadName;
    std::function<TransactionPtr(const WString& directory)> make;
    std::function<Route(const Transaction& loaded)> route;
    // The job thread's work; kStatusShuttingDown leaves the transaction on
    // disk for the next start.
    std::function<NimboStatus(Transaction& transaction)> job;
    // The upload thread's work; none: a job's success ends the transaction.
    std::function<NimboStatus(Transaction& transaction)> upload;
    std::function<uint32_t()> jobLimit;
    // Ends a running child at a forced cancel; none: no forced cancel.
    std::function<void(Transaction& transaction)> interrupt;
  };
  explicit JobKind(Hooks hooks);

  // Admits a record built from an action (state 1, its fields set): under
  // the kind's lock `admit` gives 0 or the refusal (with the pending,
  // running and upload counts); the transaction directory must be new; state
  // 2 is saved and the record appended to the pending list. Any refusal is
  // answered at once with the kind's result code.
  void Accept(
      const TransactionPtr& transaction,
      const std::function<NimboStatus(size_t pending, size_t running, size_t uploads)>& admit);

  const std::string& Command() const override { return hooks_.command; }
  void RunThread(ThreadRole role) override;
  // Pending, then upload, then running.
  NimboStatus List(std::vector<ActionSummary>& out) override;
  // A waiting transaction that is not its list's front is answered at once
  // (kStatusCanceled); a front is only marked. A running one is marked
  // (kStatusCanceling), or with `force` and an interrupt hook also
  // interrupted (kStatusForceCanceled).
  NimboStatus Cancel(const std::string& action_id, bool force,
                     const std::string& canceled_by) override;

  // Whether the kind holds the id. REQUIRES: the kind's lock.
  bool Holds(const std::string& action_id) const;
  // The ids on the upload list, front first (takes the kind's lock).
  std::vector<std::string> UploadList();

 private:
  struct Running {
    TransactionPtr transaction;
    std::unique_ptr<Thread> thread;
    const Hooks* hooks = nullptr;
    NimboStatus result = kStatusSuccess;
  };
  static uint32_t JobMain(void* context);
  void ProcessThreadMain();
  void UploadThreadMain();

  const Hooks hooks_;
  // All under the kind's work-group lock.
  std::list<TransactionPtr> pending_;
  std::list<std::unique_ptr<Running>> running_;
  std::list<TransactionPtr> upload_;
};

}  // namespace ResponseActions
