#include "protections/memory/thread_monitor/thread_monitor.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "driverlink/sync_message_manager.h"
#include "events/cache/process_cache.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/memory/memory_host.h"
#include "protections/memory/memory_protection.h"
#include "protections/memory/thread_monitor/context_manipulation.h"
#include "protections/memory/thread_monitor/creator_stack.h"
#include "protections/memory/thread_monitor/thread_alert.h"
#include "protections/memory/thread_monitor/thread_alert_queue.h"
#include "winemu/processes/emulated_threads.h"
#include "winemu/processes/memory/process_memory.h"
#include "winemu/processes/modules/modules.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/process_machine.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace ThreadMonitor {
namespace {

constexpr const char* kArtifacts[][2] = {
    {"global-exceptionlist-windows", "Global exceptionlist not found"},
    {"global-trustlist-windows-v1", "Global trustlist not found"},
    {"endpoint-exceptionlist-windows-v1", "User exceptionlist not found"},
    {"endpoint-trustlist-windows-v1", "User trustlist not found"},
};

struct MonitorCounters {
  std::atomic<uint64_t> held{0};
  std::atomic<uint64_t> skipped{0};
  std::atomic<uint64_t> openFailures{0};
};

MonitorCounters& Counts() {
  static MonitorCounters counters;
  return counters;
}

bool IsZero(const ThreadHandlerId& id) {
  for (uint8_t b : id)
    if (b != 0) return false;
  return true;
}

NimboStatus PreCallback(void* context, KernelComms::SyncMessageArgs* args, void** out) {
  auto* state = static_cast<ThreadMonitorState*>(context);
  ThreadNotification body;
  ThreadMessage message;
  ThreadMessage* handle = nullptr;
  if (args != nullptr) {
    if (ParseThreadNotification(args->message, body)) message.body = &body;
    handle = &message;
  }
  std::unique_ptr<PendingThread> record;
  const NimboStatus status = OnThreadNotification(*state, handle, &record);
  if (out != nullptr) *out = record.release();
  return status;
}

void PostCallback(void* context, KernelComms::SyncMessageArgs* args, void* out) {
  auto* state = static_cast<ThreadMonitorState*>(context);
  std::unique_ptr<PendingThread> record(static_cast<PendingThread*>(out));
  ThreadNotification body;
  ThreadMessage message;
  ThreadMessage* handle = nullptr;
  if (args != nullptr) {
    if (ParseThreadNotification(args->message, body)) message.body = &body;
    handle = &message;
  }
  (void)OnThreadNotificationDone(*state, handle, std::move(record));
}

// Whether the process already started a harmless thread at the address, or
// is trusted: the self-created skip.
bool SkipSelfCreated(const ThreadNotification& body) {
  if (body.creatorPid != body.targetPid || body.kind == kStartImageHooked) return false;
  Events::Cache::ProcessCachePtr process;
  if (MonitorProcessCache().GetProcess(body.targetPid, process, Events::Cache::kIncludeRetired) !=
          kStatusSuccess ||
      process == nullptr)
    return false;
  if (process->HasTrusted() && process->GetTrusted()) return true;
  Mutex::LockGuard guard(process->ShellcodeCacheLock);
  return process->ShellcodeCache.count(body.startAddress) != 0;
}

void CloseHandles(PendingThread& record) {
  if (IsUsableHandle(record.m_hThread)) winemu::CloseHandle(record.m_hThread);
  if (IsUsableHandle(record.m_hProcess)) winemu::CloseHandle(record.m_hProcess);
  record.m_hThread = nullptr;
  record.m_hProcess = nullptr;
  TK_TRACE_CLEANUP(kStatusExternalFailure);
  Counts().openFailures.fetch_add(1);
}

std::unique_ptr<PendingThread> HoldNewThread(const ThreadNotification& body,
                                             const ThreadMonitorSettings& snapshot) {
  auto record = std::make_unique<PendingThread>();
  record->m_hThread = winemu::OpenThread(kPendingThreadAccess, false, body.targetTid);
  record->m_hProcess = winemu::OpenProcess(kPendingProcessAccess, false, body.targetPid);
  if (!IsUsableHandle(record->m_hThread) || !IsUsableHandle(record->m_hProcess)) {
    CloseHandles(*record);
    return record;
  }
  uint16_t machine = 0;
  uint16_t native = 0;
  if (!winemu::IsWow64Process2(record->m_hProcess, &machine, &native)) {
    CloseHandles(*record);
    return record;
  }
  const bool wow64 = machine == winemu::IMAGE_FILE_MACHINE_I386;
  // A real Linux thread is held with ptrace (this host's only way to stop
  // one thread of another process).
  winemu::ScopedRealThreadHolding holding;
  const winemu::DWORD previous = wow64 ? winemu::Wow64SuspendThread(record->m_hThread)
                                       : winemu::SuspendThread(record->m_hThread);
  if (previous == 0xFFFFFFFF) {
    CloseHandles(*record);
    return record;
  }
  record->isWow64 = wow64;
  record->suspended = true;
  record->settings = snapshot;
  record->pid = body.targetPid;
  record->tid = body.targetTid;
  record->callerStack = MemoryProtection::Host()->CreatorStack(body.creatorPid, body.creatorTid);
  if (record->callerStack == nullptr) {
    // The creator could not be frozen (a Linux thread has no environment
    // block): its frames come from the live creating thread.
    record->callerFrames =
        ThreadMonitorCreatorStack::CaptureCreatorFrames(body.creatorPid, body.creatorTid);
  }
  Counts().held.fetch_add(1);
  return record;
}

// The address of the process's pointer to its Control Flow Guard bitmap;
// 0 when it cannot be found (each reason logged at debug level).
uint64_t LocateCfgBitmap() {
  winemu::SYSTEM_INFO info{};
  winemu::GetSystemInfo(&info);
  if (info.dwAllocationGranularity != 0x10000 || info.dwPageSize != 4096) {
    TK_LOG(kLogDebug, "Unexpected SYSTEM_INFO");
    return 0;
  }
  uint32_t policy = 0;
  if (!winemu::GetProcessMitigationPolicy(winemu::GetCurrentProcess(),
                                          winemu::ProcessControlFlowGuardPolicy, &policy,
                                          sizeof(policy)) ||
      (policy & 1) == 0) {
    TK_LOG(kLogDebug, "CFG not enabled in our process!");
    return 0;
  }
  void* block =
      winemu::GetProcAddress(winemu::GetModuleHandleW(u"ntdll.dll"), "LdrSystemDllInitBlock");
  if (block == nullptr) {
    TK_LOG(kLogDebug, "ntdll!LdrSystemDllInitBlock not found");
    return 0;
  }
  const uint64_t expected =
      (reinterpret_cast<uint64_t>(info.lpMaximumApplicationAddress) + 0x10001) >> 6;
  const auto* base = static_cast<const uint8_t*>(block);
  for (uint32_t offset : {184u, 176u, 96u}) {
    uint64_t size = 0;
    std::memcpy(&size, base + offset + 8, sizeof(size));
    if (size != expected) continue;
    uint64_t bitmap = 0;
    std::memcpy(&bitmap, base + offset, sizeof(bitmap));
    winemu::MEMORY_BASIC_INFORMATION region{};
    if (winemu::VirtualQueryEx(winemu::GetCurrentProcess(), bitmap, &region, sizeof(region)) == 0 ||
        region.Type != 0x40000 || reinterpret_cast<uint64_t>(region.AllocationBase) != bitmap) {
      TK_LOG(kLogDebug, "LdrSystemDllInitBlock.CfgBitMap - allocation metadata mismatch");
      return 0;
    }
    uint64_t total = 0;
    uint64_t at = bitmap;
    while (winemu::VirtualQueryEx(winemu::GetCurrentProcess(), at, &region, sizeof(region)) != 0 &&
           reinterpret_cast<uint64_t>(region.AllocationBase) == bitmap && region.RegionSize != 0) {
      total += region.RegionSize;
      at += region.RegionSize;
    }
    if (total != expected) {
      TK_LOG(kLogDebug, "LdrSystemDllInitBlock.CfgBitMap - allocation size mismatch");
      return 0;
    }
    const uint64_t pointer = reinterpret_cast<uint64_t>(base + offset);
    TK_LOG(kLogDebug, "ppCfgBitMap=%p", reinterpret_cast<void*>(pointer));
    return pointer;
  }
  TK_LOG(kLogDebug, "LdrSystemDllInitBlock.CfgBitMap not found - new offsets?");
  return 0;
}

}  // namespace

