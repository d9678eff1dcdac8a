// The host feeds' reader stop event: a feed that cannot make it fails its
// start with the reason and stops at once, rather than starting a reader
// that nothing could stop. Each case runs in a child process (this program
// again, with one test selected) whose descriptor table is full but for the
// one slot the feed's own source takes.
#include "Kernel/DriverHost/feeds/stop_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/exec_feed.h"
#include "Kernel/DriverHost/feeds/proc_feed.h"
#include "Kernel/DriverHost/feeds/volume_feed.h"
#include "Kernel/DriverHost/files/file_road.h"

namespace {

constexpr char kFeedEnv[] = "TK_STOP_EVENT_CHILD_FEED";
constexpr char kDirectoryEnv[] = "TK_STOP_EVENT_CHILD_DIRECTORY";

// Fills the descriptor table (under a low limit) but for one slot.
void LeaveOneFreeDescriptor() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 128);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  ASSERT_FALSE(held.empty());
  close(held.back());
}

// Starts the named feed with one descriptor to spare: true when the start
// failed for the stop event and the feed stopped again.
bool StartFailsForTheStopEvent(const std::string& feed, const std::string& directory,
                               std::string* error) {
  if (feed == "volume") {
    driverhost::VolumeFeed volumes;
    const bool started = volumes.Start(1000, false, error);
    volumes.Stop();
    return !started;
  }
  if (feed == "exec") {
    // Allows every exec, reading no context.
    struct AllowAll final : driverhost::ExecDecider {
      bool ReadsContext() const override { return false; }
      std::shared_ptr<const kernelemu::UserThreadContext> ReadContext(
          int, uint64_t, uint64_t, const std::vector<uint8_t>&, uint64_t,
          const driverhost::EntryMappings&) override {
        return nullptr;
      }
      kernelemu::NTSTATUS Decide(const kernelemu::ProcessFacts&, kernelemu::CreateNotice,
                                 const driverhost::ExecImage&, driverhost::HeldContext&) override {
        return kernelemu::NTSTATUS{0};
      }
    } allow;
    driverhost::ExecFeed execs;
    const bool started = execs.Start({directory}, &allow, error);
    execs.Stop();
    return !started;
  }
  if (feed == "process") {
    driverhost::ProcFeed processes;
    const bool started = processes.Start([](uint64_t, uint64_t) {},
                                         [](uint64_t, int32_t, uint64_t, uint64_t) {}, error);
    processes.Stop();
    return !started;
  }
  if (feed == "file") {
    driverhost::FileRoad files;
    const bool started = files.Start({directory}, {}, error);
    files.Stop();
    return !started;
  }
  *error = "no feed " + feed;
  return false;
}

// The child half: runs only when this program is started with the child
// variables set; its exit code tells the parent what happened.
TEST(StopEventChild, StartTheFeed) {
  const char* feed = std::getenv(kFeedEnv);
  const char* directory = std::getenv(kDirectoryEnv);
  if (feed == nullptr || directory == nullptr) GTEST_SKIP() << "only as the feed-starting child";
  LeaveOneFreeDescriptor();
  std::string error;
  const bool failed = StartFailsForTheStopEvent(feed, directory, &error);
  std::fprintf(stderr, "start error: %s\n", error.c_str());
  std::_Exit(failed && error.rfind("reader stop event: ", 0) == 0 ? 0 : 3);
}

// Runs the child for `feed`; its exit code, or -1 when it did not end
// within a minute (a stop that waits for ever).
int RunChild(const std::string& feed, const std::string& directory) {
  const pid_t child = fork();
  if (child == 0) {
    setenv(kFeedEnv, feed.c_str(), 1);
    setenv(kDirectoryEnv, directory.c_str(), 1);
    execl("/proc/self/exe", "driverhost_test", "--gtest_filter=StopEventChild.StartTheFeed",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(StopEventTest, AFeedWithoutItsStopEventFailsItsStartAndStops) {
#if defined(__SANITIZE_ADDRESS__)
  // The child runs out of descriptors, and the sanitizers tell readable
  // memory by writing it to a pipe: every type check of theirs fails there.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  const std::string directory =
      (std::filesystem::temp_directory_path() / ("tk-stop-event-" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(directory);
  std::vector<std::string> feeds = {"volume"};
  if (geteuid() == 0) {
    feeds.insert(feeds.end(), {"exec", "process", "file"});
  }
  for (const std::string& feed : feeds) {
    SCOPED_TRACE(feed);
    EXPECT_EQ(RunChild(feed, directory), 0)
        << "0: the start failed for the stop event and the feed stopped; 3: it did not fail so; "
           "-1: it hung";
  }
  std::filesystem::remove_all(directory);
  if (geteuid() != 0) GTEST_SKIP() << "the exec, process and file feeds need root";
}

}  // namespace
