// Tier-2: the host with a scripted service over the real sockets: the
// handshake accepted and refused, the port's admission, command bounds, and
// a process creation answered allow and block or left to time out.
#include "Kernel/DriverHost/driver_host.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/process/process_table.h"
#include "testing/clock_pump.h"
#include "testing/held_gate.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"

namespace {

using namespace kernelemu;
using tktest::CommandBuffer;
using tktest::ScriptedService;

// Each test starts with a host already running on root_ but with no service connected to it; it
// then either calls ConnectService or takes service_ through the steps one at a time. The test's
// own thread plays the service. A creation blocks its caller until a verdict or a timeout, so it
// has to be raised from another thread, which is what CreateAsync is for.
class DriverHostTest : public tktest::HostFixture {
 protected:
  // The base runs first because root_ is read right after it. A failed ASSERT here keeps the test
  // body from running against a host that never started.
  void SetUp() override {
    HostFixture::SetUp();
    driverhost::HostOptions options;
    options.run_directory = root_;
    ASSERT_EQ(host_.Start(options), STATUS_SUCCESS);
  }
  // Raises one creation on its own thread and hands back its status as a future.
  // std::launch::async is needed: a deferred call would run only inside get(), and a test that
  // first waits for the message would wait for one nobody had sent. The create time follows the
  // pid, so pid 1000 gets 8000 and pid 1004 gets 8004.
  std::future<NTSTATUS> CreateAsync(uint64_t pid) {
    return std::async(std::launch::async, [this, pid] {
      ProcessFacts facts;
      facts.process_id = pid;
      facts.create_time = 7000 + pid;
      facts.image_path = u"\\Device\\HarddiskVolume3\\tool.exe";
      CreateNotice notice;
      notice.parent_process_id = 4;
      notice.image_file_name = facts.image_path;
      notice.command_line = u"tool.exe -x";
      return host_.InjectProcessCreate(facts, notice);
    });
  }
};

// The memory a thread's creation showed of its process is the process's
// until it ends, and is not kept after.
TEST_F(DriverHostTest, AProcessesMemoryIsForgottenAtItsEnd) {
  constexpr uint64_t kPid = 7310;
  auto context = std::make_shared<UserThreadContext>();
  MemoryRegion region;
  region.base = 0x10000;
  region.size = 0x1000;
  context->regions.push_back(region);
  ThreadFacts thread;
  thread.process_id = kPid;
  thread.thread_id = kPid + 1;
  // The regions travel with the thread's creation; no process creation is raised for kPid, so the
  // attach below can rest only on this call.
  host_.InjectThreadCreate(thread, kPid, kPid + 1, context);
  ASSERT_EQ(KeStackAttachProcess(kPid), STATUS_SUCCESS);
  KeUnstackDetachProcess();
  // The attach before this line must succeed, or the STATUS_NOT_FOUND after it would prove nothing
  // about the exit. The detach comes first so that the process is not ended while this thread is
  // attached to it.
  host_.InjectProcessExit(kPid);
  EXPECT_EQ(KeStackAttachProcess(kPid), STATUS_NOT_FOUND);
}

TEST_F(DriverHostTest, HandshakeAcceptedOpensThePort) {
  ConnectService();
  std::vector<uint8_t> stats;
  EXPECT_EQ(service_.DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_SEND_STATISTICS, {}, 24,
                                &stats),
            0);
  EXPECT_EQ(stats.size(), 24u);
  // One client at a time.
  ScriptedService second;
  // service_ still holds its connection here. Any status other than 0 counts as the refusal; the
  // exact value is not pinned.
  EXPECT_NE(second.ConnectPort(host_.PortSocketPath(), {}), 0);
}

