/*
 * Checks the process template, the thread alert, the token-user copy and the trust decisions that
 * rest on the template. The fixture fills a fake host with three process records and two images,
 * and the document tests read the finished result back by path. One test compares whole alerts
 * with golden files after masking the fields that change from run to run. The trust test installs
 * a process-wide template builder and trust lists, and so has to reset both at its end. The
 * token-user test needs no host and works on small JSON documents.
 */
#include "rules/alerts/builder/process_templates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/process_trust.h"
#include "platform/files/whole_file_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "rules/alerts/builder/alert_builder_test_util.h"

namespace {

using tktest::AlertDocumentTest;
using tktest::FileTimeAt;
using tktest::kClockStartSeconds;
using tktest::KeysAt;
using tktest::kRecordPidBase;
using tktest::RecordFacts;
using tktest::TextAt;

// The source of the thread alerts: a worker started by explorer; the
// target: a service host started by the service manager, itself not in the
// cache.
constexpr uint32_t kWorker = kRecordPidBase + 1000;
constexpr uint32_t kExplorer = kRecordPidBase + 1001;
constexpr uint32_t kServiceHost = kRecordPidBase + 1002;
// No record is added for this pid, so the service host's parent can be described only by its
// number.
constexpr uint32_t kServices = kRecordPidBase + 1003;
// The two thread ids differ, so a mix-up of source and target would show in the checks.
constexpr uint32_t kWorkerThread = 0x7FFF1100;
constexpr uint32_t kTargetThread = 0x7FFF1200;

using tktest::Frames;

class TemplateTest : public AlertDocumentTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the records and images below are added to what it sets
    // up.
    AlertDocumentTest::SetUp();
    // User and domain are not set here. The "alice" and "CORP" that the tests expect come from the
    // helper's defaults.
    RecordFacts explorer;
    explorer.pid = kExplorer;
    explorer.ppid = kRecordPidBase + 999;
    // One day before the start of the test clock: 86400 seconds.
    explorer.creationTime = FileTimeAt(kClockStartSeconds - 86400);
    explorer.path = u"C:\\Windows\\explorer.exe";
    explorer.name = u"explorer.exe";
    explorer.commandLine = u"C:\\Windows\\explorer.exe";
    explorer.args = {u"C:\\Windows\\explorer.exe"};
    explorer.elevated = false;
    explorer.elevationType = "limited";
    explorer.integrity = "medium";
    explorer.sha256 = std::string(64, 'e');
    AddRecord(explorer);

    // The worker starts as a copy of explorer, so it shares the user, the limited elevation and
    // the medium integrity. A fact added to explorer above also reaches the worker unless it is
    // set again below.
    RecordFacts worker = explorer;
    worker.pid = kWorker;
    worker.ppid = kExplorer;
    worker.creationTime = FileTimeAt(kClockStartSeconds - 3600, 250000000);
    worker.path = u"C:\\Users\\alice\\Downloads\\worker.exe";
    worker.name = u"worker.exe";
    worker.commandLine = u"\"C:\\Users\\alice\\Downloads\\worker.exe\" --inject 1002";
    worker.args = {u"C:\\Users\\alice\\Downloads\\worker.exe", u"--inject", u"1002"};
    worker.sha256 = std::string(64, 'a');
    AddRecord(worker);

    // Built from fresh facts and not copied, so that nothing of explorer's token leaks into the
    // service account.
    RecordFacts host;
    host.pid = kServiceHost;
    host.ppid = kServices;
    host.creationTime = FileTimeAt(kClockStartSeconds - 7200);
    host.path = u"C:\\Windows\\System32\\svchost.exe";
    host.name = u"svchost.exe";
    host.commandLine = u"C:\\Windows\\System32\\svchost.exe -k netsvcs";
    host.args = {u"C:\\Windows\\System32\\svchost.exe", u"-k", u"netsvcs"};
    // Differs from the worker's user, which lets a test tell whose user reached the top of the
    // document.
    host.user = u"SYSTEM";
    host.domain = u"NT AUTHORITY";
    host.sid = "S-1-5-18";
    host.integrity = "system";
    host.elevationType = "default";
    host.protection = "PsProtectedSignerWindows-Light";
    AddRecord(host);

