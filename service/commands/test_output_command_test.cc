#include "service/commands/test_output_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comms/outputs/lodestack_client.h"
#include "foundation/http/http_lib.h"
#include "foundation/http/proxy.h"
#include "testing/artifact_server.h"
#include "testing/document_store_peer.h"
#include "testing/pipewell_peer.h"
#include "testing/test_certificates.h"

namespace {

using tktest::DocumentStorePeer;
using tktest::ScriptedResponse;

Quorvel::QuorvelMap Parse(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

// The proxy state of a service with no configured proxy sources.
std::string NoProxies() {
  Proxy proxy;
  return proxy.Serialize();
}

std::string Block(const std::string& name, const std::string& host, const std::string& status,
                  const std::string& help = "") {
  std::string text = name + " server: " + host + "\nWith proxy: none\n\n\tStatus: " + status + "\n";
  if (!help.empty()) text += "\tHelp: " + help + "\n";
  return text + "\n";
}

class TestOutputCommandTest : public ::testing::Test {
 protected:
  static DocumentStorePeer::Options StoreOptions(const std::string& cluster_status) {
    DocumentStorePeer::Options options;
    options.tagline = Comms::LodestackClient::kDefaultTagline;
    options.cluster_status = cluster_status;
    return options;
  }

  void SetUp() override {
    ASSERT_TRUE(store_.ok()) << store_.error();
    ASSERT_TRUE(red_store_.ok()) << red_store_.error();
  }

  DocumentStorePeer store_{StoreOptions("green")};
  DocumentStorePeer red_store_{StoreOptions("red")};
};

TEST_F(TestOutputCommandTest, ReportsEveryConfiguredOutput) {
  const std::string unreachable = "http://127.0.0.1:1";
  const std::string refused = HttpLib::CurlErrorText(7);
  const std::string connect_help =
      "Make sure the server address is correct and that hosts can connect to it";
  struct Case {
    const char* name;
    std::string configuration;
    std::function<void()> prepare;
    // The whole report, or (with `contains`) pieces it must hold in order.
    std::vector<std::string> expected;
    bool contains = false;
  };
  const std::vector<Case> cases = {
      {"reachable store, then unreachable host",
       R"({"output":{"lodestack":{"hosts":[")" + store_.BaseUrl() + R"(",")" + unreachable +
           R"("]}}})",
       nullptr,
       {Block("Lodestack", store_.BaseUrl(), "Success"),
        "Lodestack server: " + unreachable + "\nWith proxy: none\n\n\tStatus: " + refused,
        "]\n\tHelp: " + connect_help + "\n\n"},
       true},
      {"a proxy of the stored configuration that the service does not use",
       R"({"output":{"lodestack":{"proxy_url":"http://127.0.0.1:1","hosts":[")" + store_.BaseUrl() +
           R"("]}}})",
       nullptr,
       {Block("Lodestack", store_.BaseUrl(), "Success")}},
      {"unhealthy store",
       R"({"output":{"lodestack":{"hosts":[")" + red_store_.BaseUrl() + R"("]}}})",
       nullptr,
       {Block("Lodestack", red_store_.BaseUrl(), "Output reachable but unhealthy",
              "This might be only temporary state, suggested retry.")}},
      {"store answering 401",
       R"({"output":{"lodestack":{"hosts":[")" + store_.BaseUrl() + R"("]}}})",
       [this] { store_.QueueRootAnswers({ScriptedResponse::Status(401, "no")}); },
       {Block("Lodestack", store_.BaseUrl(), "HTTP code 401: Unauthorized")}},
      {"store answering 400",
       R"({"output":{"lodestack":{"hosts":[")" + store_.BaseUrl() + R"("]}}})",
       [this] { store_.QueueRootAnswers({ScriptedResponse::Status(400, "bad key")}); },
       {Block("Lodestack", store_.BaseUrl(), "HTTP code 400: Bad Request",
              "Possibly an invalid or inactive API key")}},
      {"store with another tagline",
       R"({"output":{"lodestack":{"hosts":[")" + store_.BaseUrl() + R"("]}}})",
       [this] { store_.SetTagline("Some other server"); },
       {Block("Lodestack", store_.BaseUrl(), "Invalid response body",
              "Make sure the URL is pointing at the right resource")}},
      {"file output",
       R"({"output":{"file":{"path":"C:\\logs\\out.ndjson"}}})",
       nullptr,
       {"File output: C:\\logs\\out.ndjson\n"}},
      {"kafka brokers",
       R"({"output":{"kafka":{"hosts":["b1:9092","b2:9092"],"topic":"t"}}})",
       nullptr,
       {"Kafka server: b1:9092\n        Status: N/A\n"
        "        Help: Output test not implemented for Kafka\n\n"
        "Kafka server: b2:9092\n        Status: N/A\n"
        "        Help: Output test not implemented for Kafka\n\n"}},
      {"no output",
       R"({})",
       nullptr,
       {"Warning: output configuration did not load cleanly\n",
        "Output not configured:\n        Status: Invalid configuration\n"
        "        Help: Use inspect command to examine the configuration\n\n"},
       true},
      {"store without hosts",
       R"({"output":{"lodestack":{"hosts":[]}}})",
       nullptr,
       {"Warning: output configuration did not load cleanly\n        Status: failure\n",
        "Lodestack server:\n        Status: No valid hosts\n"
        "        Help: Use inspect command to examine the configuration\n\n"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.SetTagline(Comms::LodestackClient::kDefaultTagline);
    if (c.prepare) c.prepare();
    const Quorvel::QuorvelMap configuration = Parse(c.configuration);
    testing::internal::CaptureStdout();
    const NimboStatus status = TestOutput::TestConfiguredOutput(configuration, NoProxies());
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, kStatusSuccess);
    if (!c.contains) {
      std::string whole;
      for (const std::string& piece : c.expected) whole += piece;
      EXPECT_EQ(report, whole);
      continue;
    }
    size_t at = 0;
    for (const std::string& piece : c.expected) {
      const size_t found = report.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << piece << "\nin:\n" << report;
      if (found != std::string::npos) at = found + piece.size();
    }
  }
}

