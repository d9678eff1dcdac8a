// When process memory is scanned: the "memoryProtection" subscriber turns
// process starts and selected network, image-load and API events into
// requests of the pending queue; the cron tick moves due requests to the
// ready queue and runs the seeding of already-running processes;
// "MemoryScanThread" scans one ready request after the other; the tick
// starts it when it moved requests to the ready queue, and it ends once
// that queue is empty.
#include <algorithm>
#include <cstdio>

#include "core/diagnostics/memory_scan_counts.h"
#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "core/time/platform_time.h"
#include "eventlib/api_event.h"
#include "eventlib/event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "events/plugin/event_callbacks.h"
#include "events/queue/event_performance_monitor.h"
#include "fileinfo/yara/yara_engine.h"
#include "platform/process/process_control.h"
#include "policy/lists/policy_lists.h"
#include "policy/sections/operation/qa_section.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/memory_scan_internal.h"
#include "protections/memory/process_queue.h"
#include "protections/memory/thread_monitor/thread_monitor.h"
#include "rules/alerts/builder/populators.h"
#include "rules/alerts/feature/alerts_settings.h"
#include "rules/alerts/feature/delayed_enrichment.h"
#include "rules/alerts/internal/alert_host.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace MemoryProtection::MemoryScan {
namespace {

// Destination ports from this value up share one class in OnNetworkEvent, so a process that talks
// to many high ports adds one key for them per network type, transport and direction instead of
// one per port.
constexpr uint32_t kMaxPortClass = 32768;
// The kind of work a scan's cost is recorded under ("memory_scan").
constexpr EventPerformanceMonitor::EventPerformanceType kMemoryScanPerformanceSource = 15;

// The callback returns nothing, so a failed status ends here as a trace; one malformed event does
// not affect the handling of the next.
void EventCallback(const std::shared_ptr<Event>& event, void*) {
  const NimboStatus status = OnEvent(event);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
}

// Start registers this function's address with Cron and Stop removes the job by the same address,
// so both must keep naming this one function.
void TickJob(void*) { Tick(); }

// Body of the scan thread. It takes due requests without waiting as long as there are some, and
// looks at the queue size only when none is due. An empty queue ends the thread; a queue whose
// requests are not due yet makes it wait.
uint32_t ThreadMain(void*) {
  ModuleState& module = Module();
  while (!module.stop.load()) {
    std::shared_ptr<Event> event;
    if (!ReadyQueue().PopDue(event)) {
      {
        // Under the lock the tick starts a thread with: a request moved
        // after this look finds no thread running and starts one.
        Mutex::LockGuard guard(module.workerLock);
        if (ReadyQueue().Size() == 0) {
          module.workerActive = false;
          return 0;
        }
      }
      // A false return means that no request was handed out. Going back to the loop head re-reads
      // the stop flag, which Stop sets before it stops the queues.
      if (!ReadyQueue().WaitPopDue(event)) continue;
    }
    // The scan runs without workerLock, so a tick that calls EnsureScanThread meanwhile is not
    // held up for the length of a scan.
    ScanRequest(event);
  }
  // This point is reached only through the stop flag. The flag is cleared under workerLock as on
  // the empty-queue exit, because EnsureScanThread and the test accessor read it under that lock.
  Mutex::LockGuard guard(module.workerLock);
  module.workerActive = false;
  return 0;
}

// Starts the scan thread for the ready requests unless one runs (or the
// module is not started); a start that fails is tried at the next tick.
void EnsureScanThread() {
  ModuleState& module = Module();
  // This early look needs no workerLock: a request that arrives right after it stays in the ready
  // queue and is seen by the next tick.
  if (ReadyQueue().Size() == 0) return;
  Mutex::LockGuard guard(module.workerLock);
  if (!module.started || module.workerActive || module.stop.load()) return;
  // A thread that ended with the queue has only its return left.
  if (module.thread.IsStarted()) (void)module.thread.Join();
  (void)module.thread.Rearm();
  // The start happens with workerLock held. A new thread that finds the queue empty at once must
  // wait for the lock before it clears workerActive, so the assignment below cannot overwrite its
  // false with a stale true.
  if (module.thread.Start(&ThreadMain, nullptr) != kStatusSuccess) {
    TK_LOG(kLogWarning, "The memory scan thread could not start; trying at the next tick");
    return;
  }
  module.workerActive = true;
}

// Enqueues into the pending queue and counts a refusal.
void EnqueuePending(const std::shared_ptr<Event>& event, uint64_t due) {
  // The due time is a GetTickCount64 value in milliseconds; callers pass the current tick for an
  // immediate request or add a delay to it.
  CountRefusal(PendingQueue().Admit(event, due));
}

// An event can carry several actions at once, so the test is for an exact match with one of them,
// not a comparison with a single value.
bool HasAction(const Event& event, const char* action) {
  const std::vector<std::string> actions = event.GetEventAction();
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// A negative value means that no override is set. Zero is a real override: Tick then seeds without
// waiting. Any value from zero up also lifts the resume-from-sleep hold on seeding.
int64_t DelayOverride() { return QA::Published().runningProcessScanDelaySeconds.load(); }

// Asks for a scan the first time a process shows a given combination of network type, transport,
// port class and direction. Repeats return success without a request, so a busy connection pattern
// does not cause scan after scan.
NimboStatus OnNetworkEvent(const std::shared_ptr<Event>& event) {
  const auto* network = dynamic_cast<const NetworkEvent*>(event.get());
  if (network == nullptr || !event->HasUniquePid() || !network->HasNetworkType() ||
      !network->HasNetworkTransport() || !network->HasNetworkDirection() ||
      !network->HasDestinationPort32()) {
    return kStatusAnInvalidOrCorruptedEventWasFound;
  }
  // Port 443 stays 443 and gives a key such as "ipv4:tcp:443"; port 50000 is cut to 32768 and
  // gives "ipv4:tcp:32768+". Port 32768 itself also falls in the "+" class.
  const uint32_t port = std::min(network->GetDestinationPort32(), kMaxPortClass);
  char key[256];
  const int written =
      std::snprintf(key, sizeof(key), "%s:%s:%d%s", network->GetNetworkType().c_str(),
                    network->GetNetworkTransport().c_str(), static_cast<int>(port),
                    port == kMaxPortClass ? "+" : "");
  // snprintf returns the length it wanted to write, so a value of 256 or more means a truncated
  // key. Such a key could equal that of another connection, so the event is refused instead.
  if (written < 0 || static_cast<size_t>(written) >= sizeof(key)) return kStatusInvalidParameter;
  const std::string direction = network->GetNetworkDirection();
  // Keys are kept per process image and direction. Every direction other than "ingress" is filed
  // under "|out". The end event in OnEvent erases exactly these two slot names, so the suffixes
  // must change in both places together.
  const std::string slot = event->GetUniquePid() + (direction == "ingress" ? "|in" : "|out");
  ModuleState& module = Module();
  Mutex::LockGuard guard(module.networkLock);
  if (!module.networkKeys[slot].insert(key).second) return kStatusSuccess;
  TK_LOG(kLogDebug, "Network Event - pid:%d %s %s", static_cast<int>(event->GetPid()),
         direction.c_str(), key);
  EnqueuePending(event, winemu::GetTickCount64());
  return kStatusSuccess;
}

// Queues one scan for a process that was running before its start could be seen. The seededSet
// mark keeps a process from being seeded twice; it is set only after the other conditions hold, so
// a process passed over for them can still be seeded later.
void OnAlreadyRunning(const std::shared_ptr<Event>& event) {
  if (!event->HasPid() || !event->HasUniquePid()) return;
  const std::string unique = event->GetUniquePid();
  bool production = false;
  bool diagnostic = false;
  {
    Mutex::LockGuard guard(SettingsLock());
    Settings& settings = GetSettings();
    if (!settings.scanRunningProcesses ||
        !(settings.productionEnabled || settings.diagnosticEnabled) ||
        settings.seededSet.contains(unique)) {
      return;
    }
    production = settings.productionEnabled;
    diagnostic = settings.diagnosticEnabled;
  }
  // Zero means no restriction; any other value limits seeding to that one pid.
  const uint64_t pid_override = QA::Published().runningProcessScanPid.load();
  if (pid_override != 0 && pid_override != event->GetPid()) return;
  if (!RulesLoaded(production, diagnostic)) return;
  if (DelayOverride() < 0 && PlatformTime::IsResumingFromSleep()) return;
  // The look into seededSet above was made under a lock that has since been released. This insert
  // settles it: of two calls for the same process only the one that really adds the entry goes on.
  if (!SeededSetInsert(unique)) return;
  // A request that already waits will scan this process, so no second one is made and the mark
  // stays.
  if (PendingQueue().Contains(event->GetPid(), unique) ||
      ReadyQueue().Contains(event->GetPid(), unique)) {
    return;
  }
  const ProcessQueue::Admission admission = PendingQueue().Admit(event, winemu::GetTickCount64());
  if (admission == ProcessQueue::Admission::kQueued) return;
  CountRefusal(admission);
  Mutex::LockGuard guard(SettingsLock());
  Settings& settings = GetSettings();
  // The queue did not take the request, so the mark is withdrawn; otherwise the next seeding run
  // would skip a process that was never scanned.
  settings.seededSet.erase(unique);
  if (settings.scanRunningProcesses && (settings.productionEnabled || settings.diagnosticEnabled)) {
    settings.seedPending.store(true);
    // Tick clears seedPending only when the generation is the one it read before its run. If it
    // read 4 and a refusal here made it 5, the pending flag survives and a later tick seeds again.
    ++settings.seedGeneration;
  }
}

// Whether the pid runs another image than the request's process now (an
// exec without a fork since the request was made): the pid's process is
// scanned by the new image's own requests, with its own facts, never by one
// that the old image's trust and exceptions decide.
bool ReplacedImage(const Event& event) {
  // Without a unique pid in the request, or without a live entry in the cache, the answer is
  // false: only a proven difference between two images stops a scan.
  const std::string unique_pid = UniquePidOf(event);
  std::string live;
  return !unique_pid.empty() && Alerts::Host()->Cache().LiveUniquePid(event.GetPid(), live) &&
         live != unique_pid;
}

}  // namespace

// Returns the previous flags, so a test can put them back afterwards. ScanMeasured loads the value
// anew for each scan.
uint32_t TEST_SetScanFlags(uint32_t flags) { return Module().scanFlags.exchange(flags); }

// Takes any admission result, so callers can pass on what Admit returned without a check. Queued
// requests and plain refusals leave the counters as they are.
void CountRefusal(ProcessQueue::Admission admission) {
  switch (admission) {
    case ProcessQueue::Admission::kFull:
      MemoryScanCounts::Get().lost.fetch_add(1);
      break;
    case ProcessQueue::Admission::kWaitingAlready:
      MemoryScanCounts::Get().refusedWaiting.fetch_add(1);
      break;
    case ProcessQueue::Admission::kQueued:
    case ProcessQueue::Admission::kRefused:
      break;
  }
}

// Each counter is loaded on its own, so the figures can be slightly apart while scans run. The
// first failed write ends the function and leaves the facts written so far in the map.
NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out) {
  const Counters& counters = GetCounters();
  TK_RETURN_IF_ERROR(out.SetBool("running", !Module().stop.load()));
  TK_RETURN_IF_ERROR(out.SetU64("scans", counters.scans.load()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("alerts.production", true, counters.productionAlerts.load()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("alerts.diagnostic", true, counters.diagnosticAlerts.load()));
  TK_RETURN_IF_ERROR(out.SetU64("kills", counters.kills.load()));
  TK_RETURN_IF_ERROR(out.SetU64("failed_kills", counters.failedKills.load()));
  const MemoryScanCounts::Counts& refusals = MemoryScanCounts::Get();
  TK_RETURN_IF_ERROR(out.SetU64("dropped", refusals.lost.load()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("refused.waiting", true, refusals.refusedWaiting.load()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("refused.throttled", true, refusals.refusedThrottled.load()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("queues.pending", true, PendingQueue().Size()));
  TK_RETURN_IF_ERROR(out.SetU64ByPath("queues.ready", true, ReadyQueue().Size()));
  Quorvel::QuorvelMap threads;
  TK_RETURN_IF_ERROR(ThreadMonitor::WriteStatusFacts(threads));
  TK_RETURN_IF_ERROR(out.SetMapMoved("thread_monitor", std::move(threads)));
  return kStatusSuccess;
}

bool IsSubscribed() { return Module().subscribed.load(); }
void ClearSubscribed() { Module().subscribed.store(false); }

// Entry point for subscribed events. Process events are dealt with first, even while the system
// resumes from sleep, because an end event must still withdraw the requests of its process; the
// other types are ignored during a resume.
NimboStatus OnEvent(const std::shared_ptr<Event>& event) {
  if (event == nullptr) return kStatusInvalidParameter;
  if (!event->HasTimestamp() || !event->HasPid()) return kStatusAnInvalidOrCorruptedEventWasFound;
  if (event->EventType == ProcessEvent::kEventType) {
    if (!event->HasEventAction()) return kStatusAnInvalidOrCorruptedEventWasFound;
    if (HasAction(*event, "exec") || HasAction(*event, "start")) {
      // One clock reading serves both requests, so their delays count from the same moment. During
      // a resume the early request is left out and only the late one is made.
      const uint64_t now = winemu::GetTickCount64();
      if (!PlatformTime::IsResumingFromSleep()) EnqueuePending(event, now + kStartScanDelayMs);
      EnqueuePending(event, now + kLateScanDelayMs);
    } else if (HasAction(*event, "already_running")) {
      OnAlreadyRunning(event);
    } else if (HasAction(*event, "end")) {
      // The end of one image of the pid: an exec without a fork has the
      // image it replaced end while the new one's requests may wait
      // already (its end often comes after the new image's start).
      if (event->HasUniquePid()) {
        (void)ReadyQueue().RemoveUniquePid(event->GetPid(), event->GetUniquePid());
        (void)PendingQueue().RemoveUniquePid(event->GetPid(), event->GetUniquePid());
        ModuleState& module = Module();
        // Forgetting the keys of an ended image keeps the map from growing with every process that
        // used the network.
        Mutex::LockGuard guard(module.networkLock);
        module.networkKeys.erase(event->GetUniquePid() + "|in");
        module.networkKeys.erase(event->GetUniquePid() + "|out");
      } else {
        (void)ReadyQueue().RemovePid(event->GetPid());
        (void)PendingQueue().RemovePid(event->GetPid());
      }
    }
    return kStatusSuccess;
  }
  if (PlatformTime::IsResumingFromSleep()) return kStatusTheMessageIsIgnored;
  bool on_network = false;
  bool on_api = false;
  bool on_image_load = false;
  {
    // The switches are copied so that SettingsLock is free again before the handlers take the
    // locks of the network keys and the queues.
    Mutex::LockGuard guard(SettingsLock());
    const Settings& settings = GetSettings();
    on_network = settings.scanOnNetworkEvent;
    on_api = settings.scanOnApiEvent;
    on_image_load = settings.scanOnImageLoadEvent;
  }
  if (event->EventType == NetworkEvent::kEventType && on_network) return OnNetworkEvent(event);
  if (event->EventType == ImageLoadEvent::kEventType && on_image_load) {
    const auto* image = dynamic_cast<const ImageLoadEvent*>(event.get());
    // One of the three signs is enough: unbacked memory in the call stack, a hardware breakpoint,
    // or recorded defense evasions. Other image loads succeed without a request, since loads are
    // far too common to scan on each.
    const bool scan =
        (event->HasCallStackContainsUnbacked() && event->GetCallStackContainsUnbacked()) ||
        (event->HasHardwareBreakpointSet() && event->GetHardwareBreakpointSet()) ||
        (image != nullptr && image->HasDefenseEvasions());
    if (scan) {
      TK_LOG(kLogDebug, "ImageLoad Event - pid:%u", event->GetPid());
      EnqueuePending(event, winemu::GetTickCount64());
    }
    return kStatusSuccess;
  }
  if (event->EventType == ApiEvent::kEventType && on_api) {
    const auto* api = dynamic_cast<const ApiEvent*>(event.get());
    if (api == nullptr || !api->HasApiName()) return kStatusUnexpectedFailure;
    if (event->HasDiagnostic() && event->GetDiagnostic()) return kStatusSuccess;
    if (api->HasForceMemoryScan() && api->GetForceMemoryScan()) {
      TK_LOG(kLogDebug, "API Event - pid:%u %s", event->GetPid(), api->GetApiName().c_str());
      EnqueuePending(event, winemu::GetTickCount64());
    }
  }
  return kStatusSuccess;
}

// Periodic step run by cron. It first hands due requests on and makes sure a thread serves them,
// then decides about seeding, and finally ages the alert history, which happens even when the
// module is stopping.
void Tick() {
  ModuleState& module = Module();
  if (!module.stop.load()) {
    std::shared_ptr<Event> event;
    while (!module.stop.load() && PendingQueue().PopDue(event)) {
      // The request was due in the pending queue, so it enters the ready queue as due now. A
      // refusal here is counted like one at the pending queue.
      CountRefusal(ReadyQueue().Admit(event, winemu::GetTickCount64()));
      event.reset();
    }
    EnsureScanThread();
  }
  // Seeding of the processes that already ran.
  bool pending = false;
  uint64_t requested_at = 0;
  bool production = false;
  bool diagnostic = false;
  {
    Mutex::LockGuard guard(SettingsLock());
    Settings& settings = GetSettings();
    pending = settings.seedPending.load();
    requested_at = settings.seedRequestedAt.load();
    production = settings.productionEnabled;
    diagnostic = settings.diagnosticEnabled;
  }
  const int64_t delay_override = DelayOverride();
  if (pending && !module.stop.load() &&
      !(delay_override < 0 && PlatformTime::IsResumingFromSleep())) {
    // The override is in seconds and the clock in milliseconds. With a request at tick 100000 and
    // an override of 30, seeding starts no earlier than tick 130000. Each deferral leaves
    // seedPending set, so the next tick checks again.
    const uint64_t delay_seconds =
        delay_override < 0 ? kSeedDelaySeconds : static_cast<uint64_t>(delay_override);
    if (!RulesLoaded(production, diagnostic)) {
      TK_LOG(kLogDebug,
             "Deferring the already-running process memory scan: no YARA rules loaded yet.");
    } else if (winemu::GetTickCount64() < requested_at + delay_seconds * 1000) {
      TK_LOG(kLogDebug,
             "Deferring the already-running process memory scan: waiting for the initial delay "
             "so the process cache can finish populating.");
    } else {
      uint64_t generation = 0;
      bool run = false;
      {
        Mutex::LockGuard guard(SettingsLock());
        Settings& settings = GetSettings();
        // The settings may have changed since the first copy, as the rules check ran without the
        // lock. The generation is read in the same locked step, so any later change to it shows up
        // after the run.
        run = settings.seedPending.load() && settings.scanRunningProcesses &&
              (settings.productionEnabled || settings.diagnosticEnabled);
        generation = settings.seedGeneration;
      }
      if (run) {
        // Runs without SettingsLock, which OnAlreadyRunning takes itself. On failure seedPending
        // stays set and the next tick tries again.
        const NimboStatus status = SeedAlreadyRunning();
        if (status == kStatusSuccess) {
          Mutex::LockGuard guard(SettingsLock());
          Settings& settings = GetSettings();
          if (settings.seedGeneration == generation) {
            settings.seedPending.store(false);
            settings.seedRequestedAt.store(0);
          }
        } else {
          TK_TRACE_CLEANUP(status);
        }
      }
    }
  }
  AgeAlertHistory();
}

namespace {

// One scan request after the measurement started: the settings, the veto of
// the trust and exception lists, the scan and the verdict.
void ScanMeasured(const std::shared_ptr<Event>& event, uint32_t pid) {
  if (ReplacedImage(*event)) {
    TK_LOG(kLogDebug, "Process [%d] runs another image than the request's, skipping its scan",
           static_cast<int>(pid));
    return;
  }
  auto context = std::make_unique<ScanContext>();
  context->event = event;
  {
    // The scan works on this copy, so a settings change midway cannot mix old and new values
    // within one scan.
    Mutex::LockGuard guard(SettingsLock());
    const Settings& settings = GetSettings();
    context->diagnosticEnabled = settings.diagnosticEnabled;
    context->productionEnabled = settings.productionEnabled;
    context->productionPrevent = settings.productionPrevent;
    context->configObject = settings.configObject;
    context->backgroundScan = settings.backgroundScan;
  }
  context->ruleSetName =
      Host()->RuleSetName(context->productionEnabled, context->diagnosticEnabled);
  // Both kinds may have been switched off while the request waited in the queues.
  if (!context->productionEnabled && !context->diagnosticEnabled) return;
  // The process is opened before the trust and exception checks build their
  // documents: a process that has gone (most short-lived ones) then costs no
  // process lookup at all.
  context->processHandle =
      winemu::OpenProcess(winemu::SYNCHRONIZE | winemu::PROCESS_QUERY_LIMITED_INFORMATION |
                              winemu::PROCESS_VM_READ | winemu::PROCESS_TERMINATE,
                          false, pid);
  if (!winemu::IsValidHandleValue(context->processHandle)) {
    // An invalid handle need not be null, so it is normalised before the context is destroyed.
    context->processHandle = nullptr;
    TK_LOG(kLogDebug, "Failed to open handle to process [%d], skipping memory scan",
           static_cast<int>(pid));
    return;
  }
  context->withProcessFields = true;
  const std::string event_message = event->HasEventMessage() ? event->GetEventMessage() : "";
  // Returns true when the given kind of alert must not be raised for this process. If the document
  // cannot be built, the lists cannot be asked, and that counts as a veto too.
  auto vetoed = [&](bool production) {
    std::shared_ptr<Quorvel::QuorvelMap> document;
    const NimboStatus status = BuildScanAlert(*context, production, document);
    if (status != kStatusSuccess) {
      if (production) {
        TK_LOG(kLogDebug, "Unable to generate a filterable production alert: %s",
               NimboStatusToString(status));
      } else {
        TK_LOG(kLogDebug, "Unable to generate a filterable diagnostic alert: %s",
               NimboStatusToString(status));
      }
      return true;
    }
    if ((Trust::HasTrustLists() && Trust::IsTrusted(*document)) ||
        Exceptionlist::IsException(*document)) {
      if (production) {
        TK_LOG(kLogDebug,
               "Production MemoryScan skipping %s on account of trust status or exception.",
               event_message.c_str());
      } else {
        TK_LOG(kLogDebug,
               "Diagnostic MemoryScan skipping %s on account of trust status or exception.",
               event_message.c_str());
      }
      return true;
    }
    return false;
  };
  // Each kind is checked against its own document, so a diagnostic veto leaves a production scan
  // in place and the other way round. The scan is dropped only when neither kind is left.
  if (context->diagnosticEnabled && vetoed(false)) context->diagnosticEnabled = false;
  if (context->productionEnabled && vetoed(true)) context->productionEnabled = false;
  if (!context->productionEnabled && !context->diagnosticEnabled) return;
  ModuleState& module = Module();
  if (module.stop.load()) return;
  TK_LOG(kLogDebug, "Scanning process [%d] for memory signature", static_cast<int>(pid));
  (void)ScanProcess(*context, module.scanFlags.load());
  // Counts the scans that were carried out, whatever ScanProcess returned; requests that were
  // vetoed or whose process had gone do not get here.
  GetCounters().scans.fetch_add(1);
  if (!module.stop.load()) (void)EvaluateMatches(*context);
}

}  // namespace

void ScanRequest(const std::shared_ptr<Event>& event) {
  if (event == nullptr || !event->HasPid()) return;
  const uint32_t pid = event->GetPid();
  // The process does not scan its own memory.
  if (pid == winemu::GetCurrentProcessId()) return;
  // What the scan costs, however it ends, goes to the scanned executable's
  // totals ("memory_scan" in `top`).
  const EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurementForPid(kMemoryScanPerformanceSource, pid);
  // The work sits in a function of its own so that each of its early returns still comes back to
  // the Finish call below.
  ScanMeasured(event, pid);
  measurement->Finish();
}

void ResetForTesting() {
  ModuleState& module = Module();
  module.stop.store(false);
  module.pause.Reset();
  PendingQueue().Clear();
  ReadyQueue().Clear();
  ClearAlertHistoryForTesting();
  Mutex::LockGuard guard(module.networkLock);
  module.networkKeys.clear();
}

bool ScanThreadRunningForTesting() {
  ModuleState& module = Module();
  Mutex::LockGuard guard(module.workerLock);
  return module.workerActive;
}

NimboStatus Start() {
  ModuleState& module = Module();
  module.stop.store(false);
  module.pause.Reset();
  // Failures from here on go through Stop, which copes with a module that was only partly started.
  if (YaraLib::CreateEngine() != kStatusSuccess || YaraLib::GetEngine() == nullptr) {
    Stop();
    return kStatusUnexpectedFailure;
  }
  NimboStatus status = kStatusSuccess;
  {
    Mutex::LockGuard guard(module.workerLock);
    if (module.started || module.thread.GetState() != ThreadState::kCreated) {
      status = kStatusInvalidState;
    } else {
      module.started = true;  // the tick starts the scan thread when there is work
    }
  }
  if (status == kStatusSuccess) {
    if (Cron* cron = Cron::GetInstance()) status = cron->AddJob(&TickJob, nullptr, 1);
  }
  if (status == kStatusSuccess) {
    // Events are subscribed to last, when the tick that moves their requests on has been set up.
    status = Events::Callbacks::Register(kSubscriberName, &EventCallback, nullptr);
    if (status == kStatusSuccess) module.subscribed.store(true);
  }
  if (status != kStatusSuccess) {
    Stop();
    return status;
  }
  return kStatusSuccess;
}

// Takes the module down in a fixed order: no new ticks, no new thread, no new events, then the
// queues are stopped and the thread joined, and only then is the shared state cleared.
void Stop() {
  ModuleState& module = Module();
  if (Cron* cron = Cron::GetInstance()) cron->RemoveJob(&TickJob);
  {
    Mutex::LockGuard guard(module.workerLock);
    // Cleared under workerLock, so a tick still in progress cannot start another thread after this
    // point.
    module.started = false;
  }
  module.stop.store(true);
  module.pause.RequestStop();
  if (module.subscribed.load()) {
    const NimboStatus status = Events::Callbacks::Unregister(kSubscriberName);
    if (status != kStatusSuccess) {
      TK_LOG(kLogWarning, "Error while deregistering for events: %s", NimboStatusToString(status));
    }
    module.subscribed.store(false);
  }
  PendingQueue().Stop();
  ReadyQueue().Stop();
  // workerLock must not be held here: the thread takes it on its way out, and joining under it
  // would deadlock.
  if (module.thread.IsStarted()) (void)module.thread.Join();
  (void)module.thread.Rearm();
  {
    Mutex::LockGuard guard(module.workerLock);
    module.workerActive = false;
  }
  PendingQueue().Clear();
  ReadyQueue().Clear();
  {
    Mutex::LockGuard guard(module.networkLock);
    module.networkKeys.clear();
  }
  Mutex::LockGuard guard(SettingsLock());
  Settings& settings = GetSettings();
  // Both kinds are switched off, so they have to be enabled again through the settings after a new
  // Start.
  settings.productionEnabled = false;
  settings.diagnosticEnabled = false;
  CancelSeeding(settings);
}

}  // namespace MemoryProtection::MemoryScan
