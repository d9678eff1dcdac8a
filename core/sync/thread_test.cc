/*
 * Runs real threads through start, join, rearm and destruction, and checks the outcome through
 * getters, registry snapshots, /proc and captured log lines. Where a test needs a thread held at a
 * known point it uses Gate: start, wait for entry, look, set the release flag, join. Routines
 * receive a pointer to a local of the test, and that local is declared before the Thread: locals
 * are destroyed in reverse order, so the Thread's destructor waits for the routine while the local
 * still exists. The registry is shared by the whole process and its name counts never fall, so
 * tests compare them with a count taken beforehand.
 */
#include "core/sync/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "core/logging/log_capture_test_util.h"
#include "core/time/platform_time.h"
#include "winemu/base/clock.h"

namespace {

using namespace std::chrono_literals;

// A routine that blocks until the test releases it, then returns its code.
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<uint32_t> runs{0};
  // Not atomic, so a test sets it before Start; the routine reads it only after the release.
  uint32_t exit_code = 0;

  void WaitEntered() {
    while (!entered) std::this_thread::sleep_for(1ms);
  }
  static uint32_t Routine(void* context) {
    auto* gate = static_cast<Gate*>(context);
    ++gate->runs;
    // Set after the run is counted, so whoever sees this flag also sees the new value of runs.
    gate->entered = true;
    while (!gate->release) std::this_thread::sleep_for(1ms);
    return gate->exit_code;
  }
};

uint32_t ReturnSeven(void*) { return 7; }

// Takes a fresh snapshot on each call and returns null when the id is not registered. The shared
// pointer keeps the entry alive after the local snapshot is gone; its values are copies and do not
// follow the thread.
std::shared_ptr<ThreadInfo> FindInSnapshot(uint32_t id) {
  ThreadSnapshot snapshot;
  EXPECT_EQ(ThreadRegistry::Snapshot(&snapshot), kStatusSuccess);
  for (const auto& info : snapshot.threads) {
    if (info->id == id) return info;
  }
  return nullptr;
}

uint32_t NameCount(const std::string& name) {
  ThreadSnapshot snapshot;
  EXPECT_EQ(ThreadRegistry::Snapshot(&snapshot), kStatusSuccess);
  auto it = snapshot.nameCounts.find(name);
  // A name that never started has no entry, which counts as 0.
  return it == snapshot.nameCounts.end() ? 0 : it->second;
}

TEST(ThreadTest, PriorityOutsideTheScaleBecomesNormal) {
  struct Case {
    uint32_t given;
    // The value is unsigned, so 0 falls below the scale and 0xFFFFFFFF above it; both end at 3.
    uint32_t kept;
  } cases[] = {{0, 3}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 3}, {9, 3}, {0xFFFFFFFF, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Thread thread("PriorityCase", c.given);
    EXPECT_EQ(thread.GetPriority(), c.kept);
    EXPECT_EQ(thread.GetState(), ThreadState::kCreated);
    EXPECT_EQ(thread.GetId(), 0u);
    EXPECT_FALSE(thread.IsStarted());
  }
}

// A thread's nice value as its own routine reads it.
int NiceOfAThreadAt(uint32_t priority) {
  // Lies outside the nice range of -20 to 19, so a routine that never stored its value cannot pass
  // for a real reading.
  std::atomic<int> seen{-100};
  Thread thread("NiceCase", priority);
  EXPECT_EQ(thread.Start(
                [](void* context) -> uint32_t {
                  errno = 0;
                  const int value =
                      ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
                  static_cast<std::atomic<int>*>(context)->store(value);
                  return 0;
                },
                &seen),
            kStatusSuccess);
  EXPECT_EQ(thread.Join(), kStatusSuccess);
  return seen.load();
}

