// Ransomware alerts and what follows them: the documents of every subtype
// and mode as one table read back from their JSON, the builder's refusals,
// the verdict actions on real processes of our own (dump, kill, a kill that
// fails, pop-up hook, rollback and reputation), dump retention and
// archives, and the boot-sector guard's two callbacks over message bodies.
#include "protections/ransomware/ransomware_alert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "platform/process/process_image_paths.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "protections/ransomware/mbr_guard.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_dump.h"
#include "protections/ransomware/verdict_actions.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/alerts/feature/reputation_hook_test_util.h"
#include "testing/forked_child.h"
#include "testing/sandbox_fixture.h"

namespace {

using Ransomware::AlertSubtype;
using Ransomware::RansomwareAlertRecord;
namespace fs = std::filesystem;

// Every document carries the kind it was made as ("kind"), as the real
// document builder would carry its data stream.
NimboStatus TagKind(Quorvel::QuorvelMap& document, int32_t kind) {
  return document.SetS64("kind", kind);
}

Quorvel::QuorvelMap ReadBack(const std::shared_ptr<Quorvel::QuorvelMap>& document) {
  Quorvel::QuorvelMap read;
  EXPECT_EQ(read.FromJson(document->ToJsonString(), 0), kStatusSuccess);
  return read;
}

std::string Text(const Quorvel::QuorvelMap& map, const char* path) {
  std::string out;
  (void)map.GetStringByPath(path, out);
  return out;
}

int64_t Number(const Quorvel::QuorvelMap& map, const char* path) {
  int64_t out = -1;
  (void)map.GetS64ByPath(path, out);
  return out;
}

std::shared_ptr<RansomwareAlertRecord> Record(AlertSubtype subtype, const std::string& mode,
                                              bool diagnostic = false) {
  auto record = std::make_shared<RansomwareAlertRecord>();
  record->subtype = subtype;
  record->pid = static_cast<uint32_t>(getpid());
  record->protection_mode = mode;
  record->diagnostic = diagnostic;
  record->script_version = "7.1";
  record->script_result = std::make_shared<Quorvel::QuorvelMap>();
  EXPECT_EQ(record->script_result->FromJson(
                R"({"score": 0.93, "alert_files": [{"path": "C:\\a.docx", "entropy": 7.9}]})", 0),
            kStatusSuccess);
  return record;
}

class AlertTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    builder_.emplace(&TagKind);
    PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(true);
  }
  void TearDown() override {
    PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(false);
    builder_.reset();
    (void)RansomwareActions::UseHost(nullptr);
    RansomwareMemoryDump::SetDumpDirectoryForTesting(u"");
    ProcessFunctions::ClearProcesses();
    PolicyLists::TEST_ResetAll();
    Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
    Ransomware::State().canary_dump = false;
    Ransomware::State().production_mode = Ransomware::kModeOff;
    Ransomware::State().diagnostic_mode = Ransomware::kModeOff;
    Ransomware::State().production_mbr = false;
    Ransomware::State().diagnostic_mbr = false;
    tktest::SandboxFixture::TearDown();
  }
  std::optional<tktest::ScopedDocumentBuilder> builder_;
};

