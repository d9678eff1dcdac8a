// The "fileScore" feature over real files, a real cache.db, models of our
// generator, real filter lists and libyara rules: one table over the
// classification chain (a row per rule that decides), the configuration's
// reloads and switches, the clean row keyed by the file's exact version, the
// outcome of a prevention alert that prevented nothing, the full diagnostic
// queue that counts what it refuses and its worker that ends with the queue.
#include <atomic>
#include <functional>

#include "core/logging/log_capture_test_util.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/scan_requests.h"
#include "fileinfo/file/file_object.h"
#include "fileinfo/signature/file_signature.h"
#include "platform/volume/volume_device_info_cache.h"
#include "policy/policy_config.h"
#include "protections/filescore/file_score_test_util.h"
#include "protections/filescore/kernel_handlers.h"
#include "rules/alerts/feature/reputation_hook_test_util.h"
#include "rules/common_schema/event_fields.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/utf_codec.h"

namespace FileScore {
namespace {

// ---- The classification chain -------------------------------------------------

struct ChainCase {
  // Shown through SCOPED_TRACE, so that a failure names its row.
  const char* name;
  Policy setup;
  std::string userException;
  std::string globalException;
  std::string globalTrust;
  bool x5 = false;        // the bytes handed over start with "X5"
  bool marker = false;    // the file carries the signature's marker
  const char* message;    // the alert's message; null: no alert
  // Any negative value means unchecked. A row that gives 0 or more has its alert's score compared.
  double score = -1;      // the alert's score, when checked
  bool cleanRow = false;  // a clean row is left in cache.db
  // What ScanFileOnDemand must return. Rows with x5 set do not use it, since they go through
  // ClassifyAndAct, which must succeed.
  NimboStatus status = kStatusSuccess;
};

// Every row writes the same file name, loads its own lists and policy, classifies the file once
// and then checks three results: the status, the alert and the clean row. Most policies carry more
// than one reason to convict, so a row shows which rule wins and not merely that one works.
TEST_F(FileScoreFeatureTest, EveryRuleOfTheChainDecidesAsItShould) {
  const std::string target = "target.exe";
  // Three sources would convict here: the user blocklist, the model blocklist and a score of 0.9.
  // A row that uses this policy and expects no alert therefore proves that its list is asked
  // before all three.
  Policy blocked_everywhere;
  blocked_everywhere.userBlocklist = true;
  blocked_everywhere.userBlock = target;
  blocked_everywhere.modelBlock = target;
  blocked_everywhere.score = 0.9f;
  Policy user_blocked;
  user_blocked.userBlocklist = true;
  user_blocked.userBlock = target;
  Policy allowed;
  allowed.modelAllow = target;
  allowed.score = 0.9f;
  Policy blocked;
  blocked.modelBlock = target;
  // 0.5 is exact both as float and as double, so score and threshold are truly equal and the row
  // tests the boundary itself. A value such as 0.9f would differ slightly once widened to double.
  Policy at_threshold;
  at_threshold.score = 0.5f;
  at_threshold.threshold = 0.5;
  Policy below;
  below.score = 0.25f;
  // With the high score added, and the marker set in its row, this file has three reasons to
  // convict, and X5 bytes must make all three count for nothing.
  Policy x5_user_blocked = user_blocked;
  x5_user_blocked.score = 0.9f;
  Policy x5_blocked = blocked;

  // Fields left out at the end of a row take the defaults of ChainCase. Only the model allowlist
  // and a score below the threshold leave a clean row. A trusted or excepted file leaves none, so
  // its verdict is not kept once the lists change.
  const std::vector<ChainCase> cases = {
      {"trusted by the global trust list", blocked_everywhere, "", "", target, false, true, nullptr,
       -1, false, kStatusProcessIsTrusted},
      {"a user exception wins over every blocklist", blocked_everywhere, target, "", "", false,
       true, nullptr},
      {"X5 bytes are neither scored, scanned nor user-blocklisted", x5_user_blocked, "", "", "",
       true, true, nullptr},
      {"X5 bytes on the model blocklist convict", x5_blocked, "", "", "", true, false,
       "Malware Detection Alert", 1.0},
      {"a user blocklist match overrides a global exception", user_blocked, "", target, "", false,
       false, "Blocklist Detection Alert"},
      {"a global exception alone clears", Policy{}, "", target, "", false, true, nullptr},
      {"the model allowlist clears a high score", allowed, "", "", "", false, false, nullptr, -1,
       true},
      {"the model blocklist convicts with 1.0", blocked, "", "", "", false, false,
       "Malware Detection Alert", 1.0},
      {"a score equal to the threshold convicts", at_threshold, "", "", "", false, false,
       "Malware Detection Alert", 0.5},
      {"a score below the threshold is clean", below, "", "", "", false, false, nullptr, -1, true},
      {"a signature match convicts a low score", below, "", "", "", false, true,
       "Malware Detection Alert: Marker_Found", 0.25},
  };
  // Moves on by one second per row: the first file is written at 1700000001, the second at
  // 1700000002. Without that, a clean row left by one case could answer for the next file at the
  // same path.
  time_t written = 1700000000;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++written;  // each row's file is a version of its own
    scoreHost_->ClearSent();
    // The exception and trust lists are loaded into their own modules and are not part of the
    // Policy that Configure takes, so each row must replace them or it would inherit those of the
    // row before.
    ASSERT_EQ(Exceptionlist::LoadExceptionLists(ListDocument(c.userException),
                                                ListDocument(c.globalException)),
              kStatusSuccess);
    ASSERT_EQ(Trust::LoadTrustLists(ListDocument(""), ListDocument(c.globalTrust)), kStatusSuccess);
    const Quorvel::QuorvelMap response = Configure(c.setup);
    ASSERT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success")
        << response.ToJsonString();
    const WString path =
        WriteImage(target, c.marker ? std::string(kMarker) : std::string(), written);
    std::shared_ptr<FileScoreEvent> event;
    if (c.x5) {
      // The bytes always end with the marker, even where the row's marker is false. An alert on X5
      // bytes that has no signature section thus shows that they were not scanned for signatures.
      auto bytes = std::make_shared<Buffer>(std::string("X5") + image_ + kMarker);
      // Hides the outer counter on purpose of this block only: it is the time handed over with the
      // bytes, not the one the file was written with.
      const uint64_t written = 133000000000000000ull;
      ASSERT_EQ(FileScoreExeEvent::Create(path, ::getpid(), "demand", event, bytes, &written),
                kStatusSuccess);
      // ScanFileOnDemand takes only a path, so bytes that differ from the file on disk have to go
      // in through an event of their own.
      ASSERT_EQ(ClassifyAndAct(event, nullptr), kStatusSuccess);
    } else {
      ASSERT_EQ(ScanFileOnDemand(path), c.status);
    }
    const auto sent = Sent();
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when sent is not empty,
      // so front() is not called on an empty list.
      EXPECT_TRUE(sent.empty()) << sent.front()->ToJsonString();
    } else {
      ASSERT_EQ(sent.size(), 1u);
      const Quorvel::QuorvelMap& alert = *sent.front();
      // The message tells the deciding rule apart: "Blocklist" for the user's list, "Malware" for
      // the model or its blocklist, and a rule name after the colon for a signature.
      EXPECT_EQ(Text(alert, "message"), c.message);
      EXPECT_EQ(Text(alert, "event.code"), "malicious_file");
      EXPECT_EQ(Text(alert, "event.action"), "demand");
      EXPECT_EQ(Text(alert, "file.hash.sha256").size(), 64u);
      if (c.score >= 0) {
        double score = -1;
        EXPECT_EQ(alert.GetDoubleByPath("file.Ext.malware_classification.score", score),
                  kStatusSuccess);
        EXPECT_DOUBLE_EQ(score, c.score);
      }
      Quorvel::QuorvelMap signature;
      // Compares two booleans, so it fails both when the section is missing and when it is there
      // without a marker.
      EXPECT_EQ(alert.GetMapByPath("file.Ext.malware_signature", signature) == kStatusSuccess,
                c.marker);
    }
    FileCache::FileVerdictRow row;
    // Checked on rows with an alert too: a convicted file must not be remembered as clean.
    EXPECT_EQ(FileCache::GetFileVerdict(path, row) == kStatusSuccess, c.cleanRow);
  }
}

