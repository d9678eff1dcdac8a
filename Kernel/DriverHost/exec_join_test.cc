// Tier-2, no privilege: how the driver host joins its two views of a live
// exec, the exec watch's (the exec held for its verdict) and the eBPF feed's
// (the exec done, handed on a drain later), with the feed's records written
// by the test at the moments the kernel would write them and drained when
// the test says. Each exec of a process must become exactly one creation,
// in the order the execs ran, with the image that exec'd it as its parent,
// whatever the order in which the two views reach the host: execs without a
// fork chained inside one drain, watched and unwatched images mixed, a
// fork's child, the feed's record first, a pid used again.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/DriverHost/host_fixture_test_util.h"
#include "Kernel/WinDriver/driver_test_util.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "testing/wait_for.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/live_process_query.h"

namespace {

using namespace kernelemu;
using driverhost::ExecImage;
using driverhost::LiveRecord;

// Process ids no process of this machine can have (above the kernel's
// limit of 4,194,304), so that nothing live is mistaken for them.
constexpr uint32_t kShell = 5000001;
constexpr uint32_t kChild = 5000002;
// The file system of every image.
constexpr uint32_t kMajor = 8, kMinor = 3;

using Seen = tktest::ProcessReport;

class ExecJoinTest : public tktest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_process_events = true;
    options.live_bpf_events = true;
    options.live_call_stacks = false;
    options.live_registry_events = false;
    options.injection_socket = false;
    host_.SetBpfRecordsForTesting();
    host_.SetLiveParentHookForTesting([this](uint64_t pid) {
      std::function<void(uint64_t)> hook;
      {
        std::lock_guard guard(lock_);
        hook = parent_read_;
      }
      if (hook) hook(pid);
    });
    std::string error;
    ASSERT_EQ(host_.Start(options, &error), STATUS_SUCCESS) << error;
    ASSERT_TRUE(host_.bpf_feed().running());
    wire::PortConnectContext context{};
    context.ProcessEvents = 1;
    ConnectService(context);
    // The shell that forks the child, known to the driver.
    ProcessFacts shell;
    shell.process_id = kShell;
    shell.create_time = 1000;
    shell.image_path = u"\\Device\\HarddiskVolume400\\usr\\bin\\dash";
    InjectProcess(shell);
    pump_ = std::thread([this] { Pump(); });
  }
  void TearDown() override {
    done_ = true;
    if (pump_.joinable()) pump_.join();
    HostFixture::TearDown();
  }

  // Answers every creation (allowed) and keeps what the driver reported.
  void Pump() {
    while (!done_) {
      auto message = service_.NextMessage(std::chrono::milliseconds(50));
      if (!message) continue;
      Seen report;
      if (!tktest::ReadProcessReport(*message, &report)) continue;
      const bool creation = report.creation;
      {
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(report));
      }
      if (creation) {
        const wire::VerdictReply reply{0, 0, 0};
        service_.Reply(message->id, &reply, sizeof reply);
      }
    }
  }
  std::vector<Seen> Of(uint32_t pid, bool creation) {
    std::lock_guard guard(lock_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.pid == pid && s.creation == creation) out.push_back(s);
    }
    return out;
  }

  static std::string ImagePath(int image) { return "/usr/bin/image" + std::to_string(image); }
  static bool IsImage(const std::u16string& nt_path, int image) {
    const std::u16string tail = winemu::Utf8ToUtf16("\\image" + std::to_string(image));
    return nt_path.size() >= tail.size() &&
           nt_path.compare(nt_path.size() - tail.size(), tail.size(), tail) == 0;
  }
  static uint64_t BootNsOfTicks(uint64_t ticks) {
    return ticks * (1000000000ull / static_cast<uint64_t>(sysconf(_SC_CLK_TCK)));
  }

  // The eBPF feed's record of the child's exec of `image`, done at `time_ns`.
  LiveRecord ExecRecord(int image, uint64_t time_ns) const {
    LiveRecord r;
    r.kind = LiveRecord::kExec;
    r.exec.pid = kChild;
    r.exec.parent_pid = kShell;
    r.exec.time_ns = time_ns;
    r.exec.start_boottime_ns = BootNsOfTicks(start_ticks_);
    r.exec.inode = 100 + static_cast<uint64_t>(image);
    r.exec.device = (kMajor << 20) | kMinor;
    r.exec.path = ImagePath(image);
    r.exec.arguments = {ImagePath(image)};
    return r;
  }
  LiveRecord ForkRecord() const {
    LiveRecord r;
    r.kind = LiveRecord::kFork;
    r.fork.parent_pid = kShell;
    r.fork.child_pid = kChild;
    r.fork.start_boottime_ns = BootNsOfTicks(start_ticks_);
    return r;
  }
  static LiveRecord ExitRecord(uint32_t pid, int32_t code) {
    LiveRecord r;
    r.kind = LiveRecord::kExit;
    r.exit.pid = pid;
    r.exit.exit_code = code;
    return r;
  }
  // The fork of the child as the kernel makes it: a task of its own (a
  // start of its own), a copy of the shell, and the feed's record.
  void Fork() {
    start_ticks_ += 100;
    ProcessFacts copy;
    copy.process_id = kChild;
    copy.parent_process_id = kShell;
    copy.create_time = winemu::CreateTimeOfStartTicks(start_ticks_);
    copy.image_path = u"\\Device\\HarddiskVolume400\\usr\\bin\\dash";
    InjectProcess(copy);
    host_.bpf_feed_for_testing().WriteForTesting({ForkRecord()});
  }
  // The exec watch's decision of the child's exec of `image` at
  // `decided_ns`, as the exec feed makes it while the exec waits.
  // With `interpreter`, the open is of the interpreter (inode 777) that
  // the exec of `image`, a script, opens on its way.
  NTSTATUS Decide(int image, uint64_t decided_ns, bool interpreter = false) {
    clock_->Advance(1);  // each image's creation time is its own
    ProcessFacts facts;
    facts.process_id = kChild;
    facts.parent_process_id = kShell;
    facts.create_time = winemu::CreateTimeOfStartTicks(start_ticks_);
    facts.image_path = NtPathOfLinuxPath(interpreter ? "/usr/bin/dash" : ImagePath(image));
    facts.linux_uid = 0;
    CreateNotice notice;
    notice.parent_process_id = kShell;
    notice.creating_process_id = kShell;
    notice.image_file_name = facts.image_path;
    ExecImage exec;
    exec.task_start_ticks = start_ticks_;
    exec.parent_pid = kShell;
    exec.inode = interpreter ? 777 : 100 + static_cast<uint64_t>(image);
    exec.device = makedev(kMajor, kMinor);
    exec.named_inode = 100 + static_cast<uint64_t>(image);
    exec.named_device = exec.device;
    return host_.DecideLiveExec(facts, notice, exec, decided_ns);
  }
  void Drain() { host_.bpf_feed_for_testing().DrainNow(); }
  // A live process no exec entered (a shell that ran before the host),
  // with live processes shown: it waits until `*release` is closed. Its
  // stat line into `*stat`; -1 when it cannot be made or read.
  static pid_t StartLiveParent(int* release, driverhost::ProcStat* stat) {
    SetLiveProcessesVisible(true);
    int hold[2];
    if (pipe(hold) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      close(hold[1]);
      char byte;
      (void)!read(hold[0], &byte, 1);
      _exit(0);
    }
    close(hold[0]);
    *release = hold[1];
    return pid > 0 && driverhost::ReadProcStat(pid, stat) ? pid : -1;
  }
  // The eBPF feed's record of a fork of `parent` (started at
  // `parent_ticks`, 0: not given) whose child starts at `ticks`.
  static LiveRecord LiveForkRecord(pid_t parent, uint32_t child, uint64_t ticks, int64_t uid,
                                   uint64_t parent_ticks = 0) {
    LiveRecord r;
    r.kind = LiveRecord::kFork;
    r.fork.parent_pid = static_cast<uint32_t>(parent);
    r.fork.child_pid = child;
    r.fork.start_boottime_ns = BootNsOfTicks(ticks);
    r.fork.uid = uid;
    r.fork.parent_start_boottime_ns = parent_ticks != 0 ? BootNsOfTicks(parent_ticks) : 0;
    return r;
  }

  // The child's creations are those of `images`, in order: the first one
  // the shell's child with the task's start, each later one the image
  // before it ending at its exec, as its parent; each image ends once,
  // the last one with `last_code` (its exit is written and drained here).
  void ExpectChain(const std::vector<int>& images, int32_t last_code) {
    host_.bpf_feed_for_testing().WriteForTesting({ExitRecord(kChild, last_code)});
    Drain();
    const std::vector<Seen> created = Of(kChild, true);
    ASSERT_EQ(created.size(), images.size()) << "one creation per exec";
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE("image " + std::to_string(i));
      EXPECT_TRUE(IsImage(created[i].image, images[i]))
          << winemu::Utf16ToUtf8(created[i].image) << " is not image " << images[i];
      if (i == 0) {
        EXPECT_EQ(created[i].parent, kShell);
        EXPECT_EQ(created[i].create_time, winemu::CreateTimeOfStartTicks(start_ticks_));
      } else {
        EXPECT_EQ(created[i].parent, kChild);
        EXPECT_NE(created[i].create_time, created[i - 1].create_time);
      }
    }
    // Exits are queued by the driver's work threads: they come in any order.
    ASSERT_TRUE(tktest::WaitFor([&] { return Of(kChild, false).size() >= images.size(); }))
        << "ended " << Of(kChild, false).size() << " of " << images.size();
    const std::vector<Seen> ended = Of(kChild, false);
    for (size_t i = 0; i < created.size(); ++i) {
      int ends = 0;
      for (const Seen& end : ended) {
        if (end.create_time != created[i].create_time) continue;
        ++ends;
        EXPECT_EQ(end.exit_status, i + 1 == created.size() ? last_code : 0) << "image " << i;
      }
      EXPECT_EQ(ends, 1) << "image " << i << " ends once";
    }
  }

  // The task start of the child (clock ticks after boot).
  uint64_t start_ticks_ = 4242;
  std::thread pump_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<Seen> seen_;
  // Called after a live parent's facts were read (under lock_).
  std::function<void(uint64_t)> parent_read_;
};

