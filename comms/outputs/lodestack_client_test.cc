#include "comms/outputs/lodestack_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/intake/bulk_consumer.h"
#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "testing/document_store_peer.h"
#include "winemu/base/clock.h"

namespace {

using tktest::DocumentStorePeer;
using tktest::LogCapture;
using tktest::ScriptedResponse;

constexpr const char* kIndex = "logs-endpoint.events.process-default";

Comms::DocumentHandle Doc(const std::string& id, std::string body = R"({"message":"event"})",
                          const std::string& index = kIndex, bool logs = true) {
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->id = id;
  document->index = index;
  document->body = std::move(body);
  document->rejected = false;
  document->isLogs = logs;
  return document;
}

std::vector<std::string> Ids(const std::vector<Comms::DocumentHandle>& documents) {
  std::vector<std::string> ids;
  for (const auto& document : documents) ids.push_back(document->id);
  return ids;
}

std::string Base64(const std::string& text) {
  std::string out;
  EXPECT_EQ(StringLib::Base64Encode(text.data(), text.size(), out), kStatusSuccess);
  return out;
}

ScriptedResponse JsonAnswer(int status, std::string body) {
  ScriptedResponse answer = ScriptedResponse::Status(status, std::move(body));
  answer.content_type = "application/json";
  return answer;
}

class LodestackClientTest : public ::testing::Test {
 protected:
  static DocumentStorePeer::Options StoreOptions(bool tls = false) {
    DocumentStorePeer::Options options;
    options.tls = tls;
    options.tagline = Comms::LodestackClient::kDefaultTagline;
    return options;
  }

  PolicyComms::LodestackConfig Config() const {
    PolicyComms::LodestackConfig config;
    config.hosts = {store_.BaseUrl()};
    config.bulkMaxSize = 1600;
    config.timeout = 30;
    return config;
  }

  // The same store under two host names: a host change is visible in the
  // client's index while every request still reaches the store.
  PolicyComms::LodestackConfig TwoHostConfig() const {
    PolicyComms::LodestackConfig config = Config();
    config.hosts.push_back(store_.server().IpBaseUrl());
    return config;
  }

  void SetUp() override { ASSERT_TRUE(store_.ok()) << store_.error(); }

