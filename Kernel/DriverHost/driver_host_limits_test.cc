// Tier-2: what the host's sockets hold and for how long. Connections that
// close give back their descriptor and their thread (counted in
// /proc/self), a socket serves a bounded number of clients at once, and a
// control-device request is refused before a buffer of the size it names is
// made (the peak resident size is measured around it). The host program
// ends with the service that started it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/KernelEmu/kernel_sync.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "testing/clock_pump.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using namespace kernelemu;

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A field of /proc/self/status in KiB ("VmSize", "VmHWM", "VmRSS").
uint64_t StatusKib(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  uint64_t value = 0;
  const size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtoull(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

// Starts a new peak of the resident size (Linux 4.0 and later); false
// where the kernel cannot.
bool ResetPeakResidentSize() {
  const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, "5", 1) == 1;
  close(fd);
  return written;
}

// True once the peer has closed the connection (a read gives its end).
bool ClosedByPeer(int fd) {
  pollfd wait{fd, POLLIN, 0};
  if (poll(&wait, 1, 30000) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// True while the connection is open with nothing to read.
bool StillOpen(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class DriverHostLimitsTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_registry_events = false;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
  }
};

// Each connection kept its descriptor and its reader thread until the host
// stopped: about a thousand connect-close cycles exhausted a limit of 1024
// descriptors (and every later client was refused), and each unjoined
// thread kept its stack.
TEST_F(DriverHostLimitsTest, ConnectionsThatCloseGiveBackTheirDescriptorAndThread) {
  constexpr int kCycles = 1200;
  const std::string paths[] = {host_.PortSocketPath(), host_.DeviceSocketPath(),
                               host_.InjectionSocketPath()};
  const size_t descriptors = OpenDescriptors();
  const uint64_t address_space = StatusKib("VmSize");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    for (int i = 0; i < kCycles; ++i) {
      const int fd = driverhost::ConnectSeqPacket(path);
      ASSERT_GE(fd, 0) << "cycle " << i << ": " << std::strerror(errno);
      // The host's reader takes the connection and sees it end.
      shutdown(fd, SHUT_WR);
      ASSERT_TRUE(ClosedByPeer(fd)) << "cycle " << i;
      close(fd);
    }
  }
  // The last readers end on their own; what they held goes with them.
  EXPECT_TRUE(tktest::WaitFor([&] { return OpenDescriptors() <= descriptors + 2; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
  // An unjoined reader keeps its 8 MiB stack mapped: 3,600 of them would
  // take 28 GiB. The bound leaves room for the allocator's arenas (the
  // address sanitizer maps memory of its own per thread).
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(StatusKib("VmSize"), address_space + 1024 * 1024) << "the readers' stacks stay mapped";
#else
  (void)address_space;
#endif
  // The sockets still serve.
  ConnectService();
}

// The thread ids of this process.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// A connection that ends hands its reader on to the socket's next one: a
// thread started for every connection cost each of a reconnecting client's
// connections (and each session of the frames' fuzzing) milliseconds under
// the sanitizers, and the socket still keeps only the readers it needs.
TEST_F(DriverHostLimitsTest, TheReaderOfAConnectionThatEndedServesTheNext) {
  constexpr int kCycles = 40;
  std::set<std::string> first;
  std::set<std::string> seen;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    const int fd = driverhost::ConnectSeqPacket(host_.DeviceSocketPath());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(tktest::WaitFor([&] { return host_.ConnectionsInService() == 1; }));
    const std::set<std::string> now = ThreadIds();
    if (i == 0) first = now;
    seen.insert(now.begin(), now.end());
    shutdown(fd, SHUT_WR);
    ASSERT_TRUE(ClosedByPeer(fd));
    close(fd);
    ASSERT_TRUE(tktest::WaitFor([&] { return host_.ConnectionsInService() == 0; }));
  }
  // A thread or two of the process may come and go meanwhile; a reader per
  // connection would be one more every cycle.
  EXPECT_LE(seen.size(), first.size() + 3) << "threads seen while the connections were served";
  ConnectService();
  EXPECT_EQ(host_.ConnectionsInService(), 2u) << "the device and the port";
}

// Clients beyond the bound are closed as they come; once one of the
// served clients leaves, a new one is served again.
TEST_F(DriverHostLimitsTest, ASocketServesOnlyAFewClientsAtOnce) {
  std::vector<int> served;
  for (int i = 0; i < driverhost::kMaxConnectionsPerSocket; ++i) {
    served.push_back(driverhost::ConnectSeqPacket(host_.InjectionSocketPath()));
    ASSERT_GE(served.back(), 0);
  }
  const int refused = driverhost::ConnectSeqPacket(host_.InjectionSocketPath());
  ASSERT_GE(refused, 0) << "the kernel queues the connection";
  EXPECT_TRUE(ClosedByPeer(refused)) << "a client past the bound is closed";
  close(refused);
  for (int fd : served) EXPECT_TRUE(StillOpen(fd));
  {
    // A served client is answered.
    driverhost::FrameSocket socket(served.back());
    served.pop_back();
    const wire::InjectFrameHeader head{0xFFFF, 0, 1};
    ASSERT_TRUE(socket.Send(&head, sizeof head, nullptr, 0));
    std::vector<uint8_t> packet;
    ASSERT_TRUE(socket.Receive(&packet));
    ASSERT_GE(packet.size(), sizeof head);
    wire::InjectFrameHeader answer{};
    std::memcpy(&answer, packet.data(), sizeof answer);
    EXPECT_EQ(static_cast<NTSTATUS>(answer.status), STATUS_NOT_SUPPORTED);
  }  // and leaves
  ASSERT_TRUE(tktest::WaitFor([&] {
    tktest::InjectionClient client;
    if (!client.Connect(host_.InjectionSocketPath())) return false;
    return client.Call(0xFFFF, {}).status == static_cast<int32_t>(STATUS_NOT_SUPPORTED);
  })) << "a place freed by a leaving client is taken again";
  for (int fd : served) close(fd);
}

// An ioctl names the size of its output; the host made a buffer of that
// size for any opener (256 MiB took the resident size from 17 to 280 MB).
// Before the handshake only the handshake's requests pass, with their
// buffer's size; after it the size is bounded.
TEST_F(DriverHostLimitsTest, AnIoctlsOutputSizeIsBoundedBeforeABufferIsMade) {
  constexpr uint32_t kHuge = 256u << 20;
  constexpr uint64_t kSlackKib = 64 * 1024;
  if (!ResetPeakResidentSize()) GTEST_SKIP() << "this kernel cannot reset the peak resident size";
  ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
  const std::vector<uint8_t> flags_request(sizeof(wire::ProcessFlagsRequest) + 4, 0);
  const std::vector<uint8_t> auth(sizeof(wire::AuthBuffer), 0);
  struct Case {
    const char* name;
    uint32_t code;
    const std::vector<uint8_t>* input;
    uint32_t output;
    NTSTATUS expected;
  } before[] = {
      {"a working control, unauthenticated", wire::IOCTL_TALLMARSH_PROCESS_FLAGS, &flags_request,
       kHuge, STATUS_ACCESS_DENIED},
      {"an unknown control, unauthenticated", 0x12345678, &flags_request, 0xFFFFFFFFu,
       STATUS_ACCESS_DENIED},
      {"the handshake's start with a huge output", wire::IOCTL_TALLMARSH_AUTHENTICATE_START, &auth,
       kHuge, STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.name);
    const uint64_t resident = StatusKib("VmRSS");
    ASSERT_TRUE(ResetPeakResidentSize());
    EXPECT_EQ(static_cast<NTSTATUS>(
                  service_.DeviceCall(wire::kDeviceIoctl, c.code, *c.input, c.output, nullptr)),
              c.expected);
    EXPECT_LT(StatusKib("VmHWM"), resident + kSlackKib) << "a buffer of the named size was made";
  }
  ASSERT_EQ(service_.Handshake(), 0);
  const uint64_t resident = StatusKib("VmRSS");
  ASSERT_TRUE(ResetPeakResidentSize());
  EXPECT_EQ(static_cast<NTSTATUS>(service_.DeviceCall(
                wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, {}, kHuge, nullptr)),
            STATUS_INVALID_PARAMETER);
  EXPECT_LT(StatusKib("VmHWM"), resident + kSlackKib);
  std::vector<uint8_t> statistics;
  EXPECT_EQ(service_.DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, {},
                                sizeof(wire::SendStatistics), &statistics),
            0);
  EXPECT_EQ(statistics.size(), sizeof(wire::SendStatistics)) << "an ordinary size is served";
}

// The host program as a service's child: killed with SIGKILL, the service
// left its host running with its exec watch (five such orphans doubled the
// cost of every exec on the machine).
class DriverHostServiceEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tk-host-service-end-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The orphaned host comes to this process, which reaps it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs `script` under sh with the host program as $0 and the run
  // directory as $1; its standard output comes back through *out.
  pid_t RunShell(const std::string& script, FILE** out) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const pid_t shell = fork();
    if (shell == 0) {
      dup2(pipe_fds[1], 1);
      setenv("TARNVIK_SANDBOX_ROOT", dir_.c_str(), 1);
      execl("/bin/sh", "sh", "-c", script.c_str(), TK_DRIVER_HOST_PATH, dir_.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(pipe_fds[1]);
    *out = fdopen(pipe_fds[0], "r");
    return shell;
  }

  // Runs the quiet host behind a shell that is its service and waits;
  // *host gets the host's pid and *ready whether it said it was ready
  // (the shell's line and the host's, in either order).
  pid_t StartQuietHostUnderShell(const char* host_command, FILE** out, int* host, bool* ready) {
    const pid_t shell = RunShell(std::string(host_command) + " & echo host $!; wait", out);
    if (shell <= 0) return shell;
    *host = 0;
    *ready = false;
    for (int i = 0; i < 2; ++i) {
      char line[512] = {};
      if (std::fgets(line, sizeof line, *out) == nullptr) break;
      *ready = *ready || std::string(line).rfind("ready ", 0) == 0;
      if (*host == 0) (void)std::sscanf(line, "host %d", host);
    }
    return shell;
  }

  std::string dir_;
};

constexpr char kQuietHost[] =
    "\"$0\" --run-dir \"$1\" --service-pid $$ --no-enumerate --no-injection --no-process-events "
    "--no-file-events --no-volume-events --no-network-events --no-registry-events";

TEST_F(DriverHostServiceEnd, TheHostEndsWhenItsServiceIsKilled) {
  FILE* out = nullptr;
  int host = 0;
  bool ready = false;
  const pid_t shell = StartQuietHostUnderShell(kQuietHost, &out, &host, &ready);
  ASSERT_GT(shell, 0);
  ASSERT_GT(host, 0);
  EXPECT_TRUE(ready);
  // The host is the shell's child until the shell ends: its pidfd names it.
  const int host_fd = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
  ASSERT_GE(host_fd, 0);
  kill(shell, SIGKILL);
  ASSERT_EQ(waitpid(shell, nullptr, 0), shell);
  pollfd ended{host_fd, POLLIN, 0};
  const bool gone = poll(&ended, 1, 60000) == 1;
  EXPECT_TRUE(gone) << "the host outlived its service";
  if (!gone) syscall(SYS_pidfd_send_signal, host_fd, SIGKILL, nullptr, 0);
  int status = 0;
  EXPECT_EQ(waitpid(host, &status, 0), host) << "the orphan came to this reaper";
  if (gone) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  close(host_fd);
  std::fclose(out);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + driverhost::kPortSocketName))
      << "the host unloaded and removed its sockets";
}

