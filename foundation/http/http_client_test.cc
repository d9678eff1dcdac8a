#include "foundation/http/http_client.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/logging/log_capture_test_util.h"
#include "foundation/http/http_client_factory.h"
#include "foundation/internal/http_test_support.h"
#include "testing/https_test_server.h"
#include "testing/proxy_peers.h"
#include "testing/test_certificates.h"
#include "winemu/security/cert_stores.h"

namespace {

using tktest::HttpsTestServer;
using tktest::ScriptedResponse;

using tktest::Certs;

// An implementation that records what the client hands it and answers from
// a script (then 200).
class ScriptedWrapper : public HttpLib::CurlWrapper {
 public:
  struct Answer {
    NimboStatus status = kStatusSuccess;
    int32_t http = 200;
    std::vector<HttpLib::CertEntry> peers;
  };
  struct Call {
    std::string url;
    bool compress = false;
    std::string body;
    std::string description;
    int32_t log_kind = 0;
    HttpLib::Settings settings;
  };

  NimboStatus Perform(HttpClient::Response& transfer, const std::string& description,
                      int32_t log_kind) override {
    calls.push_back(
        {transfer.url, transfer.compress, transfer.body, description, log_kind, settings});
    Answer answer;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    transfer.content = HttpClient::ResponseContent();
    transfer.content.status = answer.http;
    transfer.content.body = "body of " + transfer.url;
    transfer.content.headerText = "HTTP/1.1 200 OK\r\n";
    transfer.content.peerCertificates = answer.peers;
    transfer.content.transportCode = answer.status == kStatusSuccess ? 0 : 7;
    transfer.content.errorText = answer.status == kStatusSuccess ? "" : "failed";
    return answer.status;
  }
  HttpClientType Type() const override { return HttpClientType::Native; }

  std::deque<Answer> answers;
  std::vector<Call> calls;
};

class HttpClientTest : public tktest::HttpFixture {
 protected:
  HttpClientTest() : wrapper_(std::make_shared<ScriptedWrapper>()), client_(wrapper_) {}

  void Configure(std::vector<std::string> hosts, const TlsConfig& tls = TlsConfig(),
                 HttpClient::Credentials credentials = {},
                 std::map<std::string, std::string> headers = {}) {
    ASSERT_EQ(client_.Configure(hosts, tls, credentials, 2, headers, "", 300), kStatusSuccess);
  }
  NimboStatus Get(HttpClient::RequestTarget target, HttpClient::RawResponse& out,
                  HttpClient::RequestOptions options = {}) {
    return client_.Perform(HttpMethod::Get, target, out, options);
  }