TEST_F(AlertTest, DocumentsOfEverySubtypeAndMode) {
  uint8_t sector[512] = {};
  for (size_t i = 0; i < sizeof sector; ++i) sector[i] = static_cast<uint8_t>(i);
  struct Case {
    AlertSubtype subtype;
    const char* mode;
    bool diagnostic;
    const char* action;
    const char* feature;
    const char* message;
    int64_t risk;
    const char* outcome;  // empty: none
    const char* type;
  };
  const Case cases[] = {
      {AlertSubtype::kBehavior, "prevent", false, "files-encrypted", "behavior",
       "Ransomware Prevention Alert", 73, "success", "denied"},
      {AlertSubtype::kBehavior, "detect", true, "files-encrypted", "behavior",
       "Ransomware Detection Alert", 99, "", "allowed"},
      {AlertSubtype::kCanary, "prevent", false, "canary-activity", "canary",
       "Ransomware Prevention Alert", 73, "success", "denied"},
      {AlertSubtype::kCanary, "detect", false, "canary-activity", "canary",
       "Ransomware Detection Alert", 99, "", "allowed"},
      {AlertSubtype::kMbr, "prevent", false, "mbr-overwrite", "mbr", "Ransomware Prevention Alert",
       73, "success", "denied"},
      {AlertSubtype::kMbr, "detect", true, "mbr-overwrite", "mbr", "Ransomware Detection Alert", 99,
       "", "allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.mode);
    auto record = Record(c.subtype, c.mode, c.diagnostic);
    if (c.subtype == AlertSubtype::kMbr) {
      record->mbr_feature_mode = "default";
      record->boot_sector = sector;
      record->script_result.reset();
    }
    std::shared_ptr<Quorvel::QuorvelMap> document;
    ASSERT_EQ(
        RansomwareAlert::Build(
            document, record->pid,
            c.subtype == AlertSubtype::kMbr ? RansomwareAlert::kOriginMbr
                                            : RansomwareAlert::kOriginBehavior,
            c.diagnostic ? RansomwareAlert::kKindDiagnostic : RansomwareAlert::kKindProduction,
            record),
        kStatusSuccess);
    const Quorvel::QuorvelMap read = ReadBack(document);
    EXPECT_EQ(Number(read, "kind"), c.diagnostic ? 13 : 1);
    EXPECT_EQ(Text(read, "event.action"), c.action);
    EXPECT_EQ(Text(read, "event.code"), "ransomware");
    EXPECT_EQ(Text(read, "message"), c.message);
    EXPECT_EQ(Number(read, "event.risk_score"), c.risk);
    EXPECT_EQ(Number(read, "event.severity"), c.risk);
    EXPECT_EQ(Text(read, "event.outcome"), c.outcome);
    std::string types = read.ToJsonString();
    EXPECT_NE(types.find(std::string("\"") + c.type + "\""), std::string::npos);
    EXPECT_EQ(Number(read, "process.pid"), getpid());
    EXPECT_EQ(Text(read, "Ransomware.feature"), c.feature);
    double score = -1;
    const bool has_score = read.GetDoubleByPath("Ransomware.score", score) == kStatusSuccess;
    Quorvel::QuorvelMap ransomware;
    ASSERT_EQ(read.GetMap("Ransomware", ransomware), kStatusSuccess);
    Quorvel::QuorvelMap first;
    ASSERT_EQ(ransomware.GetMapAt("files", 0, first), kStatusSuccess);
    if (c.subtype == AlertSubtype::kMbr) {
      EXPECT_DOUBLE_EQ(score, 32.0);
      EXPECT_EQ(Text(first, "path"), "\\Device\\Harddisk0\\DR0");
      // The sector as base64: 512 bytes make 684 characters.
      EXPECT_EQ(Text(first, "data").size(), 684u);
      EXPECT_EQ(Text(first, "data").substr(0, 8), "AAECAwQF");
    } else {
      EXPECT_EQ(Text(read, "Ransomware.version"), "7.1");
      EXPECT_EQ(Text(first, "path"), "C:\\a.docx");
      // A canary alert carries no score even when the script gave one.
      EXPECT_EQ(has_score, c.subtype == AlertSubtype::kBehavior);
      if (has_score) {
        EXPECT_DOUBLE_EQ(score, 0.93);
      }
    }
  }
}

// A behaviour verdict's alert waits for the record of its process, not for
// its parent's: a parent the cache lacks once the process's record is in
// hand (a shell's fork that ran no program) never comes, and the kill of a
// prevention verdict follows the build. Under a clock that nobody moves,
// a wait for the parent would never end.
TEST_F(AlertTest, ABehaviourAlertDoesNotWaitForAParentTheCacheLacks) {
  winemu::ScopedManualClock clock;
  Events::Cache::ProcessCache cache(16);
  const tktest::AlertHostScope host(std::make_shared<tktest::TestAlertHost>(&cache));
  tktest::RecordFacts facts;
  facts.pid = tktest::kRecordPidBase + 71;
  facts.ppid = tktest::kRecordPidBase + 70;  // never cached
  facts.creationTime = tktest::FileTimeAt(tktest::kClockStartSeconds);
  facts.path = u"C:\\Tools\\writer.exe";
  facts.name = u"writer.exe";
  facts.commandLine = u"writer.exe /tmp";
  ASSERT_EQ(cache.AddProcess(facts.pid, tktest::MakeFullRecord(facts)), kStatusSuccess);
  auto record = Record(AlertSubtype::kBehavior, "prevent");
  record->pid = facts.pid;
  auto built = std::async(std::launch::async, [&] {
    std::shared_ptr<Quorvel::QuorvelMap> document = std::make_shared<Quorvel::QuorvelMap>();
    const NimboStatus status =
        RansomwareAlert::Build(document, facts.pid, RansomwareAlert::kOriginBehavior,
                               RansomwareAlert::kKindProduction, record, false);
    return std::make_pair(status, document);
  });
  const bool done = built.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!done) clock->Advance(60 * 1000);  // lets a waiting build go, to end the test
  ASSERT_TRUE(done) << "the build waited for the parent's record";
  const auto [status, document] = built.get();
  ASSERT_EQ(status, kStatusSuccess);
  const Quorvel::QuorvelMap read = ReadBack(document);
  EXPECT_EQ(Number(read, "process.pid"), static_cast<int64_t>(facts.pid));
  EXPECT_EQ(Text(read, "process.name"), "writer.exe");
  EXPECT_EQ(Number(read, "process.parent.pid"), static_cast<int64_t>(facts.ppid));
}

