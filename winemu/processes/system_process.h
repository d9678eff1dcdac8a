// The well-known id of the System process, the kernel's own context in
// which driver loads and kernel-mode work are reported: the one definition
// every layer compares a process id with. Constant; any thread.
#pragma once

#include "winemu/base/errors.h"

namespace winemu {

inline constexpr DWORD kSystemPid = 4;

}  // namespace winemu