TEST(TestOutputPipewellTest, ProbedHostWithClosedMonitoringApiIsSuccess) {
  tktest::PipewellPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  const std::string configuration =
      R"({"output":{"pipewell":{"hosts":[")" + peer.IpAddress() + R"(","127.0.0.1:1"]}}})";
  testing::internal::CaptureStdout();
  EXPECT_EQ(TestOutput::TestConfiguredOutput(Parse(configuration), NoProxies()), kStatusSuccess);
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(report.find(Block("Pipewell", peer.IpAddress(), "Success")), 0u) << report;
  const std::string refused = "Pipewell server: 127.0.0.1:1\nWith proxy: none\n\n\tStatus: ";
  const size_t at = report.find(refused);
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_NE(report.compare(at + refused.size(), 7, "Success"), 0) << report;
}

// The log pipeline's monitoring API on port 9600 of a loopback address of
// its own (127.x.y.z, taken while free, so that concurrent runs never share
// one), answering every request with one scripted status and body.
class MonitoringApiPeer {
 public:
  MonitoringApiPeer(int http_status, std::string body)
      : answer_("HTTP/1.1 " + std::to_string(http_status) + " Scripted\r\n" +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body) {
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> part(1, 254);
    for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt) {
      const std::string address = "127." + std::to_string(part(pick)) + "." +
                                  std::to_string(part(pick)) + "." + std::to_string(part(pick));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(9600);
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::listen(fd, 8) == 0) {
        fd_ = fd;
        address_ = address;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~MonitoringApiPeer() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The log pipeline's own "host:port" on that address (the port is never
  // dialled by the check).
  std::string Host() const { return address_ + ":5044"; }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char chunk[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(client, chunk, sizeof chunk);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
      }
      ++requests_;
      (void)!::write(client, answer_.data(), answer_.size());
      ::close(client);
    }
  }

  const std::string answer_;
  int fd_ = -1;
  std::string address_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Every answer of the monitoring API is read for the pipeline's health,
