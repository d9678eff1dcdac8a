#include "winemu/processes/internal/proc_maps.h"

#include <cstdlib>
#include <set>

#include "winemu/processes/internal/proc_files.h"
#include "winemu/system/system_info.h"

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
      }
      if (m.execute) executable_files.insert(m.path);
    }
    mappings->push_back(std::move(m));
  }
  for (ProcMapping& m : *mappings) m.image = !m.path.empty() && executable_files.count(m.path) != 0;
  return true;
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
