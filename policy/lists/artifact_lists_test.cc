#include "policy/lists/artifact_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/environment.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/settings/process_identity.h"

namespace {

using tktest::ListFromJson;

Buffer Bytes(const std::string& text) { return Buffer(text); }

std::string List(const std::string& id, const std::string& value, const std::string& extra = "") {
  return "{\"entries\":[{\"type\":\"simple\",\"id\":\"" + id +
         "\",\"entries\":[{\"type\":\"exact\",\"field\":\"process.name\",\"operator\":"
         "\"included\",\"value\":\"" +
         value + "\"}]" + extra + "}]}";
}

Quorvel::QuorvelMap Process(const std::string& name) {
  Quorvel::QuorvelMap document;
  EXPECT_EQ(document.SetStringByPath("process.name", true, name), kStatusSuccess);
  return document;
}

// The message and status of the response entry of an action ("" when none).
struct Answer {
  std::string message;
  std::string status;
};
Answer AnswerOf(const Quorvel::QuorvelMap& response, const std::string& name) {
  uint64_t count = 0;
  if (response.GetVectorSize("actions", count) != kStatusSuccess) {
    return {};
  }
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    std::string entry_name;
    if (response.GetMapAt("actions", i, entry) == kStatusSuccess &&
        entry.GetString("name", entry_name) == kStatusSuccess && entry_name == name) {
      Answer answer;
      (void)entry.GetString("message", answer.message);
      (void)entry.GetString("status", answer.status);
      return answer;
    }
  }
  return {};
}

class ArtifactListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PolicyLists::TEST_ResetAll();
    AppliedArtifacts::TEST_Reset();
    ASSERT_EQ(EventFilterList::RegisterCallback("events",
                                                [this] {
                                                  ++event_filter_loads_;
                                                  return kStatusSuccess;
                                                }),
              kStatusSuccess);
    ASSERT_EQ(Trust::RegisterTrustCallback("events",
                                           [this](int) {
                                             ++trust_notifications_;
                                             return kStatusSuccess;
                                           }),
              kStatusSuccess);
  }
  void TearDown() override {
    PolicyLists::TEST_ResetAll();
    AppliedArtifacts::TEST_Reset();
  }

  // A full set of list artifacts.
  void FillArtifacts() {
    user_["endpoint-exceptionlist-windows-v1"] = Bytes(List("ue", "user-exception.exe"));
    user_["endpoint-eventfilterlist-windows-v1"] = Bytes(List("uf", "user-filtered.exe"));
    user_["endpoint-trustlist-windows-v1"] =
        Bytes(List("ut", "user-trusted.exe", ",\"trust_descendants\":true"));
    global_["global-exceptionlist-windows"] = Bytes(List("ge", "global-exception.exe"));
    global_["global-trustlist-windows-v1"] = Bytes(List("gt", "global-trusted.exe"));
    global_["global-eventfilterlist-windows-v1"] = Bytes(List("gf", "global-filtered.exe"));
  }

  Quorvel::QuorvelMap Apply(const std::string& actual = "2024-05-01",
                            const std::string& configured = "latest") {
    Quorvel::QuorvelMap response;
    ArtifactLists::ApplyArtifactLists(response, "user-v1", user_, "global-v1", global_, actual,
                                      configured, "stable");
    return response;
  }

  PolicyConfig::ArtifactMap user_;
  PolicyConfig::ArtifactMap global_;
  int event_filter_loads_ = 0;
  int trust_notifications_ = 0;
};