  std::shared_ptr<ScriptedWrapper> wrapper_;
  HttpClient::Client client_;
};

TEST_F(HttpClientTest, RefusesUnconfiguredClientAndEmptyHostList) {
  HttpClient::RawResponse out;
  EXPECT_EQ(Get({}, out), kStatusObjectIsNotInitialized);
  Configure({});
  EXPECT_EQ(Get({}, out), kStatusInvalidUrl);
  EXPECT_EQ(client_.NextHostIndex(), 0u);
  Configure({""});
  EXPECT_EQ(Get({}, out), kStatusInvalidParameter);
  EXPECT_TRUE(wrapper_->calls.empty());
}

TEST_F(HttpClientTest, UrlIsBuiltFromHostPathAndQuery) {
  struct Case {
    const char* host;
    const char* path;
    const char* query;
    const char* url;
    bool https_only;
  };
  const Case cases[] = {
      {"https://h:9/base/", "x", "a=1", "https://h:9/base/x?a=1", true},
      {"https://h/", "/x", "?a=1", "https://h/x?a=1", true},
      {"https://h/", "", "", "https://h", true},
      {"https://h//", "", "a", "https://h/?a", true},
      {"http://h", "x", "", "http://h/x", false},
      {"HTTPS://h", "", "", "HTTPS://h", false},
      {"https:/", "", "", "https:", false},
  };
  for (const Case& c : cases) {
    Configure({c.host});
    HttpClient::RawResponse out;
    ASSERT_EQ(Get({c.path, c.query, "", ""}, out), kStatusSuccess) << c.host;
    EXPECT_EQ(wrapper_->calls.back().url, c.url) << c.host;
    EXPECT_EQ(wrapper_->calls.back().settings.httpsOnly, c.https_only) << c.host;
    EXPECT_EQ(out.body, std::string("body of ") + c.url);
  }
}

TEST_F(HttpClientTest, HeadersLayerClientRequestAndContentType) {
  HttpClient::Credentials credentials;
  credentials.apiKey = "k3y";
  Configure({"https://h"}, TlsConfig(), credentials,
            {{"X-Client", "c"}, {"x-tarnvik-product-origin", "caller"}});
  HttpClient::RawResponse out;
  ASSERT_EQ(Get({}, out), kStatusSuccess);
  std::map<std::string, std::string> expected = {{"Authorization", "ApiKey k3y"},
                                                 {"Content-Type", ""},
                                                 {"X-Client", "c"},
                                                 {"x-tarnvik-product-origin", "brackwater"}};
  EXPECT_EQ(wrapper_->calls.back().settings.headers, expected);

  HttpClient::Request request = client_.NewRequestWithHeaders(
      {{"Authorization", "Bearer t"}, {"x-tarnvik-product-origin", "other"}});
  ASSERT_EQ(request.Perform(HttpMethod::Post, {"", "", "{}", "application/json"}, out),
            kStatusSuccess);
  expected["Authorization"] = "Bearer t";
  expected["Content-Type"] = "application/json";
  expected["x-tarnvik-product-origin"] = "other";
  EXPECT_EQ(wrapper_->calls.back().settings.headers, expected);
  EXPECT_EQ(wrapper_->calls.back().body, "{}");

  // A client content type stays when the request names none.
  Configure({"https://h"}, TlsConfig(), {}, {{"Content-Type", "text/csv"}});
  ASSERT_EQ(Get({}, out), kStatusSuccess);
  EXPECT_EQ(wrapper_->calls.back().settings.headers.at("Content-Type"), "text/csv");
  // A new configuration drops the earlier API key.
  EXPECT_EQ(wrapper_->calls.back().settings.headers.count("Authorization"), 0u);
}

TEST_F(HttpClientTest, FailoverWalksHostsFromTheCurrentOne) {
  const std::vector<std::string> hosts = {"http://h0", "http://h1", "http://h2"};
  struct Case {
    const char* name;
    std::vector<ScriptedWrapper::Answer> answers;
    bool failover;
    NimboStatus status;
    std::vector<std::string> tried;
    uint32_t index_after;
  };
  const ScriptedWrapper::Answer fail{kStatusExternalFailure, 0, {}};
  const ScriptedWrapper::Answer unavailable{kStatusSuccess, 503, {}};
  const ScriptedWrapper::Answer ok{kStatusSuccess, 200, {}};
  const Case cases[] = {
      {"all fail",
       {fail, unavailable, ScriptedWrapper::Answer{kStatusTimeoutOccurred, 0, {}}},
       true,
       kStatusTimeoutOccurred,
       {"http://h1", "http://h2", "http://h0"},
       1},
      {"second answers", {fail, ok}, true, kStatusSuccess, {"http://h1", "http://h2"}, 2},
      {"first answers", {ok}, true, kStatusSuccess, {"http://h1"}, 1},
      {"no failover", {unavailable}, false, kStatusSuccess, {"http://h1"}, 1},
  };
  for (const Case& c : cases) {
    Configure(hosts);
    EXPECT_EQ(client_.NextHostIndex(), 1u);
    wrapper_->calls.clear();
    wrapper_->answers.assign(c.answers.begin(), c.answers.end());
    HttpClient::RequestOptions options;
    options.failover = c.failover;
    HttpClient::RawResponse out;
    EXPECT_EQ(Get({}, out, options), c.status) << c.name;
    std::vector<std::string> tried;
    for (const auto& call : wrapper_->calls) tried.push_back(call.url);
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_EQ(client_.HostIndex(), c.index_after) << c.name;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(out.status, c.answers.back().http) << c.name;
    } else {
      EXPECT_TRUE(out.body.empty()) << c.name;
      EXPECT_EQ(out.transportCode, 7) << c.name;
      EXPECT_EQ(out.errorText, "failed") << c.name;
    }
  }
}

