#include "protections/filescore/write_suppression_cache.h"

#include "core/logging/logging.h"

namespace FileScore {
namespace {

WString LowerKey(const WString& path) {
  WString key = path;
  for (char16_t& unit : key) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return key;
}

}  // namespace

void RunningStatistics::Add(double sample) {
  Mutex::LockGuard hold(lock_);
  ++count_;
  if (count_ == 1) {
    mean_ = sample;
    m2_ = 0;
    minimum_ = maximum_ = sample;
  } else {
    const double before = mean_;
    mean_ = before + (sample - before) / static_cast<double>(count_);
    m2_ += (sample - mean_) * (sample - before);
    if (sample < minimum_) minimum_ = sample;
    if (sample > maximum_) maximum_ = sample;
  }
  last_ = sample;
}

void RunningStatistics::Restart(double mean, uint64_t count) {
  Mutex::LockGuard hold(lock_);
  count_ = count;
  mean_ = mean;
  m2_ = 0;
  minimum_ = maximum_ = last_ = mean;
}

uint64_t RunningStatistics::Count() const {
  Mutex::LockGuard hold(lock_);
  return count_;
}
double RunningStatistics::Mean() const {
  Mutex::LockGuard hold(lock_);
  return mean_;
}
double RunningStatistics::Variance() const {
  Mutex::LockGuard hold(lock_);
  return count_ > 1 ? m2_ / static_cast<double>(count_ - 1) : 0;
}
double RunningStatistics::Minimum() const {
  Mutex::LockGuard hold(lock_);
  return minimum_;
}
double RunningStatistics::Maximum() const {
  Mutex::LockGuard hold(lock_);
  return maximum_;
}
double RunningStatistics::Last() const {
  Mutex::LockGuard hold(lock_);
  return last_;
}

NimboStatus WriteRecord::Update(uint64_t now, const Kernel::FileChangeReport& change,
                                uint64_t window_seconds, bool keep) {
  Mutex::SrwExclusiveGuard hold(lock);
  if (lastWrite != 0) stats.Add(static_cast<double>(now >= lastWrite ? now - lastWrite : 0));
  if (keep) {
    ++suppressedCount;
    stored = change;
  }
  lastWrite = now;
  deadline = now + window_seconds * 1000;
  return kStatusSuccess;
}

void WriteSuppressionCache::Entries::Erase(const WString& key) {
  Mutex::LockGuard hold(lock_);
  auto indexed = index_.find(key);
  if (indexed == index_.end()) return;
  if (indexed->second == list_.end()) {
    (void)Inconsistent();
    return;
  }
  list_.erase(indexed->second);
  index_.erase(indexed);
}

std::shared_ptr<WriteRecord> WriteSuppressionCache::Entries::Take(const WString& key) {
  Mutex::LockGuard hold(lock_);
  std::shared_ptr<WriteRecord> record;
  if (GetLocked(key, record, true) != kStatusSuccess) return nullptr;
  Erase(key);
  return record;
}

std::vector<WString> WriteSuppressionCache::Entries::KeysBefore(uint64_t now) {
  Mutex::LockGuard hold(lock_);
  std::vector<WString> keys;
  for (const Entry& entry : list_) {
    Mutex::SrwSharedGuard record(entry.second->lock);
    if (entry.second->deadline < now) keys.push_back(entry.first);
  }
  return keys;
}

WriteSuppressionCache::WriteSuppressionCache() = default;

bool WriteSuppressionCache::ShouldSuppress(uint64_t now, const Kernel::FileChangeReport& change) {
  if (!Kernel::IsFileChangeType(change.type)) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  const WString key = LowerKey(change.fileName);
  uint64_t minimum = 0;
  uint64_t maximum = 0;
  uint64_t window = 0;
  uint64_t mean_limit = 0;
  {
    Mutex::LockGuard hold(lock_);
    minimum = kMinimumSamples;
    maximum = kMaximumSamples;
    window = kWindowSeconds;
    mean_limit = kMaximumMeanMs;
  }
  std::shared_ptr<WriteRecord> record;
  if (entries_.Get(key, record) == kStatusSuccess && record != nullptr) {
    uint64_t last_write = 0;
    {
      Mutex::SrwSharedGuard hold(record->lock);
      last_write = record->lastWrite;
    }
    if ((now >= last_write ? now - last_write : 0) / 1000 >= window) {
      entries_.Erase(key);
      return false;
    }
    if (record->SampleCount() > maximum) {
      const double mean = record->stats.Mean();
      if (static_cast<uint64_t>(mean) > mean_limit) {
        entries_.Erase(key);
        return false;
      }
      // A fast stream: the statistics start again from its mean, and it
      // stays suppressed while the new intervals keep the mean low.
      record->stats.Restart(mean, minimum);
    }
    bool suppress = false;
    if (record->SampleCount() >= minimum &&
        static_cast<uint64_t>(record->stats.Mean()) <= mean_limit) {
      TK_LOG(kLogDebug, "Suppressing write to %S", key.c_str());
      suppress = true;
    }
    const NimboStatus updated = record->Update(now, change, window, suppress);
    if (updated != kStatusSuccess) TK_TRACE_CLEANUP(updated);
    return suppress;
  }
  auto created = std::make_shared<WriteRecord>(now);
  const NimboStatus updated = created->Update(now, change, window, false);
  if (updated != kStatusSuccess) TK_TRACE_CLEANUP(updated);
  TK_LOG(kLogTrace, "Adding %S to the suppression cache.", key.c_str());
  if (entries_.Put(key, created) != kStatusSuccess) {
    entries_.Clear();
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  }
  return false;
}

std::vector<WString> WriteSuppressionCache::CollectExpired(uint64_t now) {
  Mutex::LockGuard hold(lock_);
  return entries_.KeysBefore(now);
}

std::shared_ptr<WriteRecord> WriteSuppressionCache::Take(const WString& key) {
  Mutex::LockGuard hold(lock_);
  return entries_.Take(key);
}

void WriteSuppressionCache::Erase(const WString& key) { entries_.Erase(key); }
void WriteSuppressionCache::Clear() { entries_.Clear(); }
uint64_t WriteSuppressionCache::Size() const { return entries_.size(); }
int64_t WriteSuppressionCache::Hits() const { return entries_.hits(); }
int64_t WriteSuppressionCache::Misses() const { return entries_.misses(); }

}  // namespace FileScore
