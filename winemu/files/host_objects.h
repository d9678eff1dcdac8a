// The host's side of the file layer's objects, for the code that must check
// what Linux keeps beside the Windows view of a folder (the quarantine store
// trusts its folder only as root's own, on its volume root's mount, and
// moves names inside it): the owner, mode, device and mount of an open
// object or of a name inside an open folder, renames and removals by names
// inside an open folder, and the host's mount table. Nothing here follows a
// link: a name is looked at, renamed or removed as the link it may be.
// Thread-safety: no shared state; any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "winemu/base/handles.h"

namespace winemu {

// What the host keeps of one object.
struct HostFacts {
  bool directory = false;
  bool link = false;  // a symbolic link itself
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint64_t device = 0;
  uint64_t mountId = 0;
  bool mountKnown = false;  // the kernel told the mount
};

// The facts of the object an open handle holds. False with the last error
// set (ERROR_INVALID_HANDLE for a handle of no file).
bool HostFactsOfHandle(HANDLE file, HostFacts* facts);
// The facts of what has the name `name` inside the open folder `folder`
// (a link as itself). False with ERROR_FILE_NOT_FOUND when nothing has the
// name, another last error when the look fails.
bool HostFactsInFolder(HANDLE folder, const std::string& name, HostFacts* facts);
// Renames `from` to `to` inside the open folder, never over what has the
// name `to` (ERROR_ALREADY_EXISTS). False with the last error set.
bool RenameInFolder(HANDLE folder, const std::string& from, const std::string& to);
// Removes the empty folder `name` inside the open folder. False with the
// last error set.
bool RemoveEmptyFolderIn(HANDLE folder, const std::string& name);

// One mount of the host's mount table.
struct HostMount {
  uint64_t id = 0;
  std::string point;  // its Linux path, "\040" and the like unescaped
  std::string type;   // the file system's type ("ext4", "tmpfs", "proc")
};
// The host's mounts, in the kernel's order; empty when the table cannot be
// read.
std::vector<HostMount> ListHostMounts();
// True for the kernel's own file systems (proc, sysfs, cgroup, ...), which
// hold no files a program could be convicted for.
bool IsKernelFileSystem(const std::string& type);
// The mount the Linux path lies on (its target's, when `follow` and it is a
// link). False when the kernel cannot say.
bool MountOfLinuxPath(const std::string& linux_path, bool follow, HostMount* mount);
// Whether something is at the Linux path (a final link followed).
bool LinuxPathExists(const std::string& linux_path);
// Whether the file system holding the Linux path is mounted read-only.
// False when it cannot be read, with the system's words in `error`.
bool IsReadOnlyFileSystem(const std::string& linux_path, bool* read_only, std::string* error);

}  // namespace winemu
