// FeedReader: the reader skeleton of the host's live feeds (exec, process,
// file, volume, network, isolation): one thread, started in a network
// namespace when a feed names one (NamespaceReader), that polls the feed's
// descriptors beside the reader's stop event (StopEvent) and hands each
// wake to the feed, until the stop event is signalled or the feed's
// handler ends it. A feed that cannot make the stop event fails its start
// ("reader stop event: <reason>").
// A feed whose handler waits (the exec feed, for a verdict) may ask for
// several readers over the same sources: each waits on them exclusively
// (epoll's EPOLLEXCLUSIVE), so a source that turns readable wakes one idle
// reader, not all, and no reader hands its wake to another thread. Only the
// first reader runs from the start: a reader that takes a wake while no
// other one waits starts one more (up to Loop::readers) before it handles
// the wake, and a reader past the first that waits Loop::idle_ms without a
// wake ends. A quiet feed thus keeps one thread, and a feed whose handlers
// all wait has the whole bound at once.
// A feed of many small notices (the file feed) may ask for its wakes to be
// spaced (Loop::coalesce_ms): one wake per burst, not one per notice; a
// wake that left notices queued may ask for none (Loop::coalesce).
// A feed whose handler only hands its records on (Loop::share) has no
// thread of its own: the process's shared loop (SharedFeedLoop, one thread
// for all such feeds) waits on its sources with theirs and calls its
// handler as its own reader would.
// Thread-safety: Prepare, Start and Stop from the feed's start and stop
// (one thread); the loop's functions run on the reader threads (`open` on
// the first only; `handle` on several at once when there are several).
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/network/netns_reader.h"

namespace driverhost {

class SharedFeedLoop;

class FeedReader {
 public:
  struct Loop {
    // Entered by the reader thread first (empty: the host's own).
    std::string network_namespace;
    // Called on the reader thread next, for what must belong to that
    // thread (empty: nothing); false fails the start with its reason.
    std::function<bool(std::string* error)> open;
    // The descriptors polled beside the stop event, asked after `open`.
    std::function<std::vector<pollfd>()> sources;
    // One wake: the sources in their order with their revents (all zero
    // after a time-out or an interrupted poll). False ends the reader.
    std::function<bool(const pollfd* sources)> handle;
    // The poll's time-out in milliseconds (-1: none).
    int timeout_ms = -1;
    // Asked before each poll for its time-out instead, on the reader
    // thread, by a feed whose pace changes (empty: timeout_ms).
    std::function<int()> timeout;
    // A feed of many small notices (one reader only): after a wake that
    // found a source ready the reader waits this long (or until stopped)
    // before it polls the sources again, so that a stream of notices is
    // taken in one wake per interval, each wake reading all that queued
    // meanwhile (0: none). The sources must queue what comes meanwhile.
    int coalesce_ms = 0;
    // Asked after such a wake instead, on the reader thread, by a feed
    // whose handler may leave notices queued (a bounded read): 0 when it
    // did, so that it is served again at once (on a shared loop, after the
    // other feeds that are ready), else its interval (empty: coalesce_ms).
    std::function<int()> coalesce;
    // The pause after a wake that found a source ready, as the two
    // settings above give it (on the reader thread).
    int Coalescing() const { return coalesce ? coalesce() : coalesce_ms; }
    // Readers over the sources (more than one: the sources are waited on
    // exclusively and must ask for POLLIN or POLLOUT only).
    int readers = 1;
    // How long a reader past the first waits without a wake before it
    // ends (several readers only; tests shorten it).
    int idle_ms = 5000;
    // What the system shows as the readers' name (at most 15 characters).
    std::string name = "FeedReader";
    // Read on the shared loop (one reader and no namespace only): for a
    // feed whose handler hands records on and waits for nothing that
    // another feed's handler may be doing (a permission answer, a held
    // exec). Its sources must be of a kind epoll waits on (a regular
    // file's are read on a thread of their own). `name` is then unused.
    bool share = false;
    // The loop it shares (null: the process's).
    SharedFeedLoop* shared_loop = nullptr;
  };

  FeedReader() = default;
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;
  ~FeedReader() { Stop(); }

  // Makes the stop event ahead of the start, for a feed that has work to
  // do between the two; false with the reason when it cannot.
  bool Prepare(std::string* error) { return thread_.Prepare(error); }
  // Starts the reader (making the stop event when Prepare did not);
  // returns once `open` has run. False with the reason, nothing left
  // running, when the stop event, the namespace or `open` fails.
  bool Start(Loop loop, std::string* error);
  // Signals the stop events, joins the readers and closes the events; a
  // second call is harmless.
  void Stop();

  // Whether it reads on a shared loop.
  bool shared() const { return shared_ != nullptr; }
  // The readers running now (several readers: between 1 and the bound).
  int live_readers();
  // The most readers that ran at once since the start.
  int peak_readers();

 private:
  // A reader past the first, started on demand.
  struct Extra {
    NamespaceReader thread;
    bool ended = false;  // under lock_: its routine returned
  };

  void Run(const Loop& loop);
  // One of several readers: waits on the sources exclusively; `extra` ends
  // after an idle wait.
  void RunShared(int stop_fd, Extra* extra);
  // Starts one more reader while fewer than the bound run, after joining
  // the ones that ended.
  void StartExtraLocked();

  Loop loop_;
  SharedFeedLoop* shared_ = nullptr;  // the loop that reads it, when one does
  int64_t shared_id_ = 0;
  NamespaceReader thread_;
  std::mutex lock_;
  bool stopping_ = false;                             // under lock_
  int live_ = 0;                                      // under lock_: readers that run
  int waiting_ = 0;                                   // under lock_: readers waiting for a wake
  int peak_ = 0;                                      // under lock_
  std::vector<std::unique_ptr<Extra>> more_threads_;  // under lock_
};

}  // namespace driverhost
