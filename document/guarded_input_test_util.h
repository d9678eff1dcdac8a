// Test helper: places bytes so that they end exactly at a page that may not
// be read, and (for empty input) hands out a pointer into that page. A
// parser that reads even one byte past its input faults at once, in plain
// builds as well as under AddressSanitizer. Confined to one thread.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace tktest {

class GuardedInput {
 public:
  explicit GuardedInput(std::string_view bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t data_pages = (bytes.size() + page - 1) / page;
    size_ = (data_pages + 1) * page;
    void* map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      map_ = nullptr;
      return;
    }
    map_ = static_cast<char*>(map);
    char* guard = map_ + data_pages * page;
    mprotect(guard, page, PROT_NONE);
    data_ = guard - bytes.size();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
    length_ = bytes.size();
  }
  ~GuardedInput() {
    if (map_ != nullptr) munmap(map_, size_);
  }
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return length_; }
  std::string_view view() const { return std::string_view(data_, length_); }

 private:
  char* map_ = nullptr;
  size_t size_ = 0;
  char* data_ = nullptr;
  size_t length_ = 0;
};

}  // namespace tktest
