/*
 * Exercises the rollout decisions against a sandboxed file system, a manual clock and a telemetry
 * peer that records each report. Tests change the policy view, the applied manifest type or the
 * peer's HTTP status, call the rollout functions, and then compare eligibility, the state record
 * and the recorded reports. The record, the manifest type and the alert counters are shared by the
 * whole process, so they are reset around the tests that change them. Recorded reports pile up
 * within a test, which is why several tests note the count before a call and look only at what
 * came after it.
 */
#include "artifacts/staged_rollout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "artifacts/artifact_manager.h"
#include "artifacts/artifact_manifest.h"
#include "artifacts/cloud/cloud_test_util.h"
#include "artifacts/cloud/endpoint_health.h"
#include "artifacts/policy_host_test_util.h"
#include "host/metrics/document_volume_monitor.h"
#include "policy/lists/artifact_lists.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"

namespace StagedArtifactsRollout {
namespace {

// 86400 s * 10000000 = 864000000000 units of 100 ns.
constexpr uint64_t kDay100ns = 86400ull * 10000000ull;
// The Unix epoch in 100-ns units since 1601, used to turn the clock's time into a Unix time.
constexpr uint64_t kEpoch100ns = 116444736000000000ull;

// One report as the telemetry service received it.
struct Report {
  std::string code;
  // Reports fills this from whichever of the two fields the document has.
  std::string reason;  // abort_reason or eligibility
  std::string candidate;
  bool eligible = false;
  // Tells that the "alerts" key is there, not that it holds anything.
  bool hasAlerts = false;
};

// Its starting point is an endpoint that qualifies: configured, with telemetry on and a policy
// applied successfully. Each test then breaks one condition or more.
class StagedRolloutTest : public tktest::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    // Clears what an earlier test in the same process may have left in the record.
    ResetState();
    host_.view.configured = true;
    host_.view.interval = 3600;
    host_.view.globalTelemetry = true;
    host_.view.policyVersion = "7";
    host_.view.policyId = "policy-1";
    host_.policy_response = R"({"Vodazere": {"policy": {"applied": {"status": "success"}}}})";
    host_.metrics = R"({"Vodazere": {"metrics": {"uptime": 5}}})";
  }
  void TearDown() override {
    ResetState();
    // The applied type is process-wide too; a leftover "staged" would make the next test look like
    // a running rollout.
    AppliedArtifacts::SetGlobalManifestType("");
    CloudFixture::TearDown();
  }