// A conviction is offered to the cloud reputation service as a malicious
// file (source 1) with the file's bytes as its sample when the policy allows
// reputation lookups; a file the user blocklists is never offered.
TEST_F(FileScoreFeatureTest, AConvictionIsLookedUpWithTheFileAsItsSample) {
  tktest::ReputationLookupScope reputation;
  Policy below;
  below.score = 0.25f;
  Policy user_blocked;
  user_blocked.userBlocklist = true;
  user_blocked.userBlock = "blocked.exe";
  // The policy's reputation-lookup switch (cloudFeatures.reputationLookup)
  // lets the conviction leave the host at all.
  std::atomic<bool>& allowed = PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup;
  // All three files are convicted. The first and third differ only in the switch, the first and
  // second in what convicts them, so each refusal has a single cause.
  const struct {
    const char* file;
    Policy setup;
    bool lookupAllowed;
    bool offered;
  } cases[] = {{"signed.exe", below, true, true},
               {"blocked.exe", user_blocked, true, false},
               {"not-allowed.exe", below, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    allowed.store(c.lookupAllowed);
    reputation.lookup().Clear();
    scoreHost_->ClearSent();
    Configure(c.setup);
    const WString path = WriteImage(c.file, kMarker);
    auto bytes = std::make_shared<Buffer>(image_ + kMarker);
    const uint64_t written = 133000000000000000ull;
    std::shared_ptr<FileScoreEvent> event;
    ASSERT_EQ(FileScoreExeEvent::Create(path, ::getpid(), "demand", event, bytes, &written),
              kStatusSuccess);
    ASSERT_EQ(ClassifyAndAct(event, nullptr), kStatusSuccess);
    // Without an alert, an empty list of lookups would prove nothing, since a clean file is not
    // offered either.
    ASSERT_EQ(Sent().size(), 1u) << "convicted";
    std::vector<tktest::RecordingReputationLookup::Call> production;
    // Diagnostic lookups are set aside, so the count below covers the production conviction alone.
    for (const auto& call : reputation.lookup().Lookups()) {
      if (!call.diagnostic) production.push_back(call);
    }
    if (!c.offered) {
      // Here the unfiltered list is checked: neither a production nor a diagnostic lookup may
      // leave the host.
      EXPECT_TRUE(reputation.lookup().Lookups().empty());
      continue;
    }
    ASSERT_EQ(production.size(), 1u);
    EXPECT_EQ(production[0].source, Alerts::kReputationMaliciousFile);
    EXPECT_FALSE(production[0].synchronous);
    ASSERT_EQ(production[0].candidates.size(), 1u);
    EXPECT_EQ(production[0].candidates[0].path, path);
    EXPECT_EQ(production[0].candidates[0].alertField, "");
    // Compares the shared pointers and not the contents: the lookup must hold the very buffer of
    // the event, not a second copy of the file.
    EXPECT_EQ(production[0].candidates[0].data, bytes) << "the bytes the decision holds";
  }
  // The switch belongs to the process-wide policy state, so it is turned off again for the tests
  // that follow.
  allowed.store(false);
}

// ---- Start and stop ------------------------------------------------------------

// The jobs of `cron` whose context is the feature's state.
size_t FeatureJobs(Cron& cron) {
  size_t count = 0;
  // Jobs are told apart by the address of their context, so jobs that others put on the same cron
  // are not counted.
  for (const CronJob& job : cron.GetJobs()) count += job.context == &GetState() ? 1 : 0;
  return count;
}

TEST_F(FileScoreFeatureTest, AStartWithoutACronMakesAndStartsItAndEveryStartAddsBothJobs) {
  // The fixture has already started the feature, so it is stopped and its cron removed to reach
  // the state under test. The feature goes first, because its jobs are still on that cron.
  Stop();
  Cron::Teardown();
  ASSERT_EQ(Start(), kStatusSuccess);
  Cron* cron = Cron::GetInstance();
  ASSERT_NE(cron, nullptr);
  // Start must run the cron it made itself. A cron that was only initialized beforehand would not
  // show this.
  EXPECT_TRUE(cron->IsRunning());
  EXPECT_EQ(FeatureJobs(*cron), 2u);
  Stop();
  // Stop takes back the feature's jobs but leaves the cron in place, since others may use it. The
  // same instance is therefore expected after the next start.
  EXPECT_EQ(FeatureJobs(*cron), 0u);
  // A start after a stop adds them again, on the cron it finds.
  ASSERT_EQ(Start(), kStatusSuccess);
  EXPECT_EQ(Cron::GetInstance(), cron);
  EXPECT_EQ(FeatureJobs(*cron), 2u);
}

// ---- Configuration ----------------------------------------------------------

TEST_F(FileScoreFeatureTest, TheStartedFeatureRefusesBrokenSetsThroughThePolicyManager) {
  PolicyConfig& policy = PolicyConfig::GetInstance();
  Policy broken_model;
  broken_model.modelBytes = "{not a model";
  PolicyConfig::ArtifactMap no_user_list = Artifacts(Policy{});
  no_user_list.erase(kUserExceptionListArtifact);
  // Every set goes through both validators, so a row shows not only that a broken set is refused
  // but also that the other manifest still accepts it. A bad model fails the global one alone, a
  // missing user list the user one alone.
  const struct {
    const char* name;
    PolicyConfig::ArtifactMap set;
    NimboStatus global;
    NimboStatus user;
    const char* reason;
  } kCases[] = {
      {"good set", Artifacts(Policy{}), kStatusSuccess, kStatusSuccess, ""},
      {"a model that does not load", Artifacts(broken_model),
       kStatusAnInvalidFileClassificationModelWasEncountered, kStatusSuccess,
       "Unable to verify malware artifacts"},
      {"no user exception list", no_user_list, kStatusSuccess, kStatusNotFound,
       "User exceptionlist not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string global_reason;
    std::string user_reason;
    // The leading :: reaches the global Artifacts namespace. The plain name in this scope is the
    // helper that builds an artifact set.
    EXPECT_EQ(policy.RunArtifactValidators(::Artifacts::kManifestGlobal, c.set, global_reason),
              c.global);
    EXPECT_EQ(policy.RunArtifactValidators(::Artifacts::kManifestUser, c.set, user_reason), c.user);
    // Picks the reason of the validator that is meant to fail. For the good set this is the user
    // reason, which must have stayed empty.
    EXPECT_EQ(c.global != kStatusSuccess ? global_reason : user_reason, c.reason);
  }
}

TEST_F(FileScoreFeatureTest, AnUnchangedConfigurationKeepsModelsCachesAndSignatures) {
  // Diagnostic is switched on so that both models are loaded and both can be compared.
  Policy setup;
  setup.diagnostic = true;
  Configure(setup);
  std::shared_ptr<MalwareModel> production;
  std::shared_ptr<MalwareModel> diagnostic;
  YaraLib::RuleSetId signatures;
  {
    // The guard ends with its block, before Configure runs again. SRW locks are not recursive, so
    // a reconfiguration that needs this lock on the same thread would wait forever for a guard
    // still held here.
    Mutex::SrwSharedGuard hold(GetState().modelLock);
    production = GetState().productionModel;
    diagnostic = GetState().diagnosticModel;
    signatures = GetState().signatureSetId;
  }
  ASSERT_NE(production, nullptr);
  ASSERT_NE(diagnostic, nullptr);
  ASSERT_FALSE(signatures.identifier.empty());
  {
    Mutex::SrwExclusiveGuard hold(GetState().scoreCacheLock);
    // An entry planted by hand. No scan would put it back, so finding it after the second
    // Configure proves that the cache was not emptied in between.
    ASSERT_EQ(GetState().scoreCache.Put(u"C:\\kept.exe", true, true), kStatusSuccess);
  }
  const Quorvel::QuorvelMap response = Configure(setup);
  Mutex::SrwSharedGuard hold(GetState().modelLock);
  // The same object is expected, not an equal one: a model built anew from the same bytes would
  // fail this check.
  EXPECT_EQ(GetState().productionModel, production);
  EXPECT_EQ(GetState().diagnosticModel, diagnostic);
  EXPECT_EQ(GetState().signatureSetId, signatures);
  EXPECT_TRUE(GetState().scoreCache.IsKnownClean(u"C:\\kept.exe", true, true));
  EXPECT_EQ(EntryMessage(response, "configure_malware"), "Successfully enabled malware detection");
}

TEST_F(FileScoreFeatureTest, ASignatureOnlyChangeReloadsModelAndSignatures) {
  Policy setup;
  Configure(setup);
  // Holding the old model keeps it alive. Its address therefore cannot be reused by the new one,
  // which would make the inequality below fail by chance, and its hash can still be read.
  std::shared_ptr<MalwareModel> before;
  YaraLib::RuleSetId signatures;
  {
    Mutex::SrwSharedGuard hold(GetState().modelLock);
    before = GetState().productionModel;
    signatures = GetState().signatureSetId;
  }
  // Model, lists and thresholds stay as they were; only the version of the signature set moves.
  setup.signatureVersion = "2";
  const Quorvel::QuorvelMap response = Configure(setup);
  Mutex::SrwSharedGuard hold(GetState().modelLock);
  EXPECT_NE(GetState().productionModel, before);
  // The hash also covers the signature artifact, which is why a change there is enough to replace
  // the model.
  EXPECT_NE(GetState().productionModel->artifactsHash, before->artifactsHash);
  EXPECT_NE(GetState().signatureSetId.version, signatures.version);
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success");
}

// The model holds the user blocklist it loaded: a policy that changes only
// that list builds the model anew, and the next scan follows the new list.
TEST_F(FileScoreFeatureTest, AUserBlocklistOnlyChangeIsFollowedByTheNextScan) {
  // Empty exception and trust lists make sure that nothing ahead of the blocklist can clear the
  // file.
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(ListDocument(""), ListDocument("")), kStatusSuccess);
  ASSERT_EQ(Trust::LoadTrustLists(ListDocument(""), ListDocument("")), kStatusSuccess);
  Policy setup;
  setup.score = 0.25f;  // clean unless a list says otherwise
  setup.userBlocklist = true;
  setup.userBlock = "first.exe";
  ASSERT_EQ(Response::GetActionStatus(Configure(setup), Response::kConfigureMalware), "success");
  setup.userBlock = "second.exe";
  ASSERT_EQ(Response::GetActionStatus(Configure(setup), Response::kConfigureMalware), "success");
  scoreHost_->ClearSent();
  // With the first list this file would be clean, since it carries no marker and scores 0.25. An
  // alert is possible only if the model now holds the second list.
  ASSERT_EQ(ScanFileOnDemand(WriteImage("second.exe")), kStatusSuccess);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u) << "the changed user blocklist convicts";
  EXPECT_EQ(Text(*sent.front(), "message"), "Blocklist Detection Alert");
}

