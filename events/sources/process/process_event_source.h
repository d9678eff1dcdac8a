// ProcessEventSource: the event source of process events, and the owner of
// the kernel-message thread through which every driver-fed event kind
// reaches the events queue. It therefore runs whenever any source bit is
// requested, not only the process bit.
//
// Its start registers the process messages with the driver link (the
// "events" pre-callback of process creations, which enters a new process
// into the process cache before the driver has its verdict, and the
// asynchronous callback of process messages) and starts the kernel-message
// thread, which hands each queued message's event to the events queue (a
// creation's record is the one the pre-callback built and entered; it is
// completed there, not built or entered again; a burst's entries are
// gathered for at most Kernel::kKernelMessagePaceMs and handed on together,
// kernel_messages.h). Between the two it reports
// every process that runs already (opcode 3), parents first. The
// kernel-message thread's completion of a creation and the report add the
// image's digests and the user of the process's token;
// the pre-callback, which runs while the exec waits, reads the user alone,
// so a process that ends at once still has its user. A process event built without a unique process
// id gets the one of its cache entry only when the entry is the same process (start key, else
// creation time), never by pid alone, so a reused pid never inherits the identity or the trust of
// an ended process. A new process is added to the cache and its delayed events are released under
// one hold of the delayed-events lock.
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
#include <vector>

#include "core/status.h"
#include "driverlink/translation/kernel_messages.h"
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
  // Replaces the build of the processes that run already when set (tests
  // report their own list, or none); its status is the build's.
  std::function<NimboStatus(std::vector<std::shared_ptr<ProcessEvent>>&)> reportRunningOverride;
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
  // identity from the cache (same process only), enters a new process,
  // hands the event to the events queue and then releases the process's
  // delayed events behind it.
  static void DeliverEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                           std::shared_ptr<Event> event);
  // Installs the events feature's side of the translation (events_intake.h)
  // for `state` and `cache`: its records go to DeliverEvent, its questions
  // to the cache. The start installs it for the source's own; a benchmark
  // that drives the translation installs it for its pipeline's. Both must
  // outlive the messages in flight.
  static void InstallIntake(EventsPluginState& state, Cache::ProcessCache& cache);
  // Enters a created (or already running) process into the cache and
  // releases its delayed events, under the delayed-events lock. 0, kStatusAlreadyExists when
  // the same process is live already, or the failure of the entry's build.
  [[nodiscard]] static NimboStatus EnterProcess(EventsPluginState& state,
                                                Cache::ProcessCache& cache,
                                                const std::shared_ptr<ProcessEvent>& event);
  // The same for a process whose creation record reaches the events queue
  // later (the synchronous decision's entry, before the image facts): its
  // delayed events, and those that come meanwhile, wait until that record
  // is queued (EventsCache::ReleaseAfterStart), or at most
  // EventsCache::kPendingStartWaitMs.
  [[nodiscard]] static NimboStatus EnterProcessBeforeStart(
      EventsPluginState& state, Cache::ProcessCache& cache,
      const std::shared_ptr<ProcessEvent>& event);

  // The enrichment of a process event on the queue thread: the parent's
  // and the effective parent's facts from the cache, the working directory
  // and origin of a new process, for a termination the facts of its cache
  // entry (a fresh entry from the image when `entry` is empty, handed back;
  // an entry of another process under the same pid is never used), the
  // trusted-descendant mark, the volume of a removable or virtual disk, the
  // signature fields and the categories; a new process is entered into the
  // cache. 0; kStatusUnexpectedFailure for a null event.
  [[nodiscard]] static NimboStatus EnrichEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                               const std::shared_ptr<Event>& event,
                                               Cache::ProcessCachePtr& entry);

  // Fills the code-signature fields of the event's process (and of the
  // parent of a process event) from the image facts of the file
  // information feature. An image file's signature is checked once while
  // the file stays the same (its volume, file id and change time; at most
  // kSignatureAnswerMs), not once per exec of it. Non-process events check
  // one executable path at most once every 3000 ms (a recency cache of 256
  // paths, on the tick clock). Any thread.
  static void SetProcessSignatureFields(EventsPluginState& state, Event* event);
  // The same; a process event's parent signature is read once per parent
  // process and kept in `parent`, the parent's cache entry (null: read
  // each time).
  static void SetProcessSignatureFields(EventsPluginState& state, Event* event,
                                        Cache::ProcessCacheType* parent);
  // The lifetime of the recency cache's entries (the cache is the ETW
  // layer's process event text cache, ETW::ProcessEventTexts).
  static constexpr uint64_t kSignatureRecencyMs = 3000;
  // The image files whose signature check is kept (by path, while the file
  // keeps its volume, file id, change time, last write and creation time),
  // and the longest an answer is kept, on the tick clock.
  static constexpr uint64_t kSignatureAnswerCapacity = 1024;
  static constexpr uint64_t kSignatureAnswerMs = 600000;
  // Forgets every recorded check and kept answer. For tests that check the
  // same path again under a new clock.
  static void ResetSignatureRecencyForTesting();

 private:
  EventsPluginState& state_;
  Cache::ProcessCache& cache_;
};

// The user of a new process from the logon session its creation names,
// where the process's token could not be read (it ended before the
// creation was handled): the session's user, as the Windows layer's tokens
// give it, looked up once per session (EventsUtils::LogonUserCache). Nothing
// when the event has a user already or names no such session. Any thread.
void CompleteUserFromLogonId(ProcessEvent& event);

}  // namespace Events::Sources