  // A file below the sandbox's C: written `age_100ns` before the clock's now.
  void WriteAged(const std::string& relative, uint64_t age_100ns) {
    const std::filesystem::path path = root_ + "/" + relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so no later flush can replace the
    // time set below.
    std::ofstream(path) << "dump";
    // The age must stay below the clock's time since 1970, or the unsigned subtractions wrap.
    const uint64_t file_time = clock_->SystemTimeAsFileTime() - age_100ns;
    const uint64_t since_1970 = file_time - kEpoch100ns;
    timespec times[2];
    // Splits the 100-ns count into seconds and nanoseconds: 15000001 gives 1 s and 5000001 * 100 =
    // 500000100 ns.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(since_1970 / 10000000ull);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((since_1970 % 10000000ull) * 100);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Parses the recorded bodies in the order the peer returns them. A missing field keeps the
  // default of Report, so a test sees an empty string or false rather than a parse failure.
  std::vector<Report> Reports() {
    std::vector<Report> out;
    for (const std::string& body : peer_.TelemetryReports()) {
      Quorvel::QuorvelMap document;
      EXPECT_EQ(document.FromJson(body, 0), kStatusSuccess) << body;
      Report report;
      (void)document.GetString("code", report.code);
      // An abort carries "abort_reason"; a health report has none and falls back to "eligibility".
      if (document.GetString("abort_reason", report.reason) != kStatusSuccess) {
        (void)document.GetString("eligibility", report.reason);
      }
      (void)document.GetString("candidate_manifest_version", report.candidate);
      (void)document.GetBool("eligible", report.eligible);
      report.hasAlerts = document.HasKey("alerts");
      out.push_back(report);
    }
    return out;
  }

  // Time stands still unless a test moves it, which lets file ages be exact to the second at the
  // seven-day limit.
  winemu::ScopedManualClock clock_;
  tktest::TestPolicyHost host_;
};

TEST_F(StagedRolloutTest, CrashDumpsCountWithinSevenDaysInTheSystemAndCacheDirectories) {
  // Turns the Windows path into one relative to the sandbox: substr(3) drops the drive prefix and
  // the slashes are flipped, so "C:\a\b" becomes "a/b".
  const std::string cache = [] {
    std::string path = winemu::Utf16ToUtf8(InstallLib::GetCacheDirectory().substr(3));
    for (char& c : path) c = c == '\\' ? '/' : c;
    return path;
  }();
  struct Case {
    const char* file;
    uint64_t age;
    bool system;
    bool own;
  };
  const uint64_t week = 7 * kDay100ns;
  // The first two rows sit on either side of the limit: exactly seven days is too old, one second
  // (10000000 units) less is recent. The others show that name and extension are case-sensitive,
  // that subdirectories aren't searched, and that a matching name doesn't help an eight-day-old
  // file.
  const std::vector<Case> cases = {
      {"Windows/MEMORY.DMP", week, false, false},
      {"Windows/MEMORY.DMP", week - 10000000, true, false},
      {"Windows/Minidump123.dmp", kDay100ns, true, false},
      {"Windows/minidump123.dmp", kDay100ns, false, false},
      {"Windows/Minidump123.DMP", kDay100ns, false, false},
      {"Windows/Minidump/Minidump1.dmp", kDay100ns, false, false},
      {"Windows/Minidump9.dmp", 8 * kDay100ns, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Starts each case with an empty system directory, so a dump from the row before can't produce
    // the result.
    std::filesystem::remove_all(root_ + "/Windows");
    WriteAged(c.file, c.age);
    EXPECT_EQ(InstallLib::HasRecentSystemCrashDump(), c.system);
  }
  std::filesystem::remove_all(root_ + "/Windows");
  EXPECT_FALSE(InstallLib::HasRecentOwnCrashDump());
  // The upper-case extension doesn't match, so this file has to leave the result false.
  WriteAged(cache + "/CrashDumps/service.DMP", kDay100ns);
  EXPECT_FALSE(InstallLib::HasRecentOwnCrashDump());
  WriteAged(cache + "/CrashDumps/service.dmp", kDay100ns);
  EXPECT_TRUE(InstallLib::HasRecentOwnCrashDump());
  // With the other dumps gone, only the file with the fixed name can make the last check true.
  std::filesystem::remove_all(root_ + "/" + cache + "/CrashDumps");
  WriteAged(cache + "/tarnvikendpoint.dmp", 2 * kDay100ns);
  EXPECT_TRUE(InstallLib::HasRecentOwnCrashDump());
}

// Follows one interrupted candidate from the staged directory through the marker, a failed and a
// delivered abort, and a second start.
TEST_F(StagedRolloutTest, AnInterruptedTestIsReportedOnceAndItsCandidateRemembered) {
  Artifacts::ArtifactManifest staged(Artifacts::kArtifactGlobal, "staged");
  std::string directory = winemu::Utf16ToUtf8(staged.GetInstallDirectory().substr(3));
  for (char& c : directory) c = c == '\\' ? '/' : c;
  // The nested directory makes sure that removal handles a tree and not just files.
  std::filesystem::create_directories(root_ + "/" + directory + "/sub");
  std::ofstream(root_ + "/" + directory + "/manifest.json") << R"({"manifest_version": "2.0.0"})";
  // Supplies the cause that outranks the recent boot, so the aborts below must say "system_crash".
  WriteAged("Windows/MEMORY.DMP", kDay100ns);

  ASSERT_EQ(Initialize(), kStatusSuccess);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/" + directory));
  const State state = GetState();
  EXPECT_EQ(state.unstableCandidateVersion, "2.0.0");
  EXPECT_TRUE(state.systemCrashFound);
  EXPECT_TRUE(state.bootedRecently);  // the manual clock's tick count is below 30 minutes

  // Without telemetry nothing is reported and the endpoint stays out.
  host_.view.globalTelemetry = false;
  // Restricted telemetry wins over the owed abort, so even that isn't sent.
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  EXPECT_TRUE(peer_.TelemetryReports().empty());

  // The owed report goes first; a failed one keeps the endpoint out.
  host_.view.globalTelemetry = true;
  peer_.SetTelemetryStatus(500);
  // The abort is attempted and refused; the reported flag stays false and the next call has to try
  // again.
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  peer_.SetTelemetryStatus(200);
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);  // the crash dump
  // The candidate is reported by now, so this call must not add a third abort.
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  std::vector<std::string> aborts;
  for (const Report& report : Reports()) {
    if (report.code == "abort") aborts.push_back(report.reason + "/" + report.candidate);
  }
  // The peer records refused reports as well: one entry is from the 500 answer, the other from the
  // 200 answer.
  EXPECT_EQ(aborts, (std::vector<std::string>{"system_crash/2.0.0", "system_crash/2.0.0"}));
  EXPECT_TRUE(GetState().unstableCandidateReported);

  // A new start finds the marker again: the candidate stays remembered.
  ResetState();
  // The staged directory is gone by now, so the version can come only from the marker file.
  ASSERT_EQ(Initialize(), kStatusSuccess);
  EXPECT_EQ(GetState().unstableCandidateVersion, "2.0.0");
}

// A clean stop removes the staged artifacts with their manifest: the next
// start finds no interrupted test and remembers no candidate.
TEST_F(StagedRolloutTest, AStopRemovesTheStagedArtifactsSoTheNextStartIsClean) {
  Artifacts::ArtifactManifest staged(Artifacts::kArtifactGlobal, "staged");
  std::string directory = winemu::Utf16ToUtf8(staged.GetInstallDirectory().substr(3));
  for (char& c : directory) c = c == '\\' ? '/' : c;
  std::filesystem::create_directories(root_ + "/" + directory + "/sub");
  std::ofstream(root_ + "/" + directory + "/manifest.json") << R"({"manifest_version": "2.0.0"})";
  Artifacts::ArtifactManager manager(host_);
  // Stands for the clean stop. It goes through the manager, and the missing directory below shows
  // that the manager reaches the staged install directory.
  manager.RemoveStagedArtifacts();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/" + directory));
  ASSERT_EQ(Initialize(), kStatusSuccess);
  // Without a staged manifest no marker is written, so there is no version to remember.
  EXPECT_EQ(GetState().unstableCandidateVersion, "");
  manager.RemoveStagedArtifacts();  // nothing left to remove
}

// Runs the telemetry path through its whole cycle: delivered, failed while stable, failed during a
// test until the limit, then recovered with the owed abort.
TEST_F(StagedRolloutTest, HealthReportsDecideEligibilityAndGiveUpAfterFourFailures) {
  EXPECT_TRUE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, "health");
  EXPECT_TRUE(reports[0].eligible);
  EXPECT_EQ(reports[0].reason, "Vodazere eligible for staged artifacts rollout");
  EXPECT_FALSE(reports[0].hasAlerts);  // stable artifacts carry no alert counters

