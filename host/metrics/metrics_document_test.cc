// The metrics document: its groups, their order rules and the parts that
// stay out when their owner has nothing to give.
#include "host/metrics/metrics_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/diagnostics/memory_scan_counts.h"
#include "core/diagnostics/performance_monitor.h"
#include "core/runtime_host.h"
#include "core/sync/thread.h"
#include "core/time/cron.h"
#include "events/queue/event_performance_monitor.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/signature/signed_fixtures_test_util.h"
#include "host/metadata/metadata_feature.h"
#include "host/metadata/metadata_thread.h"
#include "policy/lists/filter_list_test_util.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_config.h"
#include "rules/common_schema/agent_state.h"
#include "rules/common_schema/document_skeletons.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

// Reads with GetMap where the builder uses GetOrAddMap, so looking for an absent group fails
// instead of creating it.
bool Metrics(Quorvel::QuorvelMap& document, Quorvel::QuorvelMap& metrics) {
  Quorvel::QuorvelMap vodazere;
  return document.GetMap("Vodazere", vodazere) == kStatusSuccess &&
         vodazere.GetMap("metrics", metrics) == kStatusSuccess;
}

// Spins without sleeping so that the thread gathers processor time. The flag behind `context`
// belongs to the starter and must outlive the thread, which is why the test joins before its flags
// go out of scope.
uint32_t Busy(void* context) {
  auto* stop = static_cast<std::atomic<bool>*>(context);
  while (!stop->load()) {
  }
  return 0;
}

TEST(MetricsDocument, GroupsArePresentOrAbsentAsTheirOwnersGiveThem) {
  // The skeletons must be in place before the build: the fixed texts checked below, "message" and
  // "event.action", are not set by the builder's own groups.
  Orx::InstallDocumentSkeletons();
  Quorvel::QuorvelMap document;
  const uint64_t before = winemu::GetTickCount64() / 1000;
  MetadataThread::BuildMetricsDocument(document);
  const uint64_t after = winemu::GetTickCount64() / 1000;
  std::string text;
  ASSERT_EQ(document.GetString("message", text), kStatusSuccess);
  EXPECT_EQ(text, "Vodazere metrics");
  ASSERT_EQ(document.GetStringByPath("event.action", text), kStatusSuccess);
  EXPECT_EQ(text, "endpoint_metrics");
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  // These groups are expected on any host, even where their owner has counted nothing so far; the
  // loop checks the key alone, not the content.
  for (const char* key :
       {"uptime", "cpu", "memory", "system_impact", "documents_volume", "event_filter",
        "exception_list", "cloud_services", "top_process_trees", "events_cache"}) {
    EXPECT_TRUE(metrics.HasKey(key)) << key;
  }
  // No driver in a unit test: no queue group at all.
  EXPECT_FALSE(metrics.HasKey("queue_metrics"));
  // No rules engine figures are installed in this test, and the group then leaves no key.
  EXPECT_FALSE(metrics.HasKey("malicious_behavior_rules"));
  Quorvel::QuorvelMap cpu;
  ASSERT_EQ(metrics.GetMap("cpu", cpu), kStatusSuccess);
  // The two readings around the build bracket the value, as the real clock runs on: with 100
  // before and 101 after, both 100 and 101 pass.
  uint64_t uptime = 0;
  ASSERT_EQ(metrics.GetU64ByPath("uptime.system", uptime), kStatusSuccess);
  // The system's uptime in seconds when the document was built (a second
  // may begin between the build and a read after it).
  EXPECT_GE(uptime, before);
  EXPECT_LE(uptime, after);
}