TEST_F(HttpClientTest, ConfigurationReachesTheTransportSettings) {
  TlsConfig tls;
  tls.verifyHost = false;
  tls.caSha256 = "AbC=";
  tls.clientCertPem = "cert";
  tls.clientKeyPem = "key";
  tls.protocols = {kTlsProtocol13, kTlsProtocol10, kTlsProtocol12};
  tls.cipherSuites = {16, 22, 99, 26};
  tls.curves = {kTlsCurveP256, kTlsCurveX25519, 9};
  tktest::LogCapture capture(kLogWarning);
  ASSERT_EQ(client_.Configure({"https://h"}, tls, {"user", "pw", ""}, 4, {}, "agent/1", 30),
            kStatusSuccess);
  const HttpLib::Settings& s = wrapper_->settings;
  EXPECT_TRUE(s.verifyCa);
  EXPECT_FALSE(s.verifyHost);
  EXPECT_EQ(s.pinnedPublicKey, "sha256//AbC=");
  EXPECT_EQ(s.clientCertPem, "cert");
  EXPECT_EQ(s.clientKeyPem, "key");
  EXPECT_EQ(s.tlsVersion, 0x00070004u);
  EXPECT_EQ(capture.Count(kLogWarning, "More than 2 TLS versions specified"), 1u);
  EXPECT_EQ(s.tls12Ciphers, "ECDHE-RSA-AES128-GCM-SHA256:Unknown");
  EXPECT_EQ(s.tls13Suites, "TLS_AES_128_GCM_SHA256:TLS_AES_128_CCM_8_SHA256");
  EXPECT_EQ(s.curves, "P-256:X25519:Unknown");
  EXPECT_EQ(s.username, "user");
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.userAgent, "agent/1");
  EXPECT_EQ(s.proxyKind, 4u);
  EXPECT_EQ(s.timeoutMs, 30000u);

  tls = TlsConfig();
  tls.verifyPeer = false;
  tls.verifyHost = false;
  tls.caSha256 = "sha256//AbC=";
  tls.clientKeyPem = "key only";
  tls.protocols = {kTlsProtocol12, kTlsProtocol13};
  ASSERT_EQ(client_.Configure({"https://h"}, tls, {}, 0, {}, "", 300), kStatusSuccess);
  EXPECT_EQ(s.pinnedPublicKey, "sha256//AbC=");
  EXPECT_TRUE(s.clientKeyPem.empty());
  EXPECT_TRUE(s.caPem.empty());
  EXPECT_EQ(s.tlsVersion, 0x00070006u);
  EXPECT_TRUE(s.tls12Ciphers.empty());
}

TEST_F(HttpClientTest, RequestOptionsOverrideLimitsAndCarryTheWaitObject) {
  Configure({"http://h"});
  HttpClient::RawResponse out;
  HttpClient::Request request = client_.NewRequest(HttpClient::kApiResponseLimit);
  request.options.waitObject = std::make_shared<Mutex::WakeableWait>();
  request.options.max429Retries = 2;
  request.options.first429WaitSeconds = 5;
  request.options.timeoutMs = 1234;
  request.options.compress = true;
  ASSERT_EQ(request.Perform(HttpMethod::Get, {}, out), kStatusSuccess);
  const ScriptedWrapper::Call& first = wrapper_->calls.back();
  EXPECT_EQ(first.settings.maxResponseBytes, HttpClient::kApiResponseLimit);
  EXPECT_EQ(first.settings.timeoutMs, 1234u);
  EXPECT_EQ(first.settings.waitObject, request.options.waitObject);
  EXPECT_EQ(first.settings.max429Retries, 2u);
  EXPECT_EQ(first.settings.first429WaitSeconds, 5u);
  EXPECT_TRUE(first.compress);
  EXPECT_EQ(first.description, "Making HTTP request");

  HttpClient::Request plain = client_.NewRequestWithDescription("", 2);
  ASSERT_EQ(plain.Perform(HttpMethod::Get, {}, out), kStatusSuccess);
  const ScriptedWrapper::Call& second = wrapper_->calls.back();
  EXPECT_EQ(second.settings.maxResponseBytes, HttpLib::kDefaultMaxResponseBytes);
  EXPECT_EQ(second.settings.timeoutMs, 300000u);
  EXPECT_FALSE(second.settings.waitObject);
  EXPECT_EQ(second.description, "Making HTTP request");
  EXPECT_EQ(second.log_kind, 2);
}

