// The metadata pass: when it sends, with which reason, and what the
// documents carry; its schedule and the off-schedule request; the
// heartbeat; the disk-space check.
#include "host/metadata/metadata_thread.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/metadata/heartbeat.h"
#include "host/metadata/host_facts.h"
#include "host/metadata/metadata_feature.h"
#include "policy/interfaces/policy_host_test_util.h"
#include "policy/interfaces/policy_outputs.h"
#include "rules/common_schema/document_skeletons.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/system/info/computer_name.h"
#include "winemu/system/info/os_release.h"
#include "winemu/system/network/adapters.h"

namespace {

std::mutex g_sent_lock;
std::vector<std::string> g_sent;  // "event.action" or "message" of each document

// Stands in for the host's send and notes the documents in sending order. The lock is needed
// because a scheduled pass sends from the shared timer's thread while the test reads the list.
NimboStatus Capture(const Quorvel::QuorvelMap& document, uint32_t /*flags*/) {
  std::string what;
  // The heartbeat document has no event section, so it is known by its message instead.
  if (document.GetStringByPath("event.action", what) != kStatusSuccess) {
    (void)document.GetString("message", what);
  }
  std::lock_guard<std::mutex> hold(g_sent_lock);
  g_sent.push_back(what);
  return kStatusSuccess;
}

size_t SentCount() {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  return g_sent.size();
}

// The swap empties the list within the same hold, so a check sees just what was sent since the
// last take.
std::vector<std::string> TakeSent() {
  std::lock_guard<std::mutex> hold(g_sent_lock);
  std::vector<std::string> sent;
  sent.swap(g_sent);
  return sent;
}

// A test starts with fixed host facts, an applied policy, clear request bytes and an empty list of
// sent documents, so a pass sends only for what the test itself does. TearDown undoes the fakes
// because the state behind them is process-wide and would reach the next test.
class MetadataThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->send = &Capture;
    Orx::InstallDocumentSkeletons();
    winemu::SetComputerNamesForTesting(winemu::ComputerNames{"host-a", "example.org"});
    winemu::SetAdaptersForTesting(
        std::vector<winemu::TestAdapter>{{"eth0", u"eth0", {2, 0, 0, 0, 0, 1}, {"10.0.0.2"}}});
    winemu::HostOsRelease release{"Debian GNU/Linux", "12 (bookworm)", "12", "", "6.1.0"};
    winemu::SetHostOsReleaseForTesting(release);
    // The facts are dropped and read once with the fakes in place, so that the first Pass of a
    // test finds them unchanged and can be idle.
    MetadataThread::TEST_ResetHostFacts();
    (void)MetadataThread::RefreshHostFacts();
    Metadata::TEST_Reset();
    AppliedPolicySnapshot applied;
    // Pass goes on to send only if this status is not empty.
    applied.status = "success";
    AppliedPolicyInfo::Set(applied);
    (void)TakeSent();
  }
  void TearDown() override {
    AppliedPolicyInfo::Set(AppliedPolicySnapshot{});
    winemu::SetComputerNamesForTesting(std::nullopt);
    winemu::SetAdaptersForTesting(std::nullopt);
    winemu::SetHostOsReleaseForTesting(std::nullopt);
    MetadataThread::TEST_ResetHostFacts();
    Metadata::TEST_Reset();
  }
  tktest::ScopedPolicyHost host_;
};

TEST_F(MetadataThreadTest, ScheduledSendComesAfterTheDailyCountOfPasses) {
  uint32_t elapsed = 0;
  // 287 passes of 300 seconds make 86100, one step short of the default interval of 86400; the
  // 288th reaches it and sends.
  for (int pass = 1; pass < 288; ++pass) {
    ASSERT_EQ(MetadataThread::Pass(300, elapsed), MetadataThread::PassResult::kIdle) << pass;
  }
  std::string reason;
  EXPECT_EQ(MetadataThread::Pass(300, elapsed, &reason), MetadataThread::PassResult::kSent);
  EXPECT_EQ(reason, "schedule");
  EXPECT_EQ(elapsed, 0u);
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{"endpoint_metadata", "endpoint_metrics"}));
}