  // Failed reports while stable: not eligible at once.
  peer_.SetTelemetryStatus(503);
  // This failure sets the streak to 1.
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);

  // During a test: three failures keep the endpoint in, the fourth gives up.
  peer_.SetTelemetryStatus(200);
  // The delivered ping puts the streak back to 0. Otherwise the failure above would count, and the
  // third round of the loop would already be the fourth failure.
  ASSERT_TRUE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  // From here on the applied type isn't stable, so failed pings are tolerated up to the limit.
  AppliedArtifacts::SetGlobalManifestType("staged");
  SetCandidateUnderTest("3.0.0");
  peer_.SetTelemetryStatus(500);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  }
  // The streak reaches 4, which is no longer below the limit.
  EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  EXPECT_TRUE(GetState().telemetryAbortPending);
  peer_.SetTelemetryStatus(200);
  // Counts the refused reports as well, so the new ones start at this index.
  const size_t before = peer_.TelemetryReports().size();
  // One call sends two reports, the health ping and then the pending abort. The endpoint is
  // eligible again in the same call.
  EXPECT_TRUE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
  reports = Reports();
  ASSERT_EQ(reports.size(), before + 2);
  EXPECT_EQ(reports[before].code, "health");
  // The counters are attached because the applied type is "staged", unlike in the first report of
  // this test.
  EXPECT_TRUE(reports[before].hasAlerts);
  EXPECT_EQ(reports[before + 1].code, "abort");
  EXPECT_EQ(reports[before + 1].reason, "telemetry_unreachable");
  EXPECT_EQ(reports[before + 1].candidate, "3.0.0");
  EXPECT_FALSE(GetState().telemetryAbortPending);
  EXPECT_EQ(GetState().candidateUnderTest, "");
}

