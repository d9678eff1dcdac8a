#include "winemu/processes/internal/proc_maps.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "winemu/processes/internal/proc_files.h"
#include "winemu/system/info/system_info.h"

namespace winemu::internal {

bool ReadProcMaps(DWORD pid, std::vector<ProcMapping>* mappings) {
  std::string text;
  if (!ReadProcFile(pid, "maps", &text)) return false;
  mappings->clear();
  std::set<std::string> executable_files;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // "start-end perms offset dev inode   path"
    const char* p = line.c_str();
    char* stop = nullptr;
    ProcMapping m;
    m.start = std::strtoull(p, &stop, 16);
    if (*stop != '-') continue;
    m.end = std::strtoull(stop + 1, &stop, 16);
    while (*stop == ' ') ++stop;
    if (std::string(stop).size() < 4) continue;
    m.read = stop[0] == 'r';
    m.write = stop[1] == 'w';
    m.execute = stop[2] == 'x';
    m.shared = stop[3] == 's';
    stop += 4;
    m.offset = std::strtoull(stop, &stop, 16);
    while (*stop == ' ') ++stop;
    while (*stop != ' ' && *stop != 0) ++stop;  // the device
    m.inode = std::strtoull(stop, &stop, 10);
    while (*stop == ' ') ++stop;
    if (m.inode != 0 && *stop == '/') {
      m.path = stop;
      // A file deleted after it was mapped is listed with this suffix.
      static const std::string kDeleted = " (deleted)";
      if (m.path.size() > kDeleted.size() &&
          m.path.compare(m.path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        m.path.resize(m.path.size() - kDeleted.size());
        // Shared anonymous memory is listed as a deleted /dev/zero: no
        // file stands behind it.
        if (m.path == "/dev/zero") m.path.clear();
      }
      if (m.execute) executable_files.insert(m.path);
    }
    mappings->push_back(std::move(m));
  }
  for (ProcMapping& m : *mappings) m.image = !m.path.empty() && executable_files.count(m.path) != 0;
  return true;
}

namespace {

// The kernel's query of one mapping through the maps file (Linux 6.11).
struct ProcMapQuery {
  uint64_t size;
  uint64_t query_flags;
  uint64_t query_addr;
  uint64_t vma_start;
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;
  uint32_t build_id_size;
  uint64_t vma_name_addr;
  uint64_t build_id_addr;
};
static_assert(sizeof(ProcMapQuery) == 104);
constexpr unsigned long kProcMapQuery = _IOWR('f', 17, ProcMapQuery);
constexpr uint64_t kVmaReadable = 0x01;
constexpr uint64_t kVmaWritable = 0x02;
constexpr uint64_t kVmaExecutable = 0x04;
constexpr uint64_t kVmaShared = 0x08;
constexpr uint64_t kCoveringOrNext = 0x10;

// One query: 0, or the errno of the control.
int Query(int fd, uint64_t address, uint64_t flags, ProcMapping* m) {
  char name[4096];
  ProcMapQuery q{};
  q.size = sizeof(q);
  q.query_flags = flags;
  q.query_addr = address;
  q.vma_name_addr = reinterpret_cast<uintptr_t>(name);
  q.vma_name_size = sizeof(name);
  if (::ioctl(fd, kProcMapQuery, &q) != 0) return errno;
  *m = ProcMapping{};
  m->start = q.vma_start;
  m->end = q.vma_end;
  m->read = (q.vma_flags & kVmaReadable) != 0;
  m->write = (q.vma_flags & kVmaWritable) != 0;
  m->execute = (q.vma_flags & kVmaExecutable) != 0;
  m->shared = (q.vma_flags & kVmaShared) != 0;
  m->offset = q.vma_offset;
  m->inode = q.inode;
  if (q.inode != 0 && q.vma_name_size > 1 && name[0] == '/') {
    m->path.assign(name, strnlen(name, sizeof(name)));
    static const std::string kDeleted = " (deleted)";
    if (m->path.size() > kDeleted.size() &&
        m->path.compare(m->path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      m->path.resize(m->path.size() - kDeleted.size());
      if (m->path == "/dev/zero") m->path.clear();
    }
  }
  return 0;
}

}  // namespace

int OpenProcMaps(DWORD pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/maps";
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

MappingQuery QueryProcMapping(DWORD pid, uint64_t address, ProcMapping* mapping) {
  const int fd = OpenProcMaps(pid);
  if (fd < 0) return MappingQuery::kUnsupported;
  const MappingQuery result = QueryProcMappingAt(fd, address, mapping);
  ::close(fd);
  return result;
}

MappingQuery QueryProcMappingAt(int fd, uint64_t address, ProcMapping* mapping) {
  if (fd < 0) return MappingQuery::kUnsupported;
  const int error = Query(fd, address, kCoveringOrNext, mapping);
  if (error != 0) return error == ENOENT ? MappingQuery::kNone : MappingQuery::kUnsupported;
  if (!mapping->path.empty()) {
    bool image = mapping->execute;
    // The segments before it, then after it, while they are the same file.
    ProcMapping near;
    for (uint64_t at = mapping->start; !image && at > 0;) {
      if (Query(fd, at - 1, 0, &near) != 0 || near.end != at || near.inode != mapping->inode ||
          near.path != mapping->path) {
        break;
      }
      image = near.execute;
      at = near.start;
    }
    for (uint64_t at = mapping->end; !image;) {
      if (Query(fd, at, 0, &near) != 0 || near.start != at || near.inode != mapping->inode ||
          near.path != mapping->path) {
        break;
      }
      image = near.execute;
      at = near.end;
    }
    mapping->image = image;
  }
  return MappingQuery::kFound;
}

DWORD MappingProtection(const ProcMapping& m) {
  if (m.execute) {
    if (m.write) return PAGE_EXECUTE_READWRITE;
    return m.read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  }
  if (m.write) return PAGE_READWRITE;
  return m.read ? PAGE_READONLY : PAGE_NOACCESS;
}

}  // namespace winemu::internal
