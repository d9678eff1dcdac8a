#include "comms/outputs/pipewell_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "testing/clock_pump.h"
#include "testing/pipewell_peer.h"
#include "testing/socks5_script_peer.h"
#include "testing/test_certificates.h"
#include "winemu/base/clock.h"

namespace {

using tktest::PipewellAnswer;
using tktest::PipewellPeer;

constexpr const char* kIndex = "logs-endpoint.events.process-default";

Comms::DocumentHandle Doc(const std::string& id, std::string body = R"({"message":"event"})",
                          bool logs = true, const std::string& index = kIndex) {
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->id = id;
  document->index = index;
  document->body = std::move(body);
  document->rejected = false;
  document->isLogs = logs;
  return document;
}

PipewellAnswer Acks(std::vector<uint32_t> acks,
                    PipewellAnswer::Cut cut = PipewellAnswer::Cut::kPerFrame) {
  PipewellAnswer answer;
  answer.acks = std::move(acks);
  answer.cut = cut;
  return answer;
}

std::vector<Comms::DocumentHandle> Docs(size_t count) {
  std::vector<Comms::DocumentHandle> batch;
  for (size_t i = 0; i < count; ++i) batch.push_back(Doc("id-" + std::to_string(10 + i)));
  return batch;
}

PolicyComms::PipewellConfig Config(std::vector<std::string> hosts) {
  PolicyComms::PipewellConfig config;
  config.hosts = std::move(hosts);
  config.bulkMaxSize = 2048;
  config.compressionLevel = 3;
  return config;
}

TEST(PipewellPayloadTest, AppendsTheMetadataObjectToTheBody) {
  // A 7-byte body with one member and a 6-character index: 6 + 26 + 6 + 4.
  EXPECT_EQ(Comms::PipewellPayload(*Doc("a", R"({"a":1})", true, "abcdef")),
            R"({"a":1,"@metadata": { "index": "abcdef"} })");
  EXPECT_EQ(Comms::PipewellPayload(*Doc("a", R"({"a":1})", true, "abcdef")).size(), 42u);
  // The index is escaped as a JSON string body.
  EXPECT_EQ(Comms::PipewellPayload(*Doc("a", R"({"a":1})", true, "x\"y\n")),
            R"({"a":1,"@metadata": { "index": "x\"y\n"} })");
  // An empty object takes the metadata as its only member.
  EXPECT_EQ(Comms::PipewellPayload(*Doc("a", "{}", true, "i")),
            R"({"@metadata": { "index": "i"} })");
}

class PipewellClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.ok()) << peer_.error(); }

  std::shared_ptr<Comms::ClientIface> Client(PolicyComms::PipewellConfig config) {
    return Comms::PipewellClient::Create(config);
  }

  PipewellPeer peer_;
};

TEST_F(PipewellClientTest, SendsOneWindowOfCompressedDataFrames) {
  auto client = Client(Config({peer_.Address()}));
  ASSERT_TRUE(client);
  auto batch = Docs(3);
  std::vector<Comms::DocumentHandle> sent;
  std::string last;
  ASSERT_EQ(client->Send(batch, sent, last), kStatusSuccess);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(last, "id-12");

  const auto windows = peer_.Windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].count, 3u);
  EXPECT_TRUE(windows[0].well_framed);
  ASSERT_EQ(windows[0].documents.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(windows[0].documents[i].sequence, i + 1);
    EXPECT_EQ(windows[0].documents[i].payload, Comms::PipewellPayload(*sent[i]));
  }

  // The connection is kept for the next window, whose numbers restart at 1.
  batch = Docs(2);
  sent.clear();
  ASSERT_EQ(client->Send(batch, sent, last), kStatusSuccess);
  EXPECT_EQ(peer_.ConnectionCount(), 1u);
  EXPECT_EQ(peer_.Windows().at(1).documents.at(0).sequence, 1u);
}

TEST_F(PipewellClientTest, AcknowledgementsDecideTheOutcome) {
  struct Case {
    const char* name;
    PipewellAnswer answer;
    NimboStatus status;
  };
  PipewellAnswer many_low;
  many_low.acks.assign(120, 1);
  PipewellAnswer raw_bad_type;
  raw_bad_type.use_raw = true;
  raw_bad_type.raw = std::string("2B\0\0\0\3", 6);
  PipewellAnswer raw_short;
  raw_short.use_raw = true;
  raw_short.raw = std::string("2A\0\0\0", 5);
  raw_short.close_after = true;
  PipewellAnswer closed;
  closed.use_raw = true;
  closed.close_after = true;
  const Case cases[] = {
      {"partial then complete", Acks({1, 3}), kStatusSuccess},
      {"split frames", Acks({2, 3}, PipewellAnswer::Cut::kSplitFrames), kStatusSuccess},
      {"coalesced frames", Acks({1, 2, 3}, PipewellAnswer::Cut::kCoalesced), kStatusSuccess},
      {"beyond the window", Acks({4}), kStatusSendFailure},
      {"never complete", many_low, kStatusSendFailure},
      {"another frame type", raw_bad_type, kStatusInvalidVersion},
      {"cut short", raw_short, kStatusCouldNotCreateAValidResponse},
      {"closed unanswered", closed, kStatusUnableToConnectToOutputServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipewellPeer peer;
    ASSERT_TRUE(peer.ok());
    peer.QueueAnswer(c.answer);
    auto client = Client(Config({peer.Address(), peer.IpAddress()}));
    auto batch = Docs(3);
    std::vector<Comms::DocumentHandle> sent;
    std::string last;
    EXPECT_EQ(client->Send(batch, sent, last), c.status);
    if (c.status == kStatusSuccess) {
      EXPECT_EQ(sent.size(), 3u);
      EXPECT_EQ(client->CurrentHost(), 0u);
    } else {
      // Everything stays for the next call, which goes to the next host.
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(batch.size(), 3u);
      EXPECT_TRUE(last.empty());
      EXPECT_EQ(client->CurrentHost(), 1u);
    }
  }
}

TEST_F(PipewellClientTest, RefusesBeforeWritingAnything) {
  auto config = Config({peer_.Address()});
  config.compressionLevel = 10;
  auto client = Client(config);
  auto batch = Docs(2);
  std::vector<Comms::DocumentHandle> sent;
  std::string last;
  EXPECT_EQ(client->Send(batch, sent, last), kStatusInvalidParameter);

  auto good = Client(Config({peer_.Address()}));
  std::vector<Comms::DocumentHandle> empty;
  EXPECT_EQ(good->Send(empty, sent, last), kStatusInvalidParameter);
  std::vector<Comms::DocumentHandle> not_empty = Docs(1);
  EXPECT_EQ(good->Send(batch, not_empty, last), kStatusInvalidParameter);
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(peer_.ConnectionCount(), 0u);
}

TEST_F(PipewellClientTest, WindowHoldsAtMostBulkMaxSizeDocuments) {
  auto config = Config({peer_.Address()});
  config.bulkMaxSize = 2;
  auto client = Client(config);
  EXPECT_EQ(client->BulkMaxSize(), 2u);
  auto batch = Docs(5);
  std::vector<Comms::DocumentHandle> sent;
  std::string last;
  ASSERT_EQ(client->Send(batch, sent, last), kStatusSuccess);
  EXPECT_EQ(peer_.Windows().at(0).count, 2u);
  EXPECT_EQ(sent.size(), 2u);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0]->id, "id-12");
}

