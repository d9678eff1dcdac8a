#include "policy/policy_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/hashing/hash.h"
#include "policy/apply/policy_response.h"
#include "policy/interfaces/artifacts.h"
#include "policy/sections/config_sections.h"
#include "policy/settings/process_identity.h"
#include "testing/policy_signer.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

using Quorvel::QuorvelMap;

QuorvelMap Parse(const std::string& json) {
  QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

// A complete policy as the management agent delivers it.
const char* const kFullPolicy = R"({
  "revision": 12,
  "maristo": {"hosts": ["fleet.example.com:8220"], "access_api_key": "c2VjcmV0OmtleQ==",
              "agent": {"id": "a1b2c3d4-0000-4000-8000-000000000001"},
              "host": {"id": "h1b2c3d4-0000-4000-8000-000000000002"}},
  "inputs": [{
    "id": "policy-42", "name": "Servers", "revision": 7,
    "policy": {
      "global_telemetry_enabled": true,
      "meta": {"license": "platinum", "cloud": true, "serverless": true,
               "license_uuid": "lic-1", "cluster_uuid": "cl-1", "cluster_name": "prod",
               "billable": true},
      "windows": {"advanced": {
        "agent": {"connection_delay": 3},
        "trusted_ancestors": false,
        "set_extended_host_information": true,
        "alerts": {"require_user_artifacts": false},
        "event_filter": {"default": false},
        "diagnostic": {"enabled": false}}}},
    "artifact_manifest": {"manifest_version": "1.0.0", "artifacts": {}}
  }]
})";

NimboStatus NoopCallback(std::shared_ptr<const PolicyConfig::ConfigSection>,
                         PolicyConfig::ArtifactMap&, QuorvelMap&) {
  return kStatusSuccess;
}

NimboStatus OtherCallback(std::shared_ptr<const PolicyConfig::ConfigSection>,
                          PolicyConfig::ArtifactMap&, QuorvelMap&) {
  return kStatusSuccess;
}

// The message of the first "actions" entry named `name`.
std::string ActionMessage(const QuorvelMap& response, const std::string& name) {
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) return "";
  for (uint64_t i = 0; i < count; ++i) {
    QuorvelMap entry;
    std::string entry_name;
    std::string message;
    if (response.GetMapAt("actions", i, entry) == kStatusSuccess &&
        entry.GetString("name", entry_name) == kStatusSuccess && entry_name == name &&
        entry.GetString("message", message) == kStatusSuccess) {
      return message;
    }
  }
  return "";
}

TEST(PolicyConfigTest, SectionListIsSeededInFixedOrder) {
  PolicyConfig config;
  const std::vector<std::string> expected = {
      "logging",
      "qa",
      "alerts",
      "comms",
      "agentComms",
      "kernel",
      "events",
      "rollback",
      "fileCache",
      "fileScore",
      "endUserNotification",
      "utilizationLimits",
      "rulesEngine",
      "hostIsolation",
      "memoryProtection",
      "credentialProtection",
      "firewallAntiTamper",
      "deviceControl",
      "osintegration",
      "ransomware",
      "responseActions",
      "metadata",
      "cloudServices",
      "impactMonitor",
  };
  EXPECT_EQ(config.section_names(), expected);
  for (const std::string& name : expected) {
    PolicyConfig::ConfigCallback callback = &NoopCallback;
    EXPECT_EQ(config.GetConfigCallback(name, callback), kStatusSuccess) << name;
    EXPECT_EQ(callback, nullptr) << name;
  }
}