TEST_F(FileScoreFeatureTest, DetectToOffDisablesTheCallbacksAndTheScan) {
  Policy setup;
  setup.diagnostic = true;
  Configure(setup);
  EXPECT_TRUE(DetectionEnabled());
  {
    // The flag is read under the lock in a block of its own, so the lock is free again before the
    // next Configure.
    Mutex::SrwSharedGuard hold(GetState().modelLock);
    EXPECT_TRUE(GetState().callbacksOn);
  }
  // Production and diagnostic are separate switches with an entry each in the response, so both
  // are turned off here and both messages are checked.
  setup.mode = "off";
  setup.diagnostic = false;
  const Quorvel::QuorvelMap response = Configure(setup);
  EXPECT_FALSE(DetectionEnabled());
  {
    Mutex::SrwSharedGuard hold(GetState().modelLock);
    EXPECT_FALSE(GetState().callbacksOn);
  }
  EXPECT_EQ(EntryMessage(response, "configure_malware"),
            "Successfully disabled malware protection");
  EXPECT_EQ(EntryMessage(response, "configure_diagnostic_malware"),
            "Successfully disabled malware protection");
}

// The driver handlers follow a change of detection only:
// an unchanged on/off leaves them as they stand (registered but not yet
// enabled here, since detection came on before the link was up; the flush
// job's check enables them), off disables and on enables them.
TEST_F(FileScoreFeatureTest, TheDriverHandlersFollowOnlyAChangeOfDetection) {
  // Counts as ready only when both the process and the local file messages are handled. Had one
  // alone been switched off, the checks for false below would pass as well.
  auto ready = [] {
    return KernelComms::SyncKernelMessageManager::IsTypeReady(Kernel::kSyncProcessMessageType) &&
           KernelComms::SyncKernelMessageManager::IsTypeReady(Kernel::kSyncLocalFileMessageType);
  };
  // Starts from off so that the step to detect is a real change of detection.
  Policy setup;
  setup.mode = "off";
  Configure(setup);
  setup.mode = "detect";
  {
    // Before the driver link is up there is nothing to switch, and no
    // failure to tell of.
    tktest::LogCapture log(kLogError);
    const Quorvel::QuorvelMap response = Configure(setup);
    EXPECT_EQ(log.Count(kLogError, "malware callbacks"), 0u);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success");
  }
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::Initialize(), kStatusSuccess);
  {
    // Captures at info level, because the line that proves nothing was touched is no error.
    tktest::LogCapture log(kLogInfo);
    const Quorvel::QuorvelMap response = Configure(setup);
    EXPECT_EQ(log.Count(kLogInfo,
                        "New and former malware statuses are the same; not modifying "
                        "callbacks"),
              1u);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success");
  }
  EXPECT_FALSE(ready());
  // Called directly in place of the flush job, which the test does not wait for. From here on the
  // handlers are registered, so a later change has something to switch.
  EXPECT_EQ(EnsureKernelHandlers(), kStatusSuccess);
  EXPECT_TRUE(ready());
  // The same policy again: an unchanged detection must not disable handlers that are enabled.
  Configure(setup);
  EXPECT_TRUE(ready());
  setup.mode = "off";
  Configure(setup);
  EXPECT_FALSE(ready());
  // Unlike the first step to detect, this one finds the link up and the handlers registered, so
  // Configure alone must bring them back without EnsureKernelHandlers.
  setup.mode = "detect";
  {
    tktest::LogCapture log(kLogError);
    const Quorvel::QuorvelMap response = Configure(setup);
    EXPECT_EQ(log.Count(kLogError, "malware callbacks"), 0u);
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "success");
  }
  EXPECT_TRUE(ready());
  // Detection is turned off while the link still stands, so the handlers are disabled before their
  // manager is destroyed.
  setup.mode = "off";
  Configure(setup);
  KernelComms::SyncKernelMessageManager::Destroy();
}

