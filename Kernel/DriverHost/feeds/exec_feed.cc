#include "Kernel/DriverHost/feeds/exec_feed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "Kernel/DriverHost/feeds/live_stack.h"
#include "Kernel/DriverHost/feeds/permission_groups.h"
#include "Kernel/DriverHost/feeds/proc_reader.h"
#include "Kernel/KernelEmu/kernel_services.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/live_process_query.h"

namespace driverhost {

using namespace kernelemu;

namespace {

constexpr uint64_t kPage = 4096;

// The bytes from `address` to the end of its page, at most `size`: a read
// that stays in one page never runs into the unmapped page after it.
size_t InPage(uint64_t address, size_t size) {
  return static_cast<size_t>(std::min<uint64_t>(size, kPage - address % kPage));
}

// Reads the NUL-ended string at `pointer` of the waiting process's memory
// onto `*text`; false when a read fails or the string passes `limit`
// bytes.
bool ReadString(const ProcMemory& memory, uint64_t pointer, size_t limit, std::string* text) {
  char chunk[kPage];
  for (;;) {
    const uint64_t at = pointer + text->size();
    const ssize_t n = memory.Read(at, chunk, InPage(at, sizeof chunk));
    if (n <= 0) return false;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\0', static_cast<size_t>(n)));
    text->append(chunk, end != nullptr ? static_cast<size_t>(end - chunk) : static_cast<size_t>(n));
    if (text->size() > limit) return false;
    if (end != nullptr) return true;
  }
}

// The first bytes of each string, read for all strings of an exec in one
// system call: most are shorter, the rest of a longer one is read after.
constexpr size_t kFirstStringBytes = 256;

// Reads the NUL-ended pointer array at `address` of the waiting process's
// memory (at most kMaxExecArguments pointers, the NUL not counted); false
// when a read fails.
bool ReadPointerArray(const ProcMemory& memory, uint64_t address, std::vector<uint64_t>* out) {
  uint64_t pointers[kPage / 8];
  size_t held = 0, next = 0;  // pointers read ahead, and the next one's index
  for (size_t i = 0; i < kMaxExecArguments; ++i) {
    if (next == held) {
      const uint64_t at = address + i * 8;
      const ssize_t n = memory.Read(at, pointers, InPage(at, sizeof pointers));
      if (n < 8) return false;
      held = static_cast<size_t>(n) / 8;
      next = 0;
    }
    const uint64_t pointer = pointers[next++];
    if (pointer == 0) return true;
    out->push_back(pointer);
  }
  return true;
}

// Reads the NUL-ended strings at `pointers` of the waiting process's
// memory into `*texts`: the first bytes of all of them in one batch, then
// the rest of each that goes on. `ended[i]` is false where string i could
// not be read whole; a string is read no further than `limit(i, bytes of
// the strings before it)` bytes (past that it counts as not read).
template <typename Limit>
void ReadStrings(const ProcMemory& memory, const std::vector<uint64_t>& pointers, Limit limit,
                 std::vector<std::string>* texts, std::vector<bool>* ended) {
  const size_t count = pointers.size();
  texts->assign(count, std::string());
  ended->assign(count, false);
  std::vector<char> chunks(count * kFirstStringBytes);
  std::vector<RemoteSpan> spans(count);
  for (size_t i = 0; i < count; ++i) {
    spans[i] = {pointers[i], chunks.data() + i * kFirstStringBytes,
                InPage(pointers[i], kFirstStringBytes), false};
  }
  memory.ReadSpans(spans.data(), count);
  size_t before = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t most = limit(i, before);
    std::string& text = (*texts)[i];
    bool whole = false;
    if (spans[i].read) {
      const char* chunk = static_cast<const char*>(spans[i].out);
      const char* end = static_cast<const char*>(std::memchr(chunk, '\0', spans[i].size));
      text.assign(chunk, end != nullptr ? static_cast<size_t>(end - chunk) : spans[i].size);
      whole =
          text.size() <= most && (end != nullptr || ReadString(memory, pointers[i], most, &text));
    } else {
      // A first read that failed may have crossed no page: read it alone.
      whole = ReadString(memory, pointers[i], most, &text);
    }
    (*ended)[i] = whole;
    before += text.size();
  }
}

// The system call the task waits in (`tid` of process `pid`, 0: the
// process's first thread). A task shows "running" there until it is off
// its processor, and an exec that has just raised its permission event may
// not have gone to sleep for the answer yet (on a busy machine it may wait
// long for a processor); it will, since it waits for that answer, so its
// call is read again until it shows one (for kRunningWait at most). False
// when the task is in no call, is gone, or went on running.
bool ReadWaitingCall(int pid, int tid, ProcSyscall* call) {
  constexpr auto kRunningWait = std::chrono::seconds(2);
  char name[48];
  if (tid == 0) {
    std::snprintf(name, sizeof name, "syscall");
  } else {
    std::snprintf(name, sizeof name, "task/%d/syscall", tid);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int attempt = 0;; ++attempt) {
    std::string text;
    if (!ReadProcLine(pid, name, &text, 512)) return false;
    if (ParseProcSyscall(text, call)) return true;
    if (text.rfind("running", 0) != 0) return false;
    if (std::chrono::steady_clock::now() - start >= kRunningWait) return false;
    if (attempt < 16) {
      sched_yield();
    } else {
      const timespec pause{0, 20000};  // paces the reads only
      nanosleep(&pause, nullptr);
    }
  }
}

bool IsExecCall(const ProcSyscall& call) {
  return call.number == SYS_execve || call.number == SYS_execveat;
}

// The exec call a thread of `pid` waits in: its first thread's, else (an
// exec from another thread of a threaded program) the one of its threads
// that is in an exec call (`*thread`, where given, gets which).
bool FindExecCall(int pid, ProcSyscall* call, int* thread = nullptr) {
  if (ReadWaitingCall(pid, 0, call) && IsExecCall(*call)) {
    if (thread != nullptr) *thread = pid;
    return true;
  }
  bool found = false;
  ForEachThreadId(pid, [&](int tid) {
    if (!found && tid != pid) {
      found = ReadWaitingCall(pid, tid, call) && IsExecCall(*call);
      if (found && thread != nullptr) *thread = tid;
    }
  });
  return found;
}

// What the exec call `call` of `pid` names in its memory: its arguments
// (none when they cannot be read or pass kMaxExecArgumentBytes in all) and
// the file (empty `*name` with false from `*has_name` when it cannot be
// read), all read at once.
void ReadCallStrings(int pid, const ProcSyscall& call, std::vector<std::string>* arguments,
                     std::string* name, bool* has_name) {
  constexpr size_t kMaxNameBytes = 4096;
  const bool at = call.number == SYS_execveat;
  const ProcMemory memory(pid);
  std::vector<uint64_t> pointers{at ? call.args[1] : call.args[0]};
  const uint64_t argv = at ? call.args[2] : call.args[1];
  bool arguments_read = argv == 0 || ReadPointerArray(memory, argv, &pointers);
  std::vector<std::string> texts;
  std::vector<bool> ended;
  ReadStrings(
      memory, pointers,
      [&](size_t i, size_t before) {
        // The name has its own cap; the arguments share theirs.
        if (i == 0) return kMaxNameBytes;
        const size_t used = before - texts[0].size();  // the arguments before this one
        return kMaxExecArgumentBytes - std::min(used, kMaxExecArgumentBytes);
      },
      &texts, &ended);
  *has_name = ended[0];
  *name = *has_name ? std::move(texts[0]) : std::string();
  arguments->clear();
  for (size_t i = 1; i < texts.size() && arguments_read; ++i) arguments_read = ended[i];
  if (!arguments_read) return;
  for (size_t i = 1; i < texts.size(); ++i) arguments->push_back(std::move(texts[i]));
}

// The file (its inode and device) named `name` by the exec call `call` of
// `pid`, as the process sees it: its path through the process's root,
// working directory or directory descriptor; false when it cannot be read.
bool NamedFile(int pid, const ProcSyscall& call, const std::string& name, uint64_t* inode,
               uint64_t* device) {
  const bool at = call.number == SYS_execveat;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string path;
  if (!name.empty() && name[0] == '/') {
    path = proc + "/root" + name;
  } else {
    const int dirfd = at ? static_cast<int>(call.args[0]) : AT_FDCWD;
    path = (dirfd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(dirfd)) +
           (name.empty() ? "" : "/" + name);  // empty: execveat of the descriptor itself
  }
  struct stat file;
  if (::stat(path.c_str(), &file) != 0) return false;
  *inode = file.st_ino;
  *device = file.st_dev;
  return true;
}

}  // namespace

