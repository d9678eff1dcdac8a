// The sampler of a volume's change-journal position.
#include "protections/rollback/usn_stamp_history.h"

#include <utility>

#include "core/logging/unit_trace.h"
#include "core/time/shared_timer.h"
#include "protections/rollback/usn_reader.h"
#include "winemu/base/clock.h"

namespace Rollback {

// Keeps a short, time-ordered record of journal positions for one volume and hands out the oldest
// that is not yet expired. Both constructors end in the one that takes a query and registers a
// periodic task. That task appends to the back of samples_, while expired entries leave from the
// front, and lock_ guards both ends. The destructor must remove the task before it touches the
// samples, since the task captures this object.
UsnStampHistory::UsnStampHistory(const WString& volume_path, int64_t retention_seconds)
    : UsnStampHistory(
          [volume_path](winemu::USN_JOURNAL_DATA_V1& data) {
            return RollbackUsnUtils::QueryUsnJournal(volume_path, data);
          },
          retention_seconds) {}

UsnStampHistory::UsnStampHistory(Query query, int64_t retention_seconds)
    : query_(std::move(query)),
      retentionMs_(retention_seconds > 0 ? static_cast<uint64_t>(retention_seconds) * 1000 : 0) {
  // Without the task no sample is taken: the lookup fails as for a journal
  // that cannot be queried.
  if (SharedTimer::Process().Add(
          "UsnStampHistory", kSampleMs, [this] { TakeSample(); }, &task_) != kStatusSuccess) {
    TK_UNIT_LOG("Rollback", kLogError, "The change-journal sampler could not be scheduled");
    task_ = 0;
    return;
  }
  SharedTimer::Process().RunSoon(task_);  // the first sample at once
}

UsnStampHistory::~UsnStampHistory() {
  if (task_ != 0) SharedTimer::Process().Remove(task_);  // waits for a sample in progress
  samples_.clear();
}

void UsnStampHistory::DropExpiredLocked(uint64_t now_ms) {
  // Samples are in tick order, so the loop can stop at the first one kept. With 20000 ms of
  // retention, a sample from 4000 stays at 24000 and goes at 25000.
  while (!samples_.empty() && samples_.front().tickMs + retentionMs_ < now_ms) {
    samples_.pop_front();
  }
}

void UsnStampHistory::TakeSample() {
  winemu::USN_JOURNAL_DATA_V1 data;
  // The query runs before the lock is taken, so a slow journal does not hold up lookups.
  if (query_(data) != kStatusSuccess) return;
  std::lock_guard<std::mutex> hold(lock_);
  const uint64_t now = winemu::GetTickCount64();
  samples_.push_back({now, data.UsnJournalID, data.NextUsn});
  DropExpiredLocked(now);
}

NimboStatus UsnStampHistory::OldestWithinRetention(uint64_t& journal_id, int64_t& next_usn) {
  std::lock_guard<std::mutex> hold(lock_);
  // Trimming here matters when queries fail, as TakeSample then returns before it trims.
  DropExpiredLocked(winemu::GetTickCount64());
  if (samples_.empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  journal_id = samples_.front().journalId;
  next_usn = samples_.front().nextUsn;
  return kStatusSuccess;
}

size_t UsnStampHistory::SampleCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return samples_.size();
}

}  // namespace Rollback
