// The driver's service as the service control manager runs it, with
// stand-in host programs (shell scripts, and a copy of the shell under the
// host's file name for hosts that outlived their service): the host is told
// which process started it, and a start ends every stale host of its
// sandbox first while leaving hosts whose service still runs, and hosts of
// other directories, alone.
#include "winemu/system/services/driver_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/system/services/service_control.h"
#include "winemu/system/services/service_manager.h"

namespace {

class DriverServiceTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(pipe2(never_, O_CLOEXEC), 0);
    std::filesystem::create_directories(root_ + "/programs");
    std::filesystem::create_directories(root_ + "/elsewhere");
  }
  void TearDown() override {
    (void)winemu::StopDriverService(kService);
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(never_[0]);
    close(never_[1]);
    SandboxFixture::TearDown();
  }

  // A host program that records its arguments and reports itself ready.
  std::string WriteRecordingHost() {
    const std::string path = root_ + "/programs/tarnvik-endpoint-driver";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > \"" << root_
                        << "/arguments\"\necho ready now\nexec sleep 1000\n";
    chmod(path.c_str(), 0700);
    return path;
  }
  // A process that looks like a running host: a copy of the shell under
  // the host's file name, with the host's options, waiting on a pipe that
  // is never written.
  pid_t StartFakeHost(const std::string& run_directory, const std::string& service_pid) {
    const std::string program = root_ + "/elsewhere/tarnvik-endpoint-driver";
    if (!std::filesystem::exists(program)) std::filesystem::copy_file("/bin/sh", program);
    const pid_t child = fork();
    if (child == 0) {
      dup2(never_[0], 0);
      std::vector<const char*> argv = {program.c_str(), "-c", "read line", "--run-dir",
                                       run_directory.c_str()};
      if (!service_pid.empty()) {
        argv.push_back("--service-pid");
        argv.push_back(service_pid.c_str());
      }
      argv.push_back(nullptr);
      execv(program.c_str(), const_cast<char* const*>(argv.data()));
      _exit(127);
    }
    children_.push_back(child);
    return child;
  }
  // True once the process reads its own command line as that of the host
  // program (its exec is done).
  static bool Execed(pid_t pid) {
    std::string text;
    return winemu::internal::ReadProcFile(static_cast<winemu::DWORD>(pid), "cmdline", &text) &&
           text.find("--run-dir") != std::string::npos;
  }
  std::string ReadArguments() {
    std::ifstream in(root_ + "/arguments");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static constexpr char16_t kService[] = u"TestDriverService";
  int never_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

TEST_F(DriverServiceTest, TheHostIsToldWhichProcessIsItsService) {
  winemu::SetDriverServiceImage(kService, {WriteRecordingHost(), root_ + "/driver-a", {"--x"}});
  ASSERT_EQ(winemu::StartDriverServiceAndWait(kService, 30000), winemu::ERROR_SUCCESS);
  EXPECT_EQ(ReadArguments(), "--run-dir " + root_ + "/driver-a --service-pid " +
                                 std::to_string(getpid()) + " --x\n");
}

// A host that ended by itself is reaped by the first look that finds it
// gone; its pid is then free for the system to give to any process, so a
// later stop must not signal it.
TEST_F(DriverServiceTest, AHostReapedOnceIsNotSignalledByALaterStop) {
  const std::string path = root_ + "/programs/tarnvik-endpoint-driver";
  std::ofstream(path) << "#!/bin/sh\necho ready now\nexec sleep 1000\n";
  chmod(path.c_str(), 0700);
  winemu::SetDriverServiceImage(kService, {path, root_ + "/driver-ended", {}});
  ASSERT_EQ(winemu::StartDriverServiceAndWait(kService, 30000), winemu::ERROR_SUCCESS);
  const int host = winemu::DriverServiceProcessId(kService);
  ASSERT_GT(host, 0);
  ASSERT_EQ(kill(host, SIGKILL), 0);
  ASSERT_TRUE(tktest::WaitFor([] { return winemu::DriverServiceProcessId(kService) == 0; }));
  EXPECT_FALSE(winemu::DriverServiceStarted(kService));
  EXPECT_EQ(winemu::StopDriverService(kService), winemu::ERROR_SERVICE_NOT_ACTIVE);
}

// A host whose service died kept running (its parent was init) with its
// exec watch; each new service added one more. A start ends every such
// host of its sandbox.
TEST_F(DriverServiceTest, AStartEndsTheStaleHostsOfItsSandboxOnly) {
  const std::string own = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string run_directory;
    std::string service_pid;
    bool ended;
  } cases[] = {
      {"its service is not its parent any more", root_ + "/driver-1", "1", true},
      {"an older host that names no service, its service alive", root_ + "/driver-2", "", false},
      {"its service (its parent) still runs", root_ + "/driver-3", own, false},
      {"a stale host of another directory", root_ + "/elsewhere/driver-4", "1", false},
  };
  std::vector<pid_t> hosts;
  for (const Case& c : cases) hosts.push_back(StartFakeHost(c.run_directory, c.service_pid));
  for (pid_t host : hosts) ASSERT_TRUE(tktest::WaitFor([&] { return Execed(host); }));
  winemu::SetDriverServiceImage(kService, {WriteRecordingHost(), root_ + "/driver-new", {}});
  ASSERT_EQ(winemu::StartDriverServiceAndWait(kService, 30000), winemu::ERROR_SUCCESS);
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int status = 0;
    const pid_t reaped = waitpid(hosts[i], &status, WNOHANG);
    if (cases[i].ended) {
      ASSERT_EQ(reaped, hosts[i]) << "the stale host still runs";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_EQ(reaped, 0) << "a host that is not stale was ended";
    }
  }
  EXPECT_NE(winemu::DriverServiceProcessId(kService), 0);
}

