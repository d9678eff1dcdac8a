// The live exec feed, as root, on real execs in a temporary watched
// directory: the creation's facts and the arguments read from the exec
// call the process waits in (none, never what the process shows of itself,
// when the call's memory cannot be read or its arguments pass the size
// cap), the count cap, an exec from a second thread, and a refusal. Each
// test runs twice: with the facts read from /proc, and with them taken from
// the eBPF feed's record of the call (where it loads), which must give the
// same ones, reading the call's memory for what the record does not hold.
#include "Kernel/DriverHost/feeds/exec_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_feed.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "testing/clock_pump.h"
#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/clock.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/live_process_query.h"

extern char** environ;

namespace {

using namespace kernelemu;

struct HeldDecisions;

// The parameter: the facts come from the eBPF feed's records of the calls.
class ExecFeedTest : public tktest::SandboxFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the exec feed needs root (fanotify permission events)";
    watch_ = root_ + "/exec-watch";
    std::filesystem::create_directories(watch_);
    std::filesystem::copy_file("/bin/true", watch_ + "/tool");
    std::string error;
    if (GetParam()) {
      if (!calls_.Start(nullptr, false, &error, true)) {
        GTEST_SKIP() << "the eBPF feeds do not load here: " << error;
      }
      if (!calls_.watches_exec_calls()) GTEST_SKIP() << "no exec call records here";
      feed_.SetCallSource([this](uint32_t pid, driverhost::LiveExecCall* call) {
        if (!calls_.ReadExecCall(pid, call)) return false;
        // The stack's top, looked up while the exec waits as a context's
        // read would.
        driverhost::LiveExecCall with_stack = *call;
        (void)calls_.ReadExecStack(&with_stack);
        std::lock_guard guard(lock_);
        recorded_[static_cast<pid_t>(pid)] = std::move(with_stack);
        return true;
      });
      feed_.SetStackSource(
          [this](driverhost::LiveExecCall* call) { return calls_.ReadExecStack(call); });
    }
    const bool started = feed_.Start({watch_}, &decider_, &error);
    if (!started && error.rfind("fanotify_init", 0) == 0) {
      GTEST_SKIP() << "fanotify is not available here: " << error;
    }
    ASSERT_TRUE(started) << error;
  }
  void TearDown() override {
    feed_.Stop();
    calls_.Stop();
    SandboxFixture::TearDown();
  }
  // The record of its call an exec's facts came from (null: read from /proc).
  const driverhost::LiveExecCall* RecordOf(pid_t pid) {
    std::lock_guard guard(lock_);
    auto it = recorded_.find(pid);
    return it != recorded_.end() ? &it->second : nullptr;
  }

  struct Seen {
    ProcessFacts facts;
    CreateNotice notice;
    uint64_t lookedUpCreateTime = 0;  // a process lookup's, during the decision
    driverhost::ExecImage image;
    // The context the decision took (null: not taken, or none read).
    std::shared_ptr<const UserThreadContext> context;
  };
  // A context read: where it was read, and what the process's exec call
  // showed then.
  struct ContextRead {
    int pid = 0;
    uint64_t stack_pointer = 0;
    std::vector<std::string> exec_arguments;  // of the call it waited in
    // While tables_ is set: the context from the mappings the call's entry
    // found (null: it found none), and the one the map gives.
    std::shared_ptr<kernelemu::UserThreadContext> from_table;
    std::shared_ptr<kernelemu::UserThreadContext> from_map;
  };
  // The test's decider: keeps each decision (refusing it while refuse_ is
  // set) and, while contexts_ is set, reads a context of each exec (a stand-in
  // that names the pid and stack pointer it was read for) that decisions take
  // while take_ is set.
  class Decider final : public driverhost::ExecDecider {
   public:
    explicit Decider(ExecFeedTest& test) : test_(test) {}
    bool ReadsContext() const override { return test_.contexts_.load(); }
    std::shared_ptr<const UserThreadContext> ReadContext(
        int pid, uint64_t stack_pointer, uint64_t program_counter,
        const std::vector<uint8_t>& stack_top, uint64_t stack_end,
        const driverhost::EntryMappings& mappings) override {
      ContextRead read{pid, stack_pointer, driverhost::ExecArguments(pid), nullptr, nullptr};
      if (test_.tables_.load()) {
        if (mappings.made) {
          read.from_table = driverhost::LiveUserContextOfHeldStack(
              pid, stack_pointer, program_counter, stack_top, stack_end, mappings);
        }
        read.from_map = driverhost::LiveUserContextOfHeldStack(pid, stack_pointer, program_counter,
                                                               stack_top, stack_end);
      }
      auto context = std::make_shared<UserThreadContext>();
      context->frames = {static_cast<uint64_t>(pid), stack_pointer};
      std::lock_guard guard(test_.lock_);
      test_.reads_.push_back(std::move(read));
      return context;
    }
    NTSTATUS Decide(const ProcessFacts& facts, CreateNotice notice,
                    const driverhost::ExecImage& image, driverhost::HeldContext& held) override {
      if (test_.allow_early_.load()) held.AllowNow();
      // The feed decides every exec of the host, from its start on: the
      // hook a test sets later is read under the lock.
      std::function<void(const CreateNotice&)> hook;
      {
        std::lock_guard guard(test_.lock_);
        hook = test_.hook_;
        if (hook) ++test_.hook_calls_;
      }
      if (hook) {
        hook(notice);
        std::lock_guard guard(test_.lock_);
        --test_.hook_calls_;
        test_.hook_done_.notify_all();
      }
      // The process waits in its exec: a lookup of it gives its facts.
      winemu::LiveProcessFacts live;
      const uint64_t looked_up =
          winemu::QueryLiveProcess(static_cast<winemu::DWORD>(facts.process_id), 0, &live)
              ? live.create_time
              : 0;
      std::shared_ptr<const UserThreadContext> context;
      if (test_.take_.load()) context = held.Take();
      std::lock_guard guard(test_.lock_);
      test_.seen_.push_back({facts, std::move(notice), looked_up, image, std::move(context)});
      return test_.refuse_ ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
    }

   private:
    ExecFeedTest& test_;
  };
  // Forks a child that execs the tool with `arguments` (or with an argv
  // pointer nothing can read); gives the child's exit status (the errno of
  // a failed exec) and its pid. The exec waited for the verdict, so the
  // creation was decided before the child ended.
  int Run(const std::vector<std::string>& arguments, pid_t* pid = nullptr,
          bool unreadable = false) {
    const std::string path = watch_ + "/tool";
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      char* const* list = unreadable ? reinterpret_cast<char* const*>(uintptr_t{8}) : argv.data();
      syscall(SYS_execve, path.c_str(), list, environ);
      _exit(errno);
    }
    if (pid != nullptr) *pid = child;
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::vector<Seen> SeenOf(pid_t pid) {
    std::lock_guard guard(lock_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if (s.facts.process_id == static_cast<uint64_t>(pid)) out.push_back(s);
    }
    return out;
  }
  // What a fork of this process shows of itself before its exec.
  static std::u16string OwnCommandLine() {
    return winemu::BuildCommandLineAsRun(driverhost::ReadProcCommandLine(getpid()));
  }

  std::vector<ContextRead> ReadsOf(pid_t pid) {
    std::lock_guard guard(lock_);
    std::vector<ContextRead> out;
    for (const ContextRead& r : reads_) {
      if (r.pid == pid) out.push_back(r);
    }
    return out;
  }

  std::string watch_;
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::vector<ContextRead> reads_;
  std::atomic<bool> refuse_{false};
  std::atomic<bool> contexts_{false};
  std::atomic<bool> tables_{false};
  std::atomic<bool> take_{true};
  std::atomic<bool> allow_early_{false};  // each decision lets its exec go first
  // What every decision calls first; set with SetHook (under lock_). A
  // hook holds what its test's body made, and the feed goes on deciding
  // the host's execs after the body: a HookScope made after what the hook
  // uses clears it as the body ends, lets go what a call of it may wait
  // for (`release`) and waits until no call of it runs.
  std::function<void(const CreateNotice&)> hook_;
  int hook_calls_ = 0;
  std::condition_variable hook_done_;
  void SetHook(std::function<void(const CreateNotice&)> hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
  }
  struct HookScope {
    HookScope(ExecFeedTest& test, std::function<void()> release)
        : test(test), release(std::move(release)) {}
    ~HookScope() {
      test.SetHook(nullptr);
      if (release) release();
      std::unique_lock guard(test.lock_);
      test.hook_done_.wait(guard, [this] { return test.hook_calls_ == 0; });
    }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;
    ExecFeedTest& test;
    std::function<void()> release;
  };
  Decider decider_{*this};  // outlives the feed
  std::map<pid_t, driverhost::LiveExecCall> recorded_;
  driverhost::BpfFeed calls_;  // outlives the feed
  driverhost::ExecFeed feed_;
  // Runs "tool held" on a thread of `held`, its decision held there (a
  // refusal once it ends); `*status` becomes its exit status. True once
  // its decider holds it.
  bool RunHeldExec(HeldDecisions& held, std::atomic<int>& status);
};

