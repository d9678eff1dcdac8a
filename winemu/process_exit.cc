// Ending the calling process without running destructors.
#include "winemu/process_exit.h"

#include <unistd.h>

#include <cstdio>

#include "winemu/processes.h"

namespace winemu {

bool TerminateProcess(HANDLE process, DWORD exit_code) {
  if (process != GetCurrentProcess()) {
    // Only the calling process can be ended so far.
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  ::_exit(static_cast<int>(exit_code));
}

void ExitProcess(DWORD exit_code) {
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exit_code));
}

}  // namespace winemu
