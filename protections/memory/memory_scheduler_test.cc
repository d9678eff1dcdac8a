/*
 * Checks how memory scan requests are queued, delayed, throttled, seeded and counted, and how a
 * policy section becomes scan settings. A typical test passes an event to OnEvent, moves a manual
 * clock and calls Tick, which hands due requests from the pending queue to the ready queue. Scans
 * run on a thread only after Start, so tests that never call it can count the ready queue without
 * a race. Queues, settings and counters are shared by the whole process: the fixture resets state
 * around its tests, and counters are compared with values read beforehand. The configure tests run
 * without the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/diagnostics/memory_scan_counts.h"
#include "core/time/cron.h"
#include "core/time/platform_time.h"
#include "driverlink/sync_message_manager.h"
#include "eventlib/api_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "events/queue/event_performance_monitor.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/memory_protection.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/thread_monitor/thread_monitor.h"
#include "testing/runtime_host_double.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"

namespace MemoryProtection::MemoryScan {
namespace {

// The unique pid is derived from the pid, so two events for pid 4001 describe the same process, as
// a start and its end must. A null action leaves the event without one, which suits records that
// are queued directly or listed as running.
std::shared_ptr<Event> ProcessOf(uint32_t pid, const char* action) {
  auto event = std::make_shared<ProcessEvent>(true);
  event->SetPid(pid);
  event->SetUniquePid("unique-" + std::to_string(pid));
  event->SetTimestamp(winemu::GetSystemTimeAsFileTime());
  if (action != nullptr) event->SetEventAction({action});
  return event;
}

// Builds a network event with all the fields the trigger needs. The port given is the destination
// port whichever direction is passed, so a test varies just port and direction.
std::shared_ptr<Event> ConnectionOf(uint32_t pid, uint32_t port, const char* direction) {
  auto event = std::make_shared<NetworkEvent>(true);
  event->SetPid(pid);
  event->SetUniquePid("unique-" + std::to_string(pid));
  event->SetTimestamp(winemu::GetSystemTimeAsFileTime());
  event->SetNetworkType("ipv4");
  event->SetNetworkTransport("tcp");
  event->SetNetworkDirection(direction);
  event->SetDestinationPort32(port);
  return event;
}

class MemorySchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scan flags are set to 0 for the test and the former value is kept, so that TearDown can put
    // it back.
    previousFlags_ = TEST_SetScanFlags(0);
    ResetForTesting();
    Mutex::LockGuard guard(SettingsLock());
    Settings& settings = GetSettings();
    settings.productionEnabled = true;
    settings.diagnosticEnabled = false;
    settings.scanOnNetworkEvent = false;
    settings.scanRunningProcesses = true;
    // With no seeding pending, a test's own RequestSeeding takes the current tick as its start. A
    // request left over from elsewhere would keep its older time and shorten the delay under test.
    CancelSeeding(settings);
  }
  void TearDown() override {
    // The resume test puts the platform time into a quiet period that changes what a process start
    // queues. Clearing it here keeps that from reaching the next test.
    PlatformTime::ResetResumeStateForTesting();
    (void)TEST_SetScanFlags(previousFlags_);
    ResetForTesting();
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().productionEnabled = false;
    CancelSeeding(GetSettings());
  }

  // Time stands still unless a test advances it, which is what lets the tests check a due time to
  // the millisecond.
  winemu::ScopedManualClock clock_;
  // Memory protection's host: rules loaded while `rulesLoaded_`, the
  // running processes `running_` (both read on the test's own thread).
  class SchedulerHost : public MemoryProtection::StandaloneHost {
   public:
    explicit SchedulerHost(MemorySchedulerTest& test) : test_(test) {}
    std::string RuleSetName(bool, bool) override {
      // A scan that costs time: its rule set is taken while it is measured.
      if (test_.scanCostMs_ != 0) test_.clock_->Advance(test_.scanCostMs_);
      // An empty name is how the host says that no rules are loaded; RulesLoaded tests for just
      // that before seeding may go ahead.
      return test_.rulesLoaded_ ? "rules" : "";
    }
    void RunningProcesses(std::vector<std::shared_ptr<Event>>& out) override {
      out = test_.running_;
    }

   private:
    MemorySchedulerTest& test_;
  };
  bool rulesLoaded_ = true;
  // Milliseconds the manual clock jumps each time the host is asked for its rule set name; 0
  // leaves the clock alone.
  uint32_t scanCostMs_ = 0;
  std::vector<std::shared_ptr<Event>> running_;
  uint32_t previousFlags_ = 0;
  // Declared last, so it is destroyed first: the host holds a reference to the fixture and reads
  // the members above, which must outlive its time as the installed host.
  tktest::MemoryHostScope host_{std::make_shared<SchedulerHost>(*this)};
};

// A start queues two requests, due 5000 ms and 120000 ms later. The clock goes 4999, then 1 more
// to 5000, then 115000 more to 120000, and one request comes out at each of the two due times.
TEST_F(MemorySchedulerTest, ProcessStartQueuesScansAfter5And120Seconds) {
  ASSERT_EQ(OnEvent(ProcessOf(4000, "exec")), kStatusSuccess);
  EXPECT_EQ(PendingQueue().Size(), 2u);
  std::shared_ptr<Event> out;
  clock_->Advance(4999);
  // One millisecond early nothing is handed out; the next step shows that a request is due at its
  // exact time, not after it.
  EXPECT_FALSE(PendingQueue().PopDue(out));
  clock_->Advance(1);
  EXPECT_TRUE(PendingQueue().PopDue(out));
  clock_->Advance(115000);
  EXPECT_TRUE(PendingQueue().PopDue(out)) << "115 s after the first hand-out: not throttled";

  ASSERT_EQ(OnEvent(ProcessOf(4001, "start")), kStatusSuccess);
  ASSERT_EQ(OnEvent(ProcessOf(4001, "end")), kStatusSuccess);
  EXPECT_EQ(PendingQueue().Size(), 0u) << "the end removes every request of the pid";

  EXPECT_EQ(OnEvent(nullptr), kStatusInvalidParameter);
  // A pid without a timestamp is a malformed event, told apart by its status from the null event
  // above.
  auto no_time = std::make_shared<ProcessEvent>(true);
  no_time->SetPid(5);
  EXPECT_EQ(OnEvent(no_time), kStatusAnInvalidOrCorruptedEventWasFound);
}

// An exec without a fork (a wrapper such as env or setpriv) ends the image
// that ran and starts a new one under the same pid; the old image's end
// may come before or after the new one's start, and within the same
// millisecond. Either way the new image's scans wait and go to the ready
// queue, and nothing of the old image's is left.
TEST_F(MemorySchedulerTest, AnExecWithoutAForkIsScannedAsTheNewProcessItIs) {
  // Overrides the unique pid that ProcessOf derives, so that "old" and "new" share pid 4300 and
  // differ only in identity.
  const auto image = [](const char* unique, const char* action) {
    std::shared_ptr<Event> event = ProcessOf(4300, action);
    event->SetUniquePid(unique);
    return event;
  };
  struct Step {
    const char* unique;
    const char* action;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The steps run without moving the clock, so the start and end of both images fall in the same
  // millisecond, which is the hardest order to tell apart.
  const std::vector<Case> cases = {
      {"the old image ends first", {{"old", "start"}, {"old", "end"}, {"new", "exec"}}},
      {"the old image ends after the new one's start",
       {{"old", "start"}, {"new", "exec"}, {"old", "end"}}},
      {"the old image's end never comes", {{"old", "start"}, {"new", "exec"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one pid, so what the previous case queued, and its throttle history, must be
    // gone before the next begins.
    ResetForTesting();
    for (const Step& step : c.steps)
      ASSERT_EQ(OnEvent(image(step.unique, step.action)), kStatusSuccess);
    EXPECT_TRUE(PendingQueue().Contains(4300, "new"));
    clock_->Advance(kStartScanDelayMs);
    Tick();
    EXPECT_TRUE(ReadyQueue().Contains(4300, "new")) << "the new image's first scan is ready";
    EXPECT_TRUE(PendingQueue().Contains(4300, "new")) << "and its late scan waits";
    // Only the three-step cases include the end of the old image. In the two-step case nothing has
    // told the scheduler that it ended, so nothing is asserted about its requests.
    if (c.steps.size() == 3) {
      EXPECT_FALSE(ReadyQueue().Contains(4300, "old"));
      EXPECT_FALSE(PendingQueue().Contains(4300, "old"));
    }
  }
}

// An idle module has no scan thread: the tick starts one when it moves a
// request to the ready queue, and it ends once that queue is empty; a
// stopped module starts none.
TEST_F(MemorySchedulerTest, TheScanThreadRunsOnlyWhileRequestsAreReady) {
  // Start is needed for the tick to be allowed to launch a scan thread; the fixture on its own
  // leaves the module stopped.
  ASSERT_EQ(Start(), kStatusSuccess);
  Tick();
  EXPECT_FALSE(ScanThreadRunningForTesting()) << "nothing ready, no thread";
  // Two rounds show that the thread can be started again after it ended. Pids 4101 and 4102 keep
  // the throttle out of it, and the late scan of round 1, due at 120 s, still waits at 10 s, so
  // round 2 finds two pending.
  for (uint32_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(OnEvent(ProcessOf(4100 + round, "exec")), kStatusSuccess);
    clock_->Advance(5000);
    Tick();
    EXPECT_EQ(PendingQueue().Size(), size_t{round}) << "the late scans still wait";
    // Only the scan thread takes from the ready queue.
    ASSERT_TRUE(tktest::WaitFor([&] {
      return ReadyQueue().Size() == 0 && !ScanThreadRunningForTesting();
    })) << "round "
        << round;
  }
  Stop();
  // Drops the late scans of both rounds, so that the one ready request counted below can only come
  // from pid 4200.
  ResetForTesting();
  ASSERT_EQ(OnEvent(ProcessOf(4200, "exec")), kStatusSuccess);
  clock_->Advance(5000);
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 1u);
  EXPECT_FALSE(ScanThreadRunningForTesting()) << "a stopped module starts no thread";
}

// What a scan costs counts as "memory_scan" work of the scanned process's
// executable (an unknown one here: no process cache), also for a request
// whose process cannot be opened; the service's own process is never
// scanned nor measured.
TEST_F(MemorySchedulerTest, EachScanRequestIsMeasuredAsMemoryScanWork) {
  using EventPerformanceMonitor::ExecutableTable;
  // The counters for "unknown" may already hold work from other tests, so the test looks at
  // differences and not at absolute values.
  const EventPerformanceMonitor::ExecutableRef unknown = ExecutableTable().GetOrInsert("unknown");
  // Reads the first bucket of the memory scan kind and of the overall figure together, since one
  // scan must add to both.
  auto totals = [&] {
    return std::pair{unknown->Kind(15)[0].processingMs, unknown->Overall()[0].processingMs};
  };
  // The host advances the clock by 7 ms when asked for the rule set, so a measured scan costs at
  // least 7. The upper bound of 9 would catch the same scan being counted twice, which would give
  // 14.
  scanCostMs_ = 7;
  const auto before = totals();
  ScanRequest(ProcessOf(0x7FFFFFF0, "exec"));  // no such process
  const auto after = totals();
  EXPECT_GE(after.first - before.first, 7u);
  EXPECT_LT(after.first - before.first, 9u);
  EXPECT_GE(after.second - before.second, 7u);
  EXPECT_EQ(std::string(EventPerformanceMonitor::TypeToName(15)), "memory_scan");

  // The cost of 7 ms is still set, so if this request were measured the totals would move and the
  // comparison would fail.
  ScanRequest(ProcessOf(winemu::GetCurrentProcessId(), "exec"));
  EXPECT_EQ(totals(), after) << "the service's own process";
}

// After a resume the early scan of a start is left out and only the late one is queued, hence one
// pending request where a normal start gives two. A connection in this state is reported as
// ignored.
TEST_F(MemorySchedulerTest, ResumeQuietPeriodQueuesOnlyTheLateScan) {
  tktest::ScopedRuntimeHost runtime_host;
  runtime_host->resume_grace = true;
  (void)PlatformTime::OnPowerNotification(nullptr, PlatformTime::kPowerResumeAutomatic, nullptr);
  ASSERT_EQ(OnEvent(ProcessOf(4000, "exec")), kStatusSuccess);
  EXPECT_EQ(PendingQueue().Size(), 1u);
  EXPECT_EQ(OnEvent(ConnectionOf(4000, 443, "egress")), kStatusTheMessageIsIgnored);
}

// Requests from connections are limited to one for each mix of process, port class and direction.
// Ports 40000 and 50000 outbound share a class, so the second adds nothing; 443 outbound is
// another class, 443 inbound another direction, and 32768 inbound falls in a different class from
// 443.
TEST_F(MemorySchedulerTest, NetworkEventsQueueOncePerPortClassAndDirection) {
  {
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().scanOnNetworkEvent = true;
  }
  struct Step {
    uint32_t port;
    const char* direction;
    // The total expected in the pending queue after the step, not the number the step adds. A
    // repeated connection therefore shows the same figure again and still returns success.
    size_t queued;
  };
  const std::vector<Step> steps = {
      {40000, "egress", 1}, {50000, "egress", 1}, {443, "egress", 2},
      {443, "egress", 2},   {443, "ingress", 3},  {32768, "ingress", 4},
  };
  for (const Step& step : steps) {
    // One request per pid and due time: the events come a millisecond apart.
    clock_->Advance(1);
    ASSERT_EQ(OnEvent(ConnectionOf(4000, step.port, step.direction)), kStatusSuccess);
    EXPECT_EQ(PendingQueue().Size(), step.queued) << step.port << " " << step.direction;
  }
  auto incomplete = ConnectionOf(4000, 80, "egress");
  // Carries a pid and a time but no unique pid, port or direction, and is refused as invalid even
  // though network scanning is on.
  incomplete = std::make_shared<NetworkEvent>(true);
  incomplete->SetPid(4000);
  incomplete->SetTimestamp(1);
  EXPECT_EQ(OnEvent(incomplete), kStatusAnInvalidOrCorruptedEventWasFound);
}

// Image loads and API calls queue a scan only when they carry a sign of tampering: unbacked memory
// in the call stack, a defense evasion list or a forced scan. Others are accepted without
// queueing.
TEST_F(MemorySchedulerTest, ImageLoadAndApiTriggers) {
  {
    Mutex::LockGuard guard(SettingsLock());
    GetSettings().scanOnImageLoadEvent = true;
    GetSettings().scanOnApiEvent = true;
  }
  // Each event gets a pid of its own, so no request can be merged with or throttled by that of
  // another case. A timestamp of 1 is enough to make the event valid.
  auto stamped = [](std::shared_ptr<Event> event, uint32_t pid) {
    event->SetPid(pid);
    event->SetTimestamp(1);
    return event;
  };
  auto unbacked = stamped(std::make_shared<ImageLoadEvent>(), 10);
  unbacked->SetCallStackContainsUnbacked(true);
  auto plain = stamped(std::make_shared<ImageLoadEvent>(), 11);
  auto evasion =
      std::static_pointer_cast<ImageLoadEvent>(stamped(std::make_shared<ImageLoadEvent>(), 12));
  // The list is set but has nothing in it, and the event still queues a scan, so it is the
  // presence of the field that counts.
  evasion->SetDefenseEvasions({});
  auto forced = std::static_pointer_cast<ApiEvent>(stamped(std::make_shared<ApiEvent>(), 13));
  forced->SetApiName("VirtualProtect");
  forced->SetForceMemoryScan(true);
  auto diagnostic = std::static_pointer_cast<ApiEvent>(stamped(std::make_shared<ApiEvent>(), 14));
  diagnostic->SetApiName("VirtualProtect");
  diagnostic->SetForceMemoryScan(true);
  // Same as the forced call before it except for this mark, and it must not queue: a diagnostic
  // event does not start a scan.
  diagnostic->SetDiagnostic(true);
  // Without an API name the event is an error, unlike the plain image load, which is merely
  // uninteresting.
  auto unnamed = stamped(std::make_shared<ApiEvent>(), 15);
  struct Case {
    std::shared_ptr<Event> event;
    NimboStatus status;
    bool queued;
  };
  const std::vector<Case> cases = {
      {unbacked, kStatusSuccess, true},    {plain, kStatusSuccess, false},
      {evasion, kStatusSuccess, true},     {forced, kStatusSuccess, true},
      {diagnostic, kStatusSuccess, false}, {unnamed, kStatusUnexpectedFailure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event->GetPid());
    // Requests pile up from case to case, so each is judged by the growth of the queue: at most
    // one more than before.
    const size_t before = PendingQueue().Size();
    EXPECT_EQ(OnEvent(c.event), c.status);
    EXPECT_EQ(PendingQueue().Size(), before + (c.queued ? 1 : 0));
  }
}

// OnEvent still returns success when the queue is full; the loss shows only in the counter and in
// the status facts, so both are checked.
TEST_F(MemorySchedulerTest, RequestsAFullQueueDropsAreCountedInTheStatus) {
  // The filler pids start at 100001, well away from 4000, so the start below competes for room and
  // cannot replace a request of its own process.
  for (uint32_t pid = 1; pid <= kQueueCapacity; ++pid) {
    ASSERT_TRUE(PendingQueue().Enqueue(ProcessOf(100000 + pid, nullptr), 1));
  }
  const uint64_t before = MemoryScanCounts::Get().lost.load();
  ASSERT_EQ(OnEvent(ProcessOf(4000, "exec")), kStatusSuccess);
  EXPECT_EQ(MemoryScanCounts::Get().lost.load(), before + 2) << "both scans of the start";
  Quorvel::QuorvelMap facts;
  ASSERT_EQ(WriteStatusFacts(facts), kStatusSuccess);
  uint64_t dropped = 0;
  uint64_t pending = 0;
  ASSERT_EQ(facts.GetU64("dropped", dropped), kStatusSuccess);
  ASSERT_EQ(facts.GetU64ByPath("queues.pending", pending), kStatusSuccess);
  // The status must report the same process-wide counter, and the pending figure stays at capacity
  // because neither of the two scans got in.
  EXPECT_EQ(dropped, before + 2);
  EXPECT_EQ(pending, kQueueCapacity);
}

// A request refused by design (its process waits in the ready queue
// already, or was scanned less than the throttle's window ago) is counted
// apart from one a full queue lost.
TEST_F(MemorySchedulerTest, RequestsRefusedByDesignAreCountedApartFromLosses) {
  // Baselines for the four counts; earlier tests in the same run may have raised them, so only the
  // change is checked.
  const uint64_t dropped_before = MemoryScanCounts::Get().lost.load();
  const uint64_t waiting_before = MemoryScanCounts::Get().refusedWaiting.load();
  const uint64_t throttled_before = PendingQueue().Throttled();
  const uint64_t by_design_before = MemoryScanCounts::Get().RefusedByDesign();
  ASSERT_EQ(OnEvent(ProcessOf(4100, "exec")), kStatusSuccess);
  clock_->Advance(kStartScanDelayMs);
  Tick();  // the start's first scan goes to the ready queue
  ASSERT_EQ(ReadyQueue().Size(), 1u);
  // Scanned a moment ago: the throttle drops the next request.
  ASSERT_TRUE(PendingQueue().Enqueue(ProcessOf(4100, nullptr), winemu::GetTickCount64()));
  Tick();
  // Past the throttle, its request meets the one that waits to be scanned.
  PendingQueue().ForgetLastScan(4100);
  ASSERT_TRUE(PendingQueue().Enqueue(ProcessOf(4100, nullptr), winemu::GetTickCount64()));
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 1u);

  Quorvel::QuorvelMap facts;
  ASSERT_EQ(WriteStatusFacts(facts), kStatusSuccess);
  uint64_t dropped = 0;
  uint64_t waiting = 0;
  uint64_t throttled = 0;
  ASSERT_EQ(facts.GetU64("dropped", dropped), kStatusSuccess);
  ASSERT_EQ(facts.GetU64ByPath("refused.waiting", waiting), kStatusSuccess);
  ASSERT_EQ(facts.GetU64ByPath("refused.throttled", throttled), kStatusSuccess);
  EXPECT_EQ(dropped, dropped_before) << "nothing was lost";
  EXPECT_EQ(waiting, waiting_before + 1);
  EXPECT_EQ(throttled, throttled_before + 1);
  // Both are in the counts the metrics document carries.
  EXPECT_EQ(MemoryScanCounts::Get().RefusedByDesign(), by_design_before + 2);
}

// The scan is asked for directly, without the queues, so the check must sit in ScanRequest itself.
TEST_F(MemorySchedulerTest, OwnProcessIsNeverScanned) {
  const uint64_t before = GetCounters().scans.load();
  ScanRequest(ProcessOf(winemu::GetCurrentProcessId(), "exec"));
  EXPECT_EQ(GetCounters().scans.load(), before);
}

// Seeding needs three things: a pending request, loaded rules and 30000 ms since the request. The
// processes then come due 1000 ms apart, each once.
TEST_F(MemorySchedulerTest, SeedingWaitsForRulesAndTheDelayThenStaggersOncePerProcess) {
  for (uint32_t pid = 100; pid < 105; ++pid) running_.push_back(ProcessOf(pid, nullptr));
  // Our own process is among the running ones on purpose; the count of five below shows that it
  // was skipped.
  running_.push_back(ProcessOf(winemu::GetCurrentProcessId(), nullptr));
  {
    Mutex::LockGuard guard(SettingsLock());
    RequestSeeding(GetSettings());
  }
  rulesLoaded_ = false;
  // Past the 30 s delay, so missing rules are the only thing that can hold seeding back here.
  clock_->Advance(31000);
  Tick();
  EXPECT_EQ(PendingQueue().Size(), 0u) << "no rules loaded yet";
  rulesLoaded_ = true;
  {
    Mutex::LockGuard guard(SettingsLock());
    // A request made while one is pending keeps the old start time, and 31 s of that have gone.
    // Cancelling first makes the new request start its delay from now.
    CancelSeeding(GetSettings());
    RequestSeeding(GetSettings());
  }
  clock_->Advance(29999);
  Tick();
  EXPECT_EQ(PendingQueue().Size(), 0u) << "within the initial delay";
  clock_->Advance(1);
  Tick();
  EXPECT_EQ(PendingQueue().Size(), 5u) << "every process but our own";
  // The tick that seeds left all five pending; this one moves the first, whose due time equals the
  // seeding time.
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 1u) << "the first is due at once";
  EXPECT_EQ(PendingQueue().Size(), 4u) << "and no process is seeded twice";
  // The five are due at 0, 1000, 2000, 3000 and 4000 ms. At 2999 three have come due, at 3999 four
  // and at 4000 all five.
  clock_->Advance(2999);
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 3u);
  clock_->Advance(1000);
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 4u) << "1000 ms apart";
  clock_->Advance(1);
  Tick();
  EXPECT_EQ(ReadyQueue().Size(), 5u);
}

// Applies one section several times and follows the summary, the settings and the seeding request.
// There is no fixture here, so the test puts back the shared switches and the services it starts.
TEST(MemoryProtectionConfigureTest, SummaryAndSeedingRequests) {
  winemu::ScopedManualClock clock;
  PolicyConfig::MemoryProtectionSection section;
  section.memoryScan = true;
  section.memoryScanPrevent = true;
  section.shellcode = true;
  section.scanRunningProcesses = true;
  auto identity = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(identity->SetStringByPath("policy.applied.id", true, "policy-1"), kStatusSuccess);
  section.appliedPolicy = identity;
  // A copy, so later edits to the local section do not alter what was already applied; each
  // changed version below is passed as a new object.
  auto shared = std::make_shared<PolicyConfig::MemoryProtectionSection>(section);
  PolicyConfig::ArtifactMap artifacts;
  {
    // The thread monitor is configured with the scan: without its lists
    // shellcode protection is not on, and the summary leaves its answer.
    Quorvel::QuorvelMap response;
    ASSERT_EQ(MemoryProtection::Configure(shared, artifacts, response), kStatusSuccess);
    std::string json;
    ASSERT_EQ(response.SerializeJson(json), kStatusSuccess);
    EXPECT_NE(json.find("Global exceptionlist not found"), std::string::npos) << json;
    EXPECT_EQ(json.find("Successfully enabled"), std::string::npos) << json;
  }
  // Both services are set up before shellcode protection can be enabled and are torn down in
  // reverse order at the end.
  ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::Initialize(), kStatusSuccess);
  // The lists exist but are empty JSON arrays. That is enough: the first attempt failed because
  // the lists were absent, not because they had no entries.
  for (const char* name : {"global-exceptionlist-windows", "global-trustlist-windows-v1",
                           "endpoint-exceptionlist-windows-v1", "endpoint-trustlist-windows-v1"})
    artifacts[name] = Buffer("[]");
  Quorvel::QuorvelMap response;
  // Seeds the response with one good and one failed read, as an earlier step would leave them.
  // Configure may replace the good message with its summary but must keep the text of the failed
  // one.
  Response::SetActionResult(response, Response::kConfigureMemoryThreat, "read",
                            Response::kActionSuccess);
  Response::SetActionResult(response, Response::kConfigureDiagnosticMemoryThreat, "bad mode",
                            Response::kActionFailure);
  uint64_t generation = 0;
  {
    Mutex::LockGuard guard(SettingsLock());
    CancelSeeding(GetSettings());
    GetSettings().productionEnabled = false;
    // Read after CancelSeeding, which raises the number itself, so the single step expected later
    // belongs to Configure alone.
    generation = GetSettings().seedGeneration;
  }
  ASSERT_EQ(MemoryProtection::Configure(shared, artifacts, response), kStatusSuccess);
  // Applying the same section again must not ask for seeding again, as a second request would
  // raise the generation to two above the baseline.
  ASSERT_EQ(MemoryProtection::Configure(shared, artifacts, response), kStatusSuccess);
  std::string json;
  ASSERT_EQ(response.SerializeJson(json), kStatusSuccess);
  EXPECT_NE(json.find("Successfully enabled memory threat prevention with memory scanning enabled "
                      "and shellcode protection enabled"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("bad mode"), std::string::npos) << "a failed read keeps its message";
  uint64_t requested_at = 0;
  {
    Mutex::LockGuard guard(SettingsLock());
    Settings& settings = GetSettings();
    EXPECT_TRUE(settings.productionEnabled);
    EXPECT_TRUE(settings.productionPrevent);
    EXPECT_TRUE(settings.seedPending.load());
    EXPECT_EQ(settings.seedGeneration, generation + 1) << "two applications, one request";
    requested_at = settings.seedRequestedAt.load();
    ASSERT_NE(settings.configObject, nullptr);
    std::string id;
    EXPECT_EQ(settings.configObject->GetStringByPath("policy.applied.id", id), kStatusSuccess);
    EXPECT_EQ(id, "policy-1") << "the endpoint map is the applied policy's identity";
    // A marker for the steps below: it disappears only if seeding is really cancelled or requested
    // afresh.
    settings.seededSet.insert("seen");
  }
  clock->Advance(5000);
  // Switching the option off and on again ends the old request and makes a new one, so the request
  // time moves by the 5000 ms just passed and the marker is cleared.
  section.scanRunningProcesses = false;
  (void)MemoryProtection::Configure(
      std::make_shared<PolicyConfig::MemoryProtectionSection>(section), artifacts, response);
  section.scanRunningProcesses = true;
  (void)MemoryProtection::Configure(
      std::make_shared<PolicyConfig::MemoryProtectionSection>(section), artifacts, response);
  EXPECT_TRUE(ThreadMonitor::IsHandlerRegistered());
  section.shellcode = false;
  (void)MemoryProtection::Configure(
      std::make_shared<PolicyConfig::MemoryProtectionSection>(section), artifacts, response);
  EXPECT_FALSE(ThreadMonitor::IsHandlerRegistered()) << "shellcode off: the handler goes";
  KernelComms::SyncKernelMessageManager::Destroy();
  Cron::Teardown();
  Mutex::LockGuard guard(SettingsLock());
  Settings& settings = GetSettings();
  EXPECT_TRUE(settings.seededSet.empty());
  EXPECT_EQ(settings.seedRequestedAt.load(), requested_at + 5000);
  settings.productionEnabled = false;
  CancelSeeding(settings);
}

// The sentence names prevention if either the scan or shellcode side prevents, and the extras only
// when shellcode protection is on.
TEST(MemoryProtectionConfigureTest, DescribeConfiguration) {
  struct Case {
    ScanSwitches scan;
    ShellcodeSwitches shellcode;
    bool pe;
    const char* text;
  };
  // In the first and fourth cases PE parsing is on but goes unmentioned because shellcode
  // protection is off. The last case still says prevention with memory scanning disabled, as the
  // shellcode switches alone ask for it.
  const std::vector<Case> cases = {
      {{false, false},
       {false, false, false, false},
       true,
       "Successfully disabled memory threat protection"},
      {{true, false},
       {true, false, false, false},
       false,
       "Successfully enabled memory threat detection with memory scanning enabled and shellcode "
       "protection enabled"},
      {{true, true},
       {true, true, false, true},
       true,
       "Successfully enabled memory threat prevention with memory scanning enabled and shellcode "
       "protection enabled including enhanced PE parsing and trampoline monitoring"},
      {{true, false},
       {false, false, false, true},
       true,
       "Successfully enabled memory threat detection with memory scanning enabled and shellcode "
       "protection disabled"},
      {{false, false},
       {true, true, false, true},
       false,
       "Successfully enabled memory threat prevention with memory scanning disabled and shellcode "
       "protection enabled including trampoline monitoring"},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeConfiguration(c.scan, c.shellcode, c.pe), c.text);
}

}  // namespace
}  // namespace MemoryProtection::MemoryScan