TEST_F(HttpClientTest, PinnedServerCaBecomesTheSessionCa) {
  TlsConfig tls;
  tls.settings.pinnedCaFingerprint = Certs().other_ca.sha256_hex;
  Configure({"https://h"}, tls);
  const HttpLib::CertEntry leaf{Certs().other_server.cert_pem, Certs().other_server.sha256_hex,
                                HttpLib::kCertEntryCa};
  const HttpLib::CertEntry ca{Certs().other_ca.cert_pem, Certs().other_ca.sha256_hex,
                              HttpLib::kCertEntryCa};
  wrapper_->answers = {{kStatusCertificateVerificationFailed, 0, {leaf, ca}}};
  tktest::LogCapture capture(kLogInfo);
  HttpClient::RawResponse out;
  ASSERT_EQ(Get({}, out), kStatusSuccess);
  ASSERT_EQ(wrapper_->calls.size(), 2u);
  EXPECT_EQ(wrapper_->calls[0].settings.caPem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(wrapper_->calls[1].settings.caPem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_EQ(
      capture.Count(kLogInfo, "Added session CA cert, fingerprint: " + Certs().other_ca.sha256_hex),
      1u);
  // Later requests trust it at once.
  ASSERT_EQ(Get({}, out), kStatusSuccess);
  EXPECT_EQ(wrapper_->calls.size(), 3u);
}

TEST_F(HttpClientTest, CertificateFailureWithoutPinAndUnchangedRootsFailsAfterOneAttempt) {
  const std::vector<uint8_t> root(Certs().ca.der.begin(), Certs().ca.der.end());
  ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
                                                  root, "root.pem"));
  ASSERT_EQ(TlsConfig::RefreshSystemRootCertificates(), kStatusSuccess);
  TlsConfig tls;
  tls.settings.pinnedCaFingerprint = Certs().ca.sha256_hex;
  Configure({"https://h"}, tls);
  EXPECT_NE(wrapper_->settings.caPem.find("BEGIN CERTIFICATE"), std::string::npos);
  const HttpLib::CertEntry other{Certs().other_ca.cert_pem, Certs().other_ca.sha256_hex,
                                 HttpLib::kCertEntryCa};
  wrapper_->answers = {{kStatusCertificateVerificationFailed, 0, {other}},
                       {kStatusCertificateVerificationFailed, 0, {other}}};
  HttpClient::RawResponse out;
  EXPECT_EQ(Get({}, out), kStatusCertificateVerificationFailed);
  EXPECT_EQ(wrapper_->calls.size(), 1u);

  // Roots that changed meanwhile give one more attempt with the new bundle.
  const std::vector<uint8_t> other_root(Certs().other_ca.der.begin(), Certs().other_ca.der.end());
  ASSERT_TRUE(winemu::AddCertificateToSystemStore(winemu::CERT_SYSTEM_STORE_LOCAL_MACHINE, u"ROOT",
                                                  other_root, "other.pem"));
  wrapper_->answers = {{kStatusCertificateVerificationFailed, 0, {}}};
  EXPECT_EQ(Get({}, out), kStatusSuccess);
  EXPECT_EQ(wrapper_->calls.size(), 3u);
}

TEST(HttpClientFactoryTest, MakesTheConfiguredTypes) {
  std::shared_ptr<HttpLib::CurlWrapper> implementation;
  HttpClient_Factory::MakeImplementation({HttpClientType::Unimplemented}, implementation);
  ASSERT_TRUE(implementation);
  EXPECT_EQ(implementation->Type(), HttpClientType::Unimplemented);
  HttpClient_Factory::MakeImplementation({static_cast<HttpClientType>(3)}, implementation);
  EXPECT_FALSE(implementation);
  EXPECT_EQ(HttpClient_Factory::ProcessConfiguration().type, HttpClientType::Native);
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->implementation()->Type(), HttpClientType::Native);
}

// The client over the real transport and local servers.
class HttpClientPeerTest : public tktest::HttpFixture {};