TEST_F(DriverHostTest, HandshakeRefusedKeepsThePortShut) {
  // The device is opened directly and not through ConnectService, because this handshake is meant
  // to fail half way.
  ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
  uint8_t wrong[32] = {1};
  EXPECT_EQ(service_.Handshake(wrong), -1) << "the driver's proof is not the expected one";
  // After the refused proof the completing call is made by hand with 65 bytes the test made up. It
  // has to be denied, and the port has to stay shut after it as well.
  std::vector<uint8_t> complete(65, 0);
  EXPECT_EQ(service_.DeviceCall(wire::kDeviceIoctl, wire::IOCTL_TALLMARSH_AUTHENTICATE_COMPLETE,
                                complete, 0, nullptr),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(service_.ConnectPort(host_.PortSocketPath(), {}), STATUS_ACCESS_DENIED);
}

TEST_F(DriverHostTest, ShortContextIsRefused) {
  ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
  ASSERT_EQ(service_.Handshake(), 0);
  // The handshake succeeds first, so the refusal comes from the 83-byte context. Without it the
  // port would answer STATUS_ACCESS_DENIED, as in the test above, and the length would never be
  // tested.
  EXPECT_EQ(service_.ConnectPort(host_.PortSocketPath(), {}, 83), STATUS_INVALID_PARAMETER_3);
}

TEST_F(DriverHostTest, CommandsAreBoundedByTheBytesReceived) {
  ConnectService();
  // One row per command: the bytes sent and the status wanted. The two rows named as past the
  // input carry 16 bytes of payload beside a size taken from wire, so the bound must come from
  // what arrived and not from what the command states.
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    int32_t expected;
  } cases[] = {
      {"15 bytes", std::vector<uint8_t>(15, 0), STATUS_INVALID_PARAMETER},
      {"code 0x54", CommandBuffer(0x54), STATUS_NOT_SUPPORTED},
      {"start process events", CommandBuffer(0x01), STATUS_SUCCESS},
      {"name by hash past the input",
       CommandBuffer(0x37, std::vector<uint8_t>(16), wire::kNameByHashPayloadSize, 0),
       STATUS_INVALID_PARAMETER},
      {"file cache read past the input",
       CommandBuffer(0x31, std::vector<uint8_t>(16), wire::kFileCacheRequestMax, 0),
       STATUS_INVALID_PARAMETER},
  };
  for (Case& c : cases) EXPECT_EQ(service_.Command(c.buffer), c.expected) << c.name;
  // The payload starts as four nines so that the zero read back can only have been written by the
  // host. A payload of zeros would pass even if the host wrote nothing. Command leaves the answer
  // in the same buffer, which is why it is read from query itself.
  std::vector<uint8_t> query = CommandBuffer(0x20, {9, 9, 9, 9});
  ASSERT_EQ(service_.Command(query), 0);
  EXPECT_EQ(wire::Load<uint32_t>(tktest::CommandPayload(query).data()), 0u)
      << "the isolation state is written over the payload";
}

TEST_F(DriverHostTest, ProcessCreationWaitsForTheVerdict) {
  wire::PortConnectContext context{};
  // The tests that read process messages all connect with this set.
  context.ProcessEvents = 1;
  ConnectService(context);
  // Verdict 0 lets the creation through and 2 turns into STATUS_VIRUS_INFECTED, the status the
  // creating caller sees.
  struct Case {
    const char* name;
    uint32_t verdict;
    NTSTATUS expected;
  } cases[] = {{"allow", 0, STATUS_SUCCESS}, {"block", 2, STATUS_VIRUS_INFECTED}};
  uint64_t pid = 1000;
  for (const Case& c : cases) {
    // The order matters: the creation causes the message, the message carries the id to reply to,
    // and only the reply lets get() return. Calling get() any earlier would sit out the wait.
    auto creation = CreateAsync(pid);
    auto message = service_.NextMessage();
    ASSERT_TRUE(message.has_value()) << c.name;
    wire::ProcessBody body;
    // The size is checked before the copy so that memcpy never reads past the received bytes.
    ASSERT_EQ(message->body.size(), sizeof body);
    std::memcpy(&body, message->body.data(), sizeof body);
    EXPECT_EQ(body.head.type, wire::SYNC_PROCESS);
    EXPECT_EQ(body.process_id, pid);
    // A reply length other than zero marks a message whose sender waits for an answer. The fork
    // test further down tells verdict requests from plain reports by it.
    EXPECT_EQ(message->header.reply_length, sizeof(wire::VerdictReply));
    const wire::VerdictReply reply{0, 0, c.verdict};
    ASSERT_TRUE(service_.Reply(message->id, &reply, sizeof reply));
    EXPECT_EQ(creation.get(), c.expected) << c.name;
    // The process allowed in the first round is not ended, so the second round takes a new pid,
    // 1004, and cannot meet the first one's entry.
    pid += 4;
  }
}

