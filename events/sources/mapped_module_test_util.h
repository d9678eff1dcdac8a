// A module file mapped executable into this process at a 64 KiB boundary
// (the allocation base a captured frame's address counts from), as a loaded
// library is: the call-stack tests and benchmark name its frames through
// this process's memory map and the file's export table.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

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

}  // namespace tktest