TEST(PolicyConfigTest, RegisterConfigCallback) {
  PolicyConfig config;
  tktest::LogCapture log(kLogInfo);
  struct Row {
    const char* section;
    PolicyConfig::ConfigCallback callback;
    NimboStatus status;
  };
  const Row rows[] = {
      {"qa", &NoopCallback, kStatusSuccess},
      {"logging", &NoopCallback, kStatusSuccess},
      {"impactMonitor", &NoopCallback, kStatusSuccess},
      // A second callback under a taken name is refused, even a different one.
      {"qa", &OtherCallback, kStatusAlreadyExists},
      {"logging", &NoopCallback, kStatusAlreadyExists},
      // Names outside the fixed list are never added.
      {"documentLogging", &NoopCallback, kStatusNotFound},
      {"Logging", &NoopCallback, kStatusNotFound},
      {"", &NoopCallback, kStatusInvalidParameter},
      {"comms", nullptr, kStatusInvalidParameter},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.section);
    EXPECT_EQ(config.RegisterConfigCallback(row.section, row.callback), row.status);
  }
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(config.GetConfigCallback("qa", callback), kStatusSuccess);
  EXPECT_EQ(callback, &NoopCallback);
  ASSERT_EQ(config.GetConfigCallback("comms", callback), kStatusSuccess);
  EXPECT_EQ(callback, nullptr);
  EXPECT_EQ(config.GetConfigCallback("documentLogging", callback), kStatusNotFound);
  EXPECT_EQ(log.Count(kLogInfo, "Registered configuration callback for qa"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Failed to register configuration callback for qa: -21"), 1u);
  EXPECT_EQ(
      log.Count(kLogError, "Failed to register configuration callback for documentLogging: -7"),
      1u);

  config.ClearConfigCallbacks();
  ASSERT_EQ(config.GetConfigCallback("qa", callback), kStatusSuccess);
  EXPECT_EQ(callback, nullptr);
  EXPECT_EQ(config.RegisterConfigCallback("qa", &NoopCallback), kStatusSuccess);
}

// A feature started again finds its own callback kept; any other callback,
// and its own in a slot another one holds, is refused as by RegisterConfigCallback.
TEST(PolicyConfigTest, KeepConfigCallbackKeepsOnlyTheSameCallback) {
  PolicyConfig config;
  EXPECT_EQ(config.KeepConfigCallback("qa", &NoopCallback), kStatusSuccess);
  EXPECT_EQ(config.KeepConfigCallback("qa", &NoopCallback), kStatusSuccess);
  EXPECT_EQ(config.KeepConfigCallback("qa", &OtherCallback), kStatusAlreadyExists);
  EXPECT_EQ(config.KeepConfigCallback("documentLogging", &NoopCallback), kStatusNotFound);
  EXPECT_EQ(config.KeepConfigCallback("comms", nullptr), kStatusInvalidParameter);
  PolicyConfig::ConfigCallback callback = nullptr;
  ASSERT_EQ(config.GetConfigCallback("qa", callback), kStatusSuccess);
  EXPECT_EQ(callback, &NoopCallback);
}

// Validators of whole candidate sets, as features register them: each
// records that it was asked, and the one of "refuser" refuses sets holding
// "poison".
std::vector<std::string>& Asked() {
  static std::vector<std::string> asked;
  return asked;
}
NimboStatus FirstSetValidator(const PolicyConfig::ArtifactMap& candidate, std::string& reason) {
  Asked().push_back("first:" + std::to_string(candidate.size()));
  (void)reason;
  return kStatusSuccess;
}
NimboStatus RefusingSetValidator(const PolicyConfig::ArtifactMap& candidate, std::string& reason) {
  Asked().push_back("refuser");
  if (candidate.count("poison") == 0) return kStatusSuccess;
  reason = "poison is not wanted";
  return kStatusInvalidInput;
}
NimboStatus SilentRefusal(const PolicyConfig::ArtifactMap&, std::string&) {
  Asked().push_back("silent");
  return kStatusInvalidInput;
}
NimboStatus OneArtifactValidator(const std::string& identifier, const Buffer&) {
  Asked().push_back("each:" + identifier);
  return identifier == "broken" ? kStatusInvalidConfiguration : kStatusSuccess;
}

TEST(PolicyConfigTest, SetValidatorsSeeTheWholeSetAfterTheirRequiredArtifacts) {
  PolicyConfig config;
  config.RegisterGlobalArtifactValidator({"first", {}, &FirstSetValidator});
  config.RegisterGlobalArtifactValidator(&OneArtifactValidator);
  config.RegisterGlobalArtifactValidator(
      {"refuser",
       {{"needed", "Needed list not found"}, {"also", "Also not found"}},
       &RefusingSetValidator});
  // Requirements alone, of the user kind only.
  config.RegisterUserArtifactValidator({"lists", {{"user-list", "User list not found"}}, nullptr});
  // Nothing to ask: not registered.
  config.RegisterGlobalArtifactValidator({"empty", {}, nullptr});

  const Buffer bytes("x");
  const struct {
    const char* name;
    std::vector<std::string> identifiers;
    uint32_t kind;
    NimboStatus status;
    std::string reason;
    std::vector<std::string> asked;
  } kCases[] = {
      {"good global set",
       {"also", "needed"},
       Artifacts::kManifestGlobal,
       kStatusSuccess,
       "",
       {"first:2", "each:also", "each:needed", "refuser"}},
      {"first required missing",
       {"also"},
       Artifacts::kManifestGlobal,
       kStatusNotFound,
       "Needed list not found",
       {"first:1", "each:also"}},
      {"second required missing",
       {"needed"},
       Artifacts::kManifestGlobal,
       kStatusNotFound,
       "Also not found",
       {"first:1", "each:needed"}},
      {"one artifact refused stops the walk",
       {"also", "broken", "needed"},
       Artifacts::kManifestGlobal,
       kStatusInvalidConfiguration,
       "broken",
       {"first:3", "each:also", "each:broken"}},
      {"the set validator refuses",
       {"also", "needed", "poison"},
       Artifacts::kManifestGlobal,
       kStatusInvalidInput,
       "poison is not wanted",
       {"first:3", "each:also", "each:needed", "each:poison", "refuser"}},
      {"user set without its list",
       {"needed"},
       Artifacts::kManifestUser,
       kStatusNotFound,
       "User list not found",
       {}},
      {"user set with its list", {"user-list"}, Artifacts::kManifestUser, kStatusSuccess, "", {}},
      {"no kind", {}, 0, kStatusInvalidParameter, "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PolicyConfig::ArtifactMap candidate;
    for (const std::string& identifier : c.identifiers) candidate[identifier] = bytes;
    Asked().clear();
    std::string reason;
    EXPECT_EQ(config.RunArtifactValidators(c.kind, candidate, reason), c.status);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(Asked(), c.asked);
  }

  // One artifact at a time, only the one-artifact validators are asked.
  Asked().clear();
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, "broken", bytes),
            kStatusInvalidConfiguration);
  EXPECT_EQ(Asked(), std::vector<std::string>{"each:broken"});

  // Registered again, a feature keeps its place and is asked once, with its
  // new requirements; a refusal without a reason names the feature.
  config.RegisterGlobalArtifactValidator({"first", {}, &SilentRefusal});
  config.RegisterGlobalArtifactValidator(&OneArtifactValidator);
  PolicyConfig::ArtifactMap candidate = {{"also", bytes}, {"needed", bytes}};
  Asked().clear();
  std::string reason;
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, candidate, reason),
            kStatusInvalidInput);
  EXPECT_EQ(reason, "first refused the artifacts");
  EXPECT_EQ(Asked(), std::vector<std::string>{"silent"});

  // Unregistered, a feature is asked no more, of either kind.
  config.UnregisterArtifactValidators("first");
  config.UnregisterArtifactValidators("lists");
  config.UnregisterGlobalArtifactValidator(&OneArtifactValidator);
  Asked().clear();
  reason.clear();
  candidate["broken"] = bytes;
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, candidate, reason),
            kStatusSuccess);
  EXPECT_EQ(Asked(), std::vector<std::string>{"refuser"});
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestUser, {}, reason), kStatusSuccess);
}