    // The host's record is given no SHA-256 above, so the 64 c's expected of the process template
    // come from the svchost.exe image added here. A digest already in a record would be kept over
    // the image's.
    host_->AddImage(
        u"C:\\Windows\\explorer.exe",
        tktest::SignedImage(std::string(64, 'e'), u"Microsoft Corporation", u"Windows"));
    host_->AddImage(
        u"C:\\Windows\\System32\\svchost.exe",
        tktest::SignedImage(std::string(64, 'c'), u"Microsoft Corporation", u"Windows"));
  }

  // Runs the function under test with a fixed source, target, stacks and value, so that the tests
  // vary only the kind.
  NimboStatus BuildThreadAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                               Orx::EventDocType kind) {
    // The first two frames are the same module and fold into one in the summary, while the last
    // stays because worker.exe lies between: four frames give "ntdll.dll, worker.exe, ntdll.dll".
    return TemplateEvents::BuildThreadAlert(
        document, kWorker, kWorkerThread, kServiceHost, kTargetThread, kind,
        std::make_shared<const Frames>(Frames{"ntdll.dll", "ntdll.dll", "worker.exe", "ntdll.dll"}),
        std::make_shared<const Frames>(Frames{"kernelbase.dll"}), uint8_t{7});
  }
};

// Built from the source root, so the file is found whatever directory the test runs in.
std::filesystem::path Golden(const std::string& name) {
  return std::filesystem::path(TK_SOURCE_ROOT) / "rules" / "alerts" / "testdata" / name;
}

// The thread alert of both kinds against its golden document. The clock is
// the manual one; the volatile fields (the event id, the sequence number,
// the build description) are checked and masked. TK_UPDATE_GOLDEN=1
// rewrites the files.
TEST_F(TemplateTest, ThreadAlertsMatchTheirGoldenDocuments) {
  for (const Orx::EventDocType kind : {Orx::kDocAlert, Orx::kDocDiagnosticAlert}) {
    SCOPED_TRACE(kind);
    // Left null on purpose: the build has to create the document, which the assertion after it
    // checks.
    std::shared_ptr<Quorvel::QuorvelMap> document;
    ASSERT_EQ(BuildThreadAlert(document, kind), kStatusSuccess);
    ASSERT_TRUE(document);
    // The volatile fields are checked before the masking below, which overwrites them. Afterwards
    // an id of the wrong length or a missing sequence number could no longer be noticed.
    EXPECT_EQ(TextAt(*document, "event.id").size(), 24u);
    EXPECT_NE(TextAt(*document, "agent.build.original"), "<none>");
    uint64_t sequence = 0;
    EXPECT_EQ(document->GetU64ByPath("event.sequence", sequence), kStatusSuccess);
    for (const char* path : {"event.id", "event.sequence", "agent.build.original"}) {
      ASSERT_EQ(document->SetStringByPath(path, true, "<masked>"), kStatusSuccess);
    }
    // The numeric kind names the file, so the diagnostic alert, kind 13, is compared with
    // thread_alert_kind_13.json. Renumbering a kind means renaming its golden file.
    const std::string name = "thread_alert_kind_" + std::to_string(kind) + ".json";
    tktest::ExpectGoldenDocument(*document, Golden(name));
  }
}