TEST_P(ExecFeedTest, TheCreationCarriesTheArgumentsOfTheWaitingCall) {
  pid_t child = 0;
  ASSERT_EQ(Run({"tool-name", "--mark", "two words", ""}, &child), 0);
  const auto seen = SeenOf(child);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].notice.command_line, u"tool-name --mark \"two words\" \"\"");
  EXPECT_EQ(seen[0].facts.parent_process_id, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(seen[0].notice.parent_process_id, static_cast<uint64_t>(getpid()));
  EXPECT_EQ(seen[0].notice.creating_process_id, static_cast<uint64_t>(getpid()));
  const std::u16string& image = seen[0].facts.image_path;
  EXPECT_EQ(image.substr(image.size() - 5), u"\\tool");
  EXPECT_EQ(seen[0].notice.image_file_name, image);
  // The creation names the process by the creation time every lookup of it
  // gives, so that a response checking it before ending the process finds
  // the same one.
  EXPECT_NE(seen[0].facts.create_time, 0u);
  EXPECT_EQ(seen[0].facts.create_time, seen[0].lookedUpCreateTime);
  if (GetParam()) {
    const driverhost::LiveExecCall* record = RecordOf(child);
    ASSERT_NE(record, nullptr) << "the facts were read from /proc";
    EXPECT_TRUE(record->arguments_complete && record->has_name) << "the record held them whole";
  }
}

