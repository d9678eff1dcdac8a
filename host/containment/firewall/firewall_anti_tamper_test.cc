// The firewall anti-tamper feature's events: the record of one tampering,
// and its road through the event source and the events queue into the
// file output, once however often the source was configured, and not at
// all once the source is stopped.
#include "host/containment/firewall/firewall_anti_tamper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "eventlib/categoriser/event_updater.h"
#include "events/queue/queue_test_util.h"
#include "events/queue/queue_thread.h"
#include "events/sources/owned/firewall_anti_tamper_event_source.h"
#include "events/state/events_hooks_test_util.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using Events::Sources::FirewallAntiTamperEventSource;

TEST(FirewallAntiTamper, TheRecordOfATampering) {
  struct Case {
    bool removed;
    const char* outcome;
  };
  // The outcome is the rule addition's: undone when the filter was deleted.
  for (const Case& c : {Case{true, "failure"}, Case{false, "success"}}) {
    FirewallAntiTamper::Tampering tampering{7734, u"C:\\Tools\\blocker.exe", "203.0.113.9",
                                            c.removed};
    const auto event = FirewallAntiTamper::BuildTamperEvent(tampering);
    EXPECT_EQ(event->GetApiName(), "INetFwRules::Add");
    EXPECT_EQ(event->GetEventProvider(), "Windows-Firewall");
    EXPECT_EQ(event->GetEventOutcome(), c.outcome);
    EXPECT_EQ(event->GetApiSummary(),
              "INetFwRules::Add( 7734, C:\\Tools\\blocker.exe, 203.0.113.9 )");
    EXPECT_EQ(event->GetEventFlag(), Events::SourceMask(Events::kSourceFirewallAntiTamper));
    // The system adds the filter: pid 4, an API event of a creation.
    EXPECT_EQ(event->GetPid(), 4u);
    EXPECT_EQ(event->GetEventTypeOrx(), std::vector<std::string>{"creation"});
    EXPECT_EQ(event->GetEventCategory(), std::vector<std::string>{"api"});
    EXPECT_FALSE(event->GetPerformanceEntry());
  }
  // The drop's measurement goes with the record to the queue.
  const auto measurement = EventPerformanceMonitor::StartMeasurement(26, std::string());
  const auto measured = FirewallAntiTamper::BuildTamperEvent(
      FirewallAntiTamper::Tampering{1, u"a.exe", "unknown", false}, measurement);
  EXPECT_EQ(measured->GetPerformanceEntry(), measurement);
  EXPECT_EQ(measured->GetPerformanceEntry()->sourceId, 26);
}

class FirewallAntiTamperRoadTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    output_ = std::make_unique<tktest::FileOutput>();
    ASSERT_EQ(output_->status(), kStatusSuccess);
    state_.output = &output_->context();
    state_.sourcesRunning.store(1);
    const uint64_t bit = Events::SourceMask(Events::kSourceFirewallAntiTamper);
    state_.settings.effectiveSourceWord.store(bit);
    state_.settings.emitWord.store(bit);
    state_.upper = Events::CpuLimitedLayer();
    cache_.Install(state_);
    // The categorisation that the native enrichment gives API records.
    enrich_.Install(state_, [](const std::shared_ptr<Event>& event) {
      if (event->EventType == ApiEvent::kEventType) {
        EventUpdater::UpdateApiEvent(static_cast<ApiEvent*>(event.get()));
      }
      return kStatusSuccess;
    });
    FirewallAntiTamper::Install();
    ASSERT_EQ(QueueThread::Start(state_), kStatusSuccess);
  }
  void TearDown() override {
    (void)FirewallAntiTamperEventSource(state_).Stop();
    FirewallAntiTamper::Uninstall();
    (void)QueueThread::Stop(state_);
    output_.reset();
    SandboxFixture::TearDown();
  }
  NimboStatus ConfigureWord(uint64_t word) {
    Events::SourceSettings settings;
    settings.requestedWord = word;
    Events::SourceStateReport report;
    report.effectiveWord = word;
    return FirewallAntiTamperEventSource(state_).Configure(settings, report);
  }
  // The waits of these tests: 30 s of real time, moving the manual clock
  // 25 ms every 5 ms so that the output's flush timer runs.
  tktest::WaitBound MovingClock() {
    return {std::chrono::seconds(30), std::chrono::milliseconds(5),
            [this] { clock_->Advance(25); }};
  }
  size_t Documents(const std::string& text) {
    return tktest::CountContaining(output_->Lines(), text);
  }

  winemu::ScopedManualClock clock_;
  Events::EventsPluginState state_;
  tktest::EnrichmentFunction enrich_;
  tktest::StandInProcessCache cache_;
  std::unique_ptr<tktest::FileOutput> output_;
};

TEST_F(FirewallAntiTamperRoadTest, ATamperingBecomesOneDocumentWhileTheSourceRuns) {
  const uint64_t bit = Events::SourceMask(Events::kSourceFirewallAntiTamper);
  // Stopped: the feature's record reaches no queue.
  FirewallAntiTamper::ReportTampering({1, u"C:\\early.exe", "198.51.100.1", true});
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ConfigureWord(bit), kStatusSuccess);
    ASSERT_EQ(ConfigureWord(bit), kStatusSuccess);
    if (round < 2) {
      ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
    }
  }
  EXPECT_EQ(FirewallAntiTamper::Callbacks()->Size(), 1u);
  FirewallAntiTamper::ReportTampering({2, u"C:\\Tools\\blocker.exe", "203.0.113.9", true});
  ASSERT_TRUE(tktest::WaitFor([&] { return Documents("blocker.exe") >= 1; }, MovingClock()));
  const std::string line = output_->Lines().back();
  EXPECT_NE(line.find(R"("name":"INetFwRules::Add")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("outcome":"failure")"), std::string::npos) << line;
  ASSERT_EQ(ConfigureWord(0), kStatusSuccess);
  FirewallAntiTamper::ReportTampering({3, u"C:\\late.exe", "198.51.100.3", false});
  // The marker: sent while running again, after the one that was not.
  ASSERT_EQ(ConfigureWord(bit), kStatusSuccess);
  FirewallAntiTamper::ReportTampering({4, u"C:\\marker.exe", "198.51.100.4", false});
  ASSERT_TRUE(tktest::WaitFor([&] { return Documents("marker.exe") >= 1; }, MovingClock()));
  const std::vector<std::string> lines = output_->Lines();
  EXPECT_EQ(tktest::CountContaining(lines, "blocker.exe"), 1u);
  EXPECT_EQ(tktest::CountContaining(lines, "early.exe"), 0u);
  EXPECT_EQ(tktest::CountContaining(lines, "late.exe"), 0u);
}

}  // namespace
