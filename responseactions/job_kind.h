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

// A kind derives from it and says how its transactions are made, resumed,
// run and sent.
class JobKind : public KindOps {
 public:
  // Where a transaction loaded at the start goes.
  enum class Route { kPending, kUpload, kInterrupted };
  // The kind's fixed names: its command, its slot in the intake and the name
  // of its job threads.
  struct Names {
    std::string command;
    Kind slot = Kind::kUpload;
    std::string jobThreadName;
    // The kind's name in the line about its transaction directory, when
    // not the command ("put-file" for "upload").
    std::string directoryLogName;
    // The line of a job thread that cannot start ends in a blank
    // ("runscript" writes one, "upload" none).
    bool scheduleLineBlank = true;
  };
  explicit JobKind(Names names);

  // Admits a record built from an action (state 1, its fields set): under
  // the kind's lock `admit` gives 0 or the refusal (with the pending,
  // running and upload counts); the transaction directory must be new; state
  // 2 is saved and the record appended to the pending list. Any refusal is
  // answered at once with the kind's result code.
  void Accept(
      const TransactionPtr& transaction,
      const std::function<NimboStatus(size_t pending, size_t running, size_t uploads)>& admit);

  const std::string& Command() const override { return names_.command; }
  void RunThread(ThreadRole role) override;
  // Pending, then upload, then running.
  NimboStatus List(std::vector<ActionSummary>& out) override;
  // A waiting transaction that is not its list's front is answered at once
  // (kStatusCanceled); a front is only marked. A running one is marked
  // (kStatusCanceling), or with `force` and an interrupt hook also
  // interrupted (kStatusForceCanceled).
  NimboStatus Cancel(const std::string& action_id, bool force,
                     const std::string& canceled_by) override;
  bool HasWork() const override;  // REQUIRES: the kind's lock

  // Whether the kind holds the id. REQUIRES: the kind's lock.
  bool Holds(const std::string& action_id) const;
  // The ids on the upload list, front first (takes the kind's lock). Seam only
  // tests read.
  std::vector<std::string> UploadList();

 protected:
  // A new record (state 1) for a transaction directory.
  virtual TransactionPtr MakeRecord(const WString& directory) const = 0;
  virtual Route RouteOf(const Transaction& loaded) const = 0;
  // The job thread's work; kStatusShuttingDown leaves the transaction on
  // disk for the next start.
  virtual NimboStatus RunJob(Transaction& transaction) = 0;
  // Whether the kind sends results: false, a job's success ends the
  // transaction and there is no upload list.
  virtual bool HasUpload() const { return false; }
  // The upload thread's work (only called when HasUpload()).
  virtual NimboStatus RunUpload(Transaction& transaction);
  // The most job threads at once (0 counts as 1).
  virtual uint32_t JobLimit() const { return 1; }
  // Ends a running child at a forced cancel: false, the kind has no forced
  // cancel.
  virtual bool Interrupt(Transaction& /*transaction*/) { return false; }

 private:
  class Resume;
  struct Running {
    TransactionPtr transaction;
    std::unique_ptr<Thread> thread;
    JobKind* kind = nullptr;
    NimboStatus result = kStatusSuccess;
  };
  static uint32_t JobMain(void* context);
  void ProcessThreadMain();
  void UploadThreadMain();

  const Names names_;
  // All under the kind's work-group lock.
  std::list<TransactionPtr> pending_;
  std::list<std::unique_ptr<Running>> running_;
  std::list<TransactionPtr> upload_;
};

}  // namespace ResponseActions
