/*
 * Runs single memory scans on the test's own thread against real child processes that hold a
 * random marker in their memory, and checks what comes out: alerts, quiet periods, kills,
 * rollbacks, popups and reputation lookups. The fixture compiles one production and one diagnostic
 * rule for the markers and installs a recording host, so a scan travels from ScanRequest through
 * the rule match to the host's vectors, which the tests then empty. Settings, history and counters
 * belong to the process, so each test starts from a reset and a known configuration. Two tests at
 * the end start no child: they check the arithmetic of the kept range and the copying of the
 * endpoint map.
 */
#include "protections/memory/memory_scan.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "eventlib/process_event.h"
#include "events/cache/process_cache.h"
#include "fileinfo/yara/yara_engine.h"
#include "foundation/compression/compress_lib.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/testdata/memory_scan_child_client.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/alerts/feature/reputation_hook.h"
#include "rules/alerts/feature/reputation_hook_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace MemoryProtection::MemoryScan {
namespace {

// Joins the prefix with two random numbers and a dash, so the text is specific to one run and
// needs no escaping when it is pasted between the quotes of a rule. Other software scanning the
// same machine has no rule for it.
std::string RandomMarker(const char* prefix) {
  std::random_device device;
  return std::string(prefix) + std::to_string(device()) + "-" + std::to_string(device());
}

// Holds everything one test shares with its scans. SetUp compiles the rules first because the host
// answers with their set's identifier, then installs the host, and only then resets and configures
// the module. The host writes into the vectors at the bottom under lock_, and the tests read them
// under the same lock. The host keeps a plain reference to the fixture, so TearDown takes it out
// of use before the fixture goes away.
class MemoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(YaraLib::CreateEngine(), kStatusSuccess);
    marker_ = RandomMarker("tk-prod-");
    diagnosticMarker_ = RandomMarker("tk-diag-");
    // Both rules go into one set and differ by namespace, which is what sorts a match into the
    // production or the diagnostic kind.
    const std::vector<YaraLib::RuleSource> sources = {
        {"rule MarkerRule { strings: $m = \"" + marker_ + "\" condition: $m }\n",
         kProductionNamespace, "1"},
        {"rule DiagnosticRule { strings: $m = \"" + diagnosticMarker_ + "\" condition: $m }\n",
         kDiagnosticNamespace, "1"},
    };
    ASSERT_EQ(YaraLib::GetEngine()->CompileRuleSet(sources, ruleSet_), kStatusSuccess);
    host_ = std::make_shared<ScanHost>(*this);
    hostScope_ = std::make_unique<tktest::MemoryHostScope>(host_);
    // Zero drops kPauseBetweenWindows: with a manual clock no time passes by itself, and with the
    // real one the scans are quicker. The previous value goes back in TearDown, as the flags are
    // module state.
    previousFlags_ = TEST_SetScanFlags(0);
    // The module's stop flag starts out true, so it has to be cleared before a scan is asked for.
    // The reset also forgets the signatures reported in the last day; otherwise an earlier test
    // could decide whether an alert still carries its bytes.
    ResetForTesting();
    Configure(true, false, false);
  }
  void TearDown() override {
    (void)TEST_SetScanFlags(previousFlags_);
    hostScope_.reset();
    // Comes before the settings lock is taken, because the reset clears the queues and the
    // settings lock must not be held while a queue lock is taken.
    ResetForTesting();
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().productionEnabled = false;
    GetSettings().diagnosticEnabled = false;
    (void)YaraLib::GetEngine()->Unload(ruleSet_.identifier);
  }

  // The flags are production, prevent and diagnostic, in that order: Configure(true, true, false)
  // is production scanning with prevention. Tests call it again to override what SetUp chose. The
  // seeding fields stay untouched.
  static void Configure(bool production, bool prevent, bool diagnostic) {
    Mutex::LockGuard guard(SettingsLock());
    Settings& settings = GetSettings();
    settings.productionEnabled = production;
    settings.productionPrevent = prevent;
    settings.diagnosticEnabled = diagnostic;
    settings.collectSamples = true;
    settings.configured = true;
  }

  // Derives the unique pid from the pid, for example "unique-4321" for 4321, so repeated requests
  // for one child count as the same process in the alert history. It sets no process path; a test
  // that needs one adds it.
  static std::shared_ptr<Event> ProcessOf(uint32_t pid) {
    auto event = std::make_shared<ProcessEvent>(true);
    event->SetPid(pid);
    event->SetUniquePid("unique-" + std::to_string(pid));
    return event;
  }

  // Moves the alerts out and leaves the vector empty, so each call returns just those sent since
  // the one before.
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> TakeAlerts() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(alerts_, {});
  }

  // Drops the status of the read, so an empty result does not tell a missing field from an empty
  // one. Where that matters, read the field through the map and check the status.
  static std::string Text(const Quorvel::QuorvelMap& alert, const char* path) {
    std::string out;
    (void)alert.GetStringByPath(path, out);
    return out;
  }

  std::string marker_;
  std::string diagnosticMarker_;
  YaraLib::RuleSetId ruleSet_;
  // Memory protection's host: the alerts are kept, the test's rule set is
  // the one in force, and the termination answers `terminate` when set.
  class ScanHost : public MemoryProtection::StandaloneHost {
   public:
    explicit ScanHost(MemoryScanTest& test) : test_(test) {}
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
      std::lock_guard<std::mutex> guard(test_.lock_);
      test_.alerts_.push_back(alert);
    }
    // Ignores which kinds are asked for and names the set with both namespaces. A scan with only
    // diagnostic scanning on therefore still meets the production rule, and the verdict has to
    // leave that match out.
    std::string RuleSetName(bool, bool) override { return test_.ruleSet_.identifier; }
    // With `terminate` empty the real termination runs and the child dies. With it set, the child
    // is left alone and the function's answer stands in for the result of the kill.
    NimboStatus Terminate(winemu::HANDLE process, uint32_t exit_code) override {
      return terminate ? terminate(exit_code) : StandaloneHost::Terminate(process, exit_code);
    }
    void RollbackForAlert(const std::shared_ptr<Quorvel::QuorvelMap>&, bool production) override {
      std::lock_guard<std::mutex> guard(test_.lock_);
      test_.rollbacks_.push_back(production);
    }
    NimboStatus NotifyUser(const MemoryPopup& popup) override {
      std::lock_guard<std::mutex> guard(test_.lock_);
      test_.popups_.push_back(popup);
      return kStatusSuccess;
    }
    // Empty in a new host, and each test makes its own host, so a replacement does not carry over
    // into the next test.
    std::function<NimboStatus(uint32_t exit_code)> terminate;

   private:
    MemoryScanTest& test_;
  };
  std::shared_ptr<ScanHost> host_;
  std::unique_ptr<tktest::MemoryHostScope> hostScope_;
  uint32_t previousFlags_ = 0;
  // Guards the three vectors below. It is not recursive, so TakeAlerts must not be called while a
  // test holds it.
  std::mutex lock_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> alerts_;
  std::vector<bool> rollbacks_;  // the production flag of each
  std::vector<MemoryPopup> popups_;
};