  DocumentStorePeer store_{StoreOptions()};
};

TEST_F(LodestackClientTest, BulkRequestIsGzippedNdjsonWithTheConfiguredHeaders) {
  struct Case {
    const char* name;
    std::string username, password, apiKey;
    bool serverless;
    std::optional<std::string> authorization;
    std::string contentType;
    std::string accept;  // "*/*" is the transport's own
  };
  const std::string vendor = "application/vnd.lodestack+json;compatible-with=8";
  const std::vector<Case> cases = {
      {"no credentials", "", "", "", false, std::nullopt, "application/x-ndjson", "*/*"},
      {"api key", "", "", "key-id:key-secret", false, "ApiKey " + Base64("key-id:key-secret"),
       "application/x-ndjson", "*/*"},
      {"basic", "writer", "pw", "", false, "Basic " + Base64("writer:pw"), "application/x-ndjson",
       "*/*"},
      {"serverless", "", "", "", true, std::nullopt, vendor, vendor},
  };
  const std::string repeated(4000, 'x');
  for (const Case& c : cases) {
    PolicyComms::LodestackConfig config = Config();
    config.username = c.username;
    config.password = c.password;
    config.apiKey = c.apiKey;
    config.serverless = c.serverless;
    Comms::LodestackClient client(config);
    std::vector<Comms::DocumentHandle> batch = {Doc("a1", R"({"text":")" + repeated + R"("})"),
                                                Doc("a2", R"({"n":2})", "logs-\"quoted\"-default")};
    std::vector<Comms::DocumentHandle> sent;
    std::string mark;
    ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess) << c.name;
    EXPECT_EQ(Ids(sent), (std::vector<std::string>{"a1", "a2"})) << c.name;

    const auto requests = store_.BulkRequests();
    ASSERT_FALSE(requests.empty()) << c.name;
    const tktest::BulkRecord& bulk = requests.back();
    EXPECT_TRUE(bulk.well_framed) << c.name;
    EXPECT_EQ(bulk.request.method, "POST") << c.name;
    EXPECT_EQ(bulk.request.body,
              "{\"create\":{\"_index\":\"logs-endpoint.events.process-default\"}}\n"
              "{\"text\":\"" +
                  repeated +
                  "\"}\n"
                  "{\"create\":{\"_index\":\"logs-\\\"quoted\\\"-default\"}}\n{\"n\":2}\n")
        << c.name;
    ASSERT_EQ(bulk.items.size(), 2u) << c.name;
    EXPECT_EQ(bulk.items[1].index, "logs-\"quoted\"-default") << c.name;
    EXPECT_EQ(bulk.request.Header("Content-Encoding"), "gzip") << c.name;
    ASSERT_TRUE(bulk.request.content_length.has_value()) << c.name;
    EXPECT_LT(*bulk.request.content_length, bulk.request.body.size()) << c.name;
    EXPECT_EQ(bulk.request.Header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(bulk.request.Header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(bulk.request.Header("Accept"), c.accept) << c.name;
    EXPECT_EQ(bulk.request.Header("x-tarnvik-product-origin"), "brackwater") << c.name;
  }
}

TEST_F(LodestackClientTest, ItemStatusesDecideWhatIsSentKeptOrDropped) {
  Comms::LodestackClient client(TwoHostConfig());
  std::vector<Comms::DocumentHandle> batch = {Doc("a1"), Doc("a9"), Doc("a3"), Doc("a8"),
                                              Doc("a5")};
  batch[4]->retries = 3;
  store_.QueueItemStatuses({201, 429, 400, 503, 503});
  std::vector<Comms::DocumentHandle> sent;
  std::string mark = "a0";
  LogCapture capture(kLogDebug);
  ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess);

  EXPECT_EQ(Ids(sent), std::vector<std::string>{"a1"});
  EXPECT_EQ(Ids(batch), (std::vector<std::string>{"a9", "a8"}));
  EXPECT_EQ(batch[0]->retries, 0u);  // 429: offered again unchanged
  EXPECT_EQ(batch[1]->retries, 1u);
  EXPECT_TRUE(client.RetryPending());
  // The mark passes what was created or given up, never a kept document.
  EXPECT_EQ(mark, "a5");
  EXPECT_EQ(client.CurrentHost(), 1u);  // moved once for the whole request
  EXPECT_TRUE(client.alive());
  EXPECT_EQ(capture.Count(kLogDebug, "Failed to create in index"), 4u);
  EXPECT_EQ(capture.Count(kLogDebug, "reason (scripted status 400) status (400)"), 1u);
  EXPECT_EQ(capture.Count(kLogDebug, "Dropping rejected document"), 2u);
  EXPECT_EQ(capture.Count(kLogWarning, "after 3 retries; last status (503)"), 1u);
  EXPECT_EQ(store_.Created().size(), 1u);

  // The next call sends what was kept; retryPending follows that call only.
  sent.clear();
  ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"a9", "a8"}));
  EXPECT_TRUE(batch.empty());
  EXPECT_FALSE(client.RetryPending());
  EXPECT_EQ(mark, "a9");
  EXPECT_EQ(client.CurrentHost(), 1u);
}

TEST_F(LodestackClientTest, RequestLimitsLeaveTheRestForTheNextCall) {
  struct Case {
    const char* name;
    uint32_t bulkMaxSize;
    std::vector<size_t> bodySizes;
    size_t sentFirst;
  };
  const size_t mib = 1024 * 1024;
  const std::vector<Case> cases = {
      {"bulk_max_size 1", 1, {10, 10, 10}, 1},
      {"count limit", 2, {10, 10, 10}, 2},
      {"a first document over 5 MiB goes alone", 100, {6 * mib, 10}, 1},
      {"the size limit stops before the document that passes it",
       100,
       {2 * mib, 2 * mib, 2 * mib},
       2},
  };
  for (const Case& c : cases) {
    PolicyComms::LodestackConfig config = Config();
    config.bulkMaxSize = c.bulkMaxSize;
    Comms::LodestackClient client(config);
    std::vector<Comms::DocumentHandle> batch;
    for (size_t i = 0; i < c.bodySizes.size(); ++i) {
      batch.push_back(
          Doc("b" + std::to_string(i), "{\"f\":\"" + std::string(c.bodySizes[i], 'z') + "\"}"));
    }
    const size_t total = batch.size();
    std::vector<Comms::DocumentHandle> sent;
    std::string mark;
    ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess) << c.name;
    EXPECT_EQ(sent.size(), c.sentFirst) << c.name;
    EXPECT_EQ(batch.size(), total - c.sentFirst) << c.name;
    EXPECT_EQ(store_.BulkRequests().back().items.size(), c.sentFirst) << c.name;
    EXPECT_EQ(mark, "b" + std::to_string(c.sentFirst - 1)) << c.name;
  }
}