TEST_F(MetadataThreadTest, RequestsChooseTheReasonAndOnlyAPolicyRestartsTheCount) {
  uint32_t elapsed = 0;
  std::string reason;
  Metadata::RequestOffSchedule(false);
  EXPECT_EQ(MetadataThread::Pass(300, elapsed, &reason), MetadataThread::PassResult::kSent);
  EXPECT_EQ(reason, "off-schedule send request");
  EXPECT_EQ(elapsed, 300u) << "an off-schedule send keeps the daily count";
  Metadata::RequestOffSchedule(false);
  Metadata::RequestOffSchedule(true);  // two requests count as one; the later flag wins
  EXPECT_EQ(MetadataThread::Pass(300, elapsed, &reason), MetadataThread::PassResult::kSent);
  EXPECT_EQ(reason, "policy changed");
  // The count stood at 300 from the pass before and rose to 600 with this one; the policy send
  // sets it back to 0.
  EXPECT_EQ(elapsed, 0u);
  EXPECT_EQ(MetadataThread::Pass(300, elapsed), MetadataThread::PassResult::kIdle);
  // Two sending passes with two documents each; the idle pass adds none.
  EXPECT_EQ(TakeSent().size(), 4u);
}

TEST_F(MetadataThreadTest, ChangedHostFactSendsWithThatReason) {
  uint32_t elapsed = 0;
  std::string reason;
  // Changed after the read in SetUp, so it is the refresh inside Pass that meets the new name.
  winemu::SetComputerNamesForTesting(winemu::ComputerNames{"host-b", "example.org"});
  EXPECT_EQ(MetadataThread::Pass(300, elapsed, &reason), MetadataThread::PassResult::kSent);
  EXPECT_EQ(reason, "system info changed");
  const std::vector<std::string> sent = TakeSent();
  // At least two, because a changed fact may add the last policy response behind the metadata and
  // metrics documents.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "endpoint_metadata");
}