TEST_F(FileScoreFeatureTest, ABrokenModelReportsFailureWhileTheCallbacksFollowDetect) {
  Policy setup;
  // Well-formed JSON, so the document itself can be read, but its model data is no usable model.
  setup.modelBytes = R"({"identifier":"broken","version":"1","model_data":"AAAA"})";
  const Quorvel::QuorvelMap response = Configure(setup);
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureMalware), "failure");
  Mutex::SrwSharedGuard hold(GetState().modelLock);
  // No model is left in place after the failed load, while the callbacks still follow the policy's
  // mode. Code that runs from a callback must therefore expect a null production model.
  EXPECT_EQ(GetState().productionModel, nullptr);
  EXPECT_TRUE(GetState().callbacksOn);
}

TEST_F(FileScoreFeatureTest, NoSectionFailsBothEntries) {
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  // The call itself succeeds; the failure stands only in the response entries. A caller that looks
  // at the returned status alone would miss it.
  EXPECT_EQ(OnConfigure(nullptr, artifacts, response), kStatusSuccess);
  EXPECT_EQ(EntryMessage(response, "configure_malware"), "Failed to configure malware protection");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureDiagnosticMalware), "failure");
}

// ---- Mended behaviour -------------------------------------------------------

TEST_F(FileScoreFeatureTest, ACleanRowIsNotReusedForARewriteWithinTheSameSecond) {
  Configure(Policy{});
  // The filler is exactly as long as the marker, so the rewrite below keeps the file's size. Only
  // the part of the write time below the second, 100 against 900, tells the two versions apart.
  const WString path =
      WriteImage("rewritten.exe", std::string(kMarker.size(), 'z'), 1700000000, 100);
  ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);
  FileCache::FileVerdictRow row;
  // The row must exist before the rewrite, otherwise the second scan would have nothing to reuse
  // by mistake and the test would pass for the wrong reason.
  ASSERT_EQ(FileCache::GetFileVerdict(path, row), kStatusSuccess);
  EXPECT_TRUE(Sent().empty());
  // Same size, same second, other bytes: a new version the row must not
  // answer for.
  (void)WriteImage("rewritten.exe", kMarker, 1700000000, 900);
  ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Text(*sent.front(), "message"), "Malware Detection Alert: Marker_Found");
}

