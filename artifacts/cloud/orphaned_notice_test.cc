// The orphaned notice against management servers on 127.0.0.1 over TLS:
// the peer answers only a request that carries what the notice must (the
// API version, the access key, the JSON body), and the notice trusts only
// the test CA the policy names.
#include "artifacts/cloud/orphaned_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "artifacts/cloud/reputation_service.h"
#include "core/logging/log_capture_test_util.h"
#include "document/values/quorvel_map.h"
#include "foundation/http/tls_config.h"
#include "policy/settings/process_identity.h"
#include "testing/https_test_server.h"
#include "testing/sandbox_fixture.h"
#include "testing/test_certificates.h"
#include "winemu/base/clock.h"

namespace {

using tktest::HttpsTestServer;
using tktest::RecordedRequest;
using tktest::ScriptedResponse;

constexpr char kKey[] = "the-access-key";
constexpr char kPath[] = "/api/maristo/agents/agent-7/audit/unenroll";

// Why a request is not what the notice sends; empty when it is.
std::string Mismatch(const RecordedRequest& request) {
  if (request.method != "POST") return "method " + request.method;
  if (request.Header("Tarnvik-Api-Version").value_or("") != "2023-06-01") return "API version";
  if (request.Header("Authorization").value_or("") != std::string("ApiKey ") + kKey) return "key";
  if (request.Header("Content-Type").value_or("") != "application/json") return "content type";
  Quorvel::QuorvelMap body;
  std::string reason;
  std::string timestamp;
  if (body.FromJson(request.body, 0) != kStatusSuccess ||
      body.GetString("reason", reason) != kStatusSuccess || reason != "orphaned" ||
      body.GetString("timestamp", timestamp) != kStatusSuccess || timestamp.size() != 24 ||
      timestamp.compare(19, 5, ".000Z") != 0) {
    return "body " + request.body;
  }
  return std::string();
}

// A management server that answers `status` to a correct notice and 400
// (with the reason) to anything else.
std::unique_ptr<HttpsTestServer> Server(
    int status, HttpsTestServer::Chain chain = HttpsTestServer::Chain::kServer) {
  HttpsTestServer::Options options;
  options.chain = chain;
  auto server = std::make_unique<HttpsTestServer>(options);
  server->SetResponder(kPath, [status](const RecordedRequest& request) {
    const std::string why = Mismatch(request);
    return why.empty() ? ScriptedResponse::Status(status, "noted")
                       : ScriptedResponse::Status(400, why);
  });
  return server;
}

class OrphanedNoticeTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ProcessIdentity::SetAgentId("agent-7");
  }
  void TearDown() override {
    (void)CloudServices::Configure(std::make_shared<const CloudServicesConfig>());
    ProcessIdentity::SetAgentId("");
    SandboxFixture::TearDown();
  }
  // The "cloudServices" settings naming these management-server hosts,
  // trusting the test CA.
  static void UseHosts(const std::vector<std::string>& hosts) {
    CloudServicesConfig settings;
    settings.maristo.hosts = hosts;
    settings.maristo.accessApiKey = kKey;
    ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(settings.maristo.tls,
                                                       tktest::TestCertificates::Get().ca.cert_pem),
              kStatusSuccess);
    ASSERT_EQ(CloudServices::Configure(std::make_shared<const CloudServicesConfig>(settings)),
              kStatusSuccess);
  }
  // A base URL where nothing listens.
  static std::string RefusingHost() {
    HttpsTestServer gone;
    return gone.BaseUrl();
  }
};

TEST_F(OrphanedNoticeTest, TheAnswerOfEachHostDecidesTheNotice) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // 0: nothing listens
    NimboStatus status;
    std::vector<size_t> requests;
    unsigned level;
    const char* line;
    size_t lines;
  } cases[] = {
      {"refused, then accepted",
       {0, 200},
       kStatusSuccess,
       {0, 1},
       kLogInfo,
       "Maristo has been notified about orphaned Vodazere, HTTP 200",
       1},
      {"already known",
       {409},
       kStatusSuccess,
       {1},
       kLogInfo,
       "Maristo has been notified about orphaned Vodazere, HTTP 409",
       1},
      {"the key is refused",
       {401},
       kStatusSuccess,
       {1},
       kLogError,
       "Audit API unauthorized: HTTP 401, body: noted",
       1},
      {"both fail",
       {500, 500},
       kStatusUnreachable,
       {1, 1},
       kLogDebug,
       "Audit API failed: HTTP 500, body: noted",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture log(kLogDebug);
    std::vector<std::unique_ptr<HttpsTestServer>> servers;
    std::vector<std::string> hosts;
    for (const int answer : c.answers) {
      servers.push_back(answer == 0 ? nullptr : Server(answer));
      hosts.push_back(answer == 0 ? RefusingHost() : servers.back()->BaseUrl());
    }
    UseHosts(hosts);
    EXPECT_EQ(Audit::NotifyOrphaned(), c.status);
    for (size_t i = 0; i < servers.size(); ++i) {
      if (servers[i] != nullptr) EXPECT_EQ(servers[i]->RequestCount(), c.requests[i]) << i;
    }
    EXPECT_EQ(log.Count(c.level, c.line), c.lines);
    EXPECT_EQ(log.Count(kLogInfo,
                        "Vodazere service cannot communicate with Agent, sending Audit message"),
              1u);
  }
}

// The notice goes only to a server whose certificate chains to the CA the
// settings trust.
TEST_F(OrphanedNoticeTest, AServerTheSettingsDoNotTrustIsNeverNotified) {
  auto untrusted = Server(200, HttpsTestServer::Chain::kOtherServer);
  UseHosts({untrusted->BaseUrl()});
  EXPECT_EQ(Audit::NotifyOrphaned(), kStatusUnreachable);
  EXPECT_EQ(untrusted->RequestCount(), 0u);
}

TEST_F(OrphanedNoticeTest, NothingIsSentWithoutAHostOrAnAgentId) {
  auto server = Server(200);
  UseHosts({});
  EXPECT_EQ(Audit::NotifyOrphaned(), kStatusInvalidUrl);
  UseHosts({server->BaseUrl()});
  ProcessIdentity::SetAgentId("");
  EXPECT_EQ(Audit::NotifyOrphaned(), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(server->RequestCount(), 0u);
}

// The timestamp is the clock's whole second; the agent id from the policy
// stays one path segment whatever it holds.
TEST_F(OrphanedNoticeTest, TheBodyCarriesTheWholeSecondAndTheIdStaysOneSegment) {
  HttpsTestServer server;
  server.SetFallbackResponse(ScriptedResponse::Status(200));
  UseHosts({server.BaseUrl()});
  winemu::ScopedManualClock clock;
  clock->SetSystemTime(winemu::kFileTimeUnixEpoch + 1800000000ULL * 10000000ULL + 4560000);
  ProcessIdentity::SetAgentId("../../x?y=1#z");
  ASSERT_EQ(Audit::NotifyOrphaned(), kStatusSuccess);
  ASSERT_EQ(server.RequestCount(), 1u);
  const RecordedRequest request = server.Requests()[0];
  EXPECT_EQ(request.target, "/api/maristo/agents/%2E%2E%2F%2E%2E%2Fx%3Fy%3D1%23z/audit/unenroll");
  EXPECT_EQ(request.body, R"({"reason":"orphaned","timestamp":"2027-01-15T08:00:00.000Z"})");
}

}  // namespace
