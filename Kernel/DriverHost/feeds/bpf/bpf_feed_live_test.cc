// The eBPF feed, live as root, on real processes and sockets: a program
// run from a temporary directory (outside every watched one) with its
// arguments as run and its parent, an exec without a fork, the exit codes,
// and a TCP connection on 127.0.0.1 with the connecting and the accepting
// process. Skips where the programs cannot load here (not root, no kernel
// type information), saying why; the host falls back then.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_feed.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "testing/sandbox_fixture.h"

extern char** environ;

namespace {

using driverhost::BpfFeed;
using driverhost::FlowEnd;
using driverhost::LiveExec;
using driverhost::LiveExit;
using driverhost::LiveFork;

class BpfFeedLiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the eBPF feeds need root";
    tools_ = root_ + "/tools-" + std::to_string(getpid());
    std::filesystem::create_directories(tools_);
    std::filesystem::copy_file("/bin/true", tools_ + "/succeed");
    std::filesystem::copy_file("/bin/false", tools_ + "/fail");
    std::string error;
    if (!feed_.Start(&sink_, true, &error)) {
      GTEST_SKIP() << "the eBPF feeds do not load here: " << error;
    }
  }
  void TearDown() override {
    feed_.Stop();
    SandboxFixture::TearDown();
  }
  void Keep(const std::function<void()>& add) {
    std::lock_guard guard(lock_);
    add();
    changed_.notify_all();
  }
  // Waits (30 s at most, real time) until `done` holds over what was seen.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(30), done);
  }
  // Runs argv (the program by its path) and gives its pid and exit code.
  pid_t Run(const std::vector<std::string>& argv, int* code) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, pointers.data(), environ), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return pid;
  }
  const LiveExec* ExecOf(uint32_t pid, const std::string& path) const {
    for (const LiveExec& exec : execs_) {
      if (exec.pid == pid && exec.path == path) return &exec;
    }
    return nullptr;
  }
  const LiveExit* ExitOf(uint32_t pid) const {
    for (const LiveExit& exit : exits_) {
      if (exit.pid == pid) return &exit;
    }
    return nullptr;
  }

  std::string tools_;
  // Keeps each record the feed hands on (under the fixture's lock).
  struct Kept final : driverhost::LiveRecordSink {
    explicit Kept(BpfFeedLiveTest& test) : test(test) {}
    void OnExec(const LiveExec& exec) override {
      test.Keep([&] { test.execs_.push_back(exec); });
    }
    void OnFork(const LiveFork& fork) override {
      test.Keep([&] { test.forks_.push_back(fork); });
    }
    void OnForkBeforeExec(const LiveFork&) override {}
    void OnExit(const LiveExit& exit) override {
      test.Keep([&] { test.exits_.push_back(exit); });
    }
    void OnFlow(const FlowEnd& flow) override {
      test.Keep([&] { test.flows_.push_back(flow); });
    }
    void OnImage(const driverhost::LiveImage& image) override {
      test.Keep([&] { test.images_.push_back(image); });
    }
    void OnLost() override {}
    BpfFeedLiveTest& test;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<LiveExec> execs_;
  std::vector<LiveFork> forks_;
  std::vector<LiveExit> exits_;
  std::vector<FlowEnd> flows_;
  std::vector<driverhost::LiveImage> images_;
  Kept sink_{*this};  // outlives the feed
  BpfFeed feed_;
};