// The creation's user is the one the process acts as: a parent whose real
// user differs from its effective one (a set-user-id program that did not
// drop it) starts its child as the effective user.
TEST_P(ExecFeedTest, TheCreationsUserIsTheEffectiveUserOfTheWaitingProcess) {
  const std::string path = watch_ + "/tool";
  const pid_t child = fork();
  if (child == 0) {
    // Real user nobody, effective and saved root.
    if (setresuid(65534, 0, 0) != 0) _exit(100);
    char* const argv[] = {const_cast<char*>("tool"), nullptr};
    syscall(SYS_execve, path.c_str(), argv, environ);
    _exit(errno);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "100: setresuid failed";
  const auto seen = SeenOf(child);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].facts.linux_uid, 0) << "the effective user, not the real one (65534)";
  if (GetParam()) {
    EXPECT_NE(RecordOf(child), nullptr) << "the user was read from /proc";
  }
}

// Until the exec is done, /proc shows the caller's command line (here this
// test program's): a creation whose own arguments cannot be read carries
// none rather than that one.
TEST_P(ExecFeedTest, ArgumentsThatCannotBeReadAreLeftOutNotTakenFromTheOldImage) {
  pid_t child = 0;
  const int status = Run({}, &child, /*unreadable=*/true);
  EXPECT_EQ(status, EFAULT) << "the exec itself fails on the bad pointer";
  const auto seen = SeenOf(child);
  if (seen.empty()) GTEST_SKIP() << "this kernel checks the arguments before the open is watched";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].notice.command_line, u"") << "not the fork's own command line";
  EXPECT_NE(OwnCommandLine(), u"");
}

// A threaded program that execs from a thread other than its first: the
// first thread waits in another call, and the exec's arguments are the
// calling thread's; also where the first thread's own exec failed before
// (its call's record stays, and lends its arguments to no later exec of
// another thread of its process).
TEST_P(ExecFeedTest, AnExecFromASecondThreadCarriesItsOwnArguments) {
#if defined(__SANITIZE_THREAD__)
  // The forked child starts the exec's thread, and ThreadSanitizer ends a
  // child of a threaded process that starts one.
  GTEST_SKIP() << "ThreadSanitizer does not run threads started after a threaded fork";
#endif
  const std::string path = watch_ + "/tool";
  const std::string missing = watch_ + "/missing";
  for (const bool failed_first : {false, true}) {
    SCOPED_TRACE(failed_first ? "after a failed exec of the first thread" : "the first waits");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (failed_first) {
        execl(missing.c_str(), "stale", "first-thread", static_cast<char*>(nullptr));
        if (errno != ENOENT) _exit(98);
      }
      std::thread exec_thread([&path] {
        execl(path.c_str(), "tool", "from-a-thread", static_cast<char*>(nullptr));
        _exit(errno);
      });
      exec_thread.join();  // the first thread waits here while the exec is decided
      _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto seen = SeenOf(child);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].notice.command_line, u"tool from-a-thread");
  }
}

TEST_P(ExecFeedTest, TheArgumentCapsHold) {
  const std::string half(driverhost::kMaxExecArgumentBytes / 2 - 8, 'a');
  std::vector<std::string> many(driverhost::kMaxExecArguments + 5, "x");
  many[0] = "first";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool read;       // from the call (else none)
    size_t strings;  // read from the call
  } cases[] = {
      {"just under the byte cap", {"t", half, half}, true, 3},
      // Strings are read in a first batch of a few hundred bytes each, the
      // rest of a longer one after it.
      {"strings about as long as the first read",
       {"t", std::string(255, 'c'), std::string(256, 'd'), std::string(257, 'e'),
        std::string(5000, 'f'), ""},
       true,
       6},
      {"over the byte cap", {"t", half, half, std::string(32, 'b')}, false, 0},
      {"more strings than the count cap", many, true, driverhost::kMaxExecArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = 0;
    ASSERT_EQ(Run(c.arguments, &child), 0);
    const auto seen = SeenOf(child);
    ASSERT_EQ(seen.size(), 1u);
    if (GetParam()) {
      // Every case passes what a record holds: the rest is read from the
      // call's memory, the other facts still come from the record.
      const driverhost::LiveExecCall* record = RecordOf(child);
      ASSERT_NE(record, nullptr);
      EXPECT_FALSE(record->arguments_complete);
      EXPECT_EQ(seen[0].facts.parent_process_id, static_cast<uint64_t>(getpid()));
      EXPECT_EQ(seen[0].facts.create_time, seen[0].lookedUpCreateTime);
    }
    if (!c.read) {
      EXPECT_EQ(seen[0].notice.command_line, u"") << "not the fork's own command line";
      continue;
    }
    const std::vector<std::string> kept(c.arguments.begin(),
                                        c.arguments.begin() + static_cast<long>(c.strings));
    EXPECT_EQ(seen[0].notice.command_line, winemu::BuildCommandLineAsRun(kept));
  }
}

