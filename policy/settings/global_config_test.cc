#include "policy/settings/global_config.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/files/file.h"
#include "policy/interfaces/artifacts.h"
#include "policy/interfaces/document_builder_test_util.h"
#include "policy/policy_config.h"
#include "testing/sandbox_fixture.h"

namespace {

using Quorvel::QuorvelMap;

QuorvelMap FromJson(const std::string& json) {
  QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

// ---- Test doubles ---------------------------------------------------------

// An artifacts manager that holds a few installed global artifacts.
class FakeArtifacts final : public Artifacts::Manager {
 public:
  std::map<std::string, std::string> global;

  NimboStatus Start() override { return kStatusSuccess; }
  void Stop() override {}
  NimboStatus DownloadUserArtifacts(const Artifacts::ManifestConfig&, const Buffer&,
                                    Quorvel::QuorvelMap&) override {
    return kStatusDownloadFailed;
  }
  NimboStatus DownloadGlobalManifest(std::string&, std::string&, std::string&) override {
    return kStatusDownloadFailed;
  }
  NimboStatus ProcessGlobalManifest(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&, bool) override {
    return kStatusDownloadFailed;
  }
  NimboStatus GetCurrentManifest(uint32_t, std::shared_ptr<const Artifacts::Manifest>&) override {
    return kStatusNotFound;
  }
  NimboStatus LoadGlobalManifestFromDisk(const std::string&) override { return kStatusNotFound; }
  std::string GetManifestType() override { return "stable"; }
  void RevertToStable(const std::string&) override {}
  void SetCurrentManifestEtag(const std::string&) override {}
  void SetUserAgent(const std::string&) override {}
  std::string GetUserAgent() override { return {}; }
  void WakeDownloadThread() override {}
  NimboStatus GetArtifacts(uint32_t, std::string&, Artifacts::ArtifactContents&,
                           std::string&) override {
    return kStatusNotFound;
  }
  NimboStatus ReadGlobalArtifact(const std::string& identifier, Buffer& out) override {
    auto found = global.find(identifier);
    if (found == global.end()) return kStatusNotFound;
    out.Assign(found->second.data(), found->second.size());
    return kStatusSuccess;
  }
};

std::string g_agent_type = "endpoint";

NimboStatus BuildReference(QuorvelMap& document, int32_t kind) {
  if (kind != Orx::kDocMetadata) return kStatusInvalidParameter;
  (void)document.Clear();
  (void)document.SetStringByPath("agent.type", true, g_agent_type);
  (void)document.SetStringByPath("host.os.family", true, "windows");
  return kStatusSuccess;
}

// Installs the doubles for one test and removes them afterwards.
class GlobalConfigTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    artifacts_ = std::make_shared<FakeArtifacts>();
    // The manager registers its own artifacts service when it is created:
    // create it first, so the fake below stays registered.
    (void)PolicyConfig::GetInstance();
    previous_manager_ = Artifacts::GetProcessManager();
    Artifacts::SetProcessManager(artifacts_);
    builder_.emplace(&BuildReference);
    g_agent_type = "endpoint";
  }
  void TearDown() override {
    builder_.reset();
    Artifacts::SetProcessManager(previous_manager_);
    GlobalConfig::SetQaActivatedProbe(nullptr);
    tktest::SandboxFixture::TearDown();
  }

  std::shared_ptr<FakeArtifacts> artifacts_;

 private:
  std::shared_ptr<Artifacts::Manager> previous_manager_;
  std::optional<tktest::ScopedDocumentBuilder> builder_;
};

// A document whose global configuration holds the given dynamic entries.
QuorvelMap DynamicPolicy(const std::string& entries) {
  return FromJson(R"({"inputs":[{"policy":{"windows":{"a":{"flag":false,"n":1},"list":[]}}}],)"
                  R"("global":{"windows":{"dynamic":[)" +
                  entries + "]}}}");
}

std::string Windows(const QuorvelMap& policy) {
  QuorvelMap windows;
  if (policy.GetMapByPath("inputs[0].policy.windows", windows) != kStatusSuccess) return {};
  return windows.ToJsonString();
}

