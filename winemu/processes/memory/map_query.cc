#include "winemu/processes/memory/map_query.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace winemu {
namespace {

// The kernel's `struct procmap_query` (104 bytes), declared here as its
// UAPI gives it: the system headers may not have it.
struct ProcMapQueryArgs {
  uint64_t size;         // sizeof(ProcMapQueryArgs)
  uint64_t query_flags;  // in: kMap* filters
  uint64_t query_addr;   // in
  uint64_t vma_start;    // out
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;  // in: the buffer's size; out: the name's, with its NUL (0: none)
  uint32_t build_id_size;  // in/out; 0: not asked
  uint64_t vma_name_addr;  // in: the buffer
  uint64_t build_id_addr;
};
static_assert(sizeof(ProcMapQueryArgs) == 104);
constexpr unsigned long kProcMapQueryIoctl = _IOWR('f', 17, ProcMapQueryArgs);

constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

int OpenProcMaps(int pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/maps", pid);
  return ::open(path, O_RDONLY | O_CLOEXEC);
}

MapAnswer MapQueryAt(int maps_fd, uint64_t address, uint64_t flags, bool with_path, MapEntry* out) {
  if (maps_fd < 0) return MapAnswer::kFailed;
  char name[4096 + 64];
  ProcMapQueryArgs query{};
  query.size = sizeof query;
  query.query_flags = flags;
  query.query_addr = address;
  if (with_path) {
    query.vma_name_size = sizeof name;
    query.vma_name_addr = reinterpret_cast<uint64_t>(name);
  }
  if (::ioctl(maps_fd, kProcMapQueryIoctl, &query) != 0) {
    if (errno == ENOENT) return MapAnswer::kNone;
    // A name past the kernel's buffer (a path longer than PATH_MAX) is
    // given whole by the text only.
    if (errno == ENOTTY || errno == EINVAL || errno == ENAMETOOLONG) return MapAnswer::kUnsupported;
    return MapAnswer::kFailed;  // ESRCH (the process is gone), ...
  }
  out->start = query.vma_start;
  out->end = query.vma_end;
  out->flags = query.vma_flags;
  out->offset = query.vma_offset;
  out->inode = query.inode;
  out->device = makedev(query.dev_major, query.dev_minor);
  out->path.clear();
  out->deleted = false;
  if (with_path && query.inode != 0 && query.vma_name_size > 1 && name[0] == '/') {
    std::string_view path(name, strnlen(name, std::min<size_t>(query.vma_name_size, sizeof name)));
    if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
      path.remove_suffix(kDeleted.size());
      out->deleted = true;
    }
    out->path.assign(path);
  }
  return MapAnswer::kFound;
}

MapQuery::MapQuery(int pid) : fd_(OpenProcMaps(pid)) {}

MapQuery::~MapQuery() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace winemu
