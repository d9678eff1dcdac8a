// The live source of the emulated Microsoft-Windows-Kernel-Process
// provider: the processes this host starts and stops, from the netlink
// process connector. While the provider is enabled on any trace session, a
// source of the process's descriptor reader ("WinemuReader",
// winemu/base/fd_reader.h) follows the connector's forks, execs and exits of processes (not
// of threads) and raises, with the layouts of kernel_process_provider.h:
// - process start (1, version 3) for a process created while the feed
//   runs, once it has run its program: at its exec, or 100 ms after its
//   fork when it runs its parent's program, or at its exit when that comes
//   first. A child that is still on its way to an exec at that time (it
//   shares its parent's address space, as the child of a vfork or
//   posix_spawn does until its exec, or it waits in an exec call) is looked
//   at again every 100 ms, for at most 10 s after its fork: on a busy host
//   its exec may come long after its fork, and the start then names the
//   program it execs, not its parent's. ProcessID and ProcessSequenceNumber
//   are the new process's pid and start key
//   (winemu/processes/process_telemetry.h), CreateTime its creation,
//   ParentProcessID and ParentProcessSequenceNumber its parent's, ImageName
//   the drive path of its executable. The record is written in the parent's
//   context (header pid) and carries the new process's start key: this
//   layer's keys differ in their high bits from one process to the next, so
//   the parent's would not rebuild the child's from the sequence number;
// - image load (5) for each file-backed image of the new process (a file
//   with an executable mapping in /proc/<pid>/maps, the module snapshot's
//   base, size and drive path), at its start and again 100 ms later for
//   what its loader mapped meanwhile; an exec of a process raises the loads
//   of its new program. Written in the process's context with its key;
// - process stop (2) at the exit of a process started while the feed runs,
//   or of an older one whose start can still be read at its exit: its
//   CreateTime, ExitTime (the clock's file time), ExitCode (the exit status,
//   128 plus the signal for a killed process) and the file name of its
//   image as ImageName, in its own context with its key.
// Keywords 0x10 (process) and 0x40 (image), level 4.
//
// Needs root (the connector's multicast); TARNVIK_LIVE_PROCESS=0 (or
// "off") turns it off. KernelProcessTracker is the following without the
// socket, for tests: datagrams of the connector in, records out.
//
// Where the program already learns of every process start and stop (the
// driver's process road of the service), it says so with
// SetKernelProcessNotices(true) and hands each one to NoteKernelProcess:
// the feed then opens no connector and reads nothing of a process but its
// images. A start (with the facts given: key, creation, parent, session,
// elevation, image) is raised at once with its images, which are read
// again 100 ms later; a stop carries the times, exit code and image given.
// The parent's start key is that of a parent the feed saw start, else 0.
// This form needs no root and ignores TARNVIK_LIVE_PROCESS.
//
// Callers: the trace sessions (winemu/etw/etw.cc) whenever the set of
// enabled providers changes; the driver's process road (notices).
// Thread-safety: UpdateKernelProcessFeed and SetKernelProcessNotices are
// serialised by one lock; NoteKernelProcess may be called from any thread;
// a tracker belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "winemu/etw/etw.h"