TEST_F(FileScoreFeatureTest, APreventionAlertThatPreventedNothingReadsFailure) {
  struct Case {
    const char* name;
    bool quarantineQueues;
    const char* outcome;
    uint64_t figure;
  };
  // The figure is expected as both risk score and severity. An alert whose file could not be dealt
  // with ranks higher, at 99, than one whose file was queued, at 73.
  const Case cases[] = {{"nothing prevented", false, "failure", 99},
                        {"quarantine queued", true, "success", 73}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A quarantine store that queues every file, or none.
    struct QuarantineHost : tktest::RecordingFileScoreHost {
      bool queues = false;
      std::vector<std::shared_ptr<Quorvel::QuorvelMap>> quarantined;
      // Stands in for the quarantine store. A refusal leaves the alert to the ordinary send, where
      // the base class records it; an accepted alert is kept here and does not have to appear
      // among the sent ones.
      NimboStatus Quarantine(const std::shared_ptr<Quorvel::QuorvelMap>& alert, uint64_t, uint64_t,
                             bool) override {
        if (!queues) return kStatusRequestedFeatureIsNotConfigured;
        quarantined.push_back(alert);
        return kStatusSuccess;
      }
    };
    auto host = std::make_shared<QuarantineHost>();
    host->queues = c.quarantineQueues;
    UseHost(host);
    const auto& quarantined = host->quarantined;
    Policy setup;
    setup.mode = "prevent";
    Configure(setup);
    // The file is named after the case, for example "quarantine queued.exe", so the two cases do
    // not share a path.
    ASSERT_EQ(ScanFileOnDemand(WriteImage(std::string(c.name) + ".exe", kMarker)), kStatusSuccess);
    const auto sent = Sent();
    // An alert takes one of two ways, sent or handed to quarantine. The sum of 1 demands that it
    // takes exactly one and is neither lost nor reported twice.
    ASSERT_EQ(sent.size() + quarantined.size(), 1u);
    const Quorvel::QuorvelMap& alert = sent.empty() ? *quarantined.front() : *sent.front();
    EXPECT_EQ(Text(alert, "message"), "Malware Prevention Alert: Marker_Found");
    EXPECT_EQ(Text(alert, "event.outcome"), c.outcome);
    uint64_t risk = 0;
    uint64_t severity = 0;
    EXPECT_EQ(alert.GetU64ByPath("event.risk_score", risk), kStatusSuccess);
    EXPECT_EQ(alert.GetU64ByPath("event.severity", severity), kStatusSuccess);
    EXPECT_EQ(risk, c.figure);
    EXPECT_EQ(severity, c.figure);
  }
}