// Configure and Stop change the registration one at a time under this
// lock; the state's lock is held only to read or write the id, never while
// the manager is asked: unregistering waits for callbacks that are running,
// and a running callback takes the state's lock for its snapshot.
std::mutex& RegistrationLock() {
  static std::mutex lock;
  return lock;
}

NimboStatus SetSyncHandler(ThreadMonitorState& state, bool enable) {
  ThreadHandlerId current{};
  {
    Mutex::SrwSharedGuard guard(state.lock);
    current = state.handlerId;
  }
  if (enable) {
    if (!IsZero(current)) return kStatusSuccess;
    if (!KernelComms::SyncKernelMessageManager::Exists()) {
      TK_TRACE_CLEANUP(kStatusInvalidState);
      return kStatusInvalidState;
    }
    KernelComms::SyncHandlerDescription description;
    description.type = kSyncThreadType;
    description.context = &state;
    description.preCallback = &PreCallback;
    description.postCallback = &PostCallback;
    description.enabled = true;
    description.name = kHandlerName;
    KernelComms::HandlerId id{};
    const NimboStatus status =
        KernelComms::SyncKernelMessageManager::RegisterHandler(kSyncThreadType, &description, &id);
    if (status != kStatusSuccess) {
      TK_TRACE_SET(status);
      id = {};
    }
    Mutex::SrwExclusiveGuard guard(state.lock);
    state.handlerId = id;
    return kStatusSuccess;
  }
  if (!IsZero(current)) {
    {
      Mutex::SrwExclusiveGuard guard(state.lock);
      state.handlerId = {};
    }
    (void)KernelComms::SyncKernelMessageManager::UnregisterHandler(kSyncThreadType, current);
  }
  return kStatusSuccess;
}

