#include "comms/intake/bulk_consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_plugin.h"
#include "comms/comms_test_util.h"
#include "comms/document_log/document_log_replay.h"
#include "comms/intake/checkin_errors.h"
#include "comms/intake/send_document.h"
#include "core/logging/log_capture_test_util.h"
#include "core/stop_sequence.h"
#include "testing/clock_pump.h"
#include "winemu/base/clock.h"
#include "winemu/base/format.h"

namespace {

using tktest::Fate;
using tktest::LogCapture;
using tktest::MakeDocument;
using tktest::MemoryLog;
using tktest::ScriptedClient;

class BulkConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override { Comms::CheckInErrors::ClearAll(); }

  std::unique_ptr<Comms::CommsContext> NewContext() {
    auto context = std::make_unique<Comms::CommsContext>(log_);
    context->flushMinEvents = 1;
    return context;
  }
  std::string Log(Comms::CommsContext& context, const char* type = "logs",
                  const char* kind = "event") {
    Quorvel::QuorvelMap map;
    MakeDocument(map, type, "endpoint.events.process", kind);
    EXPECT_EQ(Comms::SendDocument(context, map, 0), kStatusSuccess);
    return context.lastLoggedId;
  }
  // The replay consumer's work for one wake-up, on the test's thread.
  void Replay(Comms::CommsContext& context, Comms::ReplayState& state) {
    state.targetId = context.lastLoggedId;
    state.targetReached = false;
    Comms::ReplayTowardsTarget(context, state);
  }

  winemu::ScopedManualClock clock_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

TEST_F(BulkConsumerTest, BackoffDoublesUpToTheMaximumAndASuccessResetsIt) {
  auto context = NewContext();
  const uint64_t expected[] = {1757,   3515,   7031,   14062,   28125,   56250,   112500,
                               225000, 450000, 900000, 1800000, 3600000, 3600000, 3600000};
  for (uint64_t delay : expected) {
    Comms::StartBackoff(*context, nullptr, "unknown error");
    EXPECT_EQ(context->backoffUntilTick - winemu::GetTickCount64(), delay);
  }
  EXPECT_EQ(context->backoffFailures.load(), 13u);
  Comms::ClearBackoff(*context);
  Comms::StartBackoff(*context, nullptr, "unknown error");
  EXPECT_EQ(context->backoffUntilTick - winemu::GetTickCount64(), 1757u);
}

TEST_F(BulkConsumerTest, FailedCheckNamesTheWorstAnswerAndHonoursTheBackoff) {
  struct Case {
    std::vector<uint32_t> answers;
    const char* reason;
  };
  const Case cases[] = {{{401}, "401 unauthorized"},
                        {{429, 401}, "401 unauthorized"},
                        {{429, 500}, "429 too many requests"},
                        {{503}, "unknown error"}};
  for (const Case& c : cases) {
    auto context = NewContext();
    ScriptedClient client;
    client.hostAnswers = c.answers;
    LogCapture capture;
    EXPECT_FALSE(Comms::CheckConnection(*context, &client));
    EXPECT_EQ(capture.Count(kLogWarning, std::string("due to ") + c.reason), 1u) << c.reason;
    EXPECT_EQ(client.aliveChecks, static_cast<int>(c.answers.size()));
    // Backed off: no further question to the output.
    EXPECT_FALSE(Comms::CheckConnection(*context, &client));
    EXPECT_EQ(client.aliveChecks, static_cast<int>(c.answers.size()));
  }
}

TEST_F(BulkConsumerTest, LongOutageRaisesTheCheckInErrorOnce) {
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  client->alive = false;
  tktest::InstallClient(*context, client);
  Comms::BulkConsumer consumer(*context);
  tktest::ClockPump pump(clock_.clock(), 200);
  for (int pass = 0; pass < 8; ++pass) {
    Comms::ClearBackoff(*context);
    consumer.RunPass();
  }
  const auto errors = Comms::CheckInErrors::Snapshot();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, -273);
  client->alive = true;
  Comms::ClearBackoff(*context);
  consumer.RunPass();
  EXPECT_TRUE(Comms::CheckInErrors::Snapshot().empty());
}

