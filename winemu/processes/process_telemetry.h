// Stands in for two facts the Windows kernel keeps per process and per
// boot that Linux spells differently:
// - the process telemetry record (PROCESS_TELEMETRY_ID_INFORMATION, what
//   NtQueryInformationProcess answers for ProcessTelemetryIdInformation,
//   class 64): built from /proc/<pid>. The process start key, unique for one
//   boot, is the process's start time in clock ticks since boot (field 22
//   of /proc/<pid>/stat) shifted left by 22 bits, or'ed with the pid (pids
//   stay below 2^22); the creation time is the boot time (the wall clock
//   less the time since boot, internal/proc_files.h) plus that start time,
//   as a FILETIME; the image path is the drive path of /proc/<pid>/exe; the command line is
//   /proc/<pid>/cmdline joined with spaces. The process handles are those of
//   winemu/processes/processes.h;
// - the boot identifier of the shared user data page (KUSER_SHARED_DATA
//   BootId): the first 32 bits of /proc/sys/kernel/random/boot_id, which
//   Linux draws anew at every boot.
// Thread-safety: no state is kept; any thread may call.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

inline constexpr uint32_t ProcessTelemetryIdInformation = 64;

// The start key of the process `pid` that started `start_ticks` clock
// ticks after boot, as the record gives it.
inline constexpr uint64_t ProcessStartKeyOf(DWORD pid, uint64_t start_ticks) {
  return (start_ticks << 22) | (pid & 0x3FFFFF);
}

// The record's fixed part (the strings follow it, their offsets counted
// from the record's start).
struct PROCESS_TELEMETRY_ID_INFORMATION {
  uint32_t HeaderSize;
  uint32_t ProcessId;
  uint64_t ProcessStartKey;
  uint64_t CreateTime;
  uint64_t CreateInterruptTime;
  uint64_t CreateUnbiasedInterruptTime;
  uint64_t ProcessSequenceNumber;
  uint64_t SessionCreateTime;
  uint32_t SessionId;
  uint32_t BootId;
  uint32_t ImageChecksum;
  uint32_t ImageTimeDateStamp;
  uint32_t UserSidOffset;
  uint32_t ImagePathOffset;
  uint32_t PackageNameOffset;
  uint32_t RelativeAppNameOffset;
  uint32_t CommandLineOffset;
};
static_assert(sizeof(PROCESS_TELEMETRY_ID_INFORMATION) == 96);

// The class-64 query of NtQueryInformationProcess: STATUS_SUCCESS with the
// record in `info` and its size in *returned; STATUS_BUFFER_TOO_SMALL with
// the size needed in *returned when `length` is short (or `info` null);
// STATUS_INVALID_HANDLE for a handle that names no process or a process
// that has exited.
NTSTATUS QueryProcessTelemetryIdInformation(HANDLE process, void* info, DWORD length,
                                            DWORD* returned);

// The start-key fields of that record alone (the pid, start key and
// creation time, as the class-64 query gives them), without reading the
// process's image path and command line: STATUS_INVALID_HANDLE as above,
// STATUS_INVALID_PARAMETER for a null `info`.
struct ProcessStartKeyInformation {
  uint32_t ProcessId;
  uint64_t ProcessStartKey;
  uint64_t CreateTime;
};
NTSTATUS QueryProcessStartKeyInformation(HANDLE process, ProcessStartKeyInformation* info);
// The boot identifier; false when the host does not tell it.
bool SharedUserDataBootId(uint32_t* boot_id);

}  // namespace winemu