// whatever its HTTP status: only a "status" that is there and not "red"
// is healthy.
TEST(TestOutputPipewellTest, TheMonitoringApiAnswerIsReadWhateverItsHttpStatus) {
  const struct {
    int http;
    const char* body;
    NimboStatus expected;
  } cases[] = {
      {200, R"({"status":"green"})", kStatusSuccess},
      {200, R"({"status":"red"})", kStatusHealthStatusError},
      {503, R"({"status":"red"})", kStatusHealthStatusError},
      {404, "<html>Not Found</html>", kStatusHealthStatusError},
      {500, "", kStatusHealthStatusError},
      {500, R"({"status":"yellow"})", kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.http) + " " + c.body);
    MonitoringApiPeer api(c.http, c.body);
    ASSERT_TRUE(api.ok()) << "no loopback address had port 9600 free";
    EXPECT_EQ(TestOutput::CheckPipewellMonitoringApi(api.Host(), TlsConfig{}), c.expected);
    EXPECT_EQ(api.requests(), 1);
  }
}

TEST(TestOutputPrintTest, PipewellResultTexts) {
  struct Case {
    NimboStatus status;
    bool failed;
    std::string detail;
    std::string expected;
  };
  const std::string cert_help =
      "\tHelp: Host needs to trust server cert or server cert needs to be added to Pipewell "
      "config\n";
  const std::vector<Case> cases = {
      {kStatusCertificateVerificationFailed, false, "ignored", "\tStatus: Success\n\n"},
      {kStatusOpenSSLLibraryCallFailed, true, "", "\tStatus: OpenSSL library call failed\n\n"},
      {kStatusCertificateVerificationFailed, true, "bad chain",
       "\tStatus: Certificate verification failed [bad chain]\n" + cert_help + "\n"},
      {kStatusCouldNotCreateAValidResponse, true, "",
       "\tStatus: ACK not received, invalid response\n\n"},
      {kStatusInvalidVersion, true, "", "\tStatus: ACK not received, invalid ACK version\n\n"},
      {kStatusSendFailure, true, "", "\tStatus: ACK not received, timeout\n\n"},
      {kStatusHealthStatusError, true, "", "\tStatus: error (-294): Health status error\n\n"},
      {kStatusInvalidOrUnpermittedStateEncountered, true, "",
       "\tStatus: error (-4): Invalid or unpermitted state encountered\n\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    TestOutput::PrintPipewellResult(c.status, c.failed, c.detail);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.status;
  }
}

TEST(TestOutputPrintTest, HttpResultTexts) {
  const std::string cert_help =
      "\tHelp: Host needs to trust server cert or server cert needs to be added to "
      "Lodestack/Maristo config\n";
  struct Case {
    NimboStatus status;
    uint32_t http;
    int32_t transport;
    std::string detail;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kStatusRequestedFeatureIsNotConfigured, 400, 60, "x",
       "\tStatus: Skipped. Not configured or not allowed by policy\n\n"},
      {kStatusCertificateVerificationFailed, 0, 60, "self-signed",
       "\tStatus: " + HttpLib::CurlErrorText(60) + " [self-signed]\n" + cert_help + "\n"},
      {kStatusInvalidConfiguration, 0, 0, "", "\tStatus: error (-33): Invalid configuration\n\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    TestOutput::PrintHttpResult(c.status, c.http, c.transport, c.detail);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.status;
  }
}

TEST(TestOutputSignedPolicyTest, NeedsNonEmptySignedData) {
  const struct {
    const char* json;
    bool expected;
  } cases[] = {
      {R"({})", false},
      {R"({"inputs":[{}]})", false},
      {R"({"inputs":[{"signed":{"data":""}}]})", false},
      {R"({"inputs":[{"signed":{"data":"e30=","signature":"c2ln"}}]})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TestOutput::HasSignedPolicy(Parse(c.json)), c.expected) << c.json;
  }
}

TEST(TestOutputRunTest, WithoutServiceReportsItAndStops) {
  testing::internal::CaptureStdout();
  const NimboStatus status = TestOutput::Run();
  const std::string report = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, kStatusFailureInAnExternalSoftwareComponent);
  EXPECT_NE(report.find("Testing connections\n\n"
                        "Failed to retrieve proxy configuration from TarnvikEndpoint service\n"
                        "\tHelp: Check if TarnvikEndpoint service is running\n"),
            std::string::npos)
      << report;
}

}  // namespace