// Behind another feature's error the outage is listed once, and the change
// of the list is logged as every writer's is.
TEST_F(BulkConsumerTest, OutageBehindAnotherErrorIsListedOnceAndLogged) {
  ASSERT_TRUE(Comms::CheckInErrors::AddIfAbsent(kStatusNotConnected, "Not connected"));
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  client->alive = false;
  tktest::InstallClient(*context, client);
  Comms::BulkConsumer consumer(*context);
  tktest::ClockPump pump(clock_.clock(), 200);
  LogCapture capture;
  for (int pass = 0; pass < 40; ++pass) {
    Comms::ClearBackoff(*context);
    consumer.RunPass();
  }
  const auto errors = Comms::CheckInErrors::Snapshot();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, kStatusNotConnected);
  EXPECT_EQ(errors[1].code, -273);
  EXPECT_EQ(capture.Count(kLogError, "Agent checkin errors updated: "), 1u);
  EXPECT_EQ(capture.Count(kLogError, "  -273 Unable to connect to output server"), 1u);
}

// The lines a console would show (warnings and worse, outside a console
// quiet scope), as a console sink sees them.
std::mutex g_console_lock;
std::vector<std::string> g_console;
void ConsoleView(unsigned level, const char* /*unit*/, unsigned /*line*/, const char* format,
                 va_list args) {
  if (level > kLogWarning || format == nullptr || Logging::IsConsoleQuiet()) return;
  std::lock_guard<std::mutex> hold(g_console_lock);
  g_console.push_back(winemu::FormatV(format, args));
}

// An output that goes down is one console warning however it fails (a
// send, then every check, the check-in error after a while); the lines
// keep their levels in the diagnostic log. Its return is one notice.
TEST_F(BulkConsumerTest, AnOutageIsOneConsoleWarning) {
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  tktest::InstallClient(*context, client);
  Comms::BulkConsumer consumer(*context);
  tktest::ClockPump pump(clock_.clock(), 200);
  LogCapture capture;
  {
    std::lock_guard<std::mutex> hold(g_console_lock);
    g_console.clear();
  }
  for (unsigned level = 0; level <= kLogWarning; ++level) Logging::AddSink(level, &ConsoleView);
  consumer.RunPass();  // the check succeeds
  client->failSends = true;
  (void)Log(*context);
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  Replay(*context, state);
  consumer.RunPass();
  ASSERT_EQ(client->sendCalls, 1);
  client->alive = false;
  for (int pass = 0; pass < 40; ++pass) {
    Comms::ClearBackoff(*context);
    consumer.RunPass();
  }
  ASSERT_EQ(Comms::CheckInErrors::Snapshot().size(), 1u);
  client->alive = true;
  client->failSends = false;
  Comms::ClearBackoff(*context);
  consumer.RunPass();
  (void)Logging::RemoveSink(&ConsoleView, 0);
  std::vector<std::string> console;
  {
    std::lock_guard<std::mutex> hold(g_console_lock);
    console = g_console;
  }
  ASSERT_EQ(console.size(), 1u) << ::testing::PrintToString(console);
  EXPECT_NE(console[0].find("Will not attempt to connect to Scripted"), std::string::npos)
      << console[0];
  EXPECT_EQ(capture.Count(kLogError, "Failed to send documents to Scripted"), 1u);
  EXPECT_EQ(capture.Count(kLogError, "  -273 Unable to connect to output server"), 1u);
  EXPECT_EQ(capture.Count(kLogNotice, "The output Scripted is reachable again"), 1u);
}

TEST_F(BulkConsumerTest, SendOutcomesDecideBackoffAndMark) {
  struct Case {
    const char* name;
    Fate fate;
    bool backedOff;
    bool batchLeft;
    bool markStored;
  };
  const Case cases[] = {
      {"accepted", Fate::kAccept, false, false, true},
      {"all given up", Fate::kGiveUp, false, false, true},
      {"all kept without retry", Fate::kKeep, true, true, false},
      {"all kept for retry", Fate::kKeepForRetry, false, true, false},
  };
  for (const Case& c : cases) {
    log_ = std::make_shared<MemoryLog>();
    auto context = NewContext();
    auto client = std::make_shared<ScriptedClient>();
    client->script = [&](const Comms::DataStreamDocument&) { return c.fate; };
    tktest::InstallClient(*context, client);
    Log(*context);
    const std::string last = Log(*context);
    Comms::ReplayState state;
    Comms::BeginReplay(*context, state);
    Replay(*context, state);
    ASSERT_EQ(context->memoryQueue.Size(), 2u);

    Comms::BulkConsumer consumer(*context);
    consumer.RunPass();
    EXPECT_EQ(client->sendCalls, 1) << c.name;
    EXPECT_EQ(context->backoffUntilTick.load() != 0, c.backedOff) << c.name;
    EXPECT_EQ(!consumer.batch().empty(), c.batchLeft) << c.name;
    EXPECT_EQ(log_->LastId(), c.markStored ? last : "") << c.name;
  }
}

