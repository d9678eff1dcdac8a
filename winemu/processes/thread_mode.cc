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
  inBackground = false;
  return true;
}

}  // namespace winemu
