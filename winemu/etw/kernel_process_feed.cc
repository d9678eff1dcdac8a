// The live Kernel-Process source.
#include "winemu/etw/kernel_process_feed.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "winemu/base/clock.h"
#include "winemu/base/fd_reader.h"
#include "winemu/base/handles.h"
#include "winemu/base/utf_codec.h"
#include "winemu/etw/kernel_process_provider.h"
#include "winemu/etw/tdh.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/process_connector.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/security/sessions.h"

namespace winemu {
namespace {

// Raises process start, stop and image-load records from one of two inputs: datagrams of the
// process connector, or notices the program queues itself. FeedReady, called on the descriptor
// reader, passes either input to a KernelProcessTracker and then runs what has come due. The
// tracker follows processes in a map by pid and hands finished records to its host, which writes
// them with EtwEmit. One shared Feed holds the source: `lock` guards its start and stop,
// `pendingLock` the notice queue and its eventfd. Where both are held, `lock` is taken first.
constexpr uint64_t kProcessKeyword = 0x10;
constexpr uint64_t kImageKeyword = 0x40;

EtwEmitRecord Header(uint16_t id, uint8_t version, uint64_t keyword, uint32_t pid,
                     uint64_t start_key) {
  EtwEmitRecord record;
  record.descriptor.Id = id;
  record.descriptor.Version = version;
  record.descriptor.Level = 4;
  record.descriptor.Keyword = keyword;
  record.processId = pid;
  record.processStartKey = start_key;
  return record;
}

// Takes either separator, so "C:\bin\tool.exe" gives "tool.exe"; a bare name, such as the one
// ReadFacts takes from `comm`, comes back whole.
std::u16string FileNamePart(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? path : path.substr(cut + 1);
}

// Decodes a wait status: 0x0300 is a normal exit with code 3, and 9 is a death by SIGKILL, giving
// 137. A status of neither kind is passed on unchanged.
uint32_t ExitCodeOfStatus(uint32_t status) {
  const int value = static_cast<int>(status);
  if (WIFEXITED(value)) return static_cast<uint32_t>(WEXITSTATUS(value));
  if (WIFSIGNALED(value)) return 128 + static_cast<uint32_t>(WTERMSIG(value));
  return status;
}

// The host's side of a tracker.
bool ReadFacts(uint32_t pid, KernelProcessFacts* facts) {
  internal::ProcStat stat;
  // The start key is made from the pid and these ticks, and the tracker compares keys to tell a
  // reused pid from the process it follows, so a missing start time counts as a failed read.
  if (!internal::ReadProcStat(pid, 0, &stat) || stat.start_time_ticks == 0) return false;
  facts->startKey = ProcessStartKeyOf(pid, stat.start_time_ticks);
  facts->createTime = internal::CreateTimeFromStartTicks(stat.start_time_ticks);
  facts->parentPid = stat.ppid;
  DWORD session = 0;
  // A failed session lookup falls back to session 0 and does not fail the whole read.
  facts->sessionId = ProcessIdToSessionId(pid, &session) ? session : 0;
  struct stat owner {};
  const std::string dir = "/proc/" + std::to_string(pid);
  // The owner of the /proc directory stands for the process's user; if the stat fails, the process
  // is reported as not elevated.
  facts->elevated = ::stat(dir.c_str(), &owner) == 0 && owner.st_uid == 0;
  std::string exe;
  facts->imagePath.clear();
  if (internal::ReadProcLink(pid, "exe", &exe) && !exe.empty()) {
    facts->imagePath = DrivePathOfLinuxPath(exe);
  } else if (!stat.comm.empty()) {
    facts->imagePath = Utf8ToUtf16(stat.comm);  // a kernel thread or an unreadable link
  }
  return facts->createTime != 0;
}

// Appends to `images` without clearing it. False means no snapshot could be made; a snapshot
// without modules still gives true.
bool ReadImages(uint32_t pid, std::vector<LiveImage>* images) {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  MODULEENTRY32W entry{};
  // Module32FirstW refuses an entry whose dwSize is not set beforehand.
  entry.dwSize = sizeof entry;
  for (bool more = Module32FirstW(snapshot, &entry); more; more = Module32NextW(snapshot, &entry)) {
    LiveImage image;
    image.base = entry.modBaseAddr;
    image.size = entry.modBaseSize;
    image.path = entry.szExePath;
    images->push_back(std::move(image));
  }
  (void)CloseHandle(snapshot);
  return true;
}

// A vfork child (posix_spawn makes one) shares its parent's address space
// until its exec; a thread of the child waiting in an exec call shows it in
// its syscall file. Either way it is about to run a program of its own.
bool OnItsWayToExec(uint32_t pid, uint32_t parent) {
  // kcmp returns 0 only when both pids share one address space. An ordering result or a failure
  // (-1) falls through to the syscall file.
  if (parent != 0 && ::syscall(SYS_kcmp, static_cast<pid_t>(parent), static_cast<pid_t>(pid),
                               KCMP_VM, 0, 0) == 0) {
    return true;
  }
  std::string line;
  if (!internal::ReadProcFile(pid, "syscall", &line)) return false;
  char* end = nullptr;
  // The file begins with the decimal call number, or with the word "running" when the thread is
  // not blocked. In the latter case strtol consumes nothing, `end` stays at the start of the line,
  // and the answer is false.
  const long number = std::strtol(line.c_str(), &end, 10);
  return end != line.c_str() && (number == SYS_execve || number == SYS_execveat);
}

// The feed's host: this machine's processes, the trace sessions. On
// notices no facts are read (the notices bring them).
class LiveProcessHost final : public KernelProcessHost {
 public:
  explicit LiveProcessHost(bool notices) : notices_(notices) {}
  bool Facts(uint32_t pid, KernelProcessFacts* facts) override {
    // With notices on, this false makes the tracker keep the facts it was given, and makes
    // ParentKey return 0 for a parent it does not follow.
    return !notices_ && ReadFacts(pid, facts);
  }
  bool Images(uint32_t pid, std::vector<LiveImage>* images) override {
    return ReadImages(pid, images);
  }
  uint64_t FileTime() override { return GetSystemTimeAsFileTime(); }
  bool AwaitsExec(uint32_t pid, uint32_t parent) override {
    return !notices_ && OnItsWayToExec(pid, parent);
  }
  void Emit(const EtwEmitRecord& record) override { (void)EtwEmit(kKernelProcessProvider, record); }