TEST_F(HttpClientPeerTest, FailoverReachesTheWorkingHostOverTls) {
  HttpsTestServer unavailable;
  HttpsTestServer working;
  tktest::DeadProxy dead;  // a refused port stands for a host that is down
  ASSERT_TRUE(unavailable.ok() && working.ok() && dead.ok());
  unavailable.SetFallbackResponse(ScriptedResponse::Status(503));
  working.SetResponse("/api/x", ScriptedResponse::Status(200, "served"));
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  ASSERT_TRUE(client);
  TlsConfig tls;
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(tls, Certs().ca.cert_pem), kStatusSuccess);
  HttpClient::Credentials credentials;
  credentials.apiKey = "secret-api-key";
  const std::string dead_host = "https://localhost:" + std::to_string(dead.port());
  tktest::LogCapture capture;
  ASSERT_EQ(client->Configure({dead_host, unavailable.BaseUrl() + "/", working.BaseUrl()}, tls,
                              credentials, 0, {}, "", 300),
            kStatusSuccess);
  HttpClient::Request request = client->NewRequest(HttpClient::kApiResponseLimit);
  request.options.failover = true;
  HttpClient::RawResponse out;
  ASSERT_EQ(request.Perform(HttpMethod::Get, {"api/x", "q=1", "", ""}, out), kStatusSuccess);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "served");
  EXPECT_EQ(client->HostIndex(), 2u);
  EXPECT_EQ(unavailable.RequestCount(), 1u);
  const auto requests = working.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/x?q=1");
  EXPECT_EQ(requests[0].Header("Authorization"), "ApiKey secret-api-key");
  EXPECT_EQ(requests[0].Header("x-tarnvik-product-origin"), "brackwater");
  EXPECT_FALSE(requests[0].Header("Content-Type").has_value());
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("secret-api-key"), std::string::npos) << line.text;
  }
}

TEST_F(HttpClientPeerTest, ServerPresentingThePinnedCaIsTrustedForTheSession) {
  HttpsTestServer::Options options;
  options.chain = HttpsTestServer::Chain::kOtherServerWithCa;
  HttpsTestServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  server.SetResponse("/s", ScriptedResponse::Status(200, "pinned"));
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  TlsConfig tls;
  tls.settings.pinnedCaFingerprint = Certs().other_ca.sha256_hex;
  ASSERT_EQ(client->Configure({server.BaseUrl()}, tls, {}, 0, {}, "", 300), kStatusSuccess);
  tktest::LogCapture capture(kLogError);
  HttpClient::RawResponse out;
  // "Connection: close" makes the later request open a new connection.
  ASSERT_EQ(client->NewRequestWithHeaders({{"Connection", "close"}})
                .Perform(HttpMethod::Get, {"/s", "", "", ""}, out),
            kStatusSuccess);
  EXPECT_EQ(out.body, "pinned");
  EXPECT_EQ(capture.Count(kLogError, "CURL error"), 1u);  // the first, refused attempt
  const size_t handshakes = server.Handshakes().size();
  EXPECT_EQ(handshakes, 2u);
  ASSERT_EQ(client->NewRequest(0).Perform(HttpMethod::Get, {"/s", "", "", ""}, out),
            kStatusSuccess);
  EXPECT_EQ(capture.Count(kLogError, "CURL error"), 1u);
  EXPECT_EQ(server.Handshakes().size(), handshakes + 1);
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(HttpClientPeerTest, CompressedPostIsDecodedByTheServer) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.SetResponse("/bulk", ScriptedResponse::Status(200, "{\"errors\":false}"));
  std::shared_ptr<HttpClient::Client> client = HttpClient_Factory::CreateClient();
  TlsConfig tls;
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(tls, Certs().ca.cert_pem), kStatusSuccess);
  ASSERT_EQ(client->Configure({server.BaseUrl()}, tls, {}, 0, {}, "", 300), kStatusSuccess);
  std::string payload;
  for (int i = 0; i < 500; ++i) payload += "{\"index\":{}}\n{\"n\":" + std::to_string(i) + "}\n";
  HttpClient::Request request = client->NewRequest(HttpClient::kApiResponseLimit);
  request.options.compress = true;
  HttpClient::RawResponse out;
  ASSERT_EQ(request.Perform(HttpMethod::Post, {"/bulk", "", payload, "application/x-ndjson"}, out),
            kStatusSuccess);
  EXPECT_EQ(out.body, "{\"errors\":false}");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[0].Header("Content-Encoding"), "gzip");
  EXPECT_LT(requests[0].content_length.value_or(payload.size()), payload.size() / 4);
  // The next request reuses the connection.
  ASSERT_EQ(request.Perform(HttpMethod::Post, {"/bulk", "", payload, "application/x-ndjson"}, out),
            kStatusSuccess);
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_EQ(server.Requests()[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(server.Handshakes().size(), 1u);
}

}  // namespace
