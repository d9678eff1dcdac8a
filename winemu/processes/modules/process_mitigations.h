// Stands in for the process-hardening calls of Windows:
// SetProcessMitigationPolicy and GetProcessMitigationPolicy,
// SetDllDirectoryW, SetDefaultDllDirectories, LoadLibraryExW, the main
// image's delay-load table with the runtime's resolution of one DLL's
// delay-load imports, the process heap's set-up and the heap and
// working-set trims (HeapSetInformation with HeapOptimizeResources,
// SetProcessWorkingSetSize, EmptyWorkingSet) and the heap's summary
// (HeapSummary: the C library's figures of its arenas, mallinfo2).
//
// Linux has no meaning for the mitigation policies or the DLL search order,
// so they are emulation state: a policy request is checked (known policy,
// right size) and recorded, bits once set stay set (a request that would
// clear one, or any change of a permanent DEP setting, fails with
// ERROR_ACCESS_DENIED, as Windows refuses to weaken a policy), and tests
// read the recorded values back. LoadLibraryExW loads the system module
// named by the path's file name from the module table (winemu/processes/modules/modules.h).
// The main image is an ELF file without a delay-load table: its table is
// empty unless a test sets one. The heap trim returns freed memory to the
// system with malloc_trim. Emptying the working set (EmptyWorkingSet, or
// SetProcessWorkingSetSize with both limits at (SIZE_T)-1) unmaps the
// resident pages of the process's clean file-backed mappings (its program
// and libraries: not writable, no page of their own) from its page tables;
// they stay in the page cache and come back at the next touch. Anonymous
// memory is never touched.
//
// Faults (winemu/base/api_faults.h): "SetProcessMitigationPolicy" (subject: the
// policy number in decimal).
// Thread-safety: every call may be made from any thread; the state is
// guarded by one lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/modules/modules.h"

namespace winemu {

// Policy numbers of SetProcessMitigationPolicy.
enum PROCESS_MITIGATION_POLICY : uint32_t {
  ProcessDEPPolicy = 0,
  ProcessASLRPolicy = 1,
  ProcessDynamicCodePolicy = 2,
  ProcessStrictHandleCheckPolicy = 3,
  ProcessSystemCallDisablePolicy = 4,
  ProcessExtensionPointDisablePolicy = 6,
  ProcessControlFlowGuardPolicy = 7,
  ProcessSignaturePolicy = 8,
  ProcessFontDisablePolicy = 9,
  ProcessImageLoadPolicy = 10,
  ProcessUserShadowStackPolicy = 15,
  ProcessRedirectionTrustPolicy = 16,
};

// The DEP record (8 bytes); every other policy is one 32-bit flag word.
struct PROCESS_MITIGATION_DEP_POLICY {
  DWORD Flags;
  uint8_t Permanent;
  uint8_t Reserved[3];
};
static_assert(sizeof(PROCESS_MITIGATION_DEP_POLICY) == 8);

// false with ERROR_INVALID_PARAMETER for an unknown policy, a null buffer
// or a wrong size; ERROR_ACCESS_DENIED for a request that would weaken a
// recorded policy.
bool SetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, const void* buffer,
                                size_t length);
// The recorded value (zeros for a policy never set): of the calling
// process, or of another process (a handle with PROCESS_QUERY_INFORMATION,
// ERROR_ACCESS_DENIED without) as a test set it.
bool GetProcessMitigationPolicy(HANDLE process, PROCESS_MITIGATION_POLICY policy, void* buffer,
                                size_t length);

// DLL search control.
inline constexpr DWORD LOAD_LIBRARY_SEARCH_APPLICATION_DIR = 0x200;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_USER_DIRS = 0x400;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
inline constexpr DWORD LOAD_LIBRARY_SEARCH_DEFAULT_DIRS = 0x1000;

// Null restores the default search order; an empty text takes the current
// directory out of it; other texts add that directory.
bool SetDllDirectoryW(const char16_t* path);
// ERROR_INVALID_PARAMETER for flags outside the four search bits or none.
bool SetDefaultDllDirectories(DWORD flags);
// Loads the system module named by the last path component (the file
// handle must be null): the module's handle, or null with
// ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryExW(const char16_t* path, HANDLE file, DWORD flags);

