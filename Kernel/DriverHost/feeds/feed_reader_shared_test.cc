// The shared feed loop: one thread for several feeds, each handed its own
// wakes in order; a feed whose source stays readable (or whose handler is
// slow) costs the others one call of its handler per round and never their
// turn; a feed stopped from another thread while its handler runs, or from
// within its handler, is never called again and the others go on; the
// thread ends with its last feed; a source epoll cannot wait on gets a
// reader of its own; on a reader with other sources a feed's ready sources
// come in one wake, and its coalescing wait costs the reader no wake.
#include "Kernel/DriverHost/feeds/feed_reader_shared.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "testing/held_gate.h"
#include "testing/wait_for.h"
#include "winemu/base/fd_reader.h"

namespace driverhost {
namespace {

struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Put(char byte) const { ASSERT_EQ(write(fds[1], &byte, 1), 1); }
  void Put(const std::vector<char>& bytes) const {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

// A feed that reads one byte per wake and notes it.
struct ByteFeed {
  FeedReader::Loop Loop(SharedFeedLoop* shared, std::vector<char>* log, std::mutex* log_lock,
                        char tag) {
    FeedReader::Loop loop;
    loop.share = true;
    loop.shared_loop = shared;
    loop.sources = [this] { return std::vector<pollfd>{{source.fds[0], POLLIN, 0}}; };
    loop.handle = [this, log, log_lock, tag](const pollfd* sources) {
      char byte = 0;
      if ((sources[0].revents & POLLIN) != 0 && read(source.fds[0], &byte, 1) == 1) {
        std::lock_guard guard(lock);
        bytes.push_back(byte);
      }
      if (log != nullptr) {
        std::lock_guard guard(*log_lock);
        log->push_back(tag);
      }
      ++calls;
      return true;
    };
    return loop;
  }
  std::vector<char> taken() {
    std::lock_guard guard(lock);
    return bytes;
  }
  Pipe source;
  std::mutex lock;
  std::vector<char> bytes;
  std::atomic<int> calls{0};
};

std::string ThreadName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(SharedFeedLoop, EachFeedKeepsItsOrderAndABusyFeedNeverTakesAnothersTurn) {
  SharedFeedLoop shared("TestFeeds");
  std::mutex log_lock;
  std::vector<char> log;
  // The busy feed never reads its source: it is ready in every round.
  Pipe busy_source;
  std::atomic<int> busy_calls{0};
  FeedReader busy;
  FeedReader::Loop busy_loop;
  busy_loop.share = true;
  busy_loop.shared_loop = &shared;
  busy_loop.sources = [&] { return std::vector<pollfd>{{busy_source.fds[0], POLLIN, 0}}; };
  busy_loop.handle = [&](const pollfd* sources) {
    EXPECT_NE(sources[0].revents & POLLIN, 0);
    std::lock_guard guard(log_lock);
    log.push_back('A');
    ++busy_calls;
    return true;
  };
  ByteFeed other;
  FeedReader reader;
  std::string error;
  ASSERT_TRUE(busy.Start(std::move(busy_loop), &error)) << error;
  ASSERT_TRUE(reader.Start(other.Loop(&shared, &log, &log_lock, 'B'), &error)) << error;
  EXPECT_TRUE(busy.shared());
  EXPECT_TRUE(reader.shared());
  EXPECT_EQ(shared.feeds(), 2);
  busy_source.Put('x');
  ASSERT_TRUE(tktest::WaitFor([&] { return busy_calls > 0; }));
  // Both feeds' handlers run on the one thread.
  const pid_t tid = shared.thread_id();
  ASSERT_NE(tid, 0);
  EXPECT_EQ(ThreadName(tid), "TestFeeds");
  constexpr int kBytes = 64;
  // One write: from the other feed's first wake to its last it always has a
  // byte waiting, however the writer and the loop's thread are scheduled.
  std::vector<char> sent(kBytes);
  for (int i = 0; i < kBytes; ++i) sent[i] = static_cast<char>(i);
  other.source.Put(sent);
  ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == kBytes; }))
      << "the busy feed kept the other from its wakes";
  const std::vector<char> bytes = other.taken();
  for (int i = 0; i < kBytes; ++i) ASSERT_EQ(bytes[i], static_cast<char>(i)) << "at " << i;
  // Up to the other feed's last wake no round called the busy one twice
  // while the other had a byte waiting.
  std::lock_guard guard(log_lock);
  size_t first_b = 0;
  while (first_b < log.size() && log[first_b] != 'B') ++first_b;
  size_t last_b = log.size();
  while (last_b > 0 && log[last_b - 1] != 'B') --last_b;
  for (size_t i = first_b + 1; i < last_b; ++i) {
    ASSERT_FALSE(log[i] == 'A' && log[i - 1] == 'A') << "two busy wakes in a row at " << i;
  }
}

