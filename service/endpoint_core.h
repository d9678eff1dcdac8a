// EndpointCore: the plugin record every feature registers with, the
// name-keyed plugin map the core run owns, and the process-wide state of the
// stop sequence (its shared flags live in core/stop_sequence.h).
//
// A plugin is a name and a start and a stop function, optionally a
// pre-shutdown function. The core run loads the plugins in a fixed order
// (LoadPlugin) and stops them in the shutdown (Shutdown). Features never
// call each other's start or stop.
//
// The stop sequence: RequestStop (any thread, returns at once) sets the
// stop object on which the core run's main wait sleeps; during an uninstall
// with process events sent it first lets the output flush for up to 30 s
// (UninstallFlushWaiter). Shutdown, on the core run's thread, runs every
// pre-shutdown function and unloads the plugins in their fixed order under
// the guard of the "ShutdownEnforcerThread", which ends the process when
// the shutdown has not finished after 90 s.
//
// Thread-safety: the plugin map belongs to the core run's thread. The flags
// are atomics that any thread may read; FlushWaitState is guarded by its
// mutex. The test seams are meant for set-up, before the threads that read
// them run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/stop_sequence.h"
#include "core/sync/mutex.h"
#include "policy/policy_config.h"

namespace EndpointCore {

// One plugin. Name is called for the log line and the map key.
struct Plugin {
  const char* (*Name)() = nullptr;
  NimboStatus (*Load)() = nullptr;
  void (*Unload)() = nullptr;
  void (*PreShutDown)() = nullptr;  // optional
};

// Orders keys byte by byte over the shorter length, then the shorter key
// first: capital letters sort before lower-case ones.
struct PluginNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// The loaded plugins, keyed by name. Its destructor runs Shutdown, so the
// plugins still loaded when the run is left by any path are stopped.
class PluginMap {
 public:
  using Map = std::map<std::string, Plugin, PluginNameLess>;

  PluginMap() = default;
  ~PluginMap();
  PluginMap(const PluginMap&) = delete;
  PluginMap& operator=(const PluginMap&) = delete;

  Map& entries() { return entries_; }
  const Map& entries() const { return entries_; }

 private:
  Map entries_;
};

// Loads one plugin: runs its start and, only when that returns 0, enters it
// into the map under its name. kStatusInvalidParameter for a missing map, name, start or stop;
// kStatusUnexpectedFailure when the name is already loaded (the start is not run) or the start
// fails (its own status is not passed on). Failures log "Failed to load %s".
NimboStatus LoadPlugin(PluginMap* map, const char* (*name)(), NimboStatus (*start)(),
                       void (*stop)(), void (*pre_shutdown)());
// Loads the plugins of a table in order; the first failure ends the walk
// with its status (the plugins loaded so far stay in the map, for the
// shutdown to stop).
NimboStatus LoadPlugins(PluginMap& map, const std::vector<Plugin>& table);
// Gives every policy section whose feature is not part of this program (no
// plugin registered its configuration callback) a callback that configures
// nothing and logs so, so that an apply walks on to the features that are
// here. The actions that only such a feature answers are answered
// "unsupported" ("The <name> feature is not part of this program") where
// nothing answered them, rather than left without an answer, which would
// fail every application. Call after the last plugin is loaded. The number
// of sections given one.
size_t RegisterAbsentFeatureCallbacks(PolicyConfig& config);

// Asks the agent to stop: sets the stop object, or during an uninstall with
// process events sent starts the flush waiter that sets it. Returns at once.
void RequestStop();
// Body of the detached flush waiter: waits until a flush was reported
// within the last 30 s, at most 30 s, then sets the stop object.
void UninstallFlushWaiter();
// Stops every plugin of the map (see the file comment); safe to call again.
void Shutdown(PluginMap& map);

// The enforcer's wait object: done is set by the shutdown when it has
// finished, signalled by every wake.
struct ShutdownEnforcerWait {
  Mutex::ConditionRecord record;
  bool done = false;
  bool signalled = false;
};
// Thread body of "ShutdownEnforcerThread" (context: ShutdownEnforcerWait).
uint32_t ShutdownEnforcerThreadMain(void* wait);

// The stop object RequestStop sets and the core run waits on: GlobalStop,
// unless a test installed its own (null restores GlobalStop). GlobalStop's
// stop can never be cleared, so tests that stop a run use their own.
Mutex::WakeableWait& StopObject();
void SetStopObjectForTesting(Mutex::WakeableWait* stop);

// Test seam of the shutdown: the termination the enforcer carries out
// (default Interface::TerminateSelf).
void SetTerminateSelfForTesting(void (*terminate)(uint32_t exit_code));

}  // namespace EndpointCore

namespace Interface {
// Logs "Terminating self" and ends the process at once with the exit code,
// running no destructors. Should that return, logs "Failed to exit!".
void TerminateSelf(uint32_t exit_code);
}  // namespace Interface