// An exec's permission event can be read before the exec has gone to
// sleep for the answer, while its system call still shows as "running":
// its arguments were then taken from what the caller showed. Many execs
// at once make that moment common.
TEST_P(ExecFeedTest, ExecsInABurstAllCarryTheirOwnArguments) {
  constexpr int kExecs = 100;
  const std::string path = watch_ + "/tool";
  std::vector<pid_t> children;
  for (int i = 0; i < kExecs; ++i) {
    const std::string mark = "burst-" + std::to_string(i);
    const pid_t child = fork();
    if (child == 0) {
      execl(path.c_str(), "tool", mark.c_str(), static_cast<char*>(nullptr));
      _exit(errno);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto seen = SeenOf(children[i]);
    ASSERT_EQ(seen.size(), 1u);
    const std::string expected = "tool burst-" + std::to_string(i);
    EXPECT_EQ(seen[0].notice.command_line, std::u16string(expected.begin(), expected.end()))
        << "exec " << i;
  }
}

// Execs one after another, each of a process whose pid the last one may
// share the call index's entry with, are each read in place from their
// slot as their own call: the arguments are each exec's, and the calls
// needed no look-up.
TEST_P(ExecFeedTest, EachCallIsReadInPlaceAsItsOwn) {
  if (!GetParam()) GTEST_SKIP() << "a record's case";
  const uint64_t before = calls_.calls_read_in_place();
  constexpr int kExecs = 20;
  for (int i = 0; i < kExecs; ++i) {
    pid_t child = 0;
    const std::string mark = "one-" + std::to_string(i);
    ASSERT_EQ(Run({"tool", mark}, &child), 0);
    const auto seen = SeenOf(child);
    ASSERT_EQ(seen.size(), 1u);
    const std::string expected = "tool " + mark;
    EXPECT_EQ(seen[0].notice.command_line, std::u16string(expected.begin(), expected.end()));
    ASSERT_NE(RecordOf(child), nullptr) << "the facts were read from /proc";
  }
  // A slot another CPU's exec took meanwhile sends a read to the map: most
  // are in place.
  EXPECT_GE(calls_.calls_read_in_place() - before, uint64_t{kExecs / 2});
}

// A verdict the service takes long over holds its own exec only: the next
// exec is decided meanwhile.
TEST_P(ExecFeedTest, AnExecDoesNotWaitBehindAnotherOnesVerdict) {
  std::mutex lock;
  std::condition_variable changed;
  bool fast_decided = false;
  bool slow_held = false;
  bool slow_saw_fast = false;
  const HookScope scope(*this, [&] {
    std::lock_guard guard(lock);
    fast_decided = true;
    changed.notify_all();
  });
  SetHook([&](const CreateNotice& notice) {
    std::unique_lock guard(lock);
    if (notice.command_line == u"tool fast") {
      fast_decided = true;
      changed.notify_all();
    } else if (notice.command_line == u"tool slow") {
      slow_held = true;
      changed.notify_all();
      slow_saw_fast =
          changed.wait_for(guard, std::chrono::seconds(30), [&] { return fast_decided; });
    }
  });
  std::thread slow([this] { EXPECT_EQ(Run({"tool", "slow"}), 0); });
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return slow_held; }))
        << "the slow exec is held first";
  }
  EXPECT_EQ(Run({"tool", "fast"}), 0);
  slow.join();
  // The hook wrote it on the feed's thread, under the lock: the join orders
  // nothing with that thread.
  const std::lock_guard guard(lock);
  EXPECT_TRUE(slow_saw_fast) << "the second exec waited behind the first one's verdict";
}

// The deciders a test holds: each exec whose command line names "held"
// waits in its decision until the gate opens; the gate opens and the execs'
// runners are joined however the test ends, so no exec is left waiting.
struct HeldDecisions {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;  // decisions held so far
  int inside = 0;   // decisions held now
  std::vector<std::thread> runners;

  ~HeldDecisions() {
    Open();
    for (std::thread& runner : runners) runner.join();
    // The deciders leave before this goes (an exec let run at the bound
    // ends before its decider).
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inside == 0; });
  }
  void Hold(const CreateNotice& notice) {
    if (notice.command_line.find(u"held") == std::u16string::npos) return;
    std::unique_lock guard(lock);
    ++entered;
    ++inside;
    changed.notify_all();
    changed.wait(guard, [&] { return open; });
    --inside;
    changed.notify_all();
  }
  bool WaitInside(int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] { return entered == count; });
  }
  void Open() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

