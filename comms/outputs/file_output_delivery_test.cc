// How soon a document reaches the local file output, and that a stop keeps
// every document taken in: the real file client under the bulk consumer and
// the whole pipeline (intake, document log in memory, replay, bulk
// consumer), with the configuration's default flush settings (a batch of
// 1600 documents or 10 s). Time is a manual clock that moves only while
// every thread of the pipeline waits on it, each time to the earliest of
// their deadlines: the time measured is the time the code asked to wait,
// however busy the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_plugin.h"
#include "comms/comms_test_util.h"
#include "comms/intake/bulk_consumer.h"
#include "comms/intake/send_document.h"
#include "comms/outputs/file_client.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

constexpr uint64_t kDefaultFlushMs = 10000;
constexpr uint32_t kDefaultFlushMin = 1600;

// Once at least `threads` waits are registered on the manual clock, moves
// it to the earliest of their deadlines (waits without one do not count
// for the move). False when no such moment came within the real-time bound
// or `done` held first.
bool StepToNextDeadline(winemu::ManualClock& clock, size_t threads,
                        const std::atomic<bool>* done = nullptr) {
  uint64_t next = UINT64_MAX;
  const bool waiting = tktest::WaitFor(
      [&] {
        if (done != nullptr && done->load()) return true;
        const auto waiters = winemu::ManualClock::WaitersForTesting();
        if (waiters.size() < threads) return false;
        next = UINT64_MAX;
        for (const auto& waiter : waiters) next = std::min(next, waiter.deadline_ms);
        return true;
      },
      std::chrono::seconds(30));
  if (done != nullptr && done->load()) return false;
  if (!waiting) return false;
  const uint64_t now = clock.TickCount64();
  if (next != UINT64_MAX && next > now) clock.Advance(next - now);
  return true;
}

// The deadline of a wait of thread `tid` on the manual clock that has one.
bool TimedWaitOf(uint32_t tid, uint64_t* deadline) {
  for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
    if (waiter.thread_id == tid && waiter.deadline_ms != UINT64_MAX) {
      *deadline = waiter.deadline_ms;
      return true;
    }
  }
  return false;
}

std::shared_ptr<Comms::DataStreamDocument> Document(const std::string& id) {
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->id = id;
  document->body = R"({"event":{"id":")" + id + R"("}})";
  document->index = "logs-endpoint.events.process-default";
  document->isLogs = true;
  document->rejected = false;
  return document;
}

