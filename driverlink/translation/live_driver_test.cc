// Live, as root: the kernel feature starts the real driver host program
// through the emulated service manager (the host watches a directory for
// executions), connects and configures it, and a real process started from
// that directory becomes a `ProcessEvent` handed to the events intake; a
// killed host is started again by the next configuration, which reconnects.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/translation/events_intake_test_util.h"
#include "driverlink/translation/kernel_messages.h"
#include "policy/apply/policy_response.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

extern char** environ;

namespace {

class LiveDriverTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "the host's exec feed needs root (fanotify permission events)";
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    watch_ = root_ + "/exec-watch";
    std::filesystem::create_directories(watch_);
    std::filesystem::create_directories(root_ + "/run");
    std::filesystem::copy_file("/bin/true", watch_ + "/live-tool");
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH, root_ + "/run", {"--exec-watch", watch_, "--no-enumerate"}});
  }
  void TearDown() override {
    if (geteuid() == 0) {
      if (registered_) Kernel::UnregisterProcessMessages(&events_);
      Kernel::StopKernelMessageThread(&events_);
      Highreed::Stop();
      Cron::Teardown();
      winemu::SetKernelObjectDirectory("");
    }
    SandboxFixture::TearDown();
  }

  Quorvel::QuorvelMap Configure() {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    return response;
  }

  // Runs the program from a shell: events of the service's own children are
  // ignored, so the shell is the parent of the program.
  static int Run(const std::string& path) {
    pid_t child = 0;
    const std::string script = "'" + path + "'; exit $?";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool WaitForTool() {
    return intake_.WaitFor([](const std::vector<tktest::RecordingIntake::Delivery>& delivered) {
      for (const auto& delivery : delivered) {
        auto event = std::dynamic_pointer_cast<ProcessEvent>(delivery.event);
        if (event && event->GetOpcode() == 1 &&
            event->GetProcessPath().find(u"live-tool") != std::u16string::npos) {
          return true;
        }
      }
      return false;
    });
  }

  static bool HostEnded() {
    return winemu::DriverServiceProcessId(Highreed::kDriverServiceName) == 0;
  }

  std::string watch_;
  Kernel::KernelMessageContext events_;
  tktest::RecordingIntake intake_;
  bool registered_ = false;
};

TEST_F(LiveDriverTest, ARealProcessBecomesAProcessEvent) {
  const Quorvel::QuorvelMap response = Configure();
  if (Response::GetActionStatus(response, Response::kConnectKernel) != "success") {
    GTEST_SKIP() << "the driver host did not start here (no fanotify permission events?)";
  }
  Kernel::StartKernelMessageThread(&events_);
  ASSERT_EQ(Kernel::RegisterProcessMessages(&events_), kStatusSuccess);
  registered_ = true;
  EXPECT_EQ(Run(watch_ + "/live-tool"), 0);
  EXPECT_TRUE(WaitForTool()) << "no process event for the started program";

  // The host dies; the next configuration starts it again and reconnects.
  const int host = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_TRUE(CompletionPort::WaitForPortLost(std::chrono::seconds(60)));
  // The port goes before the process has ended: until it has, the service
  // still counts as running and a start would be a no-op.
  ASSERT_TRUE(tktest::WaitFor(&HostEnded, std::chrono::seconds(60)))
      << "the killed host did not end";
  const Quorvel::QuorvelMap again = Configure();
  EXPECT_EQ(Response::GetActionStatus(again, Response::kConnectKernel), "success");
  EXPECT_NE(winemu::DriverServiceProcessId(Highreed::kDriverServiceName), host);
  intake_.Clear();
  EXPECT_EQ(Run(watch_ + "/live-tool"), 0);
  EXPECT_TRUE(WaitForTool()) << "no process event after the reconnect";
}

}  // namespace
