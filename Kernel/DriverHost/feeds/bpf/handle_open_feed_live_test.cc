// The handle-open feed, live as root, on processes of its own: with no
// protected process nothing is reported; a source's reads of an unprotected
// process come only once it reads a protected one (the earlier ones first,
// flagged), the protected read with the caller's stack, a repeat within a
// second not again, a ptrace seize as the attach it is, and while the
// source is watched its later opens of any process, and a memory file opened
// for writing through a directory descriptor; each watched call, by every
// way it can be made, reported as its own way; and the program loads where
// no trace file system is mounted. Skips where the programs cannot load
// here, saying why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/handle_open_feed.h"
#include "testing/forked_child.h"
#include "testing/wait_for.h"

namespace {

using driverhost::HandleOpenFeed;
using driverhost::LiveHandleOpen;

const uint64_t kWord = 0x5eed;
uint64_t written_word = 0;

class HandleOpenFeedLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the handle-open feed needs root";
    std::string error;
    const bool started = feed_.Start(
        [this](const LiveHandleOpen& open) {
          std::lock_guard guard(lock_);
          opens_.push_back(open);
        },
        &error);
    if (!started) GTEST_SKIP() << "the handle-open programs do not load here: " << error;
  }
  void TearDown() override {
    feed_.Stop();
    // All first: a traced child is reaped only once its tracer is gone.
    for (pid_t child : children_) kill(child, SIGKILL);
    for (pid_t child : children_) waitpid(child, nullptr, 0);
  }
  pid_t Waiter() {
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) pause();
    }
    children_.push_back(child);
    return child;
  }
  // A child that runs `steps` (on its own), says so on a pipe, and waits.
  template <typename Steps>
  pid_t Run(Steps steps) {
    int done[2];
    EXPECT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      steps();
      char one = 1;
      (void)!write(done[1], &one, 1);
      for (;;) pause();
    }
    close(done[1]);
    children_.push_back(child);
    char one = 0;
    EXPECT_EQ(read(done[0], &one, 1), 1);
    close(done[0]);
    return child;
  }
  static void ReadOf(pid_t target) {
    uint64_t word = 0;
    iovec local{&word, sizeof word};
    iovec remote{const_cast<uint64_t*>(&kWord), sizeof word};
    (void)process_vm_readv(target, &local, 1, &remote, 1, 0);
  }
  std::vector<LiveHandleOpen> OpensOf(pid_t source) {
    feed_.DrainNow();
    std::lock_guard guard(lock_);
    std::vector<LiveHandleOpen> of;
    for (const LiveHandleOpen& open : opens_) {
      if (open.pid == static_cast<uint32_t>(source)) of.push_back(open);
    }
    return of;
  }

  HandleOpenFeed feed_;
  std::mutex lock_;
  std::vector<LiveHandleOpen> opens_;
  std::vector<pid_t> children_;
};

TEST_F(HandleOpenFeedLiveTest, OnlySourcesOfProtectedProcessesAreReported) {
  const pid_t store = Waiter();
  const pid_t other = Waiter();
  const pid_t third = Waiter();
  // Nothing protected: not even the protected process's reads count.
  const pid_t before = Run([&] { ReadOf(store); });
  feed_.SetTargets({static_cast<uint32_t>(store)}, true);
  EXPECT_EQ(feed_.targets(), std::vector<uint32_t>{static_cast<uint32_t>(store)});
  // A reader of unprotected processes only.
  const pid_t bystander = Run([&] {
    ReadOf(other);
    ReadOf(third);
  });
  const pid_t reader = Run([&] {
    ReadOf(other);
    ReadOf(store);
    ReadOf(store);  // a repeat within the second
    (void)ptrace(PTRACE_SEIZE, store, nullptr, nullptr);
    ReadOf(third);  // watched now
    // Its memory file, named through a directory descriptor of /proc/PID.
    const std::string directory = "/proc/" + std::to_string(store);
    const int proc = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    const int mem = openat(proc, "mem", O_RDWR);
    close(mem);
    close(proc);
  });
  std::vector<LiveHandleOpen> opens;
  ASSERT_TRUE(tktest::WaitFor([&] { return (opens = OpensOf(reader)).size() >= 5; },
                              std::chrono::seconds(30)));
  ASSERT_EQ(opens.size(), 5u);
  EXPECT_EQ(opens[0].target_pid, static_cast<uint32_t>(other));
  EXPECT_TRUE(opens[0].earlier);
  EXPECT_FALSE(opens[0].protected_target);
  EXPECT_EQ(opens[1].target_pid, static_cast<uint32_t>(store));
  EXPECT_EQ(opens[1].way, LiveHandleOpen::kVmRead);
  EXPECT_TRUE(opens[1].protected_target);
  EXPECT_NE(opens[1].stack_pointer, 0u);
  EXPECT_NE(opens[1].program_counter, 0u);
  EXPECT_FALSE(opens[1].stack.empty()) << "the caller's stack";
  EXPECT_EQ(opens[2].target_pid, static_cast<uint32_t>(store));
  EXPECT_EQ(opens[2].way, LiveHandleOpen::kPtrace);
  EXPECT_EQ(opens[3].target_pid, static_cast<uint32_t>(third));
  EXPECT_FALSE(opens[3].earlier);
  EXPECT_TRUE(opens[3].stack.empty());
  EXPECT_EQ(opens[4].target_pid, static_cast<uint32_t>(store));
  EXPECT_EQ(opens[4].way, LiveHandleOpen::kMemWrite);
  EXPECT_TRUE(opens[4].protected_target);
  EXPECT_TRUE(OpensOf(before).empty());
  EXPECT_TRUE(OpensOf(bystander).empty());

  // Removed: the protected process is not watched any more.
  feed_.SetTargets({static_cast<uint32_t>(store)}, false);
  const pid_t after = Run([&] { ReadOf(store); });
  feed_.DrainNow();
  EXPECT_TRUE(OpensOf(after).empty());
  EXPECT_EQ(feed_.refused(), 0u);
}