// A chain of execs of one process inside one drain of the feed: `W` an
// image of a watched directory (decided while its exec waits, then its
// record), `U` one of no watched directory (its record alone), `B` a
// watched one whose record the feed hands on before the exec watch's
// decision of it comes (the exec ran on before it was decided).
TEST_F(ExecJoinTest, EachExecOfAChainInOneDrainIsCreatedOnceInOrder) {
  const char* const chains[] = {"WW",  "WWW",  "WWWWW", "UW", "WU",
                                "WUW", "UWUW", "WBW",   "BW", "UUW"};
  for (const char* chain : chains) {
    SCOPED_TRACE(chain);
    // Each chain runs in a child of its own (one after another).
    {
      std::lock_guard guard(lock_);
      seen_.clear();
    }
    Fork();
    uint64_t now_ns = 1000000;
    std::vector<int> images;
    for (int i = 0; chain[i] != 0; ++i) {
      const int image = static_cast<int>(images.size()) + 1;
      images.push_back(image);
      now_ns += 1000000;
      if (chain[i] == 'W') {
        ASSERT_EQ(Decide(image, now_ns), STATUS_SUCCESS);
        host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(image, now_ns + 500000)});
      } else if (chain[i] == 'U') {
        host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(image, now_ns)});
      } else {
        host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(image, now_ns + 500000)});
        Drain();
        ASSERT_EQ(Decide(image, now_ns), STATUS_SUCCESS);
      }
    }
    ExpectChain(images, 7);
    if (HasFatalFailure()) return;
  }
}

