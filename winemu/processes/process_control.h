// Stands in for the calls that act on and ask about another process or
// thread beyond what winemu/processes/processes.h has: GetProcessTimes,
// NtSuspendProcess and NtResumeProcess (SIGSTOP and SIGCONT of the whole
// thread group through the handle's pidfd), the critical flags
// (IsProcessCritical, NtQueryInformationProcess class 29
// ProcessBreakOnTermination, NtQueryInformationThread class 18
// ThreadBreakOnTermination) and the thread start address
// (NtQueryInformationThread class 9). Termination of another process is
// TerminateProcess (winemu/processes/launch/process_exit.h, SIGKILL through the
// pidfd) and the wait for its end WaitForSingleObject.
//
// Linux has no critical processes or threads and does not tell a thread's
// start routine, so those are emulation state that tests set; unset, a
// process or thread is not critical and a thread's start address is not
// known (STATUS_INVALID_INFO_CLASS, as on a system without the class).
// A process whose protection is asked for answers from
// NtQueryInformationProcess class 61; tests may make that class unknown
// (STATUS_INVALID_INFO_CLASS), as on a system before process protection.
//
// Thread-safety: every call may be made from any thread; the emulation
// state is guarded by one lock.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/files/file_api.h"

namespace winemu {

inline constexpr uint32_t ProcessBreakOnTermination = 29;  // a PROCESSINFOCLASS value
inline constexpr uint32_t ThreadQuerySetWin32StartAddress = 9;
inline constexpr uint32_t ThreadBreakOnTermination = 18;

// Creation time of the process (from its start in clock ticks since boot),
// exit time 0 while it runs, and its kernel and user time. Needs query or
// limited-query rights; ERROR_ACCESS_DENIED for a process that has ended
// (its facts are gone with it). A null output is not filled; asked for
// neither running time, the call takes the start the handle's open read
// (no read of the process's stat line).
bool GetProcessTimes(HANDLE process, FILETIME* creation, FILETIME* exit, FILETIME* kernel,
                     FILETIME* user);
// The same with plain 64-bit values.
bool GetProcessTimes(HANDLE process, uint64_t* creation, uint64_t* exit, uint64_t* kernel,
                     uint64_t* user);

// Stop and continue every thread of the process (PROCESS_SUSPEND_RESUME):
// STATUS_ACCESS_DENIED without the right, STATUS_PROCESS_IS_TERMINATING when
// it has ended, STATUS_INVALID_HANDLE for a handle that names no process.
NTSTATUS NtSuspendProcess(HANDLE process);
NTSTATUS NtResumeProcess(HANDLE process);

// Whether the process is critical (limited-query rights).
bool IsProcessCritical(HANDLE process, bool* critical);
// Class 29 of a process (4 bytes, 1 when critical); other classes as
// winemu::NtQueryInformationProcess.
NTSTATUS NtQueryProcessBreakOnTermination(HANDLE process, void* info, DWORD length);
// Classes 9 (8 bytes) and 18 (4 bytes) of a thread (THREAD_QUERY_INFORMATION
// or limited query; class 9 is the start RecordThreadStartAddress kept for
// the thread, else for a live process's first thread its program's entry
// point, else unknown), and class 0 (48 bytes, the basic
// information) of an emulated thread (winemu/processes/emulated_threads.h);
// STATUS_INVALID_INFO_CLASS for others.
NTSTATUS NtQueryInformationThread(HANDLE thread, uint32_t info_class, void* info, DWORD length,
                                  DWORD* return_length);

// The start address the driver reported for a thread it saw created: a live
// thread's start routine cannot be read back here, so for a thread other
// than a process's first, ThreadQuerySetWin32StartAddress answers what was
// recorded. kRecordedThreadStarts thread ids are kept, the one recorded
// first forgotten first; a thread id recorded again takes the new address.
inline constexpr size_t kRecordedThreadStarts = 4096;
void RecordThreadStartAddress(DWORD tid, uint64_t address);

// ---- Test state ---------------------------------------------------------

void SetProcessCriticalForTesting(DWORD pid, bool critical);
void SetThreadCriticalForTesting(DWORD tid, bool critical);
// Gives a process a protection byte (what class 61 answers for it).
void SetProcessProtectionForTesting(DWORD pid, uint8_t protection);
// The byte a test gave the process; false when none was given.
bool TestProcessProtection(DWORD pid, uint8_t* protection);
// Makes class 61 unknown to NtQueryInformationProcess (true) or known again.
void SetProcessProtectionClassMissingForTesting(bool missing);
bool ProcessProtectionClassMissing();
void ResetProcessControlForTesting();

}  // namespace winemu