TEST_F(TemplateTest, ThreadAlertsOfKind13AreDiagnosticAndOfAnyOtherKindProduction) {
  struct Case {
    Orx::EventDocType kind;
    const char* ruleset;
  };
  // kDocApiEvent is not an alert kind, yet it must come out as a production alert with
  // "event.kind" set to "alert": the build tests for the diagnostic kind alone and sends the rest
  // the other way.
  for (const Case& c :
       {Case{Orx::kDocDiagnosticAlert, "diagnostic"}, Case{Orx::kDocAlert, "production"},
        Case{Orx::kDocApiEvent, "production"}}) {
    SCOPED_TRACE(c.kind);
    std::shared_ptr<Quorvel::QuorvelMap> document;
    ASSERT_EQ(BuildThreadAlert(document, c.kind), kStatusSuccess);
    EXPECT_EQ(TextAt(*document, "rule.ruleset"), c.ruleset);
    EXPECT_EQ(TextAt(*document, "event.kind"), "alert");
    int64_t pid = 0;
    ASSERT_EQ(document->GetS64ByPath("process.pid", pid), kStatusSuccess);
    EXPECT_EQ(pid, static_cast<int64_t>(kWorker));
    // `pid` is used again here. ASSERT ends the test when the read fails, so the source's pid left
    // in the variable is never compared as if it were the target's.
    ASSERT_EQ(document->GetS64ByPath("Target.process.pid", pid), kStatusSuccess);
    EXPECT_EQ(pid, static_cast<int64_t>(kServiceHost));
    uint64_t tid = 0;
    ASSERT_EQ(document->GetU64ByPath("process.thread.id", tid), kStatusSuccess);
    EXPECT_EQ(tid, kWorkerThread);
    ASSERT_EQ(document->GetU64ByPath("Target.process.thread.id", tid), kStatusSuccess);
    EXPECT_EQ(tid, kTargetThread);
    EXPECT_EQ(TextAt(*document, "process.thread.Ext.call_stack_summary"),
              "ntdll.dll, worker.exe, ntdll.dll");
    EXPECT_EQ(TextAt(*document, "Target.process.thread.Ext.call_stack_summary"), "kernelbase.dll");
    // The source's user is the document's; the target's is not copied.
    EXPECT_EQ(TextAt(*document, "user.name"), "alice");
    // The exact key list also proves that no "user" was written under "Target".
    EXPECT_EQ(KeysAt(*document, "Target"), std::vector<std::string>{"process"});
  }
}

TEST_F(TemplateTest, TheProcessTemplateLaysTheBaseWithoutTimesAndCopiesTheTokenUser) {
  std::shared_ptr<Quorvel::QuorvelMap> document;
  ASSERT_EQ(TemplateEvents::AddProcessTemplate(document, kServiceHost, Orx::kDocProcessEvent),
            kStatusSuccess);
  ASSERT_TRUE(document);
  EXPECT_EQ(TextAt(*document, "event.kind"), "event");
  EXPECT_EQ(TextAt(*document, "@timestamp"), "<none>");
  EXPECT_EQ(TextAt(*document, "event.created"), "<none>");
  EXPECT_EQ(TextAt(*document, "event.id"), "<none>");
  EXPECT_EQ(TextAt(*document, "process.name"), "svchost.exe");
  EXPECT_EQ(TextAt(*document, "process.hash.sha256"), std::string(64, 'c'));
  // Comes from the image's version information: SetVersionField puts the "CompanyName" entry under
  // "company".
  EXPECT_EQ(TextAt(*document, "process.pe.company"), "Microsoft Corporation");
  EXPECT_EQ(TextAt(*document, "user.name"), "SYSTEM");
  EXPECT_EQ(TextAt(*document, "user.domain"), "NT AUTHORITY");
  // The service manager is not known: the parent is its pid alone.
  EXPECT_EQ(KeysAt(*document, "process.parent"), std::vector<std::string>{"pid"});

  // An existing document keeps what it has.
  auto existing = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(existing->SetString("message", "kept"), kStatusSuccess);
  ASSERT_EQ(TemplateEvents::AddProcessTemplate(existing, kWorker, Orx::kDocApiEvent),
            kStatusSuccess);
  EXPECT_EQ(TextAt(*existing, "message"), "kept");
  EXPECT_EQ(TextAt(*existing, "process.parent.name"), "explorer.exe");

  // With "process" holding a text, GetOrAddMap cannot give a map, and its kStatusInvalidType must
  // reach the caller unchanged.
  auto odd = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(odd->SetString("process", "text"), kStatusSuccess);
  EXPECT_EQ(TemplateEvents::AddProcessTemplate(odd, kWorker, Orx::kDocApiEvent),
            kStatusInvalidType);
}

