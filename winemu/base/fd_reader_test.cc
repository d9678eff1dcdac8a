#include "winemu/base/fd_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/held_gate.h"
#include "testing/wait_for.h"

namespace winemu {
namespace {

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int in() const { return fds[0]; }
  void Put(uint32_t value) const { ASSERT_EQ(write(fds[1], &value, sizeof value), 4); }
  int fds[2] = {-1, -1};
};

// What a source's callback read, in the order it read it.
struct Seen {
  std::mutex lock;
  std::vector<uint32_t> values;
  size_t Size() {
    std::lock_guard<std::mutex> hold(lock);
    return values.size();
  }
  std::vector<uint32_t> Values() {
    std::lock_guard<std::mutex> hold(lock);
    return values;
  }
};

// Reads one value per call (the rest stays for the next call, as the wait
// is level-triggered).
FdReader::Callback ReadOne(int fd, Seen* seen) {
  return [fd, seen](uint32_t) {
    uint32_t value = 0;
    if (read(fd, &value, sizeof value) == sizeof value) {
      std::lock_guard<std::mutex> hold(seen->lock);
      seen->values.push_back(value);
    }
    return -1;
  };
}

TEST(FdReaderTest, SeveralSourcesEachKeepTheirOrderAndLoseNothing) {
  FdReader reader("FdReaderTest");
  constexpr int kSources = 4;
  constexpr uint32_t kValues = 300;
  Pipe pipes[kSources];
  Seen seen[kSources];
  FdReader::SourceId ids[kSources];
  for (int i = 0; i < kSources; ++i) {
    ASSERT_TRUE(
        reader.Add("pipe", pipes[i].in(), EPOLLIN, -1, ReadOne(pipes[i].in(), &seen[i]), &ids[i]));
  }
  // The writers interleave, so the reader sees several sources ready at once.
  std::vector<std::thread> writers;
  for (int i = 0; i < kSources; ++i) {
    writers.emplace_back([&, i] {
      for (uint32_t v = 0; v < kValues; ++v) pipes[i].Put(v);
    });
  }
  for (auto& writer : writers) writer.join();
  ASSERT_TRUE(tktest::WaitFor([&] {
    for (auto& one : seen) {
      if (one.Size() < kValues) return false;
    }
    return true;
  }));
  for (int i = 0; i < kSources; ++i) {
    const std::vector<uint32_t> values = seen[i].Values();
    ASSERT_EQ(values.size(), kValues) << "source " << i;
    for (uint32_t v = 0; v < kValues; ++v) ASSERT_EQ(values[v], v) << "source " << i;
  }
  for (auto id : ids) reader.Remove(id);
}

TEST(FdReaderTest, ASlowCallbackDelaysTheOthersWithoutLosingTheirData) {
  FdReader reader("FdReaderTest");
  Pipe slow_pipe, other_pipe;
  tktest::HeldGate gate;
  std::atomic<int> slow_runs{0};
  Seen other;
  FdReader::SourceId slow = 0, quick = 0;
  ASSERT_TRUE(reader.Add(
      "slow", slow_pipe.in(), EPOLLIN, -1,
      [&](uint32_t) {
        uint32_t value = 0;
        (void)!read(slow_pipe.in(), &value, sizeof value);
        if (slow_runs++ == 0) gate.Pass();
        return -1;
      },
      &slow));
  ASSERT_TRUE(
      reader.Add("other", other_pipe.in(), EPOLLIN, -1, ReadOne(other_pipe.in(), &other), &quick));
  slow_pipe.Put(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  for (uint32_t v = 0; v < 5; ++v) other_pipe.Put(v);
  // Held: nothing of the other source runs meanwhile, and removing a
  // source that is not running does not wait for the held one.
  Pipe idle_pipe;
  FdReader::SourceId idle = 0;
  ASSERT_TRUE(reader.Add(
      "idle", idle_pipe.in(), EPOLLIN, -1, [](uint32_t) { return -1; }, &idle));
  reader.Remove(idle);
  EXPECT_EQ(other.Size(), 0u);
  gate.Open();
  ASSERT_TRUE(tktest::WaitFor([&] { return other.Size() == 5; }));
  EXPECT_EQ(other.Values(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  slow_pipe.Put(2);
  ASSERT_TRUE(tktest::WaitFor([&] { return slow_runs.load() == 2; }));
  reader.Remove(slow);
  reader.Remove(quick);
}

TEST(FdReaderTest, RemoveWaitsForTheCallbackInProgressAndNothingRunsAfter) {
  FdReader reader("FdReaderTest");
  Pipe pipe;
  tktest::HeldGate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> removed{false};
  std::atomic<bool> ran_after_remove{false};
  FdReader::SourceId id = 0;
  // The callback leaves its data unread: the descriptor stays ready.
  ASSERT_TRUE(reader.Add(
      "held", pipe.in(), EPOLLIN, -1,
      [&](uint32_t) {
        if (removed.load()) ran_after_remove = true;
        if (runs++ == 0) gate.Pass();
        return -1;
      },
      &id));
  pipe.Put(7);
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  std::atomic<bool> remove_returned{false};
  std::thread remover([&] {
    reader.Remove(id);
    removed = true;
    remove_returned = true;
  });
  // Remove is held while the callback runs (it returns only after the
  // callback did): open the gate once Remove has dropped the source.
  ASSERT_TRUE(tktest::WaitFor([&] { return reader.SourcesForTesting() == 0; }));
  EXPECT_FALSE(remove_returned.load());
  gate.Open();
  remover.join();
  EXPECT_EQ(runs.load(), 1) << "a removed source is not served again though still ready";
  EXPECT_FALSE(ran_after_remove.load());
  ASSERT_TRUE(tktest::WaitFor([&] { return !reader.ThreadRunningForTesting(); }))
      << "the thread ends with the last source";
}

// Removing the last source from another thread ends and joins the reader's
// thread before Remove returns: no ended thread is left unjoined until a
// next Add (a process that exits then leaks it).
TEST(FdReaderTest, RemovingTheLastSourceJoinsTheThreadBeforeItReturns) {
  FdReader reader("FdReaderTest");
  for (int round = 0; round < 20; ++round) {
    Pipe pipe;
    Seen seen;
    FdReader::SourceId id = 0;
    ASSERT_TRUE(reader.Add("one", pipe.in(), EPOLLIN, -1, ReadOne(pipe.in(), &seen), &id));
    pipe.Put(1);
    ASSERT_TRUE(tktest::WaitFor([&] { return seen.Size() == 1; }));
    ASSERT_TRUE(reader.ThreadRunningForTesting());
    reader.Remove(id);
    EXPECT_FALSE(reader.ThreadRunningForTesting()) << "round " << round;
  }
}

TEST(FdReaderTest, ACallbackMayRemoveItsOwnAndAnotherSource) {
  FdReader reader("FdReaderTest");
  Pipe first_pipe, second_pipe;
  std::atomic<int> first_runs{0}, second_runs{0};
  FdReader::SourceId first = 0, second = 0;
  ASSERT_TRUE(reader.Add(
      "second", second_pipe.in(), EPOLLIN, -1,
      [&](uint32_t) {
        ++second_runs;
        return -1;
      },
      &second));
  ASSERT_TRUE(reader.Add(
      "first", first_pipe.in(), EPOLLIN, -1,
      [&](uint32_t) {
        ++first_runs;
        reader.Remove(second);
        reader.Remove(first);
        return -1;
      },
      &first));
  first_pipe.Put(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return reader.SourcesForTesting() == 0; }));
  second_pipe.Put(1);  // nobody reads it now
  ASSERT_TRUE(tktest::WaitFor([&] { return !reader.ThreadRunningForTesting(); }));
  EXPECT_EQ(first_runs.load(), 1);
  EXPECT_EQ(second_runs.load(), 0);
  // A source added later starts the thread afresh.
  Seen seen;
  FdReader::SourceId again = 0;
  ASSERT_TRUE(
      reader.Add("again", second_pipe.in(), EPOLLIN, -1, ReadOne(second_pipe.in(), &seen), &again));
  ASSERT_TRUE(tktest::WaitFor([&] { return seen.Size() == 1; }));
  reader.Remove(again);
}

TEST(FdReaderTest, TheReturnedTimeOutCallsTheSourceWithoutReadiness) {
  FdReader reader("FdReaderTest");
  Pipe pipe;
  std::atomic<int> timeouts{0};
  std::atomic<int> readies{0};
  FdReader::SourceId id = 0;
  // Three time-outs of no length, then none: a feed whose next due time came.
  ASSERT_TRUE(reader.Add(
      "timed", pipe.in(), EPOLLIN, 0,
      [&](uint32_t revents) {
        if (revents == 0) return ++timeouts < 3 ? 0 : -1;
        uint32_t value = 0;
        (void)!read(pipe.in(), &value, sizeof value);
        ++readies;
        return -1;
      },
      &id));
  ASSERT_TRUE(tktest::WaitFor([&] { return timeouts.load() == 3; }));
  pipe.Put(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return readies.load() == 1; }));
  EXPECT_EQ(timeouts.load(), 3) << "no time-out after one of -1";
  reader.Remove(id);
}

