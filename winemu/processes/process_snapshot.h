// Stands in for the system's process lists: NtQuerySystemInformation with
// SystemProcessInformation (answered through winemu/processes/handles/system_handles.h),
// the toolhelp snapshots of threads and modules (CreateToolhelp32Snapshot,
// Thread32First/Thread32Next, Module32FirstW/Module32NextW) and
// K32EnumProcesses, all read from /proc at the moment of the call.
//
// The list is the Linux one shaped as Windows shows it:
// - pid 0, the idle process, comes first: no image name, one thread per
//   processor, each with thread id 0;
// - the kernel's own process (kthreadd, Linux pid 2) is "System", and every
//   kernel thread (a child of it) is one of its threads, not a process;
//   without kthreadd (a pid namespace of its own) no System entry is listed;
// - Linux pid 1, the first user-mode process, is the session manager
//   "smss.exe" (its image path stays that of its executable);
// - every other process is listed under the file name of its executable
//   (its Linux name when the executable cannot be read; a process that has
//   ended and waits to be reaped is not listed), with its parent, its
//   creation time (from its start in clock ticks since boot), its session
//   (winemu/security/sessions.h), its threads and their states.
// Thread states: a stopped thread (SIGSTOP, what NtSuspendProcess does) is
// waiting (5) for the reason suspended (5); a sleeping one waiting for a
// user request (6); a running one running (2); a thread in uninterruptible
// sleep waiting for the executive (0); an ended one terminated (4).
// Module snapshots list the images a process maps (files with an executable
// mapping), the executable first, then by address, under drive paths.
//
// Faults (winemu/base/api_faults.h): "CreateToolhelp32Snapshot" (subject: the
// pid in decimal, "0" for a thread snapshot), "NtQuerySystemInformation"
// (subject: "5"), "K32EnumProcesses".
// Thread-safety: no state is kept; every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/handles/object_types.h"

namespace winemu {

// One thread of a process entry (80 bytes).
struct SYSTEM_THREAD_INFORMATION {
  int64_t KernelTime;
  int64_t UserTime;
  int64_t CreateTime;
  uint32_t WaitTime;
  uint32_t Reserved0;
  uint64_t StartAddress;
  uint64_t UniqueProcess;  // CLIENT_ID
  uint64_t UniqueThread;
  int32_t Priority;
  int32_t BasePriority;
  uint32_t ContextSwitches;
  uint32_t ThreadState;
  uint32_t WaitReason;
  uint32_t Reserved1;
};
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == 80);

// One process entry (256 bytes), followed by its NumberOfThreads thread
// entries; the next entry starts NextEntryOffset bytes further (0: last).
struct SYSTEM_PROCESS_INFORMATION {
  uint32_t NextEntryOffset;
  uint32_t NumberOfThreads;
  int64_t WorkingSetPrivateSize;
  uint32_t HardFaultCount;
  uint32_t NumberOfThreadsHighWatermark;
  uint64_t CycleTime;
  int64_t CreateTime;
  int64_t UserTime;
  int64_t KernelTime;
  UNICODE_STRING ImageName;
  int32_t BasePriority;
  uint32_t Reserved0;
  uint64_t UniqueProcessId;
  uint64_t InheritedFromUniqueProcessId;
  uint32_t HandleCount;
  uint32_t SessionId;
  uint64_t UniqueProcessKey;
  uint64_t PeakVirtualSize;
  uint64_t VirtualSize;
  uint32_t PageFaultCount;
  uint32_t Reserved1;
  uint64_t PeakWorkingSetSize;
  uint64_t WorkingSetSize;
  uint64_t QuotaPeakPagedPoolUsage;
  uint64_t QuotaPagedPoolUsage;
  uint64_t QuotaPeakNonPagedPoolUsage;
  uint64_t QuotaNonPagedPoolUsage;
  uint64_t PagefileUsage;
  uint64_t PeakPagefileUsage;
  uint64_t PrivatePageCount;
  int64_t ReadOperationCount;
  int64_t WriteOperationCount;
  int64_t OtherOperationCount;
  int64_t ReadTransferCount;
  int64_t WriteTransferCount;
  int64_t OtherTransferCount;
};
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 256);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) == 0x38);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == 0x50);

