#include "winemu/processes/internal/process_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "winemu/processes/internal/proc_maps.h"
#include "winemu/processes/memory/map_query.h"
#include "winemu/processes/processes.h"

namespace winemu::internal {

ProcessObject::~ProcessObject() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (maps_fd_ >= 0) ::close(maps_fd_);
}

int ProcessObject::MapsDescriptor() const {
  std::lock_guard<std::mutex> hold(maps_mutex_);
  if (!maps_opened_) {
    // Opened only while the process is the one this object names; a later
    // process on the pid is never reached through it.
    if (!IsAlive()) return -1;
    maps_fd_ = OpenProcMaps(static_cast<int>(pid_));
    maps_opened_ = maps_fd_ >= 0;
  }
  return maps_fd_;
}

bool ProcessObject::IsCurrent() const { return pid_ == GetCurrentProcessId(); }

bool ProcessObject::IsAlive() const {
  if (IsCurrent()) return true;
  if (pidfd_ >= 0) {
    // A pidfd names its own process (never a later one with the same pid)
    // and turns readable when that process has exited, zombie included:
    // nothing more needs reading.
    pollfd poll_fd{pidfd_, POLLIN, 0};
    const int ready = ::poll(&poll_fd, 1, 0);
    if (ready >= 0) return ready == 0;
  }
  ProcStat stat;
  if (!ReadProcStat(pid_, 0, &stat)) return false;
  return stat.start_time_ticks == start_time_ && stat.state != 'Z' && stat.state != 'X';
}

DescriptorObject::~DescriptorObject() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<ProcessObject> ResolveProcess(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                              DWORD* error) {
  std::shared_ptr<ProcessObject> process;
  if (handle == GetCurrentProcess()) {
    process = std::make_shared<ProcessObject>(GetCurrentProcessId(), 0, -1, PROCESS_ALL_ACCESS);
  } else {
    process = ReferenceHandle<ProcessObject>(handle);
  }
  if (!process) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((process->access() & all_of) != all_of ||
      (any_of != 0 && (process->access() & any_of) == 0)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return process;
}

std::shared_ptr<ThreadObject> ResolveThread(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                            DWORD* error) {
  std::shared_ptr<ThreadObject> thread;
  if (handle == GetCurrentThread()) {
    thread = std::make_shared<ThreadObject>(GetCurrentThreadId(), GetCurrentProcessId(),
                                            THREAD_ALL_ACCESS);
  } else {
    thread = ReferenceHandle<ThreadObject>(handle);
  }
  if (!thread) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((thread->access() & all_of) != all_of || (any_of != 0 && (thread->access() & any_of) == 0)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return thread;
}

ACCESS_MASK DescriptorAccess(DWORD pid, int fd) {
  std::string info;
  if (!ReadProcFile(pid, ("fdinfo/" + std::to_string(fd)).c_str(), &info)) return 0;
  const size_t at = info.find("flags:");
  if (at == std::string::npos) return 0;
  const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      return FILE_GENERIC_READ;
    case O_WRONLY:
      return FILE_GENERIC_WRITE;
    default:
      return FILE_GENERIC_READ | FILE_GENERIC_WRITE;
  }
}

}  // namespace winemu::internal
