// The process event source and the kernel-message thread it owns.
#include "events/sources/process_event_source.h"

#include <algorithm>
#include <utility>

#include "Kernel/WinDriver/wire/wire.h"
#include "core/logging.h"
#include "core/mutex.h"
#include "driverlink/process_events.h"
#include "driverlink/sync_message_manager.h"
#include "eventlib/process_event.h"
#include "events/cache/cached_process_update.h"
#include "events/queue/event_queue_entry.h"
#include "events/queue/events_cache.h"

namespace Events::Sources {

namespace {

constexpr int32_t kOpcodeCreation = 1;
constexpr int32_t kOpcodeTermination = 2;
constexpr int32_t kOpcodeRunning = 3;

bool IsZero(const KernelComms::HandlerId& id) {
  return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// The cache entry of the event's process: by start key, else by creation
// time; a pid alone names no process.
Cache::ProcessCachePtr SameProcessEntry(Cache::ProcessCache& cache, const ProcessEvent& event) {
  if (!event.HasPid()) return nullptr;
  const uint64_t start_key =
      event.HasProcessStartKey() ? static_cast<uint64_t>(event.GetProcessStartKey()) : 0;
  const uint64_t created = event.HasCreationTime() ? event.GetCreationTime() : 0;
  Cache::ProcessCachePtr entry;
  if (cache.GetProcessByIdentity(event.GetPid(), start_key, created, entry) != kStatusSuccess) {
    return nullptr;
  }
  return entry;
}

// A termination takes the identity and the facts of its process's entry.
void CompleteTermination(Cache::ProcessCache& cache, ProcessEvent& event) {
  const Cache::ProcessCachePtr entry = SameProcessEntry(cache, event);
  if (!entry) return;
  if (entry->HasUniquePid()) event.SetUniquePid(entry->GetUniquePid());
  if (!event.HasUniqueParentPid() && entry->HasUniqueParentPid()) {
    event.SetUniqueParentPid(entry->GetUniqueParentPid());
  }
  if (!event.HasCommandLine() && entry->HasCommandLine()) {
    event.SetCommandLine(entry->GetCommandLine());
  }
  if (!event.HasUserName() && entry->HasUserName()) event.SetUserName(entry->GetUserName());
  if (!event.HasUserDomain() && entry->HasUserDomain()) {
    event.SetUserDomain(entry->GetUserDomain());
  }
  if (!event.HasUserSid() && entry->HasUserSid()) event.SetUserSid(entry->GetUserSid());
}

}  // namespace

ProcessSourceRuntime& ProcessRuntime() {
  // Never destroyed: the driver link's threads may still hold its address
  // while the program exits.
  static ProcessSourceRuntime* const runtime = new ProcessSourceRuntime();
  return *runtime;
}

ProcessEventSource::ProcessEventSource()
    : ProcessEventSource(PluginState(), Cache::ProcessCache::Instance()) {}

ProcessEventSource::ProcessEventSource(EventsPluginState& state, Cache::ProcessCache& cache)
    : state_(state), cache_(cache) {}

bool ProcessEventSource::IsStopped() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  return !(runtime.started.load(std::memory_order_acquire) && runtime.kernel.thread.joinable());
}

NimboStatus ProcessEventSource::EnterProcess(EventsPluginState& state, Cache::ProcessCache& cache,
                                             const std::shared_ptr<ProcessEvent>& event) {
  if (!event || !event->HasPid()) return TK_FAIL(kStatusInvalidParameter);
  Cache::ProcessCachePtr entry;
  TK_RETURN_IF_ERROR(EventsUtils::UpdateCachedProcess(cache, *event, entry));
  const uint32_t pid = event->GetPid();
  // One hold: an event that the queue entry parks for this pid is either
  // parked before the add (and released here) or sees the process.
  Mutex::LockGuard hold(state.delayedEventsLock);
  const NimboStatus added = cache.AddProcess(pid, entry);
  if (added != kStatusSuccess && added != kStatusAlreadyExists) return TK_FAIL(added);
  (void)EventsCache::ReleaseDelayedEvents(state, pid);
  return added;
}

void ProcessEventSource::DeliverEvent(EventsPluginState& state, Cache::ProcessCache& cache,
                                      std::shared_ptr<Event> event) {
  if (!event) return;
  if (event->EventType == 4) {
    auto* process = static_cast<ProcessEvent*>(event.get());
    const int32_t opcode = process->HasOpcode() ? process->GetOpcode() : 0;
    if (opcode == kOpcodeCreation || opcode == kOpcodeRunning) {
      // Usually entered already by the pre-callback; UpdateCachedProcess
      // then takes the entry of the same process and its unique id.
      (void)EnterProcess(state, cache, std::static_pointer_cast<ProcessEvent>(event));
    } else if (opcode == kOpcodeTermination && !process->HasUniquePid()) {
      CompleteTermination(cache, *process);
    }
  }
  (void)Internal::EnqueueEvent(state, std::move(event));
}

NimboStatus ProcessEventSource::Start() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  Kernel::KernelMessageContext& kernel = runtime.kernel;
  runtime.started.store(true, std::memory_order_release);