// A script of a watched directory: the exec watch holds the open of the
// script, then the open of its interpreter (of a watched directory too)
// within the same exec call, while the feed's record of the exec names the
// interpreter's file (and the script's path). One exec, one creation.
TEST_F(ExecJoinTest, AWatchedScriptsExecIsCreatedOnce) {
  Fork();
  ASSERT_EQ(Decide(1, 2000000), STATUS_SUCCESS);
  ASSERT_EQ(Decide(1, 2100000, true), STATUS_SUCCESS);
  LiveRecord record = ExecRecord(1, 2500000);
  record.exec.inode = 777;  // the interpreter's
  host_.bpf_feed_for_testing().WriteForTesting({record});
  ExpectChain({1}, 2);
}

// A fork's child that execs at once, watched: the fork is in the feed as
// the exec watch raises the exec, which replaces the fork's copy. One
// creation, the shell's child, with the task's start; the fork's copy never
// shows.
TEST_F(ExecJoinTest, AForkedWatchedExecIsCreatedOnceWithTheForkingParent) {
  Fork();
  ASSERT_EQ(Decide(1, 2000000), STATUS_SUCCESS);
  host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(1, 2500000)});
  ExpectChain({1}, 3);
}

// The shell itself execs an image of no watched directory, and its child
// then execs a watched one within the same drain: the shell's new image is
// created before its child, so the child's parent is known when the
// child's creation is decided.
TEST_F(ExecJoinTest, AParentsExecBeforeItsChildsWatchedExecIsCreatedFirst) {
  LiveRecord shell_exec = ExecRecord(9, 1500000);
  shell_exec.exec.pid = kShell;
  shell_exec.exec.parent_pid = 1;
  shell_exec.exec.inode = 909;
  host_.bpf_feed_for_testing().WriteForTesting({shell_exec});
  Fork();
  ASSERT_EQ(Decide(1, 2000000), STATUS_SUCCESS);
  std::vector<uint32_t> order;
  {
    std::lock_guard guard(lock_);
    for (const Seen& s : seen_) {
      if (s.creation) order.push_back(s.pid);
    }
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{kShell, kChild}));
}

