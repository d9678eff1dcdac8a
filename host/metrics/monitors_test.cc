// The document-volume and reputation-lookup monitors.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "host/metrics/document_volume_monitor.h"
#include "host/metrics/reputation_service_monitor.h"
#include "winemu/base/clock.h"

namespace {

// Defaulted equality compares all four counters at once, so a single EXPECT_EQ checks a kind's
// whole row.
struct Four {
  uint64_t sentCount, sentBytes, suppressedCount, suppressedBytes;
  bool operator==(const Four&) const = default;
};

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. The counters start at zero, so none is uninitialised after a failed
// lookup.
Four Read(const Quorvel::QuorvelMap& map) {
  Four four{};
  EXPECT_EQ(map.GetU64("sent_count", four.sentCount), kStatusSuccess);
  EXPECT_EQ(map.GetU64("sent_bytes", four.sentBytes), kStatusSuccess);
  EXPECT_EQ(map.GetU64("suppressed_count", four.suppressedCount), kStatusSuccess);
  EXPECT_EQ(map.GetU64("suppressed_bytes", four.suppressedBytes), kStatusSuccess);
  return four;
}

// Builds a new report on each call, so the counters are those at the moment of the call. A
// non-null kind_map also receives the kind's own map, for checks beyond the four counters.
Four Kind(DocumentVolumeMonitor& monitor, const char* key,
          Quorvel::QuorvelMap* kind_map = nullptr) {
  Quorvel::QuorvelMap metrics;
  EXPECT_EQ(monitor.AddToMetrics(metrics), kStatusSuccess);
  Quorvel::QuorvelMap group;
  Quorvel::QuorvelMap map;
  EXPECT_EQ(metrics.GetMap("documents_volume", group), kStatusSuccess);
  EXPECT_EQ(group.GetMap(key, map), kStatusSuccess) << key;
  if (kind_map != nullptr) kind_map->ShareFrom(map);
  return Read(map);
}

TEST(DocumentVolume, EmptyReportListsTwelveKindsWithoutSources) {
  DocumentVolumeMonitor monitor;
  Quorvel::QuorvelMap metrics;
  ASSERT_EQ(monitor.AddToMetrics(metrics), kStatusSuccess);
  Quorvel::QuorvelMap group;
  ASSERT_EQ(metrics.GetMap("documents_volume", group), kStatusSuccess);
  EXPECT_EQ(group.Size(), 12u);
  // Kinds are numbered from 1, and each must be listed with zero counters before any document is
  // recorded.
  for (DocumentVolumeKind kind = 1; kind <= 12; ++kind) {
    Quorvel::QuorvelMap map;
    ASSERT_EQ(group.GetMap(DocumentVolumeKindName(kind), map), kStatusSuccess);
    EXPECT_EQ(Read(map), (Four{0, 0, 0, 0}));
    EXPECT_FALSE(map.HasKey("sources"));
  }
}

TEST(DocumentVolume, SourcesAreListedInByteOrderAndDiagnosticsStayOutOfOverall) {
  DocumentVolumeMonitor monitor;
  monitor.RecordDocument(4, 100, false, "start", false, "");
  monitor.RecordDocument(4, 0, true, "end", false, "");
  monitor.RecordDocument(8, 50, false, "diagnostic_4625", true, "");
  // Kinds 0 and 12 must not be counted in overall, which is still one sent document of 100 bytes
  // below.
  monitor.RecordDocument(0, 10, false, nullptr, false, "");
  monitor.RecordDocument(12, 10, false, nullptr, false, "");
  Quorvel::QuorvelMap process;
  // The third argument marks a document as suppressed: "start" gives 1 sent with 100 bytes, "end"
  // gives 1 suppressed with 0 bytes.
  EXPECT_EQ(Kind(monitor, "process_events", &process), (Four{1, 100, 1, 0}));
  uint64_t sources = 0;
  ASSERT_EQ(process.GetVectorSize("sources", sources), kStatusSuccess);
  ASSERT_EQ(sources, 2u);
  Quorvel::QuorvelMap first;
  std::string name;
  ASSERT_EQ(process.GetMapAt("sources", 0, first), kStatusSuccess);
  ASSERT_EQ(first.GetString("source", name), kStatusSuccess);
  // "end" was recorded second but sorts before "start".
  EXPECT_EQ(name, "end");
  // A diagnostic document that names a source stays out of its kind's own counters too.
  EXPECT_EQ(Kind(monitor, "security_events"), (Four{0, 0, 0, 0}));
  EXPECT_EQ(Kind(monitor, "overall"), (Four{1, 100, 1, 0}));
  // A diagnostic document without a source marks its kind out of overall
  // until an ordinary one is counted.
  monitor.RecordDocument(1, 7, false, nullptr, true, "");
  EXPECT_EQ(Kind(monitor, "file_events"), (Four{1, 7, 0, 0}));
  EXPECT_EQ(Kind(monitor, "overall"), (Four{1, 100, 1, 0}));
  monitor.RecordDocument(1, 3, false, nullptr, false, "");
  // The mark belongs to the kind, not to the document: once it is cleared the earlier 7 bytes
  // count as well, so overall goes from 1 to 3 documents and from 100 to 100 + 7 + 3 = 110 bytes.
  EXPECT_EQ(Kind(monitor, "overall"), (Four{3, 110, 1, 0}));
}

TEST(DocumentVolume, AlertManifestTypesFeedTheRolloutCounters) {
  DocumentVolumeMonitor monitor;
  StagedRolloutAlertCounters& rollout = StagedRolloutAlertCounters::Instance();
  // The rollout counters are reached through a shared instance that may already have counted, so
  // the checks compare against a starting value, not zero.
  const uint64_t before = rollout.production.sentCumulative.load();
  monitor.RecordDocument(DocumentVolumeMonitor::kAlerts, 10, false, nullptr, false, "stable");
  EXPECT_EQ(rollout.production.sentCumulative.load(), before);
  monitor.RecordDocument(DocumentVolumeMonitor::kAlerts, 10, false, nullptr, false, "canary");
  EXPECT_EQ(rollout.production.sentCumulative.load(), before + 1);
  monitor.RecordDocument(DocumentVolumeMonitor::kAlerts, 10, false, nullptr, false, "");
  EXPECT_EQ(Kind(monitor, "alerts"), (Four{3, 30, 0, 0}));
}

TEST(DocumentVolume, ConcurrentProducersLoseNothing) {
  DocumentVolumeMonitor monitor;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&monitor, t] {
      // Eight threads share three sources (0, 3 and 6 all use "s0"), so producers meet on the same
      // source as well as on the same kind.
      const std::string source = "s" + std::to_string(t % 3);
      for (int i = 0; i < kEach; ++i)
        monitor.RecordDocument(3, 2, i % 2 == 0, source.c_str(), false, "");
    });
  }
  Four last{0, 0, 0, 0};
  // These reports are taken while the producers are still recording, so only the direction of the
  // count can be checked, not its value.
  for (int report = 0; report < 20; ++report) {
    const Four now = Kind(monitor, "network_events");
    EXPECT_GE(now.sentCount, last.sentCount) << "a report never goes back";
    last = now;
  }
  // Joining comes before the exact check, and also before the monitor that the threads hold by
  // reference is destroyed.
  for (std::thread& thread : threads) thread.join();
  // 8 * 20000 = 160000 documents of 2 bytes, every second one suppressed: 80000 documents and
  // 160000 bytes on each side.
  EXPECT_EQ(Kind(monitor, "network_events"),
            (Four{kThreads * kEach / 2, kThreads * kEach, kThreads * kEach / 2, kThreads * kEach}));
}