TEST_F(PipewellClientTest, ProgressMarkCountsOnlyStoredDocuments) {
  auto client = Client(Config({peer_.Address()}));
  std::vector<Comms::DocumentHandle> batch = {Doc("id-5"), Doc("id-9", "{}", false), Doc("id-7")};
  std::vector<Comms::DocumentHandle> sent;
  std::string last = "id-6";
  ASSERT_EQ(client->Send(batch, sent, last), kStatusSuccess);
  EXPECT_EQ(last, "id-7");
}

TEST_F(PipewellClientTest, ProbeSendsAnEmptyWindowAndMovesOnAfterTimeouts) {
  tktest::UnansweredPort unanswered;
  ASSERT_TRUE(unanswered.ok());
  auto client = Client(Config({"127.0.0.1:" + std::to_string(unanswered.port()), peer_.Address()}));
  tktest::LogCapture log(kLogDebug);
  {
    winemu::ScopedManualClock clock;
    tktest::ClockPump pump(clock.clock(), 200);
    int32_t status = 0;
    EXPECT_FALSE(client->IsAlive(status));
    EXPECT_EQ(status, kStatusTimeoutOccurred);
  }
  // The four attempts of the ladder, then the next host.
  EXPECT_EQ(log.Count(kLogError, "connection timed out."), 4u);
  EXPECT_EQ(client->CurrentHost(), 1u);
  uint32_t http = 7;
  EXPECT_TRUE(client->IsAlive(http));
  EXPECT_EQ(http, 0u);
  ASSERT_TRUE(peer_.WaitForConnections(1));
  for (int i = 0; i < 1000 && peer_.ProbeCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(peer_.ProbeCount(), 1u);
}

TEST_F(PipewellClientTest, SilentServerTimesOutOnTheClock) {
  PipewellAnswer silent;
  silent.silent = true;
  peer_.QueueAnswer(silent);
  auto client = Client(Config({peer_.Address()}));
  auto batch = Docs(1);
  std::vector<Comms::DocumentHandle> sent;
  std::string last;
  winemu::ScopedManualClock clock;
  tktest::ClockPump pump(clock.clock(), 200);
  EXPECT_EQ(client->Send(batch, sent, last), kStatusTimeoutOccurred);
  EXPECT_EQ(batch.size(), 1u);
}

TEST(PipewellClientTlsTest, DeliversOverTls) {
  PipewellPeer::Options options;
  options.tls = true;
  PipewellPeer peer(options);
  ASSERT_TRUE(peer.ok()) << peer.error();
  auto config = Config({peer.Address()});
  config.tls.enabled = true;
  ASSERT_EQ(TlsConfig::AppendConfiguredCaCertificate(config.tls,
                                                     tktest::TestCertificates::Get().ca.cert_pem),
            kStatusSuccess);
  auto client = Comms::PipewellClient::Create(config);
  auto batch = Docs(4);
  std::vector<Comms::DocumentHandle> sent;
  std::string last;
  ASSERT_EQ(client->Send(batch, sent, last), kStatusSuccess);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(peer.Windows().at(0).count, 4u);
  EXPECT_EQ(peer.Connections().at(0).server_name, "localhost");
}

TEST(PipewellClientCreateTest, NeedsHosts) {
  PolicyComms::CommsSettings settings;
  std::shared_ptr<Comms::ClientIface> out;
  EXPECT_EQ(Comms::CreatePipewellClient(settings, out), kStatusInvalidConfiguration);
  EXPECT_FALSE(out);
  settings.pipewell.hosts = {"localhost:5044"};
  ASSERT_EQ(Comms::CreatePipewellClient(settings, out), kStatusSuccess);
  EXPECT_EQ(out->Name(), "Pipewell");
  EXPECT_EQ(out->OutputType(), Comms::kClientPipewell);
  EXPECT_EQ(out->HostCount(), 1u);
}

}  // namespace