// A coalescing feed whose wake left notices queued (a bounded read) asks
// for no interval: it is served again at once, yet after the other feed
// that is ready, and takes its interval again once it has read all.
TEST(SharedFeedLoop, AFeedThatLeftNoticesQueuedIsServedAgainAfterTheOthersTurn) {
  SharedFeedLoop shared("TestFeeds");
  std::mutex log_lock;
  std::vector<char> log;
  ByteFeed bounded;  // reads one byte a wake
  FeedReader::Loop bounded_loop = bounded.Loop(&shared, &log, &log_lock, 'A');
  bounded_loop.coalesce_ms = 60 * 1000;  // longer than the test
  bounded_loop.coalesce = [&] {
    int queued = 0;
    (void)ioctl(bounded.source.fds[0], FIONREAD, &queued);
    return queued > 0 ? 0 : 60 * 1000;
  };
  ByteFeed other;
  constexpr int kBytes = 32;
  std::vector<char> sent(kBytes, 'x');
  bounded.source.Put(sent);
  other.source.Put(sent);
  FeedReader first, second;
  std::string error;
  ASSERT_TRUE(first.Start(std::move(bounded_loop), &error)) << error;
  ASSERT_TRUE(second.Start(other.Loop(&shared, &log, &log_lock, 'B'), &error)) << error;
  ASSERT_TRUE(tktest::WaitFor([&] {
    return bounded.taken().size() == kBytes && other.taken().size() == kBytes;
  })) << "a feed that left notices queued waited out its interval";
  {
    // Each feed had a byte waiting until its last wake: while both had,
    // no wake of the bounded feed followed another.
    std::lock_guard guard(log_lock);
    size_t last_b = log.size();
    while (last_b > 0 && log[last_b - 1] != 'B') --last_b;
    size_t first_b = 0;
    while (first_b < log.size() && log[first_b] != 'B') ++first_b;
    for (size_t i = first_b + 1; i < last_b; ++i) {
      ASSERT_FALSE(log[i] == 'A' && log[i - 1] == 'A') << "two bounded wakes in a row at " << i;
    }
  }
  // All read, it waits its interval: a new notice is not taken meanwhile,
  // while the other feed goes on.
  const int calls = bounded.calls;
  bounded.source.Put('y');
  other.source.Put('z');
  ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == kBytes + 1; }));
  EXPECT_EQ(bounded.calls, calls);
  EXPECT_EQ(bounded.taken().size(), static_cast<size_t>(kBytes));
}