// An installed driver file is the host program of its service: its
// registered image is taken when readable (a driver is loaded, not
// executed), and an ELF image without execute permission is made runnable
// for its owner when it starts; a text file never is.
TEST_F(DriverServiceTest, AnInstalledDriverFileRunsAsItsHost) {
  const std::string drivers = root_ + "/Windows/System32/Drivers";
  std::filesystem::create_directories(drivers);
  const std::string elf = drivers + "/tarnvik-test-driver.sys";
  std::filesystem::copy_file("/bin/true", elf);
  chmod(elf.c_str(), 0644);
  const std::string text = drivers + "/tarnvik-test-text.sys";
  std::ofstream(text) << "#!/bin/sh\necho ready now\n";
  chmod(text.c_str(), 0644);
  winemu::SC_HANDLE manager =
      winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const struct {
    const char16_t* name;
    winemu::DWORD type;
    const char16_t* image;
    std::string runnable;
  } cases[] = {
      {u"TestLoadedDriver", winemu::SERVICE_KERNEL_DRIVER,
       u"C:\\Windows\\System32\\Drivers\\tarnvik-test-driver.sys", elf},
      {u"TestTextDriver", winemu::SERVICE_KERNEL_DRIVER,
       u"C:\\Windows\\System32\\Drivers\\tarnvik-test-text.sys", ""},
      {u"TestOwnProcess", winemu::SERVICE_WIN32_OWN_PROCESS,
       u"C:\\Windows\\System32\\Drivers\\tarnvik-test-driver.sys", ""},
  };
  for (const auto& c : cases) {
    winemu::SC_HANDLE service = winemu::CreateServiceW(
        manager, c.name, c.name, winemu::SERVICE_ALL_ACCESS, c.type, winemu::SERVICE_DEMAND_START,
        winemu::SERVICE_ERROR_NORMAL, c.image, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    const std::vector<std::string> image = winemu::RunnableServiceImage(c.name);
    EXPECT_EQ(image.empty() ? std::string() : image.front(), c.runnable)
        << winemu::Utf16ToUtf8(c.name);
    EXPECT_TRUE(winemu::DeleteService(service));
    winemu::CloseServiceHandle(service);
  }
  winemu::CloseServiceHandle(manager);
  // The ELF image runs (and ends at once, before it is ready); the text
  // file cannot start and keeps its permissions.
  winemu::SetDriverServiceImage(kService, {elf, root_ + "/driver-elf", {}});
  EXPECT_EQ(winemu::StartDriverServiceAndWait(kService, 30000), winemu::ERROR_GEN_FAILURE);
  struct stat facts {};
  ASSERT_EQ(stat(elf.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0744u);
  winemu::SetDriverServiceImage(kService, {text, root_ + "/driver-text", {}});
  EXPECT_EQ(winemu::StartDriverServiceAndWait(kService, 30000), winemu::ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(stat(text.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0644u);
}

}  // namespace
