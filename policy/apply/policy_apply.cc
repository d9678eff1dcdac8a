// The policy apply workflow (see policy_apply.h).
#include "policy/apply/policy_apply.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "foundation/http/proxy.h"
#include "policy/apply/policy_response.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/document_builders.h"
#include "policy/interfaces/policy_outputs.h"
#include "policy/internal/event_stamp.h"
#include "policy/lists/artifact_lists.h"
#include "policy/policy_config.h"
#include "policy/policy_getters.h"
#include "policy/status/status_page.h"
#include "winemu/base/format.h"

namespace {

// The text of a list artifact without entries.
constexpr char kEmptyList[] = "{\"entries\":[]}";

// The user list artifacts that get the empty list when user artifacts are
// not required, with the line logged for each.
constexpr std::array<std::pair<const char*, const char*>, 5> kUserListsNotRequired = {{
    {"endpoint-trustlist-windows-v1", "Set user trustlist to an empty value"},
    {"endpoint-exceptionlist-windows-v1", "Set user exceptionlist to an empty value"},
    {"endpoint-hostisolationexceptionlist-windows-v1",
     "Set host isolation exceptionlist to an empty value"},
    {"endpoint-blocklist-windows-v1", "Set user blocklist to an empty value"},
    {"endpoint-trusteddevicelist-windows-v1", "Set user trusted device list to an empty value"},
}};

// Replaced by the empty list when the policy switches the default event filter off.
constexpr char kGlobalEventFilterList[] = "global-eventfilterlist-windows-v1";

// Global configuration artifacts, already consumed by the parse.
constexpr std::array<const char*, 2> kConsumedConfigurations = {"diagnostic-configuration-v1",
                                                                "global-configuration-v1"};

// Sections configured even while artifacts are missing.
bool ConfiguredWithoutArtifacts(const std::string& name) {
  // Any other section is skipped as long as a kind of artifacts is missing and no earlier walk has
  // had both. The names are compared exactly, case included.
  return name == "logging" || name == "comms" || name == "documentLogging" || name == "qa" ||
         name == "hostIsolation";
}

// Pauses lie only between attempts, so ten failures add at most nine pauses, about nine seconds,
// to the time of the downloads themselves.
constexpr int kUserDownloadAttempts = 10;
// Limits the connectivity checks of later applies; the first check uses the policy's full delay.
constexpr uint32_t kConnectivityCapAfterStart = 5;
constexpr uint32_t kPauseMilliseconds = 1000;

// The view ends before the terminating zero, so the artifact is exactly the 14 characters of the
// JSON text.
Buffer EmptyListArtifact() { return Buffer(std::string_view(kEmptyList)); }

// The message of a user-artifact download that failed on every attempt.
std::string UserDownloadFailureMessage(NimboStatus status) {
  // The status is that of the last attempt; earlier attempts may have failed for other reasons.
  const std::string prefix = "Failed to download user artifacts from maristo server";
  switch (status) {
    case kStatusCURLError:
      return prefix +
             " [network error occurred], make sure the server URL is correct and that hosts can "
             "connect to it.";
    case kStatusCertificateVerificationFailed:
      return prefix +
             " [SSL error occurred], host needs to trust server cert or server cert needs to be "
             "added to maristo config.";
    case kStatusDownloadFailed:
      return prefix + ".";
    case kStatusHTTPNon200CodeReceived:
      return prefix + " [HTTP error occurred], possibly an invalid or inactive API key.";
    default:
      // Also the answer when there is no artifacts manager, as that status has no case of its own.
      return "Failed to download or validate user artifacts.";
  }
}

// Interval comparison where 0 means "no checks", the longest of all.
bool IntervalShorter(uint32_t candidate, uint32_t reference) {
  // The order of the checks settles the zero cases: (0, 60) and (0, 0) are false, (60, 0) is true.
  // Of two real intervals only a strictly smaller one counts, so (60, 60) is false.
  if (candidate == 0) return false;
  if (reference == 0) return true;
  return candidate < reference;
}

// The artifact records of one kind as the change document lists them.
void AddAppliedArtifacts(Quorvel::QuorvelMap& artifacts, const char* key, uint32_t kind,
                         const std::string& channel, const std::string& manifest_type,
                         const std::string& snapshot = std::string()) {
  // Builds the record from what the cache knows as applied. Empty channel, manifest type and
  // snapshot are left out instead of being written as empty strings, while "identifiers" is
  // requested even when there are no digests.
  std::string version;
  Cache::ArtifactDigests digests;
  Cache::GetAppliedArtifacts(kind, version, digests);
  Quorvel::QuorvelMap record;
  (void)record.SetString("version", version);
  if (!channel.empty()) (void)record.SetString("channel", channel);
  if (!manifest_type.empty()) (void)record.SetString("manifest_type", manifest_type);
  // The snapshot of the installed global manifest ("latest" or its date).
  if (!snapshot.empty()) (void)record.SetString("snapshot", snapshot);
  (void)record.EnsureVector("identifiers");
  for (const auto& [identifier, sha256] : digests) {
    Quorvel::QuorvelMap entry;
    (void)entry.SetString("name", identifier);
    (void)entry.SetString("sha256", sha256);
    (void)record.AppendMap("identifiers", entry);
  }
  (void)artifacts.SetMap(key, record);
}

// The "artifacts" of the applied-policy document the installed document
// builder makes for the response's identity; false when it makes none.
bool BuiltArtifacts(const Quorvel::QuorvelMap& response_body, Quorvel::QuorvelMap& artifacts) {
  // A field missing from the response leaves its string empty and the builder is still asked. The
  // caller falls back to its own records when the builder fails, and also when its document has no
  // artifacts block.
  std::string id;
  std::string name;
  std::string version;
  std::string endpoint_policy_version;
  (void)response_body.GetString("id", id);
  (void)response_body.GetString("name", name);
  (void)response_body.GetString("version", version);
  (void)response_body.GetString("endpoint_policy_version", endpoint_policy_version);
  Quorvel::QuorvelMap built;
  if (Orx::BuildPolicyApplied(id, name, version, endpoint_policy_version, built) !=
      kStatusSuccess) {
    return false;
  }
  // The built document starts at "policy"; the change document has the same block under
  // "Vodazere.policy".
  return built.GetMapByPath("policy.applied.artifacts", artifacts) == kStatusSuccess;
}

}  // namespace

