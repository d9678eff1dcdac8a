// SharedFeedLoop: the feeds that each would otherwise keep a reader thread
// of their own (FeedReader::Loop::share) as sources of the process's one
// descriptor reader (winemu::FdReader), which serves the process's other
// descriptors too (the registry's watch among them), so a process keeps one
// epoll thread for all of them. Each feed is handed its wakes as its own
// reader would: the sources in their order with their revents, a wake with
// none when the feed's time-out passes, the feed's coalescing wait after a
// wake that found a source ready, and its end when the handler says no.
// A feed's sources sit in an epoll set of their own, which is the one
// descriptor the reader waits on for the feed: one wake hands the feed all
// of its sources that are ready, and in its coalescing wait the set is
// emptied, so a source that stays readable costs no wake until it ends.
// The reader serves what is ready in the order it came ready (a feed that
// stays ready moves behind the others), so a feed whose source stays
// readable (or whose handler is slow) delays the others by one call of its
// handler and never keeps them from theirs; a feed's own wakes keep their
// order. The reader's thread runs while it has a source and ends with the
// last one, so a host without such feeds keeps no thread for them.
// Thread-safety: Add and Remove from any thread (and from within a handler,
// where a removal takes effect at once); the handlers run on the reader's
// thread, one at a time, with the reader's other callbacks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "winemu/base/fd_reader.h"

namespace driverhost {

class SharedFeedLoop {
 public:
  // A loop on a reader of its own, whose thread is named `name`.
  explicit SharedFeedLoop(std::string name);
  // A loop on `reader`, which outlives it.
  explicit SharedFeedLoop(winemu::FdReader* reader);
  ~SharedFeedLoop();
  SharedFeedLoop(const SharedFeedLoop&) = delete;
  SharedFeedLoop& operator=(const SharedFeedLoop&) = delete;

  // The process's own, on the process's reader (winemu::FdReader::Process),
  // made at its first use and never destroyed.
  static SharedFeedLoop& Process();

  // Adds a feed whose loop (kept by address until its removal) has one
  // reader and no network namespace: runs its `open` on the reader's
  // thread, asks for its sources and waits on them. Returns the feed's id
  // (> 0); 0 with the reason when `open` failed or the sources cannot be
  // waited on; kNotShared when a source is of a kind epoll cannot wait on
  // (a regular file) and the loop has no `open`: its caller reads it alone.
  static constexpr int64_t kNotShared = -1;
  int64_t Add(const FeedReader::Loop* loop, std::string* error);
  // Removes a feed (an unknown id or one whose handler ended it is
  // harmless). From another thread it returns once the feed's handler is
  // not running and will not be called again.
  void Remove(int64_t id);

  // The feeds it waits for.
  int feeds();
  // The reader thread's id while it runs (0: none runs).
  pid_t thread_id();
  // Additions and removals from other threads that wait for the reader's
  // thread.
  int queued();

 private:
  struct Member {
    ~Member();
    int64_t id = 0;
    const FeedReader::Loop* loop = nullptr;
    int set = -1;  // the epoll set of its sources
    winemu::FdReader::SourceId source = 0;
    std::vector<pollfd> fds;
    std::chrono::steady_clock::time_point due;  // its time-out (max: none)
    std::chrono::steady_clock::time_point resume;
    bool opened = false;  // its `open` has run (the reader's thread's)
    bool paused = false;  // in its coalescing wait: its sources are out of its set
    std::atomic<bool> ended{false};
    // Under the loop's lock_: the outcome of the addition.
    bool done = false;
    int64_t result = 0;
    std::string error;
  };

  // On the reader's thread: runs the feed's `open`, puts its sources in
  // its set and sets its time-out. The feed's id, 0 or kNotShared.
  int64_t Open(Member* member, std::string* error);
  // The reader's callback of the feed: the next time-out in milliseconds.
  int Serve(const std::shared_ptr<Member>& member, uint32_t revents);
  // Puts the feed's sources in its set (or takes them out).
  void Arm(Member* member, bool on);
  void SetDue(Member* member, std::chrono::steady_clock::time_point now);
  // Ends the feed's wakes: its source leaves the reader.
  void End(Member* member);

  std::unique_ptr<winemu::FdReader> own_;
  winemu::FdReader* const reader_;
  std::mutex lock_;
  std::condition_variable done_;
  std::map<int64_t, std::shared_ptr<Member>> members_;  // under lock_: added and not removed
  int queued_ = 0;                                      // under lock_
  int64_t next_id_ = 1;                                 // under lock_
};

}  // namespace driverhost
