// Windows command lines: the one text a Windows program is started with and
// splits into its arguments, built here from arguments and split back.
//
// Splitting follows CommandLineToArgvW and the runtime's start-up code. The
// program name (the first argument) runs to the first blank, or from a
// leading quote to the next quote, with no escapes; a line that starts with
// a blank has an empty program name. Every further argument follows the
// backslash rules: 2n backslashes and a quote give n backslashes and open or
// close a quoted part, 2n+1 backslashes and a quote give n backslashes and a
// literal quote, backslashes before any other character stay as they are;
// inside a quoted part two quotes give one literal quote and the part goes
// on. Blanks (space, tab) outside quoted parts separate arguments.
//
// Building is the inverse. An argument is quoted when it is empty or holds a
// blank, a newline, a vertical tab or a quote (or always, when asked); inside
// the quotes a quote is escaped with a backslash and the backslashes before
// a quote or before the closing quote are doubled. The program name is quoted
// only when it is empty or holds a blank (it has no escapes, so a program
// name holding a quote cannot be given back).
//
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <vector>

#include "winemu/base/wstring.h"

namespace winemu {

enum class ArgumentQuoting {
  kWhenNeeded,  // quotes only an argument that would not split back otherwise
  kAlways,      // always between quotes
};

// One further argument (not the program name) as a command line holds it.
WString QuoteCommandLineArgument(WStringView argument,
                                 ArgumentQuoting quoting = ArgumentQuoting::kWhenNeeded);
// The program name as a command line holds it.
WString QuoteProgramName(WStringView program);
// The program name and the arguments, separated by one blank. An empty list
// gives an empty line.
WString BuildCommandLine(const std::vector<WString>& arguments);
// The Windows form of a Linux argument vector: the program (an absolute
// Linux path as its drive path) and the arguments (UTF-8) as
// BuildCommandLine writes them.
WString BuildWindowsCommandLine(const std::vector<std::string>& argv);
// The command line of a Linux argument vector as the program was run: every
// argument (the program name too) as it was given (UTF-8), built as
// BuildCommandLine does. What the live feeds report, so that a program run
// as "/usr/bin/env" is reported so and not as its drive path.
WString BuildCommandLineAsRun(const std::vector<std::string>& argv);

// Splits a whole command line: the program name, then the arguments. Never
// empty (an empty line gives one empty program name).
std::vector<WString> SplitCommandLine(WStringView line);
// Splits text by the rules of the further arguments only (no program name).
std::vector<WString> SplitCommandLineArguments(WStringView text);

}  // namespace winemu
