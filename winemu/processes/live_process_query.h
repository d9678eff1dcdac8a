// One pass over a live process for a caller that wants every fact a
// process lookup gives at once: what OpenProcess with limited-query
// rights, GetProcessTimes, NtQueryInformationProcess (basic information)
// and QueryFullProcessImageNameW give together, read once each through
// one descriptor of the process's /proc directory instead of through a
// handle whose every call checks and reads the process again. Called by
// the kernel layer's process lookup (Kernel/KernelEmu/kernel_process.cc).
// Thread-safety: keeps no state; any thread.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

struct LiveProcessFacts {
  DWORD pid = 0;
  // NtQueryInformationProcess's InheritedFromUniqueProcessId and
  // PebBaseAddress.
  DWORD parent_pid = 0;
  uint64_t peb_address = 0;
  // GetProcessTimes' creation time (100 ns since 1601), and the start it
  // is made from (clock ticks after boot, as the stat line gives it).
  uint64_t create_time = 0;
  uint64_t start_ticks = 0;
  // QueryFullProcessImageNameW's path (the device path when asked with
  // PROCESS_NAME_NATIVE); empty where that call fails.
  WString image_path;
  // The owner of /proc/<pid> (-1 where it cannot be read).
  int64_t owner_uid = -1;
};

// The facts of the running process `pid`, with the image path as
// QueryFullProcessImageNameW gives it with `image_flags`. False with
// ERROR_INVALID_PARAMETER where OpenProcess would refuse the process
// limited-query rights (pid 0, no such process, a zombie, a thread that is
// not a process) or where it ended before its facts were read. Every fact
// is of the one process that the pid named when the call began.
bool QueryLiveProcess(DWORD pid, DWORD image_flags, LiveProcessFacts* facts);

// GetProcessTimes' creation time of a process whose stat line gives
// `start_ticks` (clock ticks after boot): for a reader of the stat line of
// its own that must name a process by the creation time every other lookup
// gives it. 0 where the boot time cannot be read.
uint64_t CreateTimeOfStartTicks(uint64_t start_ticks);

// The host's count of process and thread creations since it booted (the
// kernel's "processes" figure of /proc/stat); 0 where it cannot be read.
// Two readings bound how many processes started between them: at most
// their difference, which counts threads too.
uint64_t HostProcessCreations();

}  // namespace winemu
