// OsUtils: small operating-system utilities of the service and the facts it
// reads from other processes.
//
// - Privileges: EnablePrivilege adjusts the service's own token; the
//   Enable*Privilege wrappers do so once per process and remember success
//   (the process entry, the registry rollback, the memory-dump command and
//   the process information context call them).
// - Names: NtStatusToString gives the system's text of an NTSTATUS; the
//   *AccessToNames functions name the bits of process, thread and standard
//   access masks for the handle-access events; ToHexString prints numbers.
// - SplitCommandLine splits a command line as the system does (events and
//   alerts).
// - Remote process facts: the command line and current directory of another
//   process from its process environment block, the token security
//   attributes and the process-unique identifier, and the replacement of a
//   child's standard handles (the process readers, the process event source
//   and the child-process launcher).
//
// Thread-safety: every function is reentrant. The privilege flags are
// process-wide booleans read and written without a lock: two threads that
// race may both enable a privilege, which is harmless. A target process runs
// on while it is read; the readers of process-parameter texts check that
// what they read did not move and try up to three times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/security/tokens.h"

namespace OsUtils {

// ---- Privileges -------------------------------------------------------------

// Enables one privilege of the current process's token. 0 on success;
// kStatusFailureInAnExternalSoftwareComponent when the token cannot be opened, the name is not a
// privilege or the adjustment fails; kStatusNotPermitted when the token does not hold the
// privilege. Failures record the system error for the thread and trace it.
[[nodiscard]] NimboStatus EnablePrivilege(const WString& privilege_name);

// Enable-once wrappers: 0 at once after a first success; otherwise the
// status of EnablePrivilege (traced), and a later call tries again.
NimboStatus EnableDebugPrivilege();          // "SeDebugPrivilege"
NimboStatus EnableSecurityPrivilege();       // "SeSecurityPrivilege"
NimboStatus EnableManageVolumePrivilege();   // "SeManageVolumePrivilege"
NimboStatus EnableBackupPrivilege();         // "SeBackupPrivilege"
NimboStatus EnableRestorePrivilege();        // "SeRestorePrivilege"
NimboStatus EnableTakeOwnershipPrivilege();  // "SeTakeOwnershipPrivilege"

// Test seam: clears the six enable-once flags (nothing clears them in the
// service, where an enabled privilege stays enabled).
void TEST_ResetPrivilegeFlags();

// ---- Names and numbers ------------------------------------------------------------

// The system's message for an NTSTATUS on one line: line breaks become
// single blanks (dropped at the start and after a blank), trailing blanks
// and points removed; "???" when the system has no message.
std::string NtStatusToString(int32_t status);

// The names of the rights in a process access mask, in table order (see the
// .cc). All access (all bits of 0x1F0FFF, all of 0x1FFFFF or
// MAXIMUM_ALLOWED) is the one name "PROCESS_ALL_ACCESS" ("ALL_ACCESS" with
// short names); all 16 specific bits "SPECIFIC_RIGHTS_ALL"; a mask without
// specific bits is named by StandardAccessToNames. Otherwise the specific
// rights are named (QUERY_INFORMATION hides QUERY_LIMITED_INFORMATION) and
// unnamed_bits receives the rest, standard and generic bits included.
std::vector<std::string> ProcessAccessToNames(uint32_t mask, uint32_t& unnamed_bits,
                                              bool short_names);
// The same for thread masks (all access 0x1F03FF, "THREAD_ALL_ACCESS";
// THREAD_QUERY_INFORMATION hides THREAD_QUERY_LIMITED_INFORMATION).
std::vector<std::string> ThreadAccessToNames(uint32_t mask, uint32_t& unnamed_bits,
                                             bool short_names);
// The names of standard and generic rights: "NONE" for 0;
// "ACCESS_SYSTEM_SECURITY", "STANDARD_RIGHTS_ALL" or
// "STANDARD_RIGHTS_REQUIRED" alone when they apply (in that order of
// precedence); otherwise every right of the table whose bit is set.
std::vector<std::string> StandardAccessToNames(uint32_t mask, uint32_t& unnamed_bits);

// Lower-case hexadecimal digits without prefix or leading zeros ("0" for 0).
std::string ToHexString(uint64_t value);

// Splits a command line with CommandLineToArgvW into a fresh vector that
// replaces out. kStatusFailureInAnExternalSoftwareComponent when the system gives no arguments. An
// empty line gives the program's own path.
NimboStatus SplitCommandLine(const WString& command_line, std::vector<WString>& out);

// ---- Remote process facts -----------------------------------------------------

// The command line of a process: kStatusRequestedInformationIsNotAvailableInThe for pid 0,
// kStatusNotPermitted when opening it is denied, kStatusFailureInAnExternalSoftwareComponent for
// any other open failure (an exited process among them), else the status of ReadProcessCommandLine
// (logged at debug level).
NimboStatus GetProcessCommandLine(uint32_t pid, WString& out);
// The command line from a process handle with query and memory-read rights:
// kStatusFailureInAnExternalSoftwareComponent when the basic information fails or a read of the
// parameters or the text fails; kStatusNotPermitted when the environment block cannot be read;
// kStatusThreadingErrorEncountered when the parameters kept moving over three attempts. An odd
// stored length loses its last byte; length 0 gives an empty text.
NimboStatus ReadProcessCommandLine(winemu::HANDLE process, WString& out);

// The current directory of a process, by the process's machine: native or
// x86 under WOW64; kStatusFailureInAnExternalSoftwareComponent for an open failure or another
// machine. With `opened`, the handle it opened (query information and memory read) is left there
// for the caller's further reads of the process, whatever the read gave
// (`opened` comes empty).
NimboStatus GetProcessCurrentDirectory(uint32_t pid, WString& out,
                                       winemu::ScopedHandle* opened = nullptr);
// The same through a handle of the process the caller holds (query
// information and memory read rights).
NimboStatus GetProcessCurrentDirectory(winemu::HANDLE process, WString& out);
// Native layout. kStatusTooBig for a directory over 260 bytes; see the .cc for the
// statuses of each step. The text is stored in out before the consistency
// check, so a failure after it leaves what was read.
NimboStatus ReadProcessCurrentDirectory(winemu::HANDLE process, WString& out);
// The same through the 32-bit layout of an x86 process under WOW64.
NimboStatus ReadProcessCurrentDirectoryWow64(winemu::HANDLE process, WString& out);

// The TokenSecurityAttributes block of a token opened for query, in memory
// from Memory::Allocate that the caller frees with Memory::Free.
// kStatusFailureInAnExternalSoftwareComponent when the query fails, kStatusNotSupported for a block
// under 16 bytes, of another version or too short for its count, kStatusOutOfMemory when no memory
// is left.
NimboStatus GetTokenSecurityAttributes(winemu::HANDLE token,
                                       winemu::TOKEN_SECURITY_ATTRIBUTES_INFORMATION*& out);
// The attribute names appended to out, in record order.
NimboStatus GetTokenSecurityAttributeNames(winemu::HANDLE token, std::vector<WString>& out);
// The two 64-bit values of "TSA://ProcUnique"; kStatusNotFound when the token has none.
NimboStatus GetProcessUniqueId(winemu::HANDLE token, uint64_t& first, uint64_t& second);
// The same from a process id (opened with limited-query rights);
// kStatusFailureInAnExternalSoftwareComponent when the process or its token cannot be opened.
NimboStatus GetProcessUniqueIdByPid(uint32_t pid, uint64_t& first, uint64_t& second);

// Standard handle selectors of ReplaceStdHandle.
inline constexpr int kStdInput = -10;
inline constexpr int kStdOutput = -11;
inline constexpr int kStdError = -12;

// Puts a duplicate of `source` (a handle of this process, which keeps it)
// into the child as its standard input, output or error, and closes the
// child's old handle. kStatusInvalidParameter for another selector (the child untouched);
// kStatusFailureInAnExternalSoftwareComponent when a query, read, duplication or write fails;
// kStatusNotPermitted when the environment block cannot be read.
NimboStatus ReplaceStdHandle(winemu::HANDLE process, int which, winemu::HANDLE source);

}  // namespace OsUtils
