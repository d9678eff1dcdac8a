// A module file mapped executable into this process at a 64 KiB boundary
// (the allocation base a captured frame's address counts from), as a loaded
// library is: the call-stack tests and benchmark name its frames through
// this process's memory map and the file's export table. Beside it, the
// lines of a process's /proc maps and the look-up of a file's mapping.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tktest {

class MappedModule {
 public:
  // Maps 64 KiB of `file` (beyond its end too, as a section of an image
  // may lie); base() is 0 when it could not be mapped.
  explicit MappedModule(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* reserved = ::mmap(nullptr, 2 * kSpan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved != MAP_FAILED) {
      reserved_ = reserved;
      base_ = (reinterpret_cast<uint64_t>(reserved) + kSpan - 1) & ~uint64_t{kSpan - 1};
      void* image = ::mmap(reinterpret_cast<void*>(base_), kSpan, PROT_READ | PROT_EXEC,
                           MAP_PRIVATE | MAP_FIXED, fd, 0);
      if (image == MAP_FAILED) base_ = 0;
    }
    ::close(fd);
  }
  ~MappedModule() {
    if (reserved_ != nullptr) ::munmap(reserved_, 2 * kSpan);
  }
  MappedModule(const MappedModule&) = delete;
  MappedModule& operator=(const MappedModule&) = delete;

  uint64_t base() const { return base_; }

  static constexpr size_t kSpan = 0x10000;

 private:
  void* reserved_ = nullptr;
  uint64_t base_ = 0;
};

// One line of /proc/<pid>/maps.
struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string perms;
  std::string path;
};

// The mappings of process `pid`, in the order the kernel lists them.
inline std::vector<Mapping> MapsOf(uint32_t pid) {
  std::vector<Mapping> maps;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, offset, device, inode;
    Mapping m;
    fields >> range >> m.perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, m.path);
    const size_t dash = range.find('-');
    m.start = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    maps.push_back(m);
  }
  return maps;
}

// The first mapping of a file whose name contains `part` (executable ones
// only with `code`); null when there is none.
inline const Mapping* FindMapping(const std::vector<Mapping>& maps, const std::string& part,
                                  bool code) {
  for (const Mapping& m : maps) {
    if (m.path.empty() || m.path[0] != '/' || m.path.find(part) == std::string::npos) continue;
    if (code && m.perms.find('x') == std::string::npos) continue;
    return &m;
  }
  return nullptr;
}

}  // namespace tktest
