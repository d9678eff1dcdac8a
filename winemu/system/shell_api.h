// Stands in for CommandLineToArgvW of the shell library: splits a Windows
// command line into its arguments. The program name (the first argument)
// runs to the first blank, or from a leading quote to the next quote with no
// escapes; a line that starts with a blank has an empty program name. Every
// further argument follows the backslash rules: 2n backslashes and a quote
// give n backslashes and open or close a quoted part, 2n+1 backslashes and
// a quote give n backslashes and a literal quote, backslashes before any
// other character stay as they are; inside a quoted part two quotes give
// one literal quote and the part goes on. Blanks (space, tab) outside
// quoted parts separate arguments. An empty line gives the path of the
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
