/*
 * Translates the kernel's pagemap words into working-set attributes. The query resolves the
 * handle, opens the process's pagemap, groups the caller's entries into runs of consecutive pages,
 * and converts each word read into the attributes of its entry.
 */
#include "winemu/processes/memory/working_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPresent = uint64_t{1} << 63;
constexpr uint64_t kSwapped = uint64_t{1} << 62;
constexpr uint64_t kFileOrShared = uint64_t{1} << 61;

}  // namespace

// A present file page gives 0x40008001 (valid and both shared bits), a present private copy gives
// 1, an all-zero word gives 0x40008000, and a swapped page without the file bit gives 0.
uint64_t WorkingSetAttributesOfPagemapEntry(uint64_t entry) {
  uint64_t attributes = 0;
  const bool present = (entry & kPresent) != 0;
  if (present) attributes |= kWorkingSetValid;
  // The file bit marks the file's own page whether it is mapped now or is
  // being migrated (a swap-type entry for a moment); a swapped page without
  // it is a private copy.
  const bool original = (entry & kFileOrShared) != 0 || (!present && (entry & kSwapped) == 0);
  if (original) attributes |= kWorkingSetShared | kWorkingSetSharedOriginal;
  return attributes;
}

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
  // Runs of consecutive pages are read with one call each.
  std::vector<uint64_t> words;
  // Has no increment of its own: the body advances i by the length of the run it handled.
  for (size_t i = 0; i < count && ok;) {
    const uint64_t first = entries[i].VirtualAddress / kPage;
    // Addresses 0x1000, 0x2000 and 0x5000 form a run of two and a run of one. Unsorted or repeated
    // addresses are still answered correctly, just with more reads.
    size_t run = 1;
    while (i + run < count && entries[i + run].VirtualAddress / kPage == first + run) ++run;
    words.resize(run);
    const ssize_t want = static_cast<ssize_t>(run * sizeof(uint64_t));
    // The pagemap holds one 8-byte word per page, so page 2 is at offset 16. A short read fails
    // the call, but entries of earlier runs have already been filled in.
    if (::pread(fd, words.data(), static_cast<size_t>(want),
                static_cast<off_t>(first * sizeof(uint64_t))) != want) {
      ok = false;
      break;
    }
    for (size_t k = 0; k < run; ++k)
      entries[i + k].VirtualAttributes = WorkingSetAttributesOfPagemapEntry(words[k]);
    i += run;
  }
  ::close(fd);
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

}  // namespace winemu
