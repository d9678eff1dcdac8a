#include "platform/running_statistics.h"

#include <cmath>

RunningStatistics& RunningStatistics::operator=(const RunningStatistics& other) {
  if (this == &other) return *this;
  Mutex::LockGuard mine(lock_);
  Mutex::LockGuard theirs(other.lock_);
  m2_ = other.m2_;
  mean_ = other.mean_;
  count_ = other.count_;
  maximum_ = other.maximum_;
  minimum_ = other.minimum_;
  last_ = other.last_;
  variance_ = count_ < 2 ? 0.0 : m2_ / static_cast<double>(count_ - 1);
  standard_deviation_ = variance_ > 0 ? std::sqrt(variance_) : 0.0;
  return *this;
}

void RunningStatistics::Add(double x) {
  Mutex::LockGuard hold(lock_);
  ++count_;
  last_ = x;
  if (count_ == 1) {
    minimum_ = x;
    maximum_ = x;
    mean_ = x;
    m2_ = 0;
    return;
  }
  if (x > maximum_) maximum_ = x;
  if (x < minimum_) minimum_ = x;
  const double old_mean = mean_;
  mean_ = old_mean + (x - old_mean) / static_cast<double>(count_);
  m2_ = m2_ + (x - mean_) * (x - old_mean);
}

#define TK_STAT_GETTER(type, name, field) \
  type RunningStatistics::name() const {  \
    Mutex::LockGuard hold(lock_);         \
    return field;                         \
  }
TK_STAT_GETTER(double, M2, m2_)
TK_STAT_GETTER(double, mean, mean_)
TK_STAT_GETTER(uint64_t, count, count_)
TK_STAT_GETTER(double, maximum, maximum_)
TK_STAT_GETTER(double, minimum, minimum_)
TK_STAT_GETTER(double, last, last_)
TK_STAT_GETTER(double, variance, variance_)
TK_STAT_GETTER(double, standardDeviation, standard_deviation_)
#undef TK_STAT_GETTER