TEST(SharedFeedLoop, AFeedStoppedDuringItsHandlerIsNeverCalledAgainAndTheOthersGoOn) {
  SharedFeedLoop shared("TestFeeds");
  tktest::HeldGate gate;
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> returned_before_handler_left{false};
  std::atomic<int> held_calls{0};
  Pipe held_source;
  FeedReader held;
  FeedReader::Loop held_loop;
  held_loop.share = true;
  held_loop.shared_loop = &shared;
  held_loop.sources = [&] { return std::vector<pollfd>{{held_source.fds[0], POLLIN, 0}}; };
  held_loop.handle = [&](const pollfd*) {
    char byte;
    (void)!read(held_source.fds[0], &byte, 1);
    if (++held_calls == 1) gate.Pass();
    if (stop_returned) returned_before_handler_left = true;
    return true;
  };
  ByteFeed other;
  FeedReader reader;
  std::string error;
  ASSERT_TRUE(held.Start(std::move(held_loop), &error)) << error;
  ASSERT_TRUE(reader.Start(other.Loop(&shared, nullptr, nullptr, 'B'), &error)) << error;
  held_source.Put('x');
  ASSERT_TRUE(tktest::WaitFor([&] { return gate.Entered(); }));
  std::thread stopper([&] {
    held.Stop();
    stop_returned = true;
  });
  // The stop is queued behind the running handler; the gate then opens.
  ASSERT_TRUE(tktest::WaitFor([&] { return shared.queued() == 1; }));
  EXPECT_EQ(shared.feeds(), 2);
  gate.Open();
  stopper.join();
  EXPECT_FALSE(returned_before_handler_left) << "the stop returned while its handler ran";
  // Its source is readable again, and then the other's: the round that
  // takes the other's byte would have called the stopped feed first.
  held_source.Put('y');
  other.source.Put('1');
  ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == 1; }));
  other.source.Put('2');
  ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == 2; }));
  EXPECT_EQ(held_calls, 1);
  EXPECT_EQ(shared.feeds(), 1);
  // Closing its descriptors once it has stopped is safe.
  close(held_source.fds[0]);
  held_source.fds[0] = -1;
  other.source.Put('3');
  ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == 3; }));
}

TEST(SharedFeedLoop, AFeedThatStopsItselfOrSaysNoEndsAloneAndTheThreadEndsWithTheLast) {
  SharedFeedLoop shared("TestFeeds");
  std::string error;
  // One stops its own reader from within its handler; one says no.
  Pipe self_source, no_source;
  std::atomic<int> self_calls{0}, no_calls{0};
  FeedReader self, refuser;
  FeedReader::Loop self_loop;
  self_loop.share = true;
  self_loop.shared_loop = &shared;
  self_loop.sources = [&] { return std::vector<pollfd>{{self_source.fds[0], POLLIN, 0}}; };
  self_loop.handle = [&](const pollfd*) {
    ++self_calls;
    self.Stop();  // its source stays readable
    return true;
  };
  FeedReader::Loop no_loop = self_loop;
  no_loop.sources = [&] { return std::vector<pollfd>{{no_source.fds[0], POLLIN, 0}}; };
  no_loop.handle = [&](const pollfd*) {
    ++no_calls;
    return false;  // its source stays readable
  };
  ByteFeed other;
  FeedReader reader;
  ASSERT_TRUE(self.Start(std::move(self_loop), &error)) << error;
  ASSERT_TRUE(refuser.Start(std::move(no_loop), &error)) << error;
  ASSERT_TRUE(reader.Start(other.Loop(&shared, nullptr, nullptr, 'B'), &error)) << error;
  self_source.Put('x');
  no_source.Put('x');
  ASSERT_TRUE(tktest::WaitFor([&] { return self_calls == 1 && no_calls == 1; }));
  for (char c : {'1', '2', '3'}) {
    other.source.Put(c);
    ASSERT_TRUE(tktest::WaitFor([&] { return other.taken().size() == size_t(c - '0'); }));
  }
  EXPECT_EQ(self_calls, 1);
  EXPECT_EQ(no_calls, 1);
  EXPECT_EQ(shared.feeds(), 2) << "the one that said no is removed only by its stop";
  refuser.Stop();
  reader.Stop();
  self.Stop();  // a second stop is harmless
  EXPECT_EQ(shared.feeds(), 0);
  ASSERT_TRUE(tktest::WaitFor([&] { return shared.thread_id() == 0; }))
      << "the thread outlived its last feed";
  // A feed added later starts it again.
  ByteFeed again;
  FeedReader later;
  ASSERT_TRUE(later.Start(again.Loop(&shared, nullptr, nullptr, 'C'), &error)) << error;
  again.source.Put('z');
  ASSERT_TRUE(tktest::WaitFor([&] { return again.taken().size() == 1; }));
  EXPECT_NE(shared.thread_id(), 0);
}

