#include "Kernel/DriverHost/feeds/verdict_bound.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "winemu/base/clock.h"

namespace driverhost {

bool VerdictBound::Start(uint64_t bound_ms, int deciders, HeldGroup* group, std::string* error) {
  Stop();
  bound_ms_ = bound_ms;
  deciders_ = static_cast<size_t>(std::max(deciders, 1));
  group_ = group;
  {
    std::lock_guard guard(lock_);
    stop_ = false;
    entered_ = false;
    allow_all_ = false;
  }
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "VerdictBound");
      Run();
    });
  } catch (const std::system_error& e) {
    *error = std::string("verdict bound thread: ") + e.what();
    return false;
  }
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
  held_.clear();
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
  uint64_t ticket;
  bool wake;
  {
    std::lock_guard guard(lock_);
    ticket = next_ticket_++;
    if (allow_all_) {
      group_->AllowHeld(fd);
      held_[ticket] = Held{fd, 0, true};
      return ticket;
    }
    held_[ticket] = Held{fd, winemu::GetTickCount64() + bound_ms_, false};
    // Every deadline falls after those held before it: the thread needs
    // waking only while it waits for none.
    wake = idle_;
    entered_ = true;
  }
  if (wake) changed_.notify_all();
  return ticket;
}

bool VerdictBound::Settle(uint64_t ticket) {
  std::lock_guard guard(lock_);
  auto it = held_.find(ticket);
  if (it == held_.end()) return true;  // held before a restart of the bound
  const bool unanswered = !it->second.answered;
  held_.erase(it);
  return unanswered;
}

void VerdictBound::Run() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    const uint64_t now = winemu::GetTickCount64();
    uint64_t next = UINT64_MAX;
    size_t past_bound = 0;
    for (auto& [ticket, held] : held_) {
      if (!held.answered && now >= held.deadline_ms) {
        // The write only hands the kernel the answer: quick, and ordered
        // against Settle by the lock.
        group_->AllowHeld(held.fd);
        held.answered = true;
        at_bound_.fetch_add(1, std::memory_order_relaxed);
      }
      if (held.answered) {
        ++past_bound;
      } else {
        next = std::min(next, held.deadline_ms);
      }
    }
    entered_ = false;
    if (past_bound >= deciders_) {
      // Every decider waits on: what the group holds unread is answered
      // here. The pause paces the reads only.
      guard.unlock();
      const size_t answered = group_->AllowUnread();
      unread_.fetch_add(answered, std::memory_order_relaxed);
      guard.lock();
      changed_.wait_for(guard, std::chrono::milliseconds(20), [&] { return stop_; });
      continue;
    }
    const uint64_t wait_ms = next == UINT64_MAX ? UINT64_MAX : next - now;
    idle_ = next == UINT64_MAX;
    (void)winemu::WaitForMs(changed_, guard, wait_ms, [&] { return stop_ || (idle_ && entered_); });
    idle_ = false;
  }
}

}  // namespace driverhost