TEST(FdReaderTest, ARejectedSourceIsNotKeptAndStopEndsEverything) {
  FdReader reader("FdReaderTest");
  FdReader::SourceId id = 0;
  EXPECT_FALSE(reader.Add("empty", 0, EPOLLIN, -1, nullptr, &id));
  EXPECT_FALSE(reader.Add(
      "bad fd", -1, EPOLLIN, -1, [](uint32_t) { return -1; }, &id));
  EXPECT_EQ(reader.SourcesForTesting(), 0u);
  Pipe pipe;
  tktest::HeldGate gate;
  std::atomic<int> runs{0};
  ASSERT_TRUE(reader.Add(
      "held", pipe.in(), EPOLLIN, -1,
      [&](uint32_t) {
        ++runs;
        gate.Pass();
        return -1;
      },
      &id));
  pipe.Put(1);
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    reader.Stop();
    stopped = true;
  });
  ASSERT_TRUE(tktest::WaitFor([&] { return reader.SourcesForTesting() == 0; }));
  EXPECT_FALSE(stopped.load()) << "Stop waits for the callback in progress";
  gate.Open();
  stopper.join();
  EXPECT_FALSE(reader.ThreadRunningForTesting());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(reader.Add(
      "late", pipe.in(), EPOLLIN, -1, [](uint32_t) { return -1; }, &id));
}