// A fork's child whose parent the host entered at its exec is a copy of
// that parent with the record's facts, without its /proc files (these pids
// have none): its end is reported with its parent's image and its own
// start; the child of a parent the host never entered is left to its /proc
// files, which give nothing here.
TEST_F(ExecJoinTest, AForksChildIsACopyOfItsEnteredParentWithItsRecordsFacts) {
  constexpr uint32_t kStranger = 5000009;  // entered by no exec
  constexpr uint32_t kStrangersChild = 5000010;
  LiveRecord fork = ForkRecord();
  fork.fork.uid = 1000;
  LiveRecord strangers = ForkRecord();
  strangers.fork.parent_pid = kStranger;
  strangers.fork.child_pid = kStrangersChild;
  host_.bpf_feed_for_testing().WriteForTesting({fork, strangers});
  Drain();
  ProcessObject child;
  ASSERT_EQ(PsLookupProcessByProcessId(kChild, &child), STATUS_SUCCESS);
  EXPECT_EQ(child->parent_process_id, kShell);
  EXPECT_EQ(child->image_path, u"\\Device\\HarddiskVolume400\\usr\\bin\\dash");
  EXPECT_EQ(child->create_time, winemu::CreateTimeOfStartTicks(start_ticks_));
  EXPECT_EQ(child->linux_uid, 1000);
  ProcessObject none;
  EXPECT_NE(PsLookupProcessByProcessId(kStrangersChild, &none), STATUS_SUCCESS);
  // A second record of the same fork changes nothing.
  LiveRecord again = fork;
  again.fork.uid = 0;
  host_.bpf_feed_for_testing().WriteForTesting(
      {again, ExitRecord(kChild, 7), ExitRecord(kStrangersChild, 7)});
  Drain();
  ASSERT_TRUE(tktest::WaitFor([&] { return !Of(kChild, false).empty(); }));
  const Seen end = Of(kChild, false)[0];
  EXPECT_EQ(end.parent, kShell);
  EXPECT_EQ(end.image, u"\\Device\\HarddiskVolume400\\usr\\bin\\dash");
  EXPECT_EQ(end.create_time, winemu::CreateTimeOfStartTicks(start_ticks_));
  EXPECT_EQ(end.exit_status, 7);
  EXPECT_EQ(Of(kChild, false).size(), 1u);
  EXPECT_TRUE(Of(kStrangersChild, false).empty());
  EXPECT_NE(PsLookupProcessByProcessId(kChild, &none), STATUS_SUCCESS) << "gone with its end";
}