TEST_F(BulkConsumerTest, RetryDelaysDoubleWithJitterAndResetOnce) {
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  bool fail = true;
  client->script = [&](const Comms::DataStreamDocument&) {
    return fail ? Fate::kKeepForRetry : Fate::kAccept;
  };
  tktest::InstallClient(*context, client);
  Log(*context);
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  Replay(*context, state);
  Comms::BulkConsumer consumer(*context);
  tktest::ClockPump pump(clock_.clock(), 100);
  uint64_t expected = 1000;
  for (int i = 0; i < 7; ++i) {
    consumer.RunPass();
    const uint64_t wait = context->retryAtTick - winemu::GetTickCount64();
    EXPECT_EQ(context->retryDelayMs, expected);
    EXPECT_LE(wait, expected);
    EXPECT_GE(wait + 200, expected / 2);  // the pump may have moved on
    expected = std::min<uint64_t>(expected * 2, 30000);
  }
  fail = false;
  LogCapture capture;
  consumer.RunPass();
  consumer.RunPass();
  EXPECT_EQ(capture.Count(kLogInfo, "resetting the send backoff"), 1u);
  EXPECT_EQ(context->retryDelayMs, 0u);
}

// A batch partly accepted while one document waits for a retry: the stored
// mark stays below the waiting document, so after a restart it is sent.
TEST_F(BulkConsumerTest, RestartDuringARetrySendsEveryStoredDocument) {
  std::vector<std::string> ids;
  std::map<std::string, int> received;
  {
    auto context = NewContext();
    for (int i = 0; i < 4; ++i) ids.push_back(Log(*context));
    auto client = std::make_shared<ScriptedClient>();
    client->script = [&](const Comms::DataStreamDocument& d) {
      return d.id == ids[1] ? Fate::kKeepForRetry : Fate::kAccept;
    };
    tktest::InstallClient(*context, client);
    Comms::ReplayState state;
    Comms::BeginReplay(*context, state);
    Replay(*context, state);
    Comms::BulkConsumer consumer(*context);
    consumer.RunPass();
    // The client's own mark passed the waiting document ...
    EXPECT_EQ(consumer.lastDocumentId(), ids[3]);
    // ... the stored one did not.
    EXPECT_EQ(log_->LastId(), ids[0]);
    for (const std::string& id : client->delivered) ++received[id];
    consumer.Finish();
    Comms::Stop(*context);
  }
  {
    auto context = NewContext();
    auto client = std::make_shared<ScriptedClient>();
    tktest::InstallClient(*context, client);
    Comms::ReplayState state;
    Comms::BeginReplay(*context, state);
    EXPECT_EQ(state.resumeId, ids[0]);
    EXPECT_EQ(state.targetId, ids[3]) << "the stored backlog is the first target";
    EXPECT_FALSE(state.targetReached);
    Comms::ReplayTowardsTarget(*context, state);
    Comms::BulkConsumer consumer(*context);
    consumer.RunPass();
    for (const std::string& id : client->delivered) ++received[id];
    EXPECT_EQ(log_->LastId(), ids[3]);
  }
  int duplicates = 0;
  for (const std::string& id : ids) {
    EXPECT_GE(received[id], 1) << "lost " << id;
    duplicates += received[id] - 1;
  }
  EXPECT_EQ(duplicates, 2);  // ids[2] and ids[3] were delivered twice
}

