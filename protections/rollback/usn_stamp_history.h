// UsnStampHistory: the change-journal position of a volume sampled once a
// second, kept for a retention window, so that a rollback can start from
// where the journal stood a few minutes ago (300 s; 20 s with the test
// option). Samples are timed with the tick count of the system clock
// (winemu/base/clock.h), so tests move time by hand.
// The rollback configuration makes one for the system volume; the alert
// rollback asks it for its start stamp.
// Thread-safety: the sampler is a task of the process's shared timer
// (core/time/shared_timer.h); OldestWithinRetention may be called from any
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "core/status.h"
#include "core/time/shared_timer.h"
#include "winemu/base/wstring.h"
#include "winemu/files/volumes/change_journal.h"

namespace Rollback {

inline constexpr int64_t kUsnRetentionSeconds = 300;
inline constexpr int64_t kTestUsnRetentionSeconds = 20;

class UsnStampHistory {
 public:
  // Answers the journal's identity and position; a failure adds no sample.
  using Query = std::function<NimboStatus(winemu::USN_JOURNAL_DATA_V1&)>;

  // Samples the journal of `volume_path` ("\\?\C:").
  UsnStampHistory(const WString& volume_path, int64_t retention_seconds);
  // Samples through `query` (tests).
  UsnStampHistory(Query query, int64_t retention_seconds);
  // Stops and joins the sampler, then drops the samples.
  ~UsnStampHistory();
  UsnStampHistory(const UsnStampHistory&) = delete;
  UsnStampHistory& operator=(const UsnStampHistory&) = delete;

  // The oldest sample still within the retention (older ones are dropped);
  // kStatusInvalidOrUnpermittedStateEncountered when none is left.
  [[nodiscard]] NimboStatus OldestWithinRetention(uint64_t& journal_id, int64_t& next_usn);
  // The samples held now.
  size_t SampleCount();

 private:
  struct Sample {
    uint64_t tickMs;
    uint64_t journalId;
    int64_t nextUsn;
  };
  static constexpr uint32_t kSampleMs = 1000;

  void TakeSample();
  void DropExpiredLocked(uint64_t now_ms);

  const Query query_;
  const uint64_t retentionMs_;
  std::mutex lock_;
  std::deque<Sample> samples_;
  SharedTimer::TaskId task_ = 0;  // the sampler's task; 0 when it could not be added
};

}  // namespace Rollback