// Applies the policy already held in the state; the caller must hold the apply lock and pass the
// snapshot and check interval of the policy it replaced. Bit 0 of flags marks the initial apply.
// The return value only tells success, a failed initial apply, a later apply with errors or a
// missing lock; the workflow's own status is reduced to these.
NimboStatus PolicyApply::ApplyPolicy(const uint64_t* sequence,
                                     const std::string& previous_global_snapshot,
                                     uint32_t previous_check_interval, uint32_t flags) {
  TimeLib::Stopwatch stopwatch;
  stopwatch.Start();
  const bool initial = (flags & 1u) != 0;
  PolicyConfig::PolicyState& state = *config_.state_;
  NimboStatus status = kStatusSuccess;
  const std::string policy_id = state.GetPolicyId();

  // Without the lock nothing is applied and the apply state stays as it was. Only the status page
  // is still written before the failure is returned.
  if (!config_.apply_lock_held_) {
    status = kStatusUnexpectedFailure;
    TK_TRACE_CLEANUP(status);
    TK_LOG(kLogDebug, "Did not apply policy due to assert");
  } else {
    TK_LOG(kLogInfo, "Applying policy with name %s and id %s", state.GetPolicyName().c_str(),
           policy_id.c_str());
    // With a null sequence the stored number stays unchanged.
    if (sequence != nullptr) config_.policy_sequence_.store(*sequence, std::memory_order_release);
    // The state reads as applying from here until one of the two stores at the end of this branch,
    // which come after the document has been stored and sent.
    config_.apply_state_.store(PolicyConfig::kApplyApplying, std::memory_order_release);

    const std::shared_ptr<Artifacts::Manager> manager = config_.artifacts_manager_;
    const std::string new_snapshot = state.GetGlobalManifestVersion();
    if (new_snapshot != previous_global_snapshot) {
      // A different snapshot needs the whole manifest, not a conditional
      // download against the old etag.
      if (manager) manager->SetCurrentManifestEtag(std::string());
      TK_LOG(kLogDebug, "Manifest snapshot date is changing from %s to %s",
             previous_global_snapshot.c_str(), new_snapshot.c_str());
    }

    Quorvel::QuorvelMap response_document;
    const NimboStatus result = RunApplyWorkflow(response_document, initial);
    config_.last_apply_failed_.store(result != kStatusSuccess, std::memory_order_release);

    uint32_t new_interval = 0;
    {
      // The lock covers just this read, so the manager is called without it.
      Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
      new_interval = state.globalManifest.checkInterval;
    }
    if (manager) {
      // At most one wake-up per apply. A failed apply wakes the thread unless the manifest type is
      // "stable". Otherwise a shorter interval does, so that the new one counts at once: going
      // from 3600 to 60 wakes it, going from 60 to 0 (no checks) does not. The initial apply never
      // wakes it for the interval.
      if (result != kStatusSuccess && manager->GetManifestType() != "stable") {
        manager->WakeDownloadThread();
      } else if (!initial && IntervalShorter(new_interval, previous_check_interval)) {
        TK_LOG(kLogDebug,
               "Manifest check interval changed from %ds to %ds signalling download thread ",
               static_cast<int>(previous_check_interval), static_cast<int>(new_interval));
        manager->WakeDownloadThread();
      }
    }

    if (result == kStatusSuccess) {
      status = kStatusSuccess;
    } else if (initial) {
      // The workflow has stored the applied-policy information by now, which this call depends on.
      // Warnings alone change only the log line: the status is the failure one in both cases.
      if (AppliedPolicyInfo::OnlyWarned()) {
        TK_LOG(kLogInfo, "Initial configuration applied with warnings");
      } else {
        TK_LOG(kLogError, "Initial configuration application failed");
      }
      status = kStatusInitialPolicyApplicationFailed;
    } else {
      status = kStatusPolicyWasAppliedButWithErrors;
    }

    // Cleared whatever the result was: an apply with errors also counts as the pending one.
    config_.stored().SetReapplyPending(false);

    // The mark goes only once the uninstall protection is confirmed; until then it stays for a
    // later apply to check.
    if (TamperProtection::IsPending() && InstallLib::CheckUninstallProtection()) {
      TamperProtection::SetPending(false);
    }

    Quorvel::QuorvelMap change_document;
    (void)BuildPolicyChangeDocument(change_document, response_document);
    // Taken before the sending, so the stored duration covers the workflow and the building of the
    // document but no network time.
    const double duration_ms = static_cast<double>(stopwatch.ElapsedMicroseconds()) / 1000.0;
    // Stored before it is sent, so the last document can be queried even when sending fails.
    StoreLastPolicyDocument(change_document, duration_ms);
    const NimboStatus sent = Comms::SendDocument(change_document, 0);
    // A failed send is traced and leaves the status alone: the policy is in force whether or not
    // the report got out.
    if (sent != kStatusSuccess) TK_TRACE_SET(sent);

    // The request logs "Sending off-schedule metadata message" itself.
    Metadata::SendOffSchedule(true);

    if (status != kStatusSuccess) {
      config_.apply_state_.store(PolicyConfig::kApplyFailed, std::memory_order_release);
    } else {
      config_.apply_state_.store(PolicyConfig::kApplyApplied, std::memory_order_release);
      ProcessMemory::Trim();
    }
  }

  // The result is not used: a page that cannot be written keeps the old one.
  (void)UX::WriteStatusPage(state);
  TK_LOG(kLogDebug, "Policy Application complete, id: %s, status: %d elaspsed microseconds: %lld",
         policy_id.c_str(), static_cast<int>(status),
         static_cast<long long>(stopwatch.ElapsedMicroseconds()));
  return status;
}

