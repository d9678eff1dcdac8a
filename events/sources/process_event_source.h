// ProcessEventSource: the event source of process events, and the owner of
// the kernel-message thread through which every driver-fed event kind
// reaches the events queue. It therefore runs whenever any source bit is
// requested, not only the process bit.
//
// Its start registers the process messages with the driver link (the
// "events" pre-callback of process creations, which enters a new process
// into the process cache before the driver has its verdict, and the
// asynchronous callback of process messages) and starts the kernel-message
// thread, which builds each queued message's event again and hands it to
// the events queue. A process event built without a unique process id gets
// the one of its cache entry only when the entry is the same process (start
// key, else creation time), never by pid alone, so a reused pid never
// inherits the identity or the trust of an ended process. A new process is
// added to the cache and its delayed events are released under one hold of
// the delayed-events lock.
//
// Its stop (also after a failed start) withdraws everything the start did:
// the pre-callback is removed from the synchronous manager (not only
// disabled), the asynchronous callback is removed, the thread is stopped
// and joined. A restart thus never doubles events nor leaks handlers.
//
// The source objects are built afresh for every configuration pass; the
// running state lives in the process-wide ProcessSourceRuntime.
// Callers: the on/off state (Configure, Stop) on the thread that applies
// the events configuration; the driver link's threads run the callbacks.
// Thread-safety: Configure, Start and Stop are serialised by the events
// state lock; the flags are atomics.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/status.h"
#include "driverlink/kernel_messages.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_source.h"
#include "events/state/events_plugin_state.h"

namespace Events::Sources {

// The process-wide running state of the process source.
struct ProcessSourceRuntime {
  Kernel::KernelMessageContext kernel;
  std::atomic<bool> started{false};
  // Replaces the start of the kernel-message thread when set (tests make
  // the start fail with it); its status is the thread start's.
  std::function<NimboStatus()> startThreadOverride;
};
ProcessSourceRuntime& ProcessRuntime();

class ProcessEventSource : public EventSource {
 public:
  static constexpr const char* kStartFailureText = "Failed to start process events. ";

  // The program's own plugin state and process cache.
  ProcessEventSource();
  ProcessEventSource(EventsPluginState& state, Cache::ProcessCache& cache);

  bool IsStopped() override;
  [[nodiscard]] NimboStatus Start() override;
  [[nodiscard]] NimboStatus Stop() override;
  NimboStatus Configure(const SourceSettings& settings, SourceStateReport& state) override;

  // The kernel-message thread's intake: completes a process event's
  // identity from the cache (same process only), enters a new process and
  // releases its delayed events, then hands the event to the events queue.
  static void DeliverEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                           std::shared_ptr<Event> event);
  // Enters a created (or already running) process into the cache and
  // releases its delayed events, under the delayed-events lock. 0, -21 when
  // the same process is live already, or the failure of the entry's build.
  [[nodiscard]] static NimboStatus EnterProcess(EventsPluginState& state,
                                                Cache::ProcessCache& cache,
                                                const std::shared_ptr<ProcessEvent>& event);

 private:
  EventsPluginState& state_;
  Cache::ProcessCache& cache_;
};

}  // namespace Events::Sources
