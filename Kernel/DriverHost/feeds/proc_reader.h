// ProcReader: the host's one reader of /proc for the live feeds: a task's
// stat line (the name in parentheses taken from the first '(' to the last
// ')', so names with spaces or ')' of their own parse right), its status
// fields, its command line, the system call it waits in, its memory, its
// owner, its parent (through its pidfd where the kernel tells it), and the
// path behind one of the host's own descriptors. Each file read opens the
// file, reads it whole with plain reads (a stat or syscall line, which
// Linux makes whole at the first read, with one) and closes it.
// Called by the exec, process, volume, registry and network feeds and the
// benchmarks; every function is thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace driverhost {

// The fields of /proc/<pid>/stat the host reads.
struct ProcStat {
  int pid = 0;
  std::string name;  // the name in parentheses
  char state = 0;
  uint64_t parent_pid = 0;
  uint64_t utime_ticks = 0;  // clock ticks (sysconf(_SC_CLK_TCK)), ended threads included
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
};

// The system call a task waits in, with its six arguments and, where the
// line gives them, the task's user stack pointer and program counter at
// the call (0 otherwise).
struct ProcSyscall {
  long number = -1;
  uint64_t args[6] = {};
  uint64_t stack_pointer = 0;
  uint64_t program_counter = 0;
};

// Parses one stat line; false when it is malformed.
bool ParseProcStat(std::string_view text, ProcStat* stat);
// Parses a /proc/<pid>/syscall line; false when the task is in no system
// call ("running", "-1 ...") or the line is malformed.
bool ParseProcSyscall(std::string_view text, ProcSyscall* call);
// The NUL-separated strings of a command line (a final NUL ends the last).
std::vector<std::string> SplitNulList(std::string_view data);
// The same into `*parts`, its strings' buffers used again: a reader that
// splits one list after another keeps them.
void SplitNulListInto(std::string_view data, std::vector<std::string>* parts);

// The whole file /proc/<pid>/<name> (pid 0: /proc/self) into `*text`;
// false when it cannot be opened or read. `limit` bounds what is kept.
bool ReadProcFile(int pid, const char* name, std::string* text, size_t limit = 1 << 20);
// The same for a file that Linux makes whole at its first read (a stat or
// syscall line): one read, at most `limit` bytes kept.
bool ReadProcLine(int pid, const char* name, std::string* text, size_t limit);
bool ReadProcStat(int pid, ProcStat* stat);
// The parent of a process (its stat line's, as its pidfd tells it where
// the kernel can); false when the process is gone.
bool ReadParentPid(int pid, uint64_t* parent_pid);
bool ReadProcSyscall(int pid, ProcSyscall* call);
std::vector<std::string> ReadProcCommandLine(int pid);
// The value of a status field ("Tgid", "Uid", ...: the text after its
// colon, blanks trimmed); false when the file or the field is missing.
bool ReadProcStatusField(int pid, std::string_view field, std::string* value);
// The process (thread group) of a thread; 0 when it is gone.
uint64_t ProcessOfThread(int tid);
// The uid owning /proc/<pid>; false when the process is gone.
bool ReadProcOwner(int pid, uid_t* uid);
// Calls `each` with the id of every thread of the process (none when it is
// gone).
void ForEachThreadId(int pid, const std::function<void(int tid)>& each);
// The path a descriptor of this process names (/proc/self/fd/<fd>);
// empty when it cannot be read.
std::string DescriptorPath(int fd);

// One piece of another process's memory to read: `size` bytes at
// `address` into `out`; `read` says whether all of them were read.
struct RemoteSpan {
  uint64_t address = 0;
  void* out = nullptr;
  size_t size = 0;
  bool read = false;
};

// The memory of another process, read at its addresses (with the access
// ptrace would need; no descriptor held). Thread-compatible.
class ProcMemory {
 public:
  // The most spans one system call reads.
  static constexpr size_t kSpansPerCall = 1024;
  explicit ProcMemory(int pid) : pid_(pid) {}
  // The bytes read at `address` (at most `size`, fewer where the next page
  // is unmapped); -1 when nothing there can be read. One system call.
  ssize_t Read(uint64_t address, void* out, size_t size) const;
  // Reads every span whole or not at all (sets each one's `read`), up to
  // kSpansPerCall spans a system call: one call for spans that can all be
  // read, and one more after each span that cannot. Gives the count read.
  size_t ReadSpans(RemoteSpan* spans, size_t count) const;

 private:
  int pid_;
};

}  // namespace driverhost