bool IsHandlerRegistered() {
  ThreadMonitorState& state = GetThreadMonitorState();
  Mutex::SrwSharedGuard guard(state.lock);
  return !IsZero(state.handlerId);
}

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response) {
  std::string message = "Successfully configured memory protection";
  NimboStatus status = kStatusSuccess;
  ThreadMonitorState& state = GetThreadMonitorState();
  {
    std::lock_guard<std::mutex> registration(RegistrationLock());
    const auto* section =
        dynamic_cast<const PolicyConfig::MemoryProtectionSection*>(settings.get());
    if (section == nullptr) {
      TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
      status = kStatusUnexpectedFailure;
    } else {
      ThreadMonitorSettings snapshot = ThreadMonitorSettings::FromSection(*section);
      if (snapshot.ShellcodeActive()) {
        for (const auto& [name, missing] : kArtifacts) {
          if (artifacts.count(name) == 0) {
            message = missing;
            status = kStatusNotFound;
            break;
          }
        }
        if (status == kStatusSuccess) {
          status = SetSyncHandler(state, true);
          if (status != kStatusSuccess)
            message = "Memory protection failed to register sync thread callback";
        }
      } else {
        status = SetSyncHandler(state, false);
      }
      if (status == kStatusSuccess) {
        Mutex::SrwExclusiveGuard guard(state.lock);
        state.snapshot = std::move(snapshot);
      }
    }
  }
  Response::ActionStatus result = Response::kActionFailure;
  if (status == kStatusSuccess) {
    result = Response::kActionSuccess;
  } else if (status == kStatusNotSupported) {
    result = Response::kActionUnsupported;
  } else if (status <= kStatusWarning) {
    result = Response::kActionWarning;
  }
  Response::SetActionResult(response, Response::kConfigureDiagnosticMemoryThreat, message, result);
  Response::SetActionResult(response, Response::kConfigureMemoryThreat, message, result);
  return kStatusSuccess;
}

NimboStatus OnThreadNotification(ThreadMonitorState& state, ThreadMessage* message,
                                 std::unique_ptr<PendingThread>* out) {
  ThreadMonitorSettings snapshot;
  {
    Mutex::SrwSharedGuard guard(state.lock);
    snapshot = state.snapshot;
  }
  if (message == nullptr || message->body == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return kStatusInvalidInput;
  }
  const ThreadNotification& body = *message->body;
  // What the driver saw the thread start at is what the system tells of the
  // thread later (an alert's thread facts ask it).
  if (body.targetTid != 0 && body.startAddress != 0) {
    winemu::RecordThreadStartAddress(body.targetTid, body.startAddress);
  }
  EventPerformanceMonitor::MeasurementRef measurement =
      EventPerformanceMonitor::StartMeasurementForPid(kPerformanceSourceId, body.creatorPid);
  message->handled = 1;
  if (!snapshot.ShellcodeActive()) return kStatusSuccess;
  std::unique_ptr<PendingThread> record;
  switch (body.phase) {
    case kPhaseCapture: {
      const NimboStatus status = ContextManipulation::Capture(snapshot, message);
      if (status != kStatusSuccess) TK_TRACE_SET(status);
      return kStatusSuccess;
    }
    case kPhaseVerify: {
      const NimboStatus status =
          ContextManipulation::VerifyPendingThread(snapshot, message, &record);
      if (status != kStatusSuccess) TK_TRACE_SET(status);
      break;
    }
    case kPhaseEvaluate:
      if (SkipSelfCreated(body)) {
        TK_TRACE_CLEANUP(kStatusAlertIsWhitelisted);
        Counts().skipped.fetch_add(1);
        return kStatusSuccess;
      }
      record = HoldNewThread(body, snapshot);
      break;
    default:
      return kStatusSuccess;
  }
  if (record != nullptr && out != nullptr) {
    if (measurement != nullptr) (void)measurement->BeginQueueWait();
    record->measurement = std::move(measurement);
    *out = std::move(record);
  }
  return kStatusSuccess;
}