// What a test reads of one reputation lookup: its source, kind and wait.
struct SeenLookup {
  uint32_t source;
  bool diagnostic;
  bool synchronous;
  // Lets whole vectors of lookups be compared in one expectation, which checks their number and
  // order too.
  bool operator==(const SeenLookup&) const = default;
};

// The lookups the recording lookup kept since the last call, as read.
std::vector<SeenLookup> TakeLookups(tktest::RecordingReputationLookup& lookup) {
  std::vector<SeenLookup> seen;
  for (const auto& call : lookup.Lookups()) {
    seen.push_back({call.source, call.diagnostic, call.synchronous});
  }
  // Lookups() does not empty the recorder, so without this the next case would see the lookups of
  // this one again.
  lookup.Clear();
  return seen;
}

TEST_F(MemoryScanTest, DetectAlertsOnceWithRegionBytesAndAgainAfterFiveQuietMinutes) {
  // Must exist before the first scan, so that the history entry is stamped with the same clock
  // that is advanced later.
  winemu::ScopedManualClock clock;
  tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
  ASSERT_TRUE(child.ok());
  // The child maps 65,536 bytes of executable memory holding the marker, which is sent as hex, and
  // answers with the region's address; 0 means the command failed. The address is later compared
  // with the alert's region_base.
  const uint64_t base = child.Command("rwx 65536 " + tktest::ToHex(marker_));
  ASSERT_NE(base, 0u);

  ScanRequest(ProcessOf(child.pid()));
  auto alerts = TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  // Refers to a map owned by `alerts`. Do not use it after `alerts` is assigned again further
  // down; the later checks go through alerts[0] for that reason.
  const Quorvel::QuorvelMap& alert = *alerts[0];
  EXPECT_EQ(Text(alert, "message"), "Memory Threat Detection Alert: MarkerRule");
  EXPECT_EQ(Text(alert, "event.code"), "memory_signature");
  EXPECT_EQ(Text(alert, "process.Ext.memory_region.malware_signature.primary.signature.name"),
            "MarkerRule");
  uint64_t region_base = 0;
  EXPECT_EQ(alert.GetU64ByPath("process.Ext.memory_region.region_base", region_base),
            kStatusSuccess);
  EXPECT_EQ(region_base, base);
  EXPECT_EQ(Text(alert, "process.Ext.memory_region.region_start_bytes").size(), 128u);
  EXPECT_EQ(Text(alert, "process.Ext.memory_region.allocation_type"), "PRIVATE");
  // The kept bytes are the process's own, around the match.
  std::string packed;
  // Undoes the packing in reverse, Base64 first and then the compression. The kept range is at
  // most 4 MiB before it is compressed, so kKeptBytesLimit is enough room for the plain bytes.
  ASSERT_EQ(StringLib::Base64DecodeString(Text(alert, "process.Ext.memory_region.bytes_compressed"),
                                          packed),
            kStatusSuccess);
  Buffer in;
  in.Assign(packed.data(), packed.size());
  Buffer plain;
  ASSERT_EQ(CompressLib::DecompressBuffer(in, kKeptBytesLimit, plain), kStatusSuccess);
  EXPECT_NE(plain.View().find(marker_), std::string_view::npos);
  int signal = 0;
  EXPECT_FALSE(child.EndedBySignal(signal)) << "detection leaves the process running";

  clock->Advance(4 * 60 * 1000);
  ScanRequest(ProcessOf(child.pid()));
  EXPECT_TRUE(TakeAlerts().empty()) << "the same names within 5 minutes";
  // This scan comes 300,001 ms after the quieted one and 540,001 ms after the first, so it lies
  // outside the 300,000 ms window whichever of the two the window is counted from.
  clock->Advance(5 * 60 * 1000 + 1);
  ScanRequest(ProcessOf(child.pid()));
  alerts = TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u) << "5 minutes after the last evaluation";
  // Starts as true so that a read which leaves it unset cannot pass for the expected false.
  bool present = true;
  EXPECT_EQ(alerts[0]->GetBoolByPath("process.Ext.memory_region.bytes_compressed_present", present),
            kStatusSuccess);
  EXPECT_FALSE(present) << "bytes go out once a day per signature";
  EXPECT_TRUE(Text(*alerts[0], "process.Ext.memory_region.bytes_compressed").empty());
}

