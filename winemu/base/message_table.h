// Stands in for FormatMessageW: message texts from the system table
// (FORMAT_MESSAGE_FROM_SYSTEM, the Win32 texts of winemu/base/errors.h), from a
// module's message table (FORMAT_MESSAGE_FROM_HMODULE: "ntdll.dll" holds the
// NTSTATUS texts, "kernel32.dll" and "kernelbase.dll" the Win32 ones) or
// from a string. Texts end in CR LF, and the NTSTATUS texts that carry a
// title begin with it in braces on a line of its own, as the system's do.
// Inserts (%1, %hs, ...) are left as written: the layer formats with
// FORMAT_MESSAGE_IGNORE_INSERTS semantics whatever the flags say.
// Thread-safety: the tables are constant; any thread may call.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/processes/modules/modules.h"

namespace winemu {

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

// As FormatMessageW. With FORMAT_MESSAGE_ALLOCATE_BUFFER `buffer` is really a
// char16_t** that receives a block to release with LocalFree
// (winemu/security/security.h); otherwise the text goes into `buffer` of `size`
// characters. Returns the number of characters without the terminator; 0
// with ERROR_MR_MID_NOT_FOUND when the table has no text for the id,
// ERROR_RESOURCE_LANG_NOT_FOUND for a language other than 0 or English
// (0x409, 0x809, 0x400), ERROR_INSUFFICIENT_BUFFER for a short buffer.
// FROM_HMODULE and FROM_SYSTEM together look in the module first.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id,
                     char16_t* buffer, DWORD size, void* arguments);

// The NTSTATUS text of the "ntdll.dll" table, for tests and the layer.
bool NtStatusMessageText(NTSTATUS status, std::string* text);

}  // namespace winemu