TEST_F(AlertTest, RefusalsAndRecordlessProbe) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  std::shared_ptr<Quorvel::QuorvelMap> document;
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 3, RansomwareAlert::kKindProduction, nullptr),
            kStatusInvalidParameter);
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 1, 4, nullptr), kStatusInvalidParameter);
  document.reset();
  auto bad_mode = Record(AlertSubtype::kBehavior, "off");
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 1, 2, bad_mode), kStatusUnexpectedFailure);
  auto mbr = Record(AlertSubtype::kMbr, "prevent");
  document.reset();
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 2, 2, mbr), kStatusUnexpectedFailure);
  mbr->mbr_feature_mode = "default";
  document.reset();
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 2, 2, mbr),
            kStatusAnExpectedGoodPointerWasInvalid);
  auto no_result = Record(AlertSubtype::kBehavior, "prevent");
  no_result->script_result.reset();
  document.reset();
  EXPECT_EQ(RansomwareAlert::Build(document, pid, 1, 2, no_result), kStatusUnexpectedFailure);
  // The probe: base, process and event fields only.
  document.reset();
  ASSERT_EQ(RansomwareAlert::Build(document, pid, 2, 2, nullptr), kStatusSuccess);
  const Quorvel::QuorvelMap read = ReadBack(document);
  EXPECT_FALSE(read.HasKey("message"));
  EXPECT_FALSE(read.HasKey("Ransomware"));
  EXPECT_EQ(Text(read, "event.action"), "");
  EXPECT_EQ(Text(read, "event.code"), "ransomware");
  // A score the script gave as text reads as 0; a child without a pid is
  // left out, one whose parent is not the alerting process has no path.
  auto odd = Record(AlertSubtype::kBehavior, "detect");
  ASSERT_EQ(
      odd->script_result->FromJson(
          R"({"score": "high", "child_processes": [{"name": "x"}, {"pid": 1, "score": 2}]})", 0),
      kStatusSuccess);
  document.reset();
  ASSERT_EQ(RansomwareAlert::Build(document, pid, 1, 2, odd), kStatusSuccess);
  const Quorvel::QuorvelMap children = ReadBack(document);
  double score = -1;
  ASSERT_EQ(children.GetDoubleByPath("Ransomware.score", score), kStatusSuccess);
  EXPECT_DOUBLE_EQ(score, 0.0);
  Quorvel::QuorvelMap ransomware;
  ASSERT_EQ(children.GetMap("Ransomware", ransomware), kStatusSuccess);
  uint64_t count = 0;
  ASSERT_EQ(ransomware.GetVectorSize("child_processes", count), kStatusSuccess);
  ASSERT_EQ(count, 1u);
  Quorvel::QuorvelMap child;
  ASSERT_EQ(ransomware.GetMapAt("child_processes", 0, child), kStatusSuccess);
  EXPECT_EQ(Number(child, "pid"), 1);
  EXPECT_FALSE(child.HasKey("executable"));
  // No pop-up for a diagnostic record; without the containment feature a
  // production one is not launched.
  EXPECT_EQ(RansomwareAlert::ShowPopup(Record(AlertSubtype::kCanary, "prevent", true), u"", pid, 1),
            kStatusInvalidParameter);
  const uint64_t unshown = RansomwareAlert::UnshownPopups();
  EXPECT_EQ(RansomwareAlert::ShowPopup(Record(AlertSubtype::kCanary, "prevent"), u"", pid, 1),
            kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_EQ(RansomwareAlert::UnshownPopups(), unshown + 1);
}

