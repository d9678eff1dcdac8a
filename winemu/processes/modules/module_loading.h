// Stands in for LoadLibraryA and FreeLibrary over the module table of
// winemu/processes/modules/modules.h: only the system modules of that table can be loaded
// (there are no DLL files to map on Linux); a load hands out the module's
// handle and counts one reference, a free takes one away, and a system
// module stays loaded at a count of zero, as system modules do on Windows.
// The first load also registers the procedures of the security facility
// ("ntdll.dll"!"RtlAddProcessTrustLabelAce"), of process control
// ("kernel32.dll"!"IsProcessCritical") and the dump writer
// ("dbghelp.dll"!"MiniDumpWriteDump"). The counts are visible to
// tests (ModuleLoadCount).
// Thread-safety: the counts are guarded by one lock.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/processes/modules/modules.h"

namespace winemu {

// Null with ERROR_MOD_NOT_FOUND for a module that is not in the table,
// ERROR_INVALID_PARAMETER for a null name.
HMODULE LoadLibraryA(const char* file_name);
// The same with a UTF-16 name.
HMODULE LoadLibraryW(const char16_t* file_name);
// false with ERROR_INVALID_HANDLE for a handle that no load gave out or
// whose count is already 0.
bool FreeLibrary(HMODULE module);
// The number of loads of a module not yet freed.
uint32_t ModuleLoadCount(HMODULE module);

}  // namespace winemu
