// The waiter threads and their registrations (see event_waiter.h).
#include "core/sync/event_waiter.h"

#include <exception>
#include <new>

#include "core/logging/logging.h"
#include "winemu/base/event.h"

namespace {

// The waiter whose callback runs on this thread, if any.
thread_local const EventWaiter* t_serving = nullptr;

}  // namespace

EventWaiter::EventWaiter(std::string thread_name) : thread_name_(std::move(thread_name)) {}

EventWaiter::~EventWaiter() { Stop(); }

EventWaiter& EventWaiter::Process() {
  static EventWaiter* waiter = new EventWaiter();  // lives until the process ends
  return *waiter;
}

NimboStatus EventWaiter::Register(std::string name, winemu::HANDLE event, Callback callback,
                                  WaitId* id) {
  if (!callback || winemu::ReferenceEvent(event) == nullptr) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  Mutex::SrwExclusiveGuard hold(lock_);
  if (stopping_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  Group* group = nullptr;
  for (const auto& candidate : groups_) {
    if (candidate->registrations.size() < kEventsPerThread) {
      group = candidate.get();
      break;
    }
  }
  if (group == nullptr) {
    auto fresh = std::unique_ptr<Group>(new (std::nothrow) Group());
    if (fresh == nullptr) return TK_FAIL(kStatusOutOfMemory);
    fresh->owner = this;
    group = fresh.get();
    groups_.push_back(std::move(fresh));
  }
  if (group->ended) {
    // A thread that ended by itself (its last callback unregistered itself)
    // has returned, or returns without the lock: it is joined here.
    if (group->thread != nullptr && group->thread->IsStarted()) (void)group->thread->Join();
    group->wake = winemu::CreateEventW(nullptr, false, false, nullptr);
    group->thread.reset(new (std::nothrow) Thread(thread_name_, kThreadPriorityNormal));
    if (group->wake == nullptr || group->thread == nullptr ||
        group->thread->Start(&EventWaiter::Routine, group) != kStatusSuccess) {
      if (group->wake != nullptr) (void)winemu::CloseHandle(group->wake);
      group->wake = nullptr;
      group->thread.reset();
      return TK_FAIL(kStatusFailedToCreateAThread);
    }
    group->ended = false;
  }
  const WaitId wait_id = next_id_++;
  group->registrations.emplace(
      wait_id,
      Registration{std::move(name), event, std::make_shared<Callback>(std::move(callback))});
  (void)winemu::SetEvent(group->wake);
  if (id != nullptr) *id = wait_id;
  return kStatusSuccess;
}

void EventWaiter::Unregister(WaitId id) {
  lock_.LockExclusive();
  Group* group = FindLocked(id);
  if (group != nullptr) {
    group->registrations.erase(id);
    (void)winemu::SetEvent(group->wake);  // the thread drops the event from its wait
    if (t_serving != this) {
      finished_.wait(lock_, [&]() TK_REQUIRES(lock_) { return group->running != id; });
      // The last registration gone, the thread ends (closing its wake
      // event) and is joined, so that nothing of the waiter stays behind.
      finished_.wait(lock_, [&]() TK_REQUIRES(lock_) {
        return group->ended || !group->registrations.empty();
      });
      if (group->ended && group->thread != nullptr) {
        if (group->thread->IsStarted()) (void)group->thread->Join();  // it returns without the lock
        group->thread.reset();  // with the handle the thread object keeps
      }
    }
  }
  lock_.Unlock();
}

void EventWaiter::Stop() {
  std::vector<Group*> groups;
  {
    Mutex::SrwExclusiveGuard hold(lock_);
    stopping_ = true;
    for (const auto& group : groups_) {
      group->registrations.clear();
      if (!group->ended) (void)winemu::SetEvent(group->wake);
      groups.push_back(group.get());
    }
  }
  // The groups stay (with their ended threads) until the waiter goes, so
  // that an Unregister waiting beside the stop still finds its group.
  for (Group* group : groups) {
    if (group->thread != nullptr && group->thread->IsStarted()) (void)group->thread->Join();
  }
  Mutex::SrwExclusiveGuard hold(lock_);
  for (const auto& group : groups_) {
    if (group->ended) group->thread.reset();  // with the handle the thread object keeps
  }
}

uint64_t EventWaiter::RunsForTesting() {
  Mutex::SrwExclusiveGuard hold(lock_);
  return runs_;
}

size_t EventWaiter::RegisteredForTesting() {
  Mutex::SrwExclusiveGuard hold(lock_);
  size_t count = 0;
  for (const auto& group : groups_) count += group->registrations.size();
  return count;
}

size_t EventWaiter::ThreadsForTesting() {
  Mutex::SrwExclusiveGuard hold(lock_);
  size_t count = 0;
  for (const auto& group : groups_) count += !group->ended;
  return count;
}

EventWaiter::Group* EventWaiter::FindLocked(WaitId id) {
  for (const auto& group : groups_) {
    if (group->registrations.count(id) != 0) return group.get();
  }
  return nullptr;
}

uint32_t EventWaiter::Routine(void* group) {
  Group& self = *static_cast<Group*>(group);
  self.owner->Loop(self);
  return 0;
}

void EventWaiter::Loop(Group& group) {
  t_serving = this;
  std::vector<winemu::HANDLE> handles;
  std::vector<WaitId> ids;
  lock_.LockExclusive();
  while (!stopping_ && !group.registrations.empty()) {
    // The wake event first, then the registrations from the one after the
    // last served, round to it.
    handles.assign(1, group.wake);
    ids.assign(1, 0);
    auto start = group.registrations.upper_bound(group.last_served);
    for (auto it = start; it != group.registrations.end(); ++it) {
      handles.push_back(it->second.event);
      ids.push_back(it->first);
    }
    for (auto it = group.registrations.begin(); it != start; ++it) {
      handles.push_back(it->second.event);
      ids.push_back(it->first);
    }
    lock_.Unlock();
    const winemu::DWORD result = winemu::WaitForMultipleObjects(
        static_cast<winemu::DWORD>(handles.size()), handles.data(), false, winemu::INFINITE);
    lock_.LockExclusive();
    if (result == winemu::WAIT_FAILED) {
      // An event was closed while registered: its registration ends, so the
      // others are waited for again.
      for (auto it = group.registrations.begin(); it != group.registrations.end();) {
        if (winemu::ReferenceEvent(it->second.event) == nullptr) {
          TK_LOG(kLogError, "The event of wait %s was closed while registered",
                 it->second.name.c_str());
          it = group.registrations.erase(it);
        } else {
          ++it;
        }
      }
      continue;
    }
    const size_t index = result - winemu::WAIT_OBJECT_0;
    if (index == 0 || index >= ids.size()) continue;  // a change of the registrations
    const WaitId id = ids[index];
    const auto it = group.registrations.find(id);
    if (it == group.registrations.end()) continue;  // unregistered meanwhile
    const std::shared_ptr<Callback> callback = it->second.callback;
    const std::string name = it->second.name;
    group.running = id;
    group.last_served = id;
    lock_.Unlock();
    try {
      (*callback)();
    } catch (const std::exception& error) {
      TK_LOG(kLogError, "Wait callback %s failed: %s", name.c_str(), error.what());
    } catch (...) {
      TK_LOG(kLogError, "Wait callback %s failed", name.c_str());
    }
    lock_.LockExclusive();
    group.running = 0;
    ++runs_;
    finished_.notify_all();
  }
  (void)winemu::CloseHandle(group.wake);
  group.wake = nullptr;
  group.ended = true;
  finished_.notify_all();
  lock_.Unlock();
  t_serving = nullptr;
}
