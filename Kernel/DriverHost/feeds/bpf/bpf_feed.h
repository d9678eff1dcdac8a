// The host's own eBPF feeds: every process start of the machine (from any
// directory, with the arguments as run and the image that ran them), fork
// and exit from the scheduler's tracepoints, and every TCP connection this
// host makes or accepts with its owner at the connect or the accept
// (live_events.bpf.c). The programs write to one ring buffer; one drain
// thread (FeedReader) empties it, woken by each record at idle and, while
// records come in a burst or a steady run, every kDrainMs or when the
// programs find it half full (RingPace), and hands each record, in the order the kernel wrote
// them, to its sink (a held exec's drain hands on its lineage's records
// first: DrainNow). A fork whose
// child execs within the same drain is not handed on: the exec follows at
// once, and the copy of the parent it replaces needs no entry of its own.
// Start fails plainly, with the reason, where eBPF cannot load (not root,
// no kernel type information, an old kernel, a build without libbpf): the
// host then runs on the feeds it had before. Records the buffer had no room
// for are counted (lost()), as are records the decoder refused.
// Thread-safety: Start and Stop from one thread; the sink is called on the
// drain thread, or on the thread that calls DrainNow, one drain at a time;
// the counts from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"
#include "Kernel/DriverHost/feeds/bpf/ring_pace.h"
#include "Kernel/DriverHost/feeds/feed_reader.h"

namespace driverhost {

// What the feed hands its records to, each record once, in the order the
// kernel wrote them (the host implements it once, tests their own); on the
// drain thread, or on the thread that calls DrainNow.
class LiveRecordSink {
 public:
  virtual void OnExec(const LiveExec& exec) = 0;
  virtual void OnFork(const LiveFork& fork) = 0;
  // A fork whose child runs another program within the records handed on
  // (its exec follows): it is not handed on as a fork, but which thread
  // forked is told.
  virtual void OnForkBeforeExec(const LiveFork& fork) = 0;
  virtual void OnExit(const LiveExit& exit) = 0;
  // Only from a feed started to watch connections.
  virtual void OnFlow(const FlowEnd& flow) = 0;
  // Only from a feed started to watch truncating opens.
  virtual void OnTruncate(const LiveTruncate&) {}
  // Only from a feed started to watch image loads.
  virtual void OnImage(const LiveImage& image) { (void)image; }
  // After a drain that found records lost or refused since the last one.
  virtual void OnLost() = 0;

 protected:
  ~LiveRecordSink() = default;
};

class BpfFeed {
 public:
  // How often the ring buffer is drained while records come in a burst
  // (at idle each record wakes the drain: RingPace).
  static constexpr int kDrainMs = 20;

  BpfFeed();
  ~BpfFeed();
  BpfFeed(const BpfFeed&) = delete;
  BpfFeed& operator=(const BpfFeed&) = delete;

  // Loads and attaches the programs (the connection programs only with
  // `watch_flows`, the exec calls' with `watch_exec_calls` and the
  // truncating opens' with `watch_truncations` where the kernel lets them
  // attach: the rest runs without them where it does not) and starts the
  // drain into `sink`, which outlives Stop; false with the reason when any
  // of them cannot (nothing is left loaded).
  // With `watch_images`, every executable file mapped into a process: the
  // image and loader of each exec, and each mapping with execute rights of
  // a file made later (that program needs the kernel's trace file system:
  // images_watched() says whether it runs).
  bool Start(LiveRecordSink* sink, bool watch_flows, std::string* error,
             bool watch_exec_calls = false, bool watch_truncations = false,
             bool watch_images = false);
  bool watches_truncations() const { return truncations_.load(); }
  // The exec call process `pid`'s first thread is in (entered and not
  // returned); false when there is none, the feed keeps none, or the map
  // lost it. Read in place from the stacks' slot the call index names for
  // it, with no system call, and looked up in the map only where the slot
  // does not hold it whole. Any thread, several at once, also while Stop
  // runs.
  bool ReadExecCall(uint32_t pid, LiveExecCall* call) const;
  // The stack's top of the exec call ReadExecCall gave (`call`), into
  // call->stack, read in place from the slot the call names: false when it
  // copied none, or the slot holds a later call's (or is being written).
  // The same threads.
  bool ReadExecStack(LiveExecCall* call) const;
  bool watches_exec_calls() const { return exec_calls_fd_.load() >= 0; }
  // The calls ReadExecCall gave from their slots, with no look-up.
  uint64_t calls_read_in_place() const { return in_place_.load(std::memory_order_relaxed); }
  // Drains what is left, detaches the programs and ends the thread.
  void Stop();
  bool running() const { return running_.load(std::memory_order_acquire); }
  // Hands on, before it returns, everything the programs wrote so far, on
  // the calling thread (any thread; drains take turns). A feed that reads
  // what happened next (a socket's close, an exec held for its verdict)
  // calls it first, so that what the programs saw before (the connect or
  // accept of that socket, the execs and the fork before that exec) is
  // handed on before it. Nothing while the feed is not running.
  // `exec_pid`: the process whose exec is being raised now (held for its
  // verdict), child of `exec_parent` (0: unknown). Only the records of its
  // lineage are handed on then (of the process, of its parent, and of the
  // parents their execs and forks in the drain name): the records of other
  // processes (whose creations each wait for the service's verdict) wait
  // for the next drain, each process's records in their order. The
  // process's fork in this drain is left out, as for an exec that follows
  // within a drain. The drain thread's drain under way stops for it after
  // the record it hands on (its rest follows at its next drain).
  void DrainNow(uint32_t exec_pid = 0, uint32_t exec_parent = 0);
  // Records lost to a full ring buffer (over every start of this feed),
  // and records refused as damaged. Any thread, also while Stop runs.
  uint64_t lost() const;
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
  // Records handed to the sink.
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }
  // Hands one drain's records, in their order, to the sink (the drain
  // thread's; tests give their own). Forks whose child execs later in the
  // same drain are left out, as are those of `exec_pid` (its exec comes
  // after the batch).
  void DeliverBatch(const std::vector<LiveRecord>& records, uint32_t exec_pid = 0);
  void SetSinkForTesting(LiveRecordSink* sink) { sink_ = sink; }
  // Held execs waiting for a drain under way (tests).
  int held_waiting_for_testing() const { return held_waiting_.load(); }
  // The drain thread's own drain, on the calling thread (tests).
  void DrainAsTheDrainThreadForTesting() { (void)Drain(); }
  // Runs the feed on records a test writes instead of the programs (none
  // are loaded): running() holds, and each drain (DrainNow, or the test's
  // own) hands on what WriteForTesting wrote since the last one, in order.
  // Stop ends it. Thread-safety as Start's and DrainNow's.
  void StartForTesting(LiveRecordSink* sink);
  // Records as the programs would write them at the moment they happen.
  void WriteForTesting(std::vector<LiveRecord> records);
  // The ring buffer's size in bytes (a power of two, at least a page)
  // from the next Start on; 0: the programs' own. Tests that fill it.
  void SetRingBytesForTesting(uint32_t bytes) { ring_bytes_ = bytes; }
  // Whether accepted connections are reported (the accept tracepoints
  // need the kernel's trace file system, which the feed mounts where it
  // can).
  bool accepts_watched() const { return accepts_watched_; }
  // Whether the libraries mapped after an exec are reported (the mmap
  // tracepoint, through the trace file system).
  bool images_watched() const { return mappings_watched_; }
  // Whether the programs of a feed started to watch images write their
  // records now (from the start: no): a host whose driver reports no image
  // loads has them write none. Any thread.
  void WriteImageRecords(bool on);

