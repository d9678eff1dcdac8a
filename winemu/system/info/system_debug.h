// Stands in for the system debug-control service (NtSystemDebugControl) as
// far as the live kernel dump goes: command 37 takes a control record that
// names the dump file handle (a file of winemu/files/file_api.h), an optional
// cancel event (winemu/base/event.h) and the flags, and writes a dump. Linux has
// no kernel dump to give a user process, so the dump is an emulation: a
// small file whose header names the flags and the moment, followed by the
// host's memory figures. Writing it "takes" a time on the installed clock
// that tests set (0 by default); while it runs, the dump waits on the
// cancel event, and a signalled event ends it with STATUS_CANCELLED after
// the header was written (a partial dump, as a cancelled real one leaves).
// A test can also make the call fail with a chosen NTSTATUS
// (winemu/base/api_faults.h fault "NtSystemDebugControl").
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

inline constexpr uint32_t SysDbgGetLiveKernelDump = 37;

inline constexpr uint32_t SYSDBG_LIVEDUMP_CONTROL_VERSION = 1;
inline constexpr uint32_t SYSDBG_LIVEDUMP_FLAG_USE_DUMP_STORAGE_STACK = 0x1;
inline constexpr uint32_t SYSDBG_LIVEDUMP_FLAG_COMPRESS_MEMORY_PAGES = 0x2;
inline constexpr uint32_t SYSDBG_LIVEDUMP_FLAG_INCLUDE_USER_SPACE_MEMORY_PAGES = 0x4;

struct SYSDBG_LIVEDUMP_CONTROL {
  uint32_t Version = 0;
  uint32_t BugCheckCode = 0;
  uint64_t BugCheckParam1 = 0;
  uint64_t BugCheckParam2 = 0;
  uint64_t BugCheckParam3 = 0;
  uint64_t BugCheckParam4 = 0;
  HANDLE DumpFileHandle = nullptr;
  HANDLE CancelEventHandle = nullptr;
  uint32_t Flags = 0;
  uint32_t AddPagesControl = 0;
};
static_assert(sizeof(SYSDBG_LIVEDUMP_CONTROL) == 64);

// STATUS_SUCCESS, STATUS_INFO_LENGTH_MISMATCH for an input other than 64
// bytes, STATUS_INVALID_PARAMETER for another version, STATUS_INVALID_HANDLE
// for a dump handle that is not a writable file or a cancel handle that is
// not an event, STATUS_CANCELLED, STATUS_NOT_IMPLEMENTED for other commands,
// or the failure of writing the file.
NTSTATUS NtSystemDebugControl(uint32_t command, void* input, uint32_t input_length, void* output,
                              uint32_t output_length, uint32_t* return_length);

// How long (milliseconds of the installed clock) an emulated live dump
// takes; 0 by default.
void SetLiveDumpDurationMs(uint64_t milliseconds);

}  // namespace winemu
