// The objects behind process, thread and descriptor handles. Shared by the
// process calls (winemu/processes/processes.cc), the environment block, the
// foreign handle table, the object types, the launcher, the tokens
// (winemu/security/tokens.cc) and the system handle table
// (winemu/processes/handles/system_handles.cc); nothing outside the Windows layer
// includes this header. Thread-safety: the objects are immutable after
// construction but for a process's maps descriptor, opened once under its
// own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"
#include "winemu/processes/internal/proc_files.h"

namespace winemu::internal {

class ProcessObject : public HandleObject {
 public:
  ProcessObject(DWORD pid, uint64_t start_time, int pidfd, ACCESS_MASK access)
      : pid_(pid), start_time_(start_time), pidfd_(pidfd), access_(access) {}
  ~ProcessObject() override;

  DWORD pid() const { return pid_; }
  uint64_t start_time() const { return start_time_; }
  int pidfd() const { return pidfd_; }
  ACCESS_MASK access() const { return access_; }
  bool IsCurrent() const;
  // True while the process runs: the pid still names a process with the
  // same start time that is not a zombie.
  bool IsAlive() const;
  // The process's maps file, opened on first use and kept with the object
  // for the kernel's mapping queries (which answer from the live address
  // space, so nothing read through it goes stale); -1 when it cannot be
  // opened. The descriptor names this process only: once it has gone the
  // queries fail.
  int MapsDescriptor() const;

 private:
  const DWORD pid_;
  const uint64_t start_time_;
  const int pidfd_;  // -1 for the current process
  const ACCESS_MASK access_;
  mutable std::mutex maps_mutex_;
  mutable int maps_fd_ = -1;
  mutable bool maps_opened_ = false;
};

class ThreadObject : public HandleObject {
 public:
  ThreadObject(DWORD tid, DWORD pid, ACCESS_MASK access) : tid_(tid), pid_(pid), access_(access) {}
  DWORD tid() const { return tid_; }
  DWORD pid() const { return pid_; }
  ACCESS_MASK access() const { return access_; }

 private:
  const DWORD tid_;
  const DWORD pid_;
  const ACCESS_MASK access_;
};

// A Linux descriptor taken into the handle table (by DuplicateHandle).
class DescriptorObject : public HandleObject {
 public:
  DescriptorObject(int fd, ACCESS_MASK access) : fd_(fd), access_(access) {}
  ~DescriptorObject() override;
  int fd() const { return fd_; }
  ACCESS_MASK access() const { return access_; }

 private:
  const int fd_;
  const ACCESS_MASK access_;
};

// The process a handle names (the pseudo-handle included) when it grants all
// of `all_of` and, when `any_of` is not 0, at least one of `any_of`. Null with
// *error ERROR_INVALID_HANDLE or ERROR_ACCESS_DENIED otherwise.
std::shared_ptr<ProcessObject> ResolveProcess(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                              DWORD* error);
// The same for threads (GetCurrentThread included).
std::shared_ptr<ThreadObject> ResolveThread(HANDLE handle, ACCESS_MASK all_of, ACCESS_MASK any_of,
                                            DWORD* error);

// The image path QueryFullProcessImageNameW answers (with `flags`) for the
// target of a process's /proc/<pid>/exe link; false when it lies on no
// known volume.
bool ImagePathOfExeLink(std::string target, DWORD flags, WString* path);

// The access a Linux descriptor's open mode stands for.
ACCESS_MASK DescriptorAccess(DWORD pid, int fd);

}  // namespace winemu::internal