// The driver's trust flags are decided on the process template: trust
// lists may name the process's parent and its user, for every row or for
// one row's category, for a running process and for a new one.
TEST_F(TemplateTest, TrustListsJudgeTheProcessByItsParentAndUser) {
  // The parts are joined into JSON without escaping, so a field or value with a quote or a
  // backslash would break the list.
  const auto entry = [](const std::string& field, const std::string& value) {
    return R"({"type":"exact","field":")" + field + R"(","operator":"included","value":")" + value +
           R"("})";
  };
  // All conditions given go into one "simple" entry and must hold together. Alternatives would
  // need entries of their own.
  const auto list = [](const std::string& entries) {
    return R"({"entries":[{"type":"simple","id":"a","entries":[)" + entries + "]}]}";
  };
  // The union of the flags of all trust rules. It is computed from the table, so a rule added
  // later is expected here without a change to the test.
  uint32_t every_row = 0;
  for (const KernelComms::ProcessTrustRule& rule : KernelComms::ProcessTrustRules()) {
    every_row |= rule.flag;
  }
  // A condition on parent or user holds for every row and yields all flags. Adding the category
  // "file" leaves only the file row's flag, and a parent name that does not match yields 0.
  const struct {
    const char* name;
    std::string list;
    uint32_t flags;
  } cases[] = {
      {"the parent's name", list(entry("process.parent.name", "explorer.exe")), every_row},
      {"the token's user", list(entry("user.name", "alice")), every_row},
      {"the user for file events only",
       list(entry("event.category", "file") + "," + entry("user.domain", "CORP")),
       wire::kReplyNoFileReports},
      {"another parent", list(entry("process.parent.name", "services.exe")), 0},
  };
  // Needed before any trust is computed: the conditions on parent and user match only fields that
  // the process template supplies.
  TemplateEvents::InstallTrustDocumentTemplate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(R"({"entries":[]})"),
                                    tktest::ListFromJson(c.list)),
              kStatusSuccess);
    EXPECT_EQ(KernelComms::ComputeProcessTrust(kWorker), c.flags);
    // The new process is given an image path unlike the worker's, and the flags must still agree,
    // since none of the lists looks at the path.
    EXPECT_EQ(KernelComms::ComputeCreationTrust(kWorker, u"\\Device\\HarddiskVolume9\\w.exe"),
              c.flags)
        << "a new process";
    // The counter-check: under the same list but without the template, no parent or user is known
    // and no flag may be set. The template is then put back for the next case.
    KernelComms::SetProcessTemplateBuilder(nullptr);
    EXPECT_EQ(KernelComms::ComputeProcessTrust(kWorker), 0u) << "the image and pid alone";
    TemplateEvents::InstallTrustDocumentTemplate();
  }
  // The builder and the lists outlive this test, so both are reset to keep later tests from being
  // judged by them.
  KernelComms::SetProcessTemplateBuilder(nullptr);
  ASSERT_EQ(Trust::LoadTrustLists(tktest::ListFromJson(R"({"entries":[]})"),
                                  tktest::ListFromJson(R"({"entries":[]})")),
            kStatusSuccess);
}

// Uses no fixture, because AddTokenUser works on the document alone and looks up no process.
TEST(TokenUser, TheTokenUserBecomesTheDocumentUser) {
  struct Case {
    const char* name;
    const char* document;
    const char* user;  // the "user" map written, "" for none
  };
  const Case cases[] = {
      {"user and domain", R"({"process":{"Ext":{"token":{"domain":"CORP","user":"alice"}}}})",
       R"({"domain":"CORP","name":"alice"})"},
      {"user without domain", R"({"process":{"Ext":{"token":{"user":"alice"}}}})",
       R"({"name":"alice"})"},
      {"no user", R"({"process":{"Ext":{"token":{"domain":"CORP"}}}})", ""},
      {"a user that is no text", R"({"process":{"Ext":{"token":{"user":{"x":1}}}}})", ""},
      {"no token", R"({"process":{"Ext":{}}})", ""},
      {"a token that is no map", R"({"process":{"Ext":{"token":"alice"}}})", ""},
      {"no Ext", R"({"process":{}})", ""},
      {"no process", R"({})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quorvel::QuorvelMap document;
    ASSERT_EQ(document.FromJson(c.document, 0), kStatusSuccess);
    TemplateEvents::AddTokenUser(document);
    Quorvel::QuorvelMap user;
    // An empty expectation means that the key itself must be absent. An empty "user" map left
    // behind by an early return would fail here.
    if (*c.user == '\0') {
      EXPECT_FALSE(document.HasKey("user"));
    } else {
      ASSERT_EQ(document.GetMap("user", user), kStatusSuccess);
      // The whole map is compared as text, so an extra key fails too. This is how the case without
      // a domain shows that no empty "domain" is written.
      EXPECT_EQ(user.ToJsonString(), c.user);
    }
  }
}

}  // namespace
