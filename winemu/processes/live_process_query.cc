#include "winemu/processes/live_process_query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/launch/process_environment_block.h"

namespace winemu {

namespace {

// A descriptor closed at the end of its scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool Refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

bool QueryLiveProcess(DWORD pid, DWORD image_flags, LiveProcessFacts* facts) {
  if (pid == 0) return Refuse();
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u", static_cast<unsigned>(pid));
  // The directory's descriptor pins the process: once the pid names
  // another process, every read through it fails.
  const ScopedFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Refuse();
  internal::ProcStat stat;
  if (!internal::ReadProcStatAt(dir.get(), &stat) || stat.state == 'Z' || stat.state == 'X') {
    return Refuse();
  }
  // A thread that is not a process is refused here: its stat line says so
  // by its exit signal; where the line lacks that field, only a
  // thread-group leader has a pidfd of its own.
  if (stat.exit_signal_known) {
    if (stat.exit_signal == -1) return Refuse();
  } else {
    const ScopedFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    if (pidfd.get() < 0) return Refuse();
  }
  facts->pid = pid;
  facts->parent_pid = stat.ppid;
  facts->peb_address = kPeb64Address;
  facts->create_time = internal::CreateTimeFromStartTicks(stat.start_time_ticks);
  facts->start_ticks = stat.start_time_ticks;
  facts->image_path.clear();
  int64_t code = 0;
  const bool image_fault =
      AnyApiFaults() && TakeApiFault("QueryFullProcessImageName", std::to_string(pid), &code);
  char target[4096];
  const ssize_t got = image_fault ? -1 : ::readlinkat(dir.get(), "exe", target, sizeof target);
  if (got >= 0 && static_cast<size_t>(got) < sizeof target &&
      !internal::ImagePathOfExeLink(std::string(target, static_cast<size_t>(got)), image_flags,
                                    &facts->image_path)) {
    facts->image_path.clear();
  }
  struct stat owner {};
  facts->owner_uid = ::fstat(dir.get(), &owner) == 0 ? static_cast<int64_t>(owner.st_uid) : -1;
  return true;
}

uint64_t CreateTimeOfStartTicks(uint64_t start_ticks) {
  return internal::CreateTimeFromStartTicks(start_ticks);
}

uint64_t HostProcessCreations() {
  std::string text;
  if (internal::ReadProcPath("/proc/stat", &text) != internal::ProcRead::kRead) return 0;
  const size_t at = text.find("\nprocesses ");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + 11, nullptr, 10);
}

}  // namespace winemu