 private:
  struct Loaded;
  // Opens, loads and attaches the programs into `*loaded`.
  bool LoadPrograms(Loaded* loaded, bool watch_flows, bool exec_calls, bool truncations,
                    bool images, std::string* error);
  // Decodes one record into the drain's batch.
  void Take(const void* data, size_t size);
  static int OnRecord(void* self, void* data, size_t size);
  // One drain: everything written so far, then handed on; the records
  // taken from the buffer into `consumed` when given.
  bool Drain(int* consumed = nullptr);
  // `yield`: the drain thread's own, which stops between two records once
  // a held exec waits for its drain (the rest waits in deferred_).
  bool DrainLocked(uint32_t exec_pid = 0, uint32_t exec_parent = 0, bool yield = false);
  // Hands on batch_ (all of it, or `exec_pid`'s lineage, leaving the rest
  // in deferred_) and empties it.
  void HandOn(uint32_t exec_pid, uint32_t exec_parent, bool yield);
  // DeliverBatch's records, until a held exec waits (`yield`); gives how
  // many were handed on.
  size_t DeliverRecords(const std::vector<LiveRecord>& records, uint32_t exec_pid, bool yield);

  LiveRecordSink* sink_ = nullptr;
  std::unique_ptr<Loaded> loaded_;
  FeedReader reader_;
  std::atomic<bool> running_{false};
  bool accepts_watched_ = false;
  bool mappings_watched_ = false;
  std::atomic<bool> images_requested_{false};  // the programs were loaded to watch images
  bool testing_ = false;                       // under drain_lock_: the records come from written_
  std::vector<LiveRecord> written_;            // under drain_lock_
  // Held by each drain: one at a time hands its records on, in order.
  std::mutex drain_lock_;
  std::vector<LiveRecord> batch_;  // under drain_lock_
  // Under drain_lock_: records a held exec's drain left, oldest first.
  std::vector<LiveRecord> deferred_;
  // Held execs waiting for drain_lock_ (DrainNow).
  std::atomic<int> held_waiting_{0};
  uint64_t lost_seen_ = 0;  // under drain_lock_: lost() + refused() at the last drain
  int consumed_ = 0;        // under drain_lock_: the records the last drain took
  RingPace pace_;           // the drain thread's
  uint32_t ring_bytes_ = 0;
  // Guards loaded_ against lost() while Start and Stop change it.
  mutable std::mutex loaded_lock_;
  uint64_t lost_before_ = 0;  // under loaded_lock_: lost by the feed's earlier starts
  std::atomic<uint64_t> refused_{0};
  // The exec calls' map (-1: none), read under loaded_lock_.
  std::atomic<int> exec_calls_fd_{-1};
  // The truncating opens' program is attached.
  std::atomic<bool> truncations_{false};
  std::atomic<uint64_t> delivered_{0};
  mutable std::atomic<uint64_t> in_place_{0};
};

}  // namespace driverhost