TEST_F(LodestackClientTest, WholeRequestFailuresKeepEveryDocument) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;  // nullopt: no store at the host
    NimboStatus status;
    bool alive;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"429", ScriptedResponse::Status(429, "slow down"), kStatusTooManyRequests, false,
       "Lodestack bulk api failed: HTTP 429 Too Many Requests"},
      {"503", ScriptedResponse::Status(503, "unavailable"), kStatusHTTPNon200CodeReceived, false,
       "HTTP Status Code (503): unavailable"},
      {"empty 200", JsonAnswer(200, ""), kStatusInvalidOrUnpermittedStateEncountered, false,
       "Empty response from Lodestack"},
      {"unreadable 200", JsonAnswer(200, "<html>"), kStatusSuccess, false,
       "Failed to parse response json : <html>"},
      {"unreachable host", std::nullopt, kStatusHTTPNon200CodeReceived, false,
       "HTTP Status Code (0): "},
  };
  for (const Case& c : cases) {
    PolicyComms::LodestackConfig config = TwoHostConfig();
    if (!c.answer) config.hosts[0] = "http://127.0.0.1:1";
    Comms::LodestackClient client(config);
    if (c.answer) store_.QueueBulkAnswers({*c.answer});
    std::vector<Comms::DocumentHandle> batch = {Doc("c1"), Doc("c2")};
    std::vector<Comms::DocumentHandle> sent;
    std::string mark = "c0";
    LogCapture capture(kLogError);
    const NimboStatus status = client.Send(batch, sent, mark);
    if (c.status == kStatusSuccess) {
      EXPECT_NE(status, kStatusSuccess) << c.name;  // the JSON reader's status
    } else {
      EXPECT_EQ(status, c.status) << c.name;
    }
    EXPECT_EQ(Ids(batch), (std::vector<std::string>{"c1", "c2"})) << c.name;
    EXPECT_TRUE(sent.empty()) << c.name;
    EXPECT_EQ(mark, "c0") << c.name;
    EXPECT_EQ(client.alive(), c.alive) << c.name;
    EXPECT_EQ(client.CurrentHost(), 1u) << c.name;
    EXPECT_EQ(capture.Count(kLogError, c.logged), 1u) << c.name;
  }
}

TEST_F(LodestackClientTest, IrregularAnswersAreReadItemByItem) {
  struct Case {
    const char* name;
    std::string answer;
    uint32_t bulkMaxSize;
    bool succeeds;
    std::vector<std::string> sent;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"errors false without items", R"({"errors":false})", 100, true, {"d1", "d2", "d3"}, {}},
      {"an item without create is dropped, one without error logs unknown",
       R"({"errors":true,"items":[{"index":{"status":201}},{"create":{"status":400}},)"
       R"({"create":{"status":201}}]})",
       100,
       true,
       {"d3"},
       {}},
      {"fewer items than documents",
       R"({"errors":true,"items":[{"create":{"status":201}}]})",
       100,
       true,
       {"d1"},
       {"d2", "d3"}},
      {"an item that is not an object ends the walk",
       R"({"errors":true,"items":[{"create":{"status":201}},7,{"create":{"status":201}}]})",
       100,
       false,
       {"d1"},
       {"d2", "d3"}},
      {"items beyond the included documents are not applied",
       R"({"errors":true,"items":[{"create":{"status":201}},{"create":{"status":201}},)"
       R"({"create":{"status":201}}]})",
       1,
       true,
       {"d1"},
       {"d2", "d3"}},
      {"an empty item list moves nothing",
       R"({"errors":true,"items":[]})",
       100,
       true,
       {},
       {"d1", "d2", "d3"}},
  };
  for (const Case& c : cases) {
    PolicyComms::LodestackConfig config = Config();
    config.bulkMaxSize = c.bulkMaxSize;
    Comms::LodestackClient client(config);
    store_.QueueBulkAnswers({JsonAnswer(200, c.answer)});
    std::vector<Comms::DocumentHandle> batch = {Doc("d1"), Doc("d2"), Doc("d3")};
    std::vector<Comms::DocumentHandle> sent;
    std::string mark;
    LogCapture capture(kLogDebug);
    const NimboStatus status = client.Send(batch, sent, mark);
    EXPECT_EQ(status == kStatusSuccess, c.succeeds) << c.name;
    EXPECT_EQ(Ids(sent), c.sent) << c.name;
    EXPECT_EQ(Ids(batch), c.kept) << c.name;
    EXPECT_TRUE(client.alive()) << c.name;
    if (c.answer.find("{\"status\":400}") != std::string::npos) {
      EXPECT_EQ(capture.Count(kLogDebug, "reason (unknown) status (400)"), 1u) << c.name;
      EXPECT_EQ(mark, "d3") << c.name;  // the two dropped ones count as well
    }
  }
}

