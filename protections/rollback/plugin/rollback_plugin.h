// The "rollback" feature: its plugin entry points, the handler of the
// "rollback" policy section and the request an alert makes.
//
// Start only registers the section's callback. A policy that turns either
// mode's file rollback on makes the system volume's change-journal sampler
// (300 s; 20 s with the QA option "test_rollback") and its snapshot keeper
// (every 7200 s), kept by later policies until one turns rollback off or
// fails; a mode with registry rollback on gets its registry coordinator
// (patterns from the policy plus the agent's own keys, the store
// "rollback_production.db" or "rollback_diagnostic.db" in the cache
// directory) on one time-change broadcast shared by both modes. Each mode's
// file exclusions gain the agent's install directory and the system
// volume's quarantine directory, both volume-relative.
//
// RunRollbackForAlert (behind Rollback::RollbackForAlert, the rules engine's AlertRollback,
// and malware and ransomware protection's through RollbackOfPid) ends the processes
// the alert process's user started in the 300 s before it, then restores the system volume's files
// changed since the oldest journal sample of the window and the registry keys changed in it from
// the newest snapshot taken before, and lists every item under the alert's "Responses"
// ("process_rollback", at most 100 "file_rollback", "registry_rollback").
// Diagnostic requests change nothing and report the same as a simulation.
//
// Noted and kept: every file changed on the volume in the window is
// reverted, not only the alert process tree's, and every same-user process
// of the window is ended.
//
// Log lines carry the unit "Rollback".
// Thread-safety: Configure runs on the policy thread, requests on their
// callers' threads; the state lock guards the shared state (held only to
// copy it), the execution lock serialises requests with each other and
// with ShutDown.
#pragma once

#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "events/cache/process_cache_type.h"
#include "policy/policy_config.h"
#include "winemu/base/wstring.h"

namespace Rollback {

const char* Name();
// Registers Configure for the "rollback" section and installs the request
// in the rules engine's rollback hook.
[[nodiscard]] NimboStatus Start();
// Waits up to 30 s for a running request, then drops the whole state.
void ShutDown();
void PreShutdown();

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& artifacts, Quorvel::QuorvelMap& response);

// The rollback of an alert's process (see above), behind Rollback::RollbackForAlert: 0 after a
// rollback ran (inner failures are logged), kStatusShuttingDown, kStatusResponseOrResultIsPending
// (the execution lock not had in 60 s), kStatusFeatureIsDisabled,
// kStatusObjectIsNotInitialized (no sampler), kStatusInvalidOrUnpermittedStateEncountered
// (no sample in the window), kStatusInvalidParameter; 0 with nothing done
// while no snapshot keeper runs.
[[nodiscard]] NimboStatus RunRollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                                              const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                              bool production);

// The rollback of process `pid` of the alert (looked up in the process
// cache; its failure when it is not there), as RunRollbackForAlert: malware
// and ransomware protection's rollback in the program.
[[nodiscard]] NimboStatus RollbackOfPid(uint64_t pid,
                                        const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                        bool production);

// Whether production file rollback is on (read without the state lock):
// malware protection's quarantine asks for a rollback only then.
bool ProductionEnabled();
bool DiagnosticEnabled();

// The processes a process rollback chooses from, and the end of a chosen
// one. CacheProcessHost is the program's: the process cache's live entries,
// each ended by pid, checked against its creation time, with
// STATUS_VIRUS_INFECTED (refused without a valid creation time). Tests put
// their own in the environment.
class ProcessRollbackHost {
 public:
  virtual ~ProcessRollbackHost() = default;
  [[nodiscard]] virtual NimboStatus RunningProcesses(
      std::vector<Events::Cache::ProcessCachePtr>& out) = 0;
  [[nodiscard]] virtual NimboStatus Terminate(const Events::Cache::ProcessCachePtr& process) = 0;
};
class CacheProcessHost : public ProcessRollbackHost {
 public:
  NimboStatus RunningProcesses(std::vector<Events::Cache::ProcessCachePtr>& out) override;
  NimboStatus Terminate(const Events::Cache::ProcessCachePtr& process) override;
};

// What the feature takes from the host. The agent uses it as it is made
// (SetEnvironment is a seam only tests need: their own volume, directories
// and processes).
struct Environment {
  WString systemVolume;  // empty: "\\?\" and the drive of the Windows directory
  WString serviceKeyPath = u"SYSTEM\\CurrentControlSet\\Services\\TarnvikEndpoint";
  WString installDirectory;     // empty: the install layout's
  WString quarantineDirectory;  // empty: the system volume's quarantine folder
  WString cacheDirectory;       // empty: the install layout's
  int64_t snapshotPeriodSeconds = 7200;
  // The processes of a process rollback; null: a CacheProcessHost.
  std::shared_ptr<ProcessRollbackHost> processes;
};
void SetEnvironment(const Environment& environment);

}  // namespace Rollback
