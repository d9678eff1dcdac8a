// Stands in for the loaded-module table: GetModuleHandleW for the system
// modules every Windows process has loaded (ntdll.dll, kernel32.dll,
// kernelbase.dll, advapi32.dll and the other system libraries the service
// names), the main module (a null name), GetModuleFileNameW of the main
// module (the executable's drive path, "Z:\..." for a live Linux path) and
// GetProcAddress over the procedures that the Windows-layer facilities
// register under their module's name. FormatMessageW with
// FORMAT_MESSAGE_FROM_HMODULE reads the message table of a module handle
// from here (winemu/base/message_table.h).
// Thread-safety: the module handles are constants; the procedure table is
// guarded by a lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

using HMODULE = void*;

// The handle of a loaded system module (name compared without regard to
// case, ".dll" optional), or of the main module for null. Null with
// ERROR_MOD_NOT_FOUND for a module that is not loaded.
HMODULE GetModuleHandleW(const char16_t* module_name);
// The lower-case file name of a module handle ("ntdll.dll"); empty for an
// unknown handle and for the main module.
WString ModuleNameOf(HMODULE module);
// The file names of the system modules the emulation provides
// ("ntdll.dll", ...), in its table's order.
std::vector<WString> SystemModuleNames();

// The drive path of the main module's file (null module only), as
// GetModuleFileNameW: the number of characters copied without the
// terminator; a short buffer gets the text cut with its terminator, the
// result `size` and ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_MOD_NOT_FOUND
// for another module.
DWORD GetModuleFileNameW(HMODULE module, char16_t* buffer, DWORD size);

// A procedure a facility registered for the module; null with
// ERROR_PROC_NOT_FOUND otherwise. Faults (winemu/base/api_faults.h):
// "GetProcAddress" (subject: the procedure name).
void* GetProcAddress(HMODULE module, const char* procedure_name);
// Registers (or, with null, removes) a procedure of a system module.
void RegisterProcAddress(std::u16string_view module_name, std::string_view procedure_name,
                         void* procedure);

// The ntdll.dll the layer places in every emulated native process: one
// image at the same base in each, whose kernel-to-user dispatchers and
// loader entry GetProcAddress answers for "ntdll.dll" ("KiUserApcDispatcher",
// "KiUserCallbackDispatcher", "KiUserExceptionDispatcher",
// "KiRaiseUserExceptionDispatcher", "LdrInitializeThunk", and the thread
// entry "RtlUserThreadStart" and "NtTestAlert"). No code lies at
// these addresses in this process; they name frames of other processes.
inline constexpr uint64_t kEmulatedNtdllBase = 0x7FFB5A000000ull;
inline constexpr uint64_t kEmulatedNtdllSize = 0x1F8000ull;
inline constexpr uint64_t kKiUserApcDispatcherOffset = 0xA0D40ull;
inline constexpr uint64_t kKiUserCallbackDispatcherOffset = 0xA0E10ull;
inline constexpr uint64_t kKiUserExceptionDispatcherOffset = 0xA0EE0ull;
inline constexpr uint64_t kKiRaiseUserExceptionDispatcherOffset = 0xA0FB0ull;
inline constexpr uint64_t kLdrInitializeThunkOffset = 0x4E2C0ull;
inline constexpr uint64_t kRtlUserThreadStartOffset = 0x5C1A0ull;
inline constexpr uint64_t kNtTestAlertOffset = 0xA2F30ull;

inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

}  // namespace winemu
