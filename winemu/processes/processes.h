// Stands in for the Windows process and thread objects and the calls that
// read other processes: OpenProcess, OpenThread, GetCurrentProcess,
// GetCurrentThread, GetCurrentProcessId, GetCurrentThreadId, GetProcessId,
// GetThreadId, GetProcessIdOfThread, NtQueryInformationProcess (basic,
// WOW64 and protection information), IsWow64Process2, ReadProcessMemory and
// WriteProcessMemory. The header also brings the rest of the process
// facility that callers use with these calls: the synthetic environment
// block (winemu/processes/launch/process_environment_block.h), DuplicateHandle and
// the foreign handle table (winemu/processes/handles/foreign_handles.h), the object
// types and NtQueryObject (winemu/processes/handles/object_types.h), the process
// machine (winemu/processes/process_machine.h) and command lines
// (winemu/processes/launch/command_line.h).
//
// A process handle names one Linux process through a pidfd, pinned to the
// process's start time (/proc/<pid>/stat), so a reused pid never reaches a
// stale handle. Reads and writes of the synthetic environment block's ranges
// go to the block; every other address is real memory, read and written
// with process_vm_readv/process_vm_writev.
//
// Thread-safety: every call may be made from any thread; the test hooks are
// meant for set-up.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/handles/foreign_handles.h"
#include "winemu/processes/handles/object_types.h"
#include "winemu/processes/launch/command_line.h"
#include "winemu/processes/launch/process_environment_block.h"
#include "winemu/processes/process_machine.h"

namespace winemu {

// Process access rights.
inline constexpr ACCESS_MASK PROCESS_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK PROCESS_CREATE_THREAD = 0x0002;
inline constexpr ACCESS_MASK PROCESS_SET_SESSIONID = 0x0004;
inline constexpr ACCESS_MASK PROCESS_VM_OPERATION = 0x0008;
inline constexpr ACCESS_MASK PROCESS_VM_READ = 0x0010;
inline constexpr ACCESS_MASK PROCESS_VM_WRITE = 0x0020;
inline constexpr ACCESS_MASK PROCESS_DUP_HANDLE = 0x0040;
inline constexpr ACCESS_MASK PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr ACCESS_MASK PROCESS_SET_QUOTA = 0x0100;
inline constexpr ACCESS_MASK PROCESS_SET_INFORMATION = 0x0200;
inline constexpr ACCESS_MASK PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr ACCESS_MASK PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr ACCESS_MASK PROCESS_SET_LIMITED_INFORMATION = 0x2000;
inline constexpr ACCESS_MASK PROCESS_ALL_ACCESS = 0x001FFFFF;

// Thread access rights.
inline constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
inline constexpr ACCESS_MASK THREAD_SUSPEND_RESUME = 0x0002;
inline constexpr ACCESS_MASK THREAD_GET_CONTEXT = 0x0008;
inline constexpr ACCESS_MASK THREAD_SET_CONTEXT = 0x0010;
inline constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
inline constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
inline constexpr ACCESS_MASK THREAD_SET_THREAD_TOKEN = 0x0080;
inline constexpr ACCESS_MASK THREAD_IMPERSONATE = 0x0100;
inline constexpr ACCESS_MASK THREAD_DIRECT_IMPERSONATION = 0x0200;
inline constexpr ACCESS_MASK THREAD_SET_LIMITED_INFORMATION = 0x0400;
inline constexpr ACCESS_MASK THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
inline constexpr ACCESS_MASK THREAD_RESUME = 0x1000;
inline constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x001FFFFF;

// The pseudo-handles of the calling process and thread. They need no
// closing (CloseHandle does not know them).
inline HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(~uintptr_t{0}); }
inline HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(~uintptr_t{1}); }
// The own id is asked of the system once (and again in a child of fork()).
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// Opens a process. ERROR_INVALID_PARAMETER for pid 0, a pid that names no
// running process (also one that has exited, a zombie) or a thread that is
// not a process; ERROR_ACCESS_DENIED when the rights cannot be granted (a
// protected process asked for more than limited query, synchronise and
// terminate rights, or a process whose memory Linux refuses us when memory
// or information rights are asked). MAXIMUM_ALLOWED grants what can be
// granted.
HANDLE OpenProcess(ACCESS_MASK access, bool inherit, DWORD pid);
// OpenProcess of the process that a start key (ProcessStartKeyOf) or a
// creation time (a FILETIME, as the process's stat line gives it) names,
// for a caller that learnt of the process before the call: a key of
// another start than the pid's process has (a pid taken by a later process,
// a key of another pid) gives ERROR_INVALID_PARAMETER and no handle. A
// start that is the known one spares the open its check of the pidfd; a
// creation time that differs only loses that saving (a creation time may
// be the time of the exec where the start was not known). 0 for either
// means not known.
HANDLE OpenStartedProcess(ACCESS_MASK access, DWORD pid, uint64_t start_key,
                          uint64_t creation_time);