  EventsPluginState* const state = &state_;
  Cache::ProcessCache* const cache = &cache_;
  kernel.enqueueEvent = [state, cache](std::shared_ptr<Event> event) {
    DeliverEvent(*state, *cache, std::move(event));
  };
  kernel.cacheNewProcess = [state, cache](const std::shared_ptr<ProcessEvent>& event) {
    return EnterProcess(*state, *cache, event);
  };
  Kernel::ProcessBuildHooks build;
  build.reportedAsRunning = [cache](uint32_t pid, uint64_t creation_time) {
    Cache::ProcessCachePtr entry;
    if (cache->GetProcess(pid, entry) != kStatusSuccess) return false;
    return entry->HasOpcode() && entry->GetOpcode() == kOpcodeRunning && entry->HasCreationTime() &&
           entry->GetCreationTime() == creation_time;
  };
  Kernel::SetProcessBuildHooks(std::move(build));

  NimboStatus failure = kStatusSuccess;
  if (Kernel::RegisterProcessMessages(&kernel) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusKernelIoctlFailed);
    runtime.started.store(false, std::memory_order_release);
    failure = kStatusKernelIoctlFailed;
  }
  if (kernel.thread.joinable()) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    failure = kStatusUnexpectedFailure;
  } else if (runtime.startThreadOverride) {
    const NimboStatus started = runtime.startThreadOverride();
    if (started != kStatusSuccess) {
      TK_TRACE_CLEANUP(kStatusFailedToCreateAThread);
      failure = kStatusFailedToCreateAThread;
    }
  } else {
    Kernel::StartKernelMessageThread(&kernel);
  }
  if (failure != kStatusSuccess) {
    TK_TRACE_SET(kStatusFailedToCreateAnEvent);
    return kStatusFailedToCreateAnEvent;
  }
  return kStatusSuccess;
}

NimboStatus ProcessEventSource::Stop() {
  ProcessSourceRuntime& runtime = ProcessRuntime();
  Kernel::KernelMessageContext& kernel = runtime.kernel;
  // The pre-callback is removed, not only disabled, so restarts never
  // leave disabled handlers behind; the removal waits for running calls.
  const KernelComms::HandlerId handler = kernel.processHandler;
  if (!IsZero(handler)) {
    const NimboStatus removed =
        KernelComms::SyncKernelMessageManager::UnregisterHandler(wire::SYNC_PROCESS, handler);
    if (removed != kStatusSuccess) TK_TRACE_SET(removed);
  } else {
    TK_TRACE_SET(kStatusInvalidInput);
  }
  // Disables what is left, clears the id, removes the asynchronous
  // callback (waiting for calls in progress) and the registered flag.
  Kernel::UnregisterProcessMessages(&kernel);
  // Stops the queue with its copies and joins the thread.
  Kernel::StopKernelMessageThread(&kernel);
  kernel.enqueueEvent = nullptr;
  kernel.cacheNewProcess = nullptr;
  Kernel::SetProcessBuildHooks({});
  runtime.started.store(false, std::memory_order_release);
  return kStatusSuccess;
}

NimboStatus ProcessEventSource::Configure(const SourceSettings& settings,
                                          SourceStateReport& state) {
  const bool requested = settings.requestedWord != 0;
  if (requested) {
    state_.context.SetFlag(kFlagProcessOriginInfo, settings.processOriginInformation);
  }
  return ConfigureOwnBits(SourceMask(kSourceProcess), requested, kStartFailureText, state);
}

}  // namespace Events::Sources
