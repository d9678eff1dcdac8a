// Stands in for CommandLineToArgvW of the shell library: splits a Windows
// command line into its arguments by the rules of
// winemu/processes/launch/command_line.h. An empty line gives the path of the
// program's own executable as its single argument.
// Thread-safety: no shared state.
#pragma once

#include "winemu/base/errors.h"

namespace winemu {

// The arguments as one block (argument pointers, a null one, then the
// texts) to release with LocalFree (winemu/security/security.h); *argc receives
// their number. Null with ERROR_INVALID_PARAMETER for a null argc.
char16_t** CommandLineToArgvW(const char16_t* command_line, int* argc);

}  // namespace winemu
