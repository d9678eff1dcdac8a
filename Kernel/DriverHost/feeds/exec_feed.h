// The live feed of process creations: fanotify executable-open permission
// events on the watched directories (the files directly in them). Each
// exec waits while the driver's creation callback asks the service; a
// block refuses the exec (the caller's execve fails with EPERM), anything
// else, a time-out included, lets it run. Execs by the host itself are let
// through at once. The creation notice carries the exec's own arguments as
// a command line, or none when they cannot be read, and the facts carry
// the user the process runs as; the exec's task and file (ExecImage) come
// beside them, for a caller that must know whether the exec replaces an
// image it reported or a fork's copy, and match the exec to other feeds.
// Needs CAP_SYS_ADMIN; Start reports plainly when fanotify is refused.
// Up to kDeciders reader threads (FeedReader) wait on the group together;
// each exec wakes one idle reader, which reads it and decides it itself, so
// an exec does not wait behind another one's verdict and no thread hands it
// on. One reader waits at idle: a reader that takes an exec while no other
// waits starts the next one first, and those past the first end after 5 s
// without an exec. The decider is called from all of them at once. Where the decider
// wants the user context of the exec's thread (its stack, read while the
// exec waits), the decision reads it through HeldContext when it needs it,
// on the reader: an exec it does not raise has none read. No exec
// waits longer than kVerdictBoundMs (the driver's own wait for the
// service's verdict) for its answer, whatever the decider does: one still
// undecided then is let run (VerdictBound), and while every reader is held
// past the bound the execs that wait unread are let run too. The facts of
// a held exec come from the call's record where a source of them is set
// (the eBPF feed's exec calls, SetCallSource: its task, its registers, its
// name and arguments, in one look-up), else, and for what the record does
// not hold whole, from the process's /proc files and memory. Start and
// Stop from one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/bpf/bpf_records.h"
#include "Kernel/DriverHost/feeds/feed_reader.h"
#include "Kernel/DriverHost/feeds/verdict_bound.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/KernelEmu/kernel_thread_context.h"
#include "Kernel/WinDriver/port/port.h"

namespace driverhost {

// The arguments of the exec that `pid` waits in (read from the call's
// arguments in its memory, on whichever of its threads makes the call: at
// most kMaxExecArguments strings, and none when they pass
// kMaxExecArgumentBytes in all); empty when they cannot be read or the
// process is in no exec call. Never what the process shows of itself:
// until the exec is done that is the previous image's command line.
inline constexpr size_t kMaxExecArguments = 4096;
inline constexpr size_t kMaxExecArgumentBytes = 128 * 1024;
std::vector<std::string> ExecArguments(int pid);

// The task and the file of one exec: the task's start (clock ticks after
// boot, as its stat line gives it; 0 when it cannot be read), its parent,
// and the executable's inode and device (stat(2)'s). And the registers of
// the exec's thread as it waits in the call: its user stack pointer and
// program counter (0 when they cannot be read), from which the caller can
// take the thread's return addresses (live_stack.h).
struct ExecImage {
  uint64_t task_start_ticks = 0;
  uint64_t parent_pid = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  // The file the exec call names (0: not read). Another file than the one
  // opened (inode, device) is the interpreter of a script, or the loader
  // of a program, that the exec opens on its way.
  uint64_t named_inode = 0;
  uint64_t named_device = 0;
  uint64_t stack_pointer = 0;
  uint64_t program_counter = 0;
  // The thread that waits in the exec call (0: not known).
  uint64_t exec_thread = 0;
};

// The facts of an exec's image file, read in one call (statx of `path`
// from `dirfd` with `flags`: the held descriptor itself with "" and
// AT_EMPTY_PATH) into the creation notice (its file object: read access,
// deleted where no name reaches the file, the file's birth and its
// identity) and the image's inode and device; false (nothing written)
// where it cannot be read.
bool ReadImageFileFacts(int dirfd, const char* path, int flags, kernelemu::CreateNotice* notice,
                        ExecImage* image);

// The user context of one held exec's thread, read when it is taken; and
// the exec's early release.
class HeldContext {
 public:
  // Reads it (ExecDecider::ReadContext) on the calling thread; null when
  // none is read. Once per exec.
  virtual std::shared_ptr<const kernelemu::UserThreadContext> Take() = 0;
  // Lets the exec run now, before its decision returns: the decision has
  // allowed it and will return success. From any thread, while the
  // decision runs; what the decision returns after it is not written.
  virtual void AllowNow() = 0;