// One way of reaching a process, made by a source of its own.
struct Reach {
  const char* name;
  void (*make)(pid_t target);
  LiveHandleOpen::Way way;
};

int OpenMem(const std::string& path, int flags) { return open(path.c_str(), flags); }

const Reach kReaches[] = {
    {"process_vm_readv",
     [](pid_t target) {
       uint64_t word = 0;
       iovec local{&word, sizeof word};
       iovec remote{const_cast<uint64_t*>(&kWord), sizeof word};
       (void)process_vm_readv(target, &local, 1, &remote, 1, 0);
     },
     LiveHandleOpen::kVmRead},
    {"process_vm_writev",
     [](pid_t target) {
       uint64_t word = 7;
       iovec local{&word, sizeof word};
       iovec remote{&written_word, sizeof word};
       (void)process_vm_writev(target, &local, 1, &remote, 1, 0);
     },
     LiveHandleOpen::kVmWrite},
    {"ptrace attach", [](pid_t target) { (void)ptrace(PTRACE_ATTACH, target, nullptr, nullptr); },
     LiveHandleOpen::kPtrace},
    {"openat of a thread's memory file",
     [](pid_t target) {
       const std::string pid = std::to_string(target);
       close(OpenMem("/proc/" + pid + "/task/" + pid + "/mem", O_RDONLY));
     },
     LiveHandleOpen::kMemRead},
    {"openat2",
     [](pid_t target) {
       open_how how{};
       how.flags = O_RDONLY;
       const std::string path = "/proc/" + std::to_string(target) + "/mem";
       close(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
     },
     LiveHandleOpen::kMemRead},
#if defined(SYS_open)
    {"open",
     [](pid_t target) {
       const std::string path = "/proc/" + std::to_string(target) + "/mem";
       close(static_cast<int>(syscall(SYS_open, path.c_str(), O_WRONLY)));
     },
     LiveHandleOpen::kMemWrite},
#endif
};

TEST_F(HandleOpenFeedLiveTest, EachWatchedCallIsReportedAsItsWay) {
  std::vector<pid_t> stores;
  for (size_t i = 0; i < std::size(kReaches); ++i) {
    stores.push_back(Waiter());  // one each: a ptrace attach keeps its target
    feed_.SetTargets({static_cast<uint32_t>(stores.back())}, true);
  }
  std::vector<pid_t> sources;
  for (size_t i = 0; i < std::size(kReaches); ++i) {
    sources.push_back(Run([&] { kReaches[i].make(stores[i]); }));
  }
  for (size_t i = 0; i < std::size(kReaches); ++i) {
    SCOPED_TRACE(kReaches[i].name);
    std::vector<LiveHandleOpen> opens;
    ASSERT_TRUE(tktest::WaitFor([&] { return !(opens = OpensOf(sources[i])).empty(); },
                                std::chrono::seconds(30)));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].target_pid, static_cast<uint32_t>(stores[i]));
    EXPECT_EQ(opens[0].way, kReaches[i].way);
    EXPECT_TRUE(opens[0].protected_target);
    EXPECT_FALSE(opens[0].stack.empty()) << "the caller's stack";
  }
}

// The program is attached through the kernel's type information alone: a
// host whose trace file system is not mounted (here a mount namespace of a
// child's own, with it taken away) still reports.
TEST(HandleOpenFeedLive, LoadsWithoutTheTraceFileSystem) {
  if (geteuid() != 0) GTEST_SKIP() << "the handle-open feed needs root";
  tktest::ForkedChild store = tktest::ForkedChild::Fork([] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  });
  // The child's exit code: 0 reported, 2 the mount namespace was refused,
  // 3 the program did not load, 4 nothing reported.
  tktest::ForkedChild host = tktest::ForkedChild::Fork([&] {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(2);
    }
    for (const char* tracing :
         {"/sys/kernel/tracing", "/sys/kernel/debug/tracing", "/sys/kernel/debug"}) {
      (void)umount2(tracing, MNT_DETACH);
    }
    struct stat info;
    if (stat("/sys/kernel/tracing/events", &info) == 0 ||
        stat("/sys/kernel/debug/tracing/events", &info) == 0) {
      _exit(2);
    }
    HandleOpenFeed feed;
    std::string error;
    std::mutex lock;
    bool reported = false;
    if (!feed.Start(
            [&](const LiveHandleOpen& open) {
              std::lock_guard guard(lock);
              reported |= open.target_pid == static_cast<uint32_t>(store.pid());
            },
            &error)) {
      _exit(3);
    }
    feed.SetTargets({static_cast<uint32_t>(store.pid())}, true);
    tktest::ForkedChild reader = tktest::ForkedChild::Fork([&] {
      uint64_t word = 0;
      iovec local{&word, sizeof word};
      iovec remote{const_cast<uint64_t*>(&kWord), sizeof word};
      (void)process_vm_readv(store.pid(), &local, 1, &remote, 1, 0);
    });
    (void)reader.WaitForExit();
    const bool seen = tktest::WaitFor([&] {
      feed.DrainNow();
      std::lock_guard guard(lock);
      return reported;
    });
    feed.Stop();
    _exit(seen ? 0 : 4);
  });
  const std::optional<int> status = host.WaitForExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  if (WEXITSTATUS(*status) == 2) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "3: the program did not load; 4: nothing was reported";
}

}  // namespace