// A terminal's Ctrl+C reaches the whole process group: the service's host
// leaves it to the service, which stops the host itself.
TEST_F(DriverHostServiceEnd, TheServicesHostIgnoresAnInterrupt) {
  FILE* out = nullptr;
  int host = 0;
  bool ready = false;
  const pid_t shell = StartQuietHostUnderShell(kQuietHost, &out, &host, &ready);
  ASSERT_GT(shell, 0);
  ASSERT_GT(host, 0);
  ASSERT_TRUE(ready);
  // Ready is printed after the signals are set up.
  std::ifstream status("/proc/" + std::to_string(host) + "/status");
  std::string line;
  unsigned long long ignored = 0;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & (1ull << (SIGINT - 1)), 0u) << "SIGINT is not ignored";
  EXPECT_EQ(ignored & (1ull << (SIGTERM - 1)), 0u);
  // SIGTERM still stops it; the shell's wait then ends the shell.
  kill(host, SIGTERM);
  EXPECT_EQ(waitpid(shell, nullptr, 0), shell);
  std::fclose(out);
}

TEST_F(DriverHostServiceEnd, AHostWhoseServiceIsGoneAlreadyDoesNotStart) {
  FILE* out = nullptr;
  // The host names a service that is not its parent: the one that started
  // it is gone (the host was handed on to another parent).
  std::string script = kQuietHost;
  script.replace(script.find("$$"), 2, "1");
  const pid_t shell = RunShell("exec " + script, &out);
  ASSERT_GT(shell, 0);
  // The host ends at once: its output ends without a ready line.
  pollfd output{fileno(out), POLLIN, 0};
  const bool ended = poll(&output, 1, 60000) == 1;
  EXPECT_TRUE(ended) << "the host started and runs";
  char line[512] = {};
  if (ended) {
    EXPECT_EQ(std::fgets(line, sizeof line, out), nullptr) << "no ready line: " << line;
  } else {
    kill(shell, SIGKILL);  // the shell became the host
  }
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::fclose(out);
}