// An orderly stop keeps the documents of the direct road, queued or left in
// the batch, in the document log; the next start sends them.
TEST_F(BulkConsumerTest, StopKeepsUndeliveredDirectDocumentsForTheNextStart) {
  {
    auto context = NewContext();
    auto client = std::make_shared<ScriptedClient>();
    client->script = [](const Comms::DataStreamDocument&) { return Fate::kKeep; };
    tktest::InstallClient(*context, client);
    Log(*context, "metrics");
    Comms::BulkConsumer consumer(*context);
    consumer.RunPass();  // kept by the output: still in the batch
    ASSERT_EQ(consumer.batch().size(), 1u);
    Log(*context, "metrics");  // still queued
    consumer.Finish();
    Comms::Stop(*context);
    Quorvel::QuorvelMap late;
    MakeDocument(late, "metrics", "endpoint.metrics");
    EXPECT_EQ(Comms::SendDocument(*context, late, 0), kStatusCanceled);
  }
  EXPECT_EQ(log_->RecordCount(), 2u);
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  tktest::InstallClient(*context, client);
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  state.targetId = "zzzzzzzzzzzzzzzzzzzzzzzz";
  Comms::ReplayTowardsTarget(*context, state);
  Comms::BulkConsumer consumer(*context);
  consumer.RunPass();
  EXPECT_EQ(client->delivered.size(), 2u);
}

TEST_F(BulkConsumerTest, DeliveredFlushPointIsReportedOnce) {
  auto context = NewContext();
  auto client = std::make_shared<ScriptedClient>();
  tktest::InstallClient(*context, client);
  Quorvel::QuorvelMap map;
  MakeDocument(map, "logs", "endpoint.events.process");
  ASSERT_EQ(Comms::SendDocument(*context, map, Comms::kSendFlushPoint), kStatusSuccess);
  {
    // A repeated run starts from no flush, as the first one does.
    Mutex::SrwLockGuard hold(EndpointCore::FlushWaitState.mutex, Mutex::SrwMode::kExclusive);
    EndpointCore::FlushWaitState.lastFlushTime = 0;
  }
  const int64_t before = 0;
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  Replay(*context, state);
  Comms::BulkConsumer consumer(*context);
  consumer.RunPass();
  EXPECT_TRUE(context->flushTargetId.empty());
  EXPECT_NE(EndpointCore::FlushWaitState.lastFlushTime, before);
}

TEST_F(BulkConsumerTest, ReplayPausesAtThreeQuartersAndResumesAfterTheStoredId) {
  auto context = NewContext();
  context->memoryQueue.SetMaxSize(8);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Log(*context));
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  EXPECT_EQ(state.threshold, 6u);
  state.targetId = ids[9];
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 6u);
  EXPECT_EQ(state.resumeId, ids[5]);
  std::vector<Comms::DocumentHandle> drained;
  ASSERT_TRUE(context->memoryQueue.TryPopMany(drained, 8));
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 4u);
  EXPECT_TRUE(state.targetReached);

  // A stored id that is not in the log replays everything.
  ASSERT_EQ(log_->WriteLastId("++++++++++++++++++++++++"), kStatusSuccess);
  auto fresh = NewContext();
  Comms::ReplayState again;
  Comms::BeginReplay(*fresh, again);
  again.targetId = ids[9];
  Comms::ReplayTowardsTarget(*fresh, again);
  EXPECT_EQ(again.queued, 10u);
}

// What the context handed to the log since the last replayed document is
// replayed from memory, each document once the log can read it back; the
// log is walked only for what memory does not hold in sequence.
TEST_F(BulkConsumerTest, ReplayTakesWhatWasJustLoggedFromMemoryOnceTheLogCanReadIt) {
  auto context = NewContext();
  Comms::ReplayState state;
  Comms::BeginReplay(*context, state);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Log(*context));
  // What came before the first of this context is not known: the log is read.
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 3u);
  const int walks = log_->walks;
  for (int i = 0; i < 5; ++i) ids.push_back(Log(*context));
  log_->holdReadable = true;
  log_->readable = ids[5];
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 3u) << "only what the log can read back";
  EXPECT_EQ(state.resumeId, ids[5]);
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 0u);
  log_->holdReadable = false;
  EXPECT_EQ(Comms::ReplayWalk(*context, state), 2u);
  EXPECT_EQ(log_->walks, walks) << "documents held in memory were read back from the log";

  // More than memory keeps: the oldest are gone from it, so the log is read.
  const size_t more = Comms::kRecentCapacity + 10;
  for (size_t i = 0; i < more; ++i) ids.push_back(Log(*context));
  context->memoryQueue.SetMaxSize(2 * more);
  state.threshold = 2 * more;
  EXPECT_EQ(Comms::ReplayWalk(*context, state), more);
  EXPECT_GT(log_->walks, walks);

  std::vector<Comms::DocumentHandle> drained;
  ASSERT_TRUE(context->memoryQueue.TryPopMany(drained, ids.size() + 1));
  std::vector<std::string> replayed;
  for (const Comms::DocumentHandle& document : drained) replayed.push_back(document->id);
  EXPECT_EQ(replayed, ids) << "each document once, in order";
}

