// Live, as root: the driver host killed with SIGKILL while the service
// holds execs of a watched directory undecided. The host watches that
// directory for execs and, as the policy of a local run has it, the whole
// file system it lies on for file events. Every held exec completes within
// the verdict bound (they hung for good, with the dying host, while the
// host's file-event group was released before its exec group), the service
// starts the host again, and the new host reports an exec within seconds.
// The file system is a tmpfs the test mounts in its sandbox; the execs run
// in process groups of the test's own, killed however the test ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/exec_feed.h"
#include "core/time/cron.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "policy/apply/policy_response.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

extern char** environ;

namespace {

// The process-creation handler: holds the creations of "held-tool" until
// the gate opens and records every image it is asked about.
struct HoldingDecider {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int held = 0;
  std::vector<std::u16string> images;

  static NimboStatus Decide(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<HoldingDecider*>(context);
    const auto* process = reinterpret_cast<const wire::ProcessBody*>(args->message);
    const std::u16string image(process->image_path);
    std::unique_lock guard(self->lock);
    self->images.push_back(image);
    self->changed.notify_all();
    if (image.find(u"held-tool") != std::u16string::npos) {
      ++self->held;
      self->changed.wait(guard, [&] { return self->open; });
    }
    args->verdict = 1;
    return kStatusSuccess;
  }
  bool WaitHeld(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return held == count; });
  }
  bool Asked(const std::u16string& part) {
    std::lock_guard guard(lock);
    for (const std::u16string& image : images) {
      if (image.find(part) != std::u16string::npos) return true;
    }
    return false;
  }
  void Open() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

class HostKillLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "the host's exec watch needs root (fanotify permission events)";
    files_ = root_ + "/fs";
    std::filesystem::create_directories(files_);
    if (mount("tk-host-kill", files_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      GTEST_SKIP() << "no tmpfs to watch here: " << std::strerror(errno);
    }
    mounted_ = true;
    tools_ = files_ + "/tools";
    std::filesystem::create_directories(tools_);
    for (const char* name : {"held-tool", "fresh-tool"}) {
      std::filesystem::copy_file("/bin/true", tools_ + "/" + name);
    }
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    started_ = true;
    Highreed::State().stopping = false;
    const std::string run = root_ + "/driver-run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH,
         run,
         {"--exec-watch", tools_, "--no-enumerate", "--no-process-events", "--no-volume-events",
          "--no-network-events", "--no-registry-events"}});
  }
  void TearDown() override {
    // The held execs go first: a host whose death hangs on them ends with them.
    decider_.Open();
    for (const pid_t child : children_) {
      killpg(child, SIGKILL);  // the shell and the tool it runs
      waitpid(child, nullptr, 0);
    }
    if (started_) {
      Highreed::Stop();
      Cron::Teardown();
      winemu::SetKernelObjectDirectory("");
    }
    if (mounted_) (void)umount2(files_.c_str(), MNT_DETACH);
    SandboxFixture::TearDown();
  }

  // The policy of a local run: processes reported, file writes watched on
  // the file system of the tools.
  PolicyKernel::KernelSettings Settings() const {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    settings.fileWrite = true;
    settings.fileWatchPaths = {files_};
    return settings;
  }

  void RegisterDecider() {
    KernelComms::SyncHandlerDescription description;
    description.type = wire::SYNC_PROCESS;
    description.context = &decider_;
    description.preCallback = &HoldingDecider::Decide;
    description.enabled = true;
    description.name = "fileScore";
    KernelComms::HandlerId id{};
    ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS,
                                                                     &description, &id),
              kStatusSuccess);
  }

  // Runs a tool from a shell of its own (the service's own children are
  // never held), the two in a process group of their own; the shell's pid,
  // which is the group's.
  pid_t Spawn(const std::string& tool) {
    const std::string script = "'" + tools_ + "/" + tool + "'; exit $?";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ), 0);
    posix_spawnattr_destroy(&attributes);
    if (child > 0) children_.push_back(child);
    return child;
  }
  // The exit status of a child that has ended (reaped then), -1 while it
  // runs.
  int Ended(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) != child) return -1;
    std::erase(children_, child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  winemu::ScopedManualClock clock_;
  std::string files_;
  std::string tools_;
  bool mounted_ = false;
  bool started_ = false;
  HoldingDecider decider_;
  std::vector<pid_t> children_;
};

TEST_F(HostKillLiveTest, HeldExecsRunAtOnceAndTheHostComesBackWhenItIsKilled) {
  Quorvel::QuorvelMap response;
  const PolicyKernel::KernelSettings settings = Settings();
  ASSERT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
  ASSERT_EQ(Response::GetActionStatus(response, Response::kConnectKernel), "success");
  const Highreed::FileWatch watch = Highreed::CurrentFileWatch();
  ASSERT_EQ(watch.fileSystems, std::vector<std::string>{files_}) << watch.reason;
  RegisterDecider();
  constexpr int kHeld = 3;
  std::vector<pid_t> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(Spawn("held-tool"));
  ASSERT_TRUE(decider_.WaitHeld(kHeld)) << "the execs were not held by the service";
  for (const pid_t child : held) ASSERT_EQ(Ended(child), -1) << "an exec ran undecided";
  const int first = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
  ASSERT_GT(first, 0);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  std::vector<int> statuses(kHeld, -1);
  const bool all_ran = tktest::WaitFor(
      [&] {
        bool all = true;
        for (int i = 0; i < kHeld; ++i) {
          if (statuses[i] < 0) statuses[i] = Ended(held[i]);
          all = all && statuses[i] >= 0;
        }
        return all;
      },
      tktest::WaitBound(std::chrono::milliseconds(driverhost::ExecFeed::kVerdictBoundMs)));
  ASSERT_TRUE(all_ran) << "held execs still wait " << driverhost::ExecFeed::kVerdictBoundMs
                       << " ms after the host's death";
  for (int i = 0; i < kHeld; ++i) EXPECT_EQ(statuses[i], 0) << "exec " << i;
  decider_.Open();  // the old host's requests end; their answers go nowhere

  // The watch starts the host again at once; its back-off, should the first
  // attempt find the old host still ending, runs on the manual clock.
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        const int now = winemu::DriverServiceProcessId(Highreed::kDriverServiceName);
        return now != 0 && now != first && Highreed::State().connected.load() &&
               Highreed::State().health.load() == Highreed::DriverHealth::kConnected;
      },
      tktest::WaitBound(std::chrono::seconds(30), std::chrono::milliseconds(5),
                        [&] { clock_->Advance(100); })))
      << Highreed::DriverStateText();
  const pid_t fresh = Spawn("fresh-tool");
  int fresh_status = -1;
  ASSERT_TRUE(tktest::WaitFor([&] {
    if (fresh_status < 0) fresh_status = Ended(fresh);
    return fresh_status >= 0 && decider_.Asked(u"fresh-tool");
  })) << "the new host did not report an exec";
  EXPECT_EQ(fresh_status, 0);
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  EXPECT_LT(back.count(), 15000) << "the host took " << back.count() << " ms to come back";
  std::printf("the host was back and reported an exec %lld ms after its death\n",
              static_cast<long long>(back.count()));
}

}  // namespace
