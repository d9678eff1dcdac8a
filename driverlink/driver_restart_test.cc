// Tier-2 with the host program as the service's child: a host killed with
// SIGKILL stopped all event reporting for good (no restart, no log line).
// The kernel feature notices the loss at once, logs it, starts the host
// again and sends every switch again; while the start fails it waits 1 s,
// 2 s, 4 s ... of the system clock between attempts; the status text
// follows it. Process creations injected into the host and decided by the
// service's handler show that reporting is back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "core/logging/log_capture_test_util.h"
#include "core/time/cron.h"
#include "driverlink/driver_link_test_util.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

namespace {

using kernelemu::STATUS_SUCCESS;
using kernelemu::STATUS_VIRUS_INFECTED;

class DriverRestartTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    Highreed::State().stopping = false;
    run_directory_ = root_ + "/driver-run";
    ASSERT_EQ(mkdir(run_directory_.c_str(), 0700), 0);
    SetHostProgram(TK_DRIVER_HOST_PATH);
  }
  void TearDown() override {
    decider_.Open();
    Highreed::Stop();
    Cron::Teardown();
    winemu::SetKernelObjectDirectory("");
    SandboxFixture::TearDown();
  }

  void SetHostProgram(const std::string& program) {
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {program,
         run_directory_,
         {"--no-enumerate", "--no-process-events", "--no-file-events", "--no-volume-events",
          "--no-network-events", "--no-registry-events"}});
  }

  static PolicyKernel::KernelSettings Settings() {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    settings.registry = true;
    settings.pipeCreation = true;
    return settings;
  }

  // The decision handler for process creations, as a feature registers it.
  void RegisterDecider() {
    KernelComms::SyncHandlerDescription description;
    description.type = wire::SYNC_PROCESS;
    description.context = &decider_;
    description.preCallback = &tktest::CreationDecider::Decide;
    description.enabled = true;
    description.name = "fileScore";
    ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS,
                                                                     &description, &decider_id_),
              kStatusSuccess);
  }

  // A process creation raised in the host through its injection socket:
  // the driver's status once the service's handler has decided it.
  kernelemu::NTSTATUS InjectCreation(uint64_t pid, const std::u16string& image) {
    tktest::InjectionClient injection;
    if (!injection.Connect(run_directory_ + "/" + driverhost::kInjectionSocketName)) return -1;
    kernelemu::ProcessFacts facts;
    facts.process_id = pid;
    facts.create_time = 1000 + pid;
    facts.image_path = u"\\Device\\HarddiskVolume3\\" + image;
    kernelemu::CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    notice.command_line = image;
    return injection
        .Call(wire::kInjectProcessCreate, driverhost::EncodeProcessCreate(facts, notice, nullptr))
        .status;
  }

  // The threads of this process named `name`.
  static int ThreadsNamed(const std::string& name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
  }

  // The wait of the watch on the system clock, when it waits.
  static bool WatchWaits(uint64_t* deadline) {
    const uint32_t tid = Highreed::State().watchThreadId.load();
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (tid != 0 && waiter.thread_id == tid) {
        *deadline = waiter.deadline_ms;
        return true;
      }
    }
    return false;
  }

  winemu::ScopedManualClock clock_;
  std::string run_directory_;
  tktest::CreationDecider decider_;
  KernelComms::HandlerId decider_id_{};
};

// The driver's state text begins so (the count of what went unseen while
// it restarted may follow).
bool StateBegins(const std::string& head) {
  return Highreed::DriverStateText().rfind(head, 0) == 0;
}

TEST_F(DriverRestartTest, AKilledHostIsStartedAgainAtOnceWithEverySwitch) {
  tktest::LogCapture capture(kLogInfo);
  Quorvel::QuorvelMap response;
  const PolicyKernel::KernelSettings settings = Settings();
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  ASSERT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");
  EXPECT_EQ(Highreed::DriverStateText(), "connected");
  RegisterDecider();
  ASSERT_EQ(InjectCreation(5000, u"blocked.exe"), STATUS_VIRUS_INFECTED);
  const int first = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(first, 0);
  // While the driver is there no thread waits for its loss.
  EXPECT_EQ(ThreadsNamed("DriverWatch"), 0);

  ASSERT_EQ(kill(first, SIGKILL), 0);
  // No configuration comes: the watch brings the driver back by itself.
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        const int now = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
        return now != 0 && now != first && Highreed::State().connected.load() &&
               StateBegins("connected, restarted 1 time");
      },
      std::chrono::seconds(60)))
      << Highreed::DriverStateText();
  EXPECT_EQ(capture.Count(kLogError, "Lost the connection to the driver"), 1u);
  EXPECT_EQ(capture.Count(kLogWarning, "The driver is back (attempt 1)"), 1u);
  // What the host created while no driver ran is counted, not lost
  // silently: the restarted host's own start at least.
  EXPECT_GE(Highreed::State().unseenCreations.load(), 1u);
  EXPECT_NE(Highreed::DriverStateText().find(" process creations of the host unseen while it "
                                             "restarted"),
            std::string::npos)
      << Highreed::DriverStateText();
  EXPECT_EQ(capture.Count(kLogWarning, "process creations of the host went unseen"), 1u);
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("DriverWatch") == 0; }))
      << "the watch's thread stays once the driver is back";
  // The fresh driver had every switch off; process reporting is on again.
  EXPECT_EQ(InjectCreation(5004, u"blocked-after-restart.exe"), STATUS_VIRUS_INFECTED);
  EXPECT_EQ(InjectCreation(5008, u"tool.exe"), STATUS_SUCCESS);

  // The restarted driver's loss is noticed as the first one was.
  const int second = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(second, 0);
  ASSERT_EQ(kill(second, SIGKILL), 0);
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        const int now = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
        return now != 0 && now != second && Highreed::State().connected.load() &&
               StateBegins("connected, restarted 2 times");
      },
      std::chrono::seconds(60)))
      << Highreed::DriverStateText();
  EXPECT_EQ(InjectCreation(5012, u"blocked-after-second-restart.exe"), STATUS_VIRUS_INFECTED);
}