// A null validator is no check that passes: every walk stops at it with
// kStatusInvalidOrUnloadableFunction, before the validators after it, until
// it is unregistered.
TEST(PolicyConfigTest, ANullValidatorStopsEveryWalk) {
  PolicyConfig config;
  config.RegisterGlobalArtifactValidator({"first", {}, &FirstSetValidator});
  config.RegisterGlobalArtifactValidator(static_cast<PolicyConfig::ArtifactValidator>(nullptr));
  config.RegisterGlobalArtifactValidator(&OneArtifactValidator);
  const Buffer bytes("x");
  const PolicyConfig::ArtifactMap candidate = {{"a", bytes}};
  Asked().clear();
  std::string reason;
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, candidate, reason),
            kStatusInvalidOrUnloadableFunction);
  EXPECT_EQ(Asked(), std::vector<std::string>{"first:1"});
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, "a", bytes),
            kStatusInvalidOrUnloadableFunction);
  // Unregistering it removes it alone; a feature's requirements stay.
  config.UnregisterGlobalArtifactValidator(nullptr);
  Asked().clear();
  EXPECT_EQ(config.RunArtifactValidators(Artifacts::kManifestGlobal, candidate, reason),
            kStatusSuccess);
  EXPECT_EQ(Asked(), (std::vector<std::string>{"first:1", "each:a"}));
}

