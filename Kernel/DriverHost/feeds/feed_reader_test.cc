// The feeds' reader skeleton: a wake per readable source with its revents,
// time-outs as wakes with none, a handler that ends the reader, and a
// stop that returns only once the reader has ended, and several readers
// over one source, none of which holds the others back, started as the
// waiting ones are taken and ended when idle.
#include "Kernel/DriverHost/feeds/feed_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/wait_for.h"

namespace {

using driverhost::FeedReader;

// A pipe whose read end is the source.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST(FeedReader, HandsEachWakeToTheFeedUntilStopped) {
  Pipe source;
  std::mutex lock;
  std::condition_variable changed;
  int readable = 0, idle = 0;
  std::atomic<bool> opened_on_reader{false};
  const std::thread::id caller = std::this_thread::get_id();
  FeedReader reader;
  FeedReader::Loop loop;
  loop.open = [&](std::string*) {
    opened_on_reader = std::this_thread::get_id() != caller;
    return true;
  };
  loop.sources = [&] { return std::vector<pollfd>{{source.fds[0], POLLIN, 0}}; };
  loop.handle = [&](const pollfd* sources) {
    std::lock_guard guard(lock);
    if (sources[0].revents & POLLIN) {
      char byte;
      EXPECT_EQ(read(source.fds[0], &byte, 1), 1);
      ++readable;
    } else {
      ++idle;
    }
    changed.notify_all();
    return true;
  };
  loop.timeout_ms = 1;
  std::string error;
  ASSERT_TRUE(reader.Start(std::move(loop), &error)) << error;
  EXPECT_TRUE(opened_on_reader);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(write(source.fds[1], "x", 1), 1);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30),
                                 [&] { return readable == 3 && idle > 0; }));
  }
  reader.Stop();  // the reader has ended when it returns
  int after_stop;
  {
    std::lock_guard guard(lock);
    after_stop = readable;
  }
  ASSERT_EQ(write(source.fds[1], "x", 1), 1);
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(readable, after_stop) << "nothing reads after the stop";
  }
  reader.Stop();  // a second stop is harmless
}

TEST(FeedReader, AHandlerThatSaysNoEndsTheReaderAndAFailedOpenFailsTheStart) {
  Pipe source;
  std::atomic<int> wakes{0};
  FeedReader reader;
  FeedReader::Loop loop;
  loop.sources = [&] { return std::vector<pollfd>{{source.fds[0], POLLIN, 0}}; };
  loop.handle = [&](const pollfd*) {
    ++wakes;
    return false;
  };
  std::string error;
  ASSERT_TRUE(reader.Start(std::move(loop), &error)) << error;
  ASSERT_EQ(write(source.fds[1], "xy", 2), 2);
  reader.Stop();  // joins a reader that may have ended by itself already
  EXPECT_LE(wakes.load(), 1) << "no wake after the handler ended the reader";

  FeedReader refused;
  FeedReader::Loop failing;
  failing.open = [](std::string* why) {
    *why = "no source";
    return false;
  };
  failing.handle = [&](const pollfd*) {
    ADD_FAILURE() << "a reader whose open failed never polls";
    return false;
  };
  EXPECT_FALSE(refused.Start(std::move(failing), &error));
  EXPECT_EQ(error, "no source");
}

// A pipe of bytes for three readers, each wake taking one byte: a 'w'
// holds the reader that took it until `release`, as a verdict does.
struct HeldBytes {
  int fds[2] = {-1, -1};
  std::mutex lock;
  std::condition_variable changed;
  int read_bytes = 0;  // under lock
  int waiting = 0;     // readers a 'w' holds now, under lock
  bool release = false;

  HeldBytes() {
    if (pipe2(fds, O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~HeldBytes() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  FeedReader::Loop Loop() {
    FeedReader::Loop loop;
    loop.sources = [this] { return std::vector<pollfd>{{fds[0], POLLIN, 0}}; };
    loop.handle = [this](const pollfd* sources) {
      if ((sources[0].revents & POLLIN) == 0) return true;
      char byte;
      if (read(fds[0], &byte, 1) != 1) return true;  // another reader took it
      std::unique_lock guard(lock);
      ++read_bytes;
      changed.notify_all();
      if (byte == 'w') {
        ++waiting;
        changed.wait(guard, [this] { return release; });
        --waiting;
      }
      return true;
    };
    loop.readers = 3;
    return loop;
  }
};

TEST(FeedReader, SeveralReadersShareTheSourcesAndOneThatWaitsHoldsNoOtherBack) {
  HeldBytes bytes;
  ASSERT_GE(bytes.fds[0], 0);
  int(&fds)[2] = bytes.fds;
  std::mutex& lock = bytes.lock;
  std::condition_variable& changed = bytes.changed;
  int& read_bytes = bytes.read_bytes;
  int& waiting = bytes.waiting;
  bool& release = bytes.release;
  FeedReader reader;
  FeedReader::Loop loop = bytes.Loop();
  std::string error;
  ASSERT_TRUE(reader.Start(std::move(loop), &error)) << error;
  ASSERT_EQ(write(fds[1], "w", 1), 1);
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return waiting == 1; }));
  }
  ASSERT_EQ(write(fds[1], "xyz", 3), 3);
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return read_bytes == 4; }))
        << "the other readers read on while one waits";
    release = true;
  }
  changed.notify_all();
  reader.Stop();  // every reader has ended when it returns
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 1) << "no reader took the byte after the stop";
}

TEST(FeedReader, SeveralReadersGrowToTheBoundWhileEachWaitsAndShrinkToOneWhenIdle) {
  HeldBytes bytes;
  ASSERT_GE(bytes.fds[0], 0);
  int(&fds)[2] = bytes.fds;
  std::mutex& lock = bytes.lock;
  std::condition_variable& changed = bytes.changed;
  int& read_bytes = bytes.read_bytes;
  int& waiting = bytes.waiting;
  bool& release = bytes.release;
  FeedReader reader;
  FeedReader::Loop loop = bytes.Loop();
  loop.idle_ms = 20;
  std::string error;
  ASSERT_TRUE(reader.Start(std::move(loop), &error)) << error;
  EXPECT_EQ(reader.live_readers(), 1) << "one reader at the start";
  const auto held = [&](int count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return waiting == count; });
  };
  // Each held byte takes the reader that waited, which starts the next one.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(write(fds[1], "w", 1), 1);
    ASSERT_TRUE(held(i)) << "byte " << i << " is read while " << i - 1 << " wait";
  }
  EXPECT_EQ(reader.live_readers(), 3);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  {
    std::unique_lock guard(lock);
    EXPECT_EQ(read_bytes, 3) << "every reader of the bound waits: nobody reads on";
    release = true;
  }
  changed.notify_all();
  {
    std::unique_lock guard(lock);
    EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(30), [&] { return read_bytes == 4; }));
  }
  EXPECT_EQ(reader.peak_readers(), 3) << "never past the bound";
  EXPECT_TRUE(tktest::WaitFor([&] { return reader.live_readers() == 1; }))
      << "the readers past the first end when idle";
  {
    std::lock_guard guard(lock);
    release = false;
  }
  // A quiet reader grows again for the next waiting byte.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(write(fds[1], "w", 1), 1);
    ASSERT_TRUE(held(i)) << "byte " << i << " after the quiet time";
  }
  EXPECT_GE(reader.live_readers(), 2);
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  reader.Stop();
  EXPECT_EQ(reader.live_readers(), 0);
}

}  // namespace
