// The plugin loader, the stop request with its uninstall flush wait, the
// shutdown order and the shutdown enforcer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "core/sync/thread.h"
#include "policy/apply/policy_response.h"
#include "service/endpoint_core.h"
#include "winemu/base/clock.h"

namespace {

using EndpointCore::Plugin;
using EndpointCore::PluginMap;

// What the test plugins did, in order: "start:<name>", "pre:<name>",
// "stop:<name>".
std::mutex g_calls_lock;
std::vector<std::string> g_calls;

void Record(const std::string& call) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  g_calls.push_back(call);
}

std::vector<std::string> Calls(const std::string& prefix) {
  std::lock_guard<std::mutex> hold(g_calls_lock);
  std::vector<std::string> out;
  for (const std::string& call : g_calls) {
    if (call.rfind(prefix, 0) == 0) out.push_back(call.substr(prefix.size()));
  }
  return out;
}

// One test plugin per name, with its start result.
template <const char* kName, NimboStatus kResult = kStatusSuccess>
struct TestPlugin {
  static const char* Name() { return kName; }
  static NimboStatus Start() {
    Record(std::string("start:") + kName);
    return kResult;
  }
  static void Stop() { Record(std::string("stop:") + kName); }
  static void Pre() { Record(std::string("pre:") + kName); }
  static Plugin Row(bool with_pre = false) {
    return Plugin{&Name, &Start, &Stop, with_pre ? &Pre : nullptr};
  }
};

constexpr char kAlpha[] = "alpha";
constexpr char kKernel[] = "kernel";
constexpr char kLogging[] = "logging";
constexpr char kPolicy[] = "policy";
constexpr char kZeta[] = "Zeta";
constexpr char kRollback[] = "rollback";
constexpr char kBroken[] = "broken";
constexpr char kLast[] = "last";
constexpr char kHanging[] = "hanging";

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> hold(g_calls_lock);
    g_calls.clear();
  }
};

TEST_F(ShutdownTest, FailingStartEndsTheLoadAndLeavesEarlierPluginsForTheShutdown) {
  tktest::LogCapture log(kLogInfo);
  PluginMap map;
  const std::vector<Plugin> table = {TestPlugin<kAlpha>::Row(), TestPlugin<kPolicy>::Row(),
                                     TestPlugin<kBroken, kStatusInvalidInput>::Row(),
                                     TestPlugin<kLast>::Row()};
  EXPECT_EQ(EndpointCore::LoadPlugins(map, table), kStatusUnexpectedFailure);
  EXPECT_EQ(log.Count(kLogError, "Failed to load broken"), 1u);
  EXPECT_EQ(Calls("start:"), (std::vector<std::string>{"alpha", "policy", "broken"}));
  ASSERT_EQ(map.entries().size(), 2u);
  EndpointCore::Shutdown(map);
  EXPECT_EQ(Calls("stop:"), (std::vector<std::string>{"policy", "alpha"}));
  EXPECT_TRUE(map.entries().empty());
}

TEST_F(ShutdownTest, LoaderRefusesDuplicatesAndIncompleteRecords) {
  PluginMap map;
  EXPECT_EQ(EndpointCore::LoadPlugins(map, {TestPlugin<kAlpha>::Row()}), kStatusSuccess);
  // The second "alpha" fails before its start runs.
  EXPECT_EQ(EndpointCore::LoadPlugins(map, {TestPlugin<kAlpha>::Row()}), kStatusUnexpectedFailure);
  EXPECT_EQ(Calls("start:").size(), 1u);
  EXPECT_EQ(EndpointCore::LoadPlugin(&map, &TestPlugin<kLast>::Name, &TestPlugin<kLast>::Start,
                                     nullptr, nullptr),
            kStatusInvalidParameter);
  EXPECT_EQ(EndpointCore::LoadPlugin(nullptr, &TestPlugin<kLast>::Name, &TestPlugin<kLast>::Start,
                                     &TestPlugin<kLast>::Stop, nullptr),
            kStatusInvalidParameter);
  EXPECT_EQ(Calls("start:").size(), 1u);
}

TEST_F(ShutdownTest, PreShutdownPutsKernelLastAndUnloadPutsPolicyFirstLoggingLast) {
  tktest::LogCapture log(kLogDebug);
  {
    PluginMap map;
    ASSERT_EQ(EndpointCore::LoadPlugins(
                  map, {TestPlugin<kLogging>::Row(), TestPlugin<kPolicy>::Row(),
                        TestPlugin<kKernel>::Row(true), TestPlugin<kRollback>::Row(true),
                        TestPlugin<kZeta>::Row(), TestPlugin<kAlpha>::Row()}),
              kStatusSuccess);
    // The map's destructor runs the shutdown.
  }
  EXPECT_EQ(Calls("pre:"), (std::vector<std::string>{"rollback", "kernel"}));
  EXPECT_EQ(Calls("stop:"),
            (std::vector<std::string>{"policy", "Zeta", "alpha", "kernel", "rollback", "logging"}));
  EXPECT_EQ(log.Count(kLogInfo, "Canceling all HTTP sessions"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "Hard shutdown enforcer not needed"), 1u);
  EXPECT_EQ(log.Count(kLogError, "Hard shutdown enforcer took action"), 0u);
}