// The hit counts of the global exception and event-filter lists go out as
// {"id", "count"} per filter that matched.
TEST(MetricsDocument, GlobalListsReportTheirFiltersHitCounts) {
  Orx::InstallDocumentSkeletons();
  // The lists and their hit counts are shared by the whole process; the reset here and the one at
  // the end keep this test's filter from mixing with that of another.
  PolicyLists::TEST_ResetAll();
  // One filter goes into both lists under the same id, so only the hit counts tell the two groups
  // apart.
  const std::string list =
      R"({"entries":[{"id":"by name","field":"process.name","value":"x.exe"}]})";
  ASSERT_EQ(Exceptionlist::LoadExceptionLists(nullptr, tktest::ListFromJson(list)), kStatusSuccess);
  ASSERT_EQ(
      EventFilterList::LoadEventFilterList(tktest::ListFromJson(list), EventFilterList::kGlobal),
      kStatusSuccess);
  Quorvel::QuorvelMap process;
  ASSERT_EQ(process.SetString("name", "x.exe"), kStatusSuccess);
  Quorvel::QuorvelMap event;
  ASSERT_EQ(event.SetMap("process", process), kStatusSuccess);
  // Each matching question counts as a hit. The exception list is asked once and the event filter
  // twice, so the expected counts 1 and 2 differ and a mix-up of the groups would show.
  EXPECT_TRUE(Exceptionlist::IsException(event));
  EXPECT_TRUE(EventFilterList::IsFiltered(event));
  EXPECT_TRUE(EventFilterList::IsFiltered(event));

  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetricsDocument(document);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  struct Case {
    const char* group;
    uint64_t hits;
  } cases[] = {{"exception_list", 1}, {"event_filter", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    Quorvel::QuorvelMap group;
    ASSERT_EQ(metrics.GetMap(c.group, group), kStatusSuccess);
    Quorvel::QuorvelMap global;
    ASSERT_EQ(group.GetMap("global", global), kStatusSuccess);
    Quorvel::QuorvelMap entry;
    // The only filter loaded must be the first entry of its list.
    ASSERT_EQ(global.GetMapAt("entries", 0, entry), kStatusSuccess);
    std::string id;
    uint64_t count = 0;
    EXPECT_EQ(entry.GetString("id", id), kStatusSuccess);
    EXPECT_EQ(id, "by name");
    EXPECT_EQ(entry.GetU64("count", count), kStatusSuccess) << entry.ToJsonString();
    EXPECT_EQ(count, c.hits);
  }
  PolicyLists::TEST_ResetAll();
}

// The rules engine as the document reads it: fixed figures, or none while
// `answers` is false.
class FixedEngineFigures : public MetadataThread::RulesEngineFigures {
 public:
  // Fills `out` even when it answers false, so a test shows that the document goes by the result
  // and not by what was written.
  bool RuleTimes(std::vector<MetadataThread::RuleTime>& out) override {
    out = times;
    return answers;
  }
  bool QueueFigures(MetadataThread::RulesEngineQueue& out) override {
    out = queue;
    return answers;
  }
  // May be changed while the figures are installed: the next document built sees the new answer.
  bool answers = true;
  std::vector<MetadataThread::RuleTime> times;
  MetadataThread::RulesEngineQueue queue;
};

// Installs the figures for the test's scope.
class ScopedEngineFigures {
 public:
  // The constructor keeps what was installed before and the destructor puts it back, even when a
  // failed ASSERT leaves the test early. The figures are one per process, so without this they
  // would leak into the tests that follow.
  explicit ScopedEngineFigures(std::shared_ptr<FixedEngineFigures> figures)
      : previous_(MetadataThread::UseRulesEngineFigures(std::move(figures))) {}
  ~ScopedEngineFigures() { (void)MetadataThread::UseRulesEngineFigures(previous_); }

 private:
  const std::shared_ptr<MetadataThread::RulesEngineFigures> previous_;
};

// The refusals of the rules engine's queue are in the document, beside the
// events its filter left out; without the engine's figures the group stays
// out.
TEST(MetricsDocument, TheRulesEngineQueueShowsWhatItRefused) {
  Orx::InstallDocumentSkeletons();
  auto engine = std::make_shared<FixedEngineFigures>();
  // In the order size, capacity, drops, skipped. The four numbers all differ, so two fields
  // swapped on their way into the document would fail the test.
  engine->queue = {17, 1000, 42, 7};
  {
    ScopedEngineFigures installed(engine);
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

    // The figures stay installed but refuse to answer. That must look the same in the document as
    // having none, which is checked after the scope ends.
    engine->answers = false;
    Quorvel::QuorvelMap refused;
    MetadataThread::BuildMetricsDocument(refused);
    // `metrics` is pointed at the second document here; the key checked next must be missing from
    // that one.
    ASSERT_TRUE(Metrics(refused, metrics));
    EXPECT_FALSE(metrics.HasKey("rules_engine"));
  }
  // The scope above has ended, so the earlier figures are back in place and the engine of this
  // test is no longer asked.
  Quorvel::QuorvelMap without;
  MetadataThread::BuildMetricsDocument(without);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(without, metrics));
  EXPECT_FALSE(metrics.HasKey("rules_engine"));
}