TEST_F(LodestackClientTest, ProgressMarkCountsOnlyLogsDocuments) {
  Comms::LodestackClient client(Config());
  std::vector<Comms::DocumentHandle> batch = {Doc("m9", "{}", kIndex, false), Doc("m2")};
  store_.QueueItemStatuses({201, 400});
  std::vector<Comms::DocumentHandle> sent;
  std::string mark = "m5";
  ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess);
  EXPECT_EQ(Ids(sent), std::vector<std::string>{"m9"});
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(mark, "m5");
}

TEST_F(LodestackClientTest, AliveCheckWantsTheTaglineAndAHealthyCluster) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> root;  // nullopt: the store's own answer
    const char* tagline;
    const char* cluster;
    NimboStatus status;
    uint32_t http;
    // What the failure reason says (each part), none for a success.
    std::vector<std::string> reason;
  };
  const char* ours = Comms::LodestackClient::kDefaultTagline;
  const std::string expected = std::string("without the document store's tagline \"") + ours + "\"";
  const std::vector<Case> cases = {
      {"healthy", std::nullopt, ours, "yellow", kStatusSuccess, 200, {}},
      {"another tagline",
       std::nullopt,
       "Some other service",
       "green",
       kStatusInvalidResponseBody,
       200,
       {expected, "it says \"Some other service\""}},
      {"no tagline",
       JsonAnswer(200, R"({"name":"x"})"),
       ours,
       "green",
       kStatusInvalidResponseBody,
       200,
       {expected, "the answer has none"}},
      {"no JSON",
       JsonAnswer(200, "<html>"),
       ours,
       "green",
       kStatusInvalidResponseBody,
       200,
       {expected, "no JSON object"}},
      {"429", ScriptedResponse::Status(429), ours, "green", kStatusDownloadFailed, 429, {"429"}},
      {"401",
       ScriptedResponse::Status(401),
       ours,
       "green",
       kStatusHTTPNon200CodeReceived,
       401,
       {"HTTP 401, not 200"}},
      {"red cluster", std::nullopt, ours, "red", kStatusHealthStatusError, 200, {"health is red"}},
  };
  for (const Case& c : cases) {
    store_.SetTagline(c.tagline);
    store_.SetClusterStatus(c.cluster);
    if (c.root) store_.QueueRootAnswers({*c.root});
    Comms::LodestackClient client(TwoHostConfig());
    uint32_t http = 0;
    int32_t transport = -1;
    std::string detail;
    EXPECT_EQ(client.CheckAlive(http, transport, detail, true), c.status) << c.name;
    EXPECT_EQ(http, c.http) << c.name;
    EXPECT_EQ(transport, 0) << c.name;
    EXPECT_EQ(client.FailureReason().empty(), c.reason.empty()) << c.name;
    for (const std::string& part : c.reason) {
      EXPECT_NE(client.FailureReason().find(part), std::string::npos)
          << c.name << ": " << client.FailureReason();
    }

    // The bulk consumer's form: no health query, a failure moves on.
    if (c.root) store_.QueueRootAnswers({*c.root});
    uint32_t slot_http = 100;
    const bool healthy_root = c.status == kStatusSuccess || c.status == kStatusHealthStatusError;
    EXPECT_EQ(client.IsAlive(slot_http), healthy_root) << c.name;
    EXPECT_EQ(client.CurrentHost(), healthy_root ? 0u : 1u) << c.name;
  }

  // A confirmed client answers from its cache.
  store_.SetTagline(ours);
  Comms::LodestackClient client(Config());
  int32_t status = -1;
  ASSERT_TRUE(client.IsAlive(status));
  const size_t requests = store_.server().RequestCount();
  uint32_t http = 7;
  EXPECT_TRUE(client.IsAlive(http));
  EXPECT_EQ(http, 7u);
  EXPECT_EQ(store_.server().RequestCount(), requests);

  // The expected tagline can be set.
  store_.SetTagline("Custom store");
  Comms::LodestackClient custom(Config());
  custom.SetExpectedTagline("Custom store");
  EXPECT_TRUE(custom.IsAlive(status));
  EXPECT_EQ(status, kStatusSuccess);
}

