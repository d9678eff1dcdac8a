#include "Kernel/DriverHost/feeds/map_query.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Kernel/KernelEmu/kernel_process.h"
#include "winemu/files/volumes/volumes.h"

namespace driverhost {

MapQuery::MapQuery(int pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
}

MapQuery::~MapQuery() {
  if (fd_ >= 0) close(fd_);
}

MapQuery::Result MapQuery::Find(uint64_t address, uint64_t flags, bool with_path,
                                MapEntry* out) const {
  if (fd_ < 0) return Result::kFailed;
  char name[4096 + 64];
  ProcMapQueryArgs query{};
  query.size = sizeof query;
  query.query_flags = flags;
  query.query_addr = address;
  if (with_path) {
    query.vma_name_size = sizeof name;
    query.vma_name_addr = reinterpret_cast<uint64_t>(name);
  }
  if (ioctl(fd_, kProcMapQueryIoctl, &query) != 0) {
    if (errno == ENOENT) return Result::kNone;
    // A name past the kernel's buffer (a path longer than PATH_MAX) is
    // given whole by the text only.
    if (errno == ENOTTY || errno == EINVAL || errno == ENAMETOOLONG) return Result::kUnsupported;
    return Result::kFailed;  // ESRCH (the process is gone), ...
  }
  out->start = query.vma_start;
  out->end = query.vma_end;
  out->flags = query.vma_flags;
  out->offset = query.vma_offset;
  out->inode = query.inode;
  out->device = makedev(query.dev_major, query.dev_minor);
  out->path.clear();
  if (with_path && query.vma_name_size > 1) out->path.assign(name, query.vma_name_size - 1);
  return Result::kFound;
}

namespace {

struct FileKey {
  uint64_t device;
  uint64_t inode;
  bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
  size_t operator()(const FileKey& key) const {
    return std::hash<uint64_t>()(key.inode * 0x9E3779B97F4A7C15ull ^ key.device);
  }
};
struct NamedFile {
  uint64_t generation;
  std::string path;
  std::u16string device_path;
};
struct DevicePaths {
  std::mutex lock;
  std::unordered_map<FileKey, NamedFile, FileKeyHash> files;
};
DevicePaths& Paths() {
  static DevicePaths* paths = new DevicePaths;
  return *paths;
}
// Files mapped at once on a host are a few thousand at most; past this the
// cache starts again.
constexpr size_t kMaxNamedFiles = 8192;

}  // namespace

std::u16string MappedFileDevicePath(uint64_t device, uint64_t inode, const std::string& path) {
  const uint64_t generation = winemu::VolumeTableGeneration();
  const FileKey key{device, inode};
  DevicePaths& paths = Paths();
  {
    std::lock_guard guard(paths.lock);
    auto it = paths.files.find(key);
    if (it != paths.files.end() && it->second.generation == generation && it->second.path == path) {
      return it->second.device_path;
    }
  }
  // Made from the table as it was at `generation`: a change since then
  // leaves an entry that is never given.
  std::u16string device_path = kernelemu::NtPathOfLinuxPath(path);
  std::lock_guard guard(paths.lock);
  if (paths.files.size() >= kMaxNamedFiles) paths.files.clear();
  paths.files[key] = {generation, path, device_path};
  return device_path;
}

}  // namespace driverhost