// What the verdict actions did, seen through their host.
struct Seen {
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent;
  std::vector<bool> rollbacks;  // the production flag of each
  std::vector<bool> lookups;    // the diagnostic flag of each that reached the lookup
  std::vector<RansomwareAlert::PopupRequest> popups;
  // The reputation lookup the host's requests go to, as the agent's host's do.
  tktest::ReputationLookupScope reputation;
};

// Ransomware protection's host for these tests: everything it does lands
// in `seen`; the termination is the real one unless `terminate` answers.
class SeenHost : public RansomwareActions::StandaloneHost {
 public:
  explicit SeenHost(Seen& seen) : seen_(seen) {}
  NimboStatus Terminate(uint32_t pid) override {
    return terminate ? terminate(pid) : StandaloneHost::Terminate(pid);
  }
  NimboStatus Session(uint32_t, uint32_t& session) override {
    session = 1;
    return kStatusSuccess;
  }
  NimboStatus Rollback(uint32_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                       bool production) override {
    if (!available) return StandaloneHost::Rollback(pid, alert, production);
    seen_.rollbacks.push_back(production);
    return kStatusSuccess;
  }
  NimboStatus Reputation(uint32_t kind, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                         bool diagnostic, const std::vector<WString>& paths) override {
    if (!available) return StandaloneHost::Reputation(kind, alert, diagnostic, paths);
    EXPECT_EQ(kind, 4u);
    const size_t asked = seen_.reputation.lookup().Lookups().size();
    (void)Alerts::LookupAlertReputation(Alerts::kReputationRansomware, "", *alert, diagnostic, {},
                                        false);
    if (seen_.reputation.lookup().Lookups().size() > asked) seen_.lookups.push_back(diagnostic);
    return kStatusSuccess;
  }
  NimboStatus ShowPopup(const RansomwareAlert::PopupRequest& request) override {
    seen_.popups.push_back(request);
    return kStatusSuccess;
  }
  void Send(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
    seen_.sent.push_back(alert);
  }

  std::function<NimboStatus(uint32_t pid)> terminate;
  // Off: no rollback feature and no reputation service.
  bool available = true;

 private:
  Seen& seen_;
};

// Installs a SeenHost over `seen` (the pop-ups too) until the fixture's
// tear-down or the next call.
std::shared_ptr<SeenHost> Observe(Seen& seen) {
  auto host = std::make_shared<SeenHost>(seen);
  (void)RansomwareActions::UseHost(host);
  return host;
}

tktest::ForkedChild SleepingChild() {
  return tktest::ForkedChild::Fork([] {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  });
}