// Opens a thread of any process by its thread id; ERROR_INVALID_PARAMETER
// for an unknown id.
HANDLE OpenThread(ACCESS_MASK access, bool inherit, DWORD tid);
// 0 with ERROR_INVALID_HANDLE for a handle that names no process (thread).
DWORD GetProcessId(HANDLE process);
// The value by which the kernel names a process handle of this process: the
// descriptor of its pidfd (what a driver command that carries "a process
// handle of the caller" resolves; the kernel reads the process from it, so
// it names that process only, never a later one on the same pid). The
// current process (its pseudo-handle or a handle opened on its own pid) is
// named by one pidfd kept open for the life of the process. 0 when
// `process` is no process handle or grants no query right (limited or
// full), or no pidfd can be made.
uint64_t KernelProcessHandle(HANDLE process);
DWORD GetThreadId(HANDLE thread);
DWORD GetProcessIdOfThread(HANDLE thread);

// NtQueryInformationProcess classes.
enum PROCESSINFOCLASS : uint32_t {
  ProcessBasicInformation = 0,
  ProcessWow64Information = 26,
  ProcessProtectionInformation = 61,
};

// The 48-byte basic information of a process.
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  uint32_t Reserved0;
  uint64_t PebBaseAddress;
  uint64_t AffinityMask;
  int32_t BasePriority;
  uint32_t Reserved1;
  uint64_t UniqueProcessId;
  uint64_t InheritedFromUniqueProcessId;
};
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 48);

// Basic information (48 bytes exactly) or the WOW64 information (8 bytes:
// the 32-bit environment block's address, 0 for a native process). Needs
// query or limited-query rights (STATUS_ACCESS_DENIED otherwise);
// STATUS_INFO_LENGTH_MISMATCH for another size; STATUS_INVALID_INFO_CLASS
// for another class. The protection information (class 61) is the
// PS_PROTECTION byte in a buffer of 1 to 4 bytes (zero-filled). A process
// that has exited answers the basic information with ExitStatus 0 and no environment block (address
// 0).
NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS info_class, void* info,
                                   DWORD length, DWORD* return_length);

// The process's machine when it runs under WOW64 (else
// IMAGE_FILE_MACHINE_UNKNOWN) and the host's machine. Needs query or
// limited-query rights.
bool IsWow64Process2(HANDLE process, uint16_t* process_machine, uint16_t* native_machine);

// Reads `size` bytes at `address` of the process (PROCESS_VM_READ). A range
// that is not wholly readable gives false with ERROR_PARTIAL_COPY and the
// bytes that could be read in *bytes_read.
bool ReadProcessMemory(HANDLE process, uint64_t address, void* buffer, size_t size,
                       size_t* bytes_read);
// Writes into the process (PROCESS_VM_WRITE and PROCESS_VM_OPERATION).
bool WriteProcessMemory(HANDLE process, uint64_t address, const void* buffer, size_t size,
                        size_t* bytes_written);

// Marks a process protected: opening it for more than limited query,
// synchronise and terminate rights is denied.
void SetProtectedProcessForTesting(DWORD pid, bool is_protected);

}  // namespace winemu