// The threads of this process whose system name is `name`.
int ThreadsNamed(const std::string& name) {
  int count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++count;
  }
  return count;
}

// Each thread of a running host shows what it does: one acceptor for the
// sockets, a reader per connection of its socket; the process table's
// release is a timer of the delayed work queue, not a thread of its own.
TEST_F(DriverHostLimitsTest, TheHostsThreadsAreNamedForWhatTheyDo) {
  // A thread names itself as it begins.
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("SocketAccept") == 1; }));
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("DelayedWork") >= 1; }));
  EXPECT_EQ(ThreadsNamed("DeviceReader"), 0);
  const int device = driverhost::ConnectSeqPacket(host_.DeviceSocketPath());
  const int injection = driverhost::ConnectSeqPacket(host_.InjectionSocketPath());
  ASSERT_GE(device, 0);
  ASSERT_GE(injection, 0);
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("DeviceReader") == 1; }));
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("InjectReader") == 1; }));
  EXPECT_EQ(ThreadsNamed("PortReader"), 0);
  close(device);
  close(injection);
  host_.Stop();
  EXPECT_EQ(ThreadsNamed("SocketAccept"), 0);
  EXPECT_EQ(ThreadsNamed("DeviceReader"), 0);
}

// A host started without its accept thread takes its connections on the
// thread that runs AcceptUntil, which returns when one of the caller's own
// waits is ready and names it; the host keeps no acceptor thread.
class DriverHostCallerAcceptTest : public tktest::HostFixture {};