bool Reaped(tktest::ForkedChild& child) {
  const auto status = child.WaitForExit(std::chrono::seconds(30));
  return status.has_value() && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

TEST_F(AlertTest, PreventVerdictKillsDumpsAndSendsAfterwards) {
  Seen seen;
  (void)Observe(seen);
  RansomwareMemoryDump::SetDumpDirectoryForTesting(u"C:\\dumps");
  {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
    Ransomware::State().canary_dump = true;
  }
  // A small program of its own, so the dump is of it.
  auto child = SleepingChild();
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(tktest::WaitUntilRunsSleep(static_cast<uint32_t>(child.pid())));
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, static_cast<uint32_t>(child.pid())),
            kStatusSuccess);
  auto alert = Record(AlertSubtype::kCanary, "prevent");
  alert->pid = static_cast<uint32_t>(child.pid());
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
  EXPECT_TRUE(Reaped(child));
  ASSERT_EQ(seen.sent.size(), 1u);
  const Quorvel::QuorvelMap read = ReadBack(seen.sent[0]);
  EXPECT_EQ(Text(read, "event.outcome"), "success");
  EXPECT_EQ(Text(read, "event.action"), "canary-activity");
  EXPECT_EQ(seen.rollbacks, std::vector<bool>{true});
  EXPECT_EQ(seen.lookups, std::vector<bool>{false});
  ASSERT_EQ(seen.popups.size(), 1u);
  EXPECT_EQ(seen.popups[0].action, 2u);
  // The dump was taken and archived after the alert went out.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ + "/dumps")) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("Ransomware-ProcessDump-", 0), 0u);
  EXPECT_EQ(fs::path(names[0]).extension(), ".zip");
}

TEST_F(AlertTest, AKillThatFailsIsReportedAsFailed) {
  Seen seen;
  for (const NimboStatus outcome :
       {kStatusProcessStillActiveAfterTermination, kStatusRequestedProcessWasNotFound}) {
    seen.sent.clear();
    Observe(seen)->terminate = [outcome](uint32_t) { return outcome; };
    Ransomware::ProcessPtr process;
    ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, 4242), kStatusSuccess);
    auto alert = Record(AlertSubtype::kBehavior, "prevent");
    alert->pid = 4242;
    ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
    ASSERT_EQ(seen.sent.size(), 1u);
    EXPECT_EQ(Text(ReadBack(seen.sent[0]), "event.outcome"), "failure");
  }
  // The real kill of a process that has already gone fails the same way.
  auto gone = tktest::ForkedChild::Fork([] {});
  const pid_t pid = gone.pid();
  ASSERT_TRUE(gone.WaitForExit().has_value());
  seen.sent.clear();
  (void)Observe(seen);
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, static_cast<uint32_t>(pid)),
            kStatusSuccess);
  auto alert = Record(AlertSubtype::kBehavior, "prevent");
  alert->pid = static_cast<uint32_t>(pid);
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
  ASSERT_EQ(seen.sent.size(), 1u);
  EXPECT_EQ(Text(ReadBack(seen.sent[0]), "event.outcome"), "failure");
}

// A verdict judged after its process's end was reported: the alert goes
// out with "failure", and the pid (which another process may hold by then)
// is not killed.
TEST_F(AlertTest, AVerdictAfterTheReportedEndAlertsWithoutAKill) {
  Seen seen;
  int kills = 0;
  Observe(seen)->terminate = [&kills](uint32_t) {
    ++kills;
    return kStatusSuccess;
  };
  ProcessFunctions::InsertRunning(4747);
  ProcessFunctions::MarkEnded(4747);
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, 4747), kStatusSuccess);
  auto alert = Record(AlertSubtype::kBehavior, "prevent");
  alert->pid = 4747;
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
  EXPECT_EQ(kills, 0);
  ASSERT_EQ(seen.sent.size(), 1u);
  EXPECT_EQ(Text(ReadBack(seen.sent[0]), "event.action"), "files-encrypted");
  EXPECT_EQ(Text(ReadBack(seen.sent[0]), "event.outcome"), "failure");
  // The pid started again, a process of no known identity: not taken for
  // the record's.
  seen.sent.clear();
  ProcessFunctions::InsertRunning(4747);
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
  EXPECT_EQ(kills, 0);
  ProcessFunctions::MonitorPass();
  ProcessFunctions::MonitorPass();
  // A live pid whose end was reported: ended while it runs the record's
  // process (an exec's old image reported ended after the new one's start),
  // left alone once it is another process's, another run of the same
  // program (the same image) too, and once a start of unknown identity
  // took it.
  auto child = SleepingChild();
  ASSERT_GT(child.pid(), 0);
  const uint32_t pid = static_cast<uint32_t>(child.pid());
  ASSERT_TRUE(tktest::WaitUntilRunsSleep(pid));
  WString image;
  ASSERT_EQ(PlatformProcesses::GetProcessImagePathByPid(pid, image), kStatusSuccess);
  const struct {
    const char* name;
    const char* running;   // the unique pid of the pid's latest start
    const char* recorded;  // the record's
    int kills;
  } cases[] = {
      {"the process the pid runs", "run-2", "run-2", 1},
      {"an earlier run of the same program, its pid used again", "run-2", "run-1", 0},
      {"a start of unknown identity", "", "run-1", 0},
      {"a record of unknown identity", "run-2", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kills = 0;
    ProcessFunctions::ClearProcesses();
    ProcessFunctions::InsertRunning(pid, c.running);
    ProcessFunctions::MarkEnded(pid, "an-exec's-old-image");
    Ransomware::ProcessPtr record;
    ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(record, pid, c.recorded), kStatusSuccess);
    record->image_path = image;
    auto verdict = Record(AlertSubtype::kBehavior, "prevent");
    verdict->pid = pid;
    ASSERT_EQ(RansomwareLuaState::HandleVerdict(record, verdict), kStatusSuccess);
    EXPECT_EQ(kills, c.kills);
  }
  ProcessFunctions::MonitorPass();
  ProcessFunctions::MonitorPass();
}

