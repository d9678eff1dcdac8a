// The holding machinery that folds events belonging together into one
// output record: a process start with its end, a connection with its
// disconnection. An aggregator takes the events its rules accept into
// groups by key, and hands out one combined record per ready group: a group
// is ready when its closing event arrived, when the window has passed since
// it was made, or at once while the aggregator is stopping. What is held,
// under which key, what closes a group, what pairs and how events combine
// are the five rules a concrete aggregator gives (process_event_aggregator.h,
// network_event_aggregator.h).
//
// Nothing taken is ever lost: a taken event leaves either merged into a
// combined record or, at the end, through TakeAny, which the owner calls
// until it answers nothing when it stops. A group that cannot be filed is
// never kept, and its event is refused so that the caller sends it alone.
// The number of groups and the events of one group are bounded; an event
// beyond a bound is refused ("Too big") and goes on alone.
//
// Thread-safety: AddEvent, PopReady, TakeAny and the counts are called by
// one thread only (the events queue thread); the groups have no lock.
// Configure and BeginStopping may be called from any thread: the on and
// stopping flags are one atomic state word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>

#include "core/logging/unit_trace.h"
#include "eventlib/event.h"
#include "winemu/base/clock.h"

// One held group: the events of one key in arrival order.
template <class Key>
struct AggregationGroup {
  // The by-time position: the system time (100 ns since 1601) the group
  // was made at; after a partial release the timestamp of its new first
  // event; for a final group 0 or the lowest free value above it.
  uint64_t time = 0;
  Key key;
  std::deque<std::shared_ptr<Event>> events;
  // Set when the group's closing event arrived.
  bool final = false;
};

template <class Key>
class EventAggregator {
 public:
  using EventRef = std::shared_ptr<Event>;

  // 5 seconds in 100-ns units.
  static constexpr uint64_t kDefaultWindow = 50000000;
  // Bounds on what is held: groups, and events in one group.
  static constexpr size_t kDefaultMaxGroups = 4096;
  static constexpr size_t kDefaultMaxGroupEvents = 64;
  // New groups made within one 100-ns tick get consecutive positions; past
  // this many taken positions the group is given up.
  static constexpr int kTimeTries = 100;

  EventAggregator() = default;
  virtual ~EventAggregator() = default;
  EventAggregator(const EventAggregator&) = delete;
  EventAggregator& operator=(const EventAggregator&) = delete;

  // Offers an event. 0: the event is held and must not be sent by itself.
  // Otherwise refused (the caller sends it on as usual): kStatusFeatureIsDisabled while off or
  // stopping, kStatusInvalidParameter for a null event, kStatusTheMessageIsIgnored when the rules
  // do not hold this kind, GetKey's status when no key can be had, kStatusTooBig when a bound is
  // reached, kStatusUnexpectedFailure when the group cannot be filed by time. Each refusal is
  // traced under "QueueThread".
  NimboStatus AddEvent(const EventRef& event);

  // The combined record of the earliest ready group, or null when none is
  // ready (or the aggregator is off). While stopping every group is ready;
  // once none is left the aggregator turns off.
  EventRef PopReady() { return Release(false); }

  // The combined record of the earliest group whatever the window and the
  // flags: the owner's drain at stop, called until it answers null.
  EventRef TakeAny() { return Release(true); }

  // The policy switch: on turns the aggregator on from any state, keeping
  // its groups; off sets an aggregator that is on to stopping.
  void Configure(bool on);
  // Sets an aggregator that is on to stopping (the agent's own uninstall).
  void BeginStopping();

  bool IsEnabled() const { return (state_.load() & kEnabled) != 0; }
  bool IsStopping() const { return (state_.load() & kStopping) != 0; }
  size_t GroupCount() const { return by_key_.size(); }
  size_t HeldEventCount() const {
    size_t count = 0;
    for (const auto& [key, group] : by_key_) count += group->events.size();
    return count;
  }

  void SetWindow(uint64_t window) { window_ = window; }
  // A seam for tests only (small bounds to reach): the program keeps the
  // default bounds.
  void SetLimits(size_t max_groups, size_t max_group_events) {
    max_groups_ = max_groups;
    max_group_events_ = max_group_events;
  }

 protected:
  // The rules. Events and the aggregate are shared records; the rules read
  // them only through their accessors.
  // The key of an event the rules hold; a non-zero status refuses it.
  virtual NimboStatus GetKey(const EventRef& event, Key& key) = 0;
  // Whether next combines with the aggregate built so far.
  virtual bool IsPair(const EventRef& aggregate, const EventRef& next) = 0;
  // Combines event into aggregate, making a new record on the first call.
  // An event whose only holder is the caller's reference (use_count 1) is
  // discarded after: its fields may be taken over rather than copied.
  virtual void Merge(EventRef& aggregate, const EventRef& event) = 0;
  // Whether the rules hold events of this kind at all.
  virtual bool ShouldAggregate(const EventRef& event) = 0;
  // Whether the event closes its group.
  virtual bool IsFinal(const EventRef& event) = 0;

 private:
  using GroupRef = std::shared_ptr<AggregationGroup<Key>>;
  static constexpr uint8_t kEnabled = 1;
  static constexpr uint8_t kStopping = 2;