// The priorities are steps over the process's own niceness: a service an
// administrator started at a lower priority keeps its threads below it.
TEST(ThreadTest, PrioritiesAreStepsOverTheProcesssOwnNiceness) {
  // -1 is a valid nice value as well as the error result, so only errno, cleared first, tells them
  // apart.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  ASSERT_EQ(errno, 0);
  // Priorities 4 and 5 are left out: they lower the nice value, which needs a privilege, and
  // without it the thread runs on unchanged.
  struct Case {
    uint32_t priority;
    int step;
  } cases[] = {{1, 10}, {2, 5}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    // The cap mirrors the clamp in the code under test. With an own value of 5 the three cases
    // give 15, 10 and 5; with 15 they give 19, 19 and 15.
    EXPECT_EQ(NiceOfAThreadAt(c.priority), std::min(own + c.step, 19));
  }
}

// The same program started five steps nicer than this one.
TEST(ThreadTest, AProgramStartedNicerKeepsItsNicenessInItsThreads) {
  // readlink adds no terminator; the zeroed array and the length of one less than its size provide
  // it.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // A new process is needed because the base niceness is read once while the program loads. The
  // filter picks only the test above, so the child does not start a child of its own.
  const std::string command =
      std::string("nice -n 5 '") + self +
      "' --gtest_filter=ThreadTest.PrioritiesAreStepsOverTheProcesssOwnNiceness"
      " 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buffer[4096];
  // The output is read to its end before pclose, so the child cannot block on a full pipe while
  // this process waits for it.
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof(buffer), child)) > 0) output.append(buffer, read);
  EXPECT_EQ(::pclose(child), 0) << output;
  // Exit code 0 alone is not enough: a filter that matches nothing also succeeds, but reports 0
  // tests.
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST(ThreadTest, StartArgumentAndStateErrors) {
  Gate gate;
  Thread thread("StartErrors");
  EXPECT_EQ(thread.Start(nullptr, &gate), kStatusInvalidParameter);
  EXPECT_EQ(thread.GetState(), ThreadState::kCreated);

  ASSERT_EQ(thread.Start(&Gate::Routine, &gate), kStatusSuccess);
  // Until the release below only EXPECT is used: an early return would destroy the Thread with the
  // gate closed, and its destructor would wait forever.
  EXPECT_EQ(thread.GetState(), ThreadState::kRunning);
  EXPECT_NE(thread.GetId(), 0u);  // known as soon as Start returns
  EXPECT_TRUE(thread.IsStarted());
  // A null routine is refused before the state is looked at.
  EXPECT_EQ(thread.Start(nullptr, &gate), kStatusInvalidParameter);
  // A second start creates no thread.
  EXPECT_EQ(thread.Start(&Gate::Routine, &gate), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(thread.Rearm(), kStatusInvalidOrUnpermittedStateEncountered);
  gate.release = true;
  ASSERT_EQ(thread.Join(), kStatusSuccess);
  // Read after the join, so a run begun by the refused second start would show here as 2.
  EXPECT_EQ(gate.runs.load(), 1u);
}

TEST(ThreadTest, ExitCodeJoinAndRegistry) {
  const std::string name = "ExitCodeSeven";
  const uint32_t count_before = NameCount(name);
  // Raising the priority may be refused for lack of privilege; the thread still runs, so the test
  // holds either way.
  Thread thread(name, kThreadPriorityAboveNormal);
  ASSERT_EQ(thread.Start(&ReturnSeven, nullptr), kStatusSuccess);
  while (thread.GetState() != ThreadState::kFinished) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(thread.IsStarted());
  // Finished but not joined: still listed, with its end recorded.
  auto finished = FindInSnapshot(thread.GetId());
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->state, 3u);
  // The end tick is written under the same lock hold as the Finished state, so seeing one implies
  // the other.
  EXPECT_NE(finished->statistics.endTick, 0u);

  uint64_t exit_code = 0;
  ASSERT_EQ(thread.Join(&exit_code), kStatusSuccess);
  EXPECT_EQ(exit_code, 7u);
  EXPECT_EQ(thread.GetState(), ThreadState::kJoined);
  EXPECT_FALSE(thread.IsStarted());
  // Join leaves the id in the object, so the lookup still uses the id the thread ran under.
  EXPECT_EQ(FindInSnapshot(thread.GetId()), nullptr);
  EXPECT_EQ(NameCount(name), count_before + 1);
}

