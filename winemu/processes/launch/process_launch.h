// Stands in for the Windows calls that create and control child processes:
// CreatePipe and PeekNamedPipe, the process-attribute list
// (InitializeProcThreadAttributeList, UpdateProcThreadAttribute,
// DeleteProcThreadAttributeList) with the protection-level attribute,
// CreateProcessW and CreateProcessAsUserW, ResumeThread, TerminateProcess of
// a child, GetExitCodeProcess, CreateMutexW and ReleaseMutex, the
// remote placement of a suspended child's standard handles, and the C
// runtime's _open_osfhandle/_get_osfhandle and GetStdHandle.
//
// A child is a fork of this process that waits at a start gate (one end of
// a socketpair) before it executes its program: ResumeThread sends it the
// descriptors of its standard handles over the gate (SCM_RIGHTS), and only
// then does the child put them on 0, 1 and 2 and execute. A standard
// handle that was never placed is /dev/null. Every child leads its own
// process group, which the job objects of winemu/processes/launch/job_objects.h use to end
// a whole tree. Handle inheritance is not offered: a child receives only
// its standard handles.
//
// The process protection level of a child is emulation state: the
// protection byte asked for through the attribute list is recorded here
// (the answer of NtQueryInformationProcess class 61 for that child) and
// handed to the child's own Windows layer in the environment variable
// TARNVIK_PROCESS_PROTECTION, which its CurrentProcessProtection reports.
//
// Exit codes are 32-bit on Windows; a Linux child that exits keeps the low
// 8 bits, one that a signal ended reports 128 + the signal, and one ended
// through TerminateProcess/TerminateJobObject reports the code given there.
//
// Pipe ends are file handles (ReadFile, WriteFile, GetFileType work on
// them). HandleValueForChild gives the value under which a child can take
// one of this process's handles with DuplicateHandle (the descriptor
// handle of its descriptor).
//
// Thread-safety: every call may be made from any thread; the table of
// launched children is guarded by one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security.h"

namespace winemu {

// ---- Pipes ------------------------------------------------------------------

// An anonymous pipe: two file handles, read end and write end. The
// inherit flag of the attributes has no effect (nothing is inherited);
// `size` is the suggested buffer size (0: the default).
bool CreatePipe(HANDLE* read_end, HANDLE* write_end, const SECURITY_ATTRIBUTES* attributes,
                DWORD size);
// Reports the bytes waiting in the read end of a pipe without taking them
// (the bytes themselves are not copied: *bytes_read is 0). An empty pipe
// whose writers have all gone gives ERROR_BROKEN_PIPE;
// ERROR_INVALID_HANDLE for a handle that is not a pipe.
bool PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* bytes_read, DWORD* total_available,
                   DWORD* left_this_message);

// ---- Process attributes -----------------------------------------------------

inline constexpr uintptr_t PROC_THREAD_ATTRIBUTE_PROTECTION_LEVEL = 0x2000B;
inline constexpr DWORD PROTECTION_LEVEL_SAME = 0xFFFFFFFF;
inline constexpr DWORD PROTECTION_LEVEL_ANTIMALWARE_LIGHT = 3;

struct PROC_THREAD_ATTRIBUTE_LIST;

// As on Windows: called with a null list it fails with
// ERROR_INSUFFICIENT_BUFFER and reports the size. Only one attribute, the
// protection level, is known; ERROR_NOT_SUPPORTED for others.
bool InitializeProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD count, DWORD flags,
                                       size_t* size);
bool UpdateProcThreadAttribute(PROC_THREAD_ATTRIBUTE_LIST* list, DWORD flags, uintptr_t attribute,
                               const void* value, size_t size, void* previous, size_t* return_size);
void DeleteProcThreadAttributeList(PROC_THREAD_ATTRIBUTE_LIST* list);

// Whether the host can start protected processes light (emulation state,
// true unless a test says otherwise).
bool IsProtectedProcessLightSupported();
void SetProtectedProcessLightSupportedForTesting(std::optional<bool> supported);

// ---- Process creation ---------------------------------------------------------

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_PROTECTED_PROCESS = 0x00040000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr uint16_t SW_HIDE = 0;
inline constexpr uint16_t SW_SHOW = 5;

inline constexpr DWORD STILL_ACTIVE = 259;

struct STARTUPINFOW {
  DWORD cb;
  char16_t* lpReserved;
  char16_t* lpDesktop;
  char16_t* lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  uint16_t wShowWindow;
  uint16_t cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104);