// A filter selecting this endpoint by the added condition: one inner
// condition that always holds here.
constexpr const char* kEndpointFilter =
    R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"host.os.family","operator":"included","value":"windows"}]}]})";

std::string Entry(const std::string& body, const char* filter = kEndpointFilter) {
  return std::string(R"({"filter":)") + filter + "," + body + "}";
}

TEST_F(GlobalConfigTest, DynamicEntriesChangeTheDocument) {
  struct Case {
    const char* name;
    std::string entries;
    const char* windows;  // inputs[0].policy.windows afterwards
    const char* trace;    // a trace line fragment, "" for none
  };
  const std::vector<Case> cases = {
      {"set bool",
       Entry(
           R"("operation":"set","field":"inputs[0].policy.windows.a.flag","type":"bool","value":true)"),
       R"({"a":{"flag":true,"n":1},"list":[]})", ""},
      {"set uint creates missing maps",
       Entry(R"("operation":"set","field":"inputs[0].policy.windows.b.c","type":"uint","value":7)"),
       R"({"a":{"flag":false,"n":1},"b":{"c":7},"list":[]})", ""},
      {"set int",
       Entry(R"("operation":"set","field":"inputs[0].policy.windows.a.n","type":"int","value":-3)"),
       R"({"a":{"flag":false,"n":-3},"list":[]})", ""},
      {"str may append a vector element",
       Entry(
           R"("operation":"set","field":"inputs[0].policy.windows.list[].name","type":"str","value":"x")"),
       R"({"a":{"flag":false,"n":1},"list":[{"name":"x"}]})", ""},
      {"bool may not append",
       Entry(
           R"("operation":"set","field":"inputs[0].policy.windows.list[].on","type":"bool","value":true)"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Failed to parse or assign bool dynamic config value"},
      {"uint may not append",
       Entry(
           R"("operation":"set","field":"inputs[0].policy.windows.list[].n","type":"uint","value":1)"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Failed to parse or assign uint dynamic config value"},
      {"wrong value kind",
       Entry(R"("operation":"set","field":"inputs[0].policy.windows.a.n","type":"str","value":5)"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Failed to parse or assign str dynamic config value"},
      {"missing value",
       Entry(R"("operation":"set","field":"inputs[0].policy.windows.a.n","type":"int")"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Failed to parse or assign int dynamic config value"},
      {"later entry wins",
       Entry(
           R"("operation":"set","field":"inputs[0].policy.windows.a.n","type":"uint","value":2)") +
           "," +
           Entry(
               R"("operation":"set","field":"inputs[0].policy.windows.a.n","type":"uint","value":3)"),
       R"({"a":{"flag":false,"n":3},"list":[]})", ""},
      {"delete", Entry(R"("operation":"delete","field":"inputs[0].policy.windows.a.flag")"),
       R"({"a":{"n":1},"list":[]})", ""},
      {"delete of an absent path",
       Entry(R"("operation":"delete","field":"inputs[0].policy.windows.zz")"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Failed to delete path from dynamic global config entry: inputs[0].policy.windows.zz"},
      {"no operation", Entry(R"("field":"inputs[0].policy.windows.a.n")"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Skipping dynamic global config entry with unknown format"},
      {"unknown operation", Entry(R"("operation":"add","field":"x")"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Received dynamic config entry with unknown operation"},
      {"missing type", Entry(R"("operation":"set","field":"x","value":1)"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Skipping dynamic global config entry with missing type"},
      {"unknown type", Entry(R"("operation":"set","field":"x","type":"float","value":1)"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Received dynamic config entry with unknown type"},
      {"no filter", R"({"operation":"delete","field":"inputs[0].policy.windows.a"})",
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Skipping dynamic global config entry which does not match filter"},
      {"filter that fails to compile",
       Entry(R"("operation":"delete","field":"inputs[0].policy.windows.a")",
             R"({"entries":"broken"})"),
       R"({"a":{"flag":false,"n":1},"list":[]})",
       "Skipping dynamic global config entry which does not match filter"},
      {"non-map elements are skipped",
       "1,\"text\"," + Entry(R"("operation":"delete","field":"inputs[0].policy.windows.a")"),
       R"({"list":[]})", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.name);
    QuorvelMap policy = DynamicPolicy(c.entries);
    tktest::LogCapture log;
    EXPECT_EQ(GlobalConfig::ApplyDynamicGlobalConfiguration(policy), kStatusSuccess);
    EXPECT_EQ(Windows(policy), c.windows);
    if (*c.trace != '\0') {
      EXPECT_EQ(log.Count(kLogTrace, c.trace), 1u);
    }
  }
}

TEST_F(GlobalConfigTest, TheEndpointConditionIsAddedToOneElementFiltersOnly) {
  struct Case {
    const char* agent_type;
    const char* filter;
    bool applied;
  };
  const char* one_inner =
      R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"host.os.family","operator":"included","value":"windows"}]}]})";
  const char* two_inner =
      R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"host.os.family","operator":"included","value":"windows"},{"type":"exact","field":"host.os.family","operator":"included","value":"windows"}]}]})";
  const std::vector<Case> cases = {
      {"endpoint", one_inner, true},
      {"collector", one_inner, false},
      {"collector", two_inner, true},
      {"endpoint",
       R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"host.os.family","operator":"included","value":"linux"}]}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.agent_type << " " << c.filter);
    g_agent_type = c.agent_type;
    QuorvelMap policy = DynamicPolicy(Entry(
        R"("operation":"set","field":"inputs[0].policy.windows.a.flag","type":"bool","value":true)",
        c.filter));
    EXPECT_EQ(GlobalConfig::ApplyDynamicGlobalConfiguration(policy), kStatusSuccess);
    bool flag = false;
    EXPECT_EQ(policy.GetBoolByPath("inputs[0].policy.windows.a.flag", flag), kStatusSuccess);
    EXPECT_EQ(flag, c.applied);
    // The entry itself is left as it was written.
    QuorvelMap written;
    ASSERT_EQ(policy.GetMapByPath("global.windows.dynamic[0].filter", written), kStatusSuccess);
    EXPECT_EQ(written.ToJsonString(), FromJson(c.filter).ToJsonString());
  }
}

TEST_F(GlobalConfigTest, WithoutTheEndpointDescriptionNoEntryApplies) {
  (void)Orx::UseDocumentBuilder(nullptr);
  QuorvelMap policy = DynamicPolicy(Entry(
      R"("operation":"delete","field":"inputs[0].policy.windows.a")",
      R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"agent.type","operator":"included","value":""}]}]})"));
  EXPECT_EQ(GlobalConfig::ApplyDynamicGlobalConfiguration(policy), kStatusSuccess);
  EXPECT_EQ(Windows(policy), R"({"a":{"flag":false,"n":1},"list":[]})");
}

