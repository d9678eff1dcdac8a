// FileScore::WriteSuppressionCache: remembers the recent writes of each
// path (lower-cased) and, once a path is written often and fast, tells the
// file-message handlers to skip its rescans; the last skipped message of a
// path is kept so that the replay can score the file once the writes have
// stopped. A path is suppressed from its 11th write on while writes come
// less than 5 s apart with a mean interval of at most 500 ms; a gap of 5 s
// drops the entry and the series starts again. After 500 recorded
// intervals the statistics start again: a slow series is dropped, a fast
// one goes on being suppressed from statistics seeded with its mean (a
// stream of writes is not rescanned every 500 writes). At most 4096 paths
// are kept, the least recently used dropped first.
//
// Callers: the driver file-message handlers (ShouldSuppress), the replay
// cron job (CollectExpired / TakeForReplay), ClearCaches (Clear).
// Thread-safety: every call from any thread; each record is reached by a
// shared owner and has its own lock, so a record erased by one thread stays
// valid for another.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/caches/lru_cache.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "driverlink/translation/scan_requests.h"
#include "winemu/base/wstring.h"

namespace FileScore {

// Running mean and spread of a series (Welford's method).
class RunningStatistics {
 public:
  void Add(double sample);
  // Starts the series again as `count` samples of `mean`.
  void Restart(double mean, uint64_t count);
  uint64_t Count() const;
  double Mean() const;
  double Variance() const;
  double Minimum() const;
  double Maximum() const;
  double Last() const;

 private:
  mutable Mutex::CriticalSectionLock lock_;
  uint64_t count_ = 0;
  double mean_ = 0;
  double m2_ = 0;
  double minimum_ = 0;
  double maximum_ = 0;
  double last_ = 0;
};

// The writes of one path.
struct WriteRecord {
  explicit WriteRecord(uint64_t now) : lastWrite(now) {}
  // Adds the interval since the last write, keeps the change when `keep`
  // (a suppressed write) for the replay, and moves the deadline to now +
  // window. 0.
  NimboStatus Update(uint64_t now, const Kernel::FileChangeReport& change, uint64_t window_seconds,
                     bool keep);
  uint64_t SampleCount() const { return stats.Count(); }

  RunningStatistics stats;
  mutable Mutex::SrwLock lock;
  uint64_t lastWrite = 0;
  uint64_t deadline = 0;
  uint64_t suppressedCount = 0;
  // The last suppressed change, delivered again by the replay.
  Kernel::FileChangeReport stored;
};

class WriteSuppressionCache {
 public:
  static constexpr uint64_t kCapacity = 4096;
  static constexpr uint64_t kMinimumSamples = 10;
  static constexpr uint64_t kMaximumSamples = 500;
  static constexpr uint64_t kWindowSeconds = 5;
  static constexpr uint64_t kMaximumMeanMs = 500;

  WriteSuppressionCache();

  // Records the write of a file change at tick `now` and says whether its
  // rescan is skipped. False for a report of another message type.
  bool ShouldSuppress(uint64_t now, const Kernel::FileChangeReport& change);
  // The keys of the entries whose deadline is before `now`, most recent
  // first.
  std::vector<WString> CollectExpired(uint64_t now);
  // Takes the entry of `key` out of the cache; null when absent.
  std::shared_ptr<WriteRecord> Take(const WString& key);
  void Erase(const WString& key);
  void Clear();
  uint64_t Size() const;
  int64_t Hits() const;
  int64_t Misses() const;

 private:
  class Entries : public LruCache<WString, std::shared_ptr<WriteRecord>> {
   public:
    Entries() : LruCache(kCapacity) {}
    void Erase(const WString& key);
    std::shared_ptr<WriteRecord> Take(const WString& key);
    std::vector<WString> KeysBefore(uint64_t now);
  };

  mutable Mutex::CriticalSectionLock lock_;
  Entries entries_;
};

}  // namespace FileScore
