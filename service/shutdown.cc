// The stop request, the uninstall flush wait, the shutdown of every plugin
// and the "ShutdownEnforcerThread" that ends a shutdown that hangs.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/logging.h"
#include "core/sync/thread.h"
#include "foundation/http/http_lib.h"
#include "service/endpoint_core.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/process_exit.h"
#include "winemu/processes/processes.h"

namespace EndpointCore {
namespace {

constexpr int64_t kFlushWindowNanoseconds = 30LL * 1000 * 1000 * 1000;
constexpr uint64_t kMaxConditionWaitMilliseconds = 86400000;
constexpr uint64_t kEnforcerLimitMilliseconds = 90000;
constexpr uint32_t kEnforcerStepMilliseconds = 1000;

std::atomic<Mutex::WakeableWait*> g_stop_object{nullptr};
std::atomic<void (*)(uint32_t)> g_terminate{&Interface::TerminateSelf};

// Moves `name` to the front or the back of the list when it is there.
void MoveName(std::vector<std::string>& names, const std::string& name, bool to_front) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return;
  names.erase(it);
  if (to_front) {
    names.insert(names.begin(), name);
  } else {
    names.push_back(name);
  }
}

}  // namespace

Mutex::WakeableWait& StopObject() {
  Mutex::WakeableWait* stop = g_stop_object.load(std::memory_order_acquire);
  return stop != nullptr ? *stop : GlobalStop;
}

void SetStopObjectForTesting(Mutex::WakeableWait* stop) {
  g_stop_object.store(stop, std::memory_order_release);
}

void SetTerminateSelfForTesting(void (*terminate)(uint32_t exit_code)) {
  g_terminate.store(terminate != nullptr ? terminate : &Interface::TerminateSelf);
}

void RequestStop() {
  if (UninstallInProgress.load(std::memory_order_seq_cst)) {
    if (ProcessEventsSent.load()) {
      TK_LOG(kLogDebug, "Delaying shutdown up to 30 seconds to flush events");
      // A thread that cannot be created raises std::system_error, which
      // nobody catches: the crash handling ends the process.
      std::thread(&UninstallFlushWaiter).detach();
      return;
    }
    TK_LOG(kLogDebug, "Process events disabled, skipping flush wait during uninstall");
  }
  StopObject().RequestStop();
}

void UninstallFlushWaiter() {
  std::unique_lock<Mutex::SrwLock> hold(FlushWaitState.mutex);
  const int64_t deadline = SteadyNanoseconds() + kFlushWindowNanoseconds;
  // A flush recorded within the last 30 s; a time of 0 means none yet.
  auto flushed_recently = [] {
    const int64_t last = FlushWaitState.lastFlushTime;
    return last != 0 && SteadyNanoseconds() - last < kFlushWindowNanoseconds;
  };
  for (;;) {
    if (flushed_recently()) break;
    const int64_t now = SteadyNanoseconds();
    if (now >= deadline) break;
    const uint64_t remaining_ms = std::min<uint64_t>(
        static_cast<uint64_t>((deadline - now + 999999) / 1000000), kMaxConditionWaitMilliseconds);
    (void)winemu::WaitForMs(FlushWaitState.condition, hold, remaining_ms, flushed_recently);
  }
  StopObject().RequestStop();
}

uint32_t ShutdownEnforcerThreadMain(void* context) {
  ShutdownEnforcerWait& wait = *static_cast<ShutdownEnforcerWait*>(context);
  // A change of the installed clock keeps the time left.
  winemu::TickDeadline deadline(kEnforcerLimitMilliseconds);
  for (;;) {
    if (deadline.Passed()) {
      TK_LOG(kLogError, "Hard shutdown enforcer took action");
      g_terminate.load()(0);
      return 0;
    }
    bool done = false;
    {
      Mutex::SrwLockGuard hold(wait.record.lock, Mutex::SrwMode::kExclusive);
      if (!wait.done && !wait.signalled) {
        (void)Mutex::ConditionWait(wait.record, kEnforcerStepMilliseconds);
      }
      wait.signalled = false;
      done = wait.done;
    }
    const size_t seconds_left = static_cast<size_t>(deadline.Remaining() / 1000);
    TK_LOG(kLogInfo, "Hard shutdown enforcer has %zu seconds left", seconds_left);
    if (done) {
      TK_LOG(kLogInfo, "Hard shutdown enforcer not needed");
      return 0;
    }
  }
}

void Shutdown(PluginMap& map) {
  Thread enforcer("ShutdownEnforcerThread", kThreadPriorityNormal);
  ShutdownEnforcerWait wait;
  TK_LOG(kLogDebug, "Shutting down Vodazere core");

  std::vector<std::string> pre_shutdown_names;
  for (const auto& entry : map.entries()) pre_shutdown_names.push_back(entry.first);
  std::vector<std::string> unload_names = pre_shutdown_names;

  // Without an enforcer (the thread layer logged why) the shutdown goes on.
  (void)enforcer.Start(&ShutdownEnforcerThreadMain, &wait);

  TK_LOG(kLogInfo, "Canceling all HTTP sessions");
  HttpLib::CancelAllSessions();

  // The driver link's pre-shutdown comes after every other plugin's.
  MoveName(pre_shutdown_names, "kernel", false);
  for (const std::string& name : pre_shutdown_names) {
    auto it = map.entries().find(name);
    if (it == map.entries().end() || it->second.PreShutDown == nullptr) continue;
    TK_LOG(kLogDebug, "Invoking PreShutDown of plugin: %s", name.c_str());
    it->second.PreShutDown();
  }

  // The policy manager goes first, so that no apply reaches a feature that
  // is stopping; logging goes last, so that every stop can still log.
  MoveName(unload_names, "policy", true);
  MoveName(unload_names, "logging", false);
  for (const std::string& name : unload_names) {
    TK_LOG(kLogDebug, "Unloading plugin: %s", name.c_str());
    auto it = map.entries().find(name);
    if (it == map.entries().end()) continue;
    it->second.Unload();
    map.entries().erase(it);
  }

  {
    Mutex::SrwLockGuard hold(wait.record.lock, Mutex::SrwMode::kExclusive);
    wait.done = true;
    wait.signalled = true;
    wait.record.WakeAll();
  }
  if (enforcer.IsStarted()) (void)enforcer.Join();
}

}  // namespace EndpointCore

namespace Interface {

void TerminateSelf(uint32_t exit_code) {
  TK_LOG(kLogWarning, "Terminating self");
  if (!winemu::TerminateProcess(winemu::GetCurrentProcess(), exit_code)) {
    TK_LOG(kLogError, "Failed to exit! reason=%d", static_cast<int>(winemu::GetLastError()));
  }
}

}  // namespace Interface