TEST_F(GlobalConfigTest, CredentialsInDynamicEntriesAreRedactedInTheLog) {
  QuorvelMap policy = DynamicPolicy(
      Entry(
          R"("operation":"set","field":"maristo.access_api_key","type":"str","value":"s3cr3tApiKey")",
          R"({"entries":[{"type":"simple","entries":[{"type":"exact","field":"host.os.family","operator":"included","value":"linux"}]}]})") +
      "," +
      Entry(
          R"("operation":"set","field":"output.lodestack.password","type":"bogus","value":"pa55wordX")"));
  tktest::LogCapture log;
  EXPECT_EQ(GlobalConfig::ApplyDynamicGlobalConfiguration(policy), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogTrace, "which does not match filter"), 1u);
  EXPECT_EQ(log.Count(kLogTrace, "unknown type"), 1u);
  EXPECT_GE(log.Count(kLogTrace, "<REDACTED>"), 2u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("s3cr3tApiKey"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("pa55wordX"), std::string::npos) << line.text;
  }
}

TEST_F(GlobalConfigTest, GlobalConfigurationComesFromItsArtifact) {
  struct Case {
    const char* name;
    const char* artifact;  // nullptr: not installed
    const char* global;    // the "global" key afterwards, "" when absent
    const char* error;
  };
  const std::vector<Case> cases = {
      {"not installed", nullptr, "", "Global configuration artifact is not available"},
      {"not YAML", "windows: [unclosed", "", "Unable to read global configuration."},
      {"not a mapping", "- 1\n- 2\n", "", "Unable to read global configuration."},
      {"YAML applied with its dynamic entries",
       "windows:\n  response_actions:\n    action_timeout_seconds: 30\n  dynamic:\n"
       "    - filter: {entries: [{type: simple, entries: [{type: exact, field: host.os.family,"
       " operator: included, value: windows}]}]}\n"
       "      operation: set\n      field: inputs[0].policy.windows.a.n\n      type: uint\n"
       "      value: 9\n",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifacts_->global.clear();
    if (c.artifact != nullptr)
      artifacts_->global[GlobalConfig::kGlobalConfigurationArtifact] = c.artifact;
    QuorvelMap policy =
        FromJson(R"({"global":{"stale":true},"inputs":[{"policy":{"windows":{"a":{"n":1}}}}]})");
    tktest::LogCapture log(kLogError);
    EXPECT_EQ(GlobalConfig::LoadGlobalConfiguration(policy), kStatusSuccess);
    if (*c.error != '\0') {
      EXPECT_FALSE(policy.HasKey("global"));
      EXPECT_EQ(log.Count(kLogError, c.error), 1u);
    } else {
      uint64_t timeout = 0;
      EXPECT_EQ(
          policy.GetU64ByPath("global.windows.response_actions.action_timeout_seconds", timeout),
          kStatusSuccess);
      EXPECT_EQ(timeout, 30u);
      uint64_t n = 0;
      EXPECT_EQ(policy.GetU64ByPath("inputs[0].policy.windows.a.n", n), kStatusSuccess);
      EXPECT_EQ(n, 9u);
      EXPECT_FALSE(policy.HasKey("stale"));
    }
  }
}

bool QaOn() { return true; }

TEST_F(GlobalConfigTest, DiagnosticsStayEnabledOnlyWhenNothingSpeaksAgainstThem) {
  struct Case {
    const char* name;
    const char* windows_advanced;  // JSON members of inputs[0].policy.windows.advanced
    const char* manifest_version;  // nullptr: absent
    bool qa;
    bool enabled;      // the flag afterwards
    const char* info;  // the info line
  };
  const std::vector<Case> cases = {
      {"switched off", R"("diagnostic":{"enabled":false})", nullptr, false, false,
       "Diagnostics is disabled"},
      {"pinned snapshot", R"("x":1)", "2024-05-01", false, false,
       "Global artifacts are pinned to snapshot 2024-05-01, disabling diagnostics"},
      {"rehosted without a key", R"("artifacts":{"global":{"base_url":"https://mirror"}})", nullptr,
       false, false, "Global artifacts are being rehosted, diagonstics is disabled"},
      // The rest reach the recent-check test, which keeps the flag.
      {"latest in any case", R"("x":1)", "LATEST", false, true,
       "No recent check for global artifacts, disabling diagnostics"},
      {"rehosted with a key",
       R"("artifacts":{"global":{"base_url":"https://mirror","public_key":"PEM"}})", nullptr, false,
       true, "No recent check for global artifacts, disabling diagnostics"},
      {"rehosting check skipped under QA", R"("artifacts":{"global":{"base_url":"https://m"}})",
       nullptr, true, true, "No recent check for global artifacts, disabling diagnostics"},
  };
  PolicyConfig::GetInstance().set_global_artifacts_updated(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GlobalConfig::SetQaActivatedProbe(c.qa ? &QaOn : nullptr);
    std::string json = R"({"diagnostic":{"stale":1},"inputs":[{"policy":{)";
    if (c.manifest_version != nullptr) {
      json += std::string(R"("global_manifest_version":")") + c.manifest_version + "\",";
    }
    json += std::string(R"("windows":{"advanced":{)") + c.windows_advanced + "}}}}]}";
    QuorvelMap policy = FromJson(json);
    QuorvelMap response;
    PolicyConfig::PolicyState state;
    tktest::LogCapture log(kLogInfo);
    EXPECT_EQ(GlobalConfig::LoadDiagnosticConfiguration(state, policy, response), kStatusSuccess);
    EXPECT_EQ(state.diagnosticEnabled, c.enabled);
    EXPECT_EQ(log.Count(kLogInfo, c.info), 1u);
    EXPECT_FALSE(policy.HasKey("diagnostic"));
  }
}

// Restores the process-wide global-artifacts-updated mark.
class ScopedGlobalArtifactsUpdated {
 public:
  ScopedGlobalArtifactsUpdated() { PolicyConfig::GetInstance().set_global_artifacts_updated(true); }
  ~ScopedGlobalArtifactsUpdated() {
    PolicyConfig::GetInstance().set_global_artifacts_updated(false);
  }
};

TEST_F(GlobalConfigTest, DiagnosticConfigurationComesFromItsArtifact) {
  struct Case {
    const char* name;
    const char* artifact;  // nullptr: not installed
    bool merged;
    const char* notice;  // "" for none
  };
  const std::vector<Case> cases = {
      {"not installed", nullptr, false,
       "Diagnostic configuration artifact is not available, it will be disabled"},
      {"not YAML", "windows: {", false,
       "Unable to read diagnostic configuration, it will be disabled"},
      {"merged", "windows:\n  behavior_protection:\n    mode: detect\n", true, ""},
  };
  ScopedGlobalArtifactsUpdated updated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    artifacts_->global.clear();
    if (c.artifact != nullptr) {
      artifacts_->global[GlobalConfig::kDiagnosticConfigurationArtifact] = c.artifact;
    }
    QuorvelMap policy = FromJson(R"({"diagnostic":{"stale":1},"inputs":[{"policy":{}}]})");
    QuorvelMap response;
    PolicyConfig::PolicyState state;
    tktest::LogCapture log(kLogNotice);
    EXPECT_EQ(GlobalConfig::LoadDiagnosticConfiguration(state, policy, response), kStatusSuccess);
    // Only the disabling cases clear the flag; an unusable artifact keeps it.
    EXPECT_TRUE(state.diagnosticEnabled);
    std::string mode;
    EXPECT_EQ(policy.GetStringByPath("diagnostic.windows.behavior_protection.mode", mode) ==
                  kStatusSuccess,
              c.merged);
    EXPECT_EQ(policy.HasKey("diagnostic"), c.merged);
    if (*c.notice != '\0') {
      EXPECT_EQ(log.Count(kLogNotice, c.notice), 1u);
    }
  }
}