NimboStatus OnThreadNotificationDone(ThreadMonitorState&, ThreadMessage* message,
                                     std::unique_ptr<PendingThread> thread) {
  if (thread == nullptr) return kStatusSuccess;
  if (thread->measurement != nullptr) (void)thread->measurement->EndQueueWait();
  if (message == nullptr || message->body == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
  } else if (thread->settings.ShellcodeActive()) {
    if (message->body->phase == kPhaseVerify) {
      TK_TRACE_CLEANUP(kStatusNotImplemented);
    } else if (message->body->phase == kPhaseEvaluate) {
      (void)ThreadMonitorAlert::EvaluateThread(message, thread.get());
    }
  }
  thread->Release();
  return kStatusSuccess;
}

NimboStatus Start() {
  winemu::HMODULE ntdll = winemu::GetModuleHandleW(u"ntdll.dll");
  if (ntdll == nullptr) return kStatusExternalFailure;
  void* thread_start = winemu::GetProcAddress(ntdll, "RtlUserThreadStart");
  void* test_alert = winemu::GetProcAddress(ntdll, "NtTestAlert");
  if (thread_start == nullptr || test_alert == nullptr) return kStatusExternalFailure;
  ThreadMonitorStartFacts& facts = GetThreadMonitorStartFacts();
  facts.rtlUserThreadStart.store(reinterpret_cast<uint64_t>(thread_start));
  facts.ntTestAlert.store(reinterpret_cast<uint64_t>(test_alert));
  Cron* cron = Cron::GetInstance();
  if (cron == nullptr) return kStatusInvalidState;
  ThreadAlertQueue::Clear();
  NimboStatus status = cron->AddJob(&ThreadAlertQueue::FlushJob, nullptr, 1);
  if (status != kStatusSuccess) return status;
  status = ContextManipulation::Start();
  if (status != kStatusSuccess) return status;
  facts.cfgBitmapPointer.store(LocateCfgBitmap());
  return kStatusSuccess;
}

void Stop() {
  ThreadMonitorState& state = GetThreadMonitorState();
  {
    std::lock_guard<std::mutex> registration(RegistrationLock());
    (void)SetSyncHandler(state, false);
  }
  (void)ContextManipulation::Stop();
  if (Cron* cron = Cron::GetInstance(); cron != nullptr)
    cron->RemoveJob(&ThreadAlertQueue::FlushJob);
  ThreadAlertQueue::Clear();
}

Counters GetCounters() {
  Counters counters;
  counters.held = Counts().held.load();
  counters.skipped = Counts().skipped.load();
  counters.openFailures = Counts().openFailures.load();
  return counters;
}

NimboStatus WriteStatusFacts(Quorvel::QuorvelMap& out) {
  const Counters counters = GetCounters();
  const ThreadMonitorAlert::Counters alerts = ThreadMonitorAlert::GetCounters();
  NimboStatus status = out.SetBool("registered", IsHandlerRegistered());
  if (status == kStatusSuccess) status = out.SetU64("held", counters.held);
  if (status == kStatusSuccess) status = out.SetU64("skipped", counters.skipped);
  if (status == kStatusSuccess) status = out.SetU64("open_failures", counters.openFailures);
  if (status == kStatusSuccess)
    status = out.SetU64ByPath("alerts.production", true, alerts.productionAlerts);
  if (status == kStatusSuccess)
    status = out.SetU64ByPath("alerts.diagnostic", true, alerts.diagnosticAlerts);
  if (status == kStatusSuccess) status = out.SetU64("suppressed", alerts.suppressed);
  if (status == kStatusSuccess) status = out.SetU64("terminated", alerts.terminated);
  if (status == kStatusSuccess)
    status = out.SetU64("failed_terminations", alerts.failedTerminations);
  if (status == kStatusSuccess)
    status = out.SetU64("pending_captures", ContextManipulation::PendingCount());
  if (status == kStatusSuccess)
    status = out.SetU64("evicted_captures", ContextManipulation::EvictedCount());
  if (status != kStatusSuccess) return status;
  Quorvel::QuorvelMap queue;
  status = ThreadAlertQueue::WriteStatusFacts(queue);
  if (status == kStatusSuccess) status = out.SetMapMoved("alert_queue", std::move(queue));
  return status;
}

}  // namespace ThreadMonitor
