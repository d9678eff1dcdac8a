// Stands in for the Windows job objects: CreateJobObjectW,
// AssignProcessToJobObject, TerminateJobObject and the kill-on-close limit
// (SetJobObjectKillOnClose, the one limit the layer knows). A job holds
// process groups: every child of winemu/processes/launch/process_launch.h leads its own
// group, so ending a job ends each member's whole tree (descendants that
// left the group with setsid escape, as processes broken away from a job
// do). A job without the kill-on-close limit ends nothing when its last
// handle closes.
// Thread-safety: every call may be made from any thread; a job's members
// are guarded by its own lock.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace winemu {

// An unnamed job (a name is refused with ERROR_NOT_SUPPORTED).
HANDLE CreateJobObjectW(const SECURITY_ATTRIBUTES* attributes, const char16_t* name);
// ERROR_INVALID_HANDLE for a handle that is not a job or not a process,
// ERROR_ACCESS_DENIED for a process that has ended or lacks
// PROCESS_TERMINATE | PROCESS_SET_QUOTA.
bool AssignProcessToJobObject(HANDLE job, HANDLE process);
// Ends every member's process group with the exit code.
bool TerminateJobObject(HANDLE job, DWORD exit_code);
// Sets or clears the kill-on-close limit: when the job's last handle is
// closed its members are ended with exit code 0.
bool SetJobObjectKillOnClose(HANDLE job, bool kill_on_close);

}  // namespace winemu
