/*
 * Decides whether this endpoint may test a candidate manifest and keeps the process-wide record
 * behind that decision. Initialize fills the record at start-up from crash dumps, a leftover
 * staged manifest and the marker file. GetGlobalUpdateSettings then works on a copy of the record:
 * it reads the policy view, sends an owed abort, walks a chain of exclusions, and lets the result
 * of a health ping settle the rest before writing its changes back. The record sits behind one
 * mutex that is not held while reports are sent. Initialize has to run first, because the crash
 * flags are set nowhere else.
 */
#include "artifacts/staged_rollout.h"

#include <mutex>

#include "artifacts/artifact_manifest.h"
#include "artifacts/cloud/endpoint_health.h"
#include "core/logging/logging.h"
#include "platform/files/file.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/install_layout.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace InstallLib {
namespace {

// Seven days in 100-ns units: 604800 s * 10000000 = 6048000000000, which needs 64 bits.
constexpr uint64_t kWeekIn100ns = 604800ull * 10000000ull;

// The last-write time (100-ns units since 1601); 0 when it cannot be read.
uint64_t LastWriteTime(const WString& path) {
  // Left unset here, so the fields may be read only after the call below succeeds.
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) return 0;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
         data.ftLastWriteTime.dwLowDateTime;
}

bool Exists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

// The comparison is strict, so a file exactly seven days old is not recent, while one dated in the
// future is. An unreadable time comes back as 0 and can't exceed the limit. The limit stops at 0
// because an unsigned subtraction would otherwise wrap to a huge value.
bool IsRecent(const WString& path) {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  const uint64_t limit = now > kWeekIn100ns ? now - kWeekIn100ns : 0;
  return LastWriteTime(path) > limit;
}

// The name part of the last component (an alternate-stream suffix dropped).
WString FileName(const WString& path) {
  // Both separators count, and a path without one is taken whole: "C:\x\a.dmp:s" gives "a.dmp".
  const size_t separator = path.find_last_of(u"\\/");
  WString name = separator == WString::npos ? path : path.substr(separator + 1);
  const size_t stream = name.find(u':');
  if (stream != WString::npos) name.resize(stream);
  return name;
}

// The extension from the last "." (a leading "." of the name is not one).
WString Extension(const WString& name) {
  // "a.b.dmp" gives ".dmp", but a file named just ".dmp" gives an empty extension and so fails the
  // dump filters.
  const size_t dot = name.find_last_of(u'.');
  if (dot == WString::npos || dot == 0) return WString();
  return name.substr(dot);
}

// A directory that can't be listed counts as holding no dump. The name filter runs before the time
// is read, so other files cost no attribute query. `accept` is a plain function pointer, so a
// lambda passed here can't capture anything.
bool AnyRecent(const WString& directory, bool (*accept)(const WString& name)) {
  std::vector<WString> paths;
  if (PlatformDir::ListDirectory(directory, paths) != kStatusSuccess) return false;
  for (const WString& path : paths) {
    if (accept(FileName(path)) && IsRecent(path)) return true;
  }
  return false;
}

}  // namespace

bool HasRecentSystemCrashDump() {
  // The system directory of this host, never a fixed drive path.
  const WString system = ExpandPath(u"%SystemRoot%");
  // Without a system directory there is nothing to search, and joining onto an empty path would
  // look somewhere else.
  if (system.empty()) return false;
  const WString memory = PlatformDir::JoinPath(system, u"MEMORY.DMP");
  if (Exists(memory) && IsRecent(memory)) return true;
  return AnyRecent(system, [](const WString& name) {
    // Both tests are case-sensitive: "minidump1.dmp" and "Minidump1.DMP" are passed over. rfind
    // from position 0 is a prefix test.
    return Extension(name) == u".dmp" && name.rfind(u"Minidump", 0) == 0;
  });
}

bool HasRecentOwnCrashDump() {
  const WString cache = GetCacheDirectory();
  const WString own = PlatformDir::JoinPath(cache, u"tarnvikendpoint.dmp");
  if (Exists(own) && IsRecent(own)) return true;
  return AnyRecent(PlatformDir::JoinPath(cache, u"CrashDumps"),
                   [](const WString& name) { return Extension(name) == u".dmp"; });
}

}  // namespace InstallLib