TEST_F(MemoryScanTest, PreventionKillsTheProcess) {
  // `terminate` stays empty in this test, so the scan ends the child for real.
  Configure(true, true, false);
  tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
  ASSERT_TRUE(child.ok());
  ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
  ScanRequest(ProcessOf(child.pid()));
  auto alerts = TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(Text(*alerts[0], "message"), "Memory Threat Prevention Alert: MarkerRule");
  EXPECT_EQ(Text(*alerts[0], "event.outcome"), "success");
  uint64_t risk = 0;
  ASSERT_EQ(alerts[0]->GetU64ByPath("event.risk_score", risk), kStatusSuccess);
  // 73 is the score of an alert whose kill worked; a failed kill would have raised it to 99.
  EXPECT_EQ(risk, 73u);
  int signal = 0;
  // The signal is polled for, since the child's end may become visible a little after ScanRequest
  // has returned.
  ASSERT_TRUE(tktest::WaitFor([&] { return child.EndedBySignal(signal); }));
  EXPECT_EQ(signal, SIGKILL);
}

// A request made for the image a pid ran before an exec without a fork
// (a wrapper's start, queued before it exec'd the program) scans nothing:
// the pid's new image is another process, scanned by its own requests with
// its own facts, never under the old image's trust and exceptions.
TEST_F(MemoryScanTest, ARequestOfTheImageAnExecReplacedScansNothing) {
  tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
  ASSERT_TRUE(child.ok());
  ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
  Events::Cache::ProcessCache cache(16);
  // Declared after the cache because the host holds a pointer to it: destruction runs in reverse,
  // so the host is out of use before the cache is gone.
  const tktest::AlertHostScope alerts_host(std::make_shared<tktest::TestAlertHost>(&cache));
  tktest::RecordFacts facts;
  facts.pid = child.pid();
  facts.path = u"Z:\\srv\\probe";
  facts.name = u"probe";
  Events::Cache::ProcessCachePtr running = tktest::MakeFullRecord(facts);
  // The cache now says that this pid runs "new-image". A request is compared with this record, and
  // the one for "old-image" no longer fits.
  running->SetUniquePid("new-image");
  ASSERT_EQ(cache.AddProcess(child.pid(), running), kStatusSuccess);
  const auto request = [&](const char* unique) {
    std::shared_ptr<Event> event = ProcessOf(child.pid());
    event->SetUniquePid(unique);
    return event;
  };
  // The counter runs on through the whole test program, so the checks compare it with this
  // starting value and not with 0.
  const uint64_t scans = GetCounters().scans.load();
  ScanRequest(request("old-image"));
  EXPECT_EQ(GetCounters().scans.load(), scans);
  EXPECT_TRUE(TakeAlerts().empty());
  ScanRequest(request("new-image"));
  EXPECT_EQ(GetCounters().scans.load(), scans + 1);
  EXPECT_EQ(TakeAlerts().size(), 1u) << "the running image's own request";
}

