#include "winemu/processes/thread_mode.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr DWORD kAlreadyBackground = 402;
constexpr DWORD kNotBackground = 403;
constexpr int kBackgroundNice = 19;

thread_local bool inBackground = false;
thread_local int savedNice = 0;
thread_local long savedIoPriority = -1;

// The I/O scheduling of one thread (ioprio_get/ioprio_set, "who" a thread).
constexpr int kIoPrioWhoProcess = 1;
constexpr long kIoPrioClassIdle = 3;
constexpr int kIoPrioClassShift = 13;

id_t CurrentTid() { return static_cast<id_t>(::syscall(SYS_gettid)); }

}  // namespace

bool SetThreadPriority(HANDLE thread, int priority) {
  if (thread != GetCurrentThread() ||
      (priority != THREAD_MODE_BACKGROUND_BEGIN && priority != THREAD_MODE_BACKGROUND_END)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (priority == THREAD_MODE_BACKGROUND_BEGIN) {
    if (inBackground) {
      SetLastError(kAlreadyBackground);
      return false;
    }
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, CurrentTid());
    if (current == -1 && errno != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (::setpriority(PRIO_PROCESS, CurrentTid(), kBackgroundNice) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    savedNice = current;
    // The idle I/O class as well; a kernel that refuses it leaves the
    // thread's I/O as it was.
    savedIoPriority = ::syscall(SYS_ioprio_get, kIoPrioWhoProcess, CurrentTid());
    if (savedIoPriority >= 0) {
      (void)::syscall(SYS_ioprio_set, kIoPrioWhoProcess, CurrentTid(),
                      kIoPrioClassIdle << kIoPrioClassShift);
    }
    inBackground = true;
    return true;
  }
  if (!inBackground) {
    SetLastError(kNotBackground);
    return false;
  }
  if (::setpriority(PRIO_PROCESS, CurrentTid(), savedNice) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (savedIoPriority >= 0) {
    (void)::syscall(SYS_ioprio_set, kIoPrioWhoProcess, CurrentTid(), savedIoPriority);
    savedIoPriority = -1;
  }
  inBackground = false;
  return true;
}

}  // namespace winemu