namespace {

// The artifact servers of a policy, parsed whole as the service parses it:
// the global one only when artifact updates are allowed (a policy that names
// no cloud features allows them all); the management server with the user
// artifacts' headers (the local artifact server refuses user artifacts
// without them). A policy that does not parse tests neither.
TEST(TestOutputArtifactServerTest, ReportsEachArtifactServer) {
  tktest::ArtifactServer server("api-key-1");
  ASSERT_TRUE(server.ok());
  tktest::ManifestSigningKey key;
  std::map<std::string, tktest::PublishedArtifact> user = {
      {"endpoint-exceptionlist-windows-v1", {"{}", "{}", "none", "none"}}};
  const std::string user_manifest = server.PublishUser(user, "u1");
  server.PublishGlobal("/m.zip", {}, "g1", "e1", key);
  const std::string ca = tktest::TestCertificates::Get().ca.cert_pem;
  auto configuration = [&](const std::string& features, const std::string& api_key,
                           const std::string& revision, const std::string& proxy = "") {
    Quorvel::QuorvelMap ca_text;
    (void)ca_text.SetString("ca", ca);
    std::string ca_json = ca_text.ToJsonString();
    ca_json = ca_json.substr(6, ca_json.size() - 7);  // the quoted text of {"ca":...}
    const std::string allow =
        features.empty() ? "" : R"("allow_cloud_features": ")" + features + R"(", )";
    const std::string version = revision.empty() ? "" : R"("revision": ")" + revision + R"(", )";
    return Parse(
        "{" + version +
        R"("inputs": [{"name": "p", "id": "p1", "revision": "2", "artifact_manifest": )" +
        user_manifest + R"(, "policy": {"windows": {"advanced": {)" + allow +
        R"("artifacts": {"global": {"base_url": ")" + server.BaseUrl() +
        R"(", "manifest_relative_url": "/m.zip", )" + proxy + R"("ca_cert": )" + ca_json +
        R"(}, "user": {"ca_cert": )" + ca_json +
        R"(}}}}}}], "maristo": {"agent": {"id": "a1"}, "host": {"id": "h1"}, "hosts": ["localhost:)" +
        std::to_string(server.server().port()) + R"("], "access_api_key": ")" + api_key + R"("}})");
  };
  const std::string host = "https://localhost:" + std::to_string(server.server().port());
  const std::string skipped = "Skipped. Not configured or not allowed by policy";
  const std::string not_parsed =
      "Error: Error parsing policy from config: [Invalid configuration]\n";
  struct Case {
    const char* name;
    std::string features;
    std::string api_key;
    std::string revision;
    std::string expected;
    std::string errors;
    NimboStatus status;
  };
  const Case cases[] = {
      {"allowed", "artifacts-update", "api-key-1", "7",
       Block("Global artifact", host, "Success") + Block("Maristo", host, "Success"), "",
       kStatusSuccess},
      {"not allowed, wrong key", "none", "other-key", "7",
       Block("Global artifact", host, skipped) +
           Block("Maristo", host, "HTTP code 401: Unauthorized"),
       "", kStatusSuccess},
      {"no cloud features named", "", "api-key-1", "7",
       Block("Global artifact", host, "Success") + Block("Maristo", host, "Success"), "",
       kStatusSuccess},
      {"no configuration version", "artifacts-update", "api-key-1", "", "", not_parsed + not_parsed,
       kStatusInvalidConfiguration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Quorvel::QuorvelMap document = configuration(c.features, c.api_key, c.revision);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(TestOutput::TestArtifactServer(document, NoProxies(), 1), c.status);
    EXPECT_EQ(TestOutput::TestArtifactServer(document, NoProxies(), 2), c.status);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }

  // The manifest check asks with the agent's artifact user agent, as the
  // artifact manager does.
  bool asked = false;
  for (const tktest::RecordedRequest& request : server.server().Requests()) {
    if (request.path != "/m.zip") continue;
    asked = true;
    const std::string agent = request.Header("User-Agent").value_or("");
    EXPECT_EQ(agent.rfind("TarnvikEndpoint ", 0), 0u) << agent;
  }
  EXPECT_TRUE(asked);

  // The proxies tried are the running service's: a proxy the stored
  // configuration names but the service does not use is not tried.
  const Quorvel::QuorvelMap proxied =
      configuration("artifacts-update", "api-key-1", "7", R"("proxy_url": "http://127.0.0.1:1", )");
  testing::internal::CaptureStdout();
  EXPECT_EQ(TestOutput::TestArtifactServer(proxied, NoProxies(), 1), kStatusSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Block("Global artifact", host, "Success"));
}

}  // namespace