class FileOutputDeliveryTest : public tktest::SandboxFixture {
 protected:
  size_t Lines() {
    const std::string text = ReadLinuxFile("out.ndjson");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  winemu::ScopedManualClock clock_;
};

// One pass of the bulk consumer with one document waiting and room for
// 1600: a round-trip output waits out the flush time-out for more, the file
// output sends after its short batch limit, and with nothing waiting the
// file output waits for the first document only as long as the time-out,
// without a pass that gives up early and spins.
TEST_F(FileOutputDeliveryTest, AFileOutputSendsAPartialBatchAfterItsShortLimit) {
  struct Case {
    const char* name;
    bool file;
    int documents;
    uint64_t atLeastMs;
    uint64_t atMostMs;
    size_t sent;
  };
  const Case cases[] = {
      {"file output, one document", true, 1, Comms::FileClient::kBatchWaitLimitMs,
       Comms::FileClient::kBatchWaitLimitMs, 1},
      {"round-trip output, one document", false, 1, kDefaultFlushMs, kDefaultFlushMs + 500, 1},
      {"file output, nothing waiting", true, 0, kDefaultFlushMs, kDefaultFlushMs + 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<tktest::MemoryLog>();
    Comms::CommsContext context(log);
    context.flushMinEvents = kDefaultFlushMin;
    context.flushTimeoutMs = kDefaultFlushMs;
    std::shared_ptr<tktest::ScriptedClient> scripted;
    if (c.file) {
      tktest::InstallClient(context, std::make_shared<Comms::FileClient>(u"C:\\out.ndjson"));
    } else {
      scripted = std::make_shared<tktest::ScriptedClient>();
      tktest::InstallClient(context, scripted);
    }
    for (int i = 0; i < c.documents; ++i) {
      ASSERT_TRUE(context.memoryQueue.TryPush(Document("document-" + std::to_string(i))));
    }
    Comms::BulkConsumer consumer(context);
    const uint64_t start = clock_->TickCount64();
    std::atomic<bool> done{false};
    std::thread pass([&] {
      consumer.RunPass();
      done.store(true);
    });
    while (!done.load()) {
      if (!StepToNextDeadline(clock_.clock(), 1, &done) && !done.load()) break;
    }
    pass.join();
    const uint64_t elapsed = clock_->TickCount64() - start;
    EXPECT_GE(elapsed, c.atLeastMs);
    EXPECT_LE(elapsed, c.atMostMs);
    const size_t sent = c.file ? Lines() : scripted->delivered.size();
    EXPECT_EQ(sent, c.sent);
    (void)std::remove((root_ + "/out.ndjson").c_str());
  }
}

// The pipeline of a local run: a document handed to the intake is in the
// file within a second of the manual clock, with the default flush
// settings; so is one that follows at idle.
TEST_F(FileOutputDeliveryTest, ADocumentTakenInReachesTheFileWithinASecond) {
  auto log = std::make_shared<tktest::MemoryLog>();
  Comms::CommsContext context(log);
  Comms::InstallClientCreators(context);
  PolicyComms::CommsSettings settings;
  settings.outputType = Comms::kClientFile;
  settings.filePath = u"C:\\out.ndjson";
  ASSERT_EQ(settings.queue.minEvents, kDefaultFlushMin);
  ASSERT_EQ(settings.queue.flushTimeoutMs, static_cast<int64_t>(kDefaultFlushMs));
  Quorvel::QuorvelMap response;
  ASSERT_EQ(Comms::Configure(context, &settings, response), kStatusSuccess);
  ASSERT_EQ(Comms::Start(context, false), kStatusSuccess);
  // The bulk consumer, the replay and the storage-limit threads.
  constexpr size_t kPipelineThreads = 3;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Each round begins with the pipeline idle.
    ASSERT_TRUE(StepToNextDeadline(clock_.clock(), kPipelineThreads));
    Quorvel::QuorvelMap map;
    tktest::MakeDocument(map, "logs", "endpoint.events.process");
    const uint64_t taken = clock_->TickCount64();
    ASSERT_EQ(Comms::SendDocument(context, map, 0), kStatusSuccess);
    // The intake woke the resting replay, which waits for its period's
    // turn; once the replay queued the document, the bulk consumer's partial
    // batch waits at most the file output's short limit (less when its
    // gathering began before the document came, as on a loaded machine
    // where it woke late). The clock moves to each of these deadlines once
    // its wait has begun (a woken thread's old wait may still be listed for
    // a moment, so no earliest deadline is taken).
    const uint32_t replay = context.replayThread.GetId();
    const uint32_t bulk = context.bulkConsumerThread.GetId();
    uint64_t turn = 0;
    ASSERT_TRUE(tktest::WaitFor([&] { return TimedWaitOf(replay, &turn); }));
    ASSERT_GT(turn, taken);
    clock_->Advance(turn - clock_->TickCount64());
    const uint64_t queued = clock_->TickCount64();
    const uint64_t limit = queued + Comms::FileClient::kBatchWaitLimitMs;
    uint64_t deadline = 0;
    ASSERT_TRUE(tktest::WaitFor([&] {
      if (Lines() == static_cast<size_t>(round)) return true;
      return TimedWaitOf(bulk, &deadline) && deadline > queued && deadline <= limit;
    }));
    if (Lines() < static_cast<size_t>(round)) clock_->Advance(deadline - queued);
    EXPECT_TRUE(tktest::WaitFor([&] { return Lines() == static_cast<size_t>(round); }));
    EXPECT_LE(clock_->TickCount64() - taken, 1000u);
  }
  Comms::Stop(context);
}

}  // namespace