TEST_F(BpfFeedLiveTest, AProgramFromAnyDirectoryIsSeenWithItsArgumentsParentAndEnd) {
  const std::string marker = "marker-" + std::to_string(getpid()) + " with blanks";
  const std::vector<std::string> argv = {tools_ + "/fail", marker, ""};
  int code = 0;
  const pid_t child = Run(argv, &code);
  EXPECT_EQ(code, 1);
  ASSERT_TRUE(WaitFor([&] { return ExecOf(child, argv[0]) && ExitOf(child); }))
      << "no exec or exit of " << child;
  std::lock_guard guard(lock_);
  const LiveExec& exec = *ExecOf(child, argv[0]);
  EXPECT_EQ(exec.arguments, argv);
  EXPECT_TRUE(exec.arguments_complete);
  EXPECT_EQ(exec.parent_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(exec.uid, geteuid());
  EXPECT_EQ(driverhost::LiveImagePath(exec), std::filesystem::canonical(argv[0]).string());
  EXPECT_EQ(ExitOf(child)->exit_code, 1);
  // The task's start is the one its stat line gave while it ran.
  EXPECT_EQ(exec.start_boottime_ns, ExitOf(child)->start_boottime_ns);
}

TEST_F(BpfFeedLiveTest, AForkThatRunsOnIsSeenWithItsParentAndEnd) {
  // The child waits on a pipe, so that its fork is drained before it ends.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(7);
  }
  close(gate[0]);
  auto forked = [&] {
    for (const LiveFork& fork : forks_) {
      if (fork.child_pid == static_cast<uint32_t>(child)) return &fork;
    }
    return static_cast<const LiveFork*>(nullptr);
  };
  ASSERT_TRUE(WaitFor([&] { return forked() != nullptr; })) << "no fork of " << child;
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WaitFor([&] { return ExitOf(child) != nullptr; }));
  std::lock_guard guard(lock_);
  EXPECT_EQ(forked()->parent_pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(forked()->start_boottime_ns, ExitOf(child)->start_boottime_ns);
  // The parent's start is the one its stat line gives, in clock ticks.
  driverhost::ProcStat own;
  ASSERT_TRUE(driverhost::ReadProcStat(getpid(), &own));
  EXPECT_EQ(forked()->parent_start_boottime_ns / (1000000000ull / sysconf(_SC_CLK_TCK)),
            own.start_ticks);
  EXPECT_EQ(ExitOf(child)->exit_code, 7);
}

TEST_F(BpfFeedLiveTest, AnExecWithoutAForkIsASecondExecOfTheSameTask) {
  // The shell execs the tool in its own process: two execs of one task.
  const std::string script = "exec " + tools_ + "/succeed chained-" + std::to_string(getpid());
  int code = -1;
  const pid_t child = Run({"/bin/sh", "-c", script}, &code);
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitFor([&] { return ExecOf(child, tools_ + "/succeed") && ExitOf(child); }));
  std::lock_guard guard(lock_);
  const LiveExec* shell = ExecOf(child, "/bin/sh");
  const LiveExec* tool = ExecOf(child, tools_ + "/succeed");
  ASSERT_NE(shell, nullptr);
  EXPECT_EQ(tool->arguments,
            (std::vector<std::string>{tools_ + "/succeed", "chained-" + std::to_string(getpid())}));
  EXPECT_EQ(shell->start_boottime_ns, tool->start_boottime_ns);
  EXPECT_LE(shell->time_ns, tool->time_ns);
  EXPECT_EQ(ExitOf(child)->exit_code, 0);
}

TEST_F(BpfFeedLiveTest, AConnectionOnLoopbackNamesBothOwners) {
  if (!feed_.accepts_watched()) GTEST_SKIP() << "the accept tracepoints are not available here";
  // The feed leaves the host's own connections out: the two ends are made
  // by two children of the test.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  const pid_t acceptor = fork();
  if (acceptor == 0) {
    const int taken = accept(listener, nullptr, nullptr);
    _exit(taken >= 0 ? 0 : 1);
  }
  close(listener);
  const pid_t connector = fork();
  if (connector == 0) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(connector, &status, 0), connector);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(waitpid(acceptor, &status, 0), acceptor);
  EXPECT_EQ(status, 0);
  auto find = [&](bool inbound, pid_t owner) -> const FlowEnd* {
    for (const FlowEnd& flow : flows_) {
      const uint16_t ours = inbound ? flow.local_port : flow.remote_port;
      if (flow.inbound == inbound && ours == port &&
          flow.process_id == static_cast<uint32_t>(owner))
        return &flow;
    }
    return nullptr;
  };
  ASSERT_TRUE(WaitFor([&] { return find(false, connector) && find(true, acceptor); }))
      << "connect by " << connector << " or accept by " << acceptor << " not seen";
  std::lock_guard guard(lock_);
  const FlowEnd& out = *find(false, connector);
  const FlowEnd& in = *find(true, acceptor);
  // One connection, seen from both of its ends.
  EXPECT_EQ(out.local_port, in.remote_port);
  uint32_t loopback = 0;
  std::memcpy(&loopback, out.local, 4);
  EXPECT_EQ(loopback, INADDR_LOOPBACK);
  std::memcpy(&loopback, in.remote, 4);
  EXPECT_EQ(loopback, INADDR_LOOPBACK);
}