TEST_F(ArtifactListsTest, AppliesEveryListThenOnlyChangedOnes) {
  FillArtifacts();
  Quorvel::QuorvelMap first = Apply();
  EXPECT_EQ(AnswerOf(first, "download_user_artifacts").status, "");
  EXPECT_EQ(AnswerOf(first, "download_global_artifacts").message,
            "Global artifacts are available for use");
  EXPECT_EQ(event_filter_loads_, 2);
  // One notification for the step that applied both trust lists.
  EXPECT_EQ(trust_notifications_, 1);
  int which = 0;
  EXPECT_TRUE(Exceptionlist::IsException(Process("user-exception.exe"), &which));
  EXPECT_EQ(which, 1);
  EXPECT_TRUE(Exceptionlist::IsException(Process("global-exception.exe"), &which));
  EXPECT_EQ(which, 2);
  EXPECT_TRUE(EventFilterList::IsFiltered(Process("user-filtered.exe")));
  EXPECT_TRUE(EventFilterList::IsFiltered(Process("global-filtered.exe")));
  EXPECT_TRUE(Trust::IsTrusted(Process("user-trusted.exe")));
  EXPECT_TRUE(Trust::IsTrusted(Process("global-trusted.exe")));
  EXPECT_TRUE(Trust::IsTrustedAncestor(Process("user-trusted.exe")));
  EXPECT_EQ(AppliedArtifacts::GetActualGlobalSnapshot(), "2024-05-01");
  EXPECT_EQ(AppliedArtifacts::GetGlobalManifestType(), "stable");

  std::string version;
  Cache::ArtifactDigests digests;
  Cache::GetAppliedArtifacts(Artifacts::kManifestUser, version, digests);
  EXPECT_EQ(version, "user-v1");
  EXPECT_EQ(digests.size(), 3u);

  // The same artifacts again: no list is reloaded, the answer is the same.
  Quorvel::QuorvelMap second = Apply();
  EXPECT_EQ(event_filter_loads_, 2);
  EXPECT_EQ(trust_notifications_, 1);
  EXPECT_EQ(AnswerOf(second, "download_global_artifacts").message,
            "Global artifacts are available for use");

  // One changed list: only it is reloaded.
  global_["global-eventfilterlist-windows-v1"] = Bytes(List("gf2", "other-filtered.exe"));
  Apply();
  EXPECT_EQ(event_filter_loads_, 3);
  EXPECT_EQ(trust_notifications_, 1);
  EXPECT_FALSE(EventFilterList::IsFiltered(Process("global-filtered.exe")));
  EXPECT_TRUE(EventFilterList::IsFiltered(Process("other-filtered.exe")));
  EXPECT_TRUE(Trust::IsTrusted(Process("global-trusted.exe")));
}

TEST_F(ArtifactListsTest, UnreadableUserTrustListEmptiesBothUserTrustLists) {
  FillArtifacts();
  Apply();
  ASSERT_TRUE(Trust::IsTrustedAncestor(Process("user-trusted.exe")));

  user_["endpoint-trustlist-windows-v1"] = Bytes("{not json");
  Quorvel::QuorvelMap response = Apply();
  const Answer answer = AnswerOf(response, "download_user_artifacts");
  EXPECT_EQ(answer.status, "failure");
  EXPECT_EQ(answer.message, "Failed to deserialize artifact endpoint-trustlist-windows-v1");
  EXPECT_FALSE(Trust::IsTrusted(Process("user-trusted.exe")));
  EXPECT_FALSE(Trust::HasAncestorTrustList());
  // The global trust list stays.
  EXPECT_TRUE(Trust::IsTrusted(Process("global-trusted.exe")));
  // Notified by the clear and once more at the end of the step.
  EXPECT_EQ(trust_notifications_, 3);

  // The broken artifact is not retried while its bytes stay the same.
  Quorvel::QuorvelMap again = Apply();
  EXPECT_EQ(AnswerOf(again, "download_user_artifacts").status, "");
}

TEST_F(ArtifactListsTest, MissingOrUnloadableListsAreReportedAndTheRestStillApplies) {
  FillArtifacts();
  Apply();
  global_.erase("global-exceptionlist-windows");
  // Valid JSON that is no filter list.
  global_["global-eventfilterlist-windows-v1"] = Bytes("{\"entries\":\"none\"}");
  global_["global-trustlist-windows-v1"] = Bytes(List("gt2", "new-global-trusted.exe"));
  Quorvel::QuorvelMap response = Apply();
  const Answer answer = AnswerOf(response, "download_global_artifacts");
  EXPECT_EQ(answer.status, "failure");
  EXPECT_NE(answer.message.find("Artifact global-exceptionlist-windows is unavailable"),
            std::string::npos);
  EXPECT_NE(answer.message.find("Failed to apply artifact global-eventfilterlist-windows-v1"),
            std::string::npos);
  EXPECT_TRUE(Trust::IsTrusted(Process("new-global-trusted.exe")));
  EXPECT_FALSE(EventFilterList::IsFiltered(Process("global-filtered.exe")));
  // The missing exception list leaves the loaded one as it was.
  EXPECT_TRUE(Exceptionlist::IsException(Process("global-exception.exe")));
}

