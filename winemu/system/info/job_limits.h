// Stands in for the job-object limits the agent puts on itself
// (SetInformationJobObject with the extended limits and the CPU-rate
// control, QueryInformationJobObject), for SetProcessWorkingSetSizeEx and
// for GetActiveProcessorCount. The jobs are those of
// winemu/processes/launch/job_objects.h; this file keeps their limits.
//
// The calling process joins a job with AssignSelfToJobObject (the job
// calls of job_objects.h take only child processes, whose groups a job
// ends). A limit set here is recorded per job handle, and for the job the
// process is in, when the service has a cgroup of its own (its cgroup lists no other process and
// its files are writable) the limits are also carried out there: the CPU rate becomes cgroup v2
// "cpu.max" (or v1 "cpu.cfs_quota_us" with the v1 period), the working-set maximum v2
// "memory.high". Otherwise the recorded state is all there is, which tests read back. A test may
// point the cgroup at a directory of its own.
//
// Thread-safety: every call may be made from any thread; the records are
// guarded by one lock; the test settings are for set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

enum JOBOBJECTINFOCLASS : uint32_t {
  JobObjectExtendedLimitInformation = 9,
  JobObjectCpuRateControlInformation = 15,
};

inline constexpr DWORD JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK = 0x1000;
inline constexpr DWORD JOB_OBJECT_CPU_RATE_CONTROL_ENABLE = 0x1;
inline constexpr DWORD JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP = 0x4;
inline constexpr uint16_t ALL_PROCESSOR_GROUPS = 0xffff;

struct JOBOBJECT_BASIC_LIMIT_INFORMATION {
  int64_t PerProcessUserTimeLimit = 0;
  int64_t PerJobUserTimeLimit = 0;
  DWORD LimitFlags = 0;
  size_t MinimumWorkingSetSize = 0;
  size_t MaximumWorkingSetSize = 0;
  DWORD ActiveProcessLimit = 0;
  uintptr_t Affinity = 0;
  DWORD PriorityClass = 0;
  DWORD SchedulingClass = 0;
};

struct JOBOBJECT_EXTENDED_LIMIT_INFORMATION {
  JOBOBJECT_BASIC_LIMIT_INFORMATION BasicLimitInformation;
  uint64_t IoInfo[6] = {};
  size_t ProcessMemoryLimit = 0;
  size_t JobMemoryLimit = 0;
  size_t PeakProcessMemoryUsed = 0;
  size_t PeakJobMemoryUsed = 0;
};

struct JOBOBJECT_CPU_RATE_CONTROL_INFORMATION {
  DWORD ControlFlags = 0;
  DWORD CpuRate = 0;  // cycles per 10,000 of the whole machine
};

// Puts the calling process into the job: its limits from now on are the
// process's own (carried out in its cgroup, see above); ending the job does
// not end the process. ERROR_INVALID_HANDLE for a null or invalid handle;
// ERROR_ACCESS_DENIED when the process is already in another job (jobs do
// not nest here); true again for the job it is in.
bool AssignSelfToJobObject(HANDLE job);
// The job the calling process is in (null before AssignSelfToJobObject).
HANDLE GetSelfJobObject();

// Records the information of `info_class` for the job. ERROR_INVALID_HANDLE
// for a null or invalid handle; ERROR_BAD_LENGTH for a wrong length;
// ERROR_INVALID_PARAMETER for another class, for a CPU rate with the
// enable flag outside 1..10000 or with flags other than enable and hard
// cap. A cgroup write that fails leaves the record set and answers true
// (the cgroup is an addition, not the limit itself).
bool SetInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, const void* info,
                             DWORD length);
// The recorded information (zeroes before any set). Errors as above.
bool QueryInformationJobObject(HANDLE job, JOBOBJECTINFOCLASS info_class, void* info, DWORD length,
                               DWORD* returned);

// As SetProcessWorkingSetSizeEx for the current process (flags ignored):
// records the bounds and, with a cgroup of the service's own, writes the
// maximum to "memory.high". ERROR_INVALID_HANDLE for another process;
// ERROR_INVALID_PARAMETER when minimum exceeds maximum.
bool SetProcessWorkingSetSizeEx(HANDLE process, size_t minimum, size_t maximum, DWORD flags);
// The bounds last set (0, 0 before any).
void GetRecordedWorkingSetSize(size_t& minimum, size_t& maximum);

// The active logical processors of one group, or of all with
// ALL_PROCESSOR_GROUPS (sysconf; one group here). 0 for another group.
DWORD GetActiveProcessorCount(uint16_t group);

// The cgroup directory the limits are carried out in: nullopt for the
// service's own (the default); a path for a test's directory, which counts
// as the service's own and whose "cpu.max" (or, when only it exists,
// "cpu.cfs_quota_us") and "memory.high" are written.
void SetLimitCgroupForTesting(std::optional<std::string> directory);
// nullopt: sysconf again.
void SetActiveProcessorCountForTesting(std::optional<DWORD> count);
// Forgets every recorded limit.
void ResetJobLimitsForTesting();

}  // namespace winemu
