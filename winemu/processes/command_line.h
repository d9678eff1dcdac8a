// Windows command lines.
// Thread-safety: no shared state.
#pragma once

#include <string>
#include <vector>

#include "winemu/base/wstring.h"

namespace winemu {

// The Windows form of a Linux argument vector: the program (an absolute
// Linux path as its drive path) quoted only when it holds a blank, every
// further argument quoted and escaped so that CommandLineToArgvW gives it
// back unchanged.
WString BuildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace winemu