bool ExecFeedTest::RunHeldExec(HeldDecisions& held, std::atomic<int>& status) {
  SetHook([&held](const CreateNotice& notice) { held.Hold(notice); });
  refuse_ = true;
  status = -2;
  held.runners.emplace_back([this, &status] { status = Run({"tool", "held"}); });
  return held.WaitInside(1);
}

// A decision that lets its exec go early: the exec runs on while the
// decision goes on, and the refusal the decision returns after is not
// written.
TEST_P(ExecFeedTest, AnExecLetGoEarlyRunsWhileItsDecisionGoesOn) {
  HeldDecisions held;
  const HookScope scope(*this, [&held] { held.Open(); });
  allow_early_ = true;
  std::atomic<int> status{-2};
  ASSERT_TRUE(RunHeldExec(held, status));  // its decision refuses it once let go
  // The decision stays held until the gate opens: the exec ends first.
  ASSERT_TRUE(tktest::WaitFor([&] { return status.load() != -2; }))
      << "the exec waited for its decision to return";
  EXPECT_EQ(status.load(), 0) << "the late refusal was written";
  EXPECT_EQ(feed_.undecided(), 0u) << "let run by the bound, not by its decision";
  held.Open();
}

// A service that never decides holds the exec for the driver's wait at
// most: the exec runs then, and the verdict that comes after (a refusal
// here) is not written.
TEST_P(ExecFeedTest, AnExecNobodyDecidesRunsAtTheBound) {
  winemu::ScopedManualClock clock;
  HeldDecisions held;
  const HookScope scope(*this, [&held] { held.Open(); });
  std::atomic<int> status{-2};
  ASSERT_TRUE(RunHeldExec(held, status));
  const uint64_t due = winemu::GetTickCount64() + driverhost::ExecFeed::kVerdictBoundMs;
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  clock->Advance(driverhost::ExecFeed::kVerdictBoundMs - 1);
  EXPECT_EQ(status.load(), -2) << "let run before the bound";
  clock->Advance(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return status.load() != -2; }))
      << "the exec still waits past the bound";
  EXPECT_EQ(status.load(), 0) << "let run, though its decider would refuse it later";
  EXPECT_EQ(feed_.undecided(), 1u);
  held.Open();
}

// Every reader held past the bound: nobody reads the group, and the execs
// that wait unread behind them are let run as well.
TEST_P(ExecFeedTest, ExecsWaitingBehindHeldReadersRunAtTheBound) {
  winemu::ScopedManualClock clock;
  HeldDecisions held;
  const HookScope scope(*this, [&held] { held.Open(); });
  SetHook([&held](const CreateNotice& notice) { held.Hold(notice); });
  constexpr int kReaders = 4;
  std::atomic<int> done{0};
  for (int i = 0; i < kReaders; ++i) {
    held.runners.emplace_back([&] {
      EXPECT_EQ(Run({"tool", "held"}), 0);
      ++done;
    });
  }
  ASSERT_TRUE(held.WaitInside(kReaders));
  const uint64_t due = winemu::GetTickCount64() + driverhost::ExecFeed::kVerdictBoundMs;
  ASSERT_TRUE(tktest::WaitForClockWaiter(due));
  std::atomic<int> behind{-2};
  held.runners.emplace_back([&] { behind = Run({"tool", "behind"}); });
  clock->Advance(driverhost::ExecFeed::kVerdictBoundMs);
  ASSERT_TRUE(tktest::WaitFor([&] { return done.load() == kReaders && behind.load() != -2; }))
      << done.load() << " held execs ran, the one behind them " << behind.load();
  EXPECT_EQ(behind.load(), 0);
  {
    std::lock_guard guard(lock_);
    EXPECT_TRUE(seen_.empty()) << "the exec behind them waited for a reader";
  }
  held.Open();
}

// A feed that stops lets the execs it holds go at once: the host's stop,
// and a restart after it, do not wait on a verdict.
TEST_P(ExecFeedTest, AStoppingFeedLetsItsHeldExecsGoAtOnce) {
  winemu::ScopedManualClock clock;  // the bound does not pass meanwhile
  HeldDecisions held;
  const HookScope scope(*this, [&held] { held.Open(); });
  std::atomic<int> status{-2};
  ASSERT_TRUE(RunHeldExec(held, status));
  std::atomic<bool> stopped{false};
  held.runners.emplace_back([&] {
    feed_.Stop();
    stopped = true;
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return status.load() != -2; }))
      << "the held exec waits for the stopping feed's decider";
  EXPECT_EQ(status.load(), 0);
  EXPECT_FALSE(stopped.load()) << "the stop ends with its deciders";
  held.Open();
}

