// SharedFeedLoop: one thread that waits, in one epoll set, on the sources of
// several feeds that each would otherwise keep a reader thread of their own
// (FeedReader::Loop::share), and hands each feed its wakes as its own
// reader would: the sources in their order with their revents, a wake with
// none when the feed's time-out passes, the feed's coalescing wait after a
// wake that found a source ready, and its end when the handler says no.
// Each round of the thread hands every feed that is due one wake, in the
// order the feeds were added, so a feed whose source stays readable (or
// whose handler is slow) delays the others by one call of its handler and
// never keeps them from theirs; a feed's own wakes keep their order.
// The process's loop ("HostFeeds") runs while it has a feed and ends with
// the last one, so a host without such feeds keeps no thread for it.
// Thread-safety: Add and Remove from any thread (and from within a handler,
// where a removal takes effect at once); the handlers run on the loop's
// thread, one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"

namespace driverhost {

class SharedFeedLoop {
 public:
  explicit SharedFeedLoop(std::string name);
  ~SharedFeedLoop();
  SharedFeedLoop(const SharedFeedLoop&) = delete;
  SharedFeedLoop& operator=(const SharedFeedLoop&) = delete;

  // The process's own, made at its first use and never destroyed.
  static SharedFeedLoop& Process();

  // Adds a feed whose loop (kept by address until its removal) has one
  // reader and no network namespace: runs its `open` on the loop's thread,
  // asks for its sources and waits on them. Returns the feed's id (> 0);
  // 0 with the reason when `open` failed or the sources cannot be waited
  // on; kNotShared when a source is of a kind epoll cannot wait on (a
  // regular file) and the loop has no `open`: its caller reads it alone.
  static constexpr int64_t kNotShared = -1;
  int64_t Add(const FeedReader::Loop* loop, std::string* error);
  // Removes a feed (an unknown id or one whose handler ended it is
  // harmless). From another thread it returns once the feed's handler is
  // not running and will not be called again.
  void Remove(int64_t id);

  // The feeds it waits for.
  int feeds();
  // The thread's id while it runs (0: none runs).
  pid_t thread_id();
  // Additions and removals queued for the thread and not yet taken.
  int queued();

 private:
  struct Member {
    int64_t id = 0;
    const FeedReader::Loop* loop = nullptr;
    std::vector<pollfd> fds;
    std::chrono::steady_clock::time_point due;  // its time-out (max: none)
    std::chrono::steady_clock::time_point resume;
    bool paused = false;  // in its coalescing wait: its sources are not waited on
    bool woken = false;   // a source of it is ready this round
    bool ended = false;
    bool removed = false;  // by Remove: out of the list at the next round
  };
  struct Command {
    const FeedReader::Loop* loop = nullptr;  // an addition; null: a removal
    int64_t id = 0;
    bool done = false;
    int64_t result = 0;
    std::string error;
  };

  void Run();
  void Execute(Command* command);
  // Takes the member out of the epoll set and marks it ended.
  void End(Member* member);
  // Arms (or, paused, disarms) the member's sources in the epoll set.
  void Arm(Member* member, int op, bool on);
  void SetDue(Member* member, std::chrono::steady_clock::time_point now);
  Member* Find(int64_t id);

  const std::string name_;
  int epoll_ = -1;
  int wake_ = -1;         // an eventfd: commands are queued
  std::mutex lifecycle_;  // serializes the thread's start and join
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable done_;
  bool running_ = false;                          // under lock_
  pid_t thread_tid_ = 0;                          // under lock_
  std::thread::id loop_thread_;                   // under lock_
  std::deque<std::shared_ptr<Command>> queued_;   // under lock_
  int feeds_ = 0;                                 // under lock_: added and not removed
  int64_t next_id_ = 1;                           // under lock_
  std::vector<std::unique_ptr<Member>> members_;  // the loop's thread's
};

}  // namespace driverhost
