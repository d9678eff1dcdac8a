/*
 * Runs the protection's life from start to stop. Start launches a main thread on Run, which starts
 * the workers, subscribes to file events and then waits for the monitor loop to end. Stop turns
 * both modes off, which is what ends that loop, wakes the sleepers and joins the main thread.
 * Shared records and script states are dropped only after that join, when the workers no longer
 * use them.
 */
#include "protections/ransomware/ransomware_task.h"

#include <memory>
#include <unordered_set>

#include "core/logging/unit_trace.h"
#include "core/sync/thread.h"
#include "driverlink/translation/file_events.h"
#include "eventlib/file_event.h"
#include "events/plugin/event_callbacks.h"
#include "platform/process/process_info.h"
#include "protections/ransomware/canaries.h"
#include "protections/ransomware/event_intake.h"
#include "protections/ransomware/mbr_guard.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_lua_state.h"
#include "protections/ransomware/ransomware_state.h"

namespace RansomwareTask {
namespace {
constexpr const char* kUnit = "RansomwareTask";
}  // namespace

NimboStatus Start() {
  Ransomware::RansomwareState& state = Ransomware::State();
  // Held until Start returns. Run soon takes this lock shared, so the new thread waits there and
  // starts no worker while the start-up is still under way.
  Mutex::SrwExclusiveGuard hold(state.config_lock);
  // No worker runs yet: the start-ups may call the scripts here.
  const NimboStatus canaries =
      Canaries::ApplyCanarySettings(state.production_canary, state.diagnostic_canary);
  if (canaries != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, canaries);
  // Stop leaves both queues stopped, so a later start has to resume them before any worker uses
  // them.
  Ransomware::UnverifiedQueue().Resume();
  Ransomware::VerifiedQueue().Resume();
  auto thread = std::make_shared<Thread>("RansomwareGlobalUserThread", kThreadPriorityNormal);
  state.task_thread = thread;
  const NimboStatus started = thread->Start(&RansomwareMain::Run, nullptr);
  const ThreadState now = thread->GetState();
  if (started == kStatusSuccess &&
      (now == ThreadState::kRunning || now == ThreadState::kFinished)) {
    // The scripts judge writes by their entropy: the file events carry it
    // while the protection runs.
    Kernel::SetFileEntropyEnabled(true);
    TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware protection started");
    return kStatusSuccess;
  }
  // With both modes off again, the modes do not claim a protection that never came up.
  state.production_mode = Ransomware::kModeOff;
  state.diagnostic_mode = Ransomware::kModeOff;
  TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware protection failed to start");
  return TK_UNIT_FAIL(kUnit, kStatusUndefinedError);
}

NimboStatus Stop() {
  Ransomware::RansomwareState& state = Ransomware::State();
  std::shared_ptr<Thread> thread;
  {
    // The lock is let go before the join below. The main thread takes it exclusively in its own
    // cleanup, and BothModesOff takes it shared, so joining with it held would deadlock.
    Mutex::SrwExclusiveGuard hold(state.config_lock);
    thread = state.task_thread;
    if (thread != nullptr) {
      Ransomware::UnverifiedQueue().Stop();
      Ransomware::VerifiedQueue().Stop();
      state.production_mode = Ransomware::kModeOff;
      state.diagnostic_mode = Ransomware::kModeOff;
    }
  }
  if (thread != nullptr) {
    // Must follow the mode change: a loop woken earlier could still read the old modes and go back
    // to sleep.
    Ransomware::WakePacedLoops();
    const NimboStatus joined = thread->Join();
    // After a failed join the thread may still run, so its handle, the process records and the
    // script states are all left in place.
    if (joined != kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware protection failed to stop");
      return TK_UNIT_FAIL(kUnit, joined);
    }
    Mutex::SrwExclusiveGuard hold(state.config_lock);
    state.task_thread.reset();
  }
  Kernel::SetFileEntropyEnabled(false);
  ProcessFunctions::ClearProcesses();
  (void)Canaries::ApplyCanarySettings(false, false);
  {
    // Only the built states go; each slot keeps its script text and version.
    Mutex::SrwExclusiveGuard hold(state.scripts_lock);
    state.production.state.reset();
    state.diagnostic.state.reset();
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Ransomware protection stopped");
  return kStatusSuccess;
}

}  // namespace RansomwareTask

namespace RansomwareMain {
namespace {
constexpr const char* kUnit = "RansomwareMain";
}  // namespace

// Steps are chained through `status`: the first failure skips the later steps and the joins, but
// the cleanup at the end is still reached.
uint32_t Run(void* /*context*/) {
  Thread monitor("RansomwareProcessMonitorThread");
  Thread parse("RansomwareParseUnverifiedThread");
  Thread verified("RansomwareLuaVerifiedThread");
  Ransomware::RansomwareState& state = Ransomware::State();
  bool mbr = false;
  {
    Mutex::SrwSharedGuard hold(state.config_lock);
    // Read once, so the same answer decides both registering and unregistering even if the
    // settings change during the run.
    mbr = state.production_mbr || state.diagnostic_mbr;
  }
  TK_UNIT_LOG(kUnit, kLogDebug, "Starting Ransomware main thread");
  // The ordering and the queues are reset before any worker or subscriber exists, so nothing left
  // from an earlier run is judged in this one.
  Ransomware::ResetOrdering();
  for (Ransomware::EventWorkQueue* queue :
       {&Ransomware::UnverifiedQueue(), &Ransomware::VerifiedQueue()}) {
    queue->Clear();
    queue->SetCapacity(Ransomware::EventWorkQueue::kRunningCapacity);
  }
  // The process records are filled before the monitor thread starts.
  std::unordered_set<uint64_t> running;
  if (PlatformProcesses::EnumerateProcessIds(running) == kStatusSuccess) {
    ProcessFunctions::ReplaceRunning(running);
  } else {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUndefinedError);
  }
  NimboStatus status = kStatusSuccess;
  struct Worker {
    Thread* thread;
    ThreadRoutine routine;
  };
  // No part of the system fills a file cache, so no thread ages one out.
  const Worker workers[] = {{&monitor, &ProcessFunctions::ProcessMonitorLoop},
                            {&parse, &RansomwareLuaState::ParseUnverifiedThreadMain},
                            {&verified, &RansomwareLuaState::LuaVerifiedThreadMain}};
  for (const Worker& worker : workers) {
    if (worker.thread->Start(worker.routine, nullptr) != kStatusSuccess) {
      status = kStatusUndefinedError;
      break;
    }
  }
  if (status == kStatusSuccess && mbr) status = MbrEvents::Register();
  if (status == kStatusSuccess) {
    // Registration and the `subscribed` flag change under one hold. The mask has one bit, the
    // event type modulo 64, which keeps the shift within 0 to 63: a type of 70, say, would give
    // bit 6.
    Mutex::SrwExclusiveGuard hold(state.config_lock);
    // File events are judged as they come: one does not wait out the queue
    // thread's idle pause.
    status = Events::Callbacks::Register(
        Events::kRansomwareSubscriber, &EventsCallback::Subscriber, nullptr, nullptr,
        uint64_t{1} << (static_cast<uint32_t>(FileEvent::kEventType) % 64));
    if (status == kStatusSuccess) {
      state.subscribed = true;
    } else {
      TK_UNIT_TRACE_CLEANUP(kUnit, status);
    }
  }
  // The run spends its life in this join; the other two workers are waited for only once the
  // monitor has ended.
  if (status == kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Joining on process monitor thread");
    status = monitor.Join();  // until both modes are off
    if (status == kStatusSuccess) {
      TK_UNIT_LOG(kUnit, kLogTrace, "Joined on process monitor thread");
    }
  }
  if (status == kStatusSuccess) {
    for (Thread* thread : {&parse, &verified}) {
      const NimboStatus joined = thread->Join();
      if (joined != kStatusSuccess) {
        status = joined;
        break;
      }
    }
  }
  Canaries::RemoveCanaries(true);
  Canaries::RemoveCanaries(false);
  {
    Mutex::SrwExclusiveGuard hold(state.config_lock);
    // The flag is set only after a successful registration, so a run that failed earlier has
    // nothing to unregister here.
    if (state.subscribed) (void)Events::Callbacks::Unregister(Events::kRansomwareSubscriber);
    state.subscribed = false;
  }
  if (mbr) MbrEvents::Unregister();
  // The thread objects join whatever still runs as they go.
  return static_cast<uint32_t>(status);
}

}  // namespace RansomwareMain
