// The ETW controller: configure, start and stop passes of the ETW
// collection.
#include "events/etw/control/etw_controller.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "events/etw/control/etw_provider_table.h"
#include "events/etw/control/etw_sessions.h"
#include "events/etw/etw_context.h"
#include "events/etw/security/audit_policy_manager.h"
#include "events/etw/security/security_message_codes.h"
#include "events/process_view/process_address_map.h"
#include "events/state/events_plugin_state.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace ETW {
namespace {

std::atomic<uint64_t> g_activeFlags{0};
// The ETW bits of the last configured request (what Start starts again).
std::atomic<uint64_t> g_lastRequest{0};

// The Threat-Intelligence startup thread.
struct StartupThread {
  std::thread thread;
  std::mutex lock;
  std::condition_variable_any finished;
  bool done = false;
};
std::mutex g_startupLock;
std::unique_ptr<StartupThread> g_startup;

// Failures found after a pass (on the startup thread), reported into the
// next pass's report.
std::mutex g_lateLock;
uint64_t g_lateFlags = 0;
std::string g_lateMessage;

void NoteLateFailure(uint64_t flags, const std::string& message) {
  std::lock_guard<std::mutex> hold(g_lateLock);
  g_lateFlags |= flags;
  if (!g_lateMessage.empty()) g_lateMessage += ", ";
  g_lateMessage += message;
}

void ReportLateFailures(Events::SourceStateReport& report) {
  std::lock_guard<std::mutex> hold(g_lateLock);
  if (g_lateFlags == 0) return;
  ReportEtwFailure(report, g_lateFlags, g_lateMessage);
  g_lateFlags = 0;
  g_lateMessage.clear();
}

// The supported flags of `requested`; unsupported ones get kStatusNotSupported on their
// entries. kStatusUnexpectedFailure for a flag beyond the report's entries.
NimboStatus SupportedFlags(uint64_t requested, Events::SourceStateReport* report, uint64_t* out) {
  uint64_t supported = 0;
  uint64_t tested = 0;
  for (const EtwProviderEntry& entry : ProviderTable()) {
    const EtwProviderDescriptor& d = *entry.descriptor;
    if ((requested & d.flag) == 0) continue;
    tested |= d.flag;
    if (IsProviderSupported(d)) supported |= d.flag;
  }
  const uint64_t unsupported = tested & ~supported;
  for (uint32_t bit = 0; bit < 64; ++bit) {
    if ((unsupported & (uint64_t{1} << bit)) == 0) continue;
    if (bit >= Events::kSourceBitCount) return TK_FAIL(kStatusUnexpectedFailure);
    if (report != nullptr) report->entries[bit].status = kStatusNotSupported;
  }
  *out = supported;
  return kStatusSuccess;
}

bool StartupHeld() {
  std::lock_guard<std::mutex> hold(g_startupLock);
  return g_startup != nullptr;
}

uint32_t StartupMain(StartupThread* self) {
  const NimboStatus result = EtwTiStartupThread();
  (void)result;
  std::lock_guard<std::mutex> hold(self->lock);
  self->done = true;
  self->finished.notify_all();
  return 0;
}

std::string Narrow(const char16_t* text) { return winemu::Utf16ToUtf8(std::u16string_view(text)); }

}  // namespace

uint64_t ActiveFlags() { return g_activeFlags.load(); }

NimboStatus EtwTiStartupThread() {
  // Named, not left with the name of the thread that configured the
  // sources (the policy's, often "checkinAPIThread"); the system keeps 15
  // bytes of it.
  (void)pthread_setname_np(pthread_self(), "EtwTiStartupThr");
  TK_LOG(kLogDebug, "EtwTiStartupThread()");
  uint64_t flags = g_activeFlags.load();
  NimboStatus result = MemoryMap::BuildFromSnapshot();
  if (result != kStatusSuccess) {
    TK_TRACE_CLEANUP(result);
    // Without the memory map the deferred sessions are never consumed: their
    // flags leave the active set and the next pass reports them.
    for (EtwSessionSlot& slot : SessionTable()) {
      if ((slot.mask & flags) == 0 || slot.startState != kSessionDeferred) continue;
      StopEtwSession(slot);
      NoteLateFailure(slot.mask & flags, "Failed to build the memory map for " +
                                             Narrow(slot.loggerName) + " (" +
                                             NimboStatusToString(result) + ")");
      flags &= ~slot.mask;
    }
    g_activeFlags.store(flags);
  } else {
    for (EtwSessionSlot& slot : SessionTable()) {
      if ((slot.mask & flags) == 0 || slot.startState != kSessionDeferred) continue;
      if (slot.consumer) {
        result = kStatusUnexpectedFailure;
        break;
      }
      uint32_t error = 0;
      if (StartEtwConsumer(slot, &error) != kStatusSuccess) {
        TK_LOG(kLogDebug, "Failed to start ETW processing for %s", Narrow(slot.loggerName).c_str());
        StopEtwSession(slot);
        NoteLateFailure(slot.mask & flags, "OpenTrace(" + Narrow(slot.loggerName) +
                                               ") failed with " + std::to_string(error));
        flags &= ~slot.mask;
      } else {
        TK_LOG(kLogDebug, "ProcessTrace(%s)", Narrow(slot.loggerName).c_str());
      }
    }
    if (result == kStatusSuccess) g_activeFlags.store(flags);
  }
  TK_LOG(kLogDebug, "EtwTiStartupThread()=%d flags=%llx", result,
         static_cast<unsigned long long>(flags));
  return result;
}

}  // namespace ETW

