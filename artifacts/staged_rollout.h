// The staged rollout of candidate global manifests: whether this endpoint
// may test a candidate the cloud assigns, what it reports while it tests
// one, and the memory of a candidate that went wrong so that it is never
// tested again.
//
// - Crash dumps (HasRecentSystemCrashDump, HasRecentOwnCrashDump): a dump
//   written within the last seven days, in the system directory or in the
//   agent's cache directory.
// - Initialize (the "policy" plugin's start, before the monitor starts): a
//   "manifest.json" left in the staged install directory means a test was
//   interrupted; it becomes "unstable_candidate_manifest.json" in the state
//   directory and its version is never taken in again.
// - GetGlobalUpdateSettings: the monitor's read of the settings and
//   the eligibility, which also sends the health report and the abort
//   reports (artifacts/cloud/endpoint_health.h).
// - BeginCandidate, AbortCandidateByCloud: the reports that start and end a
//   test on the monitor's behalf.
//
// The policy values come from the caller's policy host (the manager's).
// Thread-safety: Initialize runs before the monitor starts; the rest runs on
// the monitor's check (the shared timer's thread) or its download worker,
// never on both at once. The state record has its own lock, so other
// threads may read it.
#pragma once

#include <cstdint>
#include <string>

#include "artifacts/policy_host.h"
#include "core/status.h"

namespace Artifacts {

// The monitor's settings (a quick read fills interval and
// configured only).
struct GlobalUpdateSettings {
  uint32_t interval = 0;
  std::string policyVersion;
  std::string policyId;
  std::string expectedSnapshot;
  std::string publicKey;
  std::string channel;
  bool baseUrlOverridden = false;
  bool configured = false;
  bool diagnosticsEnabled = false;
  bool stagedRolloutAllowed = false;
  bool updatesAllowed = false;
};

}  // namespace Artifacts

namespace InstallLib {
// A "MEMORY.DMP", or a "Minidump*.dmp" directly in the system directory,
// written within the last seven days (the installed clock's "now").
bool HasRecentSystemCrashDump();
// "tarnvikendpoint.dmp" in the cache directory, or a ".dmp" directly in its
// "CrashDumps", written within the last seven days.
bool HasRecentOwnCrashDump();
}  // namespace InstallLib

namespace StagedArtifactsRollout {

// The rollout's record.
struct State {
  bool systemCrashFound = false;
  bool ownCrashFound = false;
  bool bootedRecently = false;
  std::string unstableCandidateVersion;
  bool unstableCandidateReported = false;
  bool telemetryAbortPending = false;
  std::string candidateUnderTest;
  uint64_t consecutiveFailedReports = 0;
};
State GetState();
void SetCandidateUnderTest(const std::string& version);
// Forgets the unstable candidate (the cloud offers another).
void ClearUnstableCandidate();
// Back to the start values (tests, and a new process).
void ResetState();

// The marker file of a candidate that proved unstable.
inline constexpr char16_t kUnstableMarker[] = u"unstable_candidate_manifest.json";

// The start-up check. Always 0.
NimboStatus Initialize();
// Removes the staged install directory (its contents too): the "policy"
// plugin's stop, so that the next start finds no interrupted test after a
// clean stop.
void RemoveStagedInstallDirectory();
// The settings and eligibility as `host` tells them; its update lock is
// held shared throughout.
Artifacts::GlobalUpdateSettings GetGlobalUpdateSettings(Artifacts::PolicyHost& host, bool quick);
NimboStatus BeginCandidate(const std::string& candidate_version, const std::string& channel);
NimboStatus AbortCandidateByCloud(const std::string& candidate_version, const std::string& channel);

}  // namespace StagedArtifactsRollout
