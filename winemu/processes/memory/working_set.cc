#include "winemu/processes/memory/working_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kSwapped = uint64_t{1} << 62;
constexpr uint64_t kFileOrShared = uint64_t{1} << 61;

uint64_t AttributesOf(uint64_t entry) {
  uint64_t attributes = 0;
  const bool present = (entry & kPresent) != 0;
  if (present) attributes |= kWorkingSetValid;
  const bool original = present ? (entry & kFileOrShared) != 0 : (entry & kSwapped) == 0;
  if (original) attributes |= kWorkingSetShared | kWorkingSetSharedOriginal;
  return attributes;
}

}  // namespace

bool K32QueryWorkingSetEx(HANDLE process, PSAPI_WORKING_SET_EX_INFORMATION* entries, DWORD size) {
  DWORD error = 0;
  auto object = internal::ResolveProcess(
      process, 0, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION, &error);
  if (!object) {
    SetLastError(error);
    return false;
  }
  if (entries == nullptr || size % sizeof(PSAPI_WORKING_SET_EX_INFORMATION) != 0) {
    SetLastError(ERROR_BAD_LENGTH);
    return false;
  }
  const std::string path = object->IsCurrent()
                               ? std::string("/proc/self/pagemap")
                               : "/proc/" + std::to_string(object->pid()) + "/pagemap";
  if (!object->IsCurrent() && !object->IsAlive()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  const size_t count = size / sizeof(PSAPI_WORKING_SET_EX_INFORMATION);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    uint64_t entry = 0;
    const off_t at = static_cast<off_t>(entries[i].VirtualAddress / kPage * sizeof(entry));
    if (::pread(fd, &entry, sizeof(entry), at) != static_cast<ssize_t>(sizeof(entry))) {
      ok = false;
      break;
    }
    entries[i].VirtualAttributes = AttributesOf(entry);
  }
  ::close(fd);
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

}  // namespace winemu
