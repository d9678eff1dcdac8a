// The metrics document: its groups, their order rules and the parts that
// stay out when their owner has nothing to give.
#include "host/metrics/metrics_document.h"

#include <gtest/gtest.h>

#include "core/sync/thread.h"
#include "core/time/cron.h"
#include "events/queue/event_performance_monitor.h"
#include "host/metadata/metadata_feature.h"
#include "policy/policy_config.h"
#include "rules/common_schema/document_skeletons.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

bool Metrics(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& metrics) {
  Quorvel::QuorvelMap vodazere;
  return document.GetMap("Vodazere", vodazere) == kStatusSuccess &&
         vodazere.GetMap("metrics", metrics) == kStatusSuccess;
}

uint32_t Busy(void* context) {
  auto* stop = static_cast<std::atomic<bool>*>(context);
  while (!stop->load()) {
  }
  return 0;
}

TEST(MetricsDocument, GroupsArePresentOrAbsentAsTheirOwnersGiveThem) {
  Orx::InstallDocumentSkeletons();
  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetricsDocument(document);
  std::string text;
  ASSERT_EQ(document.GetString("message", text), kStatusSuccess);
  EXPECT_EQ(text, "Vodazere metrics");
  ASSERT_EQ(document.GetStringByPath("event.action", text), kStatusSuccess);
  EXPECT_EQ(text, "endpoint_metrics");
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  for (const char* key :
       {"uptime", "cpu", "memory", "system_impact", "documents_volume", "event_filter",
        "exception_list", "cloud_services", "top_process_trees", "events_cache"}) {
    EXPECT_TRUE(metrics.HasKey(key)) << key;
  }
  // No driver in a unit test: no queue group at all.
  EXPECT_FALSE(metrics.HasKey("queue_metrics"));
  EXPECT_FALSE(metrics.HasKey("malicious_behavior_rules"));
  Quorvel::QuorvelMap cpu;
  ASSERT_EQ(metrics.GetMap("cpu", cpu), kStatusSuccess);
  uint64_t uptime = 0;
  ASSERT_EQ(metrics.GetU64ByPath("uptime.system", uptime), kStatusSuccess);
  EXPECT_EQ(uptime, winemu::GetTickCount64() / 1000);
}

// The refusals of the rules engine's queue are in the document, beside the
// events its filter left out; without the engine's source the group stays
// out.
TEST(MetricsDocument, TheRulesEngineQueueShowsWhatItRefused) {
  Orx::InstallDocumentSkeletons();
  const MetadataThread::RulesEngineQueueSource before =
      MetadataThread::SetRulesEngineQueueSource([](MetadataThread::RulesEngineQueue& out) {
        out = {17, 1000, 42, 7};
        return true;
      });
  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetricsDocument(document);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  uint64_t size = 0, capacity = 0, drops = 0, skipped = 0;
  EXPECT_EQ(metrics.GetU64ByPath("rules_engine.event_queue.size", size), kStatusSuccess);
  EXPECT_EQ(metrics.GetU64ByPath("rules_engine.event_queue.capacity", capacity), kStatusSuccess);
  EXPECT_EQ(metrics.GetU64ByPath("rules_engine.event_queue.drops", drops), kStatusSuccess);
  EXPECT_EQ(metrics.GetU64ByPath("rules_engine.event_queue.skipped", skipped), kStatusSuccess);
  EXPECT_EQ(size, 17u);
  EXPECT_EQ(capacity, 1000u);
  EXPECT_EQ(drops, 42u);
  EXPECT_EQ(skipped, 7u);

  (void)MetadataThread::SetRulesEngineQueueSource(nullptr);
  Quorvel::QuorvelMap without;
  MetadataThread::BuildMetricsDocument(without);
  ASSERT_TRUE(Metrics(without, metrics));
  EXPECT_FALSE(metrics.HasKey("rules_engine"));
  (void)MetadataThread::SetRulesEngineQueueSource(before);
}

TEST(MetricsDocument, ThreadsWithAMeanComeFirstLargestFirst) {
  winemu::ScopedManualClock clock;
  std::atomic<bool> stop{false};
  Thread busy("MetricsBusyTestThread");
  ASSERT_EQ(busy.Start(&Busy, &stop), kStatusSuccess);
  // Wait until the spinning thread has used some processor time.
  ASSERT_TRUE(tktest::WaitFor([&busy] {
    ThreadRegistry::RefreshCpuTimes();
    const ThreadStatistics stats = busy.GetStatistics();
    return stats.userTime.tv_sec * 1000 + stats.userTime.tv_nsec / 1000000 >= 20;
  }));
  clock->Advance(5001);
  Thread young("MetricsYoungTestThread");
  std::atomic<bool> young_stop{false};
  ASSERT_EQ(young.Start(&Busy, &young_stop), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&young] { return young.GetStatistics().startTick != 0; }));
  Quorvel::QuorvelMap document;
  MetadataThread::AddThreads(document);
  stop.store(true);
  young_stop.store(true);
  (void)busy.Join();
  (void)young.Join();
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  uint64_t count = 0;
  ASSERT_EQ(metrics.GetVectorSize("threads", count), kStatusSuccess);
  bool seen_without = false;
  double previous = 1e300;
  bool found_busy = false;
  bool found_young = false;
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    ASSERT_EQ(metrics.GetMapAt("threads", i, entry), kStatusSuccess);
    std::string name;
    ASSERT_EQ(entry.GetString("name", name), kStatusSuccess);
    double mean = 0;
    const bool has = entry.GetDoubleByPath("cpu.mean", mean) == kStatusSuccess;
    if (has) {
      EXPECT_FALSE(seen_without) << "a thread with a mean after one without";
      EXPECT_LE(mean, previous);
      previous = mean;
    } else {
      seen_without = true;
    }
    if (name == "MetricsBusyTestThread") found_busy = has && mean > 0;
    if (name == "MetricsYoungTestThread") found_young = !has;
  }
  EXPECT_TRUE(found_busy) << "a thread that lived 5001 ms has its mean";
  EXPECT_TRUE(found_young) << "a thread that lived under 5000 ms has none";
}

TEST(MetricsDocument, LocalRequestHoldsProcessorMemoryAndImpact) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(MetadataThread::BuildLocalMetricsDocument(document), kStatusSuccess);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  EXPECT_TRUE(metrics.HasKey("system_impact"));
  EXPECT_TRUE(metrics.HasKey("cpu"));
  EXPECT_FALSE(metrics.HasKey("documents_volume"));
}

TEST(MetadataFeature, StartAndStopLeaveNothingBehindAndStartAgain) {
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Metadata::Start(), kStatusSuccess);
    EXPECT_EQ(Metadata::GetGlobals().thread.GetState(), ThreadState::kRunning);
    PolicyConfig::ConfigCallback callback = nullptr;
    ASSERT_EQ(PolicyConfig::GetInstance().GetConfigCallback("metadata", callback), kStatusSuccess);
    EXPECT_EQ(callback, &Metadata::Configure);
    size_t jobs = 0;
    for (const CronJob& job : Cron::GetInstance()->GetJobs()) {
      jobs += job.callback == &SystemImpact::RollOverDay ? 1 : 0;
    }
    EXPECT_EQ(jobs, 1u);
    Metadata::Stop();
    EXPECT_EQ(Metadata::GetGlobals().thread.GetState(), ThreadState::kJoined);
    for (const CronJob& job : Cron::GetInstance()->GetJobs()) {
      EXPECT_NE(job.callback, &SystemImpact::RollOverDay);
    }
  }
  Metadata::Stop();  // a second stop is harmless
}

}  // namespace
