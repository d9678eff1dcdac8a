// The services the event sources lean on, installed by their owners.
#include "events/sources/protection_hooks.h"

#include <algorithm>
#include <utility>

#include "core/logging.h"

namespace Events::Sources {
namespace {

struct Slots {
  Mutex::SrwLock lock;
  CredentialReporting credential TK_GUARDED_BY(lock);
  std::shared_ptr<FirewallCallbackList> firewall TK_GUARDED_BY(lock);
  DeviceEvaluation device TK_GUARDED_BY(lock);
};

Slots& TheSlots() {
  // Never destroyed: the sources' callbacks may run while the program ends.
  static Slots* const slots = new Slots();
  return *slots;
}

}  // namespace

void SetCredentialReporting(CredentialReporting service) {
  Slots& slots = TheSlots();
  Mutex::SrwExclusiveGuard hold(slots.lock);
  slots.credential = std::move(service);
}

CredentialReporting GetCredentialReporting() {
  Slots& slots = TheSlots();
  Mutex::SrwSharedGuard hold(slots.lock);
  return slots.credential;
}

void SetFirewallCallbacks(std::shared_ptr<FirewallCallbackList> list) {
  Slots& slots = TheSlots();
  Mutex::SrwExclusiveGuard hold(slots.lock);
  slots.firewall = std::move(list);
}

std::shared_ptr<FirewallCallbackList> GetFirewallCallbacks() {
  Slots& slots = TheSlots();
  Mutex::SrwSharedGuard hold(slots.lock);
  return slots.firewall;
}

void SetDeviceEvaluation(DeviceEvaluation evaluation) {
  Slots& slots = TheSlots();
  Mutex::SrwExclusiveGuard hold(slots.lock);
  slots.device = std::move(evaluation);
}

DeviceEvaluation GetDeviceEvaluation() {
  Slots& slots = TheSlots();
  Mutex::SrwSharedGuard hold(slots.lock);
  return slots.device;
}

bool FirewallCallbackList::AddOnce(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  for (const std::shared_ptr<Entry>& entry : entries_) {
    if (entry->callback == callback) return false;
  }
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
  return true;
}

bool FirewallCallbackList::RemoveFirst(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const auto& entry) { return entry->callback == callback; });
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void FirewallCallbackList::Append(EventCallback callback) {
  Mutex::LockGuard hold(lock_);
  entries_.push_back(std::make_shared<Entry>(Entry{callback}));
}

bool FirewallCallbackList::Empty() {
  Mutex::LockGuard hold(lock_);
  return entries_.empty();
}

size_t FirewallCallbackList::Size() {
  Mutex::LockGuard hold(lock_);
  return entries_.size();
}

void FirewallCallbackList::Dispatch(const std::shared_ptr<Event>& event) {
  // The callbacks run on a copy of the list, outside the mutex: a start or
  // stop meanwhile never waits for a callback nor changes this walk.
  std::vector<std::shared_ptr<Entry>> entries;
  {
    Mutex::LockGuard hold(lock_);
    entries = entries_;
  }
  for (const std::shared_ptr<Entry>& entry : entries) {
    const NimboStatus status = entry->callback(event);
    if (status != kStatusSuccess) {
      TK_LOG(kLogDebug, "An error occurred while dispatching event to callback (%d)",
             static_cast<int>(status));
    }
  }
}

}  // namespace Events::Sources
