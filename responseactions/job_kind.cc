// The job-thread work group: admission, the process and upload threads,
// resume, cancel and the listing.
#include "responseactions/job_kind.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "responseactions/action_kind.h"
#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"

namespace ResponseActions {

// The resume rules of a job kind: a stored transaction is carried on
// unless its route answers it as interrupted.
class JobKind::Resume final : public ResumeRules {
 public:
  explicit Resume(const JobKind& kind) : kind_(kind) {}
  TransactionPtr MakeRecord(const WString& directory) const override {
    return kind_.MakeRecord(directory);
  }
  bool CarriesOn(const Transaction& loaded) const override {
    return kind_.RouteOf(loaded) != Route::kInterrupted;
  }

 private:
  const JobKind& kind_;
};

JobKind::JobKind(Names names) : names_(std::move(names)) {}

NimboStatus JobKind::RunUpload(Transaction& /*transaction*/) { return kStatusNotImplemented; }

bool JobKind::Holds(const std::string& action_id) const {
  return ListsHold(pending_, upload_, running_, action_id);
}

void JobKind::Accept(
    const TransactionPtr& transaction,
    const std::function<NimboStatus(size_t pending, size_t running, size_t uploads)>& admit) {
  auto refuse = [&](NimboStatus status) {
    TK_LOG(kLogError, "Refusing action [%s][%s]: %s", names_.command.c_str(),
           transaction->actionId.c_str(), NimboStatusToString(status));
    SendTransactionResponse(*transaction, status);
  };
  // An id that cannot name a directory as it is never reaches the disk.
  if (!IsPlainActionId(transaction->actionId)) {
    refuse(kStatusInvalidInput);
    return;
  }
  Mutex::LockGuard hold(Queue(names_.slot).lock);
  if (Holds(transaction->actionId)) {
    TK_LOG(kLogWarning, "Action [%s][%s] is already queued", names_.command.c_str(),
           transaction->actionId.c_str());
    return;
  }
  const NimboStatus admitted =
      admit ? admit(pending_.size(), running_.size(), upload_.size()) : kStatusSuccess;
  if (admitted != kStatusSuccess) {
    refuse(admitted);
    return;
  }
  // The directory must be new: one left on disk belongs to a transaction of
  // this id that is not answered yet.
  if (!winemu::CreateDirectoryW(transaction->directory.c_str(), nullptr)) {
    const winemu::DWORD error = winemu::GetLastError();
    TK_LOG(
        kLogError, "Cannot make '%s' transaction %s directory %08x",
        names_.directoryLogName.empty() ? names_.command.c_str() : names_.directoryLogName.c_str(),
        transaction->actionId.c_str(), error == winemu::ERROR_ALREADY_EXISTS ? 0u : error);
    refuse(kStatusExternalFailure);
    return;
  }
  if (transaction->startedAt.empty()) {
    refuse(kStatusInvalidParameter);
    return;
  }
  transaction->state = 2;
  const NimboStatus saved = transaction->SaveState();
  if (saved != kStatusSuccess) {
    refuse(saved);
    return;
  }
  pending_.push_back(transaction);
  WakeKind(names_.slot);
}

bool JobKind::HasWork() const { return !pending_.empty() || !running_.empty() || !upload_.empty(); }

uint32_t JobKind::JobMain(void* context) {
  auto* entry = static_cast<Running*>(context);
  if (entry == nullptr || !entry->transaction || entry->kind == nullptr) return 0;
  entry->result =
      entry->transaction->IsCanceled() ? kStatusCanceled : entry->kind->RunJob(*entry->transaction);
  return 0;
}

void JobKind::RunThread(ThreadRole role) {
  if (role == ThreadRole::kProcess) {
    ProcessThreadMain();
  } else if (HasUpload()) {
    UploadThreadMain();
  } else {
    while (KeepWorking(names_.slot)) WaitPass();
  }
}

void JobKind::ProcessThreadMain() {
  KindQueue& queue = Queue(names_.slot);
  if (Mutex::LockGuard hold(queue.lock); TakeResume(queue)) {
    const Resume rules(*this);
    std::list<TransactionPtr> resumed;
    (void)ResumeTransactions(names_.command, rules, resumed,
                             [this](const std::string& id) { return Holds(id); });
    for (const TransactionPtr& loaded : resumed) {
      if (RouteOf(*loaded) == Route::kUpload && HasUpload()) {
        upload_.push_back(loaded);
      } else {
        pending_.push_back(loaded);
      }
    }
  }
  const std::string& name = names_.command;
  while (KeepWorking(names_.slot)) {
    {
      Mutex::LockGuard hold(queue.lock);
      const uint32_t limit = JobLimit();
      if (!pending_.empty() && running_.size() < (limit == 0 ? 1 : limit)) {
        auto entry = std::make_unique<Running>();
        entry->transaction = pending_.front();
        entry->kind = this;
        entry->thread = std::make_unique<Thread>(names_.jobThreadName);
        const NimboStatus started = entry->thread->Start(&JobMain, entry.get());
        if (started == kStatusSuccess) {
          TK_LOG(kLogInfo, "Processing action %s",
                 ("[" + name + "][" + entry->transaction->actionId + "]").c_str());
          pending_.pop_front();
          running_.push_front(std::move(entry));
        } else if (names_.scheduleLineBlank) {
          TK_LOG(kLogDebug, "Failure to schedule new '%s' transaction: %s ", name.c_str(),
                 NimboStatusToString(started));
        } else {
          TK_LOG(kLogDebug, "Failure to schedule new '%s' transaction: %s", name.c_str(),
                 NimboStatusToString(started));
        }
      }
      for (auto it = running_.begin(); it != running_.end();) {
        Running& entry = **it;
        if (entry.thread->GetState() != ThreadState::kFinished) {
          ++it;
          continue;
        }
        (void)entry.thread->Join();
        if (entry.result == kStatusSuccess && HasUpload()) {
          upload_.push_back(entry.transaction);
        } else if (!IsStopping() && entry.result != kStatusShuttingDown) {
          (void)entry.transaction->Finish(entry.result, false);
        }
        it = running_.erase(it);
      }
    }
    WaitPass();
  }
  // At the stop every job ends at its next check of the stop.
  std::list<std::unique_ptr<Running>> left;
  {
    Mutex::LockGuard hold(queue.lock);
    left.swap(running_);
  }
  for (auto& entry : left) {
    if (entry->thread->IsStarted()) (void)entry->thread->Join();
  }
}

void JobKind::UploadThreadMain() {
  KindQueue& queue = Queue(names_.slot);
  while (KeepWorking(names_.slot)) {
    TransactionPtr front;
    {
      Mutex::LockGuard hold(queue.lock);
      if (!upload_.empty()) front = upload_.front();
    }
    if (front) {
      const NimboStatus status = front->IsCanceled() ? kStatusCanceled : RunUpload(*front);
      if (status == kStatusShuttingDown && IsStopping()) break;
      (void)front->Finish(status, false);
      Mutex::LockGuard hold(queue.lock);
      if (!upload_.empty() && upload_.front() == front) upload_.pop_front();
    }
    WaitPass();
  }
}

std::vector<std::string> JobKind::UploadList() {
  Mutex::LockGuard hold(Queue(names_.slot).lock);
  std::vector<std::string> ids;
  for (const auto& transaction : upload_) ids.push_back(transaction->actionId);
  return ids;
}

NimboStatus JobKind::List(std::vector<ActionSummary>& out) {
  AddSummaries(pending_, upload_, running_, out);
  return kStatusSuccess;
}

NimboStatus JobKind::Cancel(const std::string& action_id, bool force,
                            const std::string& canceled_by) {
  if (CancelWaiting(pending_, upload_, action_id, canceled_by)) return kStatusCanceled;
  for (const auto& entry : running_) {
    Transaction& transaction = *entry->transaction;
    if (transaction.actionId != action_id) continue;
    if (!transaction.MarkCanceled(canceled_by) && !force) {
      TK_TRACE_CLEANUP(kStatusAlreadyReported);
    }
    if (force && Interrupt(transaction)) return kStatusForceCanceled;
    return kStatusCanceling;
  }
  return kStatusNotFound;
}

}  // namespace ResponseActions
