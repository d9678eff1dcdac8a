#include "comms/kafka/kafka_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_context.h"
#include "comms/comms_plugin.h"
#include "comms/comms_test_util.h"
#include "comms/intake/checkin_errors.h"
#include "comms/intake/send_document.h"
#include "comms/kafka/mock_cluster_test_util.h"
#include "core/logging/log_capture_test_util.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using Comms::DocumentHandle;
using Comms::Kafka::KafkaClient;
using Comms::Kafka::KafkaOutputConfig;

Quorvel::QuorvelMap Doc(const std::string& json) {
  Quorvel::QuorvelMap map;
  EXPECT_EQ(map.FromJson(json, 0), kStatusSuccess) << json;
  return map;
}

std::string Id(int n) {
  std::string id = std::to_string(n);
  return std::string(24 - id.size(), '0') + id;
}

std::vector<std::string> Ids(const std::vector<DocumentHandle>& documents) {
  std::vector<std::string> ids;
  for (const DocumentHandle& document : documents) ids.push_back(document->id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_.CreateTopic("events", 4);
    Comms::CheckInErrors::ClearAll();
  }
  void TearDown() override { Comms::CheckInErrors::ClearAll(); }

  KafkaOutputConfig Config(uint32_t timeout_seconds = 5) {
    KafkaOutputConfig config;
    config.hosts = {cluster_.Bootstraps()};
    config.topics.defaultTopic = std::make_shared<Comms::FormatString>();
    EXPECT_EQ(config.topics.defaultTopic->Parse("events"), kStatusSuccess);
    config.timeout = timeout_seconds;
    return config;
  }

  std::shared_ptr<KafkaClient> Client(const KafkaOutputConfig& config) {
    auto client = std::make_shared<KafkaClient>();
    EXPECT_EQ(client->session().Init(config), kStatusSuccess);
    return client;
  }

  // A document prepared at the intake as the pipeline does it.
  DocumentHandle Prepared(KafkaClient& client, int n, bool logs, std::string body = "") {
    auto document = std::make_shared<Comms::DataStreamDocument>();
    const std::string json = R"({"host":{"name":"h)" + std::to_string(n) + R"("}})";
    document->body = body.empty() ? json : std::move(body);
    document->id = Id(n);
    document->isLogs = logs;
    document->rejected = false;
    EXPECT_EQ(client.PrepareDocument(Doc(json), *document), kStatusSuccess);
    return document;
  }

  // Sends until the batch is empty, at most `attempts` calls.
  NimboStatus SendAll(KafkaClient& client, std::vector<DocumentHandle>& batch,
                      std::vector<DocumentHandle>& delivered, std::string& mark,
                      int attempts = 20) {
    NimboStatus status = kStatusSuccess;
    for (int i = 0; i < attempts && !batch.empty(); ++i) {
      std::vector<DocumentHandle> sent;
      status = client.Send(batch, sent, mark);
      delivered.insert(delivered.end(), sent.begin(), sent.end());
    }
    return status;
  }

  // Waits until the session finished `count` partition fetches and has
  // none queued.
  static bool FetchesReach(KafkaClient& client, uint64_t count) {
    for (int i = 0; i < 10000; ++i) {
      if (client.session().PartitionFetchesForTest() >= count &&
          client.session().PendingPartitionFetchesForTest() == 0) {
        return client.session().PartitionFetchesForTest() == count;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  tktest::MockKafkaCluster cluster_;
};

TEST_F(KafkaClientTest, DeliversABatchWithTopicKeyAndPartitionFromTheIntake) {
  auto client = Client(Config());
  // The first document of a topic goes before its partitions are known;
  // they are fetched beside the intake.
  std::vector<DocumentHandle> batch = {Prepared(*client, 1, true)};
  EXPECT_TRUE(batch.front()->brokerChoosesPartition);
  ASSERT_TRUE(FetchesReach(*client, 1));
  EXPECT_EQ(client->session().CachedPartitionsForTest("events"),
            (std::vector<int32_t>{0, 1, 2, 3}));
  for (int n = 2; n <= 20; ++n) {
    batch.push_back(Prepared(*client, n, n % 3 != 0));
    EXPECT_FALSE(batch.back()->brokerChoosesPartition);
    EXPECT_TRUE(batch.back()->kafkaPartition >= 0 && batch.back()->kafkaPartition < 4);
  }
  for (const DocumentHandle& document : batch) {
    EXPECT_EQ(document->kafkaTopic, "events");
    EXPECT_EQ(document->kafkaKey, Comms::Kafka::kDefaultKey);
  }

  const std::vector<DocumentHandle> original = batch;
  std::vector<DocumentHandle> sent;
  std::string mark = Id(0);
  ASSERT_EQ(client->Send(batch, sent, mark), kStatusSuccess);
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(sent, original);
  EXPECT_EQ(mark, Id(20));  // 20 is a logs document; 21 would not be

  EXPECT_EQ(client->Send(batch, sent, mark), kStatusInvalidParameter);  // empty batch
  batch = {original.front()};
  EXPECT_EQ(client->Send(batch, sent, mark), kStatusInvalidParameter);  // `sent` not empty
  EXPECT_EQ(batch.size(), 1u);
}

TEST_F(KafkaClientTest, PermanentFailuresAreDroppedButCountForTheMark) {
  tktest::LogCapture capture(kLogError);
  auto client = Client(Config());
  // Every produce request of the first batch is refused as an invalid topic.
  cluster_.FailProduceRequests(
      std::vector<rd_kafka_resp_err_t>(10, RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION));
  std::vector<DocumentHandle> batch;
  for (int n = 1; n <= 3; ++n) {
    batch.push_back(Prepared(*client, n, n != 3));
    batch.back()->kafkaPartition = 0;
  }
  std::vector<DocumentHandle> sent;
  std::string mark;
  ASSERT_EQ(client->Send(batch, sent, mark), kStatusSuccess);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(mark, Id(2));
  EXPECT_EQ(capture.Count(kLogError, "Dropping document with permanently invalid kafka topic"), 3u);

  // A record over the producer's size limit is dropped at once; the ones
  // after it keep their own record ids and are delivered.
  rd_kafka_mock_clear_request_errors(cluster_.get(), tktest::MockKafkaCluster::kProduceRequest);
  const std::string huge = "{\"x\":\"" + std::string(1200000, 'z') + "\"}";
  batch = {Prepared(*client, 4, false), Prepared(*client, 9, true, huge),
           Prepared(*client, 5, false)};
  ASSERT_EQ(SendAll(*client, batch, sent, mark), kStatusSuccess);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->id, Id(4));
  EXPECT_EQ(sent[1]->id, Id(5));
  EXPECT_EQ(mark, Id(9));
  EXPECT_EQ(capture.Count(kLogError, "size=1200008 bytes): " + Id(9)), 1u);
  // The body never reaches the log.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.text.find("zzzz"), std::string::npos);
}

TEST_F(KafkaClientTest, UnreachableBrokersFailTheBatchUntilTheyReturn) {
  auto client = Client(Config(1));
  client->session().SetMetadataTimeoutForTest(300);
  std::vector<DocumentHandle> batch;
  for (int n = 1; n <= 3; ++n) batch.push_back(Prepared(*client, n, true));
  const std::vector<DocumentHandle> original = batch;

  cluster_.SetAllBrokersDown(true);
  std::vector<DocumentHandle> sent;
  std::string mark;
  EXPECT_EQ(client->Send(batch, sent, mark), kStatusKafkaMessageDeliveryFailed);
  EXPECT_EQ(batch, original);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(mark.empty());
  // The producer's poll thread reports the brokers' transport failures
  // first and "all brokers down" once every broker it knows is down; on a
  // busy machine a broker learnt from the metadata may not have tried to
  // connect yet, so "all down" can be late or never come. Either report
  // marks the output unreachable; wait (on the producer's real time) for
  // the worse one, then accept what the producer said.
  (void)tktest::WaitFor(
      [&] { return client->session().ErrorStatus() == kStatusAllKafkaBrokersAreUnavailable; },
      {std::chrono::seconds(10), std::chrono::milliseconds(10)});
  const int32_t outage = client->session().ErrorStatus();
  EXPECT_TRUE(outage == kStatusAllKafkaBrokersAreUnavailable ||
              outage == kStatusOneOrMoreKafkaBrokersAreUnavailable)
      << outage;
  EXPECT_TRUE(Comms::CheckInErrors::Contains(kStatusUnableToConnectToOutputServer));
  int32_t status = 0;
  EXPECT_FALSE(client->IsAlive(status));
  EXPECT_NE(status, 0);

  cluster_.SetAllBrokersDown(false);
  tktest::LogCapture capture(kLogInfo);
  std::vector<DocumentHandle> delivered;
  EXPECT_EQ(SendAll(*client, batch, delivered, mark), kStatusSuccess);
  // Brokers come back one by one: the documents may arrive over several
  // calls, each exactly once.
  EXPECT_EQ(Ids(delivered), (std::vector<std::string>{Id(1), Id(2), Id(3)}));
  EXPECT_EQ(mark, Id(3));
  // The successful batch cleared the record and the check-in error (error
  // reports still queued from the outage may set them again later).
  EXPECT_GE(capture.Count(kLogInfo, "Clearing Kafka error: -28"), 1u);
  EXPECT_TRUE(client->IsAlive(status));
}

TEST_F(KafkaClientTest, WithoutAcknowledgementsUndeliveredDocumentsComeBack) {
  KafkaOutputConfig config = Config(1);
  config.requiredAcks = 0;
  auto client = Client(config);
  std::vector<DocumentHandle> batch;
  for (int n = 1; n <= 3; ++n) batch.push_back(Prepared(*client, n, true));
  cluster_.SetAllBrokersDown(true);
  std::vector<DocumentHandle> sent;
  std::string mark;
  EXPECT_EQ(client->Send(batch, sent, mark), kStatusSuccess);
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(KafkaClientTest, DocumentWithoutTopicGoesToTheDefaultTopic) {
  tktest::LogCapture capture(kLogError);
  auto client = Client(Config());
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->body = R"({"a":1})";
  document->id = Id(7);
  std::vector<DocumentHandle> batch = {document};
  std::vector<DocumentHandle> sent;
  std::string mark;
  ASSERT_EQ(SendAll(*client, batch, sent, mark), kStatusSuccess);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(capture.Count(kLogError,
                          "Encountered document with empty kafka topic, sending to fallback "
                          "topic : events"),
            1u);
}

// Partition lists as the test scripts them; nothing else is used. A closed
// gate holds every fetch until it opens.
class ScriptedProducer final : public Comms::Kafka::IKafkaProducer {
 public:
  void Send(const kafka::clients::producer::ProducerRecord&,
            kafka::clients::producer::DeliveryCallback) override {}
  kafka::Error Flush() override { return {}; }
  kafka::Error Flush(std::chrono::milliseconds) override { return {}; }
  kafka::Error Purge() override { return {}; }
  std::optional<std::vector<int32_t>> TopicPartitions(const std::string&) override {
    std::unique_lock<std::mutex> hold(lock_);
    ++fetches;
    opened_.wait(hold, [this] { return open_; });
    return partitions;
  }
  rd_kafka_t* RawHandle() override { return nullptr; }

  void SetGate(bool open) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = open;
    }
    opened_.notify_all();
  }

  // Set by the test while no fetch runs.
  std::optional<std::vector<int32_t>> partitions;
  std::atomic<int> fetches{0};

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = true;
};

TEST_F(KafkaClientTest, PartitionListsAreFetchedAgainOnlyWhenDue) {
  winemu::ScopedManualClock clock;
  tktest::LogCapture capture(kLogWarning);
  auto client = Client(Config());
  auto producer = std::make_shared<ScriptedProducer>();
  client->session().SetProducerForTest(producer);
  // Prepares a document and, when a fetch is expected, waits for it.
  uint64_t expected_fetches = 0;
  auto prepare = [&](int n, bool fetches) {
    DocumentHandle document = Prepared(*client, n, true);
    if (fetches) ++expected_fetches;
    EXPECT_TRUE(FetchesReach(*client, expected_fetches)) << n;
    EXPECT_EQ(producer->fetches.load(), static_cast<int>(expected_fetches)) << n;
    return document;
  };

  // No metadata: the broker chooses; no new fetch for 30 s.
  EXPECT_TRUE(prepare(1, true)->brokerChoosesPartition);
  EXPECT_TRUE(prepare(2, false)->brokerChoosesPartition);
  EXPECT_EQ(capture.Count(kLogWarning,
                          "Failed to retrieve partition info for kafka topic: events; "
                          "not fetching it again for 30000 ms"),
            1u);
  clock->Advance(29999);
  (void)prepare(3, false);

  // An empty list is kept for 30 s as well, a real one for 300 s.
  producer->partitions = std::vector<int32_t>{};
  clock->Advance(1);
  EXPECT_TRUE(prepare(4, true)->brokerChoosesPartition);
  EXPECT_EQ(capture.Count(kLogWarning, "returned zero partitions for topic: events"), 1u);
  producer->partitions = std::vector<int32_t>{5};
  clock->Advance(30000);
  // The document that finds the list due still goes with the cached one.
  EXPECT_TRUE(prepare(5, true)->brokerChoosesPartition);
  DocumentHandle placed = prepare(6, false);
  EXPECT_FALSE(placed->brokerChoosesPartition);
  EXPECT_EQ(placed->kafkaPartition, 5);
  clock->Advance(299999);
  (void)prepare(7, false);
  clock->Advance(1);
  // A due list keeps serving while it is fetched again.
  producer->partitions = std::vector<int32_t>{6};
  EXPECT_EQ(prepare(8, true)->kafkaPartition, 5);
  EXPECT_EQ(prepare(9, false)->kafkaPartition, 6);
}

// The intake is one lock for every feature's documents: a partition fetch
// that waits on the brokers holds none of it, so documents of other
// features (and of the same topic) pass while it waits.
TEST_F(KafkaClientTest, TheIntakeNeverWaitsForAPartitionFetch) {
  auto client = Client(Config());
  auto producer = std::make_shared<ScriptedProducer>();
  producer->partitions = std::vector<int32_t>{0, 1, 2, 3};
  producer->SetGate(false);
  client->session().SetProducerForTest(producer);
  auto log = std::make_shared<tktest::MemoryLog>();
  Comms::CommsContext context(log);
  context.client = client;

  auto send = [&](const char* dataset) {
    return std::async(std::launch::async, [&context, dataset] {
      Quorvel::QuorvelMap document =
          Doc(std::string(R"({"data_stream":{"type":"logs","dataset":")") + dataset +
              R"(","namespace":"default"}})");
      return Comms::SendDocument(context, document, 0);
    });
  };
  // The first feature's document starts the fetch, which the gate holds.
  std::future<NimboStatus> first = send("feature_one");
  const bool first_passed = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (int i = 0; i < 10000 && producer->fetches.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Another feature's document passes the intake while the fetch waits.
  std::future<NimboStatus> second = send("feature_two");
  const bool second_passed = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const size_t logged_meanwhile = log->RecordCount();
  const int fetches_meanwhile = producer->fetches.load();
  producer->SetGate(true);  // before anything waits for the sends
  EXPECT_TRUE(first_passed);
  EXPECT_TRUE(second_passed);
  EXPECT_EQ(first.get(), kStatusSuccess);
  EXPECT_EQ(second.get(), kStatusSuccess);
  EXPECT_EQ(logged_meanwhile, 2u);
  EXPECT_EQ(fetches_meanwhile, 1);

  ASSERT_TRUE(FetchesReach(*client, 1));
  EXPECT_EQ(client->session().CachedPartitionsForTest("events"),
            (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST_F(KafkaClientTest, TopicThatCannotBeResolvedFallsBack) {
  KafkaOutputConfig config = Config();
  ASSERT_EQ(config.topics.defaultTopic->Parse("logs-%{[data_stream.dataset]}"), kStatusSuccess);
  ASSERT_EQ(config.key.Parse("k-%{[host.name]}"), kStatusSuccess);
  auto client = Client(config);
  DocumentHandle document = Prepared(*client, 1, true);
  EXPECT_EQ(document->kafkaTopic, Comms::Kafka::kFallbackTopic);
  EXPECT_EQ(document->kafkaKey, "k-h1");
}

TEST_F(KafkaClientTest, ErrorRecordKeepsTheWorstBrokerState) {
  KafkaClient::KafkaClientSession session;
  int32_t status = 55;
  EXPECT_FALSE(session.IsAlive(status));  // no producer: status untouched
  EXPECT_EQ(status, 55);

  session.SetError(kafka::Error(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN));
  session.SetError(kafka::Error(RD_KAFKA_RESP_ERR__TRANSPORT));
  EXPECT_EQ(session.ErrorStatus(), kStatusAllKafkaBrokersAreUnavailable);
  session.SetError(kafka::Error(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN));
  EXPECT_EQ(Comms::CheckInErrors::Snapshot().size(), 1u);  // -273 once
  tktest::LogCapture capture;
  session.ClearError();
  EXPECT_EQ(
      capture.Count(kLogInfo, "Unsetting checkin error: Unable to connect to output server (-273)"),
      1u);
  EXPECT_EQ(session.ErrorStatus(), 0);
  EXPECT_TRUE(Comms::CheckInErrors::Snapshot().empty());

  session.SetError(kafka::Error(RD_KAFKA_RESP_ERR__TRANSPORT));
  EXPECT_EQ(session.ErrorStatus(), kStatusOneOrMoreKafkaBrokersAreUnavailable);
  session.ClearError();
  session.SetError(kafka::Error(RD_KAFKA_RESP_ERR__BAD_MSG));
  EXPECT_EQ(session.ErrorStatus(), kStatusKafkaEncounteredAnUnknownError);
  EXPECT_TRUE(Comms::CheckInErrors::Snapshot().empty());  // not a broker outage
}

TEST_F(KafkaClientTest, PropertiesFollowTheSettingsAndMaskSecrets) {
  struct Case {
    const char* name;
    Comms::Kafka::AuthType auth;
    Comms::Kafka::CompressionType compression;
    uint32_t level;
    const char* protocol;
    const char* codec;  // null: not set
    const char* codecLevel;
    bool sasl;
  };
  using namespace Comms::Kafka;
  const Case cases[] = {
      {"plain gzip", kAuthNone, kCompressionGzip, 4, "plaintext", "gzip", "4", false},
      {"lz4 level 0", kAuthNone, kCompressionLz4, 0, "plaintext", "none", "0", false},
      {"none keeps level 0", kAuthNone, kCompressionNone, 6, "plaintext", "none", "0", false},
      {"snappy", kAuthNone, kCompressionSnappy, 4, "plaintext", "snappy", "4", false},
      {"unknown codec", kAuthNone, static_cast<CompressionType>(9), 4, "plaintext", nullptr,
       nullptr, false},
      {"tls", kAuthSsl, kCompressionGzip, 4, "ssl", "gzip", "4", false},
      {"sasl over tls", kAuthSslUserPass, kCompressionGzip, 4, "sasl_ssl", "gzip", "4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tktest::LogCapture capture(kLogInfo);
    KafkaOutputConfig config = Config();
    config.authType = c.auth;
    config.compression = c.compression;
    config.compressionLevel = c.level;
    config.username = "svc";
    config.password = "pw-Secr3t";
    config.saslMechanism = kSaslScramSha512;
    config.tls.keyPassphrase = "kp-Secr3t";
    KafkaClient::KafkaClientSession session;
    const kafka::Properties properties = session.BuildProperties(config);
    EXPECT_EQ(properties.getProperty("security.protocol"), c.protocol);
    EXPECT_EQ(properties.getProperty("compression.codec"),
              c.codec ? std::optional<std::string>(c.codec) : std::nullopt);
    EXPECT_EQ(properties.getProperty("compression.level"),
              c.codecLevel ? std::optional<std::string>(c.codecLevel) : std::nullopt);
    EXPECT_EQ(properties.getProperty("sasl.password").has_value(), c.sasl);
    EXPECT_EQ(properties.getProperty("ssl.key.password").has_value(), c.auth == kAuthSsl || c.sasl);
    if (c.sasl) {
      EXPECT_EQ(properties.getProperty("sasl.mechanism"), "SCRAM-SHA-512");
    }
    EXPECT_EQ(properties.getProperty("delivery.timeout.ms"), "5000");
    EXPECT_EQ(properties.getProperty("request.timeout.ms"), "10000");
    ASSERT_EQ(capture.Count(kLogInfo, "kafka config: "), 1u);
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.text.find("Secr3t"), std::string::npos) << line.text;
    }
    if (c.sasl) {
      EXPECT_EQ(capture.Count(kLogInfo, "sasl.password=*"), 1u);
    }
  }

  // librdkafka takes every codec with the level the policy allows.
  for (CompressionType codec : {kCompressionGzip, kCompressionLz4, kCompressionSnappy}) {
    KafkaOutputConfig config = Config();
    config.compression = codec;
    KafkaClient client;
    EXPECT_EQ(client.session().Init(config), kStatusSuccess) << codec;
  }
  // A security type the producer does not offer never becomes plain text.
  KafkaOutputConfig kerberos = Config();
  kerberos.authType = kAuthKerberos;
  KafkaClient refused;
  EXPECT_EQ(refused.session().Init(kerberos), kStatusInvalidCommsClient);
}

TEST_F(KafkaClientTest, TheFactoryBuildsTheKafkaClient) {
  Comms::CommsContext context(std::make_shared<tktest::MemoryLog>());
  Comms::InstallClientCreators(context);
  PolicyComms::CommsSettings settings;
  settings.outputType = PolicyComms::kOutputKafka;
  settings.kafka.topic = std::make_shared<PolicyComms::KafkaFormatString>();
  settings.kafka.topic->text = "events";
  std::shared_ptr<Comms::ClientIface> client;
  EXPECT_EQ(Comms::CreateClient(context, &settings, client), kStatusInvalidConfiguration);
  settings.kafka.hosts = {cluster_.Bootstraps()};
  ASSERT_EQ(Comms::CreateClient(context, &settings, client), kStatusSuccess);
  EXPECT_EQ(client->Name(), "Kafka");
  EXPECT_EQ(client->OutputType(), Comms::kClientKafka);
  uint32_t http = 77;
  EXPECT_TRUE(client->IsAlive(http));
  EXPECT_EQ(http, 0u);
}

}  // namespace