// Gathering: only a partial batch waits for the flush time-out; a whole
// request of the output, or a document of the direct road, ends the wait as
// soon as it is there, without the clock moving.
TEST_F(BulkConsumerTest, OnlyAPartialBatchWaitsForTheFlushTimeout) {
  {
    auto context = NewContext();
    context->flushMinEvents = 1600;
    context->flushTimeoutMs = 10000;
    auto client = std::make_shared<ScriptedClient>();
    client->bulkMaxSize = 4;
    tktest::InstallClient(*context, client);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(context->memoryQueue.TryPush(std::make_shared<Comms::DataStreamDocument>()));
    }
    Comms::BulkConsumer consumer(*context);
    const uint64_t start = winemu::GetTickCount64();
    {
      tktest::ClockPump pump(clock_.clock(), 100);
      consumer.RunPass();
    }
    EXPECT_EQ(client->sendCalls, 1);
    EXPECT_GT(winemu::GetTickCount64() - start, 10000u);
  }

  struct Case {
    const char* name;
    int memoryDocuments;
    bool directDocument;
    size_t sent;
  };
  const Case cases[] = {
      {"a whole request of the output", 4, false, 4},
      {"a direct document", 0, true, 1},
  };
  for (const Case& c : cases) {
    auto context = NewContext();
    context->flushMinEvents = 1600;
    context->flushTimeoutMs = 10000;
    auto client = std::make_shared<ScriptedClient>();
    client->bulkMaxSize = 4;
    tktest::InstallClient(*context, client);
    Comms::BulkConsumer consumer(*context);
    const uint64_t start = winemu::GetTickCount64();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread pass([&] {
      consumer.RunPass();
      done.set_value();
    });
    for (int i = 0; i < c.memoryDocuments; ++i) {
      ASSERT_TRUE(context->memoryQueue.TryPush(std::make_shared<Comms::DataStreamDocument>()));
    }
    if (c.directDocument) {
      ASSERT_TRUE(context->directQueue.TryPush(std::make_shared<Comms::DataStreamDocument>()));
      context->memoryQueue.NotifyOne();
    }
    // Only a failure needs the clock: it frees the pass that still waits.
    const bool prompt = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!prompt) {
      tktest::ClockPump pump(clock_.clock(), 1000);
      finished.wait();
    }
    pass.join();
    EXPECT_TRUE(prompt) << c.name;
    EXPECT_EQ(winemu::GetTickCount64(), start) << c.name;
    EXPECT_EQ(client->delivered.size(), c.sent) << c.name;
  }
}

// An output that waits a while for company to a partial batch (the local
// file): a second event joins the batch and waits out the limit with it; an
// alert that the replay brings sends the batch at once.
TEST_F(BulkConsumerTest, AnAlertSendsItsPartialBatchAtOnce) {
  constexpr uint64_t kLimitMs = 200;
  for (const char* kind : {"event", "alert"}) {
    SCOPED_TRACE(kind);
    const bool alert = std::string(kind) == "alert";
    auto context = NewContext();
    context->flushMinEvents = 1600;
    context->flushTimeoutMs = 10000;
    auto client = std::make_shared<ScriptedClient>();
    client->bulkMaxSize = 64;
    client->batchWaitLimitMs = kLimitMs;
    tktest::InstallClient(*context, client);
    Comms::ReplayState state;
    Comms::BeginReplay(*context, state);
    (void)Log(*context);
    Replay(*context, state);
    ASSERT_EQ(context->memoryQueue.Size(), 1u);
    Comms::BulkConsumer consumer(*context);
    const uint64_t start = winemu::GetTickCount64();
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread pass([&] {
      consumer.RunPass();
      done.set_value();
    });
    (void)Log(*context, "logs", kind);
    Replay(*context, state);
    bool prompt = false;
    if (alert) {
      prompt = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    if (!prompt) {
      tktest::ClockPump pump(clock_.clock(), 50);
      finished.wait();
    }
    pass.join();
    EXPECT_EQ(client->delivered.size(), 2u);
    if (alert) {
      EXPECT_TRUE(prompt);
      EXPECT_EQ(winemu::GetTickCount64(), start);
    } else {
      EXPECT_GE(winemu::GetTickCount64() - start, kLimitMs);
    }
  }
}

}  // namespace