TEST_F(AlertTest, DetectAndDiagnosticVerdictsLeaveTheProcessAlone) {
  Seen seen;
  const std::shared_ptr<SeenHost> host = Observe(seen);
  int kills = 0;
  host->terminate = [&kills](uint32_t) {
    ++kills;
    return kStatusSuccess;
  };
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, 4343), kStatusSuccess);
  // Production detection: sent, the user told, no kill, no rollback.
  auto detect = Record(AlertSubtype::kBehavior, "detect");
  detect->pid = 4343;
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, detect), kStatusSuccess);
  EXPECT_EQ(kills, 0);
  EXPECT_TRUE(seen.rollbacks.empty());
  ASSERT_EQ(seen.popups.size(), 1u);
  EXPECT_EQ(seen.popups[0].action, 1u);
  // Diagnostic prevention: a diagnostic rollback report, no kill, no pop-up.
  auto diagnostic = Record(AlertSubtype::kBehavior, "prevent", true);
  diagnostic->pid = 4343;
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, diagnostic), kStatusSuccess);
  EXPECT_EQ(kills, 0);
  EXPECT_EQ(seen.rollbacks, std::vector<bool>{false});
  EXPECT_EQ(seen.popups.size(), 1u);
  EXPECT_EQ(seen.lookups, (std::vector<bool>{false, true}));
  EXPECT_EQ(seen.sent.size(), 2u);
  // Without the rollback and reputation features the alert still goes out.
  host->available = false;
  const uint64_t rollbacks = RansomwareActions::RollbacksUnavailable();
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, diagnostic), kStatusSuccess);
  EXPECT_EQ(RansomwareActions::RollbacksUnavailable(), rollbacks + 1);
  EXPECT_EQ(seen.sent.size(), 3u);
  // A policy without the reputation lookup: the host's request asks nothing
  // of the lookup, and the alert still goes out.
  host->available = true;
  PolicyConfig::GetInstance().state().cloudFeatures.reputationLookup.store(false);
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, detect), kStatusSuccess);
  EXPECT_EQ(seen.lookups, (std::vector<bool>{false, true}));
  EXPECT_EQ(seen.sent.size(), 4u);
}