// The stack of the exec's thread is read while the exec waits in its call,
// once per exec that takes it and never for one that does not, and each
// decision takes the context of its own exec: also after an exec whose
// decision took none, and in a burst where every reader decides at once.
TEST_P(ExecFeedTest, EachDecisionTakesTheContextReadForItsOwnExecWhileItWaits) {
  contexts_ = true;
  take_ = false;
  pid_t untaken = 0;
  ASSERT_EQ(Run({"tool", "untaken"}, &untaken), 0);
  ASSERT_EQ(SeenOf(untaken).size(), 1u);
  EXPECT_EQ(SeenOf(untaken)[0].context, nullptr);
  EXPECT_TRUE(ReadsOf(untaken).empty()) << "read for an exec whose decision took none";
  take_ = true;
  constexpr int kExecs = 24;
  const std::string path = watch_ + "/tool";
  std::vector<pid_t> children;
  for (int i = 0; i < kExecs; ++i) {
    const std::string mark = "stack-" + std::to_string(i);
    const pid_t child = fork();
    if (child == 0) {
      execl(path.c_str(), "tool", mark.c_str(), static_cast<char*>(nullptr));
      _exit(errno);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE("exec " + std::to_string(i));
    int status = 0;
    ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto seen = SeenOf(children[i]);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(seen[0].context, nullptr) << "the decision took no context";
    EXPECT_EQ(seen[0].context->frames, (std::vector<uint64_t>{static_cast<uint64_t>(children[i]),
                                                              seen[0].image.stack_pointer}))
        << "another exec's context";
    EXPECT_NE(seen[0].image.stack_pointer, 0u);
    const auto reads = ReadsOf(children[i]);
    ASSERT_EQ(reads.size(), 1u) << "read once per exec";
    EXPECT_EQ(reads[0].exec_arguments,
              (std::vector<std::string>{"tool", "stack-" + std::to_string(i)}))
        << "read after the exec went on";
  }
}

namespace {

// What the child of the test below execs on its own stack.
const char* g_stack_exec_path = nullptr;
char* const* g_stack_exec_argv = nullptr;

void ExecOnTheContextsStack() {
  syscall(SYS_execve, g_stack_exec_path, g_stack_exec_argv, environ);
  _exit(errno);
}

}  // namespace

// The call's record copies the caller's stack up to a page the process
// never touched (as the randomised start of a stack may leave between its
// words and the strings at its top), not nothing: the exec here runs on a
// stack of two pages at the bottom of a mapping of four, whose upper two
// nobody touched.
TEST_P(ExecFeedTest, TheRecordCopiesTheStackUpToAPageNeverTouched) {
  if (!GetParam()) GTEST_SKIP() << "a record's case";
  constexpr size_t kPage = 4096;
  void* mapping =
      mmap(nullptr, 4 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  const auto base = reinterpret_cast<uint64_t>(mapping);
  const std::string path = watch_ + "/tool";
  char* const argv[] = {const_cast<char*>("tool"), nullptr};
  g_stack_exec_path = path.c_str();
  g_stack_exec_argv = argv;
  const pid_t child = fork();
  if (child == 0) {
    static ucontext_t back, on_stack;
    if (getcontext(&on_stack) != 0) _exit(100);
    on_stack.uc_stack.ss_sp = mapping;
    on_stack.uc_stack.ss_size = 2 * kPage;
    on_stack.uc_link = &back;
    makecontext(&on_stack, ExecOnTheContextsStack, 0);
    swapcontext(&back, &on_stack);
    _exit(101);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  munmap(mapping, 4 * kPage);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const driverhost::LiveExecCall* record = RecordOf(child);
  ASSERT_NE(record, nullptr) << "the facts were read from /proc";
  ASSERT_GT(record->stack_pointer, base);
  ASSERT_LT(record->stack_pointer, base + 2 * kPage) << "not the context's stack";
  EXPECT_EQ(record->stack.size(), base + 2 * kPage - record->stack_pointer)
      << "the pages below the untouched one, whole";
  EXPECT_GE(record->stack_end, base + 4 * kPage) << "the mapping's end, for the rest to be read";
}

// Execs entered at once on several CPUs each carry their own stack's copy,
// not another's, nor one mixed of two: the marks a child leaves on its
// stack (words of its pid) are in its own exec's copy and in no other's.
TEST_P(ExecFeedTest, ExecsAtOnceOnSeveralCpusEachCarryTheirOwnStack) {
  if (!GetParam()) GTEST_SKIP() << "a record's case";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 8; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU only";
  constexpr uint64_t kMark = 0x5A5A000000000000ull;
  const std::string path = watch_ + "/tool";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int cpu : cpus) {
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
      volatile uint64_t marks[32];
      for (volatile uint64_t& mark : marks) mark = kMark | static_cast<uint64_t>(getpid());
      char released = 0;
      (void)!read(go[0], &released, 1);  // every child waits to exec at once
      execl(path.c_str(), "tool", static_cast<char*>(nullptr));
      _exit(marks[0] != 0 ? errno : 101);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);  // releases them all
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto marks_of = [&](const driverhost::LiveExecCall& record, pid_t pid) {
    int found = 0;
    for (size_t at = 0; at + 8 <= record.stack.size(); at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, record.stack.data() + at, 8);
      found += word == (kMark | static_cast<uint64_t>(pid)) ? 1 : 0;
    }
    return found;
  };
  for (pid_t child : children) {
    SCOPED_TRACE("child " + std::to_string(child));
    const driverhost::LiveExecCall* record = RecordOf(child);
    ASSERT_NE(record, nullptr) << "the facts were read from /proc";
    ASSERT_FALSE(record->stack.empty()) << "no copy of its stack";
    EXPECT_EQ(marks_of(*record, child), 32) << "not its own stack, whole";
    for (pid_t other : children) {
      if (other != child) {
        EXPECT_EQ(marks_of(*record, other), 0) << "another exec's stack";
      }
    }
  }
}

// Arguments past the record's room are left to the call's memory, and
// the record's copy of the stack's top is still the caller's own: the
// strings the program read into the room past its end leave the stack's
// bytes alone (else the scan would find argument text where the frames
// are).
TEST_P(ExecFeedTest, ArgumentsPastTheRecordsRoomLeaveTheStacksTopAsTheCallerHadIt) {
  if (!GetParam()) GTEST_SKIP() << "the records' copy only";
  const std::vector<std::string> arguments{"tool", std::string(3000, 'a'), std::string(3000, 'b')};
  pid_t child = 0;
  ASSERT_EQ(Run(arguments, &child), 0);
  const driverhost::LiveExecCall* record = RecordOf(child);
  ASSERT_NE(record, nullptr) << "the facts were read from /proc";
  EXPECT_FALSE(record->arguments_complete) << "past the record's room";
  ASSERT_EQ(SeenOf(child).size(), 1u);
  EXPECT_EQ(SeenOf(child)[0].notice.command_line, winemu::BuildCommandLineAsRun(arguments))
      << "read from the call's memory";
  ASSERT_FALSE(record->stack.empty()) << "the stack's top was copied";
  const std::string stack(record->stack.begin(), record->stack.end());
  EXPECT_EQ(stack.find(std::string(64, 'b')), std::string::npos) << "argument text in the stack";
  EXPECT_EQ(stack.find(std::string(64, 'a')), std::string::npos) << "argument text in the stack";
}

// A code file the child maps after its fork, with a return address into
// it on the stack it execs from.
const char* g_mapped_code_path = nullptr;

__attribute__((noinline)) void ExecWithAReturnAddressInto(uint64_t return_address) {
  volatile uint64_t words[4] = {return_address, 0, return_address, 1};
  syscall(SYS_execve, g_stack_exec_path, g_stack_exec_argv, environ);
  (void)words[0];
  _exit(errno);
}

// The same frames and, for each, a region with the same facts.
void ExpectSameFramesAndRegions(const kernelemu::UserThreadContext& mine,
                                const kernelemu::UserThreadContext& theirs) {
  EXPECT_EQ(mine.frames, theirs.frames);
  const auto holding = [](const kernelemu::UserThreadContext& context, uint64_t address) {
    for (const kernelemu::MemoryRegion& region : context.regions) {
      if (address - region.base < region.size) return &region;
    }
    return static_cast<const kernelemu::MemoryRegion*>(nullptr);
  };
  for (uint64_t frame : mine.frames) {
    SCOPED_TRACE(testing::Message() << std::hex << frame);
    const kernelemu::MemoryRegion* a = holding(mine, frame);
    const kernelemu::MemoryRegion* b = holding(theirs, frame);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->base, b->base);
    EXPECT_EQ(a->size, b->size);
    EXPECT_EQ(a->allocation_base, b->allocation_base);
    EXPECT_EQ(a->protection, b->protection);
    EXPECT_EQ(a->type, b->type);
    EXPECT_EQ(a->mapped_file, b->mapped_file);
  }
}

