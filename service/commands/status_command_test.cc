// The status command's document: the queues' depth and, per event source,
// what was taken in and what was dropped, with the output's figures, from
// the program's own events state and output.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include "comms/comms_context.h"
#include "comms/output_health.h"
#include "eventlib/file_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "events/queue/event_queue_entry.h"
#include "events/state/events_plugin_state.h"
#include "rules/engine/engine/engine_thread.h"
#include "service/commands/local_commands.h"

namespace {

struct Figures {
  uint64_t depth = 0;
  uint64_t processIn = 0;
  uint64_t registryIn = 0;
  uint64_t registryDropped = 0;
  uint64_t registryQueueFull = 0;
  uint64_t dropped = 0;
  bool linkPresent = false;
  bool outputPresent = false;
};

Figures Read() {
  std::string reply;
  EXPECT_EQ(ServiceComms::HandleStatus("", reply), kStatusSuccess);
  Quorvel::QuorvelMap document;
  EXPECT_EQ(document.FromJson(reply, 1), kStatusSuccess) << reply;
  Figures figures;
  (void)document.GetU64ByPath("events.queue.depth", figures.depth);
  (void)document.GetU64ByPath("events.dropped", figures.dropped);
  Quorvel::QuorvelMap events;
  EXPECT_EQ(document.GetMap("events", events), kStatusSuccess) << reply;
  uint64_t rows = 0;
  EXPECT_EQ(events.GetVectorSize("sources", rows), kStatusSuccess) << reply;
  for (uint64_t i = 0; i < rows; ++i) {
    Quorvel::QuorvelMap source;
    if (events.GetMapAt("sources", i, source) != kStatusSuccess) continue;
    std::string name;
    (void)source.GetString("name", name);
    if (name == "process") (void)source.GetU64("in", figures.processIn);
    if (name == "registry") {
      (void)source.GetU64("in", figures.registryIn);
      (void)source.GetU64("dropped", figures.registryDropped);
      (void)source.GetU64("queue_full", figures.registryQueueFull);
    }
  }
  uint64_t value = 0;
  figures.linkPresent =
      document.GetU64ByPath("events.driver_link.dropped", value) == kStatusSuccess;
  figures.outputPresent = document.GetU64ByPath("output.queues.memory", value) == kStatusSuccess &&
                          document.GetU64ByPath("output.dropped", value) == kStatusSuccess;
  return figures;
}

TEST(StatusCommandTest, TheDocumentCountsEachSourceAndEveryDropOfTheQueue) {
  Events::EventsPluginState& state = Events::PluginState();
  ASSERT_NE(state.queueThread.GetState(), ThreadState::kRunning) << "nothing takes the events";
  // An earlier test of this program may have run the endpoint and stopped
  // its queue: it takes events again, as at a start.
  state.eventsQueue.Reset();
  const Figures before = Read();
  EXPECT_TRUE(before.linkPresent);
  EXPECT_TRUE(before.outputPresent);

  auto process = std::make_shared<ProcessEvent>(true);
  process->SetPid(4242);
  ASSERT_TRUE(Events::Internal::EnqueueEvent(state, process));
  // A queue with no room left refuses the registry event: a drop of that
  // source, for the queue being full.
  const uint64_t capacity = state.eventsQueue.MaxSize();
  state.eventsQueue.SetMaxSize(state.eventsQueue.Size());
  auto registry = std::make_shared<RegistryEvent>();
  registry->SetPid(0);
  EXPECT_FALSE(Events::Internal::EnqueueEvent(state, registry));
  state.eventsQueue.SetMaxSize(capacity);

  const Figures after = Read();
  EXPECT_EQ(after.processIn, before.processIn + 1);
  EXPECT_EQ(after.registryIn, before.registryIn + 1);
  EXPECT_EQ(after.registryDropped, before.registryDropped + 1);
  EXPECT_EQ(after.registryQueueFull, before.registryQueueFull + 1);
  EXPECT_EQ(after.dropped, before.dropped + 1);
  EXPECT_EQ(after.depth, before.depth + 1);
  state.eventsQueue.Clear();
}

// While the output pipeline cannot write, the status document says
// DEGRADED with the reason; once it writes again, HEALTHY.
TEST(StatusCommandTest, TheDocumentSaysWhyTheOutputPipelineIsDegraded) {
  const auto state = [](std::string* reason) {
    std::string reply;
    EXPECT_EQ(ServiceComms::HandleStatus("", reply), kStatusSuccess);
    Quorvel::QuorvelMap document;
    EXPECT_EQ(document.FromJson(reply, 1), kStatusSuccess) << reply;
    std::string text;
    (void)document.GetStringByPath("output.state", text);
    Quorvel::QuorvelMap output;
    if (reason != nullptr && document.GetMap("output", output) == kStatusSuccess) {
      (void)output.GetStringAt("degraded", 0, *reason);
    }
    return text;
  };
  EXPECT_EQ(state(nullptr), "HEALTHY");
  Comms::SetDegraded(Comms::kHealthOutput, "the output File at C:\\out: Access is denied");
  std::string reason;
  EXPECT_EQ(state(&reason), "DEGRADED");
  EXPECT_EQ(reason, "the output File at C:\\out: Access is denied");
  Comms::ClearDegraded(Comms::kHealthOutput);
  EXPECT_EQ(state(nullptr), "HEALTHY");
}

// The rules engine's queue in the status: an event its full queue refuses
// (never evaluated) is counted there, apart from the events its filter
// leaves out because no installed rule can match them.
TEST(StatusCommandTest, TheRulesEngineQueueShowsWhatItRefusedAndSkipped) {
  RulesEngine::EngineState& engine = RulesEngine::GetEngineState();
  ASSERT_FALSE(RulesEngine::IsStarted(engine)) << "nothing takes the engine's events";
  engine.eventQueue.Reset();
  const auto read = [] {
    std::string reply;
    EXPECT_EQ(ServiceComms::HandleStatus("", reply), kStatusSuccess);
    Quorvel::QuorvelMap document;
    EXPECT_EQ(document.FromJson(reply, 1), kStatusSuccess) << reply;
    std::array<uint64_t, 4> figures{};  // depth, capacity, refused, skipped
    EXPECT_EQ(document.GetU64ByPath("rules_engine.queue.depth", figures[0]), kStatusSuccess)
        << reply;
    EXPECT_EQ(document.GetU64ByPath("rules_engine.queue.capacity", figures[1]), kStatusSuccess);
    EXPECT_EQ(document.GetU64ByPath("rules_engine.refused", figures[2]), kStatusSuccess);
    EXPECT_EQ(document.GetU64ByPath("rules_engine.skipped", figures[3]), kStatusSuccess);
    return figures;
  };
  const std::array<uint64_t, 4> before = read();
  auto file = std::make_shared<FileEvent>();
  file->SetPid(4242);
  for (uint64_t i = 0; i <= RulesEngine::kEngineQueueCapacity; ++i) {
    RulesEngine::OnEvent(file, &engine);
  }
  // No rule loaded can match a process event: it is not queued at all.
  const uint64_t admitted = engine.admittedTypes.exchange(RulesEngine::EventTypeBit(2));
  RulesEngine::OnEvent(std::make_shared<ProcessEvent>(true), &engine);
  engine.admittedTypes.store(admitted);

  const std::array<uint64_t, 4> after = read();
  EXPECT_EQ(after[0], RulesEngine::kEngineQueueCapacity);
  EXPECT_EQ(after[1], RulesEngine::kEngineQueueCapacity);
  EXPECT_EQ(after[2], before[2] + 1);
  EXPECT_EQ(after[3], before[3] + 1);
  engine.eventQueue.Clear();
}

}  // namespace