TEST_F(DriverHostCallerAcceptTest, TheCallersThreadAcceptsUntilItsOwnWaitIsReady) {
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.live_registry_events = false;
  options.accept_thread = false;
  ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
  const int quiet = eventfd(0, EFD_CLOEXEC);
  const int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(quiet, 0);
  ASSERT_GE(stop, 0);
  pollfd waits[2] = {{quiet, POLLIN, 0}, {stop, POLLIN, 0}};
  std::atomic<int> returned{-2};
  std::thread caller([&] {
    kernelemu::NameThisThread("CallerAccept");
    returned = host_.AcceptUntil(waits, 2);
  });
  EXPECT_EQ(ThreadsNamed("SocketAccept"), 0);
  // (No assertion ends the test before the caller's thread is joined.)
  const int device = driverhost::ConnectSeqPacket(host_.DeviceSocketPath());
  EXPECT_GE(device, 0);
  EXPECT_TRUE(tktest::WaitFor([&] { return host_.ConnectionsInService() == 1; }))
      << "the caller's thread takes the connection";
  EXPECT_EQ(returned.load(), -2);
  const uint64_t one = 1;
  EXPECT_EQ(write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  caller.join();
  EXPECT_EQ(returned.load(), 1);
  EXPECT_NE(waits[1].revents & POLLIN, 0);
  EXPECT_EQ(waits[0].revents, 0);
  close(device);
  host_.Stop();
  close(quiet);
  close(stop);
}

// As root the host's feeds of notices (files, network flows, the eBPF
// drain, handle opens) are read on one shared loop, not a thread each; the
// loop ends with the host.
class DriverHostLiveFeedsTest : public tktest::HostFixture {};

TEST_F(DriverHostLiveFeedsTest, TheNoticeFeedsShareOneThreadThatEndsWithTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "the live feeds need root";
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.live_registry_events = false;
  options.live_process_events = true;
  options.live_bpf_events = true;
  options.live_network_events = true;
  options.live_handle_opens = true;
  options.live_file_events = true;
  options.file_watch_directories = {root_};
  std::string error;
  ASSERT_EQ(host_.Start(options, &error), STATUS_SUCCESS) << error;
  if (!host_.live_feed_note().empty()) {
    GTEST_SKIP() << "the eBPF feeds do not load here: " << host_.live_feed_note();
  }
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("WinemuReader") == 1; }));
  for (const char* name : {"FileFeed", "NetworkFeed", "BpfDrain", "HandleOpenFeed", "ProcFeed"}) {
    EXPECT_EQ(ThreadsNamed(name), 0) << name;
  }
  host_.Stop();
  EXPECT_TRUE(tktest::WaitFor([] { return ThreadsNamed("WinemuReader") == 0; }));
}