TEST_F(FileScoreFeatureTest, ADiagnosticAlertTheFullQueueRefusesIsCounted) {
  // The diagnostic thread holds the first alert in its send until released.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> sending{0};
  // Overrides the send without recording, so Sent() stays empty in this test and the progress is
  // read from the counter instead.
  struct GatedHost : tktest::RecordingFileScoreHost {
    std::function<void()> wait;
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>&) override { wait(); }
  };
  auto host = std::make_shared<GatedHost>();
  host->wait = [&] {
    // Counted before the wait, so the test can see that the worker is inside the send while it is
    // still held there.
    sending.fetch_add(1);
    std::unique_lock<std::mutex> hold(gate);
    // The predicate covers a release that comes before the wait begins. As open stays true, the
    // second alert passes straight through.
    opened.wait(hold, [&] { return open; });
  };
  UseHost(host);
  // With room for one, three alerts are enough: the first is in the worker's hands and out of the
  // queue, the second fills the queue, and the third is refused.
  TEST_SetDiagnosticCapacity(1);
  // The count is the process's own, kept across the feature's restarts.
  const uint64_t refused_before = GetFigures().diagnosticRefused;
  Policy setup;
  setup.diagnostic = true;
  // Only the diagnostic blocklist names the file, so it is the diagnostic side that raises the
  // alert.
  setup.diagnosticBlock = "diag.exe";
  Configure(setup);
  const WString path = WriteImage("diag.exe");
  ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);
  // The worker must have taken the first alert before the next scan. Were it still in the queue,
  // the second alert would be refused already and the count would be 2, not 1.
  ASSERT_TRUE(tktest::WaitFor([&] { return sending.load() == 1; }));
  ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);  // queued
  ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);  // refused
  const Figures figures = GetFigures();
  EXPECT_EQ(figures.diagnosticQueued, 1u);
  EXPECT_EQ(figures.diagnosticRefused - refused_before, 1u);
  {
    // The flag changes under the mutex the worker waits with, so the notice cannot fall between
    // its check of the flag and its going to sleep.
    std::lock_guard<std::mutex> hold(gate);
    open = true;
  }
  opened.notify_all();
  // Two sends in all: the one held and the one queued. The refused alert is gone and is not tried
  // again.
  EXPECT_TRUE(tktest::WaitFor([&] { return sending.load() == 2; }));
}

// The diagnostic worker runs only while alerts wait: it ends once the alert
// is sent, and an alert queued after its end starts another.
TEST_F(FileScoreFeatureTest, ADiagnosticAlertAfterTheWorkerEndedIsStillSent) {
  Policy setup;
  setup.diagnostic = true;
  setup.diagnosticBlock = "diag.exe";
  Configure(setup);
  const WString path = WriteImage("diag.exe");
  for (size_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);
    // Alerts add up over the rounds, so round 1 waits for one and round 2 for two.
    ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == round; }))
        << "alert " << round << " was not sent";
    // The second round may begin only once the thread has finished. Otherwise its alert could be
    // picked up by the first worker, and the start of a new one would go untested.
    EXPECT_TRUE(tktest::WaitFor([] {
      return GetState().diagnosticThread.GetState() == ThreadState::kFinished;
    })) << "the worker outlived alert "
        << round;
  }
}

TEST_F(FileScoreFeatureTest, ATemporaryCopyIsNamedByAUuidAndGoesWithTheEvent) {
  Configure(Policy{});
  // The service's temporary directory: this test's own.
  fs::create_directories(dir_ + "/tmp");
  const WString tmp = winemu::DrivePathOfLinuxPath(dir_ + "/tmp");
  // The variable is set for the whole process, so it is cleared again at the end of the test;
  // later tests must not write into this test's directory.
  winemu::SetEnvironmentVariableW(u"TMP", &tmp);
  const WString path = WriteImage("copied.exe");
  // Declared outside the block so that the path is still known once the event, and with it the
  // copy, is gone.
  std::string copy;
  {
    std::shared_ptr<FileScoreEvent> event;
    ASSERT_EQ(FileScoreExeEvent::Create(path, ::getpid(), "demand", event, nullptr, nullptr),
              kStatusSuccess);
    ASSERT_EQ(event->CreateTempCopy(), kStatusSuccess);
    // An event has at most one copy. A second call is refused and leaves the first in place, as
    // the checks after it show.
    EXPECT_EQ(event->CreateTempCopy(), kStatusAlreadyExists);
    ASSERT_TRUE(event->HasTempCopy());
    // The copy is an internal matter: reports keep naming the original path.
    EXPECT_EQ(event->GetReportedPath(), path);
    ASSERT_TRUE(winemu::DosPathToLinux(event->TempPath(), &copy));
    const std::string name = fs::path(copy).filename().string();
    // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all, which also means
    // that the copy carries no extension.
    EXPECT_EQ(name.size(), 36u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef-"), std::string::npos) << name;
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image_);
    std::shared_ptr<Quorvel::QuorvelMap> document;
    // The document names the original file, while the copy appears only as temp_file_path in the
    // Ext section.
    ASSERT_EQ(event->PopulateAlert(document, kSectionsFile, false, kKindBase), kStatusSuccess);
    EXPECT_EQ(Text(*document, "file.name"), "copied.exe");
    std::string temp;
    ASSERT_TRUE(winemu::DosPathToLinux(
        [&] {
          WString wide;
          (void)document->GetWideStringByPath("file.Ext.temp_file_path", wide);
          return wide;
        }(),
        &temp));
    EXPECT_EQ(temp, copy);
  }
  // The last reference to the event went with the block, and its end has to delete the copy. No
  // explicit call does so.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(dir_ + "/tmp"));
  winemu::SetEnvironmentVariableW(u"TMP", nullptr);
}

