// The output's figures: every refusal of the intake and every document the
// output gave up is counted by its cause, and the queues' depth is what they
// hold.
#include "comms/intake/output_facts.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/intake/bulk_consumer.h"
#include "comms/intake/send_document.h"

namespace {

uint64_t Figure(const Quorvel::QuorvelMap& facts, const char* path) {
  uint64_t value = 0;
  EXPECT_EQ(facts.GetU64ByPath(path, value), kStatusSuccess) << path;
  return value;
}

TEST(OutputFactsTest, EveryRefusalAndGiveUpIsCountedByItsCause) {
  auto log = std::make_shared<tktest::MemoryLog>();
  Comms::CommsContext context(log);
  context.flushMinEvents = 1;
  auto client = std::make_shared<tktest::ScriptedClient>();
  client->script = [](const Comms::DataStreamDocument& document) {
    return document.body.find("\"refused\"") != std::string::npos ? tktest::Fate::kGiveUp
                                                                  : tktest::Fate::kAccept;
  };
  tktest::InstallClient(context, client);

  // Two events into the log, one of which the output gives up.
  for (const char* kind : {"event", "refused"}) {
    Quorvel::QuorvelMap map;
    tktest::MakeDocument(map, "logs", "endpoint.events.process", kind);
    ASSERT_EQ(Comms::SendDocument(context, map, 0), kStatusSuccess);
  }
  // The log refuses one; one has no data stream.
  log->refusePushes = true;
  Quorvel::QuorvelMap refused;
  tktest::MakeDocument(refused, "logs", "endpoint.events.process");
  EXPECT_EQ(Comms::SendDocument(context, refused, 0), kStatusQueueIsFullEventWasDropped);
  log->refusePushes = false;
  Quorvel::QuorvelMap without_stream;
  (void)without_stream.SetStringByPath("event.kind", true, "event");
  EXPECT_NE(Comms::SendDocument(context, without_stream, 0), kStatusSuccess);
  // A full direct queue drops a metrics document.
  context.directQueue.SetMaxSize(0);
  Quorvel::QuorvelMap metrics;
  tktest::MakeDocument(metrics, "metrics", "endpoint.metrics", "metric");
  (void)Comms::SendDocument(context, metrics, 0);

  // The two logged events go to the output as one batch.
  std::vector<Comms::DocumentHandle> logged;
  {
    Mutex::LockGuard hold(context.recentLock);
    for (const auto& entry : context.recent) logged.push_back(entry.document);
  }
  for (const Comms::DocumentHandle& document : logged) {
    ASSERT_TRUE(context.memoryQueue.TryPush(document));
  }
  Comms::BulkConsumer consumer(context);
  consumer.RunPass();
  ASSERT_EQ(client->delivered.size(), 1u);

  Quorvel::QuorvelMap facts;
  ASSERT_EQ(Comms::WriteOutputFacts(context, facts), kStatusSuccess);
  EXPECT_EQ(Figure(facts, "sent"), 1u);
  EXPECT_EQ(Figure(facts, "log_full"), 1u);
  EXPECT_EQ(Figure(facts, "rejected"), 1u);
  EXPECT_EQ(Figure(facts, "direct_full"), 1u);
  EXPECT_EQ(Figure(facts, "given_up_by_output"), 1u);
  EXPECT_EQ(Figure(facts, "storage_full"), 0u);
  EXPECT_EQ(Figure(facts, "too_big"), 0u);
  EXPECT_EQ(Figure(facts, "dropped"),
            4u + Figure(facts, "log_writer_dropped") + Figure(facts, "log_damaged"));
  EXPECT_EQ(Figure(facts, "queues.memory"), 0u);
  EXPECT_EQ(Figure(facts, "queues.direct"), 0u);
}

}  // namespace