// The mappings the call's entry found give the frames and regions the
// map gives: for a plain exec, for a child that maps a library after its
// fork and execs with a return address into it on its stack (the
// library's frame named by its own file), and for one that renames the
// library it mapped before its exec (named anew, though the file was
// named before under its first name).
TEST_P(ExecFeedTest, TheCallsEntryMappingsGiveTheFramesAndRegionsTheMapGives) {
  if (!GetParam()) GTEST_SKIP() << "a record's case";
  contexts_ = true;
  tables_ = true;
  pid_t plain = 0;
  ASSERT_EQ(Run({"tool"}, &plain), 0);
  constexpr size_t kPage = 4096;
  const std::string library = root_ + "/late.so";
  {
    std::string code(2 * kPage, static_cast<char>(0x90));
    code[kPage + 16] = static_cast<char>(0xE8);  // call rel32, returning to kPage + 21
    WriteLinuxFile("late.so", code);
  }
  const std::string path = watch_ + "/tool";
  char* const argv[] = {const_cast<char*>("tool"), nullptr};
  g_stack_exec_path = path.c_str();
  g_stack_exec_argv = argv;
  g_mapped_code_path = library.c_str();
  const std::string renamed = root_ + "/renamed.so";
  // Forks a child that maps the library, renames it to `rename_to` where
  // one is given, and execs; its pid once it has ended well.
  const auto run_mapping = [&](const char* rename_to) {
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(g_mapped_code_path, O_RDONLY | O_CLOEXEC);
      void* code = mmap(nullptr, 2 * kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
      if (fd < 0 || code == MAP_FAILED) _exit(100);
      if (rename_to != nullptr && rename(g_mapped_code_path, rename_to) != 0) _exit(101);
      ExecWithAReturnAddressInto(reinterpret_cast<uint64_t>(code) + kPage + 21);
    }
    int status = 0;
    if (child <= 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return pid_t{-1};
    }
    return child;
  };
  const pid_t late = run_mapping(nullptr);
  ASSERT_GT(late, 0);
  struct stat mapped_file;  // as it was mapped (the rename below changes it)
  ASSERT_EQ(stat(library.c_str(), &mapped_file), 0);
  const pid_t moved = run_mapping(renamed.c_str());
  ASSERT_GT(moved, 0);
  for (const pid_t child : {plain, late, moved}) {
    SCOPED_TRACE(child == plain  ? "a plain exec"
                 : child == late ? "a library mapped after the fork"
                                 : "a library renamed while mapped");
    const auto reads = ReadsOf(child);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_NE(reads[0].from_table, nullptr) << "the call's entry found no mappings";
    ASSERT_NE(reads[0].from_map, nullptr);
    ASSERT_FALSE(reads[0].from_map->frames.empty());
    ExpectSameFramesAndRegions(*reads[0].from_table, *reads[0].from_map);
  }
  const auto names = [&](pid_t child, const std::string& path) {
    const auto& context = *ReadsOf(child)[0].from_table;
    const std::u16string named = kernelemu::NtPathOfLinuxPath(path);
    return std::any_of(context.regions.begin(), context.regions.end(),
                       [&](const kernelemu::MemoryRegion& r) { return r.mapped_file == named; });
  };
  const driverhost::LiveExecCall* record = RecordOf(plain);
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(record->mappings.made);
  for (const driverhost::EntryMapping& mapping : record->mappings.mappings) {
    EXPECT_GE(mapping.start, record->mappings.word_floor) << "a mapping below the floor";
  }
  EXPECT_TRUE(names(late, library)) << "no frame in the library mapped after the fork";
  EXPECT_TRUE(names(moved, renamed)) << "the renamed library is not named anew";
  EXPECT_FALSE(names(moved, library));
  // The library's mapping comes with its file's last change, unwritten.
  const driverhost::LiveExecCall* late_record = RecordOf(late);
  ASSERT_NE(late_record, nullptr);
  const auto& mappings = late_record->mappings.mappings;
  const auto code = std::find_if(mappings.begin(), mappings.end(), [&](const auto& mapping) {
    return mapping.file && mapping.inode == mapped_file.st_ino &&
           mapping.device == mapped_file.st_dev;
  });
  ASSERT_NE(code, mappings.end()) << "no mapping of the library in the table";
  EXPECT_EQ(code->change_ns, static_cast<uint64_t>(mapped_file.st_ctim.tv_sec) * 1000000000ull +
                                 static_cast<uint64_t>(mapped_file.st_ctim.tv_nsec));
  EXPECT_TRUE(code->unwritten);
}

