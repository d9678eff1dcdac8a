#include "policy/sections/operation/qa_section.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/http/proxy.h"
#include "policy/apply/stored_policy.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/settings/global_config.h"
#include "testing/sandbox_fixture.h"

namespace {

constexpr const char* kCredential = "qa-test-credential";
// SHA-256 of kCredential.
constexpr const char* kCredentialDigest =
    "0750b66f210346d1369b9d631e90d96501ed7387e27f012c6f063ad22f0e8385";

// A policy whose "advanced.qa" object is `qa_json` (an object body).
Quorvel::QuorvelMap QaPolicy(const std::string& qa_json) {
  Quorvel::QuorvelMap policy;
  const std::string json =
      R"({"inputs":[{"policy":{"windows":{"advanced":{"qa":{)" + qa_json + "}}}}}]}";
  EXPECT_EQ(policy.FromJson(json, 0), kStatusSuccess) << json;
  return policy;
}

std::shared_ptr<PolicyConfig::QaSection> ReadSection(const std::string& qa_json) {
  auto section = std::make_shared<PolicyConfig::QaSection>();
  Quorvel::QuorvelMap policy = QaPolicy(qa_json);
  Quorvel::QuorvelMap response;
  PolicyConfig::PolicyState state;
  PolicyConfig::ArtifactMap artifacts;
  EXPECT_EQ(section->Read(policy, response, state, artifacts), kStatusSuccess);
  return section;
}

void Apply(const std::string& qa_json) {
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  EXPECT_EQ(QA::ApplyConfiguration(ReadSection(qa_json), artifacts, response), kStatusSuccess);
}

std::string WithCredential(const std::string& rest = "") {
  return std::string(R"("cred":")") + kCredential + "\"" + (rest.empty() ? "" : "," + rest);
}

class QaSectionTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(QA::SetCredentialDigest(kCredentialDigest), kStatusSuccess);
  }
  void TearDown() override {
    Apply("");  // deactivates whatever a test activated
    Proxy::Instance().ResetLookupTable();
    ASSERT_EQ(QA::SetCredentialDigest(""), kStatusSuccess);
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(QaSectionTest, ReadKeepsPresentKeysAsTextAndProxyLists) {
  auto section = ReadSection(
      R"("cred":"c","hang_shutdown":true,"reapply_policy_timeout":60,"telemetry_url":"https://t.lan",)"
      R"("not_a_qa_key":"x","proxy_lookup_override":{"output":["system","none"],"maristo":[],)"
      R"("reputation":"none","user_artifacts":["adv_user",5]})");
  const std::map<std::string, std::string> values = {{"cred", "c"},
                                                     {"hang_shutdown", "true"},
                                                     {"reapply_policy_timeout", "60"},
                                                     {"telemetry_url", "https://t.lan"}};
  EXPECT_EQ(section->values, values);
  const std::map<std::string, std::vector<std::string>> proxies = {
      {"output", {"system", "none"}}, {"user_artifacts", {"adv_user", "5"}}};
  EXPECT_EQ(section->proxyLookupOverride, proxies);

  // A second read starts from nothing.
  Quorvel::QuorvelMap empty = QaPolicy("");
  Quorvel::QuorvelMap response;
  PolicyConfig::ArtifactMap artifacts;
  PolicyConfig::PolicyState state;
  EXPECT_EQ(section->Read(empty, response, state, artifacts), kStatusSuccess);
  EXPECT_TRUE(section->values.empty());
  EXPECT_TRUE(section->proxyLookupOverride.empty());
}

TEST(QaIsTrue, AcceptsOnlyTheFourWordsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"TRUE", true}, {"On", true},     {"eNaBlEd", true},
      {"yes", true},    {"1", false},   {"y", false},     {" true", false},
      {"true ", false}, {"", false},    {"false", false}, {"yess", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(QA::IsTrue(text), expected) << text;
}

TEST(QaParseUnsigned, ReadsDigitsAfterBlanksWithinRange) {
  struct Case {
    const char* text;
    int base;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"60", 10, UINT32_MAX, 60},
      {"  42s", 10, UINT32_MAX, 42},
      {"abc", 10, UINT32_MAX, std::nullopt},
      {"", 10, UINT32_MAX, std::nullopt},
      {"-5", 10, UINT32_MAX, std::nullopt},
      {"4294967295", 10, UINT32_MAX, 4294967295u},
      {"4294967296", 10, UINT32_MAX, std::nullopt},
      {"99999999999999999999", 10, UINT64_MAX, std::nullopt},
      {"0xC0000005", 0, UINT32_MAX, 0xC0000005u},
      {"3221225477", 0, UINT32_MAX, 0xC0000005u},
      {"017", 0, UINT32_MAX, 15},
      {"0", 0, UINT32_MAX, 0},
      {"0x", 0, UINT32_MAX, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(QA::ParseUnsigned(c.text, c.base, c.max), c.value) << c.text;
}

TEST(QaCredentialDigest, RejectsMalformedDigests) {
  const std::string good(64, 'a');
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g')}) {
    EXPECT_EQ(QA::SetCredentialDigest(bad), kStatusInvalidParameter) << bad;
  }
  EXPECT_EQ(QA::CredentialDigest(), QA::kDefaultCredentialDigest);
  ASSERT_EQ(QA::SetCredentialDigest(good), kStatusSuccess);
  EXPECT_EQ(QA::CredentialDigest(), good);
  ASSERT_EQ(QA::SetCredentialDigest(""), kStatusSuccess);
  EXPECT_EQ(QA::CredentialDigest(), QA::kDefaultCredentialDigest);
}

// Every hook set: only the credential decides whether anything is published.
TEST_F(QaSectionTest, HooksStayOffWithoutTheCredentialAndNeverLogIt) {
  const std::string hooks =
      R"("hang_shutdown":"yes","reapply_policy_timeout":"60","prune_flushed_document_logs":"no",)"
      R"("override_running_process_scan_delay_seconds":"5","telemetry_url":"https://t.lan")";
  struct Case {
    const char* name;
    std::string qa;
    bool activated;
  };
  const Case cases[] = {
      {"missing", hooks, false},
      {"wrong", R"("cred":"guess",)" + hooks, false},
      {"other case", R"("cred":"QA-TEST-CREDENTIAL",)" + hooks, false},
      {"right", WithCredential(hooks), true},
      {"again missing", hooks, false},  // deactivates the previous row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture log;
    Apply(c.qa);
    const QA::QaState& state = QA::Published();
    EXPECT_EQ(state.activated.load(), c.activated);
    EXPECT_EQ(GlobalConfig::IsQaActivated(), c.activated);
    EXPECT_EQ(state.hangShutdown.load(), c.activated);
    EXPECT_EQ(state.pruneFlushedDocumentLogs.load(), !c.activated);
    EXPECT_EQ(state.runningProcessScanDelaySeconds.load(), c.activated ? 5 : -1);
    EXPECT_EQ(PolicyReload::IntervalOverrideSeconds(), c.activated ? 60u : 0u);
    EXPECT_EQ(QA::GetTelemetryUrl(), c.activated ? "https://t.lan" : "");
    for (const auto& line : log.lines()) {
      EXPECT_EQ(line.text.find(kCredential), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("guess"), std::string::npos) << line.text;
    }
  }
}

TEST_F(QaSectionTest, TheBuiltInDigestIsNotTheTestCredential) {
  ASSERT_EQ(QA::SetCredentialDigest(""), kStatusSuccess);
  Apply(WithCredential());
  EXPECT_FALSE(QA::IsActivated());
}

// One key at a time on top of the credential, then the published value.
TEST_F(QaSectionTest, EachKeySetsItsField) {
  using State = QA::QaState;
  struct Case {
    std::string key_json;
    std::function<bool(const State&)> check;
  };
  const std::vector<Case> cases = {
      {"",
       [](const State& s) {
         return s.activated && !s.hangShutdown && s.pruneFlushedDocumentLogs &&
                s.runningProcessScanDelaySeconds == -1 && s.runningProcessScanStaggerMs == -1 &&
                s.runningProcessScanPid == 0 && s.reapplyPolicyTimeoutSeconds == 0;
       }},
      {R"("small_document_rollover_size":"ON")",
       [](const State& s) { return s.smallDocumentRolloverSize.load(); }},
      {R"("display_popups_on_service_desktop":"true")",
       [](const State& s) { return s.displayPopupsOnServiceDesktop.load(); }},
      {R"("simulate_driver_not_loaded":"enabled")",
       [](const State& s) { return s.simulateDriverNotLoaded.load(); }},
      {R"("test_rollback":"yes")", [](const State& s) { return s.testRollback.load(); }},
      {R"("staged_artifacts_rollout_allow_manifest_config_override":"true")",
       [](const State& s) { return s.stagedArtifactsRolloutAllowManifestConfigOverride.load(); }},
      {R"("kernel_live_dump_return_status":"0xC0000005")",
       [](const State& s) { return s.kernelLiveDumpReturnStatus == 0xC0000005u; }},
      {R"("kernel_live_dump_return_status":"3221225477")",
       [](const State& s) { return s.kernelLiveDumpReturnStatus == 0xC0000005u; }},
      {R"("kernel_live_dump_return_status":"0x1FFFFFFFF")",
       [](const State& s) { return s.kernelLiveDumpReturnStatus == 0; }},
      {R"("live_dump_request_completion_delay_ms":"250")",
       [](const State& s) { return s.liveDumpRequestCompletionDelayMs == 250; }},
      {R"("live_dump_request_completion_delay_ms":"soon")",
       [](const State& s) { return s.liveDumpRequestCompletionDelayMs == 0; }},
      {R"("reapply_policy_timeout":"none")",
       [](const State& s) { return s.reapplyPolicyTimeoutSeconds == 0; }},
      {R"("override_running_process_scan_stagger_ms":"15")",
       [](const State& s) { return s.runningProcessScanStaggerMs == 15; }},
      {R"("override_running_process_scan_delay_seconds":"18446744073709551615")",
       [](const State& s) { return s.runningProcessScanDelaySeconds == -1; }},
      {R"("override_running_process_scan_pid":"4242")",
       [](const State& s) { return s.runningProcessScanPid == 4242; }},
      {R"("get_file_entry_open_delay_ms":"x")",
       [](const State& s) { return s.getFileEntryOpenDelayMs == 0; }},
      {R"("get_file_entry_open_delay_ms":"75")",
       [](const State& s) { return s.getFileEntryOpenDelayMs == 75; }},
      {R"("staged_artifacts_rollout_api_url":"https://s.lan","staged_artifacts_rollout_api_tls_certificate":"PEM1",)"
       R"("telemetry_tls_certificate":"PEM2","get_file_delay_path_filter":"\\tmp","get_file_simulate_permission_denied_prefix":"C:\\x")",
       [](const State&) {
         return QA::GetStagedArtifactsRolloutApiUrl() == "https://s.lan" &&
                QA::GetStagedArtifactsRolloutApiTlsCertificate() == "PEM1" &&
                QA::GetTelemetryTlsCertificate() == "PEM2" &&
                QA::GetGetFileDelayPathFilter() == "\\tmp" &&
                QA::GetGetFileSimulatePermissionDeniedPrefix() == "C:\\x";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_json);
    Apply(WithCredential(c.key_json));
    EXPECT_TRUE(c.check(QA::Published()));
    Apply("");
  }
}

TEST_F(QaSectionTest, UserTrustChecksFollowTheActivatedSwitch) {
  PolicyLists::TEST_ResetAll();
  ASSERT_EQ(Trust::LoadTrustLists(
                tktest::ListFromJson(
                    R"({"entries":[{"id":"a","field":"process.name","value":"tool.exe"}]})"),
                nullptr),
            kStatusSuccess);
  Quorvel::QuorvelMap process;
  ASSERT_EQ(process.SetStringByPath("process.name", true, "tool.exe"), kStatusSuccess);
  const std::pair<std::string, bool> steps[] = {
      {WithCredential(R"("disable_user_trust_checks":"Yes")"), false},
      {WithCredential(R"("disable_user_trust_checks":"no")"), true},
      {WithCredential(R"("disable_user_trust_checks":"true")"), false},
      {R"("disable_user_trust_checks":"true")", true},  // no credential: deactivated
  };
  for (const auto& [qa, trusted] : steps) {
    SCOPED_TRACE(qa);
    Apply(qa);
    EXPECT_EQ(Trust::IsTrusted(process), trusted);
  }
  PolicyLists::TEST_ResetAll();
}

TEST_F(QaSectionTest, CertificatesAreNotLoggedAndUnknownProxyTypesAreSkipped) {
  tktest::LogCapture log;
  Apply(WithCredential(
      R"("telemetry_tls_certificate":"PEM-SECRET","proxy_lookup_override":{"bogus":["none"],"output":["none"]})"));
  EXPECT_EQ(log.Count(kLogWarning, "QA proxy_lookup_override: unknown config type 'bogus'"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "QA proxy_lookup_override: overriding 'output'"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "Using QA telemetry tls certificate"), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("PEM-SECRET"), std::string::npos) << line.text;
  }
}

TEST_F(QaSectionTest, AbortHookFiresOncePerMarkFile) {
  EXPECT_EXIT(Apply(WithCredential(R"("abort":"true")")), testing::ExitedWithCode(EXIT_FAILURE),
              "");
  // The ended run left its mark, so the next apply only logs.
  tktest::LogCapture log;
  Apply(WithCredential(R"("abort":"true")"));
  EXPECT_EQ(log.Count(kLogDebug, "Not aborting since a mark file exists"), 1u);
}

}  // namespace