TEST_F(MetadataThreadTest, NothingIsSentBeforeAPolicyWasApplied) {
  // A default snapshot has an empty status, which Pass takes as no policy applied. The request
  // below makes the pass due, so the answer is kNoPolicy and not kIdle.
  AppliedPolicyInfo::Set(AppliedPolicySnapshot{});
  uint32_t elapsed = 0;
  Metadata::RequestOffSchedule(true);
  EXPECT_EQ(MetadataThread::Pass(300, elapsed), MetadataThread::PassResult::kNoPolicy);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(MetadataThreadTest, MetadataDocumentCarriesTheHostFacts) {
  Quorvel::QuorvelMap document;
  MetadataThread::BuildMetadataDocument(document);
  std::string text;
  ASSERT_EQ(document.GetStringByPath("host.hostname", text), kStatusSuccess);
  EXPECT_EQ(text, "host-a");
  ASSERT_EQ(document.GetStringByPath("host.os.Ext.variant", text), kStatusSuccess);
  EXPECT_EQ(text, "Debian GNU/Linux");
  ASSERT_EQ(document.GetStringByPath("host.os.kernel", text), kStatusSuccess);
  EXPECT_EQ(text, "6.1.0");
  ASSERT_EQ(document.GetStringByPath("Vodazere.status", text), kStatusSuccess);
  EXPECT_EQ(text, "enrolled");
  ASSERT_EQ(document.GetStringByPath("message", text), kStatusSuccess);
  EXPECT_EQ(text, "Vodazere metadata");
}

// The scheduled pass: an off-schedule request reaches it only while the
// feature runs, and then brings it forward at once, with no move of the clock.
TEST_F(MetadataThreadTest, OffScheduleRequestsReachThePassOnlyWhileTheFeatureRuns) {
  winemu::ScopedManualClock clock;
  ASSERT_EQ(MetadataThread::Schedule(), kStatusSuccess);
  // Refused while the stored task id is not 0; two scheduled passes would both add to the one
  // elapsed count.
  EXPECT_EQ(MetadataThread::Schedule(), kStatusAlreadyRunning);
  Metadata::RequestOffScheduleWhileRunning(false);
  // A request made while the feature is not running is dropped, not kept for a later pass.
  EXPECT_EQ(Metadata::GetGlobals().offScheduleRequest.load(), 0u);
  Metadata::GetGlobals().running.store(true);  // as the end of a successful start leaves it
  Metadata::RequestOffScheduleWhileRunning(true);
  // The pass runs on another thread, so the test waits until both documents are there before it
  // unschedules and compares.
  EXPECT_TRUE(tktest::WaitFor([] { return SentCount() >= 2; })) << "the request was not served";
  MetadataThread::Unschedule();
  EXPECT_EQ(TakeSent(), (std::vector<std::string>{"endpoint_metadata", "endpoint_metrics"}));
  EXPECT_EQ(Metadata::GetGlobals().offScheduleRequest.load(), 0u) << "the pass left the request";
}

// Without a request the pass comes on its step of the clock and not a tick
// before; after Unschedule it comes no more.
TEST_F(MetadataThreadTest, TheScheduledPassComesOnItsStepOfTheClock) {
  winemu::ScopedManualClock clock;
  const uint64_t scheduled = clock->TickCount64();
  ASSERT_EQ(MetadataThread::Schedule(), kStatusSuccess);
  // A changed host fact makes the pass send, so that it shows.
  winemu::SetComputerNamesForTesting(winemu::ComputerNames{"host-b", "example.org"});
  // The timer's thread must already be waiting for this deadline, 300000 ms after scheduling,
  // before the clock moves. Otherwise the check for no documents could pass merely because the
  // thread had not got there yet.
  ASSERT_TRUE(tktest::WaitForClockWaiter(scheduled + MetadataThread::kMaxWaitSeconds * 1000));
  clock->Advance(MetadataThread::kMaxWaitSeconds * 1000 - 1);
  EXPECT_EQ(SentCount(), 0u) << "the pass came before its step";
  clock->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([] { return SentCount() >= 2; })) << "the pass did not come";
  MetadataThread::Unschedule();
  EXPECT_EQ(TakeSent()[0], "endpoint_metadata");
  // The cleared id is what lets a later Schedule succeed.
  EXPECT_EQ(Metadata::GetGlobals().task.load(), 0u);
}

TEST_F(MetadataThreadTest, HeartbeatIntervalsOnTheInjectableClock) {
  winemu::ScopedManualClock clock;
  HeartbeatThread::Heartbeat heartbeat;
  EXPECT_FALSE(HeartbeatThread::CheckAndSend(heartbeat)) << "disabled sends nothing";
  heartbeat.enabled.store(true);
  for (uint32_t interval : {60u, 90u}) {
    SCOPED_TRACE(interval);
    heartbeat.intervalSeconds.store(interval);
    // With the last send set back to 0, the first check of each round sends at once, and the
    // checks below are counted from that send.
    heartbeat.lastSendTick.store(0);
    ASSERT_TRUE(HeartbeatThread::CheckAndSend(heartbeat));
    // The thread checks once a minute: count the checks between sends.
    int checks = 0;
    do {
      clock->Advance(HeartbeatThread::kCheckIntervalMs);
      ++checks;
    } while (!HeartbeatThread::CheckAndSend(heartbeat));
    // The checks come 60 and 120 seconds after the send: the first already meets an interval of
    // 60, while 90 is met only by the second.
    EXPECT_EQ(checks, interval == 60 ? 1 : 2);
  }
  // Two rounds with two sends each, one at the start and one that ends the loop.
  EXPECT_EQ(TakeSent(), std::vector<std::string>(4, "Vodazere heartbeat"));
}