namespace StagedArtifactsRollout {
namespace {

// Thirty minutes in milliseconds, the unit of GetTickCount64.
constexpr uint64_t kRecentBootMs = 1800000;
constexpr uint32_t kDirectoryNotEmpty = 145;
constexpr uint64_t kMarkerLimit = 1073741824;
constexpr uint64_t kTelemetryFailuresBeforeAbort = 4;

// A function-local static is built on first use, and C++ makes that construction safe between
// threads.
std::mutex& StateLock() {
  static std::mutex lock;
  return lock;
}

// Hold StateLock for as long as the returned reference is in use; the function doesn't take it.
State& TheState() {
  static State state;
  return state;
}

// An empty type counts as stable, so an endpoint with no known manifest type is not treated as
// being in a test.
bool IsStable(const std::string& type) { return type.empty() || type == "stable"; }

// RemoveDirectoryW takes only an empty directory, so the recursive removal follows when it fails
// for that reason. Other errors, such as a directory that doesn't exist, end here quietly.
// GetLastError must directly follow the failed call.
void RemoveStagedDirectory(const WString& directory) {
  if (winemu::RemoveDirectoryW(directory.c_str())) return;
  if (winemu::GetLastError() == kDirectoryNotEmpty) (void)PlatformFile::RemovePath(directory);
}

// Reports why the endpoint stays out, on the paths that skipped the eligibility ping. The alerts
// stay empty and the result is dropped, so a failure here doesn't add to consecutiveFailedReports.
void SendClosingPing(Artifacts::PolicyHost& host, const std::string& reason,
                     const std::string& candidate, const std::string& channel) {
  Quorvel::QuorvelMap response;
  Quorvel::QuorvelMap metrics;
  Quorvel::QuorvelMap alerts;
  host.PolicyResponse(response);
  host.Metrics(metrics);
  (void)EndpointHealth::SendHealthPing(response, metrics, alerts, reason, candidate, channel);
}

}  // namespace

void RemoveStagedInstallDirectory() {
  Artifacts::ArtifactManifest staged(Artifacts::kArtifactGlobal, "staged");
  RemoveStagedDirectory(staged.GetInstallDirectory());
}

// Returns a copy made under the lock; later changes to the record don't show in it.
State GetState() {
  std::lock_guard hold(StateLock());
  return TheState();
}

// An empty version means no candidate is being tested. Don't call this while
// GetGlobalUpdateSettings runs: it writes its own copy of the field back at the end and would
// overwrite the new value.
void SetCandidateUnderTest(const std::string& version) {
  std::lock_guard hold(StateLock());
  TheState().candidateUnderTest = version;
}

// Version and flag go together; a flag left true would suppress the abort report of the next
// unstable candidate. The marker file on disk is not touched.
void ClearUnstableCandidate() {
  std::lock_guard hold(StateLock());
  TheState().unstableCandidateVersion.clear();
  TheState().unstableCandidateReported = false;
}

void ResetState() {
  std::lock_guard hold(StateLock());
  TheState() = State();
}

// Does the file work without the state lock and publishes the findings in one step at the end. The
// marker is read after the staged manifest has been copied to it, so an interruption found in this
// run takes effect at once.
NimboStatus Initialize() {
  const bool system_crash = InstallLib::HasRecentSystemCrashDump();
  if (system_crash) TK_LOG(kLogDebug, "Detected previous system crash");
  const bool own_crash = InstallLib::HasRecentOwnCrashDump();
  if (own_crash) TK_LOG(kLogDebug, "Detected previous Vodazere crash");
  const WString marker = PlatformDir::JoinPath(InstallLib::GetStateDirectory(), kUnstableMarker);

  Artifacts::ArtifactManifest staged(Artifacts::kArtifactGlobal, "staged");
  const WString staged_directory = staged.GetInstallDirectory();
  const WString staged_manifest = PlatformDir::JoinPath(staged_directory, u"manifest.json");
  bool booted_recently = false;
  // The manifest is the sign of an interrupted test; a staged directory without one is left alone.
  if (winemu::GetFileAttributesW(staged_manifest.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    // Uptime matters only for an interrupted test: 600000 ms (ten minutes) counts as a recent
    // boot, 1800000 ms no longer does.
    booted_recently = winemu::GetTickCount64() < kRecentBootMs;
    (void)Vantrell::File::CopyFile(staged_manifest, marker, true);
    // Has to follow the copy, which reads from this directory. With the manifest gone, the next
    // start won't count the same interruption again.
    RemoveStagedDirectory(staged_directory);
    TK_LOG(kLogInfo, "staged artifacts rollout was interrupted");
  }
  std::string version;
  bool marked = false;
  if (winemu::GetFileAttributesW(marker.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    // The file's presence alone sets this. If it can't be read or parsed, or lacks
    // "manifest_version", the version stays empty, and GetGlobalUpdateSettings sends no abort for
    // an empty version.
    marked = true;
    Buffer text;
    Quorvel::QuorvelMap document;
    if (Vantrell::File::ReadWholeFile(marker, text, false, kMarkerLimit) == kStatusSuccess &&
        document.FromJsonBuffer(text, 0) == kStatusSuccess) {
      if (document.GetString("manifest_version", version) != kStatusSuccess) version.clear();
    }
  }
  {
    std::lock_guard hold(StateLock());
    State& state = TheState();
    // The crash flags take this run's result either way, while the two conditional fields below
    // keep their old value when nothing was found.
    state.systemCrashFound = system_crash;
    state.ownCrashFound = own_crash;
    if (booted_recently) state.bootedRecently = true;
    if (marked) state.unstableCandidateVersion = version;
  }
  if (marked)
    TK_LOG(kLogInfo, "Candidate artifacts manifest %s won't be tested again", version.c_str());
  return kStatusSuccess;
}

// The order of the checks is the logic here: an owed abort first, then the first exclusion that
// matches, and the health ping only if none does. State changes go into a local copy and are
// stored near the end. The update lock is released by hand, so a new early return needs its own
// Unlock.
Artifacts::GlobalUpdateSettings GetGlobalUpdateSettings(Artifacts::PolicyHost& host, bool quick) {
  Artifacts::GlobalUpdateSettings out;
  Mutex::SrwLock& update_lock = host.UpdateLock();
  update_lock.LockShared();
  const PolicyView view = host.RolloutView();
  if (!view.configured) {
    update_lock.Unlock();
    TK_TRACE_CLEANUP(kStatusRequestedFeatureIsNotConfigured);
    return out;
  }
  out.configured = true;
  out.interval = view.interval;
  // A quick read stops before the state is copied, so it sends no report and changes nothing.
  if (quick) {
    update_lock.Unlock();
    return out;
  }
  out.baseUrlOverridden = view.baseUrlOverridden;
  out.policyVersion = view.policyVersion;
  out.policyId = view.policyId;
  out.expectedSnapshot = view.expectedSnapshot;
  out.publicKey = view.publicKey;
  out.diagnosticsEnabled = view.diagnosticsEnabled;
  out.updatesAllowed = view.artifactsUpdate;
  out.channel = view.channel;
  // Refers into `out`, so out.channel must not change while the reports below use it.
  const std::string& channel = out.channel;

  // The QA override lifts only the manifest-config exclusion. With nonDefaultManifestConfig set on
  // channel "default", the endpoint is excluded without the override and not excluded with it; the
  // "stable" channel excludes in both cases.
  bool excluded = !view.stagedRollout || channel == "stable";
  if (!view.qaManifestConfigOverride) excluded = excluded || view.nonDefaultManifestConfig;
  // One switch turned off is enough to silence all reports, aborts included. stagedRollout is
  // among them, so turning it off ends in the first branch below.
  const bool telemetry_allowed = view.globalTelemetry && view.artifactsUpdate &&
                                 view.malwareLookup && view.reputationLookup &&
                                 view.sampleCollection && view.stagedRollout;
  const std::string applied = host.AppliedManifestType();
  // Working on a copy keeps the state lock free during the sends, so other threads can read the
  // record meanwhile.
  State state = GetState();
  bool eligible = false;
  bool ping_attempted = false;
  std::string reason;
  // Forgets the candidate whether or not the abort arrives, so the closing ping that follows
  // carries an empty candidate.
  auto abort_test = [&](uint32_t why) {
    (void)EndpointHealth::SendAbort(why, state.candidateUnderTest, channel);
    state.candidateUnderTest.clear();
  };

  // An unstable candidate found at start-up is reported before anything else.
  bool owed_unsent = false;
  if (telemetry_allowed && !state.unstableCandidateVersion.empty() &&
      !state.unstableCandidateReported) {
    // The strongest known cause wins. A fresh MEMORY.DMP together with a recent boot is reported
    // as a system crash; a plain restart is what remains when nothing else was found.
    const uint32_t why = state.systemCrashFound ? EndpointHealth::kAbortSystemCrash
                         : state.ownCrashFound  ? EndpointHealth::kAbortEndpointCrash
                         : state.bootedRecently ? EndpointHealth::kAbortReboot
                                                : EndpointHealth::kAbortEndpointRestart;
    if (EndpointHealth::SendAbort(why, state.unstableCandidateVersion, channel) == kStatusSuccess) {
      state.unstableCandidateReported = true;
    } else {
      // The reported flag stays false, so the next full read tries again.
      owed_unsent = true;
    }
  }

  // The first match wins. This branch leaves the reason empty, and nothing is sent after it
  // either.
  if (!telemetry_allowed) {
    TK_LOG(kLogDebug,
           "Vodazere not eligible for staged artifacts rollout because of restricted telemetry");
  } else if (owed_unsent) {
    reason = "Skipping staged artifacts rollout because unstable artifacts are not reported yet " +
             state.unstableCandidateVersion;
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else if (excluded) {
    // A type other than stable means a test is running and has to be called off; on stable
    // artifacts there is nothing to abort.
    if (!IsStable(applied)) abort_test(EndpointHealth::kAbortPolicyChange);
    reason = "Vodazere not eligible for staged artifacts rollout because of policy configuration";
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else if (view.lastApplyFailed) {
    if (!IsStable(applied)) abort_test(EndpointHealth::kAbortPolicyFailure);
    reason =
        "Vodazere not eligible for staged artifacts rollout because of policy application failure";
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else if (state.systemCrashFound) {
    // Both crash flags last until the next Initialize or ResetState, so the endpoint stays out
    // until then, even once the dump is deleted.
    reason =
        "Vodazere not eligible for staged artifacts rollout because system crash dump was found";
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else if (state.ownCrashFound) {
    reason =
        "Vodazere not eligible for staged artifacts rollout because Vodazere crash dump was "
        "found";
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else if (!view.diagnosticsEnabled) {
    reason = "Vodazere not eligible for staged artifacts rollout because diagnostics are disabled";
    TK_LOG(kLogDebug, "%s", reason.c_str());
  } else {
    // Set before the outcome is known, so a failed ping isn't followed by a closing ping.
    ping_attempted = true;
    Quorvel::QuorvelMap response;
    Quorvel::QuorvelMap metrics;
    Quorvel::QuorvelMap alerts;
    host.PolicyResponse(response);
    host.Metrics(metrics);
    // Building the counters also zeroes their last-interval counts, so do it once for each ping.
    EndpointHealth::BuildAlertCounters(alerts);
    const bool delivered =
        EndpointHealth::SendHealthPing(response, metrics, alerts, "", state.candidateUnderTest,
                                       channel) == kStatusSuccess;
    state.consecutiveFailedReports = delivered ? 0 : state.consecutiveFailedReports + 1;
    if (delivered) {
      // An abort owed since telemetry was lost can go out now that a ping has arrived. If it
      // fails, the flag and the candidate stay for the next delivered ping.
      if (state.telemetryAbortPending &&
          EndpointHealth::SendAbort(EndpointHealth::kAbortTelemetryUnreachable,
                                    state.candidateUnderTest, channel) == kStatusSuccess) {
        state.telemetryAbortPending = false;
        state.candidateUnderTest.clear();
      }
      eligible = true;
    } else if (IsStable(applied)) {
      // With stable artifacts no test is at stake, so a single failed ping is enough to stay out.
      TK_LOG(kLogDebug,
             "Vodazere not eligible for staged artifacts rollout because telemetry is unreachable");
    } else if (state.consecutiveFailedReports < kTelemetryFailuresBeforeAbort) {
      // A running test survives failures one to three in a row.
      eligible = true;
    } else {
      // The fourth failure in a row lands here, since 4 < 4 is false. An abort would hardly arrive
      // now, so it is only noted.
      state.telemetryAbortPending = true;
      TK_LOG(kLogDebug,
             "Vodazere not eligible for staged artifacts rollout because telemetry was "
             "unreachable");
    }
  }

  if (!eligible) TK_LOG(kLogInfo, "Vodazere not eligible for staged artifacts rollout");
  if (!ping_attempted && telemetry_allowed) {
    SendClosingPing(host, reason, state.candidateUnderTest, channel);
  }
  {
    // Writes back just the four fields this function may change; the crash flags and the unstable
    // version are left as they are.
    std::lock_guard hold(StateLock());
    State& kept = TheState();
    kept.unstableCandidateReported = state.unstableCandidateReported;
    kept.telemetryAbortPending = state.telemetryAbortPending;
    kept.consecutiveFailedReports = state.consecutiveFailedReports;
    kept.candidateUnderTest = state.candidateUnderTest;
  }
  update_lock.Unlock();
  out.stagedRolloutAllowed = eligible;
  return out;
}

// The counters are reset first so that the candidate's reports don't include alerts from before
// its test. The state record isn't touched; the version is recorded through SetCandidateUnderTest.
NimboStatus BeginCandidate(const std::string& candidate_version, const std::string& channel) {
  EndpointHealth::ResetAlertCounters();
  return EndpointHealth::SendBegin(candidate_version, channel);
}

NimboStatus AbortCandidateByCloud(const std::string& candidate_version,
                                  const std::string& channel) {
  EndpointHealth::ResetAlertCounters();
  return EndpointHealth::SendAbort(EndpointHealth::kAbortCloud, candidate_version, channel);
}

}  // namespace StagedArtifactsRollout
