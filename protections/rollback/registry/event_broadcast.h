// CEventBroadcast turns one source event into many: a registered wait
// "RegEventFanout" of the process's event waiter (core/sync/event_waiter.h)
// sets, each time the source event is signalled, every event that
// subscribers registered. It is the base of CTimeChangeBroadcast
// (registry_rollback.h), whose source event is set at every change of the
// system time, so that one notification reaches the coordinators of both
// rollback modes. A source signalled several times before the worker wakes
// gives one fan-out.
//
// Status: kStatusObjectIsNotInitialized until Start, 0 while running,
// kStatusFailureInAnExternalSoftwareComponent when Start failed,
// kStatusCompleted after Stop. Only a running broadcaster accepts
// subscriptions (kStatusFailedToInitialize otherwise).
// Failures are logged under the unit "RollbackRegistry".
// Thread-safety: Subscribe and Unsubscribe may be called from any thread;
// Start and Stop belong to the owner's thread (Stop waits for a fan-out in
// progress). Subscribers own their events and keep them open while
// subscribed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>

#include "core/status.h"
#include "winemu/base/handles.h"

namespace RollbackRegistry {

class CEventBroadcast {
 public:
  virtual ~CEventBroadcast();
  CEventBroadcast(const CEventBroadcast&) = delete;
  CEventBroadcast& operator=(const CEventBroadcast&) = delete;

  // A handle already present stays once.
  virtual NimboStatus Subscribe(winemu::HANDLE event);
  // kStatusNotFound for an event that is not subscribed.
  virtual NimboStatus Unsubscribe(winemu::HANDLE event);
  virtual NimboStatus GetStatus() { return status_.load(); }
  // Ends the worker and drops every subscriber; the status becomes
  // kStatusCompleted (also for a broadcaster never started). Returns 0.
  virtual NimboStatus Stop();

 protected:
  CEventBroadcast() = default;
  // Registers the wait for the source event; the derived class has set
  // sourceEvent_ (an event, which it owns and keeps open until Stop) before.
  NimboStatus Start();

  winemu::HANDLE sourceEvent_ = nullptr;
  std::atomic<NimboStatus> status_{kStatusObjectIsNotInitialized};

 private:
  // Sets every subscriber (on the waiter's thread).
  void Fanout();

  uint64_t wait_ = 0;  // the registered wait while running
  std::mutex mutex_;
  std::set<winemu::HANDLE> subscribers_;
};

}  // namespace RollbackRegistry
