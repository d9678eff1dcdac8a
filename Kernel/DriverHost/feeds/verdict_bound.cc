#include "Kernel/DriverHost/feeds/verdict_bound.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "winemu/base/clock.h"

namespace driverhost {

bool VerdictBound::Start(uint64_t bound_ms, int deciders, HeldGroup* group, std::string* error) {
  Stop();
  (void)error;
  bound_ms_ = bound_ms;
  deciders_ = static_cast<size_t>(std::max(deciders, 1));
  group_ = group;
  std::lock_guard guard(lock_);
  stop_ = false;
  allow_all_ = false;
  return true;
}

void VerdictBound::Stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(lock_);
  running_ = false;
  held_.clear();
}

// A seam only tests drive: they check the thread starts and lingers.
bool VerdictBound::thread_running() {
  std::lock_guard guard(lock_);
  return running_;
}

bool VerdictBound::StartThreadLocked() {
  // A thread that ended has let go of the lock for good: joining it here
  // waits for its return only.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "VerdictBound");
      Run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

void VerdictBound::AllowAll() {
  std::lock_guard guard(lock_);
  allow_all_ = true;
  for (auto& [ticket, held] : held_) {
    if (!held.answered) group_->AllowHeld(held.fd);
    held.answered = true;
  }
}

uint64_t VerdictBound::Hold(int fd) {
  std::lock_guard guard(lock_);
  const uint64_t ticket = next_ticket_++;
  if (allow_all_) {
    group_->AllowHeld(fd);
    HoldLocked(ticket, Held{fd, 0, true});
    return ticket;
  }
  if (!running_ && !stop_ && !StartThreadLocked()) {
    // Without a thread nothing would answer it at the bound: it runs now,
    // as it would at the bound.
    group_->AllowHeld(fd);
    HoldLocked(ticket, Held{fd, 0, true});
    at_bound_.fetch_add(1, std::memory_order_relaxed);
    return ticket;
  }
  // Every deadline falls after those held before it, and past the end of
  // a linger where the bound is the longer: the thread wakes for it only
  // where it would sleep past it.
  const uint64_t deadline = winemu::GetTickCount64() + bound_ms_;
  HoldLocked(ticket, Held{fd, deadline, false});
  if (running_ && deadline < wait_until_) changed_.notify_all();
  return ticket;
}

void VerdictBound::HoldLocked(uint64_t ticket, const Held& held) {
  if (spare_.empty()) {
    held_[ticket] = held;
    return;
  }
  std::map<uint64_t, Held>::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = ticket;
  node.mapped() = held;
  const auto entered = held_.insert(std::move(node));
  if (!entered.inserted) entered.position->second = held;  // a ticket is held once
}

bool VerdictBound::Settle(uint64_t ticket) {
  std::lock_guard guard(lock_);
  auto it = held_.find(ticket);
  if (it == held_.end()) return true;  // held before a restart of the bound
  const bool unanswered = !it->second.answered;
  if (spare_.size() < kSpareNodes) {
    spare_.push_back(held_.extract(it));
  } else {
    held_.erase(it);
  }
  if (!unanswered) return false;
  last_left_ms_ = winemu::GetTickCount64();
  // The last event the thread waits for a deadline of left in time: it
  // lingers from now instead. A lingering thread finds its linger's end
  // moved when it wakes.
  if (running_ && !lingering_ && wait_until_ != 0 && !AnyUnansweredLocked()) {
    changed_.notify_all();
  }
  return true;
}

bool VerdictBound::AnyUnansweredLocked() const {
  return std::any_of(held_.begin(), held_.end(),
                     [](const auto& entry) { return !entry.second.answered; });
}

void VerdictBound::Run() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    passes_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t now = winemu::GetTickCount64();
    uint64_t next = UINT64_MAX;
    size_t past_bound = 0;
    for (auto& [ticket, held] : held_) {
      if (!held.answered && now >= held.deadline_ms) {
        // The write only hands the kernel the answer: quick, and ordered
        // against Settle by the lock.
        group_->AllowHeld(held.fd);
        held.answered = true;
        last_left_ms_ = now;
        at_bound_.fetch_add(1, std::memory_order_relaxed);
      }
      if (held.answered) {
        ++past_bound;
      } else {
        next = std::min(next, held.deadline_ms);
      }
    }
    if (past_bound >= deciders_) {
      // Every decider waits on: what the group holds unread is answered
      // here. The pause paces the reads only.
      wait_until_ = 0;
      guard.unlock();
      const size_t answered = group_->AllowUnread();
      unread_.fetch_add(answered, std::memory_order_relaxed);
      guard.lock();
      changed_.wait_for(guard, std::chrono::milliseconds(20), [&] { return stop_; });
      continue;
    }
    if (next == UINT64_MAX) {
      // Nothing waits for the bound: the thread ends unless a hold comes
      // within kLingerMs of the last event's leaving (execs one after
      // another keep one thread). A hold meanwhile is found at the end.
      const uint64_t linger_end = last_left_ms_ + kLingerMs;
      if (now >= linger_end) break;
      lingering_ = true;
      wait_until_ = linger_end;
      (void)winemu::WaitForMs(changed_, guard, linger_end - now,
                              [&] { return stop_ || AnyUnansweredLocked(); });
      lingering_ = false;
      wait_until_ = 0;
      continue;
    }
    wait_until_ = next;
    (void)winemu::WaitForMs(changed_, guard, next - now,
                            [&] { return stop_ || !AnyUnansweredLocked(); });
    wait_until_ = 0;
  }
  // A hold from now on starts another thread.
  running_ = false;
}

}  // namespace driverhost