TEST(PolicyConfigTest, ParsePolicyReadsIdentityAndGlobalKeys) {
  PolicyConfig config;
  PolicyConfig::PolicyState& state = config.state();
  state.Reset();
  ASSERT_EQ(config.ParsePolicy(state, Parse(kFullPolicy)), kStatusSuccess)
      << ActionMessage(state.response, "load_config");

  EXPECT_TRUE(state.IsParsed());
  EXPECT_EQ(state.GetPolicyName(), "Servers");
  EXPECT_EQ(state.GetPolicyId(), "policy-42");
  EXPECT_EQ(state.GetPolicyVersion(), "7");
  EXPECT_EQ(state.GetConfigurationVersion(), "12");
  EXPECT_EQ(ProcessIdentity::GetAgentId(), "a1b2c3d4-0000-4000-8000-000000000001");
  EXPECT_EQ(ProcessIdentity::GetHostId(), "h1b2c3d4-0000-4000-8000-000000000002");
  EXPECT_TRUE(ProcessIdentity::GetExtendedHostInformation());
  EXPECT_TRUE(state.IsCloud());
  EXPECT_TRUE(state.serverless);
  EXPECT_EQ(state.license, "platinum");
  EXPECT_EQ(state.licenseUuid, "lic-1");
  EXPECT_EQ(state.clusterUuid, "cl-1");
  EXPECT_EQ(state.clusterName, "prod");
  EXPECT_EQ(state.billable, 1);
  EXPECT_TRUE(state.globalTelemetryEnabled);
  EXPECT_EQ(state.agentConnectionDelay, 3u);
  EXPECT_FALSE(config.trusted_ancestors());
  EXPECT_FALSE(state.requireUserArtifacts);
  EXPECT_FALSE(state.defaultEventFilter);
  EXPECT_FALSE(state.diagnosticEnabled);
  // The user manifest is kept as its JSON text.
  QuorvelMap manifest;
  ASSERT_EQ(manifest.FromJsonBuffer(state.userArtifactManifest, 0), kStatusSuccess);
  EXPECT_TRUE(manifest.HasKey("manifest_version"));
  // The stored document is the one parsed.
  std::string name;
  EXPECT_EQ(state.policy.GetStringByPath("inputs[0].name", name), kStatusSuccess);
  EXPECT_EQ(Response::GetActionStatus(state.response, Response::kLoadConfig), "success");
  EXPECT_EQ(ActionMessage(state.response, "load_config"), "Successfully parsed configuration");
}