// The memory scan's lost requests and those refused by design (one waiting
// per process, the throttle) are carried apart, as `status` shows them.
TEST(MetricsDocument, TheMemoryScanQueuesShowLossesApartFromRefusalsByDesign) {
  Orx::InstallDocumentSkeletons();
  MemoryScanCounts::Counts& counts = MemoryScanCounts::Get();
  // The counters belong to the process and other tests may have raised them, so the test compares
  // with the values found here instead of with zero.
  const uint64_t lost = counts.lost.load();
  const uint64_t by_design = counts.RefusedByDesign();
  // Three different steps, so each counter can be recognised in the sums: losses grow by 3,
  // refusals by design by 5 + 7 = 12. A loss counted as a refusal would give 15.
  counts.lost.fetch_add(3);
  counts.refusedWaiting.fetch_add(5);
  counts.refusedThrottled.fetch_add(7);
  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetricsDocument(document);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  uint64_t drops = 0, refused = 0;
  ASSERT_EQ(metrics.GetU64ByPath("memory_scan.request_queues.drops", drops), kStatusSuccess);
  ASSERT_EQ(metrics.GetU64ByPath("memory_scan.request_queues.refused_by_design", refused),
            kStatusSuccess);
  EXPECT_EQ(drops, lost + 3);
  EXPECT_EQ(refused, by_design + 12);
}

// Each rule's share of the agent's uptime: whole milliseconds of evaluation
// over the uptime, and 0 while the agent is younger than five seconds.
TEST(MetricsDocument, BehaviourRulesShowTheirShareOfTheUptime) {
  Orx::InstallDocumentSkeletons();
  // Time moves only when the test advances it, so each uptime below is exact and the percentages
  // can be compared as fixed numbers.
  winemu::ScopedManualClock clock;
  // The start tick is shared by the whole process; it is kept here and written back at the end.
  const uint64_t start_before = Agent::State().startTick.Get();
  // Makes the agent's age 0 now, so that `age_ms` in the cases is its full uptime.
  Agent::State().startTick.Set(winemu::GetTickCount64());
  auto engine = std::make_shared<FixedEngineFigures>();
  // "alpha" has 2,500,999,999 ns, cut to 2500 whole ms: 25 percent of 10,000 ms and 12.5 percent
  // of 20,000 ms. Rounding up to 2501 ms would miss both. "beta" is one nanosecond short of 1 ms
  // and stays at 0 at every age.
  engine->times = {{"alpha", 2'500'999'999}, {"beta", 999'999}};
  ScopedEngineFigures installed(engine);
  // The age of 5000 is the edge: it still counts as too young, so even "alpha" shows 0 there.
  struct Case {
    uint64_t age_ms;
    double alpha;
    double beta;
  } cases[] = {{5000, 0.0, 0.0}, {10000, 25.0, 0.0}, {20000, 12.5, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "age " << c.age_ms);
    // The ages are counted from the start, not from the case before, so the clock moves only by
    // the difference: 5000, then 5000, then 10,000 ms.
    clock->Advance(c.age_ms - (winemu::GetTickCount64() - Agent::State().startTick.Get()));
    Quorvel::QuorvelMap document;
    MetadataThread::BuildMetricsDocument(document);
    Quorvel::QuorvelMap metrics;
    ASSERT_TRUE(Metrics(document, metrics));
    // The third map is for the question after the loop, which must fail: two rules give two
    // entries and no more.
    Quorvel::QuorvelMap rules[3];
    for (uint64_t i = 0; i < 2; ++i) {
      ASSERT_EQ(metrics.GetMapAt("malicious_behavior_rules", i, rules[i]), kStatusSuccess);
    }
    EXPECT_NE(metrics.GetMapAt("malicious_behavior_rules", 2, rules[2]), kStatusSuccess);
    std::string id;
    // Starts at a value no rule can have, so a read that leaves it untouched is not taken for a
    // share of 0.
    double percent = -1;
    ASSERT_EQ(rules[0].GetString("id", id), kStatusSuccess);
    EXPECT_EQ(id, "alpha");
    ASSERT_EQ(rules[0].GetDouble("endpoint_uptime_percent", percent), kStatusSuccess);
    EXPECT_DOUBLE_EQ(percent, c.alpha);
    ASSERT_EQ(rules[1].GetString("id", id), kStatusSuccess);
    EXPECT_EQ(id, "beta");
    ASSERT_EQ(rules[1].GetDouble("endpoint_uptime_percent", percent), kStatusSuccess);
    EXPECT_DOUBLE_EQ(percent, c.beta);
  }
  Agent::State().startTick.Set(start_before);
}