TEST(ThreadTest, JoinOfAThreadThatIsNotStarted) {
  tktest::LogCapture capture;
  Thread never("NeverStarted");
  EXPECT_EQ(never.Join(), kStatusInvalidOrUnpermittedStateEncountered);
  // The registry removal is still tried, and finds nothing.
  EXPECT_EQ(capture.Count(kLogTrace, "Cleanup status (Not found)"), 1u);

  Thread joined("JoinedTwice");
  ASSERT_EQ(joined.Start(&ReturnSeven, nullptr), kStatusSuccess);
  ASSERT_EQ(joined.Join(), kStatusSuccess);
  // A marker value: a refused Join must leave the caller's variable untouched.
  uint64_t exit_code = 99;
  EXPECT_EQ(joined.Join(&exit_code), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(exit_code, 99u);
}

TEST(ThreadTest, JoinFromTheThreadItselfIsRefused) {
  struct Context {
    Thread* thread;
    std::atomic<bool> ready{false};
    // 1 means no answer yet; the test polls until the routine has stored what its own Join
    // returned.
    std::atomic<int> status{1};
  } context;
  Thread thread("SelfJoin");
  context.thread = &thread;
  ASSERT_EQ(thread.Start(
                [](void* raw) -> uint32_t {
                  auto* ctx = static_cast<Context*>(raw);
                  while (!ctx->ready) std::this_thread::sleep_for(1ms);
                  ctx->status = ctx->thread->Join();
                  return 0;
                },
                &context),
            kStatusSuccess);
  context.ready = true;
  while (context.status == 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(context.status.load(), kStatusInvalidOrUnpermittedStateEncountered);
  // The refused call changed neither state nor handle, so this join works. It did remove the
  // registry entry, so the removal tried here finds nothing, which does not affect the result.
  EXPECT_EQ(thread.Join(), kStatusSuccess);
}

TEST(ThreadTest, ConcurrentJoinersWaitOnceAndTheOthersFindItJoined) {
  Gate gate;
  gate.exit_code = 3;
  Thread thread("TwoJoiners");
  ASSERT_EQ(thread.Start(&Gate::Routine, &gate), kStatusSuccess);
  gate.WaitEntered();
  auto first = std::async(std::launch::async, [&] { return thread.Join(); });
  auto second = std::async(std::launch::async, [&] { return thread.Join(); });
  // Gives both joiners time to meet on the join mutex. The outcome does not depend on it: a late
  // joiner finds the state Joined at its first check.
  std::this_thread::sleep_for(2ms);
  gate.release = true;
  const NimboStatus a = first.get();
  const NimboStatus b = second.get();
  EXPECT_EQ((a == kStatusSuccess) + (b == kStatusSuccess), 1);
  EXPECT_EQ((a == kStatusInvalidOrUnpermittedStateEncountered) +
                (b == kStatusInvalidOrUnpermittedStateEncountered),
            1);
  EXPECT_EQ(thread.GetState(), ThreadState::kJoined);
}

TEST(ThreadTest, RearmAllowsASecondRunAndCountsTheName) {
  const std::string name = "RearmedTwice";
  const uint32_t count_before = NameCount(name);
  Thread thread(name);
  EXPECT_EQ(thread.Rearm(), kStatusSuccess);  // Created: no change
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(thread.Start(&ReturnSeven, nullptr), kStatusSuccess);
    uint64_t exit_code = 0;
    ASSERT_EQ(thread.Join(&exit_code), kStatusSuccess);
    EXPECT_EQ(exit_code, 7u);
    // Joined is not Created: without Rearm the object cannot start again.
    EXPECT_EQ(thread.Start(&ReturnSeven, nullptr), kStatusInvalidOrUnpermittedStateEncountered);
    ASSERT_EQ(thread.Rearm(), kStatusSuccess);
    EXPECT_EQ(thread.GetState(), ThreadState::kCreated);
  }
  // The count goes up when a routine is about to begin, and each Join waited for its end, so both
  // runs are in by now.
  EXPECT_EQ(NameCount(name), count_before + 2);

  // Two objects of one name count twice too.
  Thread other(name);
  ASSERT_EQ(other.Start(&ReturnSeven, nullptr), kStatusSuccess);
  ASSERT_EQ(other.Join(), kStatusSuccess);
  EXPECT_EQ(NameCount(name), count_before + 3);
}

TEST(ThreadTest, DestroyingARunningThreadWarnsAndWaitsForIt) {
  tktest::LogCapture capture(kLogWarning);
  Gate gate;
  auto thread = std::make_unique<Thread>("DestroyedRunning");
  ASSERT_EQ(thread->Start(&Gate::Routine, &gate), kStatusSuccess);
  // Taken now because the object is gone when the registry is searched for it.
  const uint32_t id = thread->GetId();
  gate.WaitEntered();
  auto destroyer = std::async(std::launch::async, [&] { thread.reset(); });
  // The destructor must still be waiting, since the gate is closed.
  EXPECT_EQ(destroyer.wait_for(20ms), std::future_status::timeout);
  gate.release = true;
  destroyer.get();
  EXPECT_EQ(
      capture.Count(kLogWarning, "Thread DestroyedRunning destroyed while unjoined, auto-joining"),
      1u);
  // The registry holds plain pointers, so an entry left behind would make the next snapshot read a
  // destroyed Thread.
  EXPECT_EQ(FindInSnapshot(id), nullptr);

  // A thread never started is not waited for and not reported.
  capture.Clear();
  { Thread idle("NeverRun"); }
  EXPECT_EQ(capture.Count(kLogWarning, "destroyed while unjoined"), 0u);
}

TEST(ThreadTest, SnapshotOfARunningThread) {
  winemu::ScopedManualClock clock;
  Gate gate;
  const std::string name = "PerformanceMonitorWorkerThread";  // longer than Linux keeps
  Thread thread(name, kThreadPriorityNormal);
  timespec started_expected{};
  ASSERT_EQ(PlatformTime::GetCurrentTimespec(&started_expected), kStatusSuccess);
  const uint64_t tick_expected = winemu::GetTickCount64();
  ASSERT_EQ(thread.Start(&Gate::Routine, &gate), kStatusSuccess);
  // Registration, the OS name and the start times are all set before the routine is entered, so
  // from here on they can be checked.
  gate.WaitEntered();

  auto info = FindInSnapshot(thread.GetId());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->name, name);  // the registry keeps the whole name
  EXPECT_EQ(info->state, 2u);
  EXPECT_EQ(info->priority, 3u);
  EXPECT_EQ(info->statistics.started.tv_sec, started_expected.tv_sec);
  EXPECT_EQ(info->statistics.startTick, tick_expected);
  EXPECT_EQ(info->statistics.finished.tv_sec, 0);
  EXPECT_EQ(info->statistics.finished.tv_nsec, 0);
  EXPECT_EQ(info->statistics.endTick, 0u);

  // The operating system has the name cut to its limit.
  char os_name[32] = {};
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/self/task/%u/comm", thread.GetId());
  FILE* comm = std::fopen(path, "r");
  ASSERT_NE(comm, nullptr);
  ASSERT_NE(std::fgets(os_name, sizeof(os_name), comm), nullptr);
  std::fclose(comm);
  // The comm file ends in a newline, which fgets keeps. The 30-character name is cut to
  // "PerformanceMoni".
  EXPECT_EQ(std::string(os_name), name.substr(0, 15) + "\n");

  // The routine is still blocked, so its end is stamped after this step: 6000 ms later in ticks,
  // exactly 6 more in whole seconds.
  clock->Advance(6000);
  gate.release = true;
  ASSERT_EQ(thread.Join(), kStatusSuccess);
  const ThreadStatistics stats = thread.GetStatistics();
  EXPECT_EQ(stats.endTick, tick_expected + 6000);
  EXPECT_EQ(stats.finished.tv_sec, started_expected.tv_sec + 6);
}