// ---- The enforcer ---------------------------------------------------------

std::mutex g_hang_lock;
std::condition_variable g_hang_released;
bool g_hang_release = false;
std::atomic<int> g_terminations{0};
std::atomic<uint32_t> g_exit_code{99};

void ReleaseHang(uint32_t exit_code) {
  g_exit_code = exit_code;
  ++g_terminations;
  std::lock_guard<std::mutex> hold(g_hang_lock);
  g_hang_release = true;
  g_hang_released.notify_all();
}

// Waits until the "ShutdownEnforcerThread" waits on the clock in a wait
// begun after the one with serial `after`, or has terminated the process;
// that wait's serial, or 0 after the termination.
uint64_t EnforcerWaitAfter(uint64_t after) {
  for (;;) {
    if (g_terminations.load() != 0) return 0;
    ThreadSnapshot snapshot;
    if (ThreadRegistry::Snapshot(&snapshot) == kStatusSuccess) {
      for (const auto& info : snapshot.threads) {
        if (info->name != "ShutdownEnforcerThread") continue;
        for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
          if (waiter.thread_id == info->id && waiter.serial > after) return waiter.serial;
        }
      }
    }
    std::this_thread::yield();
  }
}

const char* HangingName() { return kHanging; }
NimboStatus HangingStart() { return kStatusSuccess; }
// Hangs until the enforcer "terminates" the process.
void HangingStop() {
  std::unique_lock<std::mutex> hold(g_hang_lock);
  g_hang_released.wait(hold, [] { return g_hang_release; });
}

TEST_F(ShutdownTest, EnforcerEndsAHangingShutdownAfterNinetySeconds) {
  tktest::LogCapture log(kLogInfo);
  winemu::ScopedManualClock clock;
  g_hang_release = false;
  g_terminations = 0;
  EndpointCore::SetTerminateSelfForTesting(&ReleaseHang);

  PluginMap map;
  ASSERT_EQ(EndpointCore::LoadPlugin(&map, &HangingName, &HangingStart, &HangingStop, nullptr),
            kStatusSuccess);
  std::thread shutdown([&] { EndpointCore::Shutdown(map); });
  // The enforcer waits a second at a time. The clock moves a second each
  // time the enforcer is back in its wait, so it never outruns the thread
  // however slowly the thread is scheduled; the enforcer must act once 90 s
  // have passed and not before.
  uint64_t advanced_ms = 0;
  uint64_t last_wait = 0;
  while (g_terminations.load() == 0) {
    const uint64_t wait = EnforcerWaitAfter(last_wait);
    if (wait == 0) continue;  // it acted meanwhile
    last_wait = wait;
    clock->Advance(1000);
    advanced_ms += 1000;
  }
  EXPECT_GE(advanced_ms, 90000u);
  EXPECT_LT(advanced_ms, 100000u);
  shutdown.join();
  EndpointCore::SetTerminateSelfForTesting(nullptr);

  EXPECT_EQ(g_terminations.load(), 1);
  EXPECT_EQ(g_exit_code.load(), 0u);
  EXPECT_EQ(log.Count(kLogError, "Hard shutdown enforcer took action"), 1u);
  EXPECT_TRUE(map.entries().empty());
}

// ---- Stop request -----------------------------------------------------------

class StopRequestTest : public ShutdownTest {
 protected:
  void SetUp() override {
    ShutdownTest::SetUp();
    EndpointCore::SetStopObjectForTesting(&stop_);
    std::lock_guard<Mutex::SrwLock> hold(EndpointCore::FlushWaitState.mutex);
    EndpointCore::FlushWaitState.lastFlushTime = 0;
  }
  void TearDown() override {
    // The waiter sets the stop while holding the flush mutex: once the
    // mutex is free it no longer touches stop_.
    { std::lock_guard<Mutex::SrwLock> hold(EndpointCore::FlushWaitState.mutex); }
    EndpointCore::SetStopObjectForTesting(nullptr);
    EndpointCore::UninstallInProgress = false;
    EndpointCore::ProcessEventsSent = false;
  }
  // Waits for the stop without a time limit (the waiter is bounded itself).
  void AwaitStop() {
    while (!stop_.IsStopRequested()) (void)stop_.WaitMilliseconds(0xFFFFFFFF);
  }