// A decider that wants no context has none read.
TEST_P(ExecFeedTest, NoContextIsReadWhereTheDeciderWantsNone) {
  pid_t child = 0;
  ASSERT_EQ(Run({"tool"}, &child), 0);
  ASSERT_EQ(SeenOf(child).size(), 1u);
  EXPECT_EQ(SeenOf(child)[0].context, nullptr);
  EXPECT_TRUE(ReadsOf(child).empty());
}

TEST_P(ExecFeedTest, ARefusedCreationFailsTheExecWithEperm) {
  refuse_ = true;
  pid_t child = 0;
  EXPECT_EQ(Run({"tool"}, &child), EPERM);
  EXPECT_EQ(SeenOf(child).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FactsFrom, ExecFeedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "CallRecords" : "Proc");
                         });

// A process in no exec call has no exec arguments: what it shows of
// itself is its current image's, which an exec record must not carry.
TEST(ExecArguments, AProcessInNoExecCallHasNone) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(gate[1]);
    char byte;
    (void)!read(gate[0], &byte, 1);
    _exit(0);
  }
  close(gate[0]);
  EXPECT_FALSE(driverhost::ReadProcCommandLine(child).empty());
  EXPECT_TRUE(driverhost::ExecArguments(child).empty());
  close(gate[1]);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(driverhost::ExecArguments(child).empty()) << "a reaped process shows nothing";
}

}  // namespace