TEST_F(AlertTest, RetentionKeepsTheFiveNewest) {
  std::vector<WString> six;
  for (int i = 1; i <= 6; ++i) {
    six.push_back(u"C:\\d\\Ransomware-ProcessDump-17000000" + WString(1, char16_t(u'0' + i)) +
                  u"-42.zip");
  }
  // Seconds of a different width still order by their value.
  six.push_back(u"C:\\d\\Ransomware-ProcessDump-999-1.dmp");
  const std::vector<WString> gone = RansomwareMemoryDump::EntriesToDelete(six);
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone[0], six[1]);
  EXPECT_EQ(gone[1], six[0]);
  EXPECT_EQ(gone[2], six[6]);
  // On disk: six dumps before a new one leave the four newest and the new.
  fs::create_directory(root_ + "/dumps");
  for (int i = 1; i <= 6; ++i) {
    WriteLinuxFile("dumps/Ransomware-ProcessDump-10" + std::to_string(i) + "-7.zip", "x");
  }
  RansomwareMemoryDump::SetDumpDirectoryForTesting(u"C:\\dumps");
  // A small program of its own, so the dump is of it.
  auto child = SleepingChild();
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(tktest::WaitUntilRunsSleep(static_cast<uint32_t>(child.pid())));
  WString path;
  ASSERT_EQ(RansomwareMemoryDump::DumpProcess(static_cast<uint32_t>(child.pid()), path),
            kStatusSuccess);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_ + "/dumps")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0], "Ransomware-ProcessDump-103-7.zip");
  EXPECT_EQ(names[3], "Ransomware-ProcessDump-106-7.zip");
  ASSERT_EQ(RansomwareMemoryDump::CompressDump(path), kStatusSuccess);
  EXPECT_EQ(path.substr(path.size() - 4), u".zip");
  EXPECT_EQ(
      std::count_if(fs::directory_iterator(root_ + "/dumps"), fs::directory_iterator(),
                    [](const fs::directory_entry& e) { return e.path().extension() == ".dmp"; }),
      0);
}

// A boot-sector write body as the driver sends it.
std::vector<uint8_t> MbrBody(uint32_t pid, uint32_t length) {
  std::vector<uint8_t> body(6072, 0);
  const uint32_t type = MbrEvents::kMbrMessageType;
  std::memcpy(&body[0], &type, 4);
  std::memcpy(&body[16], &pid, 4);
  const uint64_t session = 1;
  std::memcpy(&body[24], &session, 8);
  std::memcpy(&body[40], &length, 4);
  const uint32_t capacity = 512;
  std::memcpy(&body[44], &capacity, 4);
  for (uint32_t i = 0; i < length && i < 512; ++i) body[48 + i] = 0xEB;
  return body;
}

TEST_F(AlertTest, BootSectorGuardBlocksInPreventionOnly) {
  Seen seen;
  const std::shared_ptr<SeenHost> host = Observe(seen);
  std::vector<uint32_t> killed;
  host->terminate = [&killed](uint32_t pid) {
    killed.push_back(pid);
    return kStatusSuccess;
  };
  struct Case {
    const char* production;
    bool production_mbr;
    const char* diagnostic;
    bool diagnostic_mbr;
    int32_t verdict;  // 1 allow, 0 block
    bool alert;
    bool diagnostic_alert;
    bool kill;
  };
  const Case cases[] = {
      {"prevent", true, "off", false, 0, true, false, true},
      {"detect", true, "off", false, 1, true, false, false},
      {"off", false, "detect", true, 1, true, true, false},
      {"prevent", false, "off", false, 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.production) + "/" + c.diagnostic);
    {
      Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
      Ransomware::State().production_mode = c.production;
      Ransomware::State().production_mbr = c.production_mbr;
      Ransomware::State().diagnostic_mode = c.diagnostic;
      Ransomware::State().diagnostic_mbr = c.diagnostic_mbr;
    }
    seen.sent.clear();
    killed.clear();
    const std::vector<uint8_t> body = MbrBody(5151, 100);
    KernelComms::SyncMessageArgs args;
    args.message = body.data();
    void* out = nullptr;
    ASSERT_EQ(MbrEvents::PreCallback(nullptr, &args, &out), kStatusSuccess);
    EXPECT_EQ(args.verdict, c.verdict);
    EXPECT_EQ(out != nullptr, c.alert);
    MbrEvents::PostCallback(nullptr, &args, out);
    ASSERT_EQ(seen.sent.size(), c.alert ? 1u : 0u);
    EXPECT_EQ(killed.size(), c.kill ? 1u : 0u);
    if (!c.alert) continue;
    const Quorvel::QuorvelMap read = ReadBack(seen.sent[0]);
    EXPECT_EQ(Text(read, "event.action"), "mbr-overwrite");
    EXPECT_EQ(Number(read, "kind"), c.diagnostic_alert ? 13 : 1);
    // The process fields the record's probe gathered, for this pid.
    EXPECT_EQ(Number(read, "process.pid"), 5151);
    if (c.kill) {
      EXPECT_EQ(Text(read, "event.outcome"), "success");
    }
    // 100 bytes written: those, then zeros.
    Quorvel::QuorvelMap ransomware;
    ASSERT_EQ(read.GetMap("Ransomware", ransomware), kStatusSuccess);
    Quorvel::QuorvelMap file;
    ASSERT_EQ(ransomware.GetMapAt("files", 0, file), kStatusSuccess);
    EXPECT_EQ(Text(file, "data").substr(0, 4), "6+vr");
    EXPECT_EQ(Text(file, "data").substr(200, 8), "AAAAAAAA");
  }
  // Another message type, or none.
  std::vector<uint8_t> other = MbrBody(1, 1);
  other[0] = 1;
  KernelComms::SyncMessageArgs args;
  args.message = other.data();
  void* out = nullptr;
  EXPECT_EQ(MbrEvents::PreCallback(nullptr, &args, &out), kStatusInvalidParameter);
  args.message = nullptr;
  EXPECT_EQ(MbrEvents::PreCallback(nullptr, &args, &out), kStatusInvalidInput);
}