TEST(SharedFeedLoop, TimeOutsCoalescingAndOpenAreEachFeedsOwn) {
  SharedFeedLoop shared("TestFeeds");
  std::string error;
  // A feed with a short time-out gets wakes with no revents; one without
  // a time-out gets none.
  Pipe timed_source, quiet_source;
  std::atomic<int> idle_wakes{0}, quiet_calls{0};
  std::atomic<bool> opened_on_loop{false};
  FeedReader timed, quiet;
  FeedReader::Loop timed_loop;
  timed_loop.share = true;
  timed_loop.shared_loop = &shared;
  timed_loop.open = [&](std::string*) {
    opened_on_loop = gettid() == shared.thread_id();
    return true;
  };
  timed_loop.sources = [&] { return std::vector<pollfd>{{timed_source.fds[0], POLLIN, 0}}; };
  timed_loop.handle = [&](const pollfd* sources) {
    if (sources[0].revents == 0) ++idle_wakes;
    return true;
  };
  timed_loop.timeout_ms = 1;
  FeedReader::Loop quiet_loop;
  quiet_loop.share = true;
  quiet_loop.shared_loop = &shared;
  quiet_loop.sources = [&] { return std::vector<pollfd>{{quiet_source.fds[0], POLLIN, 0}}; };
  quiet_loop.handle = [&](const pollfd*) {
    ++quiet_calls;
    return true;
  };
  ASSERT_TRUE(quiet.Start(std::move(quiet_loop), &error)) << error;
  ASSERT_TRUE(timed.Start(std::move(timed_loop), &error)) << error;
  EXPECT_TRUE(opened_on_loop) << "open ran off the loop's thread";
  ASSERT_TRUE(tktest::WaitFor([&] { return idle_wakes >= 5; }));
  EXPECT_EQ(quiet_calls, 0) << "another feed's time-out woke a feed without one";
  // A coalescing feed whose source stays readable is not called again
  // before its interval ends, while the others go on.
  Pipe batch_source;
  std::atomic<int> batch_calls{0};
  FeedReader batch;
  FeedReader::Loop batch_loop;
  batch_loop.share = true;
  batch_loop.shared_loop = &shared;
  batch_loop.sources = [&] { return std::vector<pollfd>{{batch_source.fds[0], POLLIN, 0}}; };
  batch_loop.handle = [&](const pollfd* sources) {
    if (sources[0].revents != 0) ++batch_calls;
    return true;
  };
  batch_loop.coalesce_ms = 60 * 1000;  // longer than the test
  ASSERT_TRUE(batch.Start(std::move(batch_loop), &error)) << error;
  batch_source.Put('x');
  ASSERT_TRUE(tktest::WaitFor([&] { return batch_calls == 1; }));
  const int idle_before = idle_wakes;
  ASSERT_TRUE(tktest::WaitFor([&] { return idle_wakes >= idle_before + 20; }));
  EXPECT_EQ(batch_calls, 1) << "a coalescing feed was woken within its interval";
  // A failed open fails the start with its reason; the loop goes on.
  FeedReader broken;
  FeedReader::Loop broken_loop;
  broken_loop.share = true;
  broken_loop.shared_loop = &shared;
  broken_loop.open = [](std::string* reason) {
    *reason = "no socket";
    return false;
  };
  broken_loop.handle = [](const pollfd*) { return true; };
  EXPECT_FALSE(broken.Start(std::move(broken_loop), &error));
  EXPECT_EQ(error, "no socket");
  EXPECT_EQ(shared.feeds(), 3);
}

