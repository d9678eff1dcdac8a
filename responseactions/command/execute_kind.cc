// The execute work group: start, the process and upload threads, resume,
// cancel and the listing.
#include "responseactions/command/execute_kind.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "responseactions/action_kind.h"
#include "responseactions/command/execute_run.h"
#include "responseactions/fileapi/chunked_upload.h"
#include "responseactions/fileapi/file_api.h"
#include "responseactions/fileapi/result_archive.h"
#include "winemu/base/clock.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"

namespace ResponseActions::Execute {
namespace {

uint32_t MaxPending() { return CopySettings().maxPendingExecute; }

std::shared_ptr<Transaction> NewRecord(const WString& directory) {
  return NewGuardedRecord<Transaction>(directory);
}

// Execute keeps a cancel and a timed-out command as they are; any other
// failed run is a processing failure.
NimboStatus MapRunResult(NimboStatus status) {
  if (status == kStatusCanceled || status == kStatusProcessingTimedOut) return status;
  return kStatusProcessingFailed;
}

}  // namespace

void ExecuteKind::Refuse(const Transaction& transaction, NimboStatus status) {
  TK_LOG(kLogError, "Refusing action [execute][%s]: %s", transaction.actionId.c_str(),
         NimboStatusToString(status));
  SendTransactionResponse(transaction, status);
}

bool ExecuteKind::Holds(const std::string& action_id) const {
  return ListsHold(pending_, upload_, running_, action_id);
}

NimboStatus ExecuteKind::ParseAction(const ActionRequest& request, Request& parsed) {
  return ParseRequest(request.document, request.command, parsed);
}

void ExecuteKind::StartTransaction(const ActionRequest& action, const Request& request) {
  auto transaction = NewRecord(TransactionDirectory(kCommandName, action.actionId));
  transaction->actionId = action.actionId;
  transaction->comment = action.comment;
  transaction->command = request.command;
  transaction->timeout = request.timeout;
  transaction->startedAt = StartTimeText(action.receivedAt);
  transaction->receivedAt = StartTimeText(NowSeconds());
  if (action.command != kCommandName || CheckCommandText(request.command) != kStatusSuccess) {
    Refuse(*transaction, kStatusInvalidInput);
    return;
  }
  // An id that cannot name a directory as it is never reaches the disk.
  if (!IsPlainActionId(action.actionId)) {
    Refuse(*transaction, kStatusInvalidInput);
    return;
  }
  Mutex::LockGuard hold(Queue(Kind::kExecute).lock);
  if (Holds(action.actionId)) {
    TK_LOG(kLogWarning, "Action [execute][%s] is already queued", action.actionId.c_str());
    return;
  }
  if (pending_.size() + running_.size() >= MaxPending()) {
    Refuse(*transaction, kStatusTooManyRequests);
    return;
  }
  if (upload_.size() >= kMaxUploadsWaiting) {
    Refuse(*transaction, kStatusQueueIsFullEventWasDropped);
    return;
  }
  if (!winemu::CreateDirectoryW(transaction->directory.c_str(), nullptr)) {
    const winemu::DWORD error = winemu::GetLastError();
    // A directory left by an earlier delivery of this id holds nothing
    // that is still wanted.
    if (error != winemu::ERROR_ALREADY_EXISTS || transaction->RemoveData() != kStatusSuccess ||
        !winemu::CreateDirectoryW(transaction->directory.c_str(), nullptr)) {
      TK_LOG(kLogError, "Cannot make 'execute' transaction %s directory %08x",
             action.actionId.c_str(), winemu::GetLastError());
      Refuse(*transaction, kStatusExternalFailure);
      return;
    }
  }
  if (transaction->startedAt.empty()) {
    Refuse(*transaction, kStatusInvalidParameter);
    return;
  }
  transaction->state = 2;
  const NimboStatus saved = transaction->SaveState();
  if (saved != kStatusSuccess) {
    Refuse(*transaction, saved);
    return;
  }
  pending_.push_back(std::move(transaction));
  WakeKind(Kind::kExecute);
}

uint32_t ExecuteKind::TransactionJob(void* context) {
  auto* entry = static_cast<Running*>(context);
  if (entry == nullptr || !entry->transaction) return 0;
  entry->result = RunCommand(*entry->transaction);
  if (entry->result != kStatusSuccess) TK_TRACE_CLEANUP(entry->result);
  return 0;
}

void ExecuteKind::RunThread(ThreadRole role) {
  if (role == ThreadRole::kProcess) {
    ProcessThreadMain();
  } else {
    UploadThreadMain();
  }
}

void ExecuteKind::ProcessThreadMain() {
  KindQueue& queue = Queue(Kind::kExecute);
  if (Mutex::LockGuard hold(queue.lock); TakeResume(queue)) {
    struct Rules final : ResumeRules {
      TransactionPtr MakeRecord(const WString& directory) const override {
        return NewRecord(directory);
      }
      // Accepted but never run: its command is not stored, so it is answered
      // as interrupted; anything later goes on with its upload.
      bool CarriesOn(const ResponseActions::Transaction& loaded) const override {
        return loaded.state != 2;
      }
    } const rules;
    std::list<TransactionPtr> resumed;
    (void)ResumeTransactions(kCommandName, rules, resumed,
                             [this](const std::string& id) { return Holds(id); });
    for (const TransactionPtr& loaded : resumed) {
      upload_.push_back(std::static_pointer_cast<Transaction>(loaded));
    }
  }
  while (KeepWorking(Kind::kExecute)) {
    {
      Mutex::LockGuard hold(queue.lock);
      if (!pending_.empty() && running_.size() < MaxPending()) {
        auto entry = std::make_unique<Running>();
        entry->transaction = pending_.front();
        const NimboStatus started = entry->thread.Start(&TransactionJob, entry.get());
        if (started == kStatusSuccess) {
          TK_LOG(kLogInfo, "Processing action %s",
                 ("[execute][" + entry->transaction->actionId + "]").c_str());
          pending_.pop_front();
          running_.push_front(std::move(entry));
        } else {
          TK_LOG(kLogDebug, "Failure to schedule new execute transaction: %s ",
                 NimboStatusToString(started));
        }
      }
      for (auto it = running_.begin(); it != running_.end();) {
        Running& entry = **it;
        if (entry.thread.GetState() != ThreadState::kFinished) {
          ++it;
          continue;
        }
        (void)entry.thread.Join();
        if (entry.result == kStatusSuccess) {
          upload_.push_back(entry.transaction);
        } else if (!IsStopping() && entry.result != kStatusShuttingDown) {
          (void)entry.transaction->Finish(MapRunResult(entry.result), false);
        }
        it = running_.erase(it);
      }
    }
    WaitPass();
  }
  // At the stop every running command ends through the launcher's wait.
  std::list<std::unique_ptr<Running>> left;
  {
    Mutex::LockGuard hold(queue.lock);
    left.swap(running_);
  }
  for (auto& entry : left) {
    if (entry->thread.IsStarted()) (void)entry->thread.Join();
  }
}

void ExecuteKind::UploadThreadMain() {
  KindQueue& queue = Queue(Kind::kExecute);
  while (KeepWorking(Kind::kExecute)) {
    std::shared_ptr<Transaction> front;
    {
      Mutex::LockGuard hold(queue.lock);
      if (!upload_.empty()) front = upload_.front();
    }
    if (front) {
      NimboStatus status = kStatusSuccess;
      if (front->IsCanceled()) {
        status = kStatusCanceled;
      } else if (front->state == 6 || (front->state == 5 && !front->outputFileId.empty())) {
        // The upload had finished before the restart: only the answer is left.
        status = kStatusSuccess;
      } else {
        status = ProcessUploadData(*front);
        if (status == kStatusShuttingDown) break;
      }
      (void)front->Finish(status, false);
      Mutex::LockGuard hold(queue.lock);
      // Only this thread removes the front of the upload list.
      if (!upload_.empty() && upload_.front() == front) upload_.pop_front();
    }
    WaitPass();
  }
}

NimboStatus ExecuteKind::ProcessUploadData(Transaction& transaction) {
  transaction.state = 5;
  OutputUpload upload;
  upload.command = kCommandName;
  upload.actionId = transaction.actionId;
  upload.startedAt = transaction.startedAt;
  upload.receivedAt = transaction.receivedAt;
  upload.directory = transaction.directory;
  upload.cancel = transaction.cancelFlag;
  upload.stdoutSize = transaction.zipStdoutSize;
  upload.stderrSize = transaction.zipStderrSize;
  upload.stdoutWrapped = transaction.zipStdoutTruncated;
  upload.stderrWrapped = transaction.zipStderrTruncated;
  upload.zipSize = transaction.zipSize;
  std::string file_id;
  TK_RETURN_IF_ERROR(UploadOutput(
      upload, transaction.uploadExpiredCount,
      [&] {
        const NimboStatus saved = transaction.SaveState();
        if (saved != kStatusSuccess) TK_TRACE_CLEANUP(saved);
      },
      file_id));
  transaction.outputFileId = file_id;
  (void)transaction.SaveState();
  return kStatusSuccess;
}

NimboStatus ExecuteKind::List(std::vector<ActionSummary>& out) {
  AddSummaries(pending_, upload_, running_, out);
  return kStatusSuccess;
}

NimboStatus ExecuteKind::Cancel(const std::string& action_id, bool force,
                                const std::string& canceled_by) {
  if (CancelWaiting(pending_, upload_, action_id, canceled_by)) return kStatusCanceled;
  for (const auto& entry : running_) {
    Transaction& transaction = *entry->transaction;
    if (transaction.actionId != action_id) continue;
    if (transaction.interruptFlag->load()) {
      TK_TRACE_CLEANUP(kStatusAlreadyReported);
      return kStatusCanceling;
    }
    if (!transaction.IsCanceled() || force) {
      if (!transaction.IsCanceled()) (void)transaction.MarkCanceled(canceled_by);
      if (force) {
        transaction.interruptFlag->store(true);
        return kStatusForceCanceled;
      }
      return kStatusCanceling;
    }
    TK_TRACE_CLEANUP(kStatusAlreadyReported);
    return kStatusCanceling;
  }
  return kStatusNotFound;
}

void InstallExecuteAction() {
  InstallActionKind(Kind::kExecute, kCommandName, std::make_shared<ExecuteKind>());
}

}  // namespace ResponseActions::Execute