namespace Events {

using namespace ETW;

bool ETWController::IsStopped() { return g_activeFlags.load() == 0; }

NimboStatus ETWController::StartEtw(SourceStateReport& state) {
  uint64_t all_supported = 0;
  TK_RETURN_IF_ERROR(SupportedFlags(kEtwTableFlags, nullptr, &all_supported));
  TK_RETURN_IF_ERROR(FillCachedSystemInfo());
  const uint64_t requested = state.effectiveWord & kEtwTableFlags & all_supported;
  if (requested == 0) return TK_FAIL(kStatusUnexpectedFailure);
  g_activeFlags.store(0);
  uint64_t enabled = CreateEtwSessions(requested, state);
  if (enabled == 0) {
    state.message += "Failed to create ETW sessions. ";
    state.effectiveWord &= ~requested;
    return TK_FAIL(kStatusInvalidConfiguration);
  }
  if ((requested & ~enabled) != 0) {
    state.message += "Failed to enable all ETW events. ";
    state.effectiveWord &= ~(requested & ~enabled);
  }
  NimboStatus result = kStatusSuccess;
  // The Security-Auditing values name messages of msobjs.dll; without it
  // the events still flow, with untranslated codes.
  if ((enabled & kFlagSecurity) != 0 && !LoadSecurityMessageModule()) {
    state.message += "Failed to load ETW Security Auditing msobjs.dll. ";
  }
  const bool auto_enable = EventsState().settings.auditPolicyAutoEnable.load();
  if ((enabled & kFlagSecurity) != 0 && auto_enable) {
    const NimboStatus audit = AuditPolicy::Manager::EnableSubcategories(
        std::nullopt, EventsState().settings.securityEventSelection.load());
    if (audit != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to enable audit policies (%s)", NimboStatusToString(audit));
      result = audit;
    }
  }
  // The sessions consumed from the start share one consumer thread.
  std::vector<EtwSessionSlot*> starting;
  for (EtwSessionSlot& slot : SessionTable()) {
    if ((slot.mask & enabled) == 0) continue;
    if ((enabled & kFlagThreatIntelligence) != 0 && slot.startState == kSessionDeferred) continue;
    if (slot.consumer) return TK_FAIL(kStatusUnexpectedFailure);
    starting.push_back(&slot);
  }
  std::vector<uint32_t> errors(starting.size(), 0);
  const bool all_started =
      StartEtwConsumers(starting.data(), starting.size(), errors.data()) == kStatusSuccess;
  for (size_t i = 0; i < starting.size(); ++i) {
    EtwSessionSlot& slot = *starting[i];
    const uint32_t error = errors[i];
    if (!all_started && (error != 0 || !slot.consumer)) {
      const uint64_t lost = slot.mask & enabled;
      if (error != 0) {
        // The consumer could not open its trace: nothing of this session
        // would ever arrive, so its flags are reported failed and the
        // session is stopped again.
        ReportEtwFailure(
            state, lost,
            "OpenTrace(" + Narrow(slot.loggerName) + ") failed with " + std::to_string(error));
        StopEtwSession(slot);
      } else {
        state.message += "Failed to start ETW thread. ";
      }
      enabled &= ~slot.mask;
      state.effectiveWord &= ~slot.mask;
    } else {
      TK_LOG(kLogDebug, "ProcessTrace(%s)", Narrow(slot.loggerName).c_str());
    }
  }
  if (enabled == 0) return TK_FAIL(kStatusFailedToCreateAThread);
  g_activeFlags.store(enabled);
  if ((enabled & kFlagThreatIntelligence) != 0) {
    auto startup = std::make_unique<StartupThread>();
    try {
      startup->thread = std::thread(StartupMain, startup.get());
      std::lock_guard<std::mutex> hold(g_startupLock);
      g_startup = std::move(startup);
    } catch (const std::system_error&) {
      state.message += "Failed to initialize ETW-TI state. ";
    }
  }
  return result;
}

NimboStatus ETWController::Stop() {
  {
    std::lock_guard<std::mutex> hold(g_startupLock);
    if (g_startup) {
      StartupThread& startup = *g_startup;
      bool joined = false;
      {
        std::unique_lock<std::mutex> wait(startup.lock);
        joined = winemu::WaitForMs(startup.finished, wait, kStartupJoinTimeoutMs,
                                   [&] { return startup.done; });
      }
      if (!joined) {
        if (EventsState().Stopping()) {
          StopExistingEtwSessions();
          (void)AuditPolicy::Manager::DisableSubcategories();
        }
        TK_LOG(kLogError, "Failed to join ETW-TI startup thread: result=%lu error=%lu", 258ul, 0ul);
        return kStatusExternalFailure;
      }
      startup.thread.join();
      g_startup.reset();
    }
  }
  CloseEtwSessions();
  g_activeFlags.store(0);
  const NimboStatus restored = AuditPolicy::Manager::DisableSubcategories();
  if (restored != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to restore audit policies (%s)", NimboStatusToString(restored));
  }
  return restored;
}

NimboStatus ETWController::Start() {
  SourceStateReport report;
  report.effectiveWord = g_lastRequest.load();
  const NimboStatus stopped = Stop();
  if (stopped != kStatusSuccess && StartupHeld()) return stopped;
  const NimboStatus started = StartEtw(report);
  if (started != kStatusSuccess) {
    TK_TRACE_SET(started);
    (void)Stop();
    return started;
  }
  return kStatusSuccess;
}

NimboStatus ETWController::Configure(const SourceSettings& settings, SourceStateReport& state) {
  // The audit-policy recovery runs first in every pass; its result is not used.
  (void)AuditPolicy::Manager::RecoverOnStartup();
  const bool auto_enable = EventsState().settings.auditPolicyAutoEnable.load();
  NimboStatus restore_result = kStatusSuccess;
  if (!auto_enable) {
    TK_LOG(kLogDebug,
           "auto-enable security policies is disabled; disabling/restoring audit policies");
    restore_result = AuditPolicy::Manager::DisableSubcategories();
  }
  ReportLateFailures(state);
  const uint64_t requested = settings.requestedWord & kEtwTableFlags;
  g_lastRequest.store(requested);
  uint64_t d = 0;
  NimboStatus result = SupportedFlags(requested, &state, &d);
  bool failed = result != kStatusSuccess;
  if (!failed && (d & kFlagThreadPool) != 0 && (d & kFlagThreatIntelligence) == 0) {
    TK_LOG(kLogInfo, "Thread Pool events require Threat-Intelligence events - not enabling");
    state.entries[31].status = kStatusNotSupported;
    d &= ~kFlagThreadPool;
  }
  state.effectiveWord = d | (state.effectiveWord & ~kEtwTableFlags);
  const uint64_t active = g_activeFlags.load();
  if (!failed && d != 0 && d != active) {
    const NimboStatus stopped = Stop();
    if (stopped != kStatusSuccess && StartupHeld()) {
      state.message += "Failed to stop existing ETW sessions. ";
      result = stopped;
      failed = true;
    } else {
      if (stopped != kStatusSuccess) state.message += "Failed to restore audit policies. ";
      const NimboStatus started = StartEtw(state);
      if (started != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to start ETW collection (%s)", NimboStatusToString(started));
        (void)Stop();
        result = started;
        failed = true;
      }
    }
  } else if (!failed && d != 0 && d == active) {
    if (auto_enable && (active & kFlagSecurity) != 0) {
      const NimboStatus audit = AuditPolicy::Manager::EnableSubcategories(
          std::nullopt, EventsState().settings.securityEventSelection.load());
      if (audit != kStatusSuccess) {
        result = audit;
        failed = true;
      }
    }
  } else if (!failed && d == 0 && active != 0) {
    const NimboStatus stopped = Stop();
    if (stopped != kStatusSuccess) {
      result = stopped;
      failed = true;
    }
  }
  if (!failed && restore_result != kStatusSuccess) {
    result = restore_result;
    failed = true;
  }
  if (failed) {
    state.effectiveWord = (state.effectiveWord & ~kEtwTableFlags) | g_activeFlags.load();
    state.message += "Failed to apply ETW configuration. ";
  }
  if ((g_activeFlags.load() & kFlagThreatIntelligence) == 0 && !StartupHeld()) {
    MemoryMap::Reset();
  }
  return result;
}

}  // namespace Events