// The loop over a reader that serves other descriptors too (the process's,
// with the registry's watch): a feed's sources that are ready together come
// in one call of its handler, on the reader's thread beside the other
// sources' callbacks; a feed in its coalescing wait whose source stays
// readable is not served at all meanwhile (the reader's runs count only the
// other source's).
TEST(SharedFeedLoop, OnAReaderOfOtherSourcesAFeedTakesItsReadySourcesInOneWake) {
  winemu::FdReader reader("TestReader");
  SharedFeedLoop shared(&reader);
  Pipe plain;
  std::atomic<int> plain_runs{0};
  std::atomic<pid_t> plain_tid{0};
  winemu::FdReader::SourceId plain_id = 0;
  ASSERT_TRUE(reader.Add(
      "plain", plain.fds[0], EPOLLIN, -1,
      [&](uint32_t) {
        char byte;
        (void)!read(plain.fds[0], &byte, 1);
        plain_tid = gettid();
        ++plain_runs;
        return -1;
      },
      &plain_id));
  Pipe first, second;
  first.Put('a');
  second.Put('b');
  std::mutex lock;
  std::vector<std::pair<short, short>> wakes;  // the two sources' revents per call
  std::atomic<pid_t> feed_tid{0};
  FeedReader feed;
  FeedReader::Loop loop;
  loop.share = true;
  loop.shared_loop = &shared;
  loop.sources = [&] {
    return std::vector<pollfd>{{first.fds[0], POLLIN, 0}, {second.fds[0], POLLIN, 0}};
  };
  loop.handle = [&](const pollfd* sources) {
    feed_tid = gettid();
    std::lock_guard guard(lock);
    wakes.emplace_back(sources[0].revents, sources[1].revents);
    return true;  // reads nothing: both stay readable
  };
  loop.coalesce_ms = 60 * 1000;  // longer than the test
  std::string error;
  ASSERT_TRUE(feed.Start(std::move(loop), &error)) << error;
  ASSERT_TRUE(feed.shared());
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::lock_guard guard(lock);
    return !wakes.empty();
  }));
  {
    std::lock_guard guard(lock);
    EXPECT_NE(wakes[0].first & POLLIN, 0) << "the first source missed the feed's wake";
    EXPECT_NE(wakes[0].second & POLLIN, 0) << "the second source came in a wake of its own";
  }
  // In its coalescing wait: the reader runs for the other source alone
  // (after the feed's two: its open and its wake).
  const uint64_t runs_before = 2;
  constexpr int kPlainWakes = 20;
  for (int i = 1; i <= kPlainWakes; ++i) {
    plain.Put('x');
    ASSERT_TRUE(tktest::WaitFor([&] { return plain_runs == i; }));
  }
  ASSERT_TRUE(
      tktest::WaitFor([&] { return reader.RunsForTesting() >= runs_before + kPlainWakes; }));
  EXPECT_EQ(reader.RunsForTesting(), runs_before + kPlainWakes)
      << "the waiting feed's readable sources woke the reader";
  EXPECT_EQ(feed_tid.load(), plain_tid.load())
      << "the feed and the other source are on two threads";
  EXPECT_EQ(feed_tid.load(), shared.thread_id());
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(wakes.size(), 1u);
  }
  feed.Stop();
  reader.Remove(plain_id);
  ASSERT_TRUE(tktest::WaitFor([&] { return shared.thread_id() == 0; }));
}

TEST(SharedFeedLoop, ARegularFileSourceGetsAReaderOfItsOwn) {
  SharedFeedLoop shared("TestFeeds");
  char path[] = "/tmp/shared_feed_loop_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  std::atomic<int> calls{0};
  FeedReader reader;
  FeedReader::Loop loop;
  loop.share = true;
  loop.shared_loop = &shared;
  loop.sources = [&] { return std::vector<pollfd>{{file, POLLIN, 0}}; };
  loop.handle = [&](const pollfd* sources) {
    if (sources[0].revents != 0) ++calls;
    return calls < 3;
  };
  std::string error;
  ASSERT_TRUE(reader.Start(std::move(loop), &error)) << error;
  EXPECT_FALSE(reader.shared());
  EXPECT_EQ(shared.feeds(), 0);
  ASSERT_TRUE(tktest::WaitFor([&] { return calls == 3; })) << "a regular file is always readable";
  reader.Stop();
  close(file);
}

}  // namespace
}  // namespace driverhost
