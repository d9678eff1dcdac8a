// Host isolation's decisions against a recorded driver: START, STOP and the
// orphaned state as one table; the exception list's parsing, with a bad
// address reported and the good ones sent; the allowed processes (the
// agent, its children, named images; none before an agent is known, and an
// emptied list sent after a disconnect); the isolate and release actions'
// file and its effect after a restart of the feature.
#include "host/containment/isolation/host_isolation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "document/json/json_deserializer.h"
#include "host/containment/isolation/host_isolation_action.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/host_isolation_support.h"
#include "policy/policy_config.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/section_read_test_util.h"
#include "policy/settings/global_config.h"
#include "rules/common_schema/agent_state.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using namespace HostIsolation;

// What the driver was sent, as text: "START", "STOP", "BEGIN", "COMMIT",
// "ip:ADDR/MASK", "pid:N", "net+", "net-"; and the process list the test
// sets.
class RecordedSystem final : public IsolationSystem {
 public:
  NimboStatus SendCommand(uint32_t code) override {
    // The monitor's thread can call in here once a test has run Start, so every access to the log
    // takes the lock.
    std::lock_guard hold(lock);
    switch (code) {
      case kIsolationStart:
        sent.push_back("START");
        // The command is recorded before the configured result is returned, so a refused START
        // still shows up in the log.
        return startResult;
      case kIsolationStop:
        sent.push_back("STOP");
        return stopResult;
      case kExceptionListBegin:
        sent.push_back("BEGIN");
        return kStatusSuccess;
      case kExceptionListCommit:
        sent.push_back("COMMIT");
        return kStatusSuccess;
      default:
        // An unknown code leaves a "?" in the log, which makes the comparisons of the whole log
        // fail.
        sent.push_back("?");
        return kStatusInvalidParameter;
    }
  }
  NimboStatus SendEntry(uint32_t address, uint32_t mask, uint64_t pid) override {
    std::lock_guard hold(lock);
    if (pid != 0) {
      sent.push_back("pid:" + std::to_string(pid));
    } else {
      // The longest text is 3 + 8 + 1 + 8 characters and the terminator, 21 bytes in all.
      char text[40];
      std::snprintf(text, sizeof text, "ip:%08x/%08x", address, mask);
      sent.push_back(text);
    }
    return kStatusSuccess;
  }
  NimboStatus StartNetworkReporting() override {
    std::lock_guard hold(lock);
    sent.push_back("net+");
    return kStatusSuccess;
  }
  NimboStatus StopNetworkReporting() override {
    std::lock_guard hold(lock);
    sent.push_back("net-");
    return kStatusSuccess;
  }
  std::vector<ProcessEntry> Processes() override {
    std::lock_guard hold(lock);
    return processes;
  }

  // Hands out the log and empties it, so the next call shows only what was sent in between. Tests
  // call it once just to drop what their preparation sent.
  std::vector<std::string> Take() {
    std::lock_guard hold(lock);
    return std::exchange(sent, {});
  }
  // Only the START and STOP commands.
  std::vector<std::string> TakeSwitches() {
    std::vector<std::string> out;
    // Take empties the whole log, so the list commands and entries skipped here are gone for a
    // later Take as well.
    for (std::string& s : Take()) {
      if (s == "START" || s == "STOP") out.push_back(std::move(s));
    }
    return out;
  }

  // Guards the log and the process list. The two results below are set by the test between
  // applications, without the lock.
  std::mutex lock;
  std::vector<std::string> sent;
  NimboStatus startResult = kStatusSuccess;
  NimboStatus stopResult = kStatusSuccess;
  std::vector<ProcessEntry> processes;
};