// The recorded DLL search state, for tests.
struct DllSearchState {
  std::optional<WString> dllDirectory;  // nullopt: default order
  DWORD defaultDirectories = 0;         // 0: never set
};
DllSearchState GetDllSearchState();

// The DLL names of the delay-load table of a module: false with
// ERROR_INVALID_HANDLE for anything but the main module (null or its
// handle).
bool GetDelayLoadedDllNames(HMODULE module, std::vector<std::string>* names);
// Resolves every delay-load import of one DLL of the main image: S_OK (0)
// when the DLL loads, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) otherwise.
HRESULT ResolveDelayLoadedImports(const char* dll_name);

// The process heap as Windows hands it to a program: freed blocks are kept
// for reuse, not handed back to the system at each free. The C library's
// allocator hands a thread arena's free top back once it passes 128 KiB and
// takes it again at the next allocation (a mprotect call each way), which a
// process whose threads free what other threads allocated pays on nearly
// every message. Keeps up to 4 MiB free at an arena's top, grows it 4 MiB
// at a time and maps blocks of their own only from 4 MiB. A thread arena's
// free top past those 4 MiB goes back to the system at the free that makes
// it (malloc_trim, and so HeapOptimizeResources, hands back the free blocks
// inside an arena but never a thread arena's top: with a larger pad a burst
// of work left its arena resident for good). Call it early in main, before
// other threads allocate. All threads share kProcessHeapArenas arenas (the
// main one among them): the library's own limit, eight per processor, gave
// a process of 150 threads as many arenas, each keeping its free top, most
// of them for threads that allocate a few blocks an hour. The thread
// arenas are made at once, the first heap of each writable up to
// kThreadArenaWritable bytes (address space only: no page of it is
// touched): the library grows a thread arena's heap a page or two at a
// time otherwise, a mprotect call each (the kernel-message thread, whose
// arena holds the process cache's entries, made some 40,000 of them in one
// run of the events benchmark). An arena that outgrows its first heap
// grows its next one by pages again.
inline constexpr int kProcessHeapArenas = 4;
inline constexpr size_t kThreadArenaWritable = size_t{62} << 20;
void InitializeProcessHeap();

// Heap and working-set trims.
inline constexpr uint32_t HeapOptimizeResources = 3;
struct HEAP_OPTIMIZE_RESOURCES_INFORMATION {
  DWORD Version;
  DWORD Flags;
};
// Only a null heap and HeapOptimizeResources with version 1 are accepted
// (ERROR_INVALID_PARAMETER otherwise).
bool HeapSetInformation(HANDLE heap, uint32_t information_class, const void* information,
                        size_t length);
// The process heap's summary: cbAllocated the bytes of blocks in use,
// cbCommitted the bytes the heap took from the system (freed blocks inside
// its arenas count until the heap shrinks; a trim hands their pages back
// without changing the figure). Only a null heap and `summary->cb` set to
// the record's size are accepted (ERROR_INVALID_PARAMETER otherwise).
struct HEAP_SUMMARY {
  DWORD cb;
  size_t cbAllocated;
  size_t cbCommitted;
  size_t cbReserved;
  size_t cbMaxReserve;
};
bool HeapSummary(HANDLE heap, DWORD flags, HEAP_SUMMARY* summary);
bool SetProcessWorkingSetSize(HANDLE process, size_t minimum, size_t maximum);
bool EmptyWorkingSet(HANDLE process);

// ---- Test state -----------------------------------------------------------

// Replaces the main image's delay-load table (nullopt: empty again).
void SetDelayLoadedDllsForTesting(std::optional<std::vector<std::string>> names);
// Forgets every recorded policy and the DLL search state.
void ResetProcessMitigationsForTesting();
// Sets the flags word of one policy of another process.
void SetProcessMitigationPolicyForTesting(DWORD pid, PROCESS_MITIGATION_POLICY policy, DWORD flags);

}  // namespace winemu
