// RansomwareState: what the parts of ransomware protection share, one
// process-wide object from program start to exit: the configuration in
// service (two modes with their switches), the two behaviour-script slots
// with the scripts lock that serialises every script call, the task thread
// and the events-subscription flag. Ransomware::GetMode reads a mode.
// The alert, action and canary work that verdicts and canary calls lead to
// is installed later through the seams at the end (SetVerdictSink,
// SetCanarySink); until then each call that would reach them is counted.
// Thread-safety: the configuration members under `config_lock`, the slots
// under `scripts_lock` (always exclusive; held for the whole of any script
// call and whatever the script triggers). Only the task start nests the
// scripts lock inside the configuration lock, before any worker exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "document/values/quorvel_map.h"
#include "protections/ransomware/lua/script_state.h"

class Thread;

namespace Ransomware {

inline constexpr const char* kModeOff = "off";
inline constexpr const char* kModeDetect = "detect";
inline constexpr const char* kModePrevent = "prevent";
inline constexpr const char* kDefaultScriptVersion = "1.0.0";

// One behaviour-script slot: the state in service (empty when not), the
// script text it was built from and its version.
struct ScriptSlot {
  std::shared_ptr<LuaLib::ScriptState> state;
  std::string script;
  std::string version;
};

// The built-in script both slots hold until a policy brings an artifact.
const std::string& DefaultScript();

struct RansomwareState {
  RansomwareState();

  Mutex::SrwLock config_lock;
  std::string production_mode = kModeOff;
  std::string diagnostic_mode = kModeOff;
  bool production_mbr = false;
  bool production_canary = false;
  bool diagnostic_mbr = false;
  bool diagnostic_canary = false;
  bool canary_dump = false;
  std::shared_ptr<Quorvel::QuorvelMap> endpoint_document;
  std::shared_ptr<Thread> task_thread;
  bool subscribed = false;

  Mutex::SrwLock scripts_lock;
  ScriptSlot production;
  ScriptSlot diagnostic;
};

RansomwareState& State();

// The production (`diagnostic` false) or diagnostic mode, under the
// configuration lock taken shared.
void GetMode(std::string& mode, bool diagnostic);
// Whether production and diagnostic protection are both "off": the end of
// the task's loops.
bool BothModesOff();

// ---- Seams filled by the alert, action and canary work ------------------

// What a script's verdict becomes on its way to an alert.
enum class AlertSubtype : uint32_t { kMbr = 1, kBehavior = 2, kCanary = 3 };
struct RansomwareAlertRecord {
  AlertSubtype subtype = AlertSubtype::kBehavior;
  uint32_t pid = 0;
  std::string protection_mode;
  std::string script_version;
  bool diagnostic = false;
  std::shared_ptr<Quorvel::QuorvelMap> script_result;
  bool suppressed = false;
  // Boot-sector findings: "default", and the 512 bytes the write carried.
  std::string mbr_feature_mode = "invalid";
  const uint8_t* boot_sector = nullptr;
};
struct RansomwareProcess;

// Acts on an alerting verdict, on the thread and under the scripts lock of
// the script call that emitted it.
using VerdictSink = NimboStatus (*)(const std::shared_ptr<RansomwareProcess>& process,
                                    const std::shared_ptr<RansomwareAlertRecord>& alert);
void SetVerdictSink(VerdictSink sink);
// Hands an alerting verdict to the sink, or counts it while none is set.
NimboStatus DeliverVerdict(const std::shared_ptr<RansomwareProcess>& process,
                           const std::shared_ptr<RansomwareAlertRecord>& alert);
// The verdicts counted so. Seam only tests read.
uint64_t UndeliveredVerdicts();

// The canary file work behind a script's canary functions.
enum class CanaryCall : uint32_t { kPlant = 1, kInitialize = 2, kCleanup = 3 };
using CanarySink = bool (*)(CanaryCall call, bool diagnostic, lua_State* l);
void SetCanarySink(CanarySink sink);
// Runs the sink; without one the call answers false.
bool RunCanaryCall(CanaryCall call, bool diagnostic, lua_State* l);

}  // namespace Ransomware

namespace Ransomware {

// The pacing wait of the protection's loops: returns after `ms` of the
// installed clock (winemu/base/clock.h) or as soon as WakePacedLoops is
// called (the task's stop; the intake as it starts to hold items behind a
// gap in the ids), or as soon as `done` (when given) answers true:
// it is asked under the wait's lock before the wait and after each wake, so
// a WakePacedLoops after `done` changed is never missed.
// `ms` UINT32_MAX waits with no end on the clock.
void PacedWait(uint32_t ms, const std::function<bool()>& done = nullptr);
void WakePacedLoops();
// Has every paced wait ask its `done` again, at once; a wait whose `done`
// still answers false goes on waiting to its own end (unlike the wake).
void RecheckPacedWaits();

}  // namespace Ransomware