namespace {

// Read outside the apply (the service's start reads its mitigations).
constexpr const char* kReadElsewhere[] = {"inputs[0].policy.windows.advanced.mitigations"};
// The switch of the unread-key warning.
constexpr char kUnreadKeysKey[] = "advanced.policy.unread_keys";
// At most this many unread keys are named in the response (all are logged).
constexpr size_t kNamedUnreadKeys = 10;

// The keys of the policy's "windows" section that nothing of the apply
// read: each is logged, and with "advanced.policy.unread_keys": "warning"
// (as the local run's policy sets it) they are named in a load_config
// warning, so that a mistyped key is never a silent success. Off by
// default: a management server's policy carries the keys of features this
// build does not have, and keys that only count beside others.
void ReportUnreadKeys(PolicyConfig::PolicyState& state, Quorvel::QuorvelMap& response) {
  // No current record of key reads means there is nothing to compare the policy with.
  PolicyMetadata::KeyReads* reads = PolicyMetadata::KeyReads::Current();
  if (reads == nullptr) return;
  std::vector<std::string> unread;
  {
    Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
    std::string mode;
    (void)PolicyMetadata::GetWindowsString(state.policy, response, kUnreadKeysKey, mode, false);
    // Noted by hand before the comparison, since their reader runs outside the apply and they
    // would be listed as unread each time.
    for (const char* key : kReadElsewhere) PolicyMetadata::KeyReads::Note(key);
    unread = PolicyMetadata::UnreadWindowsKeys(state.policy, reads->keys());
    // A missing switch counts like any value other than "warning": the keys are logged and the
    // response stays untouched.
    if (mode != "warning") {
      for (const std::string& key : unread) {
        TK_LOG(kLogInfo, "Policy key windows.%s not read", key.c_str());
      }
      return;
    }
  }
  if (unread.empty()) return;
  std::string names;
  // With 12 unread keys, all 12 are logged, the warning names the first ten and ends in " and 2
  // more". The separator carries the prefix, which gives "windows.a, windows.b".
  for (size_t i = 0; i < unread.size(); ++i) {
    TK_LOG(kLogWarning, "Policy key windows.%s not read", unread[i].c_str());
    if (i < kNamedUnreadKeys) names += (i == 0 ? "windows." : ", windows.") + unread[i];
  }
  if (unread.size() > kNamedUnreadKeys) {
    names += " and " + std::to_string(unread.size() - kNamedUnreadKeys) + " more";
  }
  Response::AddActionWarning(
      response, Response::kLoadConfig,
      "Policy keys not read (unknown, or not used with the settings around them): " + names);
}

}  // namespace

