// The sampler of a volume's change-journal position.
#include "protections/rollback/usn_stamp_history.h"

#include <pthread.h>

#include <utility>

#include "protections/rollback/usn_reader.h"
#include "winemu/base/clock.h"

namespace Rollback {

UsnStampHistory::UsnStampHistory(const WString& volume_path, int64_t retention_seconds)
    : UsnStampHistory(
          [volume_path](winemu::USN_JOURNAL_DATA_V1& data) {
            return RollbackUsnUtils::QueryUsnJournal(volume_path, data);
          },
          retention_seconds) {}

UsnStampHistory::UsnStampHistory(Query query, int64_t retention_seconds)
    : query_(std::move(query)),
      retentionMs_(retention_seconds > 0 ? static_cast<uint64_t>(retention_seconds) * 1000 : 0) {
  thread_ = std::thread([this] { Run(); });
}

UsnStampHistory::~UsnStampHistory() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  samples_.clear();
}

void UsnStampHistory::DropExpiredLocked(uint64_t now_ms) {
  while (!samples_.empty() && samples_.front().tickMs + retentionMs_ < now_ms) {
    samples_.pop_front();
  }
}

void UsnStampHistory::Run() {
  (void)pthread_setname_np(pthread_self(), "UsnStampHistory");
  std::unique_lock<std::mutex> hold(lock_);
  while (!stop_) {
    hold.unlock();
    winemu::USN_JOURNAL_DATA_V1 data;
    const bool sampled = query_(data) == kStatusSuccess;
    hold.lock();
    if (sampled) {
      const uint64_t now = winemu::GetTickCount64();
      samples_.push_back({now, data.UsnJournalID, data.NextUsn});
      DropExpiredLocked(now);
    }
    (void)winemu::WaitForMs(wake_, hold, 1000, [this] { return stop_; });
  }
}

NimboStatus UsnStampHistory::OldestWithinRetention(uint64_t& journal_id, int64_t& next_usn) {
  std::lock_guard<std::mutex> hold(lock_);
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