// A killed host closes its port and device before the service can reap
// it. The host program here runs the host as its child and stays after that
// child ended, so the service's child outlives its driver for good, as a
// killed one does for a moment: the restart ends it and runs a fresh host
// at once, instead of taking it for a running driver.
TEST_F(DriverRestartTest, AHostThatOutlivesItsDriverIsEndedAndStartedAfresh) {
  const std::string inner = root_ + "/inner.pid";
  const std::string program = root_ + "/lingering-host";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\n"
           << "run=$2\n"  // --run-dir DIR --service-pid PID: the host's service is this one
           << "shift 4\n"
           << "\"" << TK_DRIVER_HOST_PATH << "\" --run-dir \"$run\" --service-pid $$ \"$@\" &\n"
           << "host=$!\n"
           << "trap 'kill $host; wait $host; exit 0' TERM\n"
           << "echo $host > '" << inner << ".new' && mv '" << inner << ".new' '" << inner << "'\n"
           << "wait $host\n"
           << "exec sleep 3600\n";
  }
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  SetHostProgram(program);
  const auto host = [&inner] {
    std::ifstream file(inner);
    int pid = 0;
    return file >> pid ? pid : 0;
  };
  Quorvel::QuorvelMap response;
  const PolicyKernel::KernelSettings settings = Settings();
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  ASSERT_TRUE(Highreed::State().connected.load());
  const int outer = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(outer, 0);
  int first = 0;
  ASSERT_TRUE(tktest::WaitFor([&] { return (first = host()) > 0; }));

  ASSERT_EQ(kill(first, SIGKILL), 0);  // the service's child stays
  uint64_t deadline = 0;
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return StateBegins("connected, restarted 1 time") || WatchWaits(&deadline); },
      std::chrono::seconds(60)));
  ASSERT_TRUE(StateBegins("connected, restarted 1 time"))
      << Highreed::DriverStateText()
      << "the restart took the child without its driver for a running one";
  EXPECT_NE(winemu::DriverServiceProcessId(Highreed::kDriverServiceName), outer);
  EXPECT_TRUE(tktest::WaitFor([&] { return host() != first && host() > 0; }));
  RegisterDecider();
  EXPECT_EQ(InjectCreation(7000, u"blocked.exe"), STATUS_VIRUS_INFECTED);
}

TEST_F(DriverRestartTest, AFailingRestartIsRetriedWithAGrowingBackOff) {
  Quorvel::QuorvelMap response;
  const PolicyKernel::KernelSettings settings = Settings();
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  ASSERT_TRUE(Highreed::State().connected.load());
  const int first = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(first, 0);
  // The host program cannot start for now.
  SetHostProgram(root_ + "/missing-program");
  ASSERT_EQ(kill(first, SIGKILL), 0);
  for (const uint64_t backoff : {1000u, 2000u, 4000u}) {
    SCOPED_TRACE(backoff);
    uint64_t deadline = 0;
    ASSERT_TRUE(tktest::WaitFor([&] { return WatchWaits(&deadline); }, std::chrono::seconds(60)));
    EXPECT_EQ(deadline, winemu::GetTickCount64() + backoff);
    EXPECT_EQ(
        Highreed::DriverStateText(),
        "lost, restarting (attempt " + std::to_string(Highreed::State().restartAttempt) + ")");
    EXPECT_FALSE(Highreed::State().connected.load());
    const uint32_t attempt = Highreed::State().restartAttempt.load();
    if (backoff == 4000u) SetHostProgram(TK_DRIVER_HOST_PATH);  // it can start again
    clock_->Advance(backoff);
    ASSERT_TRUE(tktest::WaitFor(
        [&] {
          return Highreed::State().restartAttempt.load() > attempt ||
                 Highreed::State().connected.load();
        },
        std::chrono::seconds(60)));
  }
  ASSERT_TRUE(tktest::WaitFor([] { return StateBegins("connected, restarted 1 time"); },
                              std::chrono::seconds(60)))
      << Highreed::DriverStateText();
  RegisterDecider();
  EXPECT_EQ(InjectCreation(6000, u"blocked.exe"), STATUS_VIRUS_INFECTED);
}

TEST_F(DriverRestartTest, ADisconnectByThePolicyIsNoLoss) {
  Quorvel::QuorvelMap response;
  PolicyKernel::KernelSettings settings = Settings();
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  settings.connect = false;
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  EXPECT_EQ(Highreed::DriverStateText(), "not connected");
  const int host = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_TRUE(tktest::WaitFor(
      [] { return winemu::DriverServiceProcessId(Highreed::kDriverServiceName) == 0; }));
  EXPECT_EQ(Highreed::DriverStateText(), "not connected");
  EXPECT_EQ(Highreed::State().restartAttempt.load(), 0u);
}

}  // namespace
