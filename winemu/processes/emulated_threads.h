// Stands in for the threads of native 64-bit Arm processes, which this
// x86-64 host cannot run: a test describes a thread (its register context,
// the address of its environment block, a cycle time) and the memory it runs
// over (regions of real bytes with a protection, a type and, for image
// regions, a mapped file name), laid over a live process of its choosing.
// The process then answers as a native Arm64 process
// (GetProcessInformation), its emulated regions answer ReadProcessMemory,
// VirtualQueryEx and K32GetMappedFileNameW before its real mappings, and the
// thread answers OpenThread, SuspendThread and ResumeThread (counted, per
// thread), TerminateThread, GetExitCodeThread, GetThreadContext, NtQueryInformationThread class 0,
// QueryThreadCycleTime and, for a thread marked x86 under WOW64,
// Wow64SuspendThread and Wow64GetThreadContext. While the calling thread
// holds a ScopedRealThreadHolding, a real Linux thread of another process
// is suspended for real: SuspendThread stops it with
// PTRACE_SEIZE and PTRACE_INTERRUPT (counted per thread), ResumeThread's
// last call detaches, and GetThreadContext while it is held answers its
// x86-64 registers in the context (rip, rsp, rbp as Pc, Sp, Fp; rdi, rsi,
// rdx, rcx, r8-r11, rax, rbx, r12-r15 as X0-X13). Its other thread calls
// answer ERROR_NOT_SUPPORTED (TerminateThread among them: one Linux thread
// cannot be ended alone).
//
// Faults (winemu/base/api_faults.h), subject the thread id in decimal:
// "SuspendThread", "ResumeThread", "GetThreadContext", "QueryThreadCycleTime",
// "NtQueryInformationThread".
// Thread-safety: every call may be made from any thread; one lock guards the
// emulation state.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/launch/process_launch.h"

