// Live, as root: the kernel feature starts the real driver host program
// (its exec watch on a directory of wrappers, its eBPF feed for every other
// exec), the process source and the events queue run as the service runs
// them, and memory protection in prevention scans what starts. A process
// whose executable memory holds this run's own marker (a random text that
// the run's rule finds: the agents other developers run as root on this
// host would end a process holding the standard test string before this
// test's scan came) is ended whether it was started directly or by a
// wrapper that execs it without a fork (copies of env and setpriv, the
// second also changing the user), as `make run`'s /usr/bin/env and
// /usr/bin/setpriv do.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/time/cron.h"
#include "driverlink/kernel_feature.h"
#include "eventlib/process_event.h"
#include "events/sources/process/live_process_road_test_util.h"
#include "fileinfo/yara/yara_engine.h"
#include "protections/memory/memory_host_test_util.h"
#include "protections/memory/memory_scan.h"
#include "protections/memory/testdata/memory_scan_child_client.h"
#include "rules/alerts/alerts_test_util.h"
#include "testing/exec_roads.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

namespace MemoryProtection::MemoryScan {
namespace {

// A marker of this run alone.
std::string RandomMarker() {
  std::random_device device;
  return "tk-live-probe-" + std::to_string(device()) + "-" + std::to_string(device());
}

class MemoryScanLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) {
      GTEST_SKIP() << "the driver host's execution feed needs root (fanotify permission events)";
    }
    live_ = true;
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    tools_ = root_ + "/tools";
    roads_ = tktest::ExecRoadsThrough(tools_);
    std::filesystem::create_directories(root_ + "/run");
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH, root_ + "/run", {"--exec-watch", tools_, "--no-enumerate"}});
    // The sensor sees every exec of the host: memory protection is handed
    // the events of this run's wrappers and scan child only.
    road_ = std::make_unique<tktest::LiveProcessRoad>([this](const std::shared_ptr<Event>& event) {
      if (IsOwnProgram(*event)) (void)OnEvent(event);
    });

    ASSERT_EQ(YaraLib::CreateEngine(), kStatusSuccess);
    const std::vector<YaraLib::RuleSource> sources = {
        {"rule LiveProbe { strings: $m = \"" + marker_ + "\" condition: $m }\n",
         kProductionNamespace, "1"}};
    ASSERT_EQ(YaraLib::GetEngine()->CompileRuleSet(sources, ruleSet_), kStatusSuccess);
    memoryHost_ = std::make_unique<tktest::MemoryHostScope>(std::make_shared<LiveHost>(*this));
    alertHost_ = std::make_unique<tktest::AlertHostScope>(
        std::make_shared<tktest::TestAlertHost>(&road_->cache()));
    ResetForTesting();
    {
      Mutex::LockGuard guard(SettingsLock());
      Settings& settings = GetSettings();
      settings.productionEnabled = true;
      settings.productionPrevent = true;
      settings.diagnosticEnabled = false;
      settings.configured = true;
      CancelSeeding(settings);
    }
  }

  void TearDown() override {
    if (live_) {
      Stop();
      alertHost_.reset();
      memoryHost_.reset();
      road_.reset();
      Cron::Teardown();
      winemu::SetKernelObjectDirectory("");
      if (YaraLib::GetEngine() != nullptr) (void)YaraLib::GetEngine()->Unload(ruleSet_.identifier);
    }
    SandboxFixture::TearDown();
  }

  // Connects the driver host and starts the queue, the process source and
  // the memory scan; false (the test skips) where the host cannot watch
  // execs.
  bool StartSensor() {
    if (!road_->Start()) return false;
    EXPECT_EQ(Start(), kStatusSuccess);
    return true;
  }

  // The Windows form of a path of this host outside the sandbox.
  static WString HostName(const std::string& path) {
    std::string name = "Z:" + path;
    for (char& c : name) {
      if (c == '/') c = '\\';
    }
    return WString(name.begin(), name.end());  // the paths of this test are ASCII
  }

  bool IsOwnProgram(const Event& event) const {
    if (!event.HasProcessPath()) return false;
    const WString path = event.GetProcessPath();
    return path == childName_ || path.starts_with(u"C:\\tools\\");
  }

  std::vector<std::string> AlertedExecutables() {
    std::lock_guard<std::mutex> hold(lock_);
    return alerted_;
  }

  // Memory protection's host: the test's rule set is the one in force and
  // the alerts are kept; the kill is the real one.
  class LiveHost : public MemoryProtection::StandaloneHost {
   public:
    explicit LiveHost(MemoryScanLiveTest& test) : test_(test) {}
    void SendAlert(const std::shared_ptr<Quorvel::QuorvelMap>& alert) override {
      std::string executable;
      (void)alert->GetStringByPath("process.executable", executable);
      std::lock_guard<std::mutex> hold(test_.lock_);
      test_.alerted_.push_back(executable);
    }
    std::string RuleSetName(bool, bool) override { return test_.ruleSet_.identifier; }

   private:
    MemoryScanLiveTest& test_;
  };

  bool live_ = false;
  const std::string marker_ = RandomMarker();
  std::string tools_;
  std::vector<tktest::ExecRoad> roads_;
  const WString childName_ = HostName(TK_MEMORY_SCAN_CHILD_PATH);
  std::unique_ptr<tktest::LiveProcessRoad> road_;
  YaraLib::RuleSetId ruleSet_;
  std::unique_ptr<tktest::MemoryHostScope> memoryHost_;
  std::unique_ptr<tktest::AlertHostScope> alertHost_;
  std::mutex lock_;
  std::vector<std::string> alerted_;
};

// Started side by side by shells, each through its own road: directly (the
// shell's fork and exec), through env and through setpriv (each execs the
// child in its own process, so the pid's first image is the wrapper's).
// Each is ended by the scan of its start, as the direct one is.
TEST_F(MemoryScanLiveTest, AProbeStartedThroughAWrapperIsEndedAsADirectOneIs) {
  if (!StartSensor()) GTEST_SKIP() << "the driver host did not start here";
  const std::vector<tktest::ExecRoad>& cases = roads_;
  std::vector<std::unique_ptr<tktest::MemoryScanChild>> probes;
  for (const tktest::ExecRoad& c : cases) {
    SCOPED_TRACE(c.name);
    // From a shell of its own: the agent's own children are never held.
    probes.push_back(std::make_unique<tktest::MemoryScanChild>(
        TK_MEMORY_SCAN_CHILD_PATH, tktest::ChildStart{true, c.through}));
    ASSERT_TRUE(probes.back()->ok());
    ASSERT_NE(probes.back()->Command("rwx 65536 " + tktest::ToHex(marker_)), 0u);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int signal = 0;
    EXPECT_TRUE(tktest::WaitFor([&] { return probes[i]->EndedBySignal(signal); },
                                {std::chrono::seconds(60), std::chrono::milliseconds(20)}))
        << "the probe outlived its scans";
    EXPECT_EQ(signal, SIGKILL);
  }
  const std::vector<std::string> alerted = AlertedExecutables();
  EXPECT_EQ(alerted.size(), cases.size());
  for (const std::string& executable : alerted) {
    EXPECT_EQ(WString(executable.begin(), executable.end()), childName_)
        << "each alert names the probe, not its wrapper";
  }
}

}  // namespace
}  // namespace MemoryProtection::MemoryScan