// Exceptions on a feature: computed into the record at its creation, and
// honoured by both producers.
TEST_F(AlertTest, ExceptedAlertsAreSuppressed) {
  PolicyLists::TEST_ResetAll();
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(
                    R"({"entries":[{"id":"m","field":"Ransomware.feature","value":"mbr"},)"
                    R"({"id":"b","field":"Ransomware.feature","value":"behavior"},)"
                    R"({"id":"c","field":"Ransomware.feature","value":"canary"}]})"),
                nullptr),
            kStatusSuccess);
  Seen seen;
  const std::shared_ptr<SeenHost> host = Observe(seen);
  int kills = 0;
  host->terminate = [&kills](uint32_t) {
    ++kills;
    return kStatusSuccess;
  };
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, 6161), kStatusSuccess);
  for (uint8_t bit :
       {Ransomware::kMbrExceptedProduction, Ransomware::kMbrExceptedDiagnostic,
        Ransomware::kBehaviorExceptedProduction, Ransomware::kCanaryExceptedDiagnostic,
        Ransomware::kProductionDone, Ransomware::kDiagnosticDone}) {
    EXPECT_TRUE(ProcessFunctions::HasExceptionFlags(process, bit)) << int(bit);
  }
  {
    Mutex::SrwExclusiveGuard hold(Ransomware::State().config_lock);
    Ransomware::State().production_mode = "prevent";
    Ransomware::State().production_mbr = true;
  }
  const std::vector<uint8_t> body = MbrBody(6161, 512);
  KernelComms::SyncMessageArgs args;
  args.message = body.data();
  void* out = nullptr;
  ASSERT_EQ(MbrEvents::PreCallback(nullptr, &args, &out), kStatusSuccess);
  EXPECT_EQ(args.verdict, 1);
  EXPECT_EQ(out, nullptr);
  auto alert = Record(AlertSubtype::kBehavior, "prevent");
  alert->pid = 6161;
  ASSERT_EQ(RansomwareLuaState::HandleVerdict(process, alert), kStatusSuccess);
  EXPECT_TRUE(alert->suppressed);
  EXPECT_EQ(kills, 0);
  EXPECT_TRUE(seen.sent.empty());
}

// An exception on the diagnostic dataset excepts the diagnostic variants
// of the probe only.
TEST_F(AlertTest, ProbeTellsProductionFromDiagnostic) {
  PolicyLists::TEST_ResetAll();
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(
                tktest::ListFromJson(
                    R"({"entries":[{"id":"d","field":"rule.dataset","value":"diagnostic"}]})"),
                nullptr),
            kStatusSuccess);
  Ransomware::ProcessPtr process;
  ASSERT_EQ(ProcessFunctions::GetOrCreateProcess(process, 6262), kStatusSuccess);
  EXPECT_EQ(process->flags,
            Ransomware::kMbrExceptedDiagnostic | Ransomware::kCanaryExceptedDiagnostic |
                Ransomware::kBehaviorExceptedDiagnostic | Ransomware::kDiagnosticDone);
  EXPECT_EQ(ProcessFunctions::ComputeExceptionFlags(process), kStatusInvalidInput);
}

}  // namespace
