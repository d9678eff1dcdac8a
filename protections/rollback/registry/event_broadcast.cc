// The fan-out of one event to its subscribers.
#include "protections/rollback/registry/event_broadcast.h"

#include "core/logging/unit_trace.h"
#include "core/sync/event_waiter.h"
#include "winemu/base/event.h"

namespace RollbackRegistry {
namespace {

// Relays one source event to a set of subscriber events. Start registers a callback with the
// process-wide waiter and publishes the outcome in status_, which Subscribe and Unsubscribe check
// before they touch the set. The callback runs on the waiter's thread, so it and both subscription
// calls take mutex_ around the set. Stop ends the wait first and then empties the set.
constexpr char kUnit[] = "RollbackRegistry";

}  // namespace

CEventBroadcast::~CEventBroadcast() {
  const NimboStatus rc = CEventBroadcast::Stop();
  if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
}

NimboStatus CEventBroadcast::Start() {
  const NimboStatus status = EventWaiter::Process().Register(
      "RegEventFanout", sourceEvent_, [this] { Fanout(); }, &wait_);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    status_.store(kStatusFailureInAnExternalSoftwareComponent);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  status_.store(kStatusSuccess);
  return kStatusSuccess;
}

void CEventBroadcast::Fanout() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const winemu::HANDLE event : subscribers_) {
    // A handle that can't be set is logged and the loop goes on, so one bad subscriber does not
    // cost the others their notification.
    if (!winemu::SetEvent(event)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "SetEvent failed: %u", winemu::GetLastError());
      TK_UNIT_TRACE_SET(kUnit, kStatusFailureInAnExternalSoftwareComponent);
    }
  }
}

NimboStatus CEventBroadcast::Subscribe(winemu::HANDLE event) {
  if (GetStatus() != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailedToInitialize);
    return kStatusFailedToInitialize;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  subscribers_.insert(event);
  return kStatusSuccess;
}

NimboStatus CEventBroadcast::Unsubscribe(winemu::HANDLE event) {
  if (GetStatus() != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailedToInitialize);
    return kStatusFailedToInitialize;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  if (subscribers_.erase(event) == 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusNotFound);
    return kStatusNotFound;
  }
  return kStatusSuccess;
}

NimboStatus CEventBroadcast::Stop() {
  if (status_ == kStatusSuccess) {
    // Waits for a fan-out in progress; none starts after it.
    EventWaiter::Process().Unregister(wait_);
    wait_ = 0;
    // Taken after Unregister on purpose: a running Fanout needs mutex_ to finish, so waiting for
    // it with the lock held would deadlock.
    std::lock_guard<std::mutex> hold(mutex_);
    subscribers_.clear();
  }
  status_.store(kStatusCompleted);
  return kStatusSuccess;
}

}  // namespace RollbackRegistry