class HostIsolationTest : public tktest::SandboxFixture {
 protected:
  // The support flag is reset and then set, so each test begins on a supported host whatever ran
  // before it. Neither that flag nor the installed recorder is undone by TEST_Reset: tests call it
  // again midway and go on using both.
  void SetUp() override {
    SandboxFixture::SetUp();
    TEST_Reset();
    Agent::TEST_Reset();
    MetadataThread::ResetHostIsolationSupportedForTest();
    MetadataThread::SetHostIsolationSupported();
    (void)UseSystem(driver_);
  }
  void TearDown() override {
    (void)UseSystem(nullptr);
    // The recorder is already out of use here, so nothing the reset may do ends up in its log.
    TEST_Reset();
    Agent::TEST_Reset();
    MetadataThread::ResetHostIsolationSupportedForTest();
    SandboxFixture::TearDown();
  }
  struct Applied {
    std::string message;  // every message of configure_host_isolation
    std::string status;
  };
  // The defaults describe a host where nothing stands in the way, so Apply(true) isolates and
  // Apply(false) releases. Each further argument takes away one condition or adds names or
  // exceptions.
  Applied Apply(bool enabled, bool packet = true, bool content = true, bool advanced = true,
                std::vector<std::string> names = {}, const char* exceptions = nullptr) {
    auto section = std::make_shared<PolicyConfig::HostIsolationSection>();
    section->enabled = enabled;
    section->isolationSwitchA = packet;
    section->isolationSwitchB = content;
    section->allowedByAdvancedPolicy = advanced;
    for (const std::string& name : names) section->allowedProcesses.emplace_back(name);
    PolicyConfig::ArtifactMap artifacts;
    // Null means that the policy carries no exception list at all, which differs from a list
    // without entries: the latter clears the addresses in force.
    if (exceptions != nullptr) {
      Buffer buffer;
      buffer.Assign(exceptions, std::strlen(exceptions));
      artifacts.emplace(kExceptionListArtifact, std::move(buffer));
    }
    Quorvel::QuorvelMap response;
    // Configure returns success even when isolation is refused or unsupported; the outcome is only
    // in the response, which is why callers check message and status.
    EXPECT_EQ(Configure(section, artifacts, response), kStatusSuccess);
    return {response.ToJsonString(),
            Response::GetActionStatus(response, Response::kConfigureHostIsolation)};
  }
  void SetProcesses(std::vector<ProcessEntry> processes) {
    // The same lock as in Processes, since the monitor may be reading the list while a test
    // replaces it.
    std::lock_guard hold(driver_->lock);
    driver_->processes = std::move(processes);
  }

