// Virtual-memory calls over mmap, mprotect and /proc/self/maps.
#include "winemu/processes/memory/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "winemu/base/wstring.h"
#include "winemu/files/volumes/volumes.h"

namespace winemu {
namespace {

// Guards the map returned by Blocks().
std::mutex g_blocks_mutex;
// Start address to requested size of each block VirtualAlloc gave and VirtualFree has not yet
// released. The map is never destroyed, so it remains usable while static objects are torn down at
// exit.
std::map<uintptr_t, size_t>& Blocks() {
  static auto* blocks = new std::map<uintptr_t, size_t>();
  return *blocks;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Matches whole values only: a protection with an extra modifier bit reaches the default and is
// refused, leaving *prot untouched.
bool ProtectionToPosix(DWORD protect, int* prot) {
  switch (protect) {
    case PAGE_NOACCESS:
      *prot = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *prot = PROT_READ;
      return true;
    case PAGE_READWRITE:
      *prot = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_EXECUTE:
      *prot = PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READ:
      *prot = PROT_READ | PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READWRITE:
      *prot = PROT_READ | PROT_WRITE | PROT_EXEC;
      return true;
    default:
      return false;
  }
}

}  // namespace

void* VirtualAlloc(void* address, size_t size, DWORD allocation_type, DWORD protect) {
  int prot = 0;
  if (allocation_type != (MEM_RESERVE | MEM_COMMIT) || size == 0 ||
      !ProtectionToPosix(protect, &prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  // Without this flag the address would be a mere hint; with it, mmap fails with EEXIST when the
  // range is taken.
  if (address != nullptr) flags |= MAP_FIXED_NOREPLACE;
  void* at = mmap(address, size, prot, flags, -1, 0);
  if (at == MAP_FAILED) {
    SetLastError(errno == EEXIST ? ERROR_INVALID_ADDRESS : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Such kernels treat the address as a hint and may place the block elsewhere, so the stray
  // mapping is undone.
  if (address != nullptr && at != address) {  // kernels without MAP_FIXED_NOREPLACE
    munmap(at, size);
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_blocks_mutex);
  Blocks()[reinterpret_cast<uintptr_t>(at)] = size;
  return at;
}

bool VirtualFree(void* address, size_t size, DWORD free_type) {
  if (free_type != MEM_RELEASE || size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Held until the record is erased. Once munmap returns, another thread may be given the same
  // address; its VirtualAlloc waits here to record the block, so the erase below cannot remove the
  // new record.
  std::lock_guard<std::mutex> hold(g_blocks_mutex);
  auto found = Blocks().find(reinterpret_cast<uintptr_t>(address));
  if (found == Blocks().end()) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  munmap(address, found->second);
  Blocks().erase(found);
  return true;
}

bool VirtualProtect(void* address, size_t size, DWORD new_protect, DWORD* old_protect) {
  int prot = 0;
  if (old_protect == nullptr || size == 0 || !ProtectionToPosix(new_protect, &prot)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  MEMORY_BASIC_INFORMATION info;
  // Queried before mprotect, after which the old protection could no longer be learned.
  if (VirtualQuery(address, &info, sizeof(info)) == 0) return false;
  if (info.State != MEM_COMMIT) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  // Both ends are widened to whole pages. With 4096-byte pages, address 0x1FF0 and size 0x20 give
  // start 0x1000 and end 0x3000, so two pages change.
  const uintptr_t start = reinterpret_cast<uintptr_t>(address) & ~(PageSize() - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(address) + size + PageSize() - 1) & ~(PageSize() - 1);
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
    SetLastError(errno == ENOMEM ? ERROR_INVALID_ADDRESS : ERROR_ACCESS_DENIED);
    return false;
  }
  *old_protect = info.Protect;
  return true;
}

// Acts on the calling process's own addresses; the handle is ignored.
bool FlushInstructionCache(HANDLE, const void* address, size_t size) {
  char* begin = static_cast<char*>(const_cast<void*>(address));
  __builtin___clear_cache(begin, begin + size);
  return true;
}

DWORD GetMappedFileNameW(HANDLE, const void* address, char16_t* buffer, DWORD capacity) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  char line[4096 + 128];
  std::string path;
  while (std::fgets(line, sizeof(line), maps) != nullptr) {
    unsigned long long start = 0, end = 0, inode = 0;
    int name_at = 0;
    // The suppressed fields and %n do not count towards the result, so 3 means start, end and
    // inode were all read. name_at is then the offset of the path in the line.
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %llu %n", &start, &end, &inode, &name_at) < 3) {
      continue;
    }
    if (at < start || at >= end) continue;
    // Anonymous memory and entries such as [heap] or [stack] have inode 0 and leave the path
    // empty.
    if (inode != 0 && line[name_at] == '/') {
      path.assign(line + name_at);
      while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    }
    // Mappings do not overlap, so the search ends at the covering line whether or not it names a
    // file.
    break;
  }
  std::fclose(maps);
  WString dos;
  if (path.empty() || !LinuxPathToDos(path, &dos)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return 0;
  }
  // Checked before capacity - 1 is computed, which would wrap for 0.
  if (capacity == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const size_t count = dos.size() < capacity ? dos.size() : capacity - 1;
  std::memcpy(buffer, dos.data(), count * sizeof(char16_t));
  buffer[count] = 0;
  return static_cast<DWORD>(count);
}

}  // namespace winemu