TEST(FdReaderTest, AForkedChildServesItsOwnSources) {
  FdReader& reader = FdReader::Process();
  Pipe parent_pipe;
  Seen parent_seen;
  FdReader::SourceId parent_source = 0;
  ASSERT_TRUE(reader.Add("parent", parent_pipe.in(), EPOLLIN, -1,
                         ReadOne(parent_pipe.in(), &parent_seen), &parent_source));
  // The reader's thread has started and served a value before the fork: a
  // fork while a thread is still starting can leave the child a runtime
  // lock of the thread's start held for ever (the sanitizers' allocator
  // and thread registry take no fork handlers), whatever the reader does.
  parent_pipe.Put(8);
  ASSERT_TRUE(tktest::WaitFor([&] { return parent_seen.Size() == 1; }));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's source is not the child's: its id is unknown here.
    reader.Remove(parent_source);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) _exit(2);
    std::atomic<uint32_t> got{0};
    FdReader::SourceId id = 0;
    if (!reader.Add(
            "child", fds[0], EPOLLIN, -1,
            [&](uint32_t) {
              uint32_t value = 0;
              if (read(fds[0], &value, sizeof value) == sizeof value) got = value;
              return -1;
            },
            &id)) {
      _exit(3);
    }
    const uint32_t value = 42;
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(4);
    if (!tktest::WaitFor([&] { return got.load() == 42; })) _exit(5);
    reader.Remove(id);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's source still works after the child came and went.
  parent_pipe.Put(9);
  ASSERT_TRUE(tktest::WaitFor([&] { return parent_seen.Size() == 2; }));
  reader.Remove(parent_source);
}

}  // namespace
}  // namespace winemu
