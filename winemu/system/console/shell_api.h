// Stands in for two calls of the shell library:
// - CommandLineToArgvW: splits a Windows command line into its arguments by
//   the rules of winemu/processes/launch/command_line.h. An empty line gives
//   the path of the program's own executable as its single argument.
// - ShellExecuteW (and ShellExecuteExW) with the "open" verb: a program (a
//   path, or a bare name
//   found on the host's PATH) starts with the parameters as its arguments;
//   a document opens with the host's opener, the first of "xdg-open",
//   "sensible-browser" and "x-www-browser" found on PATH, given the
//   document's Linux path. Either starts as a child of this process with an
//   argument vector (never through a shell), standard input on /dev/null,
//   and is reaped when it ends; the call does not wait for it. The show
//   command has no meaning here: nothing of this host has windows.
//   ShellExecuteExW with SEE_MASK_NOCLOSEPROCESS starts it as a child of
//   the process layer (winemu/processes/launch/process_launch.h) and hands
//   back its process handle, which the caller waits on and reads the exit
//   code of, then closes.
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

inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;

struct SHELLEXECUTEINFOW {
  DWORD cbSize = sizeof(SHELLEXECUTEINFOW);
  DWORD fMask = 0;
  void* hwnd = nullptr;
  const char16_t* lpVerb = nullptr;
  const char16_t* lpFile = nullptr;
  const char16_t* lpParameters = nullptr;
  const char16_t* lpDirectory = nullptr;
  int nShow = 0;
  intptr_t hInstApp = 0;  // the ShellExecuteW result
  HANDLE hProcess = nullptr;
};

// As ShellExecuteW, with the result in hInstApp; true when it is above 32.
// With SEE_MASK_NOCLOSEPROCESS, hProcess is the started program's process
// handle (the caller closes it).
bool ShellExecuteExW(SHELLEXECUTEINFOW* info);

// The arguments as one block (argument pointers, a null one, then the
// texts) to release with LocalFree (winemu/security/security.h); *argc receives
// their number. Null with ERROR_INVALID_PARAMETER for a null argc.
char16_t** CommandLineToArgvW(const char16_t* command_line, int* argc);

}  // namespace winemu