bool ReadImageFileFacts(int dirfd, const char* path, int flags, CreateNotice* notice,
                        ExecImage* image) {
  struct statx file {};
  if (statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &file) !=
      0) {
    return false;
  }
  image->inode = file.stx_ino;
  image->device = makedev(file.stx_dev_major, file.stx_dev_minor);
  notice->file_object_present = true;
  // The image is open for reading; one no name reaches (unlinked, or a
  // memory file that never had one) is deleted.
  notice->file_object_flags = wire::kFileObjectReadAccess;
  if (file.stx_nlink == 0) notice->file_object_flags |= wire::kFileObjectDeleted;
  if ((file.stx_mask & STATX_BTIME) != 0) {
    notice->file_creation_time = winemu::kFileTimeUnixEpoch +
                                 static_cast<uint64_t>(file.stx_btime.tv_sec) * 10000000ULL +
                                 file.stx_btime.tv_nsec / 100;
  }
  // The file's id as the file layer gives it (its inode in the first 8
  // bytes), and the same number as its reference; Linux keeps no change
  // journal record per file, so no sequence number.
  wire::FileIdentityRecord identity{};
  std::memcpy(identity.file_id, &image->inode, sizeof image->inode);
  identity.file_reference = image->inode;
  notice->file_identity_present = true;
  static_assert(sizeof identity == sizeof notice->file_identity);
  std::memcpy(notice->file_identity, &identity, sizeof identity);
  return true;
}