TEST(PolicyConfigTest, ParsePolicyFillsDefaultsForMissingIdentity) {
  struct Row {
    const char* json;
    const char* message;  // the last miss names the message
  };
  const Row rows[] = {
      {R"({"revision":1,"maristo":{"hosts":["m:1"],"host":{"id":"h"}},
          "inputs":[{"name":"n","revision":2}]})",
       "No agent id found"},
      {R"({"revision":1,"maristo":{"hosts":["m:1"],"agent":{"id":"a"}},
          "inputs":[{"name":"n","id":"i","revision":2}]})",
       "No host id found"},
      {R"({"maristo":{"hosts":["m:1"],"agent":{"id":"a"},"host":{"id":"h"}},
          "inputs":[{"name":"n","id":"i"}]})",
       "No policy version found"},
      {R"({"revision":1,"maristo":{"hosts":["m:1"],"agent":{"id":"a"},"host":{"id":"h"}},
          "inputs":[{"id":"i","revision":2}]})",
       "No policy name found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    PolicyConfig config;
    PolicyConfig::PolicyState& state = config.state();
    state.Reset();
    EXPECT_EQ(config.ParsePolicy(state, Parse(row.json)), kStatusInvalidConfiguration);
    EXPECT_TRUE(state.IsParsed());
    EXPECT_EQ(Response::GetActionStatus(state.response, Response::kLoadConfig), "failure");
    EXPECT_EQ(ActionMessage(state.response, "load_config"), row.message);
  }

  PolicyConfig config;
  PolicyConfig::PolicyState& state = config.state();
  state.Reset();
  // Only the management server's address: every identity key is missing.
  EXPECT_EQ(config.ParsePolicy(state, Parse(R"({"maristo":{"hosts":["m:1"]}})")),
            kStatusInvalidConfiguration);
  EXPECT_EQ(state.GetPolicyId(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(state.GetPolicyName(), "");
  EXPECT_EQ(state.GetPolicyVersion(), "unknown");
  EXPECT_EQ(state.GetConfigurationVersion(), "unknown");
  EXPECT_EQ(ProcessIdentity::GetAgentId(), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(ProcessIdentity::GetHostId(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(ActionMessage(state.response, "load_config"), "No host id found");
  // Absent global keys keep their defaults.
  EXPECT_EQ(state.agentConnectionDelay, 60u);
  EXPECT_TRUE(config.trusted_ancestors());
  EXPECT_TRUE(state.requireUserArtifacts);
  EXPECT_TRUE(state.defaultEventFilter);
  EXPECT_TRUE(state.diagnosticEnabled);
  EXPECT_FALSE(state.globalTelemetryEnabled);
  EXPECT_TRUE(state.userArtifactManifest.Empty());
}

TEST(PolicyConfigTest, ResetBeforeParseForgetsThePreviousPolicy) {
  PolicyConfig config;
  PolicyConfig::PolicyState& state = config.state();
  state.Reset();
  ASSERT_EQ(config.ParsePolicy(state, Parse(kFullPolicy)), kStatusSuccess)
      << ActionMessage(state.response, "load_config");
  ASSERT_FALSE(state.requireUserArtifacts);
  ASSERT_FALSE(config.trusted_ancestors());

  state.Reset();
  EXPECT_FALSE(state.IsParsed());
  (void)config.ParsePolicy(
      state,
      Parse(R"({"revision":1,"maristo":{"hosts":["m:1"],"agent":{"id":"a"},"host":{"id":"h"}},
                      "inputs":[{"name":"n","id":"i","revision":2}]})"));
  EXPECT_TRUE(state.requireUserArtifacts);
  EXPECT_TRUE(state.diagnosticEnabled);
  EXPECT_TRUE(config.trusted_ancestors());
  EXPECT_EQ(state.agentConnectionDelay, 60u);
  EXPECT_FALSE(state.IsCloud());
  EXPECT_TRUE(state.userArtifactManifest.Empty());
  EXPECT_EQ(state.license, "");
}

TEST(PolicyConfigTest, ParseLogsNoCloudFeatureLinesForAnEmptyListAndNoCredential) {
  PolicyConfig config;
  tktest::LogCapture log(kLogTrace);
  config.state().Reset();
  (void)config.ParsePolicy(config.state(), Parse(kFullPolicy));
  EXPECT_EQ(log.Count(kLogInfo, "Allowed cloud features"), 0u);
  EXPECT_EQ(log.Count(kLogInfo, "    Name           : Servers"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "    User Artifacts : true"), 1u);
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find("c2VjcmV0OmtleQ=="), std::string::npos) << line.text;
  }
}

TEST(PolicyConfigTest, StrictModeCoversParseKeysButNotTheTwoExemptOnes) {
  PolicyConfig config;
  config.state().Reset();
  tktest::LogCapture log(kLogInfo);
  (void)config.ParsePolicy(config.state(),
                           Parse(R"({"inputs":[{"policy":{"strict":"advanced"}}]})"));
  const char* kRecorded = "Policy action load_config: warning - Strict mode failure, missing ";
  EXPECT_EQ(log.Count(kLogInfo, std::string(kRecorded) + "maristo.agent.id"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, std::string(kRecorded) +
                                    "inputs[0].policy.windows.advanced.diagnostic.enabled"),
            1u);
  EXPECT_EQ(log.Count(kLogInfo, "connection_delay"), 0u);
  EXPECT_EQ(log.Count(kLogInfo, "trusted_ancestors"), 0u);
}

// ---- ReadSections --------------------------------------------------------

// A reader that fails, standing in for a section whose keys are invalid.
class FailingSection final : public PolicyConfig::ConfigSection {
 public:
  explicit FailingSection(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  NimboStatus Read(const QuorvelMap&, QuorvelMap&, PolicyConfig::PolicyState&,
                   PolicyConfig::ArtifactMap&) override {
    return kStatusInvalidValue;
  }

 private:
  std::string name_;
};

// Records the order in which readers run and what they see.
std::vector<std::string>* g_read_order = nullptr;

class RecordingSection final : public PolicyConfig::ConfigSection {
 public:
  explicit RecordingSection(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  NimboStatus Read(const QuorvelMap& policy, QuorvelMap&, PolicyConfig::PolicyState&,
                   PolicyConfig::ArtifactMap&) override {
    std::string name;
    EXPECT_EQ(policy.GetStringByPath("inputs[0].name", name), kStatusSuccess);
    if (g_read_order != nullptr) g_read_order->push_back(name_);
    return kStatusSuccess;
  }

 private:
  std::string name_;
};

class ReadSectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state().Reset();
    ASSERT_EQ(config_.ParsePolicy(state(), Parse(kFullPolicy)), kStatusSuccess)
        << ActionMessage(state().response, "load_config");
    (void)state().response.Clear();
  }
  PolicyConfig::PolicyState& state() { return config_.state(); }

  PolicyConfig config_;
  PolicyConfig::ArtifactMap artifacts_;
};

TEST_F(ReadSectionsTest, AllReadersSucceedAndShareTheIdentity) {
  std::vector<std::string> order;
  g_read_order = &order;
  for (const char* name : {"logging", "comms", "impactMonitor"}) {
    state().sections[name] = std::make_unique<RecordingSection>(name);
  }
  EXPECT_EQ(config_.ReadSections(state(), artifacts_), kStatusSuccess);
  g_read_order = nullptr;
  // Reverse of the seeding order.
  EXPECT_EQ(order, (std::vector<std::string>{"impactMonitor", "comms", "logging"}));
  EXPECT_EQ(Response::GetActionStatus(state().response, Response::kLoadConfig), "success");
  EXPECT_EQ(ActionMessage(state().response, "load_config"), "Successfully parsed configuration");

  const auto& first = state().sections.at("logging")->appliedPolicy;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, state().sections.at("qa")->appliedPolicy);
  std::string id;
  std::string version;
  std::string policy_version;
  EXPECT_EQ(first->GetStringByPath("policy.applied.id", id), kStatusSuccess);
  EXPECT_EQ(first->GetStringByPath("policy.applied.version", version), kStatusSuccess);
  EXPECT_EQ(first->GetStringByPath("policy.applied.endpoint_policy_version", policy_version),
            kStatusSuccess);
  EXPECT_EQ(id, "policy-42");
  EXPECT_EQ(version, "12");
  EXPECT_EQ(policy_version, "7");
}

TEST_F(ReadSectionsTest, FailuresAreListedInWalkOrderAndTheWalkGoesOn) {
  state().sections["qa"] = std::make_unique<FailingSection>("qa");
  state().sections["cloudServices"] = std::make_unique<FailingSection>("cloudServices");
  state().sections.erase("kernel");
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(config_.ReadSections(state(), artifacts_), kStatusInvalidConfiguration);
  EXPECT_EQ(Response::GetActionStatus(state().response, Response::kLoadConfig), "failure");
  EXPECT_EQ(ActionMessage(state().response, "load_config"),
            "Failed to parse a portion of configuration (cloudServices): Invalid value. "
            "Failed to parse a portion of configuration (kernel). "
            "Failed to parse a portion of configuration (qa): Invalid value");
  EXPECT_EQ(
      log.Count(kLogError, "Failed to parse a portion of configuration (kernel): no callback"), 1u);
  // Readers after the failures were still read; the failing ones got no identity.
  EXPECT_NE(state().sections.at("logging")->appliedPolicy, nullptr);
  EXPECT_EQ(state().sections.at("qa")->appliedPolicy, nullptr);
}

}  // namespace

