#include "winemu/processes/internal/proc_maps.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "winemu/processes/internal/proc_files.h"
#include "winemu/processes/memory/map_query.h"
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

// One question with the file's path: 0, or why none was found (ENOENT: no
// such mapping).
int Query(int fd, uint64_t address, uint64_t flags, ProcMapping* m) {
  MapEntry entry;
  switch (MapQueryAt(fd, address, flags, true, &entry)) {
    case MapAnswer::kFound:
      break;
    case MapAnswer::kNone:
      return ENOENT;
    case MapAnswer::kUnsupported:
    case MapAnswer::kFailed:
      return ENOTTY;
  }
  *m = ProcMapping{};
  m->start = entry.start;
  m->end = entry.end;
  m->read = (entry.flags & kMapReadable) != 0;
  m->write = (entry.flags & kMapWritable) != 0;
  m->execute = (entry.flags & kMapExecutable) != 0;
  m->shared = (entry.flags & kMapShared) != 0;
  m->offset = entry.offset;
  m->inode = entry.inode;
  // Shared anonymous memory is listed as a deleted /dev/zero: no file
  // stands behind it.
  if (!(entry.deleted && entry.path == "/dev/zero")) m->path = std::move(entry.path);
  return 0;
}

}  // namespace

MappingQuery QueryProcMapping(DWORD pid, uint64_t address, ProcMapping* mapping) {
  const int fd = OpenProcMaps(static_cast<int>(pid));
  if (fd < 0) return MappingQuery::kUnsupported;
  const MappingQuery result = QueryProcMappingAt(fd, address, mapping);
  ::close(fd);
  return result;
}

MappingQuery QueryProcMappingAt(int fd, uint64_t address, ProcMapping* mapping) {
  if (fd < 0) return MappingQuery::kUnsupported;
  const int error = Query(fd, address, kMapCoveringOrNext, mapping);
  if (error != 0) return error == ENOENT ? MappingQuery::kNone : MappingQuery::kUnsupported;
  if (!mapping->path.empty()) {
    bool image = mapping->execute;
    // The segments before it, then after it, while they are the same file.
    // A few anonymous pages may stand between two segments of one image
    // (the loader splits a page off a segment it protects after
    // relocation): they are stepped over, as the maps file's rule (an
    // executable mapping of the file anywhere) would.
    constexpr int kAnonymousSteps = 4;
    const auto anonymous = [](const ProcMapping& m) { return m.path.empty() && m.inode == 0; };
    ProcMapping near;
    for (uint64_t at = mapping->start, skipped = 0; !image && at > 0;) {
      if (Query(fd, at - 1, 0, &near) != 0 || near.end != at) break;
      if (anonymous(near) && skipped < kAnonymousSteps) {
        ++skipped;
        at = near.start;
        continue;
      }
      if (near.inode != mapping->inode || near.path != mapping->path) break;
      image = near.execute;
      at = near.start;
    }
    for (uint64_t at = mapping->end, skipped = 0; !image;) {
      if (Query(fd, at, 0, &near) != 0 || near.start != at) break;
      if (anonymous(near) && skipped < kAnonymousSteps) {
        ++skipped;
        at = near.end;
        continue;
      }
      if (near.inode != mapping->inode || near.path != mapping->path) break;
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
