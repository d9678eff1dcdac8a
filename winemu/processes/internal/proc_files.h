// The readers of /proc/<pid> the Windows layer builds its process facts
// from: the stat and status files, whole files and symbolic links. Shared
// by the process and thread objects, the environment block, the tokens,
// the sessions, the performance counters and the system handle table;
// nothing outside the Windows layer includes this header. Thread-safety:
// the readers keep no state.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"

namespace winemu::internal {

// The fields of /proc/<pid>/stat that the layer uses.
struct ProcStat {
  std::string comm;
  char state = '?';
  DWORD ppid = 0;
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  int64_t priority = 0;
  uint64_t num_threads = 0;
  uint64_t start_time_ticks = 0;  // clock ticks since boot
  uint64_t vsize = 0;
  // Field 38: -1 for a thread that is not its process's leader.
  bool exit_signal_known = false;
  int exit_signal = 0;
};

// The creation time (a FILETIME) of a process or thread that started
// `start_time_ticks` clock ticks after boot (field 22 of its stat file);
// 0 when the boot time cannot be read.
uint64_t CreateTimeFromStartTicks(uint64_t start_time_ticks);

// /proc/<pid>/stat, or /proc/<pid>/task/<tid>/stat when tid is non-zero.
bool ReadProcStat(DWORD pid, DWORD tid, ProcStat* stat);
// The same through a descriptor of /proc/<pid> (opened as a directory):
// it names one process, so a read through it is of that process or fails,
// whatever the pid has come to name since.
bool ReadProcStatAt(int proc_dir, ProcStat* stat);
// A numeric field of /proc/<pid>/status ("Tgid", "Uid" (first value), ...).
bool ReadProcStatusNumber(DWORD pid, const char* field, uint64_t* value);
// A whole /proc/<pid>/<name> file; false when it cannot be read.
bool ReadProcFile(DWORD pid, const char* name, std::string* contents);
// The target of /proc/<pid>/<name> (cwd, exe, fd/N).
bool ReadProcLink(DWORD pid, const std::string& name, std::string* target);

}  // namespace winemu::internal