// Thread states and wait reasons the layer reports.
inline constexpr uint32_t kThreadStateRunning = 2;
inline constexpr uint32_t kThreadStateTerminated = 4;
inline constexpr uint32_t kThreadStateWaiting = 5;
inline constexpr uint32_t kWaitReasonExecutive = 0;
inline constexpr uint32_t kWaitReasonSuspended = 5;
inline constexpr uint32_t kWaitReasonUserRequest = 6;

// The SystemProcessInformation answer (called by NtQuerySystemInformation):
// the whole chain, each entry's image name stored after its threads; the ImageName
// buffers point into `info`. STATUS_INFO_LENGTH_MISMATCH with the size
// needed at the time in *return_length when the buffer is short (the list
// may grow before the next call).
NTSTATUS QuerySystemProcessInformation(void* info, DWORD length, DWORD* return_length);

// ---- Toolhelp ----------------------------------------------------------

inline constexpr DWORD TH32CS_SNAPTHREAD = 0x4;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x8;
inline constexpr DWORD TH32CS_SNAPMODULE32 = 0x10;

struct THREADENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ThreadID;
  DWORD th32OwnerProcessID;
  int32_t tpBasePri;
  int32_t tpDeltaPri;
  DWORD dwFlags;
};
static_assert(sizeof(THREADENTRY32) == 28);

struct MODULEENTRY32W {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  uint64_t modBaseAddr;
  DWORD modBaseSize;
  uint64_t hModule;
  char16_t szModule[256];
  char16_t szExePath[260];
};
static_assert(sizeof(MODULEENTRY32W) == 1080);
static_assert(offsetof(MODULEENTRY32W, modBaseAddr) == 24);

// A snapshot of every thread of the system (TH32CS_SNAPTHREAD, the pid is
// ignored; idle threads have owner 0 and thread id 0) or of one process's
// modules (TH32CS_SNAPMODULE, with or without TH32CS_SNAPMODULE32).
// INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER for a module snapshot of
// a process that does not run or of pid 0, ERROR_ACCESS_DENIED when its maps
// cannot be read, ERROR_INVALID_FLAGS for other flags. Closed with
// CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
// The thread ids a thread snapshot lists with owner `pid`, in its order,
// read from that one process instead of the whole system. False (with
// ERROR_INVALID_PARAMETER) for a process that does not run and for the
// owners the snapshot composes from other processes (0, the System process
// and its kernel threads): such a caller takes a snapshot.
bool ListProcessThreadIds(DWORD pid, std::vector<DWORD>* tids);
// One process of a listing: what its snapshot entry, OpenProcess with
// limited-query rights, the start-key query, QueryFullProcessImageNameW and
// the user of its token (OpenProcessToken) give together.
struct ProcessListEntry {
  DWORD pid = 0;
  DWORD parent_pid = 0;
  WString name;               // the snapshot's image name
  uint64_t create_time = 0;   // FILETIME
  uint64_t start_key = 0;     // 0 for the idle process, which cannot be opened
  WString image_path;         // with the listing's image flags; empty where the call fails
  std::vector<uint8_t> user;  // the token user's SID; empty where no token can be opened
  bool suspended = false;     // every thread waits suspended
};
// The processes the snapshot lists, in its order, each read once: its stat
// line, executable link and status file (the threads' stat lines only when
// the first thread is stopped; a kernel thread, told by its missing
// executable, only while kthreadd is stopped), without the sessions and the
// per-call checks a handle makes. From 128 pids on, a second thread reads
// every other one. The faults of NtQuerySystemInformation (false with its
// error) and QueryFullProcessImageName apply.
bool ListProcessesOnce(DWORD image_flags, std::vector<ProcessListEntry>* out);
// ERROR_BAD_LENGTH when dwSize is not the record's size, ERROR_NO_MORE_FILES
// after the last entry, ERROR_INVALID_HANDLE for another kind of handle.
bool Thread32First(HANDLE snapshot, THREADENTRY32* entry);
bool Thread32Next(HANDLE snapshot, THREADENTRY32* entry);
bool Module32FirstW(HANDLE snapshot, MODULEENTRY32W* entry);
bool Module32NextW(HANDLE snapshot, MODULEENTRY32W* entry);

// The pids of the process list (what the snapshot lists, in its order),
// as many as fit in `bytes`; *needed receives the bytes written.
bool K32EnumProcesses(DWORD* pids, DWORD bytes, DWORD* needed);

}  // namespace winemu