// A seam only tests drive: the held exec reads its call's arguments and name together.
std::vector<std::string> ExecArguments(int pid) {
  // The exec waits inside the system call, before the new image replaces
  // the old one: /proc/<pid>/cmdline still shows the caller's arguments
  // (another program's, or the same program's before the exec), while the
  // call's own arguments are still in the caller's memory. Those or none:
  // what the process shows of itself is never the exec's.
  ProcSyscall call;
  if (!FindExecCall(pid, &call)) return {};
  std::vector<std::string> arguments;
  std::string name;
  bool has_name = false;
  ReadCallStrings(pid, call, &arguments, &name, &has_name);
  return arguments;
}

// The context of a held exec, read on its reader when the decision takes
// it (once), or none: with the stack's top its call's record copied
// (`entered`, looked up through `stacks` then) where there is one. And the
// exec's answer where the decision allows it early.
class HeldExec final : public HeldContext {
 public:
  HeldExec(ExecFeed* feed, int fd, uint64_t ticket, ExecDecider* decider, int pid,
           uint64_t stack_pointer, uint64_t program_counter, const ExecFeed::StackSource* stacks,
           LiveExecCall* entered)
      : feed_(feed),
        fd_(fd),
        ticket_(ticket),
        decider_(decider),
        pid_(pid),
        stack_pointer_(stack_pointer),
        program_counter_(program_counter),
        stacks_(stacks),
        entered_(entered) {}
  std::shared_ptr<const UserThreadContext> Take() override {
    if (decider_ == nullptr) return nullptr;
    ExecDecider* const decider = std::exchange(decider_, nullptr);
    static const std::vector<uint8_t> kNone;
    static const EntryMappings kNoMappings;
    if (entered_ == nullptr || stacks_ == nullptr || !*stacks_ || !(*stacks_)(entered_)) {
      return decider->ReadContext(pid_, stack_pointer_, program_counter_, kNone, 0, kNoMappings);
    }
    return decider->ReadContext(pid_, stack_pointer_, program_counter_, entered_->stack,
                                entered_->stack_end, entered_->mappings);
  }
  void AllowNow() override {
    if (answered_.exchange(true, std::memory_order_acq_rel)) return;
    // A verdict after the bound comes too late: the exec runs already.
    if (feed_->bound_.Settle(ticket_)) feed_->Answer(fd_, true);
  }
  // Answers the exec with the decision's verdict unless it was let run.
  void Conclude(bool allow) {
    if (answered_.exchange(true, std::memory_order_acq_rel)) return;
    if (feed_->bound_.Settle(ticket_)) feed_->Answer(fd_, allow);
  }

 private:
  ExecFeed* feed_;
  int fd_;
  uint64_t ticket_;
  std::atomic<bool> answered_{false};
  ExecDecider* decider_;
  int pid_;
  uint64_t stack_pointer_;
  uint64_t program_counter_;
  const ExecFeed::StackSource* stacks_;
  LiveExecCall* entered_;  // null: no record of the call
};

ExecFeed::ExecFeed() = default;

ExecFeed::~ExecFeed() { Stop(); }