  Mutex::WakeableWait stop_;
  winemu::ScopedManualClock clock_;
};

TEST_F(StopRequestTest, StopIsImmediateUnlessAnUninstallSendsProcessEvents) {
  const struct {
    bool uninstall;
    bool process_events;
  } immediate[] = {{false, false}, {false, true}, {true, false}};
  for (const auto& c : immediate) {
    Mutex::WakeableWait stop;
    EndpointCore::SetStopObjectForTesting(&stop);
    EndpointCore::UninstallInProgress = c.uninstall;
    EndpointCore::ProcessEventsSent = c.process_events;
    EndpointCore::RequestStop();
    EXPECT_TRUE(stop.IsStopRequested()) << c.uninstall << c.process_events;
  }
}

TEST_F(StopRequestTest, UninstallStopWaitsForTheFlush) {
  EndpointCore::UninstallInProgress = true;
  EndpointCore::ProcessEventsSent = true;
  EndpointCore::RequestStop();
  clock_->Advance(29000);
  EXPECT_FALSE(stop_.IsStopRequested());
  EndpointCore::NotifyFlushed();
  AwaitStop();
}

TEST_F(StopRequestTest, UninstallStopGivesUpAfterThirtySeconds) {
  EndpointCore::UninstallInProgress = true;
  EndpointCore::ProcessEventsSent = true;
  EndpointCore::RequestStop();
  EXPECT_FALSE(stop_.IsStopRequested());
  // The waiter takes its deadline when it starts: move the clock until it
  // gives up, which it may not do before 30 s.
  uint64_t advanced_ms = 0;
  while (!stop_.IsStopRequested()) {
    clock_->Advance(500);
    advanced_ms += 500;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(advanced_ms, 30000u);
}

TEST_F(StopRequestTest, RecentFlushLetsTheStopThroughAtOnce) {
  EndpointCore::NotifyFlushed();
  clock_->Advance(29000);
  EndpointCore::UninstallInProgress = true;
  EndpointCore::ProcessEventsSent = true;
  EndpointCore::RequestStop();
  AwaitStop();  // no clock movement needed
}

}  // namespace

namespace {

NimboStatus OwnCallback(std::shared_ptr<const PolicyConfig::ConfigSection>,
                        PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  return kStatusSuccess;
}

// A section whose feature this program lacks no longer ends the apply's
// walk: it gets a callback of its own, and a feature's callback stays.
TEST(AbsentFeatureCallbacks, EverySectionGetsACallbackAndOwnCallbacksStay) {
  PolicyConfig config;
  ASSERT_EQ(config.RegisterConfigCallback("events", &OwnCallback), kStatusSuccess);
  const size_t sections = PolicyConfig::SeedingOrder().size();
  EXPECT_EQ(EndpointCore::RegisterAbsentFeatureCallbacks(config), sections - 1);
  for (const std::string& name : PolicyConfig::SeedingOrder()) {
    PolicyConfig::ConfigCallback callback = nullptr;
    ASSERT_EQ(config.GetConfigCallback(name, callback), kStatusSuccess) << name;
    EXPECT_NE(callback, nullptr) << name;
    if (name == "events") {
      EXPECT_EQ(callback, &OwnCallback);
    }
  }
  EXPECT_EQ(EndpointCore::RegisterAbsentFeatureCallbacks(config), 0u);
}

// The actions only an absent feature would answer are answered
// "unsupported" rather than left to fail the whole application; an action
// that something answered keeps its answer.
TEST(AbsentFeatureCallbacks, TheirOwnActionsAreAnsweredUnsupportedWhereUnanswered) {
  PolicyConfig config;
  (void)EndpointCore::RegisterAbsentFeatureCallbacks(config);
  struct Case {
    const char* feature;
    Response::Action action;
    bool answeredBefore;
    const char* expected;
  } cases[] = {
      {"firewallAntiTamper", Response::kConfigureFirewallAntiTamper, false, "unsupported"},
      {"responseActions", Response::kConfigureResponseActions, false, "unsupported"},
      {"ransomware", Response::kConfigureDiagnosticRansomware, false, "unsupported"},
      {"ransomware", Response::kConfigureRansomware, true, "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature);
    PolicyConfig::ConfigCallback callback = nullptr;
    ASSERT_EQ(config.GetConfigCallback(c.feature, callback), kStatusSuccess);
    ASSERT_NE(callback, nullptr);
    Quorvel::QuorvelMap response;
    if (c.answeredBefore) {
      Response::SetActionResult(response, c.action, "read by the section",
                                Response::kActionSuccess);
    }
    PolicyConfig::ArtifactMap artifacts;
    EXPECT_EQ(callback(nullptr, artifacts, response), kStatusSuccess);
    EXPECT_EQ(Response::GetActionStatus(response, c.action), c.expected);
  }
}

}  // namespace
