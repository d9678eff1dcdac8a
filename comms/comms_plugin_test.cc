#include "comms/comms_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/document_log/document_log_replay.h"
#include "comms/intake/send_document.h"
#include "comms/outputs/file_client.h"
#include "comms/outputs/lodestack_client.h"
#include "policy/apply/policy_response.h"
#include "testing/clock_pump.h"
#include "testing/document_store_peer.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using tktest::MemoryLog;
using tktest::ScriptedClient;

std::shared_ptr<ScriptedClient>& LastCreated() {
  static std::shared_ptr<ScriptedClient> client;
  return client;
}

NimboStatus CreateScripted(const PolicyComms::CommsSettings&,
                           std::shared_ptr<Comms::ClientIface>& out) {
  LastCreated() = std::make_shared<ScriptedClient>();
  out = LastCreated();
  return kStatusSuccess;
}

std::string ActionMessage(const Quorvel::QuorvelMap& response) {
  Quorvel::QuorvelMap action;
  std::string message;
  if (response.GetMapAt("actions", 0, action) == kStatusSuccess) {
    (void)action.GetString("message", message);
  }
  return message;
}

// Configures `context` with `settings`, starts the pipeline and hands in
// one alert on each road (a logs and a metrics document).
void StartAndSendTwoAlerts(Comms::CommsContext& context, PolicyComms::CommsSettings& settings) {
  settings.queue.minEvents = 1;
  // Replay every second: an alert's wake that comes before its document is
  // on disk would otherwise wait out the 30-second default period.
  settings.lodestack.sendDelay = 1;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Comms::Configure(context, &settings, response), kStatusSuccess);
  ASSERT_EQ(Comms::Start(context, false), kStatusSuccess);
  for (const char* type : {"logs", "metrics"}) {
    Quorvel::QuorvelMap map;
    tktest::MakeDocument(map, type, "endpoint.events.process", "alert");
    ASSERT_EQ(Comms::SendDocument(context, map, 0), kStatusSuccess);
  }
}

class CommsPluginTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  Comms::CommsContext context_{log_};
};

TEST_F(CommsPluginTest, ConfigurationReportsTheClientOutcome) {
  struct Case {
    const char* name;
    uint32_t type;
    bool withCreator;
    bool hosts;
    bool storeFull;
    bool clientExpected;
    const char* message;
    const char* status;
  };
  const Case cases[] = {
      {"file", 3, true, false, false, true, Comms::kConfigureSuccessText, "success"},
      {"file client absent", 3, false, false, false, false, Comms::kNoValidOutputText, "failure"},
      {"kafka without brokers", 4, true, false, false, false, Comms::kNoValidOutputText, "failure"},
      {"kafka", 4, true, true, false, true, Comms::kConfigureSuccessText, "success"},
      {"unknown type", 9, true, true, false, false, Comms::kNoValidOutputText, "failure"},
      {"store full", 3, true, false, true, true, Comms::kStorageFullText, "failure"},
  };
  for (const Case& c : cases) {
    Comms::CommsContext context(log_);
    log_->overLimit = c.storeFull;
    PolicyComms::CommsSettings settings;
    settings.outputType = c.type;
    if (c.hosts) settings.kafka.hosts = {"127.0.0.1:9092"};
    if (c.withCreator)
      Comms::SetClientCreator(context, static_cast<int32_t>(c.type), &CreateScripted);
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Comms::Configure(context, &settings, response), kStatusSuccess);
    EXPECT_EQ(context.client != nullptr, c.clientExpected) << c.name;
    EXPECT_EQ(ActionMessage(response), c.message) << c.name;
    EXPECT_EQ(Response::GetActionStatus(response, Response::kConfigureOutput), c.status) << c.name;
    EXPECT_EQ(context.storageFull.load(), c.storeFull) << c.name;
  }
}

