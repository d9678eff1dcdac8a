// Process dump files: a full-memory minidump of a process written to a
// file by the system's dump writer (Dbghelp.dll's MiniDumpWriteDump, looked
// up at run time). The memory-dump response action dumps a chosen process
// and refuses anti-malware-protected ones; the crash handler and the
// ransomware script host dump by pid into files with the protected-file
// descriptor (full access for TrustedInstaller, LocalSystem and the
// Administrators, creator-owner on inheriting children only, inheritance
// from the directory blocked).
//
// A dump the writer fails to complete is left in place for the caller;
// CREATE_ALWAYS replaces a file of the same name.
//
// Thread-safety: no state; any thread may call.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/processes/crashes/minidump.h"

namespace PlatformProcesses {

// The dump kind: full memory, handle data, unloaded modules, process-thread
// data and thread information.
inline constexpr uint32_t kProcessDumpType = 0x1126;
// The descriptor of the crash and script dumps.
inline constexpr const char16_t* kProtectedDumpSddl =
    u"D:PAI(A;CI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
    u"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CO)";

// Writes the dump of the process of `process` (query and memory-read
// rights) to `path`. kStatusInvalidParameter for an invalid handle;
// kStatusInvalidOrUnloadableFunction when the dump writer cannot be loaded or found;
// kStatusNotPermitted when the process's signer is the anti-malware signer (unless
// skip_protection_check); kStatusExternalFailure when the protection cannot be read or the writer
// fails; kStatusFileWriteFailed when the file cannot be created. With a
// `cancel_event` (an event handle), the dump is asked before each chunk it
// copies whether that event is signalled, and a signalled one ends it with
// kStatusCanceled (the part written is left in the file).
[[nodiscard]] NimboStatus WriteProcessDump(winemu::HANDLE process, const WString& path,
                                           const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception,
                                           bool skip_protection_check, bool protect_file,
                                           winemu::HANDLE cancel_event = nullptr);
// Dumps a pid (this program without opening anything) into a protected file
// without the protection check. kStatusNotPermitted when opening it is denied (tried twice),
// kStatusRequestedProcessWasNotFound when it cannot be opened otherwise.
[[nodiscard]] NimboStatus DumpProcessByPid(uint32_t pid, const WString& path,
                                           const winemu::MINIDUMP_EXCEPTION_INFORMATION* exception);

}  // namespace PlatformProcesses