// A held exec's creation is let go as soon as its verdict is in: on the
// port's reader, the reply's receiver, once the process is entered, before
// the deciding thread wakes; a blocked one is left to the decision's
// answer.
TEST_F(DriverHostTest, AnAllowedExecIsLetGoByThePortsReaderOnceItIsEntered) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  // Records the early release: where it ran, and what was true then.
  struct Release final : driverhost::HeldContext {
    uint64_t pid = 0;
    std::atomic<bool> decided{false};  // the decision has returned
    std::mutex lock;
    int calls = 0;
    std::thread::id thread;
    bool entered = false;
    bool after_decision = false;
    std::shared_ptr<const UserThreadContext> Take() override { return nullptr; }
    void AllowNow() override {
      // The table is asked before the lock is taken and at the very moment of the call. A lookup
      // after the decision would find the process in either order and could not show which came
      // first.
      windriver::ProcessTable::Snapshot snapshot;
      const bool in_table = windriver::g_process_table.Lookup(pid, &snapshot);
      std::lock_guard guard(lock);
      ++calls;
      thread = std::this_thread::get_id();
      entered = in_table;
      after_decision = decided.load();
    }
  };
  struct Case {
    const char* name;
    uint32_t verdict;
    NTSTATUS expected;
    int releases;
  } cases[] = {{"allow", 0, STATUS_SUCCESS, 1},
               {"block", wire::kVerdictBlock, STATUS_VIRUS_INFECTED, 0}};
  uint64_t pid = 2000;
  for (const Case& c : cases) {
    Release release;
    release.pid = pid;
    // Written by the deciding thread and read only after decision.get(), which orders the two
    // without a lock.
    std::thread::id decider;
    // Declared after release and decider, so its destructor, which waits for the thread, runs
    // before the objects the lambda refers to are gone, even when an ASSERT leaves the loop early.
    auto decision = std::async(std::launch::async, [&] {
      decider = std::this_thread::get_id();
      ProcessFacts facts;
      facts.process_id = pid;
      facts.parent_process_id = 4;
      facts.create_time = 9000 + pid;
      facts.image_path = u"\\Device\\HarddiskVolume3\\tool";
      CreateNotice notice;
      notice.image_file_name = facts.image_path;
      driverhost::ExecImage image;
      image.parent_pid = 4;
      const NTSTATUS status = host_.DecideLiveExec(facts, notice, image, 1, &release);
      // Set as soon as the decision returns, so an AllowNow that runs later sees true and shows up
      // as after_decision.
      release.decided = true;
      return status;
    });
    auto message = service_.NextMessage();
    ASSERT_TRUE(message.has_value()) << c.name;
    const wire::VerdictReply reply{0, 0, c.verdict};
    ASSERT_TRUE(service_.Reply(message->id, &reply, sizeof reply));
    EXPECT_EQ(decision.get(), c.expected) << c.name;
    std::lock_guard guard(release.lock);
    // The count is exact: an allowed exec is let go once and not a second time by the deciding
    // thread, and a blocked one is never let go through AllowNow. The checks below have a recorded
    // call to look at only in the allowed case.
    EXPECT_EQ(release.calls, c.releases) << c.name;
    if (release.calls == 1) {
      EXPECT_TRUE(release.entered) << "let go before the process was entered";
      EXPECT_FALSE(release.after_decision) << "let go only when the decision returned";
      EXPECT_NE(release.thread, decider) << "the deciding thread was woken to let it go";
    }
    pid += 4;
  }
}

