// Stands in for the system command interpreter ("cmd.exe"), which Linux
// lacks. A child whose image is a file named "cmd.exe" and whose command
// line reads `<image> /c <rest>` runs `/bin/sh -c <rest>` instead, after
// the interpreter's outer-quote rule: when <rest> starts with a quote, that
// quote and the last quote of <rest> are removed and everything else stays
// as written. The image file must still exist (a missing interpreter is
// "file not found" as on Windows); its contents are never run. As the
// interpreter runs a batch file of its working directory itself, a first
// word that names a regular file below it (a relative path without "." or
// "..", quoted or not) is run as a shell script: `/bin/sh ./<path>` with the
// rest of the line as written.
//
// Callers: CreateProcessW of winemu/processes/launch/process_launch.h, before
// the fork; tests.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "winemu/base/wstring.h"

namespace winemu {

// The text after "/c" as the interpreter runs it, when `command_line` asks
// the interpreter to run one (false otherwise).
bool InterpreterCommandText(WStringView command_line, std::string* text);

// When `program` (a Linux path) is the interpreter and the command line
// asks it to run a command: `program` becomes "/bin/sh" and `argv` its
// words. `directory` is the child's working directory (Linux path; empty:
// this process's). Otherwise nothing changes and false is returned.
bool ApplyInterpreterStandIn(WStringView command_line, std::string* program,
                             std::vector<std::string>* argv, const std::string& directory = "");

}  // namespace winemu
