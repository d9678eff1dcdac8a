// Stands in for GetSystemTimes: the processor time of the whole machine
// since boot, summed over every processor, from the host's /proc/stat
// ("cpu" line, in clock ticks of sysconf(_SC_CLK_TCK)). As on Windows, the
// kernel time includes the idle time: idle is idle and I/O wait, kernel is
// system, interrupt and soft-interrupt time plus idle, user is user and
// nice time. The values are durations in 100-ns units in FILETIME form.
// Faults (winemu/base/api_faults.h): "GetSystemTimes".
// Thread-safety: any thread; no state.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/files/file_api.h"

namespace winemu {

// False with ERROR_GEN_FAILURE when the figures cannot be read; any of the
// three outputs may be null.
bool GetSystemTimes(FILETIME* idle, FILETIME* kernel, FILETIME* user);

}  // namespace winemu