 private:
  const bool notices_;
};

// Used for both opening and closing the connector, so the two calls name the same set of events.
constexpr uint32_t kConnectorEvents =
    proc_event::PROC_EVENT_FORK | proc_event::PROC_EVENT_EXEC | proc_event::PROC_EVENT_EXIT;

// A steady clock, so a change of the system's wall time neither hastens nor delays what is due.
// Due times are compared only with values from here.
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// What the feed's source works on: the reader's callbacks run one at a time,
// so the tracker needs no lock of its own. The descriptor is closed with it.
struct FeedSource {
  FeedSource(int descriptor, bool from_notices)
      : fd(descriptor), notices(from_notices), host(from_notices), tracker(host) {}
  ~FeedSource() {
    if (notices) return;  // the notices' eventfd is closed with the pending queue
    CloseProcessConnector(fd, kConnectorEvents);
  }
  // The tracker holds a reference to this object's own host; a copy's tracker would point into the
  // original.
  FeedSource(const FeedSource&) = delete;
  FeedSource& operator=(const FeedSource&) = delete;

  const int fd;  // the connector's socket, or the notices' eventfd
  const bool notices;
  // Declared before the tracker, so it is built first and destroyed last: the tracker's reference
  // to it stays good throughout.
  LiveProcessHost host;
  KernelProcessTracker tracker;
  std::deque<KernelProcessNotice> taken;
  // Datagram reads the buffer in place through nlmsghdr pointers, hence the alignment.
  alignas(nlmsghdr) char buffer[8192];
};

struct Feed {
  std::mutex lock;                // the source's start and stop, the choice of source
  FdReader::SourceId source = 0;  // in the process's reader while running
  std::shared_ptr<FeedSource> state;
  std::atomic<bool> running{false};
  // The last state asked for, kept even when the feed could not start, so that
  // SetKernelProcessNotices knows whether to start the other source.
  bool providerEnabled = false;
  std::atomic<bool> notices{false};       // the source: notices, not the connector
  std::atomic<bool> takesNotices{false};  // the running source reads notices
  // Notices waiting for the source; `pendingFd` (an eventfd) makes it ready.
  std::mutex pendingLock;
  std::deque<KernelProcessNotice> pending;
  int pendingFd = -1;
  std::atomic<uint64_t> dropped{0};
};

// Allocated once and never deleted, so a reader turn or a NoteKernelProcess call during process
// exit still finds its locks intact.
Feed& TheFeed() {
  static Feed* feed = new Feed();
  return *feed;
}

// One turn of the feed on the reader: what came on its descriptor, then the
// processes whose wait ended; returns the time-out to the next one due.
int FeedReady(FeedSource& source, uint32_t revents) {
  KernelProcessTracker& tracker = source.tracker;
  if (source.notices && revents != 0) {
    // Reading resets the eventfd, and must come before the swap: a notice queued after the swap
    // then makes the descriptor ready again. In the other order, a notice arriving between the two
    // could lose its wake-up and sit in the queue.
    uint64_t count = 0;
    (void)!read(source.fd, &count, sizeof count);
    Feed& feed = TheFeed();
    {
      std::lock_guard<std::mutex> hold(feed.pendingLock);
      // `taken` is empty here, so the swap empties the queue in one step and the notices are
      // handled without holding pendingLock; callers of NoteKernelProcess do not wait for image
      // reads.
      source.taken.swap(feed.pending);
    }
    for (const KernelProcessNotice& notice : source.taken) tracker.Notice(notice, MonotonicMs());
    source.taken.clear();
  } else if (revents != 0) {
    // Drains the socket in one turn. ENOBUFS and EINTR go round again; any other error, such as
    // EAGAIN on an empty socket, or a result of 0 ends the loop.
    while (true) {
      const ssize_t n = recv(source.fd, source.buffer, sizeof source.buffer, 0);
      if (n > 0) {
        tracker.Datagram(source.buffer, static_cast<size_t>(n), MonotonicMs());
        continue;
      }
      // A full buffer lost events (their processes are missed); the
      // feed goes on with the next ones.
      if (n < 0 && errno == ENOBUFS) {
        tracker.Overflowed();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  // Read afresh, since handling the input may have taken long enough for more to come due. A turn
  // with no events comes straight here.
  const uint64_t now = MonotonicMs();
  tracker.Tick(now);
  const uint64_t due = tracker.NextDue();
  if (due == UINT64_MAX) return -1;
  // With due at 5100 and now at 5040 the reader waits 60 ms; something already due gives 0, an
  // immediate turn. The cap keeps a distant time from turning negative as an int, and -1 above
  // means no time-out.
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, INT32_MAX));
}

}  // namespace

EtwEmitRecord KernelProcessTracker::StartRecord(uint32_t pid, const KernelProcessFacts& facts,
                                                uint64_t parent_key) {
  EtwEmitRecord record =
      Header(kKernelProcessStartEvent, 3, kProcessKeyword, facts.parentPid, facts.startKey);
  EtwPayload payload;
  // The payload has no field names, so the order and width of these calls are the event's layout;
  // both must agree with the registered schema.
  payload.U32(pid)
      .U64(facts.startKey)
      .U64(facts.createTime)
      .U32(facts.parentPid)
      .U64(parent_key)
      .U32(facts.sessionId)
      .U32(0)                                 // Flags
      .U32(facts.elevated ? 2 : 1)            // ProcessTokenElevationType: full, default
      .U32(facts.elevated ? 1 : 0)            // ProcessTokenIsElevated
      .U32(facts.elevated ? 0x4000 : 0x2000)  // MandatoryLabel: system, medium
      .Wide(facts.imagePath)
      .U32(0)  // ImageChecksum
      .U32(0)  // TimeDateStamp
      .Wide(u"")
      .Wide(u"");
  record.userData = payload.data();
  return record;
}

EtwEmitRecord KernelProcessTracker::StopRecord(uint32_t pid, const KernelProcessFacts& facts,
                                               uint64_t exit_time, uint32_t exit_code) {
  EtwEmitRecord record = Header(kKernelProcessStopEvent, 0, kProcessKeyword, pid, facts.startKey);
  EtwPayload payload;
  // Unlike the start record, which carries the full path as wide text, this one carries just the
  // file name as narrow text.
  payload.U32(pid)
      .U64(facts.createTime)
      .U64(exit_time)
      .U32(exit_code)
      .Ansi(Utf16ToUtf8(FileNamePart(facts.imagePath)));
  record.userData = payload.data();
  return record;
}

EtwEmitRecord KernelProcessTracker::ImageRecord(uint32_t pid, uint64_t start_key,
                                                const LiveImage& image) {
  EtwEmitRecord record = Header(kKernelImageLoadEvent, 0, kImageKeyword, pid, start_key);
  EtwPayload payload;
  // The base address fills two fields of the layout, first and next to last; the repetition is
  // intended by the field order.
  payload.U64(image.base)
      .U64(image.size)
      .U32(pid)
      .U32(0)  // ImageCheckSum
      .U32(0)  // TimeDateStamp
      .U64(image.base)
      .Wide(image.path);
  record.userData = payload.data();
  return record;
}

void KernelProcessTracker::Datagram(const void* data, size_t size, uint64_t now_ms) {
  size_t left = size;
  // One datagram can hold several messages. NLMSG_OK checks that the next one fits in `left`, and
  // NLMSG_NEXT reduces `left` as it steps on; the `continue`s below skip a single message.
  for (auto* header = static_cast<const nlmsghdr*>(data); NLMSG_OK(header, left);
       header = NLMSG_NEXT(header, left)) {
    // The connector marks its ordinary messages NLMSG_DONE, so here the type identifies data, not
    // the end of a dump.
    if (header->nlmsg_type != NLMSG_DONE ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) {
      continue;
    }
    const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
    if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC ||
        message->len < sizeof(proc_event)) {
      continue;
    }
    proc_event event;
    // Copied out because the event starts 36 bytes into the message (16 of nlmsghdr, 20 of
    // cn_msg), which is not aligned for its 64-bit time stamp.
    std::memcpy(&event, message->data, sizeof event);
    if (event.what == proc_event::PROC_EVENT_FORK) {
      const auto& fork = event.event_data.fork;
      // A new thread has a pid that differs from its tgid and is skipped; the exec and exit cases
      // filter the same way. The parent is passed as its tgid, so it names a process even when a
      // secondary thread forked.
      if (fork.child_pid == fork.child_tgid) {
        OnFork(static_cast<uint32_t>(fork.child_tgid), static_cast<uint32_t>(fork.parent_tgid),
               now_ms);
      }
    } else if (event.what == proc_event::PROC_EVENT_EXEC) {
      const auto& exec = event.event_data.exec;
      if (exec.process_pid == exec.process_tgid) {
        OnExec(static_cast<uint32_t>(exec.process_tgid), now_ms);
      }
    } else if (event.what == proc_event::PROC_EVENT_EXIT) {
      const auto& exit = event.event_data.exit;
      if (exit.process_pid == exit.process_tgid) {
        OnExit(static_cast<uint32_t>(exit.process_tgid), exit.exit_code);
      }
    }
  }
}

// Raises nothing yet: the entry waits for an exec, an exit or its due time, whichever comes first,
// to raise the start.
void KernelProcessTracker::OnFork(uint32_t pid, uint32_t parent, uint64_t now_ms) {
  Process process;
  if (!host_.Facts(pid, &process.facts)) return;  // gone already
  // The parent read from /proc wins; the event's parent is used only when that reads 0.
  if (process.facts.parentPid == 0) process.facts.parentPid = parent;
  process.due = now_ms + kSettleMs;
  process.forked = now_ms;
  // Assignment replaces any entry left under a reused pid, including its list of reported images.
  processes_[pid] = std::move(process);
}

void KernelProcessTracker::OnExec(uint32_t pid, uint64_t now_ms) {
  auto it = processes_.find(pid);
  KernelProcessFacts facts;
  const bool read = host_.Facts(pid, &facts);
  if (it == processes_.end()) {
    // A process older than the feed: its new program's images, and its
    // stop later.
    if (!read) return;
    Process process;
    process.facts = facts;
    // Marked as started so that the code below reports images only; a start record now would claim
    // a new process.
    process.started = true;
    it = processes_.emplace(pid, std::move(process)).first;
  } else if (read && facts.startKey == it->second.facts.startKey) {
    it->second.facts.imagePath = facts.imagePath;
  }
  Process& process = it->second;
  // Without this, a library mapped by the new program at the same path and base as before would be
  // taken as already reported.
  process.images.clear();  // the old program's address space is gone
  if (!process.started) {
    Start(pid, process, now_ms);
  } else {
    ReportImages(pid, process);
    process.due = now_ms + kSettleMs;
  }
}

// Every stop raised here takes its exit time from the host's clock as the event is handled, since
// the connector's event gives none in file time.
void KernelProcessTracker::OnExit(uint32_t pid, uint32_t status) {
  auto it = processes_.find(pid);
  if (it == processes_.end()) {
    KernelProcessFacts facts;
    if (host_.Facts(pid, &facts)) {
      Emit(StopRecord(pid, facts, host_.FileTime(), ExitCodeOfStatus(status)));
    }
    return;
  }
  Process& process = it->second;
  if (!process.started) {
    // Ended before it was reported: its start first (its images are gone).
    Emit(StartRecord(pid, process.facts, ParentKey(process.facts.parentPid)));
  }
  Emit(StopRecord(pid, process.facts, host_.FileTime(), ExitCodeOfStatus(status)));
  // Comes last, because `process` refers into this entry.
  processes_.erase(it);
}

// The map is asked first, which also answers for a parent whose /proc entry can no longer be read.
// 0 stands for an unknown parent.
uint64_t KernelProcessTracker::ParentKey(uint32_t parent) {
  const auto followed = processes_.find(parent);
  if (followed != processes_.end()) return followed->second.facts.startKey;
  KernelProcessFacts facts;
  return host_.Facts(parent, &facts) ? facts.startKey : 0;
}

void KernelProcessTracker::Notice(const KernelProcessNotice& notice, uint64_t now_ms) {
  if (notice.pid == 0) return;
  if (notice.start) {
    // Stops lost on the road would keep their processes for ever.
    if (processes_.size() >= kMaxFollowed && processes_.count(notice.pid) == 0) {
      processes_.clear();
    }
    Process process;
    process.facts = notice.facts;
    process.forked = now_ms;
    // Start marks the entry as started and sets its due time, so processes from notices never go
    // through Tick's wait for an exec.
    Process& placed = processes_[notice.pid] = std::move(process);
    Start(notice.pid, placed, now_ms);
    return;
  }
  KernelProcessFacts facts = notice.facts;
  const auto it = processes_.find(notice.pid);
  if (it != processes_.end()) {
    const KernelProcessFacts& known = it->second.facts;
    // A key, when given, decides alone. Without one the creation times must agree, and a notice
    // with neither matches on the pid. A late stop of the pid's previous holder thus leaves the
    // newer process followed.
    const bool same = facts.startKey != 0
                          ? facts.startKey == known.startKey
                          : facts.createTime == 0 || facts.createTime == known.createTime;
    if (same) {
      // The gaps are filled before the erase, as `known` refers into the entry being removed.
      if (facts.startKey == 0) facts.startKey = known.startKey;
      if (facts.createTime == 0) facts.createTime = known.createTime;
      if (facts.imagePath.empty()) facts.imagePath = known.imagePath;
      processes_.erase(it);
    }
  }
  if (facts.startKey == 0) return;  // no process to name
  Emit(StopRecord(notice.pid, facts, notice.exitTime, notice.exitCode));
}

// The start record goes out before the image loads, so a consumer knows the process by the time
// its images arrive.
void KernelProcessTracker::Start(uint32_t pid, Process& process, uint64_t now_ms) {
  Emit(StartRecord(pid, process.facts, ParentKey(process.facts.parentPid)));
  process.started = true;
  ReportImages(pid, process);
  process.due = now_ms + kSettleMs;
}

void KernelProcessTracker::ReportImages(uint32_t pid, Process& process) {
  std::vector<LiveImage> images;
  // A failed read is not an error here: at the start, the second reading kSettleMs later tries
  // again.
  if (!host_.Images(pid, &images)) return;
  for (const LiveImage& image : images) {
    if (image.base == 0 || image.size == 0 || image.path.empty()) continue;
    // The set remembers what was reported, so the second reading raises only new mappings. The
    // same file at another base counts as new.
    if (!process.images.emplace(image.path, image.base).second) continue;
    Emit(ImageRecord(pid, process.facts.startKey, image));
  }
}

void KernelProcessTracker::Tick(uint64_t now_ms) {
  // Start and ReportImages alter entries but neither add nor remove any, which keeps this
  // iteration valid.
  for (auto& [pid, process] : processes_) {
    if (process.due > now_ms) continue;
    if (!process.started) {
      // A child forked at 1000 is first looked at around 1100 and then about every 100 ms while it
      // awaits its exec. From 11000 on the difference is no longer below kExecWaitMs, and it is
      // started whatever it is doing.
      if (now_ms - process.forked < kExecWaitMs && host_.AwaitsExec(pid, process.facts.parentPid)) {
        process.due = now_ms + kSettleMs;
        continue;
      }
      // Runs its parent's program: started now, with what it runs.
      KernelProcessFacts facts;
      // If the facts cannot be read, or belong to another process by now, the start goes out with
      // the path read at the fork.
      if (host_.Facts(pid, &facts) && facts.startKey == process.facts.startKey) {
        process.facts.imagePath = facts.imagePath;
      }
      Start(pid, process, now_ms);
    } else {
      ReportImages(pid, process);
      // After the second reading nothing more is due for this process until an exec sets a new
      // time.
      process.due = UINT64_MAX;
    }
  }
}

// Entries dropped here raise no stop record, as their exit time and code were in the lost events.
void KernelProcessTracker::Overflowed() {
  for (auto it = processes_.begin(); it != processes_.end();) {
    KernelProcessFacts facts;
    const bool same = host_.Facts(it->first, &facts) && facts.startKey == it->second.facts.startKey;
    // erase returns the next iterator; stepping from the erased one would be invalid.
    it = same ? std::next(it) : processes_.erase(it);
  }
}

// An empty map gives UINT64_MAX, which FeedReady turns into a wait without time-out.
uint64_t KernelProcessTracker::NextDue() const {
  uint64_t due = UINT64_MAX;
  for (const auto& [pid, process] : processes_) due = std::min(due, process.due);
  return due;
}

bool KernelProcessFeedAllowed() {
  if (geteuid() != 0) return false;
  const char* setting = std::getenv("TARNVIK_LIVE_PROCESS");
  if (setting == nullptr) return true;
  const std::string value(setting);
  // The comparison is exact, so "OFF" or "no" leaves the feed on.
  return value != "0" && value != "off" && value != "false";
}

bool KernelProcessFeedRunning() { return TheFeed().running.load(); }

namespace {

// Caller holds feed.lock.
void StopFeedLocked(Feed& feed) {
  if (!feed.running.load()) return;
  // Waits for a turn in progress; after it the source is never called again.
  FdReader::Process().Remove(feed.source);
  feed.source = 0;
  feed.state.reset();  // the connector is closed here (or by the turn, on the reader)
  feed.takesNotices.store(false);
  {
    // The close and the reset to -1 happen under pendingLock, so a NoteKernelProcess call already
    // past its first check finds -1 and cannot write to a closed, perhaps reused, descriptor.
    std::lock_guard<std::mutex> hold(feed.pendingLock);
    feed.pending.clear();
    if (feed.pendingFd >= 0) close(feed.pendingFd);
    feed.pendingFd = -1;
  }
  feed.running.store(false);
}

// Caller holds feed.lock.
void StartFeedLocked(Feed& feed) {
  if (feed.running.load()) return;
  const bool notices = feed.notices.load();
  if (!notices && !KernelProcessFeedAllowed()) return;
  EnsureKernelProcessSchemas();
  int fd = -1;
  if (notices) {
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  } else {
    const char* step = nullptr;
    fd = OpenProcessConnector(kConnectorEvents, 4 << 20, &step);
  }
  // `running` stays false after a failure, so the next enabling call tries again; callers can
  // learn the outcome from KernelProcessFeedRunning.
  if (fd < 0) return;
  auto state = std::make_shared<FeedSource>(fd, notices);
  if (notices) {
    std::lock_guard<std::mutex> hold(feed.pendingLock);
    // Published before the reader knows the descriptor: a notice queued in between leaves the
    // eventfd readable, and the first turn picks it up.
    feed.pendingFd = fd;
    feed.takesNotices.store(true);
  }
  // Subscribed (or taking notices) before returning: every process the
  // enabling caller starts afterwards is seen.
  FdReader::SourceId source = 0;
  // The callback holds its own reference to the source, so the source lives as long as the reader
  // keeps the callback. The tracker is still empty, hence no time-out at first.
  if (!FdReader::Process().Add(
          "KernelProcess", fd, EPOLLIN, -1,
          [state](uint32_t revents) { return FeedReady(*state, revents); }, &source)) {
    if (notices) {
      feed.takesNotices.store(false);
      std::lock_guard<std::mutex> hold(feed.pendingLock);
      feed.pending.clear();
      // The eventfd is closed here because FeedSource leaves it alone in the notices form.
      close(feed.pendingFd);
      feed.pendingFd = -1;
    }
    return;  // `state` closes the connector
  }
  feed.source = source;
  feed.state = std::move(state);
  feed.running.store(true);
}

}  // namespace

void UpdateKernelProcessFeed(bool provider_enabled) {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  // Stored whether or not the start succeeds. Repeating the same call on a running or stopped feed
  // changes nothing else.
  feed.providerEnabled = provider_enabled;
  if (provider_enabled) {
    StartFeedLocked(feed);
  } else {
    StopFeedLocked(feed);
  }
}

void SetKernelProcessNotices(bool on) {
  Feed& feed = TheFeed();
  std::lock_guard<std::mutex> hold(feed.lock);
  if (feed.notices.load() == on) return;
  // The old source is stopped before the choice changes. The new one begins with an empty tracker,
  // so processes followed so far are forgotten.
  StopFeedLocked(feed);
  feed.notices.store(on);
  if (feed.providerEnabled) StartFeedLocked(feed);
}

bool KernelProcessNoticesOn() { return TheFeed().notices.load(); }

void NoteKernelProcess(const KernelProcessNotice& notice) {
  Feed& feed = TheFeed();
  // A cheap way out without the lock while no notices are taken; the check of pendingFd under the
  // lock is the one that decides.
  if (!feed.takesNotices.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> hold(feed.pendingLock);
  if (feed.pendingFd < 0) return;
  // When the queue is full the new notice is lost and the older ones stay, which keeps the order
  // of those that remain.
  if (feed.pending.size() >= kMaxPendingNotices) {
    feed.dropped.fetch_add(1);
    return;
  }
  feed.pending.push_back(notice);
  // The eventfd adds these up, so several notices before a turn cost one read and are taken
  // together.
  const uint64_t one = 1;
  (void)!write(feed.pendingFd, &one, sizeof one);
}

// Counts over the life of the program; stopping or restarting the feed does not reset it.
uint64_t DroppedKernelProcessNotices() { return TheFeed().dropped.load(); }

}  // namespace winemu