// Takes the parsed policy from download to final response. Steps record their answers per action
// in the state's response, while result keeps the latest failure. Most failures do not stop the
// work: later sections are still configured, and a later failure replaces the status of an earlier
// one. Every path ends in the finalization, so response_out is filled even for a refused policy.
NimboStatus PolicyApply::RunApplyWorkflow(Quorvel::QuorvelMap& response_out, bool initial) {
  TimeLib::Stopwatch stopwatch;
  stopwatch.Start();
  PolicyConfig::PolicyState& state = *config_.state_;
  // The working response: filled by the parse, the readers and every
  // callback; finalized into response_out at the end.
  Quorvel::QuorvelMap& response = state.response;
  NimboStatus result = kStatusSuccess;
  const std::string policy_id = state.GetPolicyId();

  if (!state.IsParsed() || config_.shutting_down_) {
    if (config_.shutting_down_) TK_LOG(kLogInfo, "Shutting down, refusing to apply new policy");
    // Covers every action, kWorkflow included, so the general workflow answer further down is not
    // added. Nothing is downloaded or configured on this path.
    for (int32_t value = 0; value < Response::kActionCount; ++value) {
      Response::SetActionResult(response, static_cast<Response::Action>(value),
                                "Invalid configuration format", Response::kActionFailure);
    }
    result = kStatusInvalidConfiguration;
  } else {
    const std::shared_ptr<Artifacts::Manager> manager = config_.artifacts_manager_;

    // The readers of this parse set the policy's proxy sources afresh.
    Proxy::Instance().ClearSelections();
    // Comes before the downloads below, so that the manager has the new policy's user agent when
    // it makes them.
    ArtifactLists::SetArtifactsUserAgent(state, manager);

    const std::string public_key = state.GetGlobalPublicKey();
    // Comes before anything below loads a manifest or asks for its type, so the initial apply
    // works with the stable one.
    if (initial && manager) manager->RevertToStable(public_key);

    // ---- User artifacts ----
    Artifacts::ManifestConfig user_config(Artifacts::kManifestUser);
    Buffer user_manifest_text;
    bool require_user_artifacts = true;
    bool default_event_filter = true;
    {
      // Read together under one lock, so the four values belong to the same policy. The lock is
      // gone before the downloads, which can take many seconds.
      Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
      user_config = state.userManifest;
      user_manifest_text = state.userArtifactManifest;
      require_user_artifacts = state.requireUserArtifacts;
      default_event_filter = state.defaultEventFilter;
    }
    NimboStatus download = kStatusInvalidOrUnpermittedStateEncountered;
    bool pauses_interrupted = false;
    for (int attempt = 1; attempt <= kUserDownloadAttempts; ++attempt) {
      TK_LOG(kLogInfo, "Attempting to download user artifacts");
      download = manager ? manager->DownloadUserArtifacts(user_config, user_manifest_text, response)
                         : kStatusInvalidOrUnpermittedStateEncountered;
      if (download == kStatusSuccess) break;
      // On the last attempt this ends the loop without a pause. After an interruption in the pause
      // that follows attempt 3, attempts 4 to 10 run back to back.
      if (attempt == kUserDownloadAttempts || pauses_interrupted) continue;
      // An interrupted pause (another entry point waits for the apply lock,
      // or the plugin stops) ends the pauses of this apply: the remaining
      // attempts follow at once.
      const std::shared_ptr<Mutex::WakeableWait> wait = config_.interrupt_wait_;
      // Without a wait object there is no pause either.
      if (wait && wait->WaitMilliseconds(kPauseMilliseconds) != Mutex::kWaitTimedOut) {
        pauses_interrupted = true;
      }
    }
    if (download == kStatusSuccess) {
      // A manager that answered the action itself (a policy that lists no
      // user artifacts: nothing was downloaded) keeps its answer.
      if (Response::GetActionStatus(response, Response::kDownloadUserArtifacts).empty()) {
        Response::SetActionResult(response, Response::kDownloadUserArtifacts,
                                  "Successfully downloaded user artifacts",
                                  Response::kActionSuccess);
      }
    } else {
      // Only the action is marked as failed; result stays as it is, because user artifacts
      // installed earlier may still be enough for the sections.
      Response::SetActionResult(response, Response::kDownloadUserArtifacts,
                                UserDownloadFailureMessage(download), Response::kActionFailure);
    }

    PolicyConfig::ArtifactMap user_artifacts;
    std::string user_version;
    std::string user_manifest_type;
    if (manager) {
      // Fetches what is installed, whether or not the download above succeeded.
      const NimboStatus fetched = manager->GetArtifacts(Artifacts::kManifestUser, user_version,
                                                        user_artifacts, user_manifest_type);
      // None installed is an empty set, not a failure of the fetch.
      if (fetched != kStatusSuccess && fetched != kStatusNotFound) result = fetched;
    }
    // When user artifacts are required, a single installed one is enough here. When they are not,
    // the answer is yes even with none.
    const bool user_available = !user_artifacts.empty() || !require_user_artifacts;
    if (!require_user_artifacts) {
      TK_LOG(kLogInfo, "Valid user artifacts not required, per config");
      for (const auto& [identifier, line] : kUserListsNotRequired) {
        // An installed list is kept; the empty list only fills gaps.
        if (user_artifacts.count(identifier) != 0) continue;
        user_artifacts[identifier] = EmptyListArtifact();
        TK_LOG(kLogInfo, "%s", line);
      }
    }

    // ---- Global manifest ----
    const std::string configured_snapshot = state.GetGlobalManifestVersion();
    std::string actual_snapshot;
    if (manager) {
      std::shared_ptr<const Artifacts::Manifest> current;
      // The disk is tried only when the manager has no global manifest in memory, and the manifest
      // is asked for again after a successful load.
      if (manager->GetCurrentManifest(Artifacts::kManifestGlobal, current) == kStatusNotFound &&
          manager->LoadGlobalManifestFromDisk(public_key) == kStatusSuccess) {
        (void)manager->GetCurrentManifest(Artifacts::kManifestGlobal, current);
      }
      // Three reasons to download: no manifest at all, the initial apply with updates allowed, or
      // a configured snapshot that differs from the installed one. "latest" never forces a
      // download by itself. The first test also keeps a null manifest away from GetSnapshot.
      const bool download_needed = !current || (initial && state.IsArtifactsUpdateAllowed()) ||
                                   (configured_snapshot != "latest" &&
                                    configured_snapshot != Artifacts::GetSnapshot(current));
      if (download_needed) {
        const std::string manifest_type = manager->GetManifestType();
        TK_LOG(kLogInfo, "Attempting to download global artifacts, snapshot: %s, manifest type: %s",
               configured_snapshot.c_str(), manifest_type.c_str());
        std::string body;
        std::string signature;
        std::string etag;
        // Neither a failed download nor a failed processing sets result. The apply goes on with
        // the global artifacts that are installed, and their absence is dealt with in the
        // configure walk.
        if (manager->DownloadGlobalManifest(body, signature, etag) == kStatusSuccess) {
          TK_LOG(kLogInfo, "Processing newly downloaded global artifacts manifest");
          const NimboStatus processed = manager->ProcessGlobalManifest(
              body, signature, etag, public_key, configured_snapshot, true);
          if (processed != kStatusSuccess) {
            TK_LOG(kLogError,
                   "Failed to process new global artifacts manifest with etag: %s, snapshot: %s, "
                   "manifest type: %s",
                   etag.c_str(), configured_snapshot.c_str(), manifest_type.c_str());
            // The etag is kept although the manifest was rejected, so a later conditional download
            // can tell whether the server still offers the same one.
            manager->SetCurrentManifestEtag(etag);
          } else {
            config_.global_artifacts_updated_.store(true, std::memory_order_release);
          }
        } else {
          TK_LOG(kLogError, "Failed to download new global artifacts manifest");
        }
      }
      // Asked again because the processing may have replaced the manifest. Without any manifest
      // the actual snapshot stays empty.
      std::shared_ptr<const Artifacts::Manifest> after;
      if (manager->GetCurrentManifest(Artifacts::kManifestGlobal, after) == kStatusSuccess) {
        actual_snapshot = Artifacts::GetSnapshot(after);
      }
    }

    // ---- Global artifacts and lists ----
    PolicyConfig::ArtifactMap global_artifacts;
    std::string global_version;
    std::string global_manifest_type;
    if (manager) {
      const NimboStatus fetched = manager->GetArtifacts(Artifacts::kManifestGlobal, global_version,
                                                        global_artifacts, global_manifest_type);
      // Unlike the user fetch this does not set result; missing global artifacts show in
      // global_available.
      if (fetched != kStatusSuccess && fetched != kStatusNotFound) TK_TRACE_SET(fetched);
      if (global_manifest_type.empty()) global_manifest_type = manager->GetManifestType();
    }
    // Has to be decided before the empty event filter list is added: that entry alone would make
    // an absent global set look available.
    const bool global_available = !global_artifacts.empty();
    if (!default_event_filter) {
      TK_LOG(kLogInfo, "Set global eventfilterlist to an empty value");
      global_artifacts[kGlobalEventFilterList] = EmptyListArtifact();
    }
    // Runs before the merge because it needs the two sets apart, each with its own version.
    ArtifactLists::ApplyArtifactLists(response, user_version, user_artifacts, global_version,
                                      global_artifacts, actual_snapshot, configured_snapshot,
                                      global_manifest_type);

    // A user artifact replaces a global one of the same identifier.
    PolicyConfig::ArtifactMap merged = std::move(global_artifacts);
    // A moved-from map has no defined content; clearing gives it one.
    global_artifacts.clear();
    for (auto& [identifier, contents] : user_artifacts) merged[identifier] = std::move(contents);
    user_artifacts.clear();
    for (const char* identifier : kConsumedConfigurations) {
      auto found = merged.find(identifier);
      // Only the content is dropped. The identifier stays, so a callback still finds the entry,
      // with an empty buffer.
      if (found != merged.end()) found->second = Buffer();
    }
    TK_LOG(kLogDebug, "Policy Timing: prepared artifacts for policy (id: %s) in %lld microseconds",
           policy_id.c_str(), static_cast<long long>(stopwatch.ElapsedMicroseconds()));

    // Its outcome is answered as load_config; the configure walk goes on.
    (void)config_.ReadSections(state, merged);

    // ---- Configure, in seeding order ----
    bool artifacts_failure_answered = false;
    // Turns false only when a section has no callback. The unread-key report and the connectivity
    // check are then skipped, and artifacts_seen_ is not updated.
    bool walk_complete = true;
    for (const std::string& name : config_.section_names_) {
      // Once a complete walk has had both kinds, missing artifacts no longer hold a section back.
      // Before that, an apply without global artifacts configures "logging" or "comms" but skips a
      // section outside that short list.
      if (!artifacts_seen_ && (!user_available || !global_available) &&
          !ConfiguredWithoutArtifacts(name)) {
        if (!global_available) {
          TK_LOG(kLogError, "No global artifacts are available, not configuring %s", name.c_str());
        }
        if (!user_available) {
          TK_LOG(kLogError, "No user artifacts are available, not configuring %s", name.c_str());
        }
        // Answered once per apply, not once per skipped section. With both kinds missing, the
        // message names the global ones.
        if (!artifacts_failure_answered) {
          artifacts_failure_answered = true;
          Response::SetActionResult(
              response, Response::kWorkflow,
              std::string(!global_available ? "Global" : "User") +
                  " artifacts failed to download, they are required to apply policy",
              Response::kActionFailure);
        }
        result = kStatusInvalidOrUnpermittedStateEncountered;
        // Goes on instead of stopping, because sections that need no artifacts may come later in
        // the order.
        continue;
      }
      PolicyConfig::ConfigCallback callback = nullptr;
      // Each section is expected to have a callback, so a missing one ends the walk. Failures to
      // read or apply a section, further down, let it continue.
      if (config_.GetConfigCallback(name, callback) != kStatusSuccess || callback == nullptr) {
        result = kStatusUnexpectedFailure;
        TK_TRACE_CLEANUP(result);
        walk_complete = false;
        break;
      }
      TimeLib::Stopwatch section_watch;
      section_watch.Start();
      TK_LOG(kLogInfo, "Configuring %s", name.c_str());
      std::shared_ptr<const PolicyConfig::ConfigSection> settings;
      const NimboStatus got = state.GetSectionSettings(name, settings);
      if (got != kStatusSuccess) {
        Response::SetActionResult(
            response, Response::kWorkflow,
            winemu::Format("Failed to read a portion of configuration (%s)", name.c_str()),
            Response::kActionFailure);
        result = got;
      }
      // Called even after the settings could not be read, so a callback must cope with a null
      // pointer. All callbacks get the same artifact map and response, and each sees what the ones
      // before it changed.
      const NimboStatus applied = callback(settings, merged, response);
      if (applied != kStatusSuccess) {
        Response::SetActionResult(
            response, Response::kWorkflow,
            winemu::Format("Failed to apply a portion of configuration (%s)", name.c_str()),
            Response::kActionFailure);
        result = applied;
      }
      TK_LOG(kLogDebug,
             "Policy Timing: configured plugin %s for policy (id: %s) in %lld microseconds",
             name.c_str(), policy_id.c_str(),
             static_cast<long long>(section_watch.ElapsedMicroseconds()));
    }

    if (walk_complete) {
      // Sticky: it takes one complete walk with both kinds available, and nothing in this workflow
      // sets it back.
      artifacts_seen_ = artifacts_seen_ || (user_available && global_available);
      // Has to follow the walk, since a key first read by a callback would otherwise be reported
      // as unread.
      ReportUnreadKeys(state, response);

      // ---- Agent connectivity ----
      uint32_t checks = 0;
      {
        Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
        checks = state.agentConnectionDelay;
      }
      // With a delay of 60 the first check may run 60 rounds and later applies 5; a delay of 2
      // stays 2.
      if (!first_connectivity_check_) checks = std::min(checks, kConnectivityCapAfterStart);
      // Cleared before the outcome is known, so a first check without a connection also ends the
      // long wait.
      first_connectivity_check_ = false;
      bool connected = false;
      // The first round runs even with a delay of 0, which then leaves the loop without a pause. A
      // stop request ends the rounds early.
      for (uint32_t i = 0; i == 0 || i < checks; ++i) {
        TK_LOG(kLogInfo, "Checking for agent connectivity");
        connected = AgentComms::agentConnected.load(std::memory_order_acquire);
        if (connected || GlobalStop.IsStopRequested() || checks == 0) break;
        (void)config_.pause_wait_.WaitMilliseconds(kPauseMilliseconds);
      }
      if (connected) {
        Response::SetActionResult(response, Response::kAgentConnectivity,
                                  "Successfully connected to Agent", Response::kActionSuccess);
      } else {
        // Without an agent the action gets a warning and result is not touched here. The warning
        // can still count through the overall status computed at the end.
        Response::SetActionResult(response, Response::kAgentConnectivity,
                                  "Failed to connect to Agent", Response::kActionWarning);
      }
    }
  }

  // ---- The workflow's own answer, then the response ----
  if (Response::GetActionStatus(response, Response::kWorkflow).empty()) {
    // Reached when nothing above answered for the workflow. A failed fetch of user artifacts or a
    // missing callback sets result without an answer, and its status text is used here.
    if (result != kStatusSuccess) {
      Response::SetActionResult(
          response, Response::kWorkflow,
          winemu::Format("Failed to execute all workflows: %s", NimboStatusToString(result)),
          Response::kActionFailure);
    } else {
      Response::SetActionResult(response, Response::kWorkflow,
                                "Successfully executed all workflows", Response::kActionSuccess);
    }
  }

  AppliedPolicySnapshot applied;
  {
    // One lock for all fields, so the id, name and version cannot come from two policies. The
    // finalization then works from this snapshot without the lock.
    Mutex::SrwLockGuard hold(state.lock, Mutex::SrwMode::kShared);
    applied.policyId = state.policyId;
    applied.policyName = state.policyName;
    applied.policyVersion = state.policyVersion;
    applied.configurationVersion = state.configurationVersion;
    applied.clusterName = state.clusterName;
    applied.clusterUuid = state.clusterUuid;
    applied.licenseUuid = state.licenseUuid;
    applied.cloud = state.cloud;
    applied.billable = state.billable != 0;
  }
  (void)response_out.Clear();
  // Starts as unknown, so a finalization that ends before setting it cannot read as success.
  Response::ActionStatus overall = Response::kActionUnknown;
  const NimboStatus finalized = Response::FinalizePolicyResponse(
      response_out, overall, applied.policyName, applied.policyId, applied.policyVersion,
      applied.configurationVersion, response);
  applied.status = Response::ActionStatusToString(overall);
  // Must happen before the return: ApplyPolicy uses this information to tell warnings from a
  // failure.
  AppliedPolicyInfo::Set(applied);
  // The state's response carries the outcome too: the status page, written
  // from it after the apply, says HEALTHY or DEGRADED by it.
  const NimboStatus noted = response.SetString("status", applied.status);
  if (noted != kStatusSuccess) TK_TRACE_SET(noted);

  // Success of every step is not enough: the overall status has to be success too. If it is not,
  // result becomes a failure here; a failure found earlier keeps its own status.
  if (result == kStatusSuccess) {
    if (overall != Response::kActionSuccess || finalized != kStatusSuccess) {
      TK_LOG(kLogInfo, "Failed to apply or enrich policy result");
      result = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      TK_LOG(kLogInfo, "Successfully applied policy");
    }
  }
  TK_LOG(kLogDebug, "Policy Timing: applied policy (id: %s) in %lld microseconds, status: %d",
         policy_id.c_str(), static_cast<long long>(stopwatch.ElapsedMicroseconds()),
         static_cast<int>(result));
  return result;
}

