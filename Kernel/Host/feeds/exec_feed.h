// The live feed of process creations: fanotify executable-open permission
// events on the watched directories (the files directly in them). Each
// exec waits while the driver's creation callback asks the service; a
// block refuses the exec (the caller's execve fails with EPERM), anything
// else, a time-out included, lets it run. Execs by the host itself are let
// through at once. The creation notice carries the exec's own arguments as
// a command line.
// Needs CAP_SYS_ADMIN; Start reports plainly when fanotify is refused.
// One reader thread (FeedReader) hands the execs to kDeciders threads, so
// that an exec does not wait behind another one's verdict; the decide
// function is called from all of them at once. Start and Stop from one
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/Host/feeds/feed_reader.h"
#include "Kernel/KernelEmu/kernel_process.h"

namespace driverhost {

// The arguments of the exec that `pid` waits in (read from the call's
// arguments in its memory: at most kMaxExecArguments strings, and none
// when they pass kMaxExecArgumentBytes in all), else the arguments it
// shows of itself; empty when neither can be read.
inline constexpr size_t kMaxExecArguments = 4096;
inline constexpr size_t kMaxExecArgumentBytes = 128 * 1024;
std::vector<std::string> ExecArguments(int pid);

class ExecFeed {
 public:
  // Decides one exec: gives the creation status (success allows).
  using Decide = std::function<kernelemu::NTSTATUS(const kernelemu::ProcessFacts& facts,
                                                   kernelemu::CreateNotice notice)>;
  ~ExecFeed() { Stop(); }
  // False (with `*error` set) when fanotify or a mark is refused.
  bool Start(const std::vector<std::string>& directories, Decide decide, std::string* error);
  void Stop();
  // The times the group's queue overflowed (its events are lost).
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kDeciders = 4;
  struct Waiting {
    int fd;
    int pid;
  };
  // Reads the events one wake found and queues them for the deciders;
  // false ends the reader.
  bool ReadEvents(const pollfd& source);
  // A decider thread: decides queued execs until the feed stops.
  void DecideQueued();
  void Handle(int fd, int pid);
  void Respond(int fd, bool allow);

  Decide decide_;
  int fanotify_fd_ = -1;
  std::atomic<uint64_t> overflows_{0};
  std::mutex lock_;  // guards waiting_ and stopping_
  std::condition_variable queued_;
  std::deque<Waiting> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> deciders_;
  FeedReader reader_;
};

}  // namespace driverhost