  // Shared with the feature through UseSystem, so a call still under way keeps the recorder alive.
  const std::shared_ptr<RecordedSystem> driver_ = std::make_shared<RecordedSystem>();
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(HostIsolationTest, StartStopAndOrphanedAsOneTable) {
  // One row is a starting state, one application and what must follow from it.
  struct Case {
    const char* name;
    bool alreadyIsolated;
    bool enabled;
    bool orphaned;
    bool packet, content;
    // Answers START and STOP alike; the switches column shows which of the two was asked.
    NimboStatus driverResult;
    std::vector<std::string> switches;
    bool isolatedAfter;
    const char* message;
    const char* status;
  };
  // Two rules run through the rows: a refused command leaves the isolation as it was, and a wanted
  // but impossible isolation sends STOP instead of nothing.
  const Case cases[] = {
      {"first application without isolation sends STOP",
       false,
       false,
       false,
       true,
       true,
       kStatusSuccess,
       {"STOP"},
       false,
       "Host is not isolated",
       "success"},
      {"isolate",
       false,
       true,
       false,
       true,
       true,
       kStatusSuccess,
       {"START"},
       true,
       "Host is isolated",
       "success"},
      {"isolate again sends START again",
       true,
       true,
       false,
       true,
       true,
       kStatusSuccess,
       {"START"},
       true,
       "Host is isolated",
       "success"},
      {"START refused",
       false,
       true,
       false,
       true,
       true,
       kStatusDenied,
       {"START"},
       false,
       "Host isolation failed (not currently isolated)",
       "failure"},
      {"release",
       true,
       false,
       false,
       true,
       true,
       kStatusSuccess,
       {"STOP"},
       false,
       "Host is not isolated",
       "success"},
      {"STOP refused keeps the isolation",
       true,
       false,
       false,
       true,
       true,
       kStatusDenied,
       {"STOP"},
       true,
       "Host isolation failed to disable (currently isolated)",
       "failure"},
      {"orphaned",
       false,
       true,
       true,
       true,
       true,
       kStatusSuccess,
       {"STOP"},
       false,
       "Host is not isolated because it is orphaned",
       "failure"},
      {"becoming orphaned while isolated",
       true,
       true,
       true,
       true,
       true,
       kStatusSuccess,
       {"STOP"},
       false,
       "Host is not isolated because it is orphaned",
       "failure"},
      {"orphaned and STOP refused",
       true,
       true,
       true,
       true,
       true,
       kStatusDenied,
       {"STOP"},
       true,
       "Host isolation failed to disable due to becoming orphaned (currently isolated)",
       "failure"},
      {"content filtering disallowed",
       false,
       true,
       false,
       true,
       false,
       kStatusSuccess,
       {"STOP"},
       false,
       "Content filtering is disallowed by advanced policy",
       "unsupported"},
      {"packet filtering disallowed",
       false,
       true,
       false,
       false,
       true,
       kStatusSuccess,
       {"STOP"},
       false,
       "Packet filtering is disallowed by advanced policy",
       "unsupported"},
      {"both disallowed",
       false,
       true,
       false,
       false,
       false,
       kStatusSuccess,
       {"STOP"},
       false,
       "Packet and content filtering are disallowed by advanced policy",
       "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TEST_Reset();
    // The previous row may have left a denial here, and with it the START that prepares an
    // isolated host would fail.
    driver_->startResult = kStatusSuccess;
    driver_->stopResult = kStatusSuccess;
    if (c.alreadyIsolated) {
      (void)Apply(true);
      ASSERT_TRUE(GetStatusForTesting().isolated);
    }
    // Comes after the isolation above, because an orphaned host would not have been isolated in
    // the first place.
    if (c.orphaned) SetOrphaned();
    (void)driver_->Take();
    // Only the application under test meets the row's result; the preparation ran with an
    // accepting driver.
    driver_->startResult = c.driverResult;
    driver_->stopResult = c.driverResult;
    const Applied applied = Apply(c.enabled, c.packet, c.content);
    EXPECT_EQ(driver_->TakeSwitches(), c.switches);
    EXPECT_EQ(GetStatusForTesting().isolated, c.isolatedAfter);
    EXPECT_TRUE(Has(applied.message, c.message)) << applied.message;
    EXPECT_EQ(applied.status, c.status);
    bool requested = false, isolated = false, allowed = false;
    Agent::GetIsolationStatus(requested, isolated, allowed);
    // The published request follows the policy even where isolation did not come about: the
    // "orphaned" row has requested true and isolated false.
    EXPECT_EQ(requested, c.enabled);
    EXPECT_EQ(isolated, c.isolatedAfter);
    // Allowed needs both filters. With packet true and content false it is published as false.
    EXPECT_EQ(allowed, c.packet && c.content);
  }
}

TEST_F(HostIsolationTest, UnsupportedHostAndAdvancedPolicyChangesApplyNothing) {
  // Takes back what SetUp granted, so the first application meets a host without support.
  MetadataThread::ResetHostIsolationSupportedForTest();
  Applied applied = Apply(true);
  EXPECT_TRUE(Has(applied.message, "Host isolation is not supported"));
  EXPECT_EQ(applied.status, "unsupported");
  EXPECT_TRUE(driver_->Take().empty());
  MarkSupported();
  // The feature starts out as allowed, so this false is a change: it is reported, but no command
  // goes out.
  applied = Apply(true, true, true, /*advanced=*/false);
  EXPECT_TRUE(Has(applied.message, "Host isolation is disallowed by advanced policy"));
  EXPECT_TRUE(driver_->Take().empty()) << "the change takes effect in the next application";
  // The same answer again is no longer a change, and still nothing is sent.
  applied = Apply(true, true, true, false);
  EXPECT_TRUE(driver_->Take().empty());
  // The way back behaves the same: this application only reports the change, and the START comes
  // with the following one.
  applied = Apply(true);
  EXPECT_TRUE(Has(applied.message, "Host isolation is allowed by advanced policy"));
  EXPECT_TRUE(driver_->Take().empty());
  (void)Apply(true);
  EXPECT_EQ(driver_->TakeSwitches(), std::vector<std::string>{"START"});
}

TEST_F(HostIsolationTest, ExceptionListSendsTheGoodAddressesAndReportsTheBadOne) {
  const char* list = R"({"entries":[
      {"entries":[{"value":"10.1.2.3"},{"value":"192.168.0.0/16"},{"other":"x"}]},
      7,
      {"entries":[5,{"value":"300.1.1.1"},{"value":"10.0.0.0/8"},{"value":"1.2.3.4/33"}]}]})";
  // Isolation is off in this application, yet the list is still sent.
  const Applied applied = Apply(false, true, true, true, {}, list);
  EXPECT_TRUE(Has(applied.message, "Host isolation failed to parse and apply exception 300.1.1.1"));
  EXPECT_TRUE(
      Has(applied.message, "Host isolation failed to parse and apply exception 1.2.3.4/33"));
  // One bad address is enough to turn the whole status into a failure, although the good ones are
  // in force.
  EXPECT_EQ(applied.status, "failure");
  const std::vector<std::string> expected = {
      "BEGIN", "ip:0a010203/ffffffff", "ip:c0a80000/ffff0000", "ip:0a000000/ff000000", "COMMIT",
      "STOP"};
  EXPECT_EQ(driver_->Take(), expected);
  const std::vector<ExceptionIp> kept = GetStatusForTesting().exceptionIps;
  ASSERT_EQ(kept.size(), 3u);

  // A list that does not parse keeps the addresses in force.
  (void)Apply(false, true, true, true, {}, "{not json");
  EXPECT_EQ(GetStatusForTesting().exceptionIps, kept);
  (void)driver_->Take();
  (void)Apply(false, true, true, true, {}, R"({"entries":[]})");
  // A valid list without entries is still sent as BEGIN and COMMIT, which replaces the driver's
  // old list with an empty one.
  EXPECT_EQ(driver_->Take(), (std::vector<std::string>{"BEGIN", "COMMIT", "STOP"}));
  EXPECT_TRUE(GetStatusForTesting().exceptionIps.empty()) << "an empty list clears them";
}