TEST_F(MetadataThreadTest, HeartbeatDocumentHasExactlyItsKeys) {
  Quorvel::QuorvelMap document;
  HeartbeatThread::BuildDocument(document);
  std::vector<std::string> keys;
  // The whole key list is compared, so an added key fails the test just as a lost one does.
  ASSERT_EQ(document.GetKeys(keys), kStatusSuccess);
  // Maps keep their keys in byte order.
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "agent", "billable", "data_stream",
                                            "message"}));
  // Starts as true, so that the false expected below can only come from the document.
  bool billable = true;
  ASSERT_EQ(document.GetBool("billable", billable), kStatusSuccess);
  EXPECT_FALSE(billable);
  std::string type = "x";
  ASSERT_EQ(document.GetStringByPath("data_stream.type", type), kStatusSuccess);
}

TEST_F(MetadataThreadTest, ClearingServerlessStopsTheHeartbeatsAndStopEndsTheThread) {
  winemu::ScopedManualClock clock;
  // Configure and Stop work on this process-wide heartbeat, so a local one as in the interval test
  // would not show their effect.
  HeartbeatThread::Heartbeat& heartbeat = HeartbeatThread::GetInstance();
  heartbeat.lastSendTick.store(0);  // the process-wide heartbeat may have sent before
  ASSERT_EQ(HeartbeatThread::Configure(true, 60), kStatusSuccess);
  ASSERT_TRUE(tktest::WaitFor([&heartbeat] { return heartbeat.lastSendTick.load() != 0; }))
      << "thread state " << static_cast<int>(heartbeat.thread.GetState()) << ", enabled "
      << heartbeat.enabled.load() << ", tick " << winemu::GetTickCount64();
  EXPECT_EQ(TakeSent(), std::vector<std::string>{"Vodazere heartbeat"});
  ASSERT_EQ(HeartbeatThread::Configure(false, 60), kStatusSuccess);
  EXPECT_FALSE(heartbeat.enabled.load());
  // Switching off clears the flag and leaves the thread running; it is Stop that joins it.
  EXPECT_EQ(heartbeat.thread.GetState(), ThreadState::kRunning);
  // Ten minutes is well past the interval of 60 seconds, so only the cleared flag can hold the
  // send back.
  clock->Advance(10 * 60000);
  EXPECT_FALSE(HeartbeatThread::CheckAndSend(heartbeat));
  HeartbeatThread::Stop();
  EXPECT_EQ(heartbeat.thread.GetState(), ThreadState::kJoined);
}

TEST(FreeDiskSpace, ThresholdsTable) {
  constexpr uint64_t kGb = uint64_t{1} << 30;
  // Without thresholds, 500 KiB free cannot take 1 MiB. With 10 GB to keep, 12 less 3 leaves 9 and
  // is short, while 14 less 3 leaves 11. With 5 percent of 100 GB to keep, 6 less 2 leaves 4 and
  // is short, while 6 with nothing to write is enough. The last row needs the largest 64-bit
  // value, where a sum with any other figure would wrap round, and must still come out short.
  const struct {
    uint64_t free;
    uint64_t total;
    uint64_t needed;
    uint32_t gb;
    uint32_t percent;
    bool shortage;
  } rows[] = {
      {500 * 1024, 100 * kGb, 1024 * 1024, 0, 0, true},
      {12 * kGb, 100 * kGb, 3 * kGb, 10, 0, true},
      {14 * kGb, 100 * kGb, 3 * kGb, 10, 0, false},
      {6 * kGb, 100 * kGb, 2 * kGb, 0, 5, true},
      {6 * kGb, 100 * kGb, 0, 0, 5, false},
      {6 * kGb, 100 * kGb, UINT64_MAX, 0, 0, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Metadata::IsSpaceShort(row.free, row.total, row.needed, row.gb, row.percent),
              row.shortage)
        << row.free << " " << row.needed;
  }
  // The reset also forgets the drive. With a threshold set and the greatest possible need, only
  // the missing drive can make the answer false.
  Metadata::TEST_Reset();
  Metadata::GetGlobals().thresholdGb.store(10);
  EXPECT_FALSE(Metadata::IsFreeDiskSpaceLow(UINT64_MAX)) << "no drive: never short";
  // The thresholds are process-wide, so the 10 set above must not stay behind for other tests.
  Metadata::TEST_Reset();
}

}  // namespace