  NimboStatus Refuse(NimboStatus status) {
    TK_UNIT_TRACE_CLEANUP("QueueThread", status);
    return status;
  }
  // Files group by time at the first free position from `from` upward,
  // trying at most `tries` positions (0: no limit). False when none was
  // free.
  bool FileByTime(const GroupRef& group, uint64_t from, int tries);
  // Whether a group filed at `time` has waited its window at `now`. A time
  // ahead of now is what groups made within one tick get (the next free
  // positions), so it waits too; only a time more than a window ahead (the
  // host clock was set back) counts as ready, so that no group is held
  // longer than two windows.
  bool WindowPassed(uint64_t time, uint64_t now) const {
    return now >= time ? now - time >= window_ : time - now > window_;
  }
  void Unfile(const GroupRef& group) { by_time_.erase(group->time); }
  void Forget(const GroupRef& group) {
    by_time_.erase(group->time);
    by_key_.erase(group->key);
  }
  EventRef Release(bool force);

  std::map<uint64_t, GroupRef> by_time_;
  std::map<Key, GroupRef> by_key_;
  std::atomic<uint8_t> state_{0};
  uint64_t window_ = kDefaultWindow;
  size_t max_groups_ = kDefaultMaxGroups;
  size_t max_group_events_ = kDefaultMaxGroupEvents;
};

template <class Key>
NimboStatus EventAggregator<Key>::AddEvent(const EventRef& event) {
  const uint8_t state = state_.load();
  if ((state & kEnabled) == 0 || (state & kStopping) != 0) {
    return Refuse(kStatusFeatureIsDisabled);
  }
  if (event == nullptr) return Refuse(kStatusInvalidParameter);
  if (!ShouldAggregate(event)) return Refuse(kStatusTheMessageIsIgnored);
  Key key{};
  const NimboStatus key_status = GetKey(event, key);
  if (key_status != kStatusSuccess) return Refuse(key_status);

  GroupRef group;
  const auto found = by_key_.find(key);
  if (found != by_key_.end()) {
    group = found->second;
    if (group->events.size() >= max_group_events_) return Refuse(kStatusTooBig);
    group->events.push_back(event);
  } else {
    if (by_key_.size() >= max_groups_) return Refuse(kStatusTooBig);
    group = std::make_shared<AggregationGroup<Key>>();
    group->key = key;
    group->events.push_back(event);
    if (!FileByTime(group, winemu::GetSystemTimeAsFileTime(), kTimeTries)) {
      // Kept nowhere: the event goes on by itself.
      return Refuse(kStatusUnexpectedFailure);
    }
    by_key_.emplace(std::move(key), group);
  }
  if (!group->final && IsFinal(event)) {
    Unfile(group);
    group->final = true;
    (void)FileByTime(group, 0, 0);  // with no limit a free position is always found
  }
  return kStatusSuccess;
}

template <class Key>
bool EventAggregator<Key>::FileByTime(const GroupRef& group, uint64_t from, int tries) {
  uint64_t time = from;
  for (int tried = 0; tries == 0 || tried < tries; ++tried, ++time) {
    if (by_time_.emplace(time, group).second) {
      group->time = time;
      return true;
    }
  }
  return false;
}

template <class Key>
typename EventAggregator<Key>::EventRef EventAggregator<Key>::Release(bool force) {
  for (;;) {
    const uint8_t state = state_.load();
    if (!force && (state & kEnabled) == 0) return nullptr;
    if (by_time_.empty()) {
      if (!force && (state & kStopping) != 0) {
        // Off, unless the switch turned it on again meanwhile.
        uint8_t expected = state;
        (void)state_.compare_exchange_strong(expected, 0);
      }
      return nullptr;
    }
    const GroupRef group = by_time_.begin()->second;
    if (!force && (state & kStopping) == 0 && !group->final &&
        !WindowPassed(group->time, winemu::GetSystemTimeAsFileTime())) {
      return nullptr;
    }
    if (group->events.empty()) {
      // Never left so by the steps above; dropped rather than blocking
      // every later group.
      TK_UNIT_TRACE_CLEANUP("QueueThread", kStatusUnexpectedFailure);
      Forget(group);
      continue;
    }
    // Each merged event leaves the group before its merge: where nothing
    // else holds it, the merge takes its fields over rather than copying.
    EventRef first = std::move(group->events.front());
    group->events.pop_front();
    EventRef aggregate;
    Merge(aggregate, first);
    if (aggregate != nullptr) {
      while (!group->events.empty() && IsPair(aggregate, group->events.front())) {
        const EventRef next = std::move(group->events.front());
        group->events.pop_front();
        Merge(aggregate, next);
      }
    } else {
      // The rules could not combine it: it leaves as it came.
      aggregate = first;
    }
    if (group->events.empty()) {
      Forget(group);
    } else if (!group->final) {
      Unfile(group);
      (void)FileByTime(group, group->events.front()->GetTimestamp(), 0);
    }
    return aggregate;
  }
}

template <class Key>
void EventAggregator<Key>::Configure(bool on) {
  if (on) {
    state_.store(kEnabled);
    return;
  }
  uint8_t state = state_.load();
  while ((state & kEnabled) != 0 && (state & kStopping) == 0 &&
         !state_.compare_exchange_weak(state, static_cast<uint8_t>(kEnabled | kStopping))) {
  }
}

template <class Key>
void EventAggregator<Key>::BeginStopping() {
  Configure(false);
}
