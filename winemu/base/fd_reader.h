// FdReader: one thread that waits on the descriptors of several sources (a
// socket, a pipe, an eventfd, a timerfd) and runs each source's callback when
// its descriptor is ready, so that a feed whose thread would only block on
// its descriptor and read what came registers the descriptor here instead of
// owning that thread.
//
// A source's descriptor is waited on level-triggered for the events it asked
// for: a callback that leaves data unread is called again, so nothing that
// came is lost, and a callback reads what queued (one read or all that is
// there) before it returns. Each callback returns the time-out after which it
// wants to be called without readiness (revents 0), in milliseconds of the
// monotonic clock, or -1 for none: a feed that looked for its next due time
// before each poll returns that time. Callbacks run one after the other on
// the reader thread, those of one source always in the order its descriptor
// became ready, so a source's events keep their order. A slow callback delays
// the other sources by its own run (their descriptors stay ready and are
// served after it); a callback with long work hands it to a worker.
// A callback that throws keeps its source, which is called again when its
// descriptor is ready (its time-out is dropped).
//
// The thread starts with the first source and ends with the last; a forked
// child starts its own with its first source (the parent's are not its own).
//
// Thread-safety: every operation may be called from any thread. Remove waits
// for a run of the source's callback in progress (unless called from a
// callback), and after it the callback never starts again; the caller may
// then close the descriptor. Stop must not be called from a callback.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace winemu {

class FdReader {
 public:
  // `revents`: the epoll events that came (0: the source's time-out passed).
  // Returns the next time-out in milliseconds (-1: none).
  using Callback = std::function<int(uint32_t revents)>;
  using SourceId = uint64_t;

  // Its thread is named `thread_name` (at most 15 characters shown).
  explicit FdReader(std::string thread_name = "FdReader");
  // Stops the thread (waiting for a callback in progress).
  ~FdReader();
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  // The process-wide reader ("WinemuReader"), which lives until the process
  // ends.
  static FdReader& Process();

  // Calls `callback` whenever `fd` is ready for `events` (EPOLLIN, ...) and
  // once `timeout_ms` (-1: none) has passed without it. False (errno set)
  // for an empty callback, a descriptor epoll cannot wait on, a thread that
  // cannot start or a reader that was stopped; nothing is kept then.
  bool Add(std::string name, int fd, uint32_t events, int timeout_ms, Callback callback,
           SourceId* id);
  // Ends the source; waits for a run of its callback in progress (unless
  // called from a callback). An unknown id is ignored.
  void Remove(SourceId id);
  // Ends every source, waits for a callback in progress and ends the
  // thread; Add fails from then on.
  void Stop();

  // Whether the caller is the reader's thread (a callback runs on it).
  bool OnReaderThread();
  // The reader thread's id while it runs (0: none runs).
  pid_t ThreadTid();

  // Callback runs completed, sources now, whether the thread runs (tests).
  uint64_t RunsForTesting();
  size_t SourcesForTesting();
  bool ThreadRunningForTesting();

 private:
  struct Source {
    std::string name;
    int fd;
    std::shared_ptr<Callback> callback;
    uint64_t due_ms;  // UINT64_MAX: no time-out
  };

  void Loop();
  // Drops what a forked child inherited (the parent's sources and thread).
  void ForgetParentLocked();
  void WakeLocked();

  const std::string thread_name_;
  std::mutex lock_;
  std::condition_variable finished_;  // a callback returned; the thread ended
  std::map<SourceId, Source> sources_;
  SourceId next_id_ = 1;
  SourceId running_ = 0;  // the source whose callback runs now; 0 for none
  uint64_t runs_ = 0;
  bool stopping_ = false;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd in the epoll set: the sources changed, or a stop
  pid_t owner_pid_ = 0;
  // Heap-held so that a forked child can let go of the parent's without a join.
  std::unique_ptr<std::thread> thread_;
  bool thread_ended_ = true;  // no thread runs (none yet, or it ended with the last source)
  std::thread::id thread_id_;
  pid_t thread_tid_ = 0;
};

}  // namespace winemu