// Two items of the delayed work queue that each hold a thread of it until
// Open: Hold queues both and waits until both run.
struct TwoHeldItems {
  void Hold() {
    auto held = [this] {
      std::unique_lock guard(lock);
      ++inside;
      changed.notify_all();
      changed.wait(guard, [this] { return open; });
    };
    ASSERT_TRUE(ExQueueDelayedWorkItem(held));
    ASSERT_TRUE(ExQueueDelayedWorkItem(held));
    ASSERT_TRUE(tktest::WaitFor([this] {
      std::lock_guard guard(lock);
      return inside == 2;
    })) << "both items run at once";
  }
  void Open() {
    {
      std::lock_guard guard(lock);
      open = true;
    }
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};

// The delayed work queue starts a thread only for an item that finds none
// waiting, and never more than two: two items held at once run on two
// threads; a third waits for one of them.
TEST(DelayedWorkQueue, StartsThreadsForItemsThatWaitUpToTwo) {
  TwoHeldItems items;
  ASSERT_NO_FATAL_FAILURE(items.Hold());
  EXPECT_EQ(ThreadsNamed("DelayedWork"), 2);
  std::atomic<bool> third{false};
  ASSERT_TRUE(ExQueueDelayedWorkItem([&] { third = true; }));
  EXPECT_EQ(ThreadsNamed("DelayedWork"), 2);
  EXPECT_FALSE(third.load());
  items.Open();
  ExFlushWorkQueue();
  EXPECT_TRUE(third.load());
}

// The second thread of the delayed queue lives only while there is work
// for two: once both are idle one of them ends after its idle wait on the
// installed clock, and the one left takes the next item and keeps a
// periodic timer's period.
TEST(DelayedWorkQueue, ItsSecondThreadEndsWhenIdleAndTheFirstServesItemsAndTimers) {
  winemu::ScopedManualClock clock;
  TwoHeldItems items;
  ASSERT_NO_FATAL_FAILURE(items.Hold());
  EXPECT_EQ(ThreadsNamed("DelayedWork"), 2);
  items.Open();
  ExFlushWorkQueue();
  // Both wait now, each from where the clock stands: short of the idle
  // wait nothing ends.
  const uint64_t idle_end = winemu::GetTickCount64() + 5000;
  ASSERT_TRUE(tktest::WaitForClockWaiter(idle_end));
  clock->Advance(4999);
  EXPECT_EQ(ThreadsNamed("DelayedWork"), 2);
  // Past it one ends (a thread that was still coming back waits afresh, so
  // the clock moves on until one has ended).
  EXPECT_TRUE(tktest::WaitFor([&] {
    if (ThreadsNamed("DelayedWork") == 1) return true;
    clock->Advance(100);
    return false;
  }));
  std::atomic<int> runs{0};
  PeriodicWork timer;
  const uint64_t first_due = winemu::GetTickCount64() + 1000;
  ASSERT_TRUE(timer.Start(1000, [&] { runs.fetch_add(1); }));
  ASSERT_TRUE(tktest::WaitForClockWaiter(first_due));
  clock->Advance(999);
  ASSERT_TRUE(tktest::WaitForClockWaiter(first_due));
  EXPECT_EQ(runs.load(), 0);
  clock->Advance(1);
  EXPECT_TRUE(tktest::WaitFor([&] { return runs.load() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ExQueueDelayedWorkItem([&] { ran = true; }));
  ExFlushWorkQueue();
  EXPECT_TRUE(ran.load());
  ASSERT_TRUE(tktest::WaitForClockWaiter(first_due + 1000));
  clock->Advance(1000);
  EXPECT_TRUE(tktest::WaitFor([&] { return runs.load() == 2; }));
  timer.Stop();
}

}  // namespace