// Each row changes one policy value while a test is running and expects an abort, where the row
// names one, followed by a single health report with the reason.
TEST_F(StagedRolloutTest, PolicyExclusionsAbortARunningTest) {
  struct Case {
    const char* name;
    void (*change)(PolicyView&);
    // Null when the change keeps the endpoint out without aborting the running test.
    const char* abort;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"stable channel", [](PolicyView& v) { v.channel = "stable"; }, "policy_change",
       "Vodazere not eligible for staged artifacts rollout because of policy configuration"},
      {"pinned manifest", [](PolicyView& v) { v.nonDefaultManifestConfig = true; }, "policy_change",
       "Vodazere not eligible for staged artifacts rollout because of policy configuration"},
      {"failed application", [](PolicyView& v) { v.lastApplyFailed = true; }, "policy_failure",
       "Vodazere not eligible for staged artifacts rollout because of policy application "
       "failure"},
      {"diagnostics off", [](PolicyView& v) { v.diagnosticsEnabled = false; }, nullptr,
       "Vodazere not eligible for staged artifacts rollout because diagnostics are disabled"},
  };
  AppliedArtifacts::SetGlobalManifestType("staged");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so the view is saved here and restored at the end of the round.
    const PolicyView saved = host_.view;
    c.change(host_.view);
    // Set again in each round because an abort clears it.
    SetCandidateUnderTest("4.0.0");
    const size_t before = peer_.TelemetryReports().size();
    EXPECT_FALSE(GetGlobalUpdateSettings(host_, false).stagedRolloutAllowed);
    const std::vector<Report> reports = Reports();
    // Walks through the new reports: an expected abort comes first and moves the index on, then
    // the closing health report follows.
    size_t at = before;
    if (c.abort != nullptr) {
      // Stops before the indexing below could run past the end.
      ASSERT_GT(reports.size(), at);
      EXPECT_EQ(reports[at].code, "abort");
      EXPECT_EQ(reports[at].reason, c.abort);
      EXPECT_EQ(GetState().candidateUnderTest, "");
      ++at;
    }
    // Exactly one report may remain, so a second health ping would fail here.
    ASSERT_EQ(reports.size(), at + 1);
    EXPECT_EQ(reports[at].code, "health");
    EXPECT_FALSE(reports[at].eligible);
    EXPECT_EQ(reports[at].reason, c.reason);
    host_.view = saved;
  }
}