TEST(ReputationLookups, BucketsAndTimeouts) {
  winemu::ScopedManualClock clock;
  ReputationServiceMonitor& monitor = ReputationServiceMonitor::Instance();
  // The instance is shared by the whole process, so lookups recorded earlier would otherwise show
  // up in the buckets.
  monitor.TEST_Reset();
  const int64_t second = winemu::QueryPerformanceFrequency();
  // 2.7 seconds falls in bucket 2 and 0.4 seconds in bucket 0: fractions are cut off, not rounded.
  monitor.RecordLookup(1, second * 27 / 10, kStatusSuccess);
  monitor.RecordLookup(1, second * 4 / 10, kStatusSuccess);
  // 12 seconds is past the last bucket and counts only as a timeout, while 9.5 seconds counts in
  // bucket 9 and as a timeout. That is why "ransomware" shows one bucketed lookup but two
  // timeouts.
  monitor.RecordLookup(4, second * 12, kStatusTimeoutOccurred);
  monitor.RecordLookup(4, second * 95 / 10, kStatusTimeoutOccurred);
  // Source 6 is just out of range and must add no entry, hence the size of 2 below.
  monitor.RecordLookup(6, second, kStatusSuccess);
  Quorvel::QuorvelMap metrics;
  ASSERT_EQ(monitor.AddToMetrics(metrics), kStatusSuccess);
  Quorvel::QuorvelMap lookups;
  Quorvel::QuorvelMap cloud;
  ASSERT_EQ(metrics.GetMap("cloud_services", cloud), kStatusSuccess);
  ASSERT_EQ(cloud.GetMap("reputation_lookups", lookups), kStatusSuccess);
  EXPECT_EQ(lookups.Size(), 2u);
  const struct {
    const char* key;
    std::vector<uint64_t> rtt;
    uint64_t timeouts;
  } rows[] = {{"malware_score", {1, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0},
              {"ransomware", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2}};
  for (const auto& row : rows) {
    Quorvel::QuorvelMap map;
    ASSERT_EQ(lookups.GetMap(row.key, map), kStatusSuccess);
    for (uint64_t i = 0; i < 10; ++i) {
      // No bucket is expected to hold 99, so a read that left the value untouched could not pass
      // for an empty bucket.
      uint64_t value = 99;
      ASSERT_EQ(map.GetU64At("rtt", i, value), kStatusSuccess);
      EXPECT_EQ(value, row.rtt[i]) << row.key << " " << i;
    }
    uint64_t timeouts = 0;
    ASSERT_EQ(map.GetU64("timeout_count", timeouts), kStatusSuccess);
    EXPECT_EQ(timeouts, row.timeouts);
  }
  monitor.TEST_Reset();
}

}  // namespace