TEST_F(GlobalConfigTest, ActionConfigurationComesFromTheStateDirectory) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    bool present;
    size_t notices;
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, false, 0},
      {"not JSON", "{\"windows\": ", false, 1},
      {"not an object", "[1,2]", false, 1},
      {"isolation state", R"({"windows":{"host_isolation":{"isolated":true}}})", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WString path = GlobalConfig::ActionConfigurationPath();
    (void)Vantrell::File::DeleteFile(path);
    if (c.file != nullptr) {
      ASSERT_EQ(Vantrell::File::WriteWholeFile(path, Buffer(std::string_view(c.file))),
                kStatusSuccess);
    }
    QuorvelMap policy = FromJson(R"({"actions":{"stale":1}})");
    tktest::LogCapture log;
    EXPECT_EQ(GlobalConfig::LoadActionConfiguration(policy), kStatusSuccess);
    bool isolated = false;
    EXPECT_EQ(
        policy.GetBoolByPath("actions.windows.host_isolation.isolated", isolated) == kStatusSuccess,
        c.present);
    EXPECT_EQ(policy.HasKey("actions"), c.present);
    EXPECT_EQ(log.Count(kLogNotice, "Unable to read action configuration, it will be disabled"),
              c.notices);
    size_t above_trace = 0;
    for (const auto& line : log.lines()) above_trace += line.level < kLogDebug ? 1 : 0;
    EXPECT_EQ(above_trace, c.notices);
  }
}

}  // namespace