TEST_F(FileScoreFeatureTest, AQuarantineSampleIsRefusedUntilQuarantineIsSetUp) {
  WString entry;
  std::vector<std::string> hashes;
  // No quarantine has been set up by this test, so the call is refused with a status of its own,
  // which a caller can tell from a missing or damaged sample.
  EXPECT_EQ(ExtractQuarantineSample(u"C:\\q\\file.exe", u"C:\\out\\sample", entry, hashes),
            kStatusObjectIsNotInitialized);
}

// Whether malware work was recorded since the table was emptied: the
// measurement of a scan is named after the process that asked for it (here
// this test program).
bool MalwareWorkRecorded() { return !EventPerformanceMonitor::ExecutableTable().Records().empty(); }

TEST_F(FileScoreFeatureTest, AnOnDemandScanAndARunningImageScanAreMeasured) {
  Configure(Policy{});
  const WString image = WriteImage("on-demand.exe");
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running image" : "on demand");
    // Emptied for each way of scanning, so the record found afterwards cannot be left over from
    // the first pass.
    EventPerformanceMonitor::ExecutableTable().Clear();
    EXPECT_EQ(running ? ScanRunningImage(image, 0, 0, 0, 0) : ScanFileOnDemand(image),
              kStatusSuccess);
    EXPECT_TRUE(MalwareWorkRecorded());
  }
}