// The forks of a live process the host never entered (a shell or service
// that ran before it) are copies of it: its facts are read once for all of
// them, and again after its end, and a child older than the process now
// under the parent's pid is no copy of it. The parent is a real process;
// the children are the records' alone.
TEST_F(ExecJoinTest, TheForksOfALiveParentAreCopiesOfItsFactsReadOnce) {
  int release = -1;
  driverhost::ProcStat stat;
  const pid_t parent = StartLiveParent(&release, &stat);
  ASSERT_GT(parent, 0);
  ProcessObject live;
  ASSERT_EQ(PsLookupProcessByProcessId(static_cast<uint64_t>(parent), &live), STATUS_SUCCESS);
  ASSERT_FALSE(live->image_path.empty());
  const auto fork_of = [&](uint32_t child, uint64_t ticks, int64_t uid) {
    return LiveForkRecord(parent, child, ticks, uid);
  };
  const auto expect_copy = [&](uint32_t child, uint64_t ticks, int64_t uid) {
    SCOPED_TRACE("child " + std::to_string(child));
    ProcessObject copy;
    ASSERT_EQ(PsLookupProcessByProcessId(child, &copy), STATUS_SUCCESS);
    EXPECT_EQ(copy->parent_process_id, static_cast<uint64_t>(parent));
    EXPECT_EQ(copy->image_path, live->image_path);
    EXPECT_EQ(copy->peb_address, live->peb_address);
    EXPECT_EQ(copy->create_time, winemu::CreateTimeOfStartTicks(ticks));
    EXPECT_EQ(copy->linux_uid, uid);
  };
  const uint64_t later = stat.start_ticks + 10;
  uint64_t reads = LiveProcessReads();
  host_.bpf_feed_for_testing().WriteForTesting(
      {fork_of(5000011, later, 1000), fork_of(5000012, later + 1, 1001)});
  Drain();
  expect_copy(5000011, later, 1000);
  expect_copy(5000012, later + 1, 1001);
  EXPECT_EQ(LiveProcessReads() - reads, 1u) << "the parent is read once for both forks";

  // A child created before the process now under the pid is another
  // process's: it is left to its own /proc files (none here).
  host_.bpf_feed_for_testing().WriteForTesting({fork_of(5000013, stat.start_ticks - 1, 1000)});
  Drain();
  ProcessObject none;
  EXPECT_NE(PsLookupProcessByProcessId(5000013, &none), STATUS_SUCCESS);

  // Its end drops what was read: a fork of the pid's next process reads
  // it again.
  host_.bpf_feed_for_testing().WriteForTesting({ExitRecord(static_cast<uint32_t>(parent), 0)});
  Drain();
  reads = LiveProcessReads();
  host_.bpf_feed_for_testing().WriteForTesting({fork_of(5000014, later + 2, 0)});
  Drain();
  expect_copy(5000014, later + 2, 0);
  EXPECT_EQ(LiveProcessReads() - reads, 1u) << "read again after its end";

  close(release);
  int status = 0;
  EXPECT_EQ(waitpid(parent, &status, 0), parent);
  for (uint32_t child : {5000011u, 5000012u, 5000014u}) RemoveInjectedProcess(child);
}