TEST(MetricsDocument, ThreadsWithAMeanComeFirstLargestFirst) {
  // The threads' lifetimes follow this clock while their processor time is real, so a long life
  // can be had without waiting for it.
  winemu::ScopedManualClock clock;
  std::atomic<bool> stop{false};
  Thread busy("MetricsBusyTestThread");
  ASSERT_EQ(busy.Start(&Busy, &stop), kStatusSuccess);
  // Wait until the spinning thread has used some processor time.
  ASSERT_TRUE(tktest::WaitFor([&busy] {
    // The stored processor times are brought up to date by this call, so it has to be repeated on
    // every try.
    ThreadRegistry::RefreshCpuTimes();
    const ThreadStatistics stats = busy.GetStatistics();
    // Only user time is looked at, as the loop in Busy makes no system calls. 20 ms over the 5001
    // ms set below is a mean of about 0.4, clearly above zero.
    return stats.userTime.tv_sec * 1000 + stats.userTime.tv_nsec / 1000000 >= 20;
  }));
  // One millisecond past the limit, the shortest life that gets a mean. The clock moves before the
  // second thread starts, so that one does not share in the advance.
  clock->Advance(5001);
  Thread young("MetricsYoungTestThread");
  std::atomic<bool> young_stop{false};
  ASSERT_EQ(young.Start(&Busy, &young_stop), kStatusSuccess);
  // The snapshot must not be taken before the new thread has its start tick, from which its
  // lifetime is counted.
  ASSERT_TRUE(tktest::WaitFor([&young] { return young.GetStatistics().startTick != 0; }));
  Quorvel::QuorvelMap document;
  // Called alone, without the rest of the document, and while both threads still run, so their
  // lifetimes reach up to the present tick.
  MetadataThread::AddThreads(document);
  // The threads are stopped and joined before the checks below, so an ASSERT that leaves the test
  // there leaves no thread using a flag that is gone.
  stop.store(true);
  young_stop.store(true);
  (void)busy.Join();
  (void)young.Join();
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  uint64_t count = 0;
  ASSERT_EQ(metrics.GetVectorSize("threads", count), kStatusSuccess);
  bool seen_without = false;
  // Larger than any mean, so the first thread passes the comparison with the one before it.
  double previous = 1e300;
  bool found_busy = false;
  bool found_young = false;
  // The list may also hold other threads of the process; the order is checked over all of them,
  // the presence of a mean only for the two started here.
  for (uint64_t i = 0; i < count; ++i) {
    Quorvel::QuorvelMap entry;
    ASSERT_EQ(metrics.GetMapAt("threads", i, entry), kStatusSuccess);
    std::string name;
    ASSERT_EQ(entry.GetString("name", name), kStatusSuccess);
    double mean = 0;
    const bool has = entry.GetDoubleByPath("cpu.mean", mean) == kStatusSuccess;
    if (has) {
      // Once a thread without a mean has been seen, no thread with one may follow.
      EXPECT_FALSE(seen_without) << "a thread with a mean after one without";
      EXPECT_LE(mean, previous);
      previous = mean;
    } else {
      seen_without = true;
    }
    if (name == "MetricsBusyTestThread") found_busy = has && mean > 0;
    // Stays false if the thread is missing from the list, so its absence fails the test as well.
    if (name == "MetricsYoungTestThread") found_young = !has;
  }
  EXPECT_TRUE(found_busy) << "a thread that lived 5001 ms has its mean";
  EXPECT_TRUE(found_young) << "a thread that lived under 5000 ms has none";
}

