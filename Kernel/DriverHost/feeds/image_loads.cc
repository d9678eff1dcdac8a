#include "Kernel/DriverHost/feeds/image_loads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "winemu/base/clock.h"

namespace driverhost {

namespace {

uint64_t FileTimeOf(const struct statx_timestamp& at) {
  if (at.tv_sec < 0) return 0;
  return winemu::kFileTimeUnixEpoch + static_cast<uint64_t>(at.tv_sec) * 10000000ull +
         at.tv_nsec / 100;
}

// The path a process's mapping names (its map_files link), while the
// mapping is there.
std::string MappedPath(const LiveImage& image) {
  char link[96];
  std::snprintf(link, sizeof link, "/proc/%u/map_files/%" PRIx64 "-%" PRIx64, image.pid,
                image.start, image.end);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return {};
  return std::string(target, static_cast<size_t>(n));
}

}  // namespace

bool SplitNtPath(const std::u16string& nt_path, std::u16string* device, std::u16string* name) {
  size_t rest = std::u16string::npos;
  static constexpr std::u16string_view kDevice = u"\\Device\\";
  if (nt_path.rfind(kDevice, 0) == 0) {
    rest = nt_path.find(u'\\', kDevice.size());
  } else if (nt_path.size() >= 3 && nt_path[1] == u':' && nt_path[2] == u'\\') {
    rest = 2;
  }
  if (rest == std::u16string::npos || rest == 0) return false;
  *device = nt_path.substr(0, rest);
  *name = nt_path.substr(rest);
  return true;
}

bool LiveImageLoadOf(const LiveImage& image, LiveImageLoad* out) {
  const std::string path = image.path.empty() ? MappedPath(image) : image.path;
  if (path.empty()) return false;
  out->full_name = kernelemu::NtPathOfLinuxPath(path);
  kernelemu::ImageInfo& info = out->info;
  info = kernelemu::ImageInfo{};
  if (!SplitNtPath(out->full_name, &info.file_device_name, &info.file_name)) return false;
  info.image_base = image.start >= image.offset ? image.start - image.offset : image.start;
  info.image_size = image.end > info.image_base ? image.end - info.image_base : 0;
  info.file_object_flags =
      wire::kFileObjectReadAccess | wire::kFileObjectSharedRead | wire::kFileObjectSharedDelete;
  if (image.removed) info.file_object_flags |= wire::kFileObjectDeleted;
  struct statx st {};
  if (!image.removed &&
      ::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_BASIC_STATS | STATX_BTIME, &st) ==
          0 &&
      st.stx_ino == image.inode &&
      SameDevice(image.device, makedev(st.stx_dev_major, st.stx_dev_minor))) {
    info.network_open_present = true;
    kernelemu::NetworkOpenInformation& times = info.network_open;
    times.creation_time = (st.stx_mask & STATX_BTIME) != 0 ? FileTimeOf(st.stx_btime) : 0;
    times.last_access_time = FileTimeOf(st.stx_atime);
    times.last_write_time = FileTimeOf(st.stx_mtime);
    times.change_time = FileTimeOf(st.stx_ctime);
    times.allocation_size = st.stx_blocks * 512;
    times.end_of_file = st.stx_size;
    times.attributes = (st.stx_mode & 0222) == 0 ? 0x1 : 0x80;  // read-only, or normal
  }
  info.file_identity_present = true;
  std::memcpy(info.file_identity, &image.inode, sizeof image.inode);
  return true;
}

}  // namespace driverhost
