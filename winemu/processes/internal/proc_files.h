// The one reader of /proc in the Windows layer, and what it builds its
// process facts from: the stat and status files, whole files and symbolic
// links. Every read of a /proc file in the layer goes through ReadProcPath:
// plain reads into a string, never a stream, so that a process reaped while
// its file is read (read() then fails with ESRCH) is a result like any
// other, not an exception thrown out of an enumeration. Shared by the
// process and thread objects, the environment block, the telemetry record,
// the tokens, the sessions, the performance counters, the crash dumps and
// the system handle table; nothing outside the Windows layer includes this
// header. Thread-safety: the readers keep no state but the boot time, read
// once; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/processes/proc_stat.h"

namespace winemu::internal {

// The fields of /proc/<pid>/stat that the layer uses (the one parser of
// the line is winemu/processes/proc_stat.h).
using ProcStat = winemu::ProcStat;

// What a read of a /proc file came to.
enum class ProcRead {
  kRead,    // the whole file is in the output
  kGone,    // the process (or the file) is not there, or ended during the read
  kFailed,  // refused or failed otherwise (the output is left unchanged)
};

// Reads the whole file at `path` (at most `limit` bytes are kept) with plain
// reads; never throws. ENOENT and ESRCH, at the open or at any read, give
// kGone; any other failure kFailed; the output is written only for kRead.
ProcRead ReadProcPath(const std::string& path, std::string* contents, size_t limit = 16u << 20);
// The same through a descriptor the caller opened (and closes): what a
// read gives once the process behind the file was reaped after the open.
ProcRead ReadProcDescriptor(int fd, std::string* contents, size_t limit = 16u << 20);
// The same for /proc/<pid>/<name>.
ProcRead ReadProcFileOf(DWORD pid, const char* name, std::string* contents);

// The wall time of this boot (a FILETIME), the one every creation time and
// the boot time of the system facts are counted from: read once per
// process from the wall clock and the time since boot, and held to the
// millisecond so that every process of the system reads the same value;
// 0 when the clocks cannot be read.
uint64_t BootTimeAsFileTime();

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
// The same for the stat file at `name` relative to the directory `dir`
// ("<pid>/stat" relative to /proc).
bool ReadProcStatAt(int dir, const char* name, ProcStat* stat);
// A numeric field of /proc/<pid>/status ("Tgid", "Uid" (first value), ...).
bool ReadProcStatusNumber(DWORD pid, const char* field, uint64_t* value);
// A whole /proc/<pid>/<name> file; false when it cannot be read (the
// process is gone or the read failed: ReadProcFileOf tells which).
bool ReadProcFile(DWORD pid, const char* name, std::string* contents);
// The target of /proc/<pid>/<name> (cwd, exe, fd/N).
bool ReadProcLink(DWORD pid, const std::string& name, std::string* target);

}  // namespace winemu::internal