// Lays the finalized response out as Vodazere.policy.applied and adds the artifacts block to it.
// Problems are traced and the return value is success regardless, so the caller sends whatever
// could be built.
NimboStatus PolicyApply::BuildPolicyChangeDocument(Quorvel::QuorvelMap& out,
                                                   const Quorvel::QuorvelMap& response_body) {
  (void)out.Clear();
  // The common skeleton of a policy-response document comes from the
  // document builders when they are installed; the policy fields follow.
  const NimboStatus skeleton = Orx::InitDocument(out, Orx::kDocPolicyResponse);
  if (skeleton != kStatusSuccess) TK_TRACE_SET(skeleton);

  Quorvel::QuorvelMap vodazere;
  Quorvel::QuorvelMap policy;
  Quorvel::QuorvelMap applied;
  // Get-or-add keeps fields that the skeleton may already have put under these names.
  if (out.GetOrAddMap("Vodazere", vodazere) == kStatusSuccess &&
      vodazere.GetOrAddMap("policy", policy) == kStatusSuccess) {
    const NimboStatus copied = applied.CopyFrom(response_body);
    if (copied != kStatusSuccess) TK_TRACE_SET(copied);
    // The artifacts block as every document that describes the agent has
    // it (versions, identifiers, update age, snapshot, channel, manifest
    // type), from the installed document builder; without one, the versions
    // and identifiers this layer knows.
    Quorvel::QuorvelMap artifacts;
    if (!BuiltArtifacts(response_body, artifacts)) {
      // The channel is passed empty for both kinds and is therefore left out. The user record has
      // no manifest type or snapshot either.
      AddAppliedArtifacts(artifacts, "global", Artifacts::kManifestGlobal, std::string(),
                          AppliedArtifacts::GetGlobalManifestType(),
                          AppliedArtifacts::GetActualGlobalSnapshot());
      AddAppliedArtifacts(artifacts, "user", Artifacts::kManifestUser, std::string(),
                          std::string());
    }
    (void)applied.SetMap("artifacts", artifacts);
    (void)policy.SetMap("applied", applied);
  }
  // Stands outside the block above, so the document is stamped even when the policy section could
  // not be added.
  const NimboStatus stamped = PolicyDocument::StampEvent(out);
  if (stamped != kStatusSuccess) TK_TRACE_SET(stamped);
  return kStatusSuccess;
}