TEST_F(FileScoreFeatureTest, AFileThatIsNoImageIsNotScoredOnDemand) {
  Configure(Policy{});
  const std::string file = dir_ + "/notes.txt";
  // The marker would convict the file if its content were scanned, so the empty list of alerts has
  // a meaning here.
  std::ofstream(file) << kMarker;
  EXPECT_EQ(ScanFileOnDemand(winemu::DrivePathOfLinuxPath(file)), kStatusNotSupported);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace FileScore

namespace FileScore {
namespace {

// The alert's "file" section carries what the platform reports of the file:
// its code signatures (as the trust layer verifies them), the access and
// creation times, the .NET facts of an assembly, and the device of a file on
// a USB or file-backed volume (no other bus).
TEST_F(FileScoreFeatureTest, TheFileSectionCarriesSignaturesTimesDeviceAndDotNetFacts) {
  Policy setup;
  Configure(setup);
  std::ifstream in(std::string(TK_SOURCE_ROOT) + "/fileinfo/features/testdata/dotnet_program.exe",
                   std::ios::binary);
  const std::string assembly{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(assembly.empty());
  const std::string linux = dir_ + "/assembly.exe";
  // The marker makes each scan raise an alert, and the alert is where the file section is read
  // from. The stream is a temporary and is closed at the end of this statement, so no late write
  // can move the time that is set next.
  std::ofstream(linux, std::ios::binary) << assembly << kMarker;
  // The first entry is the access time, the second the modification time. Only the second is
  // checked against a fixed text; the scan itself may change the first.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, linux.c_str(), times, 0), 0);
  const WString path = winemu::DrivePathOfLinuxPath(linux);

  const std::shared_ptr<VolumeDeviceInfoCache> before = VolumeDeviceInfoCache::Instance();
  // The bus numbers are those of the Windows storage bus types named beside them. SATA is the
  // counterexample: its volume is just as well known to the cache, yet the alert must have no
  // device section.
  const struct {
    const char* name;
    uint32_t bus;
    bool device;
  } buses[] = {{"usb", 7, true}, {"file-backed", 15, true}, {"sata", 11, false}};
  for (const auto& bus : buses) {
    SCOPED_TRACE(bus.name);
    auto volumes = std::make_shared<VolumeDeviceInfoCache>();
    // The drive letter with its colon, such as "C:", taken from the file's own path so that the
    // volume entry matches whichever drive the test directory maps to.
    const WString drive = path.substr(0, 2);
    ASSERT_EQ(volumes->AddOrUpdateVolume(u"\\Device\\HarddiskVolume41", drive, u"", u"vendor",
                                         u"product", u"serial-1", bus.bus, 1, true, true,
                                         bus.device, 7, u"", u"", u""),
              kStatusSuccess);
    VolumeDeviceInfoCache::SetInstance(volumes);
    // The alerts are not cleared between rows, so each row expects one more than before and reads
    // the last.
    const size_t sent = Sent().size();
    ASSERT_EQ(ScanFileOnDemand(path), kStatusSuccess);
    VolumeDeviceInfoCache::SetInstance(before);
    ASSERT_EQ(Sent().size(), sent + 1);
    const Quorvel::QuorvelMap& alert = *Sent().back();

    Quorvel::QuorvelMap device;
    EXPECT_EQ(alert.GetMapByPath("file.Ext.device", device) == kStatusSuccess, bus.device);
    if (bus.device) {
      EXPECT_EQ(Text(alert, "file.Ext.device.serial_number"), "serial-1");
      EXPECT_EQ(Text(alert, "file.Ext.device.dos_name"), winemu::Utf16ToUtf8(drive));
      EXPECT_EQ(Text(alert, "file.Ext.device.nt_name"), "\\Device\\HarddiskVolume41");
      EXPECT_FALSE(Text(alert, "file.Ext.device.bus_type").empty());
    }

    // The signatures as the trust layer verifies the file, the first one
    // also as the file's own.
    SignatureInfo record(path);
    // The expected value is worked out from the file through the same trust layer, so the test
    // holds without writing down what the fixture's signature looks like.
    ASSERT_EQ(Authenticode::EnsureEmbeddedSignatureVerified(record), kStatusSuccess);
    Quorvel::QuorvelMap expected;
    ASSERT_EQ(OrxFile::AddCodeSignatures(expected, &record), kStatusSuccess);
    Quorvel::QuorvelMap ext;
    ASSERT_EQ(alert.GetMapByPath("file.Ext", ext), kStatusSuccess);
    ASSERT_TRUE(ext.HasKey("code_signature"));
    Quorvel::QuorvelMap first_expected, first_got, own;
    ASSERT_EQ(expected.GetMapAt("code_signature", 0, first_expected), kStatusSuccess);
    ASSERT_EQ(ext.GetMapAt("code_signature", 0, first_got), kStatusSuccess);
    EXPECT_EQ(first_got.ToJsonString(), first_expected.ToJsonString());
    // A single map here, against a list under Ext: it must be the same as the first entry of that
    // list.
    ASSERT_EQ(alert.GetMapByPath("file.code_signature", own), kStatusSuccess);
    EXPECT_EQ(own.ToJsonString(), first_expected.ToJsonString());

    // Times: the write time as set, access and creation as the platform
    // reads them (the scan's own read is an access).
    EXPECT_EQ(Text(alert, "file.mtime"), "2023-11-14T22:13:20.000Z");
    FileInformation facts;
    ASSERT_EQ(FileObjects::ReadAttributes(path, facts), kStatusSuccess);
    // Guards the comparison below: if the platform reported no time, two zero values would be
    // formatted alike and agree without proving anything.
    ASSERT_NE(facts.creationTime.Value(), 0u);
    ASSERT_NE(facts.lastAccessTime.Value(), 0u);
    EXPECT_EQ(Text(alert, "file.accessed"),
              OrxUtilities::FormatFileTimeValue(facts.lastAccessTime.Value()));
    EXPECT_EQ(Text(alert, "file.created"),
              OrxUtilities::FormatFileTimeValue(facts.creationTime.Value()));

    // The assembly's .NET facts.
    bool dotnet = false;
    ASSERT_EQ(alert.GetBoolByPath("file.pe.Ext.dotnet", dotnet), kStatusSuccess);
    EXPECT_TRUE(dotnet);
    Quorvel::QuorvelMap pe_ext;
    ASSERT_EQ(alert.GetMapByPath("file.pe.Ext", pe_ext), kStatusSuccess);
    uint64_t streams = 0;
    ASSERT_EQ(pe_ext.GetVectorSize("streams", streams), kStatusSuccess);
    // Only the presence of streams is required; their number belongs to the fixture.
    EXPECT_GT(streams, 0u);
    EXPECT_EQ(Text(alert, "file.pe.architecture"), "x86");
  }
}

// The architecture comes from the image's PE facts: a hybrid image is named
// by what its load configuration makes it, not by its machine field alone.
TEST_F(FileScoreFeatureTest, TheArchitectureNamesHybridImagesByTheirLoadConfiguration) {
  Configure(Policy{});
  const struct {
    const char* image;
    const char* architecture;
  } kCases[] = {
      {"fileinfo/features/testdata/fixture_arm64.dll", "arm64"},
      {"fileinfo/features/testdata/fixture_x64.dll", "x64"},
      {"fuzz/corpus/pe_info/fixture_x64_hybrid.dll", "arm64ec"},
      {"fuzz/corpus/pe_info/fixture_x86_hybrid.dll", "x86chpe"},
      {"fuzz/corpus/pe_info/arm64x_dvrt.dll", "arm64x"},
  };
  int index = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.image);
    std::ifstream in(std::string(TK_SOURCE_ROOT) + "/" + c.image, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty());
    // The index gives every image a path of its own, image0.dll to image4.dll, so no result kept
    // for one path can answer for another.
    const std::string linux = dir_ + "/image" + std::to_string(index++) + ".dll";
    // The architecture is read from an alert, so each image has to be convicted. The marker behind
    // its last byte does that and leaves the headers and the load configuration alone.
    std::ofstream(linux, std::ios::binary) << bytes << kMarker;
    const size_t sent = Sent().size();
    ASSERT_EQ(ScanFileOnDemand(winemu::DrivePathOfLinuxPath(linux)), kStatusSuccess);
    ASSERT_EQ(Sent().size(), sent + 1);
    EXPECT_EQ(Text(*Sent().back(), "file.pe.architecture"), c.architecture);
  }
}

}  // namespace
}  // namespace FileScore