 protected:
  ~HeldContext() = default;
};

// What the feed asks about the execs it holds: the host implements it once,
// tests their own. Every call from any reader, several at once.
class ExecDecider {
 public:
  // Whether the decisions take the user context of the exec's thread.
  virtual bool ReadsContext() const = 0;
  // The user context of the thread of `pid` that waits in the exec call
  // with those registers (the creating side's stack), read while it waits,
  // on the reader that holds the exec. `stack_top`: the stack's top as the
  // call's record copied it (empty where it holds none), up to
  // `stack_end`, its mapping's end; `mappings`: those its words point
  // into, as the call's entry found them (not made where there are none).
  virtual std::shared_ptr<const kernelemu::UserThreadContext> ReadContext(
      int pid, uint64_t stack_pointer, uint64_t program_counter,
      const std::vector<uint8_t>& stack_top, uint64_t stack_end, const EntryMappings& mappings) = 0;
  // Decides one exec: gives the creation status (success allows).
  // `context` gives what ReadContext read (null where it was not asked),
  // and lets an allowed exec run before the decision is done.
  virtual kernelemu::NTSTATUS Decide(const kernelemu::ProcessFacts& facts,
                                     kernelemu::CreateNotice notice, const ExecImage& image,
                                     HeldContext& context) = 0;

 protected:
  ~ExecDecider() = default;
};

class ExecFeed : private HeldGroup {
 public:
  // The longest an exec waits for its verdict, on the installed clock.
  static constexpr uint64_t kVerdictBoundMs = windriver::kSendTimeout100ns / 10000;

  ExecFeed();
  ~ExecFeed();
  // Where the exec call a process's first thread waits in is looked up
  // (false: none known, the /proc files are read, and `*call` is not
  // used); on true every field of `*call` is the record's, whatever an
  // earlier call left in it (DecodeLiveExecCall). Before Start, from the
  // thread that starts the feed. Called from every reader at once.
  using CallSource = std::function<bool(uint32_t pid, LiveExecCall* call)>;
  void SetCallSource(CallSource source) { call_source_ = std::move(source); }
  // Where the stack's top a call's record copied (LiveExecCall::stack_size
  // bytes) is looked up into call->stack, only for an exec whose context
  // is read (false: none, the waiting thread's stack is read instead).
  // The same way as the call source.
  using StackSource = std::function<bool(LiveExecCall* call)>;
  void SetStackSource(StackSource source) { stack_source_ = std::move(source); }
  // False (with `*error` set) when fanotify or a mark is refused. `decider`
  // outlives Stop.
  bool Start(const std::vector<std::string>& directories, ExecDecider* decider, std::string* error);
  void Stop();
  // The times the group's queue overflowed (its events are lost).
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  // The execs let run undecided: answered at the bound, and read and let
  // run while every reader was held past it.
  uint64_t undecided() const { return bound_.answered_at_bound() + bound_.answered_unread(); }

 private:
  static constexpr int kDeciders = 4;
  // Reads one exec of the group and decides it (the group is read without
  // blocking: another reader may have taken what woke this one); false
  // ends the reader.
  bool ReadEvents(const pollfd& source);
  void Handle(int fd, int pid);
  friend class HeldExec;
  // Writes the verdict for the event of `fd`; Respond also closes `fd`.
  void Answer(int fd, bool allow);
  void Respond(int fd, bool allow);
  // The bound's answers: lets the held exec of `fd` run, and reads and lets
  // run every exec that waits unread (its drain).
  void AllowHeld(int fd) override { Answer(fd, true); }
  size_t AllowUnread() override;

  ExecDecider* decider_ = nullptr;
  CallSource call_source_;
  StackSource stack_source_;
  int fanotify_fd_ = -1;
  pid_t own_pid_ = 0;
  std::atomic<uint64_t> overflows_{0};
  VerdictBound bound_;
  FeedReader reader_;
};

}  // namespace driverhost