namespace winemu {

void UpdateKernelProcessFeed(bool provider_enabled);
bool KernelProcessFeedRunning();
bool KernelProcessFeedAllowed();

// What the feed reads of a live process.
struct KernelProcessFacts {
  uint64_t startKey = 0;
  uint64_t createTime = 0;  // FILETIME
  uint32_t parentPid = 0;
  uint32_t sessionId = 0;
  bool elevated = false;     // runs as root
  std::u16string imagePath;  // the drive path of its executable
};

// A process start or stop as the program's own process road reports it.
struct KernelProcessNotice {
  bool start = false;  // false: a stop
  uint32_t pid = 0;
  KernelProcessFacts facts;
  uint64_t exitTime = 0;  // FILETIME; a stop
  uint32_t exitCode = 0;  // a stop
};

// On: the feed takes its processes from NoteKernelProcess, not from the
// connector (a running feed changes over at once). Off: the connector again.
void SetKernelProcessNotices(bool on);
bool KernelProcessNoticesOn();
// Hands one start or stop to the feed; nothing while the feed does not run
// on notices. At most kMaxPendingNotices wait for the feed; more
// are dropped and counted.
void NoteKernelProcess(const KernelProcessNotice& notice);
inline constexpr size_t kMaxPendingNotices = 4096;
uint64_t DroppedKernelProcessNotices();

// One loaded image of a live process.
struct LiveImage {
  uint64_t base = 0;
  uint64_t size = 0;
  std::u16string path;
};

// What the tracker reads of the host's processes and where its records
// go: the feed's own host reads /proc and writes to the trace sessions;
// tests give fake processes.
class KernelProcessHost {
 public:
  virtual ~KernelProcessHost() = default;
  // The facts of a live process; false when they cannot be read (it has
  // gone), and always where the program's notices bring the facts.
  virtual bool Facts(uint32_t pid, KernelProcessFacts* facts) = 0;
  // Its loaded images; false when they cannot be read.
  virtual bool Images(uint32_t pid, std::vector<LiveImage>* images) = 0;
  // The time of an exit seen now (FILETIME).
  virtual uint64_t FileTime() = 0;
  // True while the child `pid` of `parent` is on its way to an exec; a
  // host that says false for all has every fork run its parent's program.
  virtual bool AwaitsExec(uint32_t pid, uint32_t parent) = 0;
  // Writes one record of the provider.
  virtual void Emit(const EtwEmitRecord& record) = 0;
};

class KernelProcessTracker {
 public:
  static constexpr uint64_t kSettleMs = 100;
  // How long after its fork a child on its way to an exec is waited for.
  static constexpr uint64_t kExecWaitMs = 10000;
  // The processes followed from notices at most (beyond, the map starts afresh).
  static constexpr size_t kMaxFollowed = 32768;
  size_t followed() const { return processes_.size(); }

  // `host` outlives the tracker.
  explicit KernelProcessTracker(KernelProcessHost& host) : host_(host) {}

  // The netlink messages of one datagram of the connector, received at
  // `now_ms` (a monotonic count of milliseconds).
  void Datagram(const void* data, size_t size, uint64_t now_ms);
  // What is due at `now_ms`: starts of forks that ran no other program,
  // second readings of new processes' images.
  void Tick(uint64_t now_ms);
  // The connector lost events (its socket overflowed): the processes
  // followed whose exit was among them are dropped (gone, or their pid
  // now names another process), so that none is kept for ever.
  void Overflowed();
  // A start or stop of the program's own process road at `now_ms`: no
  // facts are read (a start's images are, at once and kSettleMs later). A
  // start of a pid followed already replaces it; a stop's facts are
  // completed from the start followed for the same key (without a key: for
  // the same pid and creation time). A stop with no key found is dropped.
  void Notice(const KernelProcessNotice& notice, uint64_t now_ms);
  // The earliest time something is due; UINT64_MAX when nothing is.
  uint64_t NextDue() const;

  static EtwEmitRecord StartRecord(uint32_t pid, const KernelProcessFacts& facts,
                                   uint64_t parent_key);
  static EtwEmitRecord StopRecord(uint32_t pid, const KernelProcessFacts& facts, uint64_t exit_time,
                                  uint32_t exit_code);
  static EtwEmitRecord ImageRecord(uint32_t pid, uint64_t start_key, const LiveImage& image);

 private:
  struct Process {
    KernelProcessFacts facts;
    bool started = false;
    uint64_t due = UINT64_MAX;  // the pending start or the second reading
    uint64_t forked = 0;        // when its fork was seen
    std::set<std::pair<std::u16string, uint64_t>> images;  // reported (path, base)
  };
  void OnFork(uint32_t pid, uint32_t parent, uint64_t now_ms);
  void OnExec(uint32_t pid, uint64_t now_ms);
  void OnExit(uint32_t pid, uint32_t status);
  void Start(uint32_t pid, Process& process, uint64_t now_ms);
  uint64_t ParentKey(uint32_t parent);
  void ReportImages(uint32_t pid, Process& process);
  void Emit(const EtwEmitRecord& record) { host_.Emit(record); }

  KernelProcessHost& host_;
  std::map<uint32_t, Process> processes_;
};

}  // namespace winemu
