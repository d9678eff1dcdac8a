// The one parser of a /proc/<pid>/stat line (or a task's), for every part
// that reads one: the Windows layer's process facts, the thread registry's
// CPU times and the driver host's process feed. The line is
// "pid (comm) state ppid ...": the name may hold blanks and parentheses, so
// the fields are read from after its last closing parenthesis.
// Thread-safety: no state; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace winemu {

// The fields of a stat line that the tree reads.
struct ProcStat {
  int pid = 0;
  std::string comm;  // the name in parentheses
  char state = '?';
  uint32_t ppid = 0;
  uint64_t utime_ticks = 0;  // clock ticks (sysconf(_SC_CLK_TCK)), ended threads included
  uint64_t stime_ticks = 0;
  int64_t priority = 0;
  uint64_t num_threads = 0;
  uint64_t start_time_ticks = 0;  // clock ticks since boot
  uint64_t vsize = 0;
  // Field 38: -1 for a thread that is not its process's leader.
  bool exit_signal_known = false;
  int exit_signal = 0;
};

// Parses one line: true with `*stat` filled; false for a line without a
// name in parentheses, whose pid is not a number, whose state is not one
// letter, or whose fields 4 to 23 are not all there and numbers (`*stat`
// may be partly written then). A trailing newline is allowed.
bool ParseProcStat(std::string_view line, ProcStat* stat);

}  // namespace winemu