TEST_F(ArtifactListsTest, GlobalArtifactsAnswerFollowsTheSnapshots) {
  const struct {
    const char* label;
    bool withGlobals;
    const char* actual;
    const char* configured;
    const char* refreshTime;  // null: no refresh recorded
    const char* status;
    const char* message;
  } cases[] = {
      {"no globals", false, "2024-05-01", "latest", nullptr, "failure",
       "No global artifacts available"},
      {"pinned, equal", true, "2024-05-01", "2024-05-01", nullptr, "success",
       "Global artifacts 2024-05-01 are available for use"},
      {"pinned, different", true, "2024-05-01", "2024-04-01", nullptr, "warning",
       "Global artifacts snapshot 2024-05-01 does not match target snapshot: 2024-04-01"},
      {"latest", true, "2024-05-01", "latest", nullptr, "success",
       "Global artifacts are available for use"},
      {"latest, empty refresh time", true, "2024-05-01", "latest", "", "success",
       "Global artifacts are available for use"},
      {"latest, refreshed", true, "2024-05-01", "latest", "2024-05-02", "success",
       "Global artifacts were refreshed on 2024-05-02"},
  };
  // The artifacts cache's record comes through the policy host.
  tktest::ScopedPolicyHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppliedArtifacts::TEST_Reset();
    host->artifactsRefreshed = c.refreshTime != nullptr;
    host->artifactsRefreshDate = c.refreshTime != nullptr ? c.refreshTime : "";
    user_.clear();
    global_.clear();
    if (c.withGlobals) {
      FillArtifacts();
    }
    Quorvel::QuorvelMap response;
    ArtifactLists::ApplyArtifactLists(response, "", user_, "", global_, c.actual, c.configured,
                                      "stable");
    const Answer answer = AnswerOf(response, "download_global_artifacts");
    EXPECT_EQ(answer.status, c.status);
    // Without globals the missing lists add their own failures to the
    // same action.
    if (c.withGlobals) {
      EXPECT_EQ(answer.message, c.message);
    } else {
      EXPECT_NE(answer.message.find(c.message), std::string::npos) << answer.message;
    }
  }
}

TEST_F(ArtifactListsTest, EventFilterKindFollowsTheIdentifier) {
  Quorvel::QuorvelMap response;
  PolicyConfig::ArtifactMap artifacts;
  artifacts["some-other-eventfilterlist"] = Bytes(List("x", "x.exe"));
  ArtifactLists::ApplyEventFilterListArtifact(response, Response::kDownloadUserArtifacts,
                                              "some-other-eventfilterlist", artifacts);
  EXPECT_EQ(AnswerOf(response, "download_user_artifacts").message,
            "Failed to apply artifact some-other-eventfilterlist");
  EXPECT_FALSE(EventFilterList::IsFiltered(Process("x.exe")));
}