// The 5-minute quiet of the same names is the process's: the image an exec
// without a fork starts under the pid (which may hold the same payload) is
// alerted on its own.
TEST_F(MemoryScanTest, TheQuietOfRepeatedNamesIsOneImageOfAPids) {
  winemu::ScopedManualClock clock;
  tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
  ASSERT_TRUE(child.ok());
  ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
  // Unlike the test before, no cache record says which image the pid runs, so requests under both
  // names get as far as a scan and only the history can tell them apart.
  const auto request = [&](const char* unique) {
    std::shared_ptr<Event> event = ProcessOf(child.pid());
    event->SetUniquePid(unique);
    return event;
  };
  ScanRequest(request("old-image"));
  EXPECT_EQ(TakeAlerts().size(), 1u);
  clock->Advance(60 * 1000);
  ScanRequest(request("old-image"));
  EXPECT_TRUE(TakeAlerts().empty()) << "the same image within 5 minutes";
  // No time passes between this request and the quieted one. The unique pid is the only
  // difference, and it is half of the history's key.
  ScanRequest(request("new-image"));
  EXPECT_EQ(TakeAlerts().size(), 1u) << "the pid's next image";
}

TEST_F(MemoryScanTest, KillOutcomes) {
  struct Case {
    NimboStatus terminate;
    const char* outcome;
    uint64_t risk;
  };
  // A process still running after the kill is a failed prevention; one that
  // had already gone counts as stopped.
  const std::vector<Case> cases = {
      {kStatusSuccess, "success", 73},
      {kStatusRequestedProcessWasNotFound, "success", 73},
      {kStatusProcessStillActiveAfterTermination, "failure", 99},
      {kStatusCannotTerminateProcess, "failure", 99},
  };
  Configure(true, true, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(NimboStatusToString(c.terminate));
    // Captures the case by reference, which holds because the function is replaced on each turn
    // before the scan that calls it.
    host_->terminate = [&c](uint32_t code) {
      EXPECT_EQ(code, kVirusInfectedExitCode);
      return c.terminate;
    };
    // Each turn has a new child, but the system may hand out a pid again, and ProcessOf would then
    // build the same unique pid. An empty history keeps that from silencing the alert.
    ClearAlertHistoryForTesting();
    tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
    ASSERT_TRUE(child.ok());
    ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
    ScanRequest(ProcessOf(child.pid()));
    auto alerts = TakeAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Text(*alerts[0], "event.outcome"), c.outcome);
    uint64_t risk = 0;
    uint64_t severity = 0;
    ASSERT_EQ(alerts[0]->GetU64ByPath("event.risk_score", risk), kStatusSuccess);
    ASSERT_EQ(alerts[0]->GetU64ByPath("event.severity", severity), kStatusSuccess);
    EXPECT_EQ(risk, c.risk);
    // Severity moves together with the risk score: both are 73 when the process counts as stopped
    // and both 99 when it does not.
    EXPECT_EQ(severity, c.risk);
  }
}