// Needs no skeletons, since the local document sets no header fields.
TEST(MetricsDocument, LocalRequestHoldsProcessorMemoryAndImpact) {
  Quorvel::QuorvelMap document;
  ASSERT_EQ(MetadataThread::BuildLocalMetricsDocument(document), kStatusSuccess);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  EXPECT_TRUE(metrics.HasKey("system_impact"));
  EXPECT_TRUE(metrics.HasKey("cpu"));
  // A group of the full document, absent here: the local request must not run the other groups.
  EXPECT_FALSE(metrics.HasKey("documents_volume"));
}

TEST(MetadataFeature, StartAndStopLeaveNothingBehindAndStartAgain) {
  // Starting the feature adds jobs to Cron, so Cron has to exist first.
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  // The second round shows that a stop clears enough for a new start, and that the start does not
  // add to leftovers of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Metadata::Start(), kStatusSuccess);
    EXPECT_NE(Metadata::GetGlobals().task.load(), 0u) << "the metadata pass is not scheduled";
    PolicyConfig::ConfigCallback callback = nullptr;
    ASSERT_EQ(PolicyConfig::GetInstance().GetConfigCallback("metadata", callback), kStatusSuccess);
    EXPECT_EQ(callback, &Metadata::Configure);
    size_t jobs = 0;
    for (const CronJob& job : Cron::GetInstance()->GetJobs()) {
      // Counted rather than looked for: a job left over from the first round would make 2 in the
      // second.
      jobs += job.callback == &SystemImpact::RollOverDay ? 1 : 0;
    }
    EXPECT_EQ(jobs, 1u);
    Metadata::Stop();
    EXPECT_EQ(Metadata::GetGlobals().task.load(), 0u) << "the metadata pass is still scheduled";
    // After the stop the feature's own job must be gone; other jobs may stay.
    for (const CronJob& job : Cron::GetInstance()->GetJobs()) {
      EXPECT_NE(job.callback, &SystemImpact::RollOverDay);
    }
  }
  Metadata::Stop();  // a second stop is harmless
}

// The program's answer to the sampler, as its runtime host gives it.
class FeatureRuntimeHost : public Core::RuntimeHost {
 public:
  bool ResumeGraceEnabled() override { return false; }
  uint64_t SystemCpuLastUpdate() override { return Metadata::SystemCpuLastUpdate(); }
};

