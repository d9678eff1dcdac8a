// The records of the host's eBPF programs (live_event_records.h) decoded
// into the facts the host raises: a process start with its image path and
// its arguments as run, a fork, an exit with its code, a TCP connection's
// end on this host with the process that made or took it, and an open that
// truncates a file.
// Called by the eBPF feed (bpf_feed.cc) on its drain thread and by tests;
// every length in a record is checked against the record's size before it
// is used, so a short or damaged record is refused, never read past.
// No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Kernel/DriverHost/feeds/live_stack.h"
#include "Kernel/DriverHost/network/network_feed.h"

namespace driverhost {

struct LiveExec {
  uint32_t pid = 0;
  uint32_t parent_pid = 0;
  uint32_t uid = 0;
  uint64_t time_ns = 0;  // CLOCK_MONOTONIC, when the new image took over
  uint64_t start_boottime_ns = 0;
  uint64_t inode = 0;
  uint32_t device = 0;  // the kernel's encoding: major << 20 | minor
  std::string path;     // as the exec call named it
  std::vector<std::string> arguments;
  bool arguments_complete = true;  // false: cut at the record's room, or unread
};

struct LiveFork {
  uint32_t parent_pid = 0;
  uint32_t child_pid = 0;
  uint64_t start_boottime_ns = 0;
  int64_t uid = -1;  // the child's effective user (-1: not known)
  // The parent's start (0: not known): with its pid, which process it is.
  uint64_t parent_start_boottime_ns = 0;
  uint32_t parent_tid = 0;  // the parent's thread that forked (0: not known)
};

struct LiveExit {
  uint32_t pid = 0;
  int32_t exit_code = 0;  // the exit status, or 128 + the signal that ended it
  uint64_t start_boottime_ns = 0;
  uint64_t time_ns = 0;  // CLOCK_MONOTONIC, as the task exited (0: not known)
  uint32_t tid = 0;      // the task that exited
};

// An open for writing with O_TRUNC as it entered (before it truncated the
// file): the call's directory descriptor and name, as the caller gave them.
struct LiveTruncate {
  uint32_t pid = 0;
  int32_t directory_fd = 0;  // AT_FDCWD: the process's working directory
  std::string path;
};

struct LiveRecord {
  enum Kind { kNone, kExec, kFork, kExit, kFlow, kTruncate } kind = kNone;
  LiveExec exec;
  LiveFork fork;
  LiveExit exit;
  FlowEnd flow;
  LiveTruncate truncate;
};

// An exec call under way as its process's first thread entered it (the
// programs' exec_calls map: tk_live_exec_call), for the exec watch that
// holds the exec: the task's facts, the call's number, first arguments and
// registers, and the name and argument strings where the record holds them
// whole (else the call's memory is read for them), and the top of the
// caller's stack as it entered the call (empty: not copied, or not looked
// up: the exec_stacks map's, DecodeLiveExecStack) with the end of its
// mapping.
struct LiveExecCall {
  uint32_t tid = 0;
  uint32_t parent_pid = 0;
  uint32_t uid = 0;  // effective
  uint64_t start_boottime_ns = 0;
  long number = -1;
  uint64_t args[3] = {};
  uint64_t stack_pointer = 0;
  uint64_t program_counter = 0;
  bool has_name = false;
  std::string name;
  bool arguments_complete = false;
  std::vector<std::string> arguments;
  uint64_t stack_end = 0;   // of the stack's mapping, where its top was copied
  uint32_t stack_size = 0;  // the bytes copied (in the exec_stacks array)
  uint32_t stack_slot = 0;  // the array's slot + 1 they lie in (0: none)
  std::vector<uint8_t> stack;
  // The mappings the copied words point into, with the stack (not made
  // where the program made none).
  EntryMappings mappings;
};

// Decodes one exec call's map value; false when its sizes do not fit.
bool DecodeLiveExecCall(const void* data, size_t size, LiveExecCall* out);
// Takes the stack's top of the decoded `call` from one exec_stacks map
// value into call->stack: false (and none) unless the value was copied at
// that same call (its thread, start and stack pointer) and holds the
// bytes the call counts.
bool DecodeLiveExecStack(const void* data, size_t size, LiveExecCall* call);
// The same from a slot of the stacks' array (tk_live_stack_slot) that the
// programs may write while it is read: false (and no stack) unless the
// slot was whole and the same before and after the copy, and holds the
// call's stack. `slot` points at the slot's `bytes` bytes.
bool ReadLiveStackSlot(const void* slot, size_t bytes, LiveExecCall* call);
// The slot (+ 1) that an entry of the call index (TK_CALL_INDEX_ENTRIES)
// names for thread `tid`: 0 where it names another thread, or none.
uint32_t LiveCallSlotOf(uint64_t entry, uint32_t tid);
// Thread `tid`'s exec call, decoded from a slot of the stacks' array
// (`slot`, of `bytes` bytes) that the programs may write while it is read:
// false unless the slot was whole and the same before and after the copy,
// its owner and its call are the thread's and the call decodes.
bool ReadLiveCallSlot(const void* slot, size_t bytes, uint32_t tid, LiveExecCall* out);

// Decodes one ring-buffer record; false (kind kNone) for a record of an
// unknown kind or one whose sizes do not fit its bytes.
bool DecodeLiveRecord(const void* data, size_t size, LiveRecord* out);

// The exit code of a wait(2) status: the status a process exited with, or
// 128 + the signal that ended it.
int32_t ExitCodeOfWaitStatus(uint32_t status);

// The clock ticks after boot (as /proc/PID/stat counts a task's start) of a
// boot-time instant in nanoseconds.
uint64_t ClockTicksOfBootNs(uint64_t boottime_ns);

// The Linux path of an exec's image: the path it was run by, made absolute
// and free of links where the file system still has it (a relative path
// through the process's working directory while it lives); as run where
// it cannot be resolved.
std::string LiveImagePath(const LiveExec& exec);

// Whether the kernel's encoding of a device number names the same device
// as a stat(2) st_dev.
bool SameDevice(uint32_t kernel_device, uint64_t stat_device);

}  // namespace driverhost
