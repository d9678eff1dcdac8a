// Stands in for MiniDumpWriteDump: writes a minidump of a live process read
// from /proc (its maps, its threads and, through ReadProcessMemory, its
// memory) in the system's file layout: the header, the stream directory,
// the system information (an Arm64 machine), the process id, the thread
// list (thread ids; Linux gives another process's registers only to a
// tracer, so contexts and stacks are left empty), the exception of the
// exception information when one is given (read from the dumped process
// when its client-pointers flag is set, as it always is here), the module
// list (every mapped file, from its lowest mapping to its highest) and the
// memory: with MiniDumpWithFullMemory every readable region, otherwise the
// writable private regions (heaps, stacks, data) of at most 64 MiB each.
// Pages that cannot be read are written as zeros.
// Thread-safety: may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

#pragma pack(push, 4)
struct MINIDUMP_EXCEPTION_INFORMATION {
  DWORD ThreadId = 0;
  uint64_t ExceptionPointers = 0;  // address of the EXCEPTION_POINTERS
  int32_t ClientPointers = 0;      // 1: the address is in the dumped process
};
#pragma pack(pop)
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16);

inline constexpr uint32_t MiniDumpNormal = 0x0;
inline constexpr uint32_t MiniDumpWithFullMemory = 0x2;

inline constexpr uint32_t kMiniDumpSignature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t kMiniDumpVersion = 0xA793;
inline constexpr uint32_t ThreadListStream = 3;
inline constexpr uint32_t ModuleListStream = 4;
inline constexpr uint32_t ExceptionStream = 6;
inline constexpr uint32_t SystemInfoStream = 7;
inline constexpr uint32_t Memory64ListStream = 9;
inline constexpr uint32_t MiscInfoStream = 15;

// The dump's callback (callback_param): the writer asks it, with the type
// CancelCallback, before it writes anything and before every chunk of
// memory it copies whether the dump goes on; an output with Cancel set
// ends the dump there.
inline constexpr uint32_t CancelCallback = 6;
struct MINIDUMP_CALLBACK_INPUT {
  DWORD ProcessId = 0;
  uint32_t CallbackType = 0;
};
struct MINIDUMP_CALLBACK_OUTPUT {
  int32_t Cancel = 0;
  int32_t CheckCancel = 0;
};
using MINIDUMP_CALLBACK_ROUTINE = bool (*)(void* param, const MINIDUMP_CALLBACK_INPUT* input,
                                           MINIDUMP_CALLBACK_OUTPUT* output);
struct MINIDUMP_CALLBACK_INFORMATION {
  MINIDUMP_CALLBACK_ROUTINE CallbackRoutine = nullptr;
  void* CallbackParam = nullptr;
};

// `process` needs PROCESS_VM_READ and PROCESS_QUERY_INFORMATION; `file` is a
// file handle open for writing (winemu/files/file_api.h); `callback_param` a
// MINIDUMP_CALLBACK_INFORMATION or null. False with the last error of the
// failing step (ERROR_INVALID_PARAMETER for a process id that does not match
// the handle, ERROR_NOT_FOUND when the process is gone, ERROR_CANCELLED when
// the callback ended the dump; what was written stays in the file).
bool MiniDumpWriteDump(HANDLE process, DWORD process_id, HANDLE file, uint32_t dump_type,
                       const MINIDUMP_EXCEPTION_INFORMATION* exception_param,
                       const void* user_stream_param, const void* callback_param);

// Called before every chunk of memory is copied into a dump, with the
// chunk's address in the dumped process (tests: acting at a point of a
// dump). Null removes it.
void SetMiniDumpCopyHookForTesting(std::function<void(uint64_t address)> hook);

}  // namespace winemu