TEST_F(MemoryScanTest, WhatIsScannedAndWhichKindAlerts) {
  struct Case {
    const char* name;
    std::string command;
    bool production;
    bool diagnostic;
    std::vector<std::string> messages;
  };
  // The expected messages stand in the order of sending, and an empty list means no alert. In the
  // third case both markers lie in one region, joined by "--", so a single scan finds both kinds.
  const std::vector<Case> cases = {
      {"read-write memory is not read", "rw 65536 " + tktest::ToHex(marker_), true, true, {}},
      {"patched image code is found",
       "patch " + tktest::ToHex(marker_),
       true,
       false,
       {"Memory Threat Detection Alert: MarkerRule"}},
      {"both kinds, the diagnostic alert first",
       "rwx 65536 " + tktest::ToHex(diagnosticMarker_ + "--" + marker_),
       true,
       true,
       {"Memory Threat Detection Alert: DiagnosticRule",
        "Memory Threat Detection Alert: MarkerRule"}},
      {"a production match with only diagnostic scanning on",
       "rwx 65536 " + tktest::ToHex(marker_),
       false,
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prevention stays off in every case, so a production alert reads "Detection" and the child is
    // not killed.
    Configure(c.production, false, c.diagnostic);
    tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
    ASSERT_TRUE(child.ok());
    ASSERT_NE(child.Command(c.command), 0u);
    ScanRequest(ProcessOf(child.pid()));
    std::vector<std::string> messages;
    for (const auto& alert : TakeAlerts()) messages.push_back(Text(*alert, "message"));
    EXPECT_EQ(messages, c.messages);
  }
}

// After its checks every alert sent takes the steps of its kind: a
// diagnostic one a simulated rollback; a production one the popup, and in
// prevention the kill and then the rollback; each an asynchronous
// reputation lookup of its kind, only while the policy allows lookups.
TEST_F(MemoryScanTest, EachAlertSentTakesTheRollbackPopupAndLookupOfItsKind) {
  struct Case {
    const char* name;
    bool production, prevent, diagnostic, lookupsAllowed;
    std::vector<bool> rollbacks;
    std::vector<uint32_t> popupActions;
    std::vector<SeenLookup> lookups;
  };
  constexpr uint32_t kSource = Alerts::kReputationMemorySignature;
  // The child's memory holds both markers in each case, so the switches alone decide which kind is
  // alerted. Popup action 1 is plain detection and 2 an attempted prevention; a rollback entry is
  // true for a production alert and false for a diagnostic one.
  const std::vector<Case> cases = {
      {"production, detect", true, false, false, true, {}, {1}, {{kSource, false, false}}},
      {"production, prevent", true, true, false, true, {true}, {2}, {{kSource, false, false}}},
      {"diagnostic", false, false, true, true, {false}, {}, {{kSource, true, false}}},
      {"lookups not allowed", true, false, false, false, {}, {1}, {}},
  };
  tktest::ReputationLookupScope reputation;
  // A reference to the policy's own flag, which other tests share, so its value is saved here and
  // put back after the loop.
  std::atomic<bool>& allowed = PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup;
  const bool was_allowed = allowed.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.production, c.prevent, c.diagnostic);
    allowed.store(c.lookupsAllowed);
    tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
    ASSERT_TRUE(child.ok());
    ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(diagnosticMarker_ + "--" + marker_)), 0u);
    std::shared_ptr<Event> event = ProcessOf(child.pid());
    // ProcessOf leaves the path out; it is set here so that the popup's path can be checked.
    event->SetProcessPath(u"C:\\Tools\\memory_scan_child.exe");
    ScanRequest(event);
    ASSERT_EQ(TakeAlerts().size(), 1u);
    std::vector<uint32_t> actions;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Takes the entries and empties the vector in one step, so the next case starts with none.
      // The popups are cleared below for the same reason.
      EXPECT_EQ(std::exchange(rollbacks_, {}), c.rollbacks);
      for (const MemoryPopup& popup : popups_) {
        actions.push_back(popup.action);
        EXPECT_EQ(popup.pid, child.pid());
        EXPECT_EQ(popup.processPath, u"C:\\Tools\\memory_scan_child.exe");
        EXPECT_EQ(popup.text, "MarkerRule") << "the primary signature";
      }
      popups_.clear();
    }
    EXPECT_EQ(actions, c.popupActions);
    EXPECT_EQ(TakeLookups(reputation.lookup()), c.lookups);
  }
  allowed.store(was_allowed);
}