namespace {

// The first parse of a process, before any apply registered the installed
// global artifacts: the parse loads them with the key the policy names and
// reads its global configuration from them, instead of reporting it
// missing; a key that did not sign them loads nothing.
class FirstParseTest : public tktest::SandboxFixture {
 protected:
  void InstallGlobal(const tktest::PolicySigner& signer, const std::string& configuration) {
    std::string directory;
    ASSERT_TRUE(winemu::DosPathToLinux(Artifacts::InstalledGlobalDirectory(), &directory));
    std::filesystem::create_directories(directory);
    std::ofstream(directory + "/global-configuration-v1", std::ios::binary) << configuration;
    FileHashes hashes;
    ASSERT_EQ(Hash::HashBuffer(configuration.data(), static_cast<int32_t>(configuration.size()),
                               &hashes, false, false, true),
              kStatusSuccess);
    const std::string manifest = R"({"manifest_version":"1.0","snapshot":"2026-12-01","artifacts":)"
                                 R"({"global-configuration-v1":{"sha256":")" +
                                 hashes.sha256 + R"("}}})";
    std::ofstream(directory + "/manifest.json", std::ios::binary) << manifest;
    std::ofstream(directory + "/manifest.json.sig", std::ios::binary)
        << signer.SignBase64(manifest);
  }
  static std::string KeyPemJson(const tktest::PolicySigner& signer) {
    const std::vector<uint8_t> der = signer.PublicKeyDer();
    const std::string body = tktest::PolicySigner::Base64(std::string(der.begin(), der.end()));
    std::string pem = "-----BEGIN PUBLIC KEY-----\\n";
    for (size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\\n";
    return pem + "-----END PUBLIC KEY-----\\n";
  }
};

