// RingPace: the pace of a ring buffer's drain (the live events' and the
// handle opens'). At idle every record wakes the drain at once (the
// programs' wake threshold is 0) and the drain has no timer at all; once a
// wake finds records coming faster than it is woken, the programs wake it
// only past half the buffer and it drains on a short timer, so that a burst
// costs one wake per interval, not one per record, until a timed drain
// finds nothing, which makes it quiet again. Going quiet it drains once
// more at once and once more by a backstop (kQuietMs) later: a record whose
// program read the threshold before it went to 0 may not have woken it.
// The drain runs on the host's shared feed loop (FeedReader::Loop::share).
// Thread-safety: confined to the drain thread, after Start (made before the
// drain thread runs).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"

namespace driverhost {

class RingPace {
 public:
  // The programs' own type of the threshold (their __u64).
  using Threshold = unsigned long long;  // NOLINT(runtime/int)

  // The backstop of a drain gone quiet: a record written just as the
  // threshold went to 0 may not have woken it.
  static constexpr int kQuietMs = 1000;
  // A wake that finds this many records makes the drain timed.
  static constexpr int kBurstRecords = 2;

  // `threshold`: the programs' wake threshold (in their mapped globals),
  // `half`: half the buffer's bytes, `drain_ms`: the timer of a burst.
  void Start(Threshold* threshold, uint64_t half, int drain_ms) {
    threshold_ = threshold;
    half_ = half;
    drain_ms_ = drain_ms;
    timed_ = false;
    settling_ = false;
    woken_ = false;
    Set(0);
  }
  // The drain thread's loop at this pace over a ring buffer polled through
  // `ring_fd` (its epoll descriptor): a wake (a record at idle, the buffer
  // past half full in a burst) or the timer drains everything written so
  // far, and once more when the drain goes quiet. `drain` reports the
  // records it handed on and is false when the reader is to end. The loop
  // keeps this pace by address: it outlives the loop's thread.
  FeedReader::Loop DrainLoop(std::string name, int ring_fd,
                             std::function<bool(int* consumed)> drain) {
    FeedReader::Loop loop;
    loop.name = std::move(name);
    loop.sources = [ring_fd] { return std::vector<pollfd>{{ring_fd, POLLIN, 0}}; };
    loop.handle = [this, drain = std::move(drain)](const pollfd* sources) {
      int consumed = 0;
      const bool drained = drain(&consumed);
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      if (After(consumed, sources[0].revents == 0, now_ms)) return drain(nullptr);
      return drained;
    };
    loop.timeout = [this] { return TimeoutMs(); };
    loop.share = true;
    return loop;
  }
  // The wait before the next poll (-1: none, until a record wakes it).
  int TimeoutMs() const { return timed_ ? drain_ms_ : settling_ ? kQuietMs : -1; }
  bool timed() const { return timed_; }
  // Gone quiet, the backstop's drain is still to come.
  bool settling() const { return settling_; }
  // After a drain of `records` records on a wake (`by_timer`: the poll's
  // time-out) at `now_ms` (a monotonic clock's). True when the drain went
  // quiet: the caller drains once more, for a record written as the
  // threshold changed.
  bool After(int records, bool by_timer, int64_t now_ms) {
    if (timed_) {
      if (!by_timer || records > 0) return false;
      timed_ = false;
      settling_ = true;
      Set(0);
      return true;
    }
    // Only the backstop's own drain ends the settling: a wake may come
    // before the late record is written.
    if (by_timer) settling_ = false;
    // Only the records' own wakes are paced by: a timer's drain is no
    // sign of records coming.
    const bool soon = !by_timer && woken_ && now_ms - last_wake_ms_ < drain_ms_;
    if (!by_timer) {
      woken_ = true;
      last_wake_ms_ = now_ms;
    }
    if (records >= kBurstRecords || soon) {
      timed_ = true;
      Set(half_);
    }
    return false;
  }

 private:
  void Set(uint64_t value) {
    if (threshold_ != nullptr) __atomic_store_n(threshold_, Threshold{value}, __ATOMIC_RELAXED);
  }

  Threshold* threshold_ = nullptr;
  uint64_t half_ = 0;
  int drain_ms_ = 20;
  bool timed_ = false;
  bool settling_ = false;
  bool woken_ = false;        // a record's wake came since Start
  int64_t last_wake_ms_ = 0;  // when it came
};

}  // namespace driverhost