TEST_F(HostIsolationTest, ExceptionAddressForms) {
  // The edges are the prefixes 0 and 32, both accepted, and a slash with nothing behind it, which
  // is refused. A leading zero in an octet passes, a leading space does not.
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},    {"1.2.3.4/0", true}, {"1.2.3.4/32", true}, {"1.2.3", false},
      {"1.2.3.4.5", false}, {"a.b.c.d", false},  {"1.2.3.4/", false},  {"1.2.3.4/x", false},
      {"", false},          {"01.2.3.4", true},  {"1.2.3.256", false}, {" 1.2.3.4", false},
  };
  for (const auto& [text, ok] : cases) {
    ExceptionIp ip;
    EXPECT_EQ(ParseExceptionAddress(text, ip), ok) << text;
  }
  ExceptionIp ip;
  ASSERT_TRUE(ParseExceptionAddress("172.16.5.4/12", ip));
  EXPECT_EQ(ip.address, 0xAC100504u);
  EXPECT_EQ(ip.mask, 0xFFF00000u);
  EXPECT_EQ(FormatPidList({4, 1208}), "[4, 1208]");
  EXPECT_EQ(FormatPidList({}), "[]");
}

TEST_F(HostIsolationTest, AllowedProcessesFollowTheAgentItsChildrenAndNamedImages) {
  // Process 4 has parent 0, the value that also stands for "no agent". A lookup that took 0 for a
  // real agent would let it through as a child.
  SetProcesses({{0, 0, u"System Idle Process"},
                {4, 0, u"System"},
                {100, 4, u"tarnvik-agent.exe"},
                {101, 100, u"child.exe"},
                {102, 4, u"Browser.EXE"},
                {103, 4, u"other.exe"}});
  // Before the agent link reports anything no process is the agent: the
  // processes whose parent is 0 are not let through.
  (void)Apply(true, true, true, true, {"browser.exe"});
  // The policy names "browser.exe" and the process is "Browser.EXE", so image names match without
  // regard to case.
  EXPECT_EQ(ComputeAllowedPids(), (std::vector<uint64_t>{102}));
  EXPECT_EQ(GetStatusForTesting().cachedPids, (std::vector<uint64_t>{102}));
  (void)driver_->Take();

  OnAgentConnection(100);
  RefreshAllowedProcesses(false);
  // The two calls together must send exactly one list, in ascending order of pid: the agent 100,
  // its child 101 and the named image 102.
  EXPECT_EQ(driver_->Take(),
            (std::vector<std::string>{"BEGIN", "pid:100", "pid:101", "pid:102", "COMMIT"}));
  RefreshAllowedProcesses(false);
  EXPECT_TRUE(driver_->Take().empty()) << "an unchanged list is not sent again";

  // The connection ends: the emptied list is sent, so the driver keeps no
  // pids that another process may get.
  OnAgentConnection(-1);
  RefreshAllowedProcesses(false);
  // After a disconnect the named image 102 drops out as well, although it is still running; before
  // the first report it was on the list.
  EXPECT_EQ(driver_->Take(), (std::vector<std::string>{"BEGIN", "COMMIT"}));
  EXPECT_TRUE(GetStatusForTesting().cachedPids.empty());
}