TEST_F(FirstParseTest, TheFirstParseReadsTheInstalledGlobalConfiguration) {
  tktest::PolicySigner signer;
  tktest::PolicySigner stranger;
  InstallGlobal(signer, "windows:\n  response_actions:\n    action_timeout_seconds: 30\n");
  struct Case {
    const char* name;
    const tktest::PolicySigner* key;
    bool loaded;
  } cases[] = {
      {"the policy names the key that signed them", &signer, true},
      {"the policy names another key", &stranger, false},
      {"the policy names no key", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyConfig config;
    const std::shared_ptr<Artifacts::Manager> previous = Artifacts::GetProcessManager();
    Artifacts::SetProcessManager(config.artifacts_manager());
    const std::string key = c.key == nullptr ? ""
                                             : R"(, "artifacts": {"global": {"public_key": ")" +
                                                   KeyPemJson(*c.key) + R"("}})";
    PolicyConfig::PolicyState& state = config.state();
    state.Reset();
    tktest::LogCapture log(kLogError);
    (void)config.ParsePolicy(state,
                             Parse(R"({"inputs": [{"policy": {"windows": {"advanced": {"agent": )"
                                   R"({"connection_delay": 3})" +
                                   key + "}}}}]}"));
    Artifacts::SetProcessManager(previous);
    std::shared_ptr<const Artifacts::Manifest> manifest;
    EXPECT_EQ(config.artifacts_manager()->GetCurrentManifest(Artifacts::kManifestGlobal, manifest),
              c.loaded ? kStatusSuccess : kStatusNotFound);
    EXPECT_EQ(log.Count(kLogError, "Global configuration artifact is not available"),
              c.loaded ? 0u : 1u);
  }
}

}  // namespace
