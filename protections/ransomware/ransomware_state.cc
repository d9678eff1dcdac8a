/*
 * Keeps the one state object the protection's threads share, with the installable sinks and the
 * paced wait its loops sleep in. Modes are copied out under the configuration lock, while the
 * sinks are atomics read without it. A sleeping loop is either released at once or made to ask its
 * condition again.
 */
#include "protections/ransomware/ransomware_state.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/sync/thread.h"
#include "winemu/base/clock.h"

namespace Ransomware {
namespace {

// main answers false at the first key that is nil, before it logs anything: an event without
// entropy leaves no lines, a complete one leaves eight and a closing one.
constexpr const char kDefaultScript[] = R"lua(-- Stands in until a policy brings a behaviour script.
function main(testArg)
  if type(testArg) ~= "table" then
    return false
  end
  local keys = { "processId", "fileOperation", "entropy", "filePath", "fileExtension",
                 "headerBytes", "filePreviousPath", "filePreviousExtension" }
  for _, key in ipairs(keys) do
    if testArg[key] == nil then
      return false
    end
  end
  for _, key in ipairs(keys) do
    llog(key .. ": " .. tostring(testArg[key]))
  end
  llog("event successfully analyzed!")
  return true
end

function RemoveProcessData(processId)
  llog("[lua] RemoveProcessData invoked: " .. tostring(processId))
  return true
end

function GarbageCollect()
  llog("memory in use before collection (KiB): " .. tostring(collectgarbage("count")))
  collectgarbage("collect")
  llog("memory in use after collection (KiB): " .. tostring(collectgarbage("count")))
  return true
end

function EnableLogging()
  llog("Logging Enabled")
  return true
end

function GetGlobals()
  llog("*** GetGlobals INVOKED")
  return true
end
)lua";

std::atomic<VerdictSink> g_verdict_sink{nullptr};
std::atomic<uint64_t> g_undelivered{0};
std::atomic<CanarySink> g_canary_sink{nullptr};

}  // namespace

const std::string& DefaultScript() {
  static const std::string script(kDefaultScript);
  return script;
}

RansomwareState::RansomwareState() {
  production.script = DefaultScript();
  production.version = kDefaultScriptVersion;
  diagnostic.script = DefaultScript();
  diagnostic.version = kDefaultScriptVersion;
}

// Never deleted, so a thread still running while the program exits finds the object whole.
RansomwareState& State() {
  static RansomwareState* state = new RansomwareState();
  return *state;
}

void GetMode(std::string& mode, bool diagnostic) {
  RansomwareState& state = State();
  Mutex::SrwSharedGuard hold(state.config_lock);
  mode = diagnostic ? state.diagnostic_mode : state.production_mode;
}

// One hold covers both reads, so a change of both modes made under the lock is seen whole.
bool BothModesOff() {
  RansomwareState& state = State();
  Mutex::SrwSharedGuard hold(state.config_lock);
  return state.production_mode == kModeOff && state.diagnostic_mode == kModeOff;
}

void SetVerdictSink(VerdictSink sink) { g_verdict_sink.store(sink); }

NimboStatus DeliverVerdict(const std::shared_ptr<RansomwareProcess>& process,
                           const std::shared_ptr<RansomwareAlertRecord>& alert) {
  // Loaded once: a sink cleared after the null check cannot turn the call below into one through
  // null.
  const VerdictSink sink = g_verdict_sink.load();
  if (sink == nullptr) {
    g_undelivered.fetch_add(1);
    return kStatusSuccess;
  }
  return sink(process, alert);
}

uint64_t UndeliveredVerdicts() { return g_undelivered.load(); }

void SetCanarySink(CanarySink sink) { g_canary_sink.store(sink); }

bool RunCanaryCall(CanaryCall call, bool diagnostic, lua_State* l) {
  const CanarySink sink = g_canary_sink.load();
  if (sink == nullptr) return false;
  return sink(call, diagnostic, l);
}

}  // namespace Ransomware

namespace Ransomware {
namespace {
std::mutex g_pace_lock;
std::condition_variable_any g_pace_wake;
uint64_t g_pace_generation = 0;
}  // namespace

// Only a wake that comes after the generation is noted ends the wait. A waiter that noted 4
// returns when a wake makes it 5; one that starts later notes 5 and sleeps on. `done` runs with
// the pace lock held, so it must not call back into these three functions.
void PacedWait(uint32_t ms, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> hold(g_pace_lock);
  const uint64_t generation = g_pace_generation;
  (void)winemu::WaitForMs(g_pace_wake, hold, ms,
                          [&] { return g_pace_generation != generation || (done && done()); });
}

void WakePacedLoops() {
  std::lock_guard<std::mutex> hold(g_pace_lock);
  ++g_pace_generation;
  g_pace_wake.notify_all();
}

void RecheckPacedWaits() {
  // Without the lock the notify could fall between a waiter's check and its sleep, and be lost.
  std::lock_guard<std::mutex> hold(g_pace_lock);
  g_pace_wake.notify_all();
}

}  // namespace Ransomware