TEST_F(HostIsolationTest, OrphanedStateIsClearedOnlyByARealConnection) {
  SetOrphaned();
  EXPECT_TRUE(GetStatusForTesting().orphaned);
  EXPECT_TRUE(Agent::IsOrphaned());
  // A lost connection is no sign of a working agent, so -1 must leave the orphaned state alone;
  // only a real pid lifts it.
  OnAgentConnection(-1);
  EXPECT_TRUE(GetStatusForTesting().orphaned);
  OnAgentConnection(321);
  EXPECT_FALSE(GetStatusForTesting().orphaned);
  EXPECT_FALSE(Agent::IsOrphaned());
  (void)Apply(true);
  EXPECT_TRUE(GetStatusForTesting().isolated);
}

TEST_F(HostIsolationTest, TheMonitorSendsANewChildOfTheAgentWithinItsInterval) {
  // In place before Start, so that the monitor's interval runs on this clock and the test need not
  // wait five real seconds.
  winemu::ScopedManualClock clock;
  SetProcesses({{100, 4, u"tarnvik-agent.exe"}});
  ASSERT_EQ(Start(), kStatusSuccess);
  OnAgentConnection(100);
  (void)Apply(true);
  ASSERT_TRUE(GetStatusForTesting().isolated);
  (void)driver_->Take();
  // The agent starts a child: the next pass of the monitor lets it through.
  SetProcesses({{100, 4, u"tarnvik-agent.exe"}, {101, 100, u"helper.exe"}});
  {
    tktest::ClockPump pump(clock.clock(), 50);
    // The refresh happens on the timer's thread, so the test polls the cached pids instead of
    // checking them once.
    ASSERT_TRUE(tktest::WaitFor([] {
      return GetStatusForTesting().cachedPids == std::vector<uint64_t>{100, 101};
    }));
  }
  // More than one interval may have passed under the pump, but an unchanged list is not repeated,
  // so one list is all there is.
  EXPECT_EQ(driver_->Take(), (std::vector<std::string>{"BEGIN", "pid:100", "pid:101", "COMMIT"}));
  // The monitor ends before the release below, while the recorder is still installed.
  Stop();
  (void)Apply(false);
}

// ---- The actions and their file ------------------------------------------------

