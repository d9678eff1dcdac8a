// The file watch of the kernel feature: the policy's places become one
// watched file system each (missing places left out, drive-table paths
// converted), the host this service starts is given exactly those, and a
// change of them starts the host again; a policy without file writes or
// without places leaves the host without a watch and says why, and a host
// that cannot start with its watch runs without it.
#include "driverlink/kernel_feature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/time/cron.h"
#include "driverlink/driver_state.h"
#include "policy/apply/policy_response.h"
#include "testing/sandbox_fixture.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

namespace {

// The paths that follow "--file-watch-mount" in the host's image.
std::vector<std::string> ImageFileSystems() {
  winemu::DriverServiceImage image;
  if (!winemu::GetDriverServiceImage(Highreed::kDriverServiceName, &image)) return {};
  std::vector<std::string> paths;
  for (size_t i = 0; i + 1 < image.arguments.size(); ++i) {
    if (image.arguments[i] == "--file-watch-mount") paths.push_back(image.arguments[++i]);
  }
  return paths;
}

class FileWatchPlanTest : public tktest::SandboxFixture {};

TEST_F(FileWatchPlanTest, EachFileSystemIsWatchedOnceAndMissingPlacesAreLeftOut) {
  const std::string a = root_ + "/a";
  const std::string b = root_ + "/b";
  const std::string file = root_ + "/plain-file";
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
  std::ofstream(file) << "x";
  // /proc is a file system of its own wherever the tests run.
  struct Case {
    const char* name;
    std::vector<std::string> places;
    std::vector<std::string> watched;
    std::vector<std::string> fileSystems;
    std::string reasonPart;
  } cases[] = {
      {"two places on one file system", {a, b}, {a, b}, {a}, ""},
      {"two file systems", {a, "/proc", b}, {a, "/proc", b}, {a, "/proc"}, ""},
      {"trimmed and repeated", {"  " + a + " ", a}, {a}, {a}, ""},
      {"a drive-table path", {"Z:\\proc"}, {"/proc"}, {"/proc"}, ""},
      {"missing and plain files are left out", {root_ + "/none", file, a}, {a}, {a}, ""},
      {"nothing that exists", {root_ + "/none", file}, {}, {}, "no place of the policy exists"},
      {"no place", {}, {}, {}, "the policy names no place"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Highreed::FileWatch watch = Highreed::PlanFileWatch(c.places);
    EXPECT_FALSE(watch.managed);
    EXPECT_EQ(watch.places, c.watched);
    EXPECT_EQ(watch.fileSystems, c.fileSystems);
    if (c.reasonPart.empty()) {
      EXPECT_EQ(watch.reason, "");
    } else {
      EXPECT_NE(watch.reason.find(c.reasonPart), std::string::npos) << watch.reason;
    }
  }
}

// The host program as the service's child, as `make run` starts it; its
// live feeds are off, so the watch it is given costs nothing here.
class FileWatchHostTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    Highreed::State().stopping = false;
    const std::string run_directory = root_ + "/driver-run";
    ASSERT_EQ(mkdir(run_directory.c_str(), 0700), 0);
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH,
         run_directory,
         {"--no-enumerate", "--no-process-events", "--no-file-events", "--no-volume-events",
          "--no-network-events", "--no-registry-events", "--file-watch-mount", "/stale"}});
  }
  void TearDown() override {
    Highreed::Stop();
    Cron::Teardown();
    winemu::SetKernelObjectDirectory("");
    SandboxFixture::TearDown();
  }
  static PolicyKernel::KernelSettings Settings(bool file_write,
                                               const std::vector<std::string>& places) {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    settings.fileWrite = file_write;
    settings.fileWatchPaths = places;
    return settings;
  }
  void Configure(const PolicyKernel::KernelSettings& settings) {
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    ASSERT_TRUE(Highreed::State().connected.load());
  }
};

TEST_F(FileWatchHostTest, TheHostIsGivenThePolicysFileSystemsAndStartedAgainWhenTheyChange) {
  const bool root = geteuid() == 0;
  Configure(Settings(true, {root_, "/var/tmp-does-not-exist"}));
  const int first_host = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(first_host, 0);
  Highreed::FileWatch watch = Highreed::CurrentFileWatch();
  EXPECT_TRUE(watch.managed);
  // The stale argument of the image is replaced by the policy's watch.
  if (root) {
    EXPECT_EQ(ImageFileSystems(), std::vector<std::string>{root_});
    EXPECT_EQ(watch.fileSystems, std::vector<std::string>{root_});
  } else {
    EXPECT_EQ(ImageFileSystems(), std::vector<std::string>());
    EXPECT_NE(watch.reason.find("root"), std::string::npos) << watch.reason;
  }

  // The same watch again: the host keeps running.
  Configure(Settings(true, {root_}));
  EXPECT_EQ(winemu::DriverServiceProcessId(Highreed::kDriverServiceName), first_host);

  if (root) {
    // Another file system: a new host with the new watch.
    Configure(Settings(true, {root_, "/proc"}));
    EXPECT_EQ(ImageFileSystems(), (std::vector<std::string>{root_, "/proc"}));
    const int second_host = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
    EXPECT_GT(second_host, 0);
    EXPECT_NE(second_host, first_host);
    EXPECT_EQ(Highreed::DriverStateText(), "connected");
  }

  // File writes off: no watch, and the reason.
  Configure(Settings(false, {root_}));
  EXPECT_EQ(ImageFileSystems(), std::vector<std::string>());
  watch = Highreed::CurrentFileWatch();
  EXPECT_TRUE(watch.managed);
  EXPECT_TRUE(watch.fileSystems.empty());
  EXPECT_EQ(watch.reason, "file write events are off");
}

TEST_F(FileWatchHostTest, AHostThatCannotWatchStartsWithoutTheWatchAndSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's host is given a watch";
  // A host that ends at once when it is given a watch, as one does whose
  // file system has no file ids.
  const std::string program = root_ + "/refusing-host";
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = --file-watch-mount ] && "
                            "exit 1; done\nexec " TK_DRIVER_HOST_PATH " \"$@\"\n";
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  winemu::DriverServiceImage image;
  ASSERT_TRUE(winemu::GetDriverServiceImage(Highreed::kDriverServiceName, &image));
  image.program = program;
  winemu::SetDriverServiceImage(Highreed::kDriverServiceName, image);

  Quorvel::QuorvelMap response;
  const PolicyKernel::KernelSettings settings = Settings(true, {root_});
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  EXPECT_TRUE(Highreed::State().connected.load());
  EXPECT_EQ(ImageFileSystems(), std::vector<std::string>());
  Highreed::FileWatch watch = Highreed::CurrentFileWatch();
  EXPECT_TRUE(watch.managed);
  EXPECT_TRUE(watch.fileSystems.empty());
  EXPECT_EQ(watch.reason,
            "the driver host did not start with the file systems of " + root_ + " watched");
  EXPECT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");

  // The same policy again: the host keeps running without the watch.
  const int host = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  Configure(settings);
  EXPECT_EQ(winemu::DriverServiceProcessId(Highreed::kDriverServiceName), host);
  EXPECT_EQ(Highreed::CurrentFileWatch().reason, watch.reason);
}

}  // namespace