// Keeps the document for later queries and counts repeats of a version: applying versions 3, 3, 3,
// 4 gives counts of 0, 1, 2 and 0 for the repeats.
void PolicyApply::StoreLastPolicyDocument(const Quorvel::QuorvelMap& document, double duration_ms) {
  std::string version;
  (void)document.GetStringByPath("Vodazere.policy.applied.version", version);
  // One exclusive lock covers the version, count, document and duration, so a reader cannot get
  // the count of one apply with the document of another.
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (version != last_applied_version_) {
    same_version_count_ = 0;
    last_applied_version_ = version;
  } else {
    ++same_version_count_;
  }
  const NimboStatus copied = last_policy_document_.CopyFrom(document);
  // A failed copy is only traced; the count and the duration are updated all the same.
  if (copied != kStatusSuccess) TK_TRACE_SET(copied);
  last_apply_duration_ms_ = duration_ms;
}

// Merges into the caller's map without clearing it first, so fields already there are not dropped
// up front.
void PolicyApply::GetLastPolicyDocument(Quorvel::QuorvelMap& out) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kShared);
  const NimboStatus merged = out.Merge(last_policy_document_);
  if (merged != kStatusSuccess) TK_TRACE_SET(merged);
}

void PolicyApply::GetLastPolicyDocumentInfo(Quorvel::QuorvelMap& out, double& duration_ms,
                                            uint64_t& same_version_count) {
  // The document, duration and count are read under one lock and so describe the same apply. The
  // two numbers are set even when the merge fails.
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kShared);
  const NimboStatus merged = out.Merge(last_policy_document_);
  if (merged != kStatusSuccess) TK_TRACE_SET(merged);
  duration_ms = last_apply_duration_ms_;
  same_version_count = same_version_count_;
}