// A creation whose wait for its reply runs out while the port's reader
// concludes that reply waits for the conclusion, which works on what the
// creating thread holds, and gives the reply's verdict.
TEST_F(DriverHostTest, ACreationWhoseWaitEndsWhileItsReplyIsConcludedWaitsForIt) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  constexpr uint64_t kPid = 3000;
  tktest::HeldGate gate;
  // Becomes true only after InjectProcessCreate has returned, so false means the creating thread
  // is still inside the call.
  std::atomic<bool> returned{false};
  auto creation = std::async(std::launch::async, [&] {
    ProcessFacts facts;
    facts.process_id = kPid;
    facts.create_time = 9100;
    facts.image_path = u"\\Device\\HarddiskVolume3\\tool";
    CreateNotice notice;
    notice.parent_process_id = 4;
    notice.image_file_name = facts.image_path;
    // This callback runs while the reply is being concluded. Holding it at the gate keeps the
    // conclusion unfinished for as long as the test needs to let the creation's wait run out.
    notice.allowed_early = [&gate] { gate.Pass(); };
    const NTSTATUS status = host_.InjectProcessCreate(facts, notice);
    returned = true;
    return status;
  });
  auto message = service_.NextMessage();
  ASSERT_TRUE(message.has_value());
  // The timeout is in units of 100 ns and the clock in milliseconds, hence the division by 10000.
  // The clock has not moved since the creation began to wait, so this sum is exactly the deadline
  // its wait was registered with.
  const uint64_t due = winemu::GetTickCount64() + windriver::kSendTimeout100ns / 10000;
  // The reply must not be sent before the wait exists, or there would be no timed wait left to run
  // out.
  ASSERT_TRUE(tktest::WaitForClockWaiter(due)) << "the creation waits for its reply";
  const wire::VerdictReply reply{0, 0, 0};
  ASSERT_TRUE(service_.Reply(message->id, &reply, sizeof reply));
  // Only once the gate is entered is the reply known to be in the middle of its conclusion.
  // Advancing the clock earlier would test a plain timeout instead.
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  clock_->Advance(windriver::kSendTimeout100ns / 10000);
  // The deadline leaving the list of waiters shows that the timed wait is over. Without this step
  // the check on returned could pass merely because the creating thread had not woken yet.
  ASSERT_TRUE(tktest::WaitFor([&] {
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      if (waiter.deadline_ms == due) return false;
    }
    return true;
  })) << "the creation's timed wait did not end";
  EXPECT_FALSE(returned.load()) << "the creation returned while its reply was concluded";
  gate.Open();
  EXPECT_EQ(creation.get(), STATUS_SUCCESS);
  windriver::ProcessTable::Snapshot snapshot;
  EXPECT_TRUE(windriver::g_process_table.Lookup(kPid, &snapshot));
}

// Creations that wait at once are each woken by their own reply, in
// whatever order the service answers, and each gets its own verdict.
TEST_F(DriverHostTest, CreationsWaitingAtOnceEachGetTheirOwnVerdict) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  // Verdicts alternate from pid to pid, so a reply that reaches a neighbouring creation gives the
  // wrong status and is noticed.
  struct Case {
    uint64_t pid;
    uint32_t verdict;
    NTSTATUS expected;
  } cases[] = {{3000, 2, STATUS_VIRUS_INFECTED},
               {3004, 0, STATUS_SUCCESS},
               {3008, 2, STATUS_VIRUS_INFECTED},
               {3012, 0, STATUS_SUCCESS}};
  std::map<uint64_t, std::future<NTSTATUS>> creations;
  for (const Case& c : cases) creations[c.pid] = CreateAsync(c.pid);
  // The creations race on their own threads and their messages arrive in any order, so each
  // message id is filed under the pid in its body. The loop counts distinct pids and not messages.
  std::map<uint64_t, uint64_t> message_of_pid;
  while (message_of_pid.size() < std::size(cases)) {
    auto message = service_.NextMessage();
    ASSERT_TRUE(message.has_value());
    wire::ProcessBody body;
    ASSERT_EQ(message->body.size(), sizeof body);
    std::memcpy(&body, message->body.data(), sizeof body);
    message_of_pid[body.process_id] = message->id;
  }
  // Answered last first: a reply that woke the wrong wait, or every wait,
  // would hand a creation another's verdict or leave one waiting.
  for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
    const wire::VerdictReply reply{0, 0, c->verdict};
    ASSERT_TRUE(service_.Reply(message_of_pid.at(c->pid), &reply, sizeof reply));
    // Each result is fetched before the next reply goes out. Pid 3012 is answered first and has to
    // return while 3008, 3004 and 3000 are still waiting.
    EXPECT_EQ(creations.at(c->pid).get(), c->expected) << c->pid;
  }
}