bool ExecFeed::Start(const std::vector<std::string>& directories, ExecDecider* decider,
                     std::string* error) {
  decider_ = decider;
  own_pid_ = getpid();
  fanotify_fd_ =
      fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fanotify_fd_ < 0) {
    *error = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  // Above every other descriptor: a host that dies releases this group
  // first, which lets every exec it holds go (permission_groups.h).
  fanotify_fd_ = RaisePermissionGroup(fanotify_fd_, PermissionGroupPlace::kExec);
  for (const std::string& directory : directories) {
    if (fanotify_mark(fanotify_fd_, FAN_MARK_ADD, FAN_OPEN_EXEC_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      directory.c_str()) != 0) {
      *error = "fanotify_mark " + directory + ": " + std::strerror(errno);
      close(fanotify_fd_);
      fanotify_fd_ = -1;
      return false;
    }
  }
  if (!bound_.Start(kVerdictBoundMs, kDeciders, this, error)) {
    Stop();
    return false;
  }
  FeedReader::Loop loop;
  loop.name = "ExecFeed";
  loop.sources = [this] { return std::vector<pollfd>{{fanotify_fd_, POLLIN, 0}}; };
  loop.handle = [this](const pollfd* sources) { return ReadEvents(sources[0]); };
  loop.readers = kDeciders;
  if (!reader_.Start(std::move(loop), error)) {
    Stop();
    return false;
  }
  return true;
}

void ExecFeed::Stop() {
  // The held execs go on at once, not when their deciders end (one may wait
  // for the service's verdict as long as the driver waits).
  bound_.AllowAll();
  reader_.Stop();
  bound_.Stop();
  // Closing the group lets every exec still waiting run.
  if (fanotify_fd_ >= 0) close(fanotify_fd_);
  fanotify_fd_ = -1;
}

void ExecFeed::Answer(int fd, bool allow) {
  const fanotify_response response{static_cast<__s32>(fd),
                                   static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
  // Fails only while the group closes, which lets the exec go as well.
  (void)!write(fanotify_fd_, &response, sizeof response);
}

void ExecFeed::Respond(int fd, bool allow) {
  Answer(fd, allow);
  close(fd);
}

size_t ExecFeed::AllowUnread() {
  size_t answered = 0;
  fanotify_event_metadata event;
  // The group is read without blocking: until it is empty.
  while (read(fanotify_fd_, &event, sizeof event) >= static_cast<ssize_t>(FAN_EVENT_METADATA_LEN)) {
    if (event.vers != FANOTIFY_METADATA_VERSION) continue;
    if ((event.mask & FAN_Q_OVERFLOW) != 0) {
      overflows_.fetch_add(1, std::memory_order_relaxed);
    } else if (event.fd >= 0) {
      Respond(event.fd, true);
      if (static_cast<pid_t>(event.pid) != own_pid_) ++answered;
    }
  }
  return answered;
}

bool ExecFeed::ReadEvents(const pollfd& source) {
  if ((source.revents & POLLIN) == 0) return true;
  // One event at a time: the events after it wake the other readers.
  fanotify_event_metadata event;
  const ssize_t n = read(fanotify_fd_, &event, sizeof event);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n < static_cast<ssize_t>(FAN_EVENT_METADATA_LEN) || event.vers != FANOTIFY_METADATA_VERSION) {
    return true;
  }
  if ((event.mask & FAN_Q_OVERFLOW) != 0) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
  } else if (event.fd >= 0) {
    if (static_cast<pid_t>(event.pid) == own_pid_) {
      Respond(event.fd, true);  // the host's own execs go at once
    } else {
      Handle(event.fd, event.pid);
    }
  }
  return true;
}

namespace {

// The facts of the exec `pid` waits in from its /proc files: the call its
// thread waits in (false: none), its task's start and parent, and the user
// it acts as.
bool ReadExecFromProc(int pid, ProcSyscall* call, ProcessFacts* facts, ExecImage* image) {
  int thread = 0;
  const bool in_call = FindExecCall(pid, call, &thread);
  image->exec_thread = static_cast<uint64_t>(thread);
  // The creation time every other lookup of the process gives (its fork,
  // from its stat line): a response that checks it before ending the
  // process must find the same one. The same line gives the parent.
  ProcStat stat;
  if (ReadProcStat(pid, &stat)) {
    image->task_start_ticks = stat.start_ticks;
    facts->parent_process_id = stat.parent_pid;
  } else if (!ReadParentPid(pid, &facts->parent_process_id)) {
    facts->parent_process_id = 0;
  }
  // The effective user of the waiting process (its status line's second
  // "Uid": real, effective, saved, file system), the user it acts as: a
  // set-user-id parent's child runs as its owner, not as who started it.
  std::string uid;
  if (ReadProcStatusField(pid, "Uid", &uid)) {
    char* end = nullptr;
    (void)std::strtoul(uid.c_str(), &end, 10);
    const char* effective = end;
    const unsigned long value = std::strtoul(effective, &end, 10);
    if (end != effective) facts->linux_uid = static_cast<int64_t>(value);
  }
  return in_call;
}

// The same from the record of the call its first thread entered: the
// task's facts as the kernel had them then (the stat line's start is the
// same boot-time instant in clock ticks).
void TakeRecordedExec(const LiveExecCall& entered, ProcSyscall* call, ProcessFacts* facts,
                      ExecImage* image) {
  call->number = entered.number;
  for (size_t i = 0; i < 3; ++i) call->args[i] = entered.args[i];
  call->stack_pointer = entered.stack_pointer;
  call->program_counter = entered.program_counter;
  image->task_start_ticks = ClockTicksOfBootNs(entered.start_boottime_ns);
  image->exec_thread = entered.tid;
  facts->parent_process_id = entered.parent_pid;
  facts->linux_uid = static_cast<int64_t>(entered.uid);
}

}  // namespace