// The same feed watching image loads: each executable file mapped into a
// process, named by its path.
class BpfImageLiveTest : public BpfFeedLiveTest {
 protected:
  void SetUp() override {
    BpfFeedLiveTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    feed_.Stop();
    std::string error;
    if (!feed_.Start(&sink_, false, &error, false, false, true)) {
      GTEST_SKIP() << "the eBPF feeds do not load here: " << error;
    }
    feed_.WriteImageRecords(true);
  }
  // The images of `pid` whose path is `path` (or ends so with `suffix`).
  std::vector<driverhost::LiveImage> ImagesOf(uint32_t pid, const std::string& path,
                                              bool suffix = false) const {
    std::vector<driverhost::LiveImage> out;
    for (const driverhost::LiveImage& image : images_) {
      const bool named =
          suffix ? image.path.size() >= path.size() &&
                       image.path.compare(image.path.size() - path.size(), path.size(), path) == 0
                 : image.path == path;
      if (image.pid == pid && named) out.push_back(image);
    }
    return out;
  }
};

TEST_F(BpfImageLiveTest, AProgramsImageLoaderAndLibrariesAreSeenAfterItsExec) {
  int code = -1;
  const std::string program = std::filesystem::canonical(tools_ + "/succeed").string();
  const pid_t pid = Run({program}, &code);
  ASSERT_EQ(code, 0);
  // The loader the program names (its PT_INTERP), as the kernel names it.
  std::string loader;
  for (const char* named : {"/lib64/ld-linux-x86-64.so.2", "/lib/ld-linux-aarch64.so.1"}) {
    std::error_code ec;
    if (std::filesystem::exists(named, ec)) loader = std::filesystem::canonical(named).string();
  }
  if (loader.empty()) GTEST_SKIP() << "no loader of this host's programs known here";
  ASSERT_TRUE(WaitFor([&] {
    return !ImagesOf(pid, program).empty() && !ImagesOf(pid, loader).empty() &&
           !ImagesOf(pid, "/libc.so.6", true).empty();
  })) << "the program, its loader and libc, mapped into "
      << pid;
  std::lock_guard guard(lock_);
  const driverhost::LiveImage main = ImagesOf(pid, program).front();
  EXPECT_TRUE(main.main_image);
  EXPECT_FALSE(main.exec_loader);
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(main.inode, st.st_ino);
  EXPECT_TRUE(driverhost::SameDevice(main.device, st.st_dev));
  EXPECT_EQ(main.file_size, st.st_size);
  EXPECT_EQ((main.start - main.offset) % 4096, 0u) << "the image's base";
  EXPECT_TRUE(ImagesOf(pid, loader).front().exec_loader);
  const driverhost::LiveImage libc = ImagesOf(pid, "/libc.so.6", true).front();
  EXPECT_FALSE(libc.main_image || libc.exec_loader);
  EXPECT_GT(libc.end, libc.start);
  // Each comes after the exec, in the order the kernel wrote them.
  const LiveExec* exec = ExecOf(pid, program);
  ASSERT_NE(exec, nullptr);
  EXPECT_LE(exec->time_ns, main.time_ns);
  EXPECT_LE(main.time_ns, libc.time_ns);
}

// A library a running program maps later (a dlopen) is seen too.
TEST_F(BpfImageLiveTest, ALibraryMappedLaterIsSeen) {
  const char* python = "/usr/bin/python3";
  if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python << " to load a library";
  const std::string library = tools_ + "/libtk-probe.so";
  if (!tktest::CopyLoadableLibrary(library)) GTEST_SKIP() << "no library to copy here";
  int code = -1;
  const pid_t pid =
      Run({python, "-S", "-c", "import ctypes; ctypes.CDLL('" + library + "')"}, &code);
  ASSERT_EQ(code, 0);
  const std::string canonical = std::filesystem::canonical(library).string();
  ASSERT_TRUE(WaitFor([&] { return !ImagesOf(pid, canonical).empty(); }))
      << "the library mapped into " << pid;
  std::lock_guard guard(lock_);
  const driverhost::LiveImage loaded = ImagesOf(pid, canonical).front();
  EXPECT_FALSE(loaded.main_image || loaded.exec_loader);
  struct stat st {};
  ASSERT_EQ(stat(library.c_str(), &st), 0);
  EXPECT_EQ(loaded.inode, st.st_ino);
}

}  // namespace

namespace {

// While the host has them write none, the programs write no image record:
// a program that runs then is seen to start and end, with no image.
TEST_F(BpfImageLiveTest, NoImageRecordIsWrittenWhileTheHostAsksForNone) {
  feed_.WriteImageRecords(false);
  int code = -1;
  const std::string program = std::filesystem::canonical(tools_ + "/succeed").string();
  const pid_t pid = Run({program}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(WaitFor([&] { return ExitOf(pid) != nullptr; })) << "the end of " << pid;
  std::lock_guard guard(lock_);
  for (const driverhost::LiveImage& image : images_) {
    EXPECT_NE(image.pid, static_cast<uint32_t>(pid)) << image.path;
  }
}

}  // namespace