namespace winemu {

// Context flags of a 64-bit Arm context.
inline constexpr DWORD CONTEXT_ARM64 = 0x00400000;
inline constexpr DWORD CONTEXT_ARM64_CONTROL = CONTEXT_ARM64 | 0x1;
inline constexpr DWORD CONTEXT_ARM64_INTEGER = CONTEXT_ARM64 | 0x2;
inline constexpr DWORD CONTEXT_ARM64_FLOATING_POINT = CONTEXT_ARM64 | 0x4;
inline constexpr DWORD CONTEXT_ARM64_DEBUG = CONTEXT_ARM64 | 0x8;

struct ARM64_NEON128 {
  uint64_t Low = 0;
  int64_t High = 0;
};

// The register context of a 64-bit Arm thread (912 bytes).
struct ARM64_NT_CONTEXT {
  DWORD ContextFlags = 0;
  DWORD Cpsr = 0;
  uint64_t X[29] = {};  // X0-X28
  uint64_t Fp = 0;
  uint64_t Lr = 0;
  uint64_t Sp = 0;
  uint64_t Pc = 0;
  ARM64_NEON128 V[32];
  DWORD Fpcr = 0;
  DWORD Fpsr = 0;
  DWORD Bcr[8] = {};
  uint64_t Bvr[8] = {};
  DWORD Wcr[2] = {};
  uint64_t Wvr[2] = {};
};
static_assert(sizeof(ARM64_NT_CONTEXT) == 912);

// The context of an x86 thread under WOW64 (716 bytes).
inline constexpr DWORD WOW64_CONTEXT_ALL = 0x0001003F;
struct WOW64_CONTEXT {
  DWORD ContextFlags = 0;
  DWORD Dr0 = 0, Dr1 = 0, Dr2 = 0, Dr3 = 0, Dr6 = 0, Dr7 = 0;
  uint8_t FloatSave[112] = {};
  DWORD SegGs = 0, SegFs = 0, SegEs = 0, SegDs = 0;
  DWORD Edi = 0, Esi = 0, Ebx = 0, Edx = 0, Ecx = 0, Eax = 0;
  DWORD Ebp = 0, Eip = 0, SegCs = 0, EFlags = 0, Esp = 0, SegSs = 0;
  uint8_t ExtendedRegisters[512] = {};
};
static_assert(sizeof(WOW64_CONTEXT) == 716);

// NtQueryInformationThread class 0 (48 bytes).
inline constexpr uint32_t ThreadBasicInformation = 0;
struct THREAD_BASIC_INFORMATION {
  NTSTATUS ExitStatus = 0;
  uint32_t Reserved0 = 0;
  uint64_t TebBaseAddress = 0;
  uint64_t UniqueProcess = 0;
  uint64_t UniqueThread = 0;
  uint64_t AffinityMask = 0;
  int32_t Priority = 0;
  int32_t BasePriority = 0;
};
static_assert(sizeof(THREAD_BASIC_INFORMATION) == 48);

// Within its life, SuspendThread on this thread stops real Linux threads of
// other processes (the thread monitor's hold); without one they answer
// ERROR_NOT_SUPPORTED as before. Nestable.
class ScopedRealThreadHolding {
 public:
  ScopedRealThreadHolding();
  ~ScopedRealThreadHolding();
  ScopedRealThreadHolding(const ScopedRealThreadHolding&) = delete;
  ScopedRealThreadHolding& operator=(const ScopedRealThreadHolding&) = delete;
};

// The previous suspend count, or 0xFFFFFFFF with the last error set
// (THREAD_SUSPEND_RESUME needed; ERROR_NOT_SUPPORTED for a real thread).
// ResumeThread (winemu/processes/launch/process_launch.h) resumes emulated
// threads as well as suspended children.
DWORD SuspendThread(HANDLE thread);
DWORD Wow64SuspendThread(HANDLE thread);
// The parts of the context that ContextFlags asks for (THREAD_GET_CONTEXT);
// ERROR_INVALID_PARAMETER for flags of another machine.
bool GetThreadContext(HANDLE thread, ARM64_NT_CONTEXT* context);
// An x86 thread's context under WOW64; ERROR_INVALID_PARAMETER for a native
// thread.
bool Wow64GetThreadContext(HANDLE thread, WOW64_CONTEXT* context);
// The thread's cycle count (query or limited-query rights).
bool QueryThreadCycleTime(HANDLE thread, uint64_t* cycles);
// Ends an emulated thread with the exit code (THREAD_TERMINATE); a second
// call fails with ERROR_ACCESS_DENIED. A real Linux thread cannot be ended
// alone: ERROR_NOT_SUPPORTED.
bool TerminateThread(HANDLE thread, DWORD exit_code);
// The exit code of an ended emulated thread, STILL_ACTIVE (259) while it
// runs (query or limited-query rights); ERROR_NOT_SUPPORTED for a real
// thread.
inline constexpr DWORD STILL_ACTIVE_THREAD = 259;
bool GetExitCodeThread(HANDLE thread, DWORD* exit_code);

// ---- Test state ---------------------------------------------------------

struct EmulatedThread {
  DWORD pid = 0;  // the live process the thread belongs to
  ARM64_NT_CONTEXT context;
  uint64_t tebAddress = 0;  // what the basic information reports
  uint64_t cycleTime = 1;
  bool wow64X86 = false;  // an x86 thread under WOW64
  WOW64_CONTEXT wow64Context;
};

// Adds a thread and returns its id (above every Linux thread id).
DWORD AddEmulatedThreadForTesting(const EmulatedThread& thread);
void RemoveEmulatedThreadForTesting(DWORD tid);
// Replaces the context the thread reports.
void SetEmulatedThreadContextForTesting(DWORD tid, const ARM64_NT_CONTEXT& context);

struct EmulatedThreadCounts {
  uint32_t suspends = 0;      // successful SuspendThread/Wow64SuspendThread calls
  uint32_t resumes = 0;       // successful ResumeThread calls
  uint32_t suspendCount = 0;  // suspends - resumes
  // How long the last suspension lasted, from the suspend that took the
  // count from 0 to the resume that brought it back (steady clock).
  uint64_t lastSuspendedNanoseconds = 0;
  bool terminated = false;
  DWORD exitCode = 0;
};
EmulatedThreadCounts EmulatedThreadCountsForTesting(DWORD tid);

// A region of emulated memory: `bytes` at `base` (page-aligned; the size is
// rounded up to whole pages with zero bytes). `mappedName` is the native
// name K32GetMappedFileNameW answers (empty: no file).
struct EmulatedRegion {
  uint64_t base = 0;
  std::vector<uint8_t> bytes;
  DWORD protect = 0x04;  // PAGE_READWRITE
  DWORD type = 0x20000;  // MEM_PRIVATE
  DWORD state = 0x1000;  // MEM_COMMIT
  WString mappedName;
};

// Lays a region over the process `pid` and makes it a native Arm64 process.
// A region overlapping one already laid replaces it.
void AddEmulatedRegionForTesting(DWORD pid, EmulatedRegion region);
// Overwrites bytes of an emulated region (false when the range does not lie
// inside one).
bool WriteEmulatedMemoryForTesting(DWORD pid, uint64_t address, const void* bytes, size_t size);
// Removes the process's regions and threads.
void ClearEmulatedProcessForTesting(DWORD pid);

namespace internal {

// Whether the thread id names an emulated thread, and its process.
bool EmulatedThreadProcess(DWORD tid, DWORD* pid);
// ResumeThread of an emulated thread.
DWORD ResumeEmulatedThread(HANDLE thread);
// The process and environment block of an emulated thread.
bool EmulatedThreadBasics(DWORD tid, DWORD* pid, uint64_t* teb);
// A real Linux thread of another process held stopped by SuspendThread
// (ptrace, which needs the right to trace it: root, in practice): whether it
// is held, its count, ResumeThread's side (the previous count, 0 when it is
// not held; the last resumption detaches), and its registers while held.
// Only the thread that suspended it may resume it or read its registers.
bool IsHeldRealThread(DWORD tid);
DWORD ResumeRealThread(DWORD tid);
uint32_t HeldThreadCount(DWORD tid);
bool HeldThreadContext(DWORD tid, ARM64_NT_CONTEXT* context);
// Whether the process has emulated memory (it is then a native Arm64
// process).
bool IsEmulatedProcess(DWORD pid);
// The overlay's side of ReadProcessMemory: false when no emulated region
// holds `address` (a live read follows); otherwise true with *ok the read's
// result (a read past the region's end copies what lies inside and fails
// with ERROR_PARTIAL_COPY).
bool ReadEmulatedMemory(DWORD pid, uint64_t address, void* buffer, size_t size, size_t* bytes_read,
                        bool* ok);
// The overlay's side of VirtualQueryEx: true with the region of `address`
// when an emulated region holds it. Otherwise false, with *next_base the base
// of the next emulated region above `address` (0 when none), at which a live
// region is cut.
struct EmulatedQuery {
  uint64_t base = 0;
  uint64_t allocationBase = 0;
  uint64_t size = 0;
  DWORD protect = 0;
  DWORD type = 0;
  DWORD state = 0;
};
bool QueryEmulatedRegion(DWORD pid, uint64_t address, EmulatedQuery* out, uint64_t* next_base);
// The native mapped name of an emulated region holding `address`: false when
// none holds it; true with an empty name for a region with no file.
bool EmulatedMappedName(DWORD pid, uint64_t address, WString* name);

}  // namespace internal

}  // namespace winemu
