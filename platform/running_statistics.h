// RunningStatistics: the running count, mean, variance (Welford), minimum,
// maximum and last value of a series of numbers, for the performance and
// volume counters that features report.
// Thread-safety: shared between a producer that adds values and readers
// that copy the record; every access goes through the record's lock, and a
// copy takes both locks (the destination's first).
#pragma once

#include <cstdint>

#include "core/sync/mutex.h"

class RunningStatistics {
 public:
  RunningStatistics() = default;
  RunningStatistics(const RunningStatistics& other) { *this = other; }
  // Copies the sums and extremes under both locks, then derives the
  // variance (M2 / (count - 1), 0 for fewer than 2 values) and the standard
  // deviation (0 when the variance is not positive) on the copy.
  RunningStatistics& operator=(const RunningStatistics& other);

  void Add(double x);

  // The fields; the variance and the standard deviation are those derived
  // when this record was last assigned from another.
  double M2() const;
  double mean() const;
  uint64_t count() const;
  double maximum() const;
  double minimum() const;
  double last() const;
  double variance() const;
  double standardDeviation() const;

 private:
  mutable Mutex::CriticalSectionLock lock_;
  double m2_ = 0;
  double mean_ = 0;
  uint64_t count_ = 0;
  double maximum_ = 0;
  double minimum_ = 0;
  double last_ = 0;
  double standard_deviation_ = 0;
  double variance_ = 0;
};
