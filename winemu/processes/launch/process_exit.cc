// Ending the calling process without running destructors.
#include "winemu/processes/launch/process_exit.h"

#include <unistd.h>

#include <cstdio>

#include "winemu/processes/launch/process_launch.h"
#include "winemu/processes/processes.h"

namespace winemu {

bool TerminateProcess(HANDLE process, DWORD exit_code) {
  if (process != GetCurrentProcess()) return TerminateChildProcess(process, exit_code);
  ::_exit(static_cast<int>(exit_code));
}

void ExitProcess(DWORD exit_code) {
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exit_code));
}

}  // namespace winemu