TEST_F(CommsPluginTest, ConfigurationResizesTheQueueAndClampsBursts) {
  Comms::SetClientCreator(context_, Comms::kClientFile, &CreateScripted);
  for (int i = 0; i < 1200; ++i) {
    ASSERT_TRUE(context_.memoryQueue.TryPush(std::make_shared<Comms::DataStreamDocument>()));
  }
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientFile;
  settings.queue.events = 1000;
  settings.alertRate.maxBurstPerEventCode = 255;
  settings.alertRate.maxBurstPerRuleId = 0;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Comms::Configure(context_, &settings, response), kStatusSuccess);
  EXPECT_EQ(context_.memoryQueue.MaxSize(), 1000u);
  EXPECT_EQ(context_.memoryQueue.Size(), 1200u);
  EXPECT_FALSE(context_.memoryQueue.TryPush(std::make_shared<Comms::DataStreamDocument>()));
  EXPECT_EQ(context_.maxPerCode, 254);
  EXPECT_EQ(context_.maxPerRule, 1);
  EXPECT_EQ(context_.replayWaitMs, 30u);

  settings.outputType = Comms::kClientLodestack;
  settings.lodestack.hosts = {"https://store:9200"};
  settings.lodestack.sendDelay = 5;
  context_.backoffUntilTick = 12345;
  ASSERT_EQ(Comms::Configure(context_, &settings, response), kStatusSuccess);
  EXPECT_EQ(context_.replayWaitMs, 5000u);
  EXPECT_EQ(context_.client, nullptr);              // no document-store client installed
  EXPECT_EQ(context_.backoffUntilTick.load(), 0u);  // new hosts cancel the back-off
}

// The three threads run end to end: a logged event and a metrics document
// reach the output, and the stop leaves nothing running.
TEST_F(CommsPluginTest, StartedPipelineDeliversAndStops) {
  Comms::SetClientCreator(context_, Comms::kClientFile, &CreateScripted);
  context_.flushMinEvents = 1;
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientFile;
  ASSERT_NO_FATAL_FAILURE(StartAndSendTwoAlerts(context_, settings));
  (void)tktest::WaitFor([&] { return context_.documentsSent.load() >= 2; },
                        std::chrono::seconds(20));
  EXPECT_EQ(context_.documentsSent.load(), 2u);
  Comms::Stop(context_);
  EXPECT_EQ(context_.bulkConsumerThread.GetState(), ThreadState::kCreated);
  EXPECT_EQ(context_.replayThread.GetState(), ThreadState::kCreated);
  EXPECT_EQ(context_.limitTask.load(), 0u) << "the limit check is still scheduled";
  EXPECT_EQ(context_.client, nullptr);
}

// The store fills while the pipeline runs: the limit check notices it on
// its minute of the clock, and not before, and asks for the policy again.
TEST_F(CommsPluginTest, TheLimitCheckNoticesAFullStoreOnItsMinute) {
  winemu::ScopedManualClock clock;
  static std::atomic<int> reapplied{0};
  reapplied = 0;
  context_.reapplyPolicy = [] {
    ++reapplied;
    return kStatusSuccess;
  };
  Comms::SetClientCreator(context_, Comms::kClientFile, &CreateScripted);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientFile;
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Comms::Configure(context_, &settings, response), kStatusSuccess);
  const uint64_t started = clock->TickCount64();
  ASSERT_EQ(Comms::Start(context_, false), kStatusSuccess);
  log_->overLimit = true;
  ASSERT_TRUE(tktest::WaitForClockWaiter(started + 60000));
  clock->Advance(59999);
  EXPECT_EQ(reapplied.load(), 0) << "checked before its minute";
  clock->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([] { return reapplied.load() == 1; }));
  Comms::Stop(context_);
  EXPECT_EQ(context_.limitTask.load(), 0u);
}

// With nothing to replay the replay consumer sleeps with no time limit. A
// document logged after a long rest goes at the turn the period would have
// given it had the consumer kept waking every period (not a whole period
// after the document); an alert goes at once.
TEST_F(CommsPluginTest, TheReplayRestsUntilADocumentAndThenKeepsItsPeriodsTurn) {
  winemu::ScopedManualClock clock;
  constexpr uint64_t kPeriod = 30;
  {
    Mutex::SrwLockGuard hold(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    context_.replayWaitMs = kPeriod;
  }
  const auto resting = [this] {
    Mutex::SrwLockGuard hold(context_.sendSignal.lock, Mutex::SrwMode::kExclusive);
    return context_.replayIdle;
  };
  const uint64_t started = clock->TickCount64();
  ASSERT_EQ(context_.replayThread.Start(&Comms::ReplayMain, &context_), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor(resting));
  const uint32_t replay = context_.replayThread.GetId();
  const auto replay_waits = [replay] {
    std::vector<uint64_t> deadlines;
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.thread_id == replay) deadlines.push_back(waiter.deadline_ms);
    }
    return deadlines;
  };
  ASSERT_TRUE(tktest::WaitFor([&] { return replay_waits() == std::vector<uint64_t>{UINT64_MAX}; }))
      << "the rest has a time limit";

  // An hour and 7 ms later: 23 ms before the turn of a period.
  clock->Advance(3600000 + 7);
  const uint64_t turn = started + (3600007 / kPeriod + 1) * kPeriod;
  Quorvel::QuorvelMap event;
  tktest::MakeDocument(event, "logs", "endpoint.events.process");
  ASSERT_EQ(Comms::SendDocument(context_, event, 0), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&] { return replay_waits() == std::vector<uint64_t>{turn}; }))
      << "not waiting for the period's turn";
  clock->Advance(turn - 1 - clock->TickCount64());
  EXPECT_EQ(context_.memoryQueue.Size(), 0u) << "replayed before the period's turn";
  clock->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([this] { return context_.memoryQueue.Size() == 1; }));
  ASSERT_TRUE(tktest::WaitFor(resting)) << "no rest after the document went";

  Quorvel::QuorvelMap alert;
  tktest::MakeDocument(alert, "logs", "endpoint.events.process", "alert");
  ASSERT_EQ(Comms::SendDocument(context_, alert, 0), kStatusSuccess);
  EXPECT_TRUE(tktest::WaitFor([this] { return context_.memoryQueue.Size() == 2; }))
      << "the alert waited";
  Comms::Stop(context_);
  EXPECT_EQ(context_.replayThread.GetState(), ThreadState::kCreated);
}

