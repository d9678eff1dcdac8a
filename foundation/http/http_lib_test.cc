#include "foundation/http/http_lib.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "foundation/http/proxy.h"
#include "foundation/internal/http_test_support.h"
#include "testing/https_test_server.h"
#include "testing/proxy_peers.h"
#include "testing/test_certificates.h"
#include "winemu/base/clock.h"

namespace {

using tktest::HttpsTestServer;
using tktest::ScriptedResponse;

TEST(HttpLibTest, RedactUrlHidesOnlyTheSigParameter) {
  struct Case {
    const char* url;
    const char* logged;
  };
  const Case cases[] = {
      {"https://h/p?a=1&sig=xyz&b=2", "https://h/p?a=1&sig=REDACTED&b=2"},
      {"https://h/p?sig=xyz", "https://h/p?sig=REDACTED"},
      {"https://h/p?sig", "https://h/p?sig=REDACTED"},
      {"https://h/p?signature=xyz&b=2", "https://h/p?signature=xyz&b=2"},
      {"https://h/p?xsig=1&sig=a=b", "https://h/p?xsig=1&sig=REDACTED"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?", "https://h/p?"},
  };
  for (const Case& c : cases) EXPECT_EQ(HttpLib::RedactUrl(c.url), c.logged) << c.url;
}

TEST(HttpLibTest, DefaultUserAgentHasProductVersionPlatformRevisionAndDate) {
  const std::string agent = HttpLib::DefaultUserAgent();
  EXPECT_TRUE(std::regex_match(
      agent, std::regex(R"(Tarnvik-Vodazere/9\.5\.8 \(windows; (arm64|amd64|x86); [0-9a-f]{40}; )"
                        R"(\d{4}-\d{2}-\d{2} 00:00:00 \+0000 UTC\))")))
      << agent;
  EXPECT_EQ(HttpLib::DefaultUserAgent(), agent);
}

TEST(HttpLibTest, TransferProgressAbortsOnlyAfterTheGracePeriod) {
  winemu::ScopedManualClock clock;
  HttpLib::NativeCurlWrapper keep_library;  // the mark lives while an instance does
  EXPECT_EQ(HttpLib::TransferProgress(nullptr, 0, 0, 0, 0), 0);
  HttpLib::CancelAllSessions();
  const uint64_t mark = HttpLib::internal::CancelTick();
  ASSERT_NE(mark, 0u);
  clock->Advance(5000);
  HttpLib::CancelAllSessions();  // a second call keeps the first mark
  EXPECT_EQ(HttpLib::internal::CancelTick(), mark);
  clock->Advance(5000);
  EXPECT_EQ(HttpLib::TransferProgress(nullptr, 0, 0, 0, 0), 0);
  tktest::LogCapture capture(kLogWarning);
  clock->Advance(1);
  EXPECT_EQ(HttpLib::TransferProgress(nullptr, 0, 0, 0, 0), 1);
  EXPECT_EQ(capture.Count(kLogWarning, "Canceled HTTP session"), 1u);
}

TEST(HttpLibTest, UnimplementedTypeRefusesTransfers) {
  HttpLib::UnimplementedCurlWrapper wrapper;
  HttpClient::Response transfer;
  transfer.url = "http://127.0.0.1:1/";
  EXPECT_EQ(wrapper.Perform(transfer, "x", 1), kStatusNotImplemented);
  EXPECT_EQ(wrapper.Type(), HttpClientType::Unimplemented);
}

// Transfers against the local server, over plain HTTP unless the test needs
// TLS.
class HttpTransportTest : public tktest::HttpFixture {
 protected:
  HttpTransportTest() {
    HttpsTestServer::Options options;
    options.tls = false;
    server_ = std::make_unique<HttpsTestServer>(options);
  }
  void SetUp() override {
    tktest::HttpFixture::SetUp();
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  NimboStatus Get(const std::string& path, HttpClient::Response& transfer) {
    transfer.method = HttpMethod::Get;
    transfer.url = server_->Url(path);
    wrapper_.settings.httpsOnly = false;
    return wrapper_.Perform(transfer, "Test request", 1);
  }

  std::unique_ptr<HttpsTestServer> server_;
  HttpLib::NativeCurlWrapper wrapper_;
};

TEST_F(HttpTransportTest, SchemeMustMatchHttpsOnly) {
  struct Case {
    bool https_only;
    const char* url;
  };
  const Case cases[] = {
      {false, "https://127.0.0.1:1/x"},
      {true, "http://127.0.0.1:1/x"},
      {true, "HTTPS://127.0.0.1:1/x"},
      {false, "HTTP://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    HttpClient::Response transfer;
    transfer.url = c.url;
    wrapper_.settings.httpsOnly = c.https_only;
    EXPECT_EQ(wrapper_.Perform(transfer, "Scheme", 1), kStatusInvalidInput) << c.url;
    EXPECT_EQ(transfer.content.transportCode, 0);
  }
  HttpClient::Response empty;
  EXPECT_EQ(wrapper_.Perform(empty, "Empty", 1), kStatusInvalidParameter);
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(HttpTransportTest, BodyLimitIsInclusive) {
  constexpr uint64_t kSize = 70000;
  server_->SetResponse("/big", ScriptedResponse::Generated(kSize));
  struct Case {
    uint64_t limit;
    NimboStatus status;
  };
  for (const Case& c : {Case{kSize, kStatusSuccess}, Case{kSize - 1, kStatusTooBig}}) {
    wrapper_.settings.maxResponseBytes = c.limit;
    HttpClient::Response transfer;
    EXPECT_EQ(Get("/big", transfer), c.status) << c.limit;
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(transfer.content.body, tktest::GeneratedBody(kSize));
      EXPECT_EQ(transfer.content.status, 200);
    } else {
      EXPECT_TRUE(transfer.content.body.empty());
      EXPECT_EQ(transfer.content.transportCode, CURLE_WRITE_ERROR);
    }
  }
  // The handle stays usable after the failure.
  wrapper_.settings.maxResponseBytes = HttpLib::kDefaultMaxResponseBytes;
  HttpClient::Response again;
  EXPECT_EQ(Get("/big", again), kStatusSuccess);
}

TEST_F(HttpTransportTest, Http429RetriesBackOffThenGiveUp) {
  winemu::ScopedManualClock clock;
  server_->QueueResponses("/busy", std::vector<ScriptedResponse>(5, ScriptedResponse::Status(429)));
  wrapper_.settings.waitObject = std::make_shared<Mutex::WakeableWait>();
  tktest::LogCapture capture(kLogInfo);
  HttpClient::Response transfer;
  const uint64_t start = clock->TickCount64();
  {
    tktest::ClockPump pump(clock.clock(), 250);
    EXPECT_EQ(Get("/busy", transfer), kStatusDownloadFailed);
  }
  EXPECT_EQ(transfer.content.retries429, 4);
  EXPECT_EQ(transfer.content.status, 429);
  EXPECT_EQ(server_->RequestCount(), 5u);
  std::vector<std::string> waits;
  for (const auto& line : capture.lines()) {
    const size_t at = line.text.find("Received 429 HTTP code; sleeping for ");
    if (at != std::string::npos) waits.push_back(line.text.substr(at + 37));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"3 seconds before retry", "4 seconds before retry",
                                             "5 seconds before retry", "6 seconds before retry"}));
  // The waits ran on the manual clock: 3 + 4 + 5 + 6 seconds at least.
  EXPECT_GE(clock->TickCount64() - start, 18000u);
}

TEST_F(HttpTransportTest, Http429RetryReturnsOnlyTheFinalAnswer) {
  winemu::ScopedManualClock clock;
  ScriptedResponse busy = ScriptedResponse::Status(429, "slow down");
  busy.headers = {{"X-Attempt", "first"}};
  server_->QueueResponses("/busy", {busy, ScriptedResponse::Status(200, "done")});
  wrapper_.settings.waitObject = std::make_shared<Mutex::WakeableWait>();
  wrapper_.settings.first429WaitSeconds = 10;
  tktest::LogCapture capture(kLogInfo);
  HttpClient::Response transfer;
  {
    tktest::ClockPump pump(clock.clock(), 500);
    EXPECT_EQ(Get("/busy", transfer), kStatusSuccess);
  }
  EXPECT_EQ(capture.Count(kLogInfo, "sleeping for 12 seconds"), 1u);
  EXPECT_EQ(transfer.content.retries429, 1);
  EXPECT_EQ(transfer.content.body, "done");
  EXPECT_EQ(transfer.content.headerText.find("X-Attempt"), std::string::npos);
}

TEST_F(HttpTransportTest, Http429WithoutWaitObjectOrAfterStopFailsAtOnce) {
  server_->SetResponse("/busy", ScriptedResponse::Status(429));
  HttpClient::Response transfer;
  EXPECT_EQ(Get("/busy", transfer), kStatusDownloadFailed);
  EXPECT_EQ(server_->RequestCount(), 1u);
  EXPECT_EQ(transfer.content.retries429, 0);

  auto stopped = std::make_shared<Mutex::WakeableWait>();
  stopped->RequestStop();
  wrapper_.settings.waitObject = stopped;
  HttpClient::Response canceled;
  EXPECT_EQ(Get("/busy", canceled), kStatusCanceled);
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(HttpTransportTest, CompressedPostArrivesDecodedAndEmptyBodyIsRefused) {
  server_->SetResponse("/upload", ScriptedResponse::Status(200, "ok"));
  const std::string payload(20000, 'a');
  HttpClient::Response transfer;
  transfer.method = HttpMethod::Post;
  transfer.compress = true;
  transfer.url = server_->Url("/upload");
  transfer.body = payload;
  ASSERT_EQ(wrapper_.Perform(transfer, "Upload", 1), kStatusSuccess);
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_EQ(requests[0].Header("Content-Encoding"), "gzip");
  ASSERT_TRUE(requests[0].content_length.has_value());
  EXPECT_LT(*requests[0].content_length, payload.size());

  HttpClient::Response empty;
  empty.method = HttpMethod::Post;
  empty.compress = true;
  empty.url = server_->Url("/upload");
  EXPECT_EQ(wrapper_.Perform(empty, "Upload", 1), kStatusInvalidParameter);
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(HttpTransportTest, MethodsReachTheServer) {
  server_->SetResponse("/m", ScriptedResponse::Status(204));
  const std::pair<HttpMethod, const char*> methods[] = {{HttpMethod::Get, "GET"},
                                                        {HttpMethod::Post, "POST"},
                                                        {HttpMethod::Head, "HEAD"},
                                                        {HttpMethod::Delete, "DELETE"},
                                                        {HttpMethod::Put, "PUT"}};
  for (const auto& [method, name] : methods) {
    HttpClient::Response transfer;
    transfer.method = method;
    transfer.url = server_->Url("/m");
    transfer.body = "b";
    EXPECT_EQ(wrapper_.Perform(transfer, "Method", 1), kStatusSuccess) << name;
    EXPECT_EQ(transfer.content.status, 204) << name;
    EXPECT_EQ(server_->Requests().back().method, name);
  }
  HttpClient::Response bad;
  bad.method = static_cast<HttpMethod>(9);
  bad.url = server_->Url("/m");
  EXPECT_EQ(wrapper_.Perform(bad, "Method", 1), kStatusUnexpectedFailure);
}

TEST_F(HttpTransportTest, CancellationStopsNewTransfersAndAbortsRunningOnes) {
  winemu::ScopedManualClock clock;
  ScriptedResponse held = ScriptedResponse::Status(200, "late");
  held.hold = tktest::HoldMode::kBeforeResponse;
  server_->SetResponse("/hang", held);
  tktest::LogCapture capture(kLogWarning);
  {
    HttpLib::NativeCurlWrapper running;
    running.settings.timeoutMs = 60000;
    HttpClient::Response transfer;
    transfer.url = server_->Url("/hang");
    auto done =
        std::async(std::launch::async, [&] { return running.Perform(transfer, "Hanging", 1); });
    ASSERT_TRUE(server_->WaitForHeld(1));
    HttpLib::CancelAllSessions();
    clock->Advance(HttpLib::kCancelGraceMs + 1);
    EXPECT_EQ(done.get(), kStatusExternalFailure);
    EXPECT_EQ(transfer.content.transportCode, CURLE_ABORTED_BY_CALLBACK);
    EXPECT_GE(capture.Count(kLogWarning, "Canceled HTTP session"), 1u);

    // A transfer begun after the mark never reaches the server.
    server_->ReleaseHeld();
    const size_t before = server_->RequestCount();
    HttpClient::Response later;
    EXPECT_EQ(Get("/hang", later), kStatusCanceled);
    EXPECT_EQ(server_->RequestCount(), before);
  }
}

TEST_F(HttpTransportTest, TlsVersionWordIsLoggedInHexadecimal) {
  HttpsTestServer tls_server;
  ASSERT_TRUE(tls_server.ok()) << tls_server.error();
  wrapper_.settings.httpsOnly = true;
  wrapper_.settings.caPem = tktest::TestCertificates::Get().ca.cert_pem;
  wrapper_.settings.tlsVersion = 6 | (7u << 16);
  tls_server.SetResponse("/v", ScriptedResponse::Status(200, "v"));
  tktest::LogCapture capture(kLogDebug);
  HttpClient::Response transfer;
  transfer.url = tls_server.Url("/v");
  EXPECT_EQ(wrapper_.Perform(transfer, "Version", 1), kStatusSuccess);
  EXPECT_EQ(capture.Count(kLogDebug, "Limit TLS version [70006] for [" + tls_server.Url("/v")), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Adding 1 CA certificates"), 1u);
}

// Proxy sources of a connection kind without a fixed head: the management
// server entry first, then the output entry.
class HttpProxyTest : public HttpTransportTest {
 protected:
  static constexpr uint64_t kKind = 5;
  void TearDown() override {
    Proxy& proxy = Proxy::Instance();
    proxy.SetSource(1, std::string(), false);
    proxy.SetSource(2, std::string(), false);
    proxy.ResetLookupTable();
    HttpTransportTest::TearDown();
  }
  void UseSources(const std::string& first, const std::string& second) {
    Proxy& proxy = Proxy::Instance();
    proxy.SetSource(1, first, false);
    proxy.SetSource(2, second, false);
    proxy.SetLookupTableOverride(kKind, {"(head unset)", "maristo", "output"});
    wrapper_.settings.proxyKind = kKind;
  }
};

TEST_F(HttpProxyTest, DeadFirstProxyFallsOverToTheSecondAndStaysThere) {
  tktest::TinyProxyPeer tinyproxy;
  TK_START_PROXY_OR_SKIP(tinyproxy);
  tktest::DeadProxy dead;
  ASSERT_TRUE(dead.ok());
  HttpsTestServer tls_server;
  ASSERT_TRUE(tls_server.ok()) << tls_server.error();
  tls_server.SetResponse("/p", ScriptedResponse::Status(200, "via proxy"));
  UseSources(dead.Url(), tinyproxy.Url());
  wrapper_.settings.httpsOnly = true;
  wrapper_.settings.caPem = tktest::TestCertificates::Get().ca.cert_pem;

  tktest::LogCapture capture(kLogDebug);
  HttpClient::Response transfer;
  transfer.url = tls_server.Url("/p");
  ASSERT_EQ(wrapper_.Perform(transfer, "Proxied", 1), kStatusSuccess);
  EXPECT_EQ(transfer.content.body, "via proxy");
  EXPECT_EQ(capture.Count(kLogDebug, "Proxied with proxy [" + dead.Url() + "]"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Proxied with proxy [" + tinyproxy.Url() + "]"), 1u);
  EXPECT_EQ(Proxy::Instance().GetCurrentProxy(kKind), tinyproxy.Url());

  // Both sources dead: the last failure is returned and the kind starts
  // over at its first source.
  tktest::DeadProxy dead2;
  UseSources(dead.Url(), dead2.Url());
  HttpClient::Response failed;
  failed.url = tls_server.Url("/p");
  EXPECT_EQ(wrapper_.Perform(failed, "Proxied", 1), kStatusExternalFailure);
  EXPECT_EQ(failed.content.transportCode, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(Proxy::Instance().GetCurrentProxy(kKind), dead.Url());
}

TEST_F(HttpProxyTest, SocksProxyWithPasswordCredentials) {
  tktest::MicrosocksPeer socks("tkuser", "tkpass");
  TK_START_PROXY_OR_SKIP(socks);
  server_->SetResponse("/s", ScriptedResponse::Status(200, "socks"));
  UseSources(socks.Url(), std::string());
  tktest::LogCapture capture(kLogDebug);
  HttpClient::Response transfer;
  ASSERT_EQ(Get("/s", transfer), kStatusSuccess);
  EXPECT_EQ(transfer.content.body, "socks");
  // The proxy's password never reaches the log.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.text.find("tkpass"), std::string::npos) << line.text;
  }

  std::string wrong = socks.Url();
  wrong.replace(wrong.find("tkpass"), 6, "nopass");
  UseSources(wrong, std::string());
  HttpClient::Response refused;
  EXPECT_NE(Get("/s", refused), kStatusSuccess);
  EXPECT_EQ(server_->RequestCount(), 1u);
}

}  // namespace