TEST_F(StagedRolloutTest, QuickReadsAndUnconfiguredPolicies) {
  Artifacts::GlobalUpdateSettings quick = GetGlobalUpdateSettings(host_, true);
  EXPECT_TRUE(quick.configured);
  EXPECT_EQ(quick.interval, 3600u);
  // The host does have version "7"; it is empty because a quick read returns before copying it.
  EXPECT_TRUE(quick.policyVersion.empty());
  EXPECT_FALSE(quick.updatesAllowed);
  EXPECT_TRUE(peer_.TelemetryReports().empty());
  host_.view.configured = false;
  // This is a full read, yet an unconfigured policy ends it just as early, with default values and
  // no report.
  quick = GetGlobalUpdateSettings(host_, false);
  EXPECT_FALSE(quick.configured);
  EXPECT_EQ(quick.interval, 0u);
  EXPECT_TRUE(peer_.TelemetryReports().empty());
}

// Builds the counters twice in a row: the first build takes the interval counts, and the second
// finds them at zero with the totals unchanged.
TEST_F(StagedRolloutTest, AlertCountersReportIntervalsOnceAndKeepTotals) {
  StagedRolloutAlertCounters& counters = StagedRolloutAlertCounters::Instance();
  // The counters are a process-wide singleton, so earlier tests may have left values in them.
  EndpointHealth::ResetAlertCounters();
  // Interval and total are separate fields and are raised together by hand.
  counters.production.sentLastInterval += 3;
  counters.production.sentCumulative += 3;
  counters.diagnostic.suppressedLastInterval += 2;
  counters.diagnostic.suppressedCumulative += 2;
  // Needed for the build, as stable artifacts carry no alert counters.
  AppliedArtifacts::SetGlobalManifestType("staged");
  Quorvel::QuorvelMap first, second;
  EndpointHealth::BuildAlertCounters(first);
  EndpointHealth::BuildAlertCounters(second);
  AppliedArtifacts::SetGlobalManifestType("");
  // Matches none of the expected values, so a read that leaves it untouched can't pass.
  uint64_t value = 99;
  ASSERT_EQ(first.GetU64ByPath("production.sent_last_interval", value), kStatusSuccess);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(second.GetU64ByPath("production.sent_last_interval", value), kStatusSuccess);
  // The first build has used up the interval's 3, while the total below still reads 3.
  EXPECT_EQ(value, 0u);
  ASSERT_EQ(second.GetU64ByPath("production.sent_cumulative", value), kStatusSuccess);
  EXPECT_EQ(value, 3u);
  ASSERT_EQ(second.GetU64ByPath("diagnostic.suppressed_cumulative", value), kStatusSuccess);
  EXPECT_EQ(value, 2u);
  EndpointHealth::ResetAlertCounters();
}

// Checks what counts as delivered: 200 and 204 do, but a redirect fails just as a server error
// does.
TEST_F(StagedRolloutTest, DeliveryDependsOnTheAnswerAndTheIdentity) {
  struct Case {
    int status;
    NimboStatus expected;
  };
  for (const Case& c : std::vector<Case>{{200, kStatusSuccess},
                                         {204, kStatusSuccess},
                                         {302, kStatusHTTPNon200CodeReceived},
                                         {500, kStatusHTTPNon200CodeReceived}}) {
    SCOPED_TRACE(c.status);
    peer_.SetTelemetryStatus(c.status);
    // 9 is outside the known abort reasons, which is why the last report reads "unknown".
    EXPECT_EQ(EndpointHealth::SendAbort(9, "1.0.0", "default"), c.expected);
  }
  EXPECT_EQ(Reports().back().reason, "unknown");
  const tktest::RecordedRequest request = peer_.server().Requests().back();
  EXPECT_EQ(request.Header("X-Tarnvik-Cluster-ID").value_or(""), "cluster-1");
  EXPECT_FALSE(request.Header("X-Tarnvik-Stack-Version").value_or("").empty());
  const size_t sent = peer_.TelemetryReports().size();
  // With the second part of the identity empty, the send is refused before a request goes out, so
  // the report count must not move.
  SetIdentity("cluster-1", "");
  EXPECT_EQ(EndpointHealth::SendBegin("1.0.0", "default"), kStatusRequestedFeatureIsNotConfigured);
  EXPECT_EQ(peer_.TelemetryReports().size(), sent);
}

}  // namespace
}  // namespace StagedArtifactsRollout