void ExecFeed::Handle(int fd, int pid) {
  const uint64_t ticket = bound_.Hold(fd);
  ProcSyscall call;
  ProcessFacts facts;
  ExecImage image;
  facts.process_id = static_cast<uint64_t>(pid);
  // The record's stack copy (16 KB), mappings, name and arguments fill
  // buffers this thread keeps from one exec to the next: the source decodes
  // each record into the call afresh, in the buffers the last one left.
  thread_local LiveExecCall entered;
  const bool recorded = call_source_ && call_source_(static_cast<uint32_t>(pid), &entered);
  bool in_call = true;
  if (recorded) {
    TakeRecordedExec(entered, &call, &facts, &image);
  } else {
    in_call = ReadExecFromProc(pid, &call, &facts, &image);
  }
  // The time of the exec where the task's start is unknown.
  facts.create_time =
      image.task_start_ticks != 0 ? winemu::CreateTimeOfStartTicks(image.task_start_ticks) : 0;
  if (facts.create_time == 0) facts.create_time = KeQuerySystemTimePrecise();
  image.parent_pid = facts.parent_process_id;
  CreateNotice notice;
  // One call for the file's identity, links and birth, on the descriptor
  // the exec opened: the file it runs, whatever its name says by now.
  const bool stated = ReadImageFileFacts(fd, "", AT_EMPTY_PATH, &notice, &image);
  const std::string opened = DescriptorPath(fd);
  // A program run again is named as its mappings are: once per file, path
  // and volume table.
  facts.image_path = stated && !opened.empty()
                         ? MappedFileDevicePath(image.device, image.inode, opened)
                         : NtPathOfLinuxPath(opened);
  notice.parent_process_id = facts.parent_process_id;
  notice.creating_process_id = facts.parent_process_id;
  notice.image_file_name = facts.image_path;
  if (in_call) {
    // The record's strings where it holds them whole, used where they lie.
    const std::vector<std::string>* arguments = &entered.arguments;
    const std::string* name = &entered.name;
    std::vector<std::string> read_arguments;
    std::string read_name;
    bool has_name = true;
    if (!recorded || !entered.has_name || !entered.arguments_complete) {
      // What the record could not hold whole is read from the call's memory.
      ReadCallStrings(pid, call, &read_arguments, &read_name, &has_name);
      arguments = &read_arguments;
      name = &read_name;
    }
    notice.command_line = winemu::BuildCommandLineAsRun(*arguments);
    image.stack_pointer = call.stack_pointer;
    image.program_counter = call.program_counter;
    if (has_name && !opened.empty() && *name == opened) {
      // The call names the file it opened by the path it has (the host's
      // root is the process's where the paths agree this far).
      image.named_inode = image.inode;
      image.named_device = image.device;
    } else if (!has_name || !NamedFile(pid, call, *name, &image.named_inode, &image.named_device)) {
      image.named_inode = image.named_device = 0;
    }
  } else {
    notice.command_line = winemu::BuildCommandLineAsRun({});
  }
  // The stack is read only for an exec the decision raises, once it needs
  // it: its top from the call's record where that copied it.
  const bool reads = in_call && decider_->ReadsContext();
  HeldExec held(this, fd, ticket, reads ? decider_ : nullptr, pid, call.stack_pointer,
                call.program_counter, &stack_source_, recorded ? &entered : nullptr);
  const bool allow = NT_SUCCESS(decider_->Decide(facts, std::move(notice), image, held));
  held.Conclude(allow);
  close(fd);
}

}  // namespace driverhost
