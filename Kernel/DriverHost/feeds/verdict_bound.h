// VerdictBound: the longest a permission event that a live feed holds
// waits for its verdict. The feed enters each event it reads (Hold, with
// the event's descriptor) and the thread that decides it leaves it again
// (Settle). A thread of the bound answers "allow" for every event still
// held `bound_ms` of the installed clock after it was entered; Settle then
// says so, and the verdict that came too late is not written: each event
// is answered once, by its decider in time, else at the bound. The
// descriptor stays the decider's to close either way, so its number cannot
// name another event while the decider still reads the file through it.
// Where every decider of the feed holds an event past the bound, nobody
// reads the group: the bound's thread then answers what waits unread
// itself (the feed's drain, allow), until a decider is free again.
// The bound's thread runs only while an event waits for its bound (or
// every decider is held past it): the first hold starts it, and it ends
// kLingerMs after no event it must answer is held any more (a hold
// meanwhile keeps it), so a feed without held events keeps no thread for
// it. Events that come and go one after another wake it seldom: a hold
// while it lingers is taken up at the linger's end (its deadline falls
// later), and a settle while it lingers moves that end without a wake; only
// the settle of the last event it waits for a deadline of wakes it.
// Thread-safety: Hold, Settle and the counts from any thread (the deciders);
// Start and Stop from one thread. The feed's answers (HeldGroup) come from
// the bound's thread, and from AllowAll's and Hold's callers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace driverhost {

// The feed's side of the bound: how it answers its group's events.
class HeldGroup {
 public:
  // Answers the held event of `fd` "allow" (its descriptor stays open).
  virtual void AllowHeld(int fd) = 0;
  // Reads what waits unread in the group and answers each "allow"; gives
  // how many it answered.
  virtual size_t AllowUnread() = 0;

 protected:
  ~HeldGroup() = default;
};

class VerdictBound {
 public:
  // How long the thread stays, on the installed clock, once no event waits.
  static constexpr uint64_t kLingerMs = 1000;

  VerdictBound() = default;
  VerdictBound(const VerdictBound&) = delete;
  VerdictBound& operator=(const VerdictBound&) = delete;
  ~VerdictBound() { Stop(); }

  // Starts the bound for a feed of `deciders` deciding threads that
  // answers through `group` (which outlives the bound's Stop); its thread
  // starts with the first hold, so the start itself cannot fail: true, and
  // `error` is left as it was.
  bool Start(uint64_t bound_ms, int deciders, HeldGroup* group, std::string* error);
  // Ends the thread; events still held are the feed's to answer (closing
  // its group answers them all).
  void Stop();

  // Answers "allow" every event held now and, until the next Start, each
  // one as it is entered: the feed stops, and no exec waits while its
  // deciders end (their verdicts are not written).
  void AllowAll();

  // Enters a held event; gives its ticket for Settle. Starts the bound's
  // thread when none runs; where none can start, the event is answered
  // "allow" at once, as the bound would.
  uint64_t Hold(int fd);
  // Leaves the event of `ticket`: true when it is still unanswered (the
  // caller writes its verdict now), false when the bound answered it.
  bool Settle(uint64_t ticket);

  // Events answered "allow" at the bound, and events read and answered by
  // the bound's thread while every decider was held.
  uint64_t answered_at_bound() const { return at_bound_.load(std::memory_order_relaxed); }
  uint64_t answered_unread() const { return unread_.load(std::memory_order_relaxed); }
  // Whether the bound's thread runs now (tests).
  bool thread_running();
  // How often the bound's thread has woken and looked at the held events
  // (tests: holds and settles one after another must not wake it each).
  uint64_t thread_passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  struct Held {
    int fd;
    uint64_t deadline_ms;  // on the installed clock's tick count
    bool answered;
  };
  void Run();
  // Starts the thread (joining one that ended); false when it cannot.
  bool StartThreadLocked();
  bool AnyUnansweredLocked() const;

  uint64_t bound_ms_ = 0;
  size_t deciders_ = 0;
  HeldGroup* group_ = nullptr;
  std::mutex lock_;
  std::condition_variable_any changed_;
  // Enters `held` as the event of `ticket`, in a node a settled event left
  // where there is one.
  void HoldLocked(uint64_t ticket, const Held& held);

  std::map<uint64_t, Held> held_;  // guarded by lock_, by ticket
  // Guarded by lock_: nodes of settled events (up to kSpareNodes), taken
  // again by the next holds, so that an event held and settled makes none.
  static constexpr size_t kSpareNodes = 8;
  std::vector<std::map<uint64_t, Held>::node_type> spare_;
  uint64_t next_ticket_ = 1;  // guarded by lock_
  bool running_ = false;      // guarded by lock_: the thread runs (not yet ending)
  bool lingering_ = false;    // guarded by lock_: the thread waits for no deadline
  // Guarded by lock_: the tick count the thread sleeps until (0: it waits
  // for no tick of the clock, or runs).
  uint64_t wait_until_ = 0;
  uint64_t last_left_ms_ = 0;  // guarded by lock_: the last event left undecided (Settle, bound)
  bool stop_ = false;          // guarded by lock_
  bool allow_all_ = false;     // guarded by lock_
  std::thread thread_;
  std::atomic<uint64_t> at_bound_{0};
  std::atomic<uint64_t> unread_{0};
  std::atomic<uint64_t> passes_{0};
};

}  // namespace driverhost