std::string ActionsFileText() {
  // Builds the path by the same rule as Receive, so both mean the same file.
  WString path = InstallLib::GetStateDirectory();
  if (!path.empty() && path.back() != u'\\') path += u'\\';
  path += u"actions.json";
  Buffer content;
  // A missing or unreadable file gives an empty text, which matches none of the expected
  // documents.
  if (Vantrell::File::ReadWholeFile(path, content, false, 1 << 20) != kStatusSuccess) return {};
  return std::string(content.View());
}

TEST_F(HostIsolationTest, ActionsWriteTheDecisionFile) {
  Quorvel::QuorvelMap parameters;
  // The number 7 is dropped without failing the action, and the names keep their order: "b.exe"
  // stays ahead of "a.exe".
  ASSERT_EQ(Quorvel::JsonDeserializer::Deserialize(R"({"allow_processes":["b.exe",7,"a.exe"]})",
                                                   parameters, 0),
            kStatusSuccess);
  ASSERT_EQ(HostIsolationResponseAction::Receive(parameters, "isolate"), kStatusSuccess);
  EXPECT_EQ(
      ActionsFileText(),
      R"({"windows":{"host_isolation":{"allow_processes":["b.exe","a.exe"],"enabled":true}}})");
  Quorvel::QuorvelMap none;
  // The file is replaced as a whole: the names from the first action are gone and the key with
  // them.
  ASSERT_EQ(HostIsolationResponseAction::Receive(none, "isolate"), kStatusSuccess);
  EXPECT_EQ(ActionsFileText(), R"({"windows":{"host_isolation":{"enabled":true}}})");
  // Both words must leave the same document, an explicit "enabled":false and not a deleted file.
  for (const char* release : {"release", "unisolate"}) {
    ASSERT_EQ(HostIsolationResponseAction::Receive(none, release), kStatusSuccess);
    EXPECT_EQ(ActionsFileText(), R"({"windows":{"host_isolation":{"enabled":false}}})");
  }
  EXPECT_EQ(HostIsolationResponseAction::Receive(none, "Isolate"),
            kStatusFailureInAnExternalSoftwareComponent);
  // The refused command must not have touched the release written before it.
  EXPECT_EQ(ActionsFileText(), R"({"windows":{"host_isolation":{"enabled":false}}})");
  // The action id goes to the log only and does not appear in the code.
  EXPECT_EQ(HostIsolationResponseAction::MakeResultCode("id1", "isolate", kStatusSuccess),
            "ra_isolate_success_done");
  EXPECT_EQ(HostIsolationResponseAction::MakeResultCode("id1", "release", kStatusInvalidInput),
            "ra_release_error_failure");
}

TEST_F(HostIsolationTest, IsolationIsKeptAcrossARestart) {
  Quorvel::QuorvelMap none;
  // Only the file is written here; Complete is not called, so the driver has been sent nothing for
  // this decision yet.
  ASSERT_EQ(HostIsolationResponseAction::Receive(none, "isolate"), kStatusSuccess);
  // A new process: fresh feature state, the policy read again with the
  // actions file merged in as the policy manager does.
  TEST_Reset();
  Quorvel::QuorvelMap policy;
  // From here on the decision can come only from the file, as the reset has emptied the feature's
  // memory.
  ASSERT_EQ(GlobalConfig::LoadActionConfiguration(policy), kStatusSuccess);
  auto read = tktest::ReadSection<PolicyConfig::HostIsolationSection>(policy.ToJsonString());
  ASSERT_TRUE(read.section);
  EXPECT_TRUE(read.section->enabled);
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  // Configure takes the base type; the move empties read.section, so its fields are checked above.
  std::shared_ptr<const PolicyConfig::ConfigSection> section = std::move(read.section);
  ASSERT_EQ(Configure(section, artifacts, response), kStatusSuccess);
  // A single START is expected, sent by the first application after the reset without the action
  // being received again.
  EXPECT_EQ(driver_->TakeSwitches(), std::vector<std::string>{"START"});
  EXPECT_TRUE(GetStatusForTesting().isolated);
}

}  // namespace