class CommsPluginOutputsTest : public tktest::SandboxFixture {
 protected:
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
  Comms::CommsContext context_{log_};
};

// The built-in creators give the real clients, and a policy that selects
// the file output keeps the documents already written to it.
TEST_F(CommsPluginOutputsTest, InstalledCreatorsBuildRealClientsAndKeepTheOutputFile) {
  Comms::InstallClientCreators(context_);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientLodestack;
  settings.lodestack.hosts = {"http://127.0.0.1:9"};
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Comms::Configure(context_, &settings, response), kStatusSuccess);
  EXPECT_NE(dynamic_cast<Comms::LodestackClient*>(context_.client.get()), nullptr);

  WriteLinuxFile("output.ndjson", "{\"delivered\":1}\n");
  settings.outputType = Comms::kClientFile;
  settings.filePath = u"C:\\output.ndjson";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Comms::Configure(context_, &settings, response), kStatusSuccess);
    auto* file = dynamic_cast<Comms::FileClient*>(context_.client.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), settings.filePath);
    EXPECT_EQ(ReadLinuxFile("output.ndjson"), "{\"delivered\":1}\n");
  }
}

// A local run has its file output before any policy (no record) and for a
// record without an output; without the local output there is none.
TEST_F(CommsPluginOutputsTest, LocalRunOutputStandsInForAMissingOutput) {
  Comms::InstallClientCreators(context_);
  Quorvel::QuorvelMap response;
  PolicyComms::SetLocalRunOutput(u"C:\\local.ndjson");
  const PolicyComms::CommsSettings none;
  const PolicyComms::CommsSettings* records[] = {nullptr, &none};
  for (const PolicyComms::CommsSettings* settings : records) {
    ASSERT_EQ(Comms::Configure(context_, settings, response), kStatusSuccess);
    auto* file = dynamic_cast<Comms::FileClient*>(context_.client.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), u"C:\\local.ndjson");
  }
  PolicyComms::SetLocalRunOutput(WString());
  ASSERT_EQ(Comms::Configure(context_, &none, response), kStatusSuccess);
  EXPECT_EQ(context_.client, nullptr);
}

// The pipeline's threads deliver to the document store over its bulk API.
TEST_F(CommsPluginOutputsTest, StartedPipelineDeliversToTheDocumentStore) {
  tktest::DocumentStorePeer::Options options;
  options.tagline = Comms::LodestackClient::kDefaultTagline;
  tktest::DocumentStorePeer store(options);
  ASSERT_TRUE(store.ok()) << store.error();
  Comms::InstallClientCreators(context_);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientLodestack;
  settings.lodestack.hosts = {store.BaseUrl()};
  ASSERT_NO_FATAL_FAILURE(StartAndSendTwoAlerts(context_, settings));
  (void)tktest::WaitFor([&] { return store.CreatedCount() >= 2; }, std::chrono::seconds(20));
  Comms::Stop(context_);
  const auto created = store.Created();
  ASSERT_EQ(created.size(), 2u);
  std::vector<std::string> indexes = {created[0].index, created[1].index};
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<std::string>{"logs-endpoint.events.process-default",
                                               "metrics-endpoint.events.process-default"}));
  EXPECT_EQ(log_->LastId(), context_.lastLoggedId);
}

}  // namespace