TEST(ThreadTest, SnapshotIsInIdOrderAndReadsCpuTimes) {
  struct Spinner {
    std::atomic<bool> busy_done{false};
    std::atomic<bool> release{false};
    static uint32_t Routine(void* context) {
      auto* self = static_cast<Spinner*>(context);
      // Use CPU until the system has counted at least one tick of it.
      timespec cpu{};
      // Bounds the loop, should the thread's CPU clock not advance.
      int rounds = 0;
      do {
        // Volatile keeps the compiler from dropping the loop, which would use no CPU time.
        volatile uint64_t sink = 0;
        for (int i = 0; i < 1000000; ++i) sink = sink + static_cast<uint64_t>(i);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
      } while (cpu.tv_sec == 0 && cpu.tv_nsec < 30000000 && ++rounds < 100000);
      // The thread then stays alive, because its /proc entry, the source of the CPU times,
      // disappears when it ends.
      self->busy_done = true;
      while (!self->release) std::this_thread::sleep_for(1ms);
      return 0;
    }
  };
  Spinner spinner;
  Gate gate;
  Thread busy("CpuSpinner");
  Thread idle("CpuIdle");
  ASSERT_EQ(busy.Start(&Spinner::Routine, &spinner), kStatusSuccess);
  ASSERT_EQ(idle.Start(&Gate::Routine, &gate), kStatusSuccess);
  while (!spinner.busy_done) std::this_thread::sleep_for(1ms);
  gate.WaitEntered();

  ThreadSnapshot snapshot;
  snapshot.nameCounts["stale"] = 1;  // emptied by the call
  ASSERT_EQ(ThreadRegistry::Snapshot(&snapshot), kStatusSuccess);
  EXPECT_EQ(snapshot.nameCounts.count("stale"), 0u);
  // The two threads held here guarantee at least one pair to compare.
  for (size_t i = 1; i < snapshot.threads.size(); ++i) {
    EXPECT_LT(snapshot.threads[i - 1]->id, snapshot.threads[i]->id);
  }
  std::shared_ptr<ThreadInfo> busy_info;
  for (const auto& info : snapshot.threads) {
    if (info->id == busy.GetId()) busy_info = info;
  }
  ASSERT_NE(busy_info, nullptr);
  const auto& stats = busy_info->statistics;
  // User and kernel time are added because the ticks may fall in either. At 100 ticks per second,
  // 3 ticks become 300000 units of 100 ns, or 30000000 ns.
  EXPECT_GT(stats.userTime.tv_sec * 1000000000LL + stats.userTime.tv_nsec +
                stats.kernelTime.tv_sec * 1000000000LL + stats.kernelTime.tv_nsec,
            0);
  EXPECT_LT(stats.userTime.tv_nsec, 1000000000L);

  spinner.release = true;
  gate.release = true;
  ASSERT_EQ(busy.Join(), kStatusSuccess);
  ASSERT_EQ(idle.Join(), kStatusSuccess);
  EXPECT_EQ(ThreadRegistry::Snapshot(nullptr), kStatusInvalidParameter);
}

TEST(ThreadTest, ThreadIsALockThatCallersCanTake) {
  Thread thread("Lockable");
  Mutex::ILock& lock = thread;
  lock.Lock();
  // Tried from another thread because the lock is re-entrant: its holder would get it again.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return thread.TryLock(); }).get());
  lock.Unlock();
  EXPECT_TRUE(std::async(std::launch::async, [&] {
                const bool taken = thread.TryLock();
                // Released by the thread that took it, as an owned lock requires.
                if (taken) thread.Unlock();
                return taken;
              }).get());
}

}  // namespace