struct STARTUPINFOEXW {
  STARTUPINFOW StartupInfo;
  PROC_THREAD_ATTRIBUTE_LIST* lpAttributeList;
};
static_assert(sizeof(STARTUPINFOEXW) == 112);

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Creates a child from a Windows command line: the first token (split as
// CommandLineToArgvW splits) is the program, a drive path or an absolute
// Linux path; the rest become its arguments. The application name must be
// null. `inherit_handles` true is refused with ERROR_NOT_SUPPORTED. The
// standard handles of the startup record are placed when
// STARTF_USESTDHANDLES is set (null ones stay empty). The environment
// block (with CREATE_UNICODE_ENVIRONMENT, UTF-16 NAME=value pairs) replaces
// the child's environment. ERROR_FILE_NOT_FOUND for a program that cannot
// be executed, ERROR_DIRECTORY for a working directory that does not
// exist. The child starts at once unless CREATE_SUSPENDED is given.
bool CreateProcessW(const char16_t* application_name, char16_t* command_line,
                    const SECURITY_ATTRIBUTES* process_attributes,
                    const SECURITY_ATTRIBUTES* thread_attributes, bool inherit_handles,
                    DWORD creation_flags, const void* environment,
                    const char16_t* current_directory, const STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);
// The same under a user token (winemu/security/tokens.h). A process of
// root starts the child as the token's Linux user: before it executes, the
// child takes the token's supplementary groups, its primary group and its
// uid (real, effective and saved alike), and the call fails, with the
// child gone, when that or the user's execute right on the program fails
// (ERROR_PRIVILEGE_NOT_HELD, ERROR_ACCESS_DENIED). A process of another
// user starts children only under a token of its own uid, unchanged, and
// gets ERROR_PRIVILEGE_NOT_HELD for any other. ERROR_INVALID_HANDLE for a
// handle that is not a token. The environment block is taken as given
// (CreateEnvironmentBlock makes one for the token's user).
bool CreateProcessAsUserW(HANDLE token, const char16_t* application_name, char16_t* command_line,
                          const SECURITY_ATTRIBUTES* process_attributes,
                          const SECURITY_ATTRIBUTES* thread_attributes, bool inherit_handles,
                          DWORD creation_flags, const void* environment,
                          const char16_t* current_directory, const STARTUPINFOW* startup_info,
                          PROCESS_INFORMATION* process_information);

// Resumes a child's main thread: the previous suspend count (1 for a
// suspended child, which then executes its program; 0 otherwise), or
// 0xFFFFFFFF with the last error.
DWORD ResumeThread(HANDLE thread);

// Ends another process (a child of this one or any process we may signal)
// with the exit code; the calling process is ended by winemu/process_exit.h.
// ERROR_ACCESS_DENIED without PROCESS_TERMINATE or when Linux refuses the
// signal (also for a process that has already ended). Faults
// (winemu/base/api_faults.h): "TerminateProcess" (subject: the pid in decimal).
bool TerminateChildProcess(HANDLE process, DWORD exit_code);
// STILL_ACTIVE while the process runs; the exit code of a child of this
// process once it ended. false with ERROR_ACCESS_DENIED for an ended process
// that is not our child (Linux does not tell its code).
bool GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// The protection byte a child was created with (0 when unknown).
BYTE LaunchedProcessProtection(DWORD pid);
// Records the exit code that a termination from outside gives a child
// (job objects).
void RecordTerminationCode(DWORD pid, DWORD exit_code);

// SetEvent for an event over an eventfd (CreateShareableEvent, or one
// duplicated from another process); ERROR_INVALID_HANDLE otherwise.
bool SetDescriptorEvent(HANDLE event);
// WaitForSingleObject for a process handle (needs SYNCHRONIZE): signalled
// once the process has ended.
DWORD WaitForProcessObject(HANDLE process, DWORD timeout_ms);

// The path of a process's executable (QueryFullProcessImageNameW): the
// drive path, or with PROCESS_NAME_NATIVE the device path
// (\Device\HarddiskVolume26\usr\bin\sleep). Needs limited-query rights;
// *size is in characters, in: the buffer's, out: the text's.
// ERROR_INSUFFICIENT_BUFFER when short, ERROR_ACCESS_DENIED when the process
// has ended.
inline constexpr DWORD PROCESS_NAME_NATIVE = 0x1;
bool QueryFullProcessImageNameW(HANDLE process, DWORD flags, char16_t* buffer, DWORD* size);

// A Linux exec replaces the image of a running process: while the process
// waits in an exec call (execve, execveat), QueryFullProcessImageNameW still
// answers its former image. kInExec: a thread of the process waits in one,
// and *image (when the call's path can be read; empty otherwise) is the
// path of the file it execs, in QueryFullProcessImageNameW's form for
// `flags` (symbolic links resolved as the exe link shows them); kOnProcessor:
// no thread waits in one but a thread is on a processor now, so whether it
// is in one cannot be told; kNone otherwise. Needs limited-query rights
// (kNone with ERROR_ACCESS_DENIED or ERROR_INVALID_HANDLE); the call's path
// is read with PROCESS_VM_READ rights (*image empty without them).
enum class ProcessExecState { kNone, kInExec, kOnProcessor };
ProcessExecState QueryProcessExecImage(HANDLE process, DWORD flags, WString* image);

// ---- Mutexes -------------------------------------------------------------

// A mutex object, re-entrant for its owning thread; WaitForSingleObject
// takes it. Named mutexes are kept within this process (no other process
// takes the handover mutex). ERROR_ALREADY_EXISTS (with a handle) for a
// name already in use.
HANDLE CreateMutexW(const SECURITY_ATTRIBUTES* attributes, bool initial_owner,
                    const char16_t* name);
// ERROR_NOT_OWNER when the calling thread does not own it.
bool ReleaseMutex(HANDLE mutex);

// ---- Handles as a child sees them ------------------------------------------

// The value under which another process can duplicate this process's
// handle (pipe ends, events made by CreateShareableEvent, process handles):
// the descriptor handle of the object's descriptor, which stays valid while
// the handle is open. 0 when the handle has no descriptor.
uint64_t HandleValueForChild(HANDLE handle);
// An auto-reset or manual-reset event over an eventfd, so that another
// process can duplicate it and set it with SetEvent.
HANDLE CreateShareableEvent(bool manual_reset, bool initial_state);

// ---- The C runtime's descriptors ----------------------------------------------

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard handles are the descriptor handles of 0, 1, 2.
HANDLE GetStdHandle(DWORD std_id);
// Takes over a handle as a C runtime descriptor (the handle is closed; the
// descriptor now owns the object). -1 with errno EBADF for a handle with no
// descriptor.
int _open_osfhandle(intptr_t handle, int flags);
intptr_t _get_osfhandle(int fd);

}  // namespace winemu