// A store that does not answer its root as the document store does is one
// warning that says what was expected, then quiet while it stays so (the
// checks after the back-offs go to the diagnostic log); another answer is
// a warning of its own, and its recovery one notice.
TEST_F(LodestackClientTest, AWrongRootAnswerIsOneWarningUntilItChangesOrRecovers) {
  winemu::ScopedManualClock clock;
  Comms::CommsContext context(std::make_shared<tktest::MemoryLog>());
  Comms::LodestackClient client(Config());
  LogCapture capture(kLogInfo);
  // The lines a console shows: notices and worse.
  const auto console = [&capture] {
    std::vector<std::string> shown;
    for (const LogCapture::Line& line : capture.lines()) {
      if (line.level <= kLogNotice) shown.push_back(line.text);
    }
    return shown;
  };
  // Each check after the back-off the last one began.
  const auto check = [&] {
    const uint64_t until = context.backoffUntilTick.load();
    if (until > winemu::GetTickCount64()) clock->Advance(until - winemu::GetTickCount64());
    return Comms::CheckConnection(context, &client);
  };
  store_.SetTagline("You know, for something else");
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(check());
  std::vector<std::string> shown = console();
  ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
  EXPECT_NE(shown[0].find(std::string("tagline \"") + Comms::LodestackClient::kDefaultTagline),
            std::string::npos)
      << shown[0];
  EXPECT_NE(shown[0].find("it says \"You know, for something else\""), std::string::npos)
      << shown[0];

  store_.QueueRootAnswers({ScriptedResponse::Status(503), ScriptedResponse::Status(503)});
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  shown = console();
  ASSERT_EQ(shown.size(), 2u) << ::testing::PrintToString(shown);
  EXPECT_NE(shown[1].find("HTTP 503"), std::string::npos) << shown[1];

  store_.SetTagline(Comms::LodestackClient::kDefaultTagline);
  EXPECT_TRUE(check());
  shown = console();
  ASSERT_EQ(shown.size(), 3u) << ::testing::PrintToString(shown);
  EXPECT_NE(shown[2].find("is reachable again"), std::string::npos) << shown[2];
}

TEST(LodestackClientTlsTest, TrustsTheConfiguredCaOnly) {
  DocumentStorePeer::Options options;
  options.tls = true;
  options.tagline = Comms::LodestackClient::kDefaultTagline;
  DocumentStorePeer store(options);
  ASSERT_TRUE(store.ok()) << store.error();

  PolicyComms::LodestackConfig config;
  config.hosts = {store.BaseUrl()};
  config.bulkMaxSize = 100;
  config.tls.enabled = true;
  {
    Comms::LodestackClient untrusted(config);
    uint32_t http = 0;
    int32_t transport = 0;
    std::string detail;
    EXPECT_EQ(untrusted.CheckAlive(http, transport, detail, false),
              kStatusCertificateVerificationFailed);
    EXPECT_EQ(http, 0u);
  }
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(config.tls,
                                                     tktest::TestCertificates::Get().ca.cert_pem),
            kStatusSuccess);
  Comms::LodestackClient client(config);
  int32_t status = -1;
  ASSERT_TRUE(client.IsAlive(status)) << status;
  std::vector<Comms::DocumentHandle> batch = {Doc("t1")};
  std::vector<Comms::DocumentHandle> sent;
  std::string mark;
  ASSERT_EQ(client.Send(batch, sent, mark), kStatusSuccess);
  ASSERT_EQ(store.BulkRequests().size(), 1u);
  EXPECT_TRUE(store.BulkRequests()[0].request.tls);
  EXPECT_EQ(store.Created().size(), 1u);
}

TEST_F(LodestackClientTest, CredentialsNeverReachTheLog) {
  const std::string api_key = "key-id-4711:very-secret-key";
  const std::string password = "hunter2-password";
  LogCapture capture(kLogTrace);
  PolicyComms::LodestackConfig config = TwoHostConfig();
  config.username = "writer";
  config.password = password;
  config.apiKey = api_key;
  Comms::LodestackClient client(config);
  uint32_t http = 0;
  int32_t transport = 0;
  std::string detail;
  EXPECT_EQ(client.CheckAlive(http, transport, detail, true), kStatusSuccess);
  store_.QueueItemStatuses({400});
  store_.QueueBulkAnswers({ScriptedResponse::Status(500, "internal")});
  for (int i = 0; i < 2; ++i) {
    std::vector<Comms::DocumentHandle> batch = {Doc("k1")};
    std::vector<Comms::DocumentHandle> sent;
    std::string mark;
    (void)client.Send(batch, sent, mark);
  }
  ASSERT_EQ(store_.BulkRequests().size(), 1u);
  EXPECT_EQ(store_.BulkRequests()[0].request.Header("Authorization"), "ApiKey " + Base64(api_key));
  ASSERT_FALSE(capture.lines().empty());
  for (const LogCapture::Line& line : capture.lines()) {
    for (const std::string& secret :
         {api_key, Base64(api_key), password, Base64("writer:" + password)}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
  }
}

}  // namespace