// An idle agent's all-zero CPU samples count while the feature keeps its
// system CPU figures fresh: the sampler's question asks for an update,
// which the feature's job makes within a tick, however long the agent has
// run; only figures left stale for more than 10 s drop the sample.
TEST(MetadataFeature, ZeroCpuSamplesOfALongRunningAgentCount) {
  winemu::ScopedManualClock clock;
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  // The host in use before is kept and put back at the end, as it is shared by the whole process.
  const auto previous = Core::UseRuntimeHost(std::make_shared<FeatureRuntimeHost>());
  ASSERT_EQ(Metadata::Start(), kStatusSuccess);
  // The job's callback is found in Cron's list and then called by hand, so the test decides
  // exactly when its tick falls.
  CronCallback serve = nullptr;
  for (const CronJob& job : Cron::GetInstance()->GetJobs()) {
    if (job.callback == &MetadataThread::ServeSystemCpuRequest) serve = job.callback;
  }
  ASSERT_NE(serve, nullptr) << "no job keeps the system CPU figures fresh";
  TrackingInfo info;
  const uint64_t started = winemu::GetTickCount64();
  EXPECT_EQ(Metadata::SystemCpuLastUpdate(), started);  // read at the start
  for (int sample = 1; sample <= 3; ++sample) {
    SCOPED_TRACE(sample);
    // Each round moves the time, lets the job run and then adds a sample. The job answers the
    // question asked by the sample before; without it the figures would be 10 s old at the second
    // sample and 15 s at the third.
    clock->Advance(5000);
    serve(nullptr);  // the job's tick after the last question
    EXPECT_EQ(TrackingInfo::AddSample(info, 0, 0, 0), kStatusSuccess);
  }
  EXPECT_EQ(info.processor.Snapshot().count, 3u);
  // Figures nobody updated for 15 s: the sample is dropped.
  clock->Advance(15000);
  // The job has not run since the clock moved 15 s, which is past the 10 s limit. The sample is
  // refused with a status, and the count checked next stays at 3.
  EXPECT_EQ(TrackingInfo::AddSample(info, 0, 0, 0), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(info.processor.Snapshot().count, 3u);
  Metadata::Stop();
  (void)Core::UseRuntimeHost(previous);
}

// The started agent names each busy process's code signature in the
// system-impact report: the signer of a signed executable; an unsigned one
// is reported as such, not in the state of no attempt.
class SystemImpactSignatures : public codesig_test::CodeSignatureTest {
 protected:
  void TearDown() override {
    // The feature is stopped first, while the lookup, the store and Cron it worked with still
    // exist; they are cleared after it. The base class comes last, when nothing of the test uses
    // its fixture any more.
    Metadata::Stop();
    (void)SystemImpact::SetSignatureLookup(nullptr);
    SystemImpact::ResetStore();
    Cron::Teardown();
    CodeSignatureTest::TearDown();
  }
};

TEST_F(SystemImpactSignatures, TheReportCarriesTheExecutablesCodeSignature) {
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  ASSERT_EQ(Metadata::Start(), kStatusSuccess);
  FileObjectInMemoryCache::SetCapacity(64);
  const std::filesystem::path dir = root_ + "/busy";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(codesig_test::SignedFixtures::Get().File("trusted.dll"),
                             dir / "signed.exe");
  std::filesystem::copy_file(codesig_test::kPeImage, dir / "plain.exe");
  // The report's entries are read back by index, so their order must match this table. The signed
  // file is both added first and given the larger time.
  struct Case {
    const char* file;
    uint64_t ms;
    bool exists;
    bool trusted;
    const char* subject;
  } kCases[] = {{"signed.exe", 50, true, true, "Tarnvik Test Publisher"},
                {"plain.exe", 40, false, false, nullptr}};
  for (const Case& c : kCases) {
    WString dos;
    // The table is keyed by the DOS path in UTF-8, so the Linux path of the copy is converted
    // twice before it is entered.
    ASSERT_TRUE(winemu::LinuxPathToDos((dir / c.file).string(), &dos));
    ASSERT_EQ(EventPerformanceMonitor::ExecutableTable()
                  .GetOrInsert(winemu::Utf16ToUtf8(dos))
                  ->Add(7, EventPerformanceMonitor::DaySlot{c.ms, 1}),
              kStatusSuccess);
  }
  Quorvel::QuorvelMap document;
  ASSERT_EQ(MetadataThread::BuildLocalMetricsDocument(document), kStatusSuccess);
  Quorvel::QuorvelMap metrics;
  ASSERT_TRUE(Metrics(document, metrics));
  for (size_t i = 0; i < 2; ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.file);
    Quorvel::QuorvelMap entry;
    Quorvel::QuorvelMap signature;
    ASSERT_EQ(metrics.GetMapAt("system_impact", i, entry), kStatusSuccess);
    ASSERT_EQ(entry.GetMapByPath("process", signature), kStatusSuccess);
    // "code_signature" is a list, of which the first element is read. The map that held "process"
    // is reused for the result, so from here on `signature` is the signature itself.
    ASSERT_EQ(signature.GetMapAt("code_signature", 0, signature), kStatusSuccess)
        << entry.ToJsonString();
    // Starts as the opposite of what is expected, so a read that reports success without setting
    // the flag fails the test.
    bool flag = !c.exists;
    ASSERT_EQ(signature.GetBool("exists", flag), kStatusSuccess);
    EXPECT_EQ(flag, c.exists);
    std::string text;
    // Only the signed file has a subject to compare; for the other one the null in the table
    // selects the check for a missing status.
    if (c.subject != nullptr) {
      ASSERT_EQ(signature.GetString("subject_name", text), kStatusSuccess);
      EXPECT_EQ(text, c.subject);
      ASSERT_EQ(signature.GetBool("trusted", flag), kStatusSuccess);
      EXPECT_EQ(flag, c.trusted);
    } else {
      // Looked at and found unsigned: no status of its own.
      EXPECT_FALSE(signature.HasKey("status")) << signature.ToJsonString();
    }
  }
}

}  // namespace