// A live parent's children take its facts read once while other processes
// start and end meanwhile (each of which dropped the read before): its
// forks' children, and its children's creations, whose callback captures
// the creating side's stack, as the service asks, and so looks the parent
// up. A fork record that gives the parent another start than the process
// under its pid has (the pid used again) has it read again, and its child
// is no copy of it.
TEST_F(ExecJoinTest, ALiveParentIsReadOnceWhileOtherProcessesStartAndEnd) {
  int release = -1;
  driverhost::ProcStat stat;
  const pid_t parent = StartLiveParent(&release, &stat);
  ASSERT_GT(parent, 0);
  constexpr uint32_t kStranger = 5000021;
  constexpr uint32_t kFirst = 5000031, kSecond = 5000032, kOfReusedPid = 5000033;
  int parent_reads = 0;  // on the drain's thread
  {
    std::lock_guard guard(lock_);
    parent_read_ = [&](uint64_t pid) {
      if (pid != static_cast<uint64_t>(parent) || ++parent_reads > 1) return;
      // Another process's exec while the parent is read.
      ProcessFacts stranger;
      stranger.process_id = kStranger;
      stranger.image_path = NtPathOfLinuxPath(ImagePath(5));
      CreateNotice notice;
      notice.image_file_name = stranger.image_path;
      ExecImage image;
      image.parent_pid = kShell;
      EXPECT_EQ(host_.RaiseLiveExec(stranger, notice, image, 1), STATUS_SUCCESS);
    };
  }
  const auto fork_of = [&](uint32_t child, uint64_t ticks, uint64_t parent_ticks) {
    return LiveForkRecord(parent, child, ticks, 1000, parent_ticks);
  };
  const uint64_t later = stat.start_ticks + 10;
  const uint64_t reads = LiveProcessReads();
  host_.bpf_feed_for_testing().WriteForTesting(
      {fork_of(kFirst, later, stat.start_ticks), fork_of(kSecond, later + 1, stat.start_ticks)});
  Drain();
  EXPECT_EQ(parent_reads, 1);
  for (uint32_t child : {kFirst, kSecond}) {
    ProcessObject copy;
    ASSERT_EQ(PsLookupProcessByProcessId(child, &copy), STATUS_SUCCESS) << child;
    EXPECT_EQ(copy->parent_process_id, static_cast<uint64_t>(parent)) << child;
  }

  wire::CallStackConfigCommand stacks{};
  stacks.words[wire::kCallStackFlagsWord] = wire::kStackInProcessBodies;
  std::vector<uint8_t> command = tktest::CommandBuffer(0x38, tktest::PayloadOf(stacks));
  ASSERT_EQ(service_.Command(command), 0);
  ProcessFacts exec;
  exec.process_id = kFirst;
  exec.image_path = NtPathOfLinuxPath(ImagePath(6));
  CreateNotice notice;
  notice.image_file_name = exec.image_path;
  ExecImage image;
  image.task_start_ticks = later;
  image.parent_pid = static_cast<uint64_t>(parent);
  ASSERT_EQ(host_.RaiseLiveExec(exec, notice, image, 2, std::make_shared<UserThreadContext>()),
            STATUS_SUCCESS);
  EXPECT_EQ(LiveProcessReads() - reads, 1u) << "read once for the forks and the child's exec";
  const std::vector<Seen> created = Of(kFirst, true);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].parent, static_cast<uint32_t>(parent));

  host_.bpf_feed_for_testing().WriteForTesting(
      {fork_of(kOfReusedPid, later + 2, stat.start_ticks + 5)});
  Drain();
  EXPECT_EQ(parent_reads, 2) << "read again for another process of the pid";
  ProcessObject none;
  EXPECT_NE(PsLookupProcessByProcessId(kOfReusedPid, &none), STATUS_SUCCESS);

  {
    std::lock_guard guard(lock_);
    parent_read_ = nullptr;
  }
  close(release);
  int status = 0;
  EXPECT_EQ(waitpid(parent, &status, 0), parent);
  for (uint32_t pid : {kFirst, kSecond, kStranger}) RemoveInjectedProcess(pid);
}

// A pid used again: the old process's exit is in the feed when a new
// process with its pid execs a watched image. The exit ends the old
// process, never the new image.
TEST_F(ExecJoinTest, AnExitOfThePidsPreviousProcessDoesNotEndTheNewImage) {
  Fork();
  host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(1, 1500000)});
  Drain();
  host_.bpf_feed_for_testing().WriteForTesting({ExitRecord(kChild, 5)});
  Fork();  // the pid's next process
  ASSERT_EQ(Decide(2, 3000000), STATUS_SUCCESS);
  host_.bpf_feed_for_testing().WriteForTesting({ExecRecord(2, 3500000), ExitRecord(kChild, 9)});
  Drain();
  const std::vector<Seen> created = Of(kChild, true);
  ASSERT_EQ(created.size(), 2u);
  ASSERT_TRUE(tktest::WaitFor([&] { return Of(kChild, false).size() >= 2; }))
      << "ended " << Of(kChild, false).size() << " of 2";
  for (const Seen& end : Of(kChild, false)) {
    if (end.create_time == created[0].create_time) {
      EXPECT_EQ(end.exit_status, 5);
    }
    if (end.create_time == created[1].create_time) {
      EXPECT_EQ(end.exit_status, 9);
    }
  }
  int old_ends = 0, new_ends = 0;
  for (const Seen& end : Of(kChild, false)) {
    old_ends += end.create_time == created[0].create_time;
    new_ends += end.create_time == created[1].create_time;
  }
  EXPECT_EQ(old_ends, 1);
  EXPECT_EQ(new_ends, 1);
}

}  // namespace
