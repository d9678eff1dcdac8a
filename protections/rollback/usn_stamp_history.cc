// The sampler of a volume's change-journal position.
#include "protections/rollback/usn_stamp_history.h"

#include <utility>

#include "protections/rollback/usn_reader.h"
#include "winemu/base/clock.h"

namespace Rollback {

UsnStampHistory::UsnStampHistory(const WString& volumePath, int64_t retentionSeconds)
    : UsnStampHistory(
          [volumePath](winemu::USN_JOURNAL_DATA_V1& data) {
            return RollbackUsnUtils::QueryUsnJournal(volumePath, data);
          },
          retentionSeconds) {}

UsnStampHistory::UsnStampHistory(Query query, int64_t retentionSeconds)
    : query_(std::move(query)),
      retentionMs_(retentionSeconds > 0 ? static_cast<uint64_t>(retentionSeconds) * 1000 : 0) {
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

void UsnStampHistory::DropExpiredLocked(uint64_t nowMs) {
  while (!samples_.empty() && samples_.front().tickMs + retentionMs_ < nowMs) {
    samples_.pop_front();
  }
}

void UsnStampHistory::Run() {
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

NimboStatus UsnStampHistory::OldestWithinRetention(uint64_t& journalId, int64_t& nextUsn) {
  std::lock_guard<std::mutex> hold(lock_);
  DropExpiredLocked(winemu::GetTickCount64());
  if (samples_.empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  journalId = samples_.front().journalId;
  nextUsn = samples_.front().nextUsn;
  return kStatusSuccess;
}

size_t UsnStampHistory::SampleCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return samples_.size();
}

}  // namespace Rollback