TEST_F(MemoryScanTest, TrustedOrExceptedProcessIsNotAlerted) {
  struct Case {
    const char* name;
    bool trust;
    std::string field;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"trusted by its process name", true, "process.name", "memory_scan_child"},
      {"excepted by the alert's code", false, "event.code", "memory_signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyLists::TEST_ResetAll();
    // Builds a list with one entry, for the first case
    // {"entries":[{"id":"x","field":"process.name","value":"memory_scan_child"}]}. The same form
    // serves for trust and for exceptions; only the loader differs.
    const auto list = tktest::ListFromJson(R"({"entries":[{"id":"x","field":")" + c.field +
                                           R"(","value":")" + c.value + R"("}]})");
    if (c.trust) {
      ASSERT_EQ(Trust::LoadTrustLists(list, nullptr), kStatusSuccess);
    } else {
      ASSERT_EQ(Exceptionlist::LoadExceptionLists(list, nullptr), kStatusSuccess);
    }
    tktest::MemoryScanChild child(TK_MEMORY_SCAN_CHILD_PATH);
    ASSERT_TRUE(child.ok());
    ASSERT_NE(child.Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
    ScanRequest(ProcessOf(child.pid()));
    EXPECT_TRUE(TakeAlerts().empty());
    PolicyLists::TEST_ResetAll();
    // Scans the same child again at once, with the same names. An alert now shows that the scan
    // held back by the list did not start the 5-minute quiet.
    ScanRequest(ProcessOf(child.pid()));
    EXPECT_EQ(TakeAlerts().size(), 1u) << "without the list the same process is alerted";
    ClearAlertHistoryForTesting();
  }
}

TEST_F(MemoryScanTest, KeptRangeAroundAMatch) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t size, offset, length;
    NimboStatus status;
    uint64_t start, count;
  };
  // The room left of 4 MiB is split evenly around the match and the range is then pushed back
  // inside the window. At 5 MiB with 16 bytes, (4,194,304 - 16) / 2 = 2,097,144 bytes go before
  // it, so the start is 3,145,736. At offset 100 the start stops at 0, and 100 bytes before the
  // end it moves back to 6 MiB. A 5 MiB match exceeds the limit, so its first 4 MiB are kept. An
  // empty match, or one running 4 bytes past the window, is refused.
  const std::vector<Case> cases = {
      {10 * kMiB, 100, 8, kStatusSuccess, 0, 4 * kMiB},
      {10 * kMiB, 10 * kMiB - 108, 8, kStatusSuccess, 6 * kMiB, 4 * kMiB},
      {kMiB, 5000, 8, kStatusSuccess, 0, kMiB},
      {6 * kMiB, 5 * kMiB / 2, 5 * kMiB / 2, kStatusSuccess, 5 * kMiB / 2, 0},
      {8 * kMiB, kMiB, 5 * kMiB, kStatusSuccess, kMiB, 4 * kMiB},
      {10 * kMiB, 5 * kMiB, 16, kStatusSuccess, 5 * kMiB - (4 * kMiB - 16) / 2, 4 * kMiB},
      {kMiB, 0, 0, kStatusInvalidParameter, 0, 0},
      {kMiB, kMiB - 4, 8, kStatusInvalidParameter, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.offset) + " " +
                 std::to_string(c.length));
    uint64_t start = 0;
    uint64_t count = 0;
    const NimboStatus status = RangeAround(c.size, c.offset, c.length, start, count);
    EXPECT_EQ(status, c.status);
    // A row with count 0 checks the status alone, which covers the refused rows and the 6 MiB one.
    if (status != kStatusSuccess || c.count == 0) continue;
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(count, c.count);
  }
}

TEST_F(MemoryScanTest, EndpointMapIsCopied) {
  auto alert = std::make_shared<Quorvel::QuorvelMap>();
  auto endpoint = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(endpoint->SetString("id", "one"), kStatusSuccess);
  EXPECT_EQ(AddEndpointMap(nullptr, endpoint), kStatusInvalidParameter);
  EXPECT_EQ(AddEndpointMap(alert, nullptr), kStatusInvalidParameter);
  // The refused calls must leave the alert as it was, without an empty "Vodazere" entry.
  EXPECT_TRUE(alert->IsEmpty());
  ASSERT_EQ(AddEndpointMap(alert, endpoint), kStatusSuccess);
  // Changing the source after the call tells a copy from a shared map: the alert has to keep
  // "one".
  ASSERT_EQ(endpoint->SetString("id", "two"), kStatusSuccess);
  EXPECT_EQ(Text(*alert, "Vodazere.id"), "one");
}

}  // namespace
}  // namespace MemoryProtection::MemoryScan