TEST_F(DriverHostTest, UnansweredCreationIsAllowedAfterTenSeconds) {
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  // Taken before the creation starts. The clock stands still until the test moves it, so the
  // host's wait gets exactly this deadline.
  const uint64_t deadline = clock_->TickCount64() + 10000;
  auto creation = CreateAsync(2000);
  ASSERT_TRUE(service_.NextMessage().has_value());
  // Move the clock once the host waits for the reply.
  for (;;) {
    // Moving the clock too early would leave the creation stuck: from tick 0, a wait registered
    // after the advance would end at 20000, and nothing moves the clock again. The loop therefore
    // polls in real time until a waiter with the expected deadline is listed.
    bool waiting = false;
    for (const auto& waiter : winemu::ManualClock::WaitersForTesting()) {
      waiting = waiting || waiter.deadline_ms == deadline;
    }
    if (waiting) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock_->Advance(10000);
  // A missing answer counts as an allow.
  EXPECT_EQ(creation.get(), STATUS_SUCCESS);
}

// Live, as root: a real execve in a watched directory waits for the verdict;
// a block makes it fail with EPERM, an allow lets the program run.
TEST_F(DriverHostTest, LiveExecIsRefusedByABlockVerdict) {
  if (geteuid() != 0) GTEST_SKIP() << "the exec feed needs root (fanotify permission events)";
  const std::string dir = root_ + "/exec-watch";
  std::filesystem::create_directories(dir);
  for (const char* name : {"fine-tool", "blocked-tool"}) {
    // Both tools are copies of /bin/true and differ only in name, so any difference in outcome
    // comes from the verdict. They are put in place before the host that watches the directory is
    // started.
    std::filesystem::copy_file("/bin/true", dir + "/" + name);
  }
  // SetUp started a host without the exec feed. It is stopped and the kernel state cleared before
  // a host with other options starts in the same process and run directory.
  host_.Stop();
  ResetKernelState();
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.exec_watch_directories = {dir};
  std::string error;
  const NTSTATUS started = host_.Start(options, &error);
  // rfind with position 0 is a starts-with test. Only a failure at fanotify_init skips the test;
  // any other failed start fails it.
  if (started != STATUS_SUCCESS && error.rfind("fanotify_init", 0) == 0) {
    GTEST_SKIP() << "fanotify is not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  std::vector<std::u16string> command_lines;
  // The service needs its own thread here: the child's execve waits for the verdict while the
  // test's thread sits in waitpid. Two messages are expected, one for each run below.
  std::thread responder([this, &command_lines] {
    for (int i = 0; i < 2; ++i) {
      auto message = service_.NextMessage();
      if (!message) return;
      wire::ProcessBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      // Filled by the responder and read only after join(), so it needs no lock.
      command_lines.emplace_back(body.command_line);
      const bool block =
          std::u16string(body.image_path).find(u"blocked-tool") != std::u16string::npos;
      const wire::VerdictReply reply{0, 0, block ? wire::kVerdictBlock : 0u};
      service_.Reply(message->id, &reply, sizeof reply);
    }
  });
  // The creation carries the exec's own arguments, not the forked
  // caller's (which /proc shows until the new image replaces it).
  auto run = [](const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
      // The first argument differs from the file's name and the last holds a space, so the
      // reported line shows both where it was taken from and how it was quoted.
      execl(path.c_str(), "tool-name", "--mark", "two words", static_cast<char*>(nullptr));
      // Reached only if the exec failed: 42 stands for EPERM and 43 for any other error, so a tool
      // that is merely missing is not taken for a blocked one. _exit keeps the forked copy from
      // running the test program's exit handlers.
      _exit(errno == EPERM ? 42 : 43);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // /bin/true exits with 0, so 0 means the program really ran.
  EXPECT_EQ(run(dir + "/fine-tool"), 0);
  EXPECT_EQ(run(dir + "/blocked-tool"), 42) << "execve refused with EPERM";
  responder.join();
  ASSERT_EQ(command_lines.size(), 2u);
  for (const std::u16string& line : command_lines) {
    // Arguments are joined by spaces, and only the one that contains a space is put in quotes.
    EXPECT_EQ(line, u"tool-name --mark \"two words\"");
  }
}

// Live, as root: a process forked after the start enters the table, and its
// exit is reported with its exit code.
TEST_F(DriverHostTest, LiveProcessExitIsReported) {
  if (geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  host_.Stop();
  ResetKernelState();
  SetLiveProcessesVisible(true);
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.live_process_events = true;
  std::string error;
  const NTSTATUS started = host_.Start(options, &error);
  // Only an error that begins with "netlink" skips the test; any other failed start is a failure.
  if (started != STATUS_SUCCESS && error.rfind("netlink", 0) == 0) {
    GTEST_SKIP() << "the process connector is not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);
  // The child waits on a pipe so that the feed sees it before it ends.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  if (child == 0) {
    // The child drops its own copy of the write end. With it open, read would not see the end of
    // the pipe when the parent closes its copy, and the child would never exit.
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(3);
  }
  close(gate[0]);
  // Polls for up to 5000 rounds of a millisecond. Running out is not judged here; the wait for the
  // exit report below decides.
  for (int i = 0; i < 5000; ++i) {
    windriver::ProcessTable::Snapshot snapshot;
    if (windriver::g_process_table.Lookup(child, &snapshot)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This closes the last write end, so the child's read returns 0 and it exits with 3, a value not
  // easily mistaken for a default.
  close(gate[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  bool reported = false;
  // Other processes of the machine end too; only the child's report counts.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reported && std::chrono::steady_clock::now() < give_up) {
    auto message = service_.NextMessage();
    ASSERT_TRUE(message.has_value()) << "no exit report for " << child;
    wire::ProcessBody body;
    std::memcpy(&body, message->body.data(), sizeof body);
    // Both the type and the pid must match, since the child's creation and the ends of other
    // processes may come in on the same port.
    if (body.head.type == wire::ASYNC_PROCESS && body.process_id == static_cast<uint32_t>(child)) {
      EXPECT_EQ(body.exit_status, 3u);
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

// Live, as root: a fork whose facts are still being read when its exec
// begins must not take the exec's place in the table (the exec's entry
// was refused as a duplicate, and the process's end was reported under
// the image it had before its exec).
TEST_F(DriverHostTest, AForkLookedUpDuringItsExecGivesWayToTheExec) {
  if (geteuid() != 0) GTEST_SKIP() << "the exec and process feeds need root";
  const std::string dir = root_ + "/exec-watch";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/bin/true", dir + "/fork-race-tool");
  host_.Stop();
  ResetKernelState();
  SetLiveProcessesVisible(true);
  // The fork's handling of a child of this test waits, once its facts are
  // read, until the child's exec has begun; the verdict waits until the
  // fork's entry was entered or dropped.
  std::mutex lock;
  // lock and changed guard begun and forked, which force one order: the fork's facts are read, the
  // exec begins, the fork's entry is handled, and only then is the verdict given. The responder
  // fills begun and the hook fills forked, each waiting for the other's set.
  std::condition_variable changed;
  std::set<uint64_t> begun, forked;
  // The feeds cover the whole machine, so processes are picked by parent: only a direct child of
  // this test is held back. A pid whose stat can no longer be read counts as foreign.
  auto ours = [](uint64_t pid) {
    driverhost::ProcStat stat;
    return driverhost::ReadProcStat(static_cast<int>(pid), &stat) &&
           stat.parent_pid == static_cast<uint64_t>(getpid());
  };
  // Set while the host is stopped, so the new host has it from the first event. It is called twice
  // for a fork: with looked_up true once the facts are read, and false once the entry was entered
  // or dropped.
  host_.SetForkHookForTesting([&](uint64_t pid, bool looked_up) {
    if (!ours(pid)) return;
    std::unique_lock guard(lock);
    if (looked_up) {
      // wait_for gives up the lock while it waits, so the responder can add to begun. The 30
      // second limit turns a missing partner into a failed count at the end rather than a hang.
      changed.wait_for(guard, std::chrono::seconds(30), [&] { return begun.count(pid) != 0; });
    } else {
      forked.insert(pid);
      changed.notify_all();
    }
  });
  driverhost::HostOptions options;
  options.run_directory = root_;
  options.enumerate_running_processes = false;
  options.exec_watch_directories = {dir};
  options.live_process_events = true;
  std::string error;
  const NTSTATUS started = host_.Start(options, &error);
  if (started != STATUS_SUCCESS &&
      (error.rfind("fanotify_init", 0) == 0 || error.rfind("netlink", 0) == 0)) {
    GTEST_SKIP() << "a live feed is not available here: " << error;
  }
  ASSERT_EQ(started, STATUS_SUCCESS) << error;
  wire::PortConnectContext context{};
  context.ProcessEvents = 1;
  ConnectService(context);

  // The responder is already running when the fork happens, so it may see messages before the pid
  // is stored. Zero means not known yet and matches no report.
  std::atomic<pid_t> child{0};
  std::u16string ended_image;
  std::thread responder([&] {
    // Other processes of the machine start and end too.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended_image.empty() && std::chrono::steady_clock::now() < give_up) {
      auto message = service_.NextMessage();
      if (!message) return;
      wire::ProcessBody body;
      std::memcpy(&body, message->body.data(), sizeof body);
      // Messages that want a reply are verdict requests; the rest are reports, among which only
      // the end of this test's child matters.
      if (message->header.reply_length != 0) {
        if (ours(body.process_id)) {
          std::unique_lock guard(lock);
          // Announcing the exec lets the fork hook go on; the verdict is then held until the hook
          // has reported the fork's entry. Allowing the exec at once could let the process finish
          // before the two ever met.
          begun.insert(body.process_id);
          changed.notify_all();
          changed.wait_for(guard, std::chrono::seconds(30),
                           [&] { return forked.count(body.process_id) != 0; });
        }
        const wire::VerdictReply allow{0, 0, 0};
        service_.Reply(message->id, &allow, sizeof allow);
      } else if (body.head.type == wire::ASYNC_PROCESS && child != 0 &&
                 body.process_id == static_cast<uint32_t>(child)) {
        // A non-empty image also ends the responder's loop. It is read by the test only after
        // join().
        ended_image = body.image_path;
      }
    }
  });
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string tool = dir + "/fork-race-tool";
    execl(tool.c_str(), "fork-race-tool", static_cast<char*>(nullptr));
    _exit(127);
  }
  child = pid;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  responder.join();
  {
    // The hook runs on a thread of the host, which is still up, so the sets are read under the
    // lock even though the responder has been joined.
    std::lock_guard guard(lock);
    EXPECT_EQ(begun.count(pid), 1u);
    EXPECT_EQ(forked.count(pid), 1u) << "the fork's facts were read while the exec waited";
  }
  EXPECT_NE(ended_image.find(u"fork-race-tool"), std::u16string::npos)
      << "the end carries the exec's image: "
      << std::string(ended_image.begin(), ended_image.end());
}

// Runs the built program itself in a child process rather than a host inside the test, so its
// arguments, its ready line and its handling of signals are covered too.
TEST(DriverHostProgram, ServesTheHandshakeAndStopsOnSigterm) {
  char dir[] = "/tmp/tk-driver-host-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    setenv("TARNVIK_SANDBOX_ROOT", dir, 1);
    execl(TK_DRIVER_HOST_PATH, TK_DRIVER_HOST_PATH, "--run-dir", dir, "--no-enumerate",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, fgets returns null if the program dies before
  // it prints anything, instead of blocking forever.
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[512] = {};
  // The first line is also the signal to go on: the sockets are opened by path only after the
  // program has said it is ready.
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line).rfind("ready ", 0), 0u) << line;
  {
    ScriptedService service;
    ASSERT_TRUE(service.OpenDevice(std::string(dir) + "/" + driverhost::kDeviceSocketName));
    EXPECT_EQ(service.Handshake(), 0);
    EXPECT_EQ(service.ConnectPort(std::string(dir) + "/" + driverhost::kPortSocketName, {}), 0);
    // The program raises its callbacks from its injection socket.
    tktest::InjectionClient injection;
    ASSERT_TRUE(injection.Connect(std::string(dir) + "/" + driverhost::kInjectionSocketName));
    HandleOperation open;
    open.target_process_id = 999;
    open.desired_access = 0x1FFFFF;
    const auto granted =
        injection.Call(wire::kInjectHandleOpen, driverhost::EncodeHandleOpen(open, 501, nullptr));
    EXPECT_EQ(granted.status, STATUS_SUCCESS);
    // The access mask comes back as four bytes, lowest first: 0x001FFFFF is ff ff 1f 00, the same
    // rights that were asked for.
    EXPECT_EQ(granted.bytes, (std::vector<uint8_t>{0xff, 0xff, 0x1f, 0}))
        << "an unprotected target keeps its rights";
    // An empty payload is answered with a text that names the expected length, and the program
    // goes on serving.
    EXPECT_EQ(injection.Call(wire::kInjectProcessExit, {}).text(), "a process exit is 16 bytes");
    // Its main thread took the three connections: no acceptor thread runs.
    int acceptors = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      // Linux keeps at most 15 characters of a thread's name in comm; "SocketAccept" has 12, so
      // the whole name can be compared.
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "SocketAccept") ++acceptors;
    }
    EXPECT_EQ(acceptors, 0);
  }
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A process killed by SIGTERM's default action would not count as exited, so this shows that the
  // program caught the signal and ended by itself with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The read end stays open until the program is gone; closed earlier, a later line on its
  // standard output would raise SIGPIPE in it.
  fclose(lines);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
