// Stands in for two calls of the shell library:
// - CommandLineToArgvW: splits a Windows command line into its arguments by
//   the rules of winemu/processes/launch/command_line.h. An empty line gives
//   the path of the program's own executable as its single argument.
// - ShellExecuteW with the "open" verb: a program (a path, or a bare name
//   found on the host's PATH) starts with the parameters as its arguments;
//   a document opens with the host's opener, the first of "xdg-open",
//   "sensible-browser" and "x-www-browser" found on PATH, given the
//   document's Linux path. Either starts as a child of this process with an
//   argument vector (never through a shell), standard input on /dev/null,
//   and is reaped when it ends; the call does not wait for it. The show
//   command has no meaning here: nothing of this host has windows.
// Thread-safety: no shared state.
#pragma once

#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/processes/launch/process_launch.h"  // SW_HIDE

namespace winemu {

// ShellExecuteW's results of 32 and below are failures.
inline constexpr intptr_t SE_ERR_FNF = 2;           // file not found
inline constexpr intptr_t SE_ERR_ACCESSDENIED = 5;  // the program could not start
inline constexpr intptr_t SE_ERR_NOASSOC = 31;      // nothing opens this kind of file

// Opens `file` ("open" verb, or a null one). Above 32 once the program was
// started; SE_ERR_FNF (last error ERROR_FILE_NOT_FOUND) when the file or
// program is not there, SE_ERR_NOASSOC (ERROR_NO_ASSOCIATION) for another
// verb or when no opener is on PATH, SE_ERR_ACCESSDENIED
// (ERROR_ACCESS_DENIED) when it could not be started. `directory`, when
// given, is the child's working directory.
intptr_t ShellExecuteW(void* window, const char16_t* operation, const char16_t* file,
                       const char16_t* parameters, const char16_t* directory, int show);

// The arguments as one block (argument pointers, a null one, then the
// texts) to release with LocalFree (winemu/security/security.h); *argc receives
// their number. Null with ERROR_INVALID_PARAMETER for a null argc.
char16_t** CommandLineToArgvW(const char16_t* command_line, int* argc);

}  // namespace winemu