TEST(ArtifactDigestTest, HashesTheContentsOnly) {
  PolicyConfig::ArtifactMap artifacts;
  artifacts["abc"] = Buffer(std::string_view("abc"));
  artifacts["empty"] = Buffer();
  std::map<std::string, std::string> digests;
  ArtifactLists::HashArtifacts(artifacts, digests);
  EXPECT_EQ(digests["abc"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digests["empty"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ArtifactUserAgentTest, BuildsTheIdentityText) {
  ArtifactUserAgent::Inputs base;
  base.productVersion = "9.5.8";
  base.baseUrls = {"https://a", "https://b"};
  base.agentId = "agent-1";
  base.license = "platinum";
  base.reportedArchitecture = "aarch64";
  base.osFullName = "Windows 11 Pro";
  // SHA-1("https://ahttps://b") and SHA-1 of that hex text followed by "agent-1".
  const std::string h1 = "7e9c9cc277250751145f14230f31aef9b3731e84";
  const std::string h2 = "4143de6476517f3bed50afd02a6856d89f29b12a";

  const struct {
    const char* label;
    void (*change)(ArtifactUserAgent::Inputs&);
    std::string expected;
  } cases[] = {
      {"plain", [](ArtifactUserAgent::Inputs&) {},
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 + " platinum (windows; arm64; Windows 11 Pro)"},
      {"cloud", [](ArtifactUserAgent::Inputs& in) { in.cloud = true; },
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 +
           " cloud[platinum] (windows; arm64; Windows 11 Pro)"},
      {"x86_64", [](ArtifactUserAgent::Inputs& in) { in.reportedArchitecture = "x86_64"; },
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 + " platinum (windows; amd64; Windows 11 Pro)"},
      {"other arch", [](ArtifactUserAgent::Inputs& in) { in.reportedArchitecture = "riscv64"; },
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 + " platinum (windows; riscv64; Windows 11 Pro)"},
      {"no os name", [](ArtifactUserAgent::Inputs& in) { in.osFullName.clear(); },
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 + " platinum (windows; arm64; unavailable)"},
      {"control characters of outside texts are dropped",
       [](ArtifactUserAgent::Inputs& in) {
         in.license = "gold\r\nX-Injected: 1";
         in.osFullName = "Windows\t11";
       },
       "TarnvikEndpoint 9.5.8 " + h1 + "/" + h2 + " goldX-Injected: 1 (windows; arm64; Windows11)"},
      {"no base url",
       [](ArtifactUserAgent::Inputs& in) {
         in.baseUrls = {"", ""};
       },
       ""},
      {"no agent id", [](ArtifactUserAgent::Inputs& in) { in.agentId.clear(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArtifactUserAgent::Inputs inputs = base;
    c.change(inputs);
    EXPECT_EQ(ArtifactUserAgent::Build(inputs), c.expected);
  }
}

}  // namespace

namespace {

TEST(ArtifactUserAgentTest, SetArtifactsUserAgentStoresTheTextInTheManager) {
  const std::string previous_agent = ProcessIdentity::GetAgentId();
  const std::string previous_os = ProcessIdentity::GetOsFullName();
  PolicyConfig manager;
  PolicyConfig::PolicyState& state = manager.state();
  state.userManifest.baseUrls = {"https://a", "https://b"};
  state.license = "gold";
  state.cloud = true;
  ProcessIdentity::SetAgentId("agent-1");
  ProcessIdentity::SetOsFullName("");
  std::shared_ptr<Artifacts::Manager> artifacts = Artifacts::CreateManager();

  ArtifactLists::SetArtifactsUserAgent(state, artifacts);
  ArtifactUserAgent::Inputs inputs;
  inputs.productVersion = Environment::GetVersion();
  inputs.baseUrls = state.userManifest.baseUrls;
  inputs.agentId = "agent-1";
  inputs.license = "gold";
  inputs.cloud = true;
  inputs.reportedArchitecture = ArtifactUserAgent::HostArchitecture();
  const std::string expected = ArtifactUserAgent::Build(inputs);
  EXPECT_EQ(artifacts->GetUserAgent(), expected);
  EXPECT_NE(expected.find(" cloud[gold] (windows; "), std::string::npos) << expected;
  EXPECT_NE(expected.find("; unavailable)"), std::string::npos) << expected;

  // Without an agent id the user agent is emptied, not left stale.
  ProcessIdentity::SetAgentId("");
  ArtifactLists::SetArtifactsUserAgent(state, artifacts);
  EXPECT_EQ(artifacts->GetUserAgent(), "");
  // Without a manager nothing happens.
  ArtifactLists::SetArtifactsUserAgent(state, nullptr);

  ProcessIdentity::SetAgentId(previous_agent);
  ProcessIdentity::SetOsFullName(previous_os);
}

}  // namespace
