#include "winemu/processes/handles/system_handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winemu/processes/internal/process_objects.h"
#include "winemu/processes/process_snapshot.h"
#include "winemu/processes/processes.h"

namespace winemu {
namespace {

constexpr uint64_t kKernelAddressBase = 0xFFFF800000000000ull;

std::vector<DWORD> ListProcessIds() {
  std::vector<DWORD> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const unsigned long pid = std::strtoul(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<DWORD>(pid));
  }
  ::closedir(proc);
  return pids;
}

// The made-up kernel address of a descriptor's object: one address per
// (device, inode), so handles of one file in several processes agree.
uint64_t DescriptorObjectAddress(DWORD pid, int fd) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return kKernelAddressBase |
           ((static_cast<uint64_t>(pid) << 20 | static_cast<uint64_t>(fd)) << 4);
  }
  const uint64_t mixed = (static_cast<uint64_t>(st.st_dev) * 0x9E3779B97F4A7C15ull) ^
                         static_cast<uint64_t>(st.st_ino) * 0xC2B2AE3D27D4EB4Full;
  return kKernelAddressBase | (mixed & 0x00007FFFFFFFFFF0ull);
}

bool DescriptorIsCloseOnExec(DWORD pid, int fd) {
  std::string info;
  if (!internal::ReadProcFile(pid, ("fdinfo/" + std::to_string(fd)).c_str(), &info)) return true;
  const size_t at = info.find("flags:");
  if (at == std::string::npos) return true;
  return (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_CLOEXEC) != 0;
}

std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> CollectEntries() {
  std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> entries;
  for (DWORD pid : ListProcessIds()) {
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir != nullptr) {
      const int dir_fd = ::dirfd(dir);
      while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 0) continue;
        // The descriptor that lists our own directory is gone once we are done.
        if (pid == GetCurrentProcessId() && fd == dir_fd) continue;
        WString type;
        if (!DescriptorTypeName(pid, static_cast<int>(fd), &type)) continue;
        SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX item{};
        item.Object = DescriptorObjectAddress(pid, static_cast<int>(fd));
        item.UniqueProcessId = pid;
        item.HandleValue = DescriptorHandleValue(static_cast<int>(fd));
        item.GrantedAccess = internal::DescriptorAccess(pid, static_cast<int>(fd));
        item.ObjectTypeIndex = ObjectTypeIndexByName(type);
        item.HandleAttributes =
            DescriptorIsCloseOnExec(pid, static_cast<int>(fd)) ? 0 : OBJ_INHERIT;
        entries.push_back(item);
      }
      ::closedir(dir);
    }
    for (const ForeignHandle& handle : ForeignHandlesOf(pid)) {
      SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX item{};
      item.Object = kKernelAddressBase |
                    (reinterpret_cast<uintptr_t>(handle.object.get()) & 0x00007FFFFFFFFFF0ull);
      item.UniqueProcessId = pid;
      item.HandleValue = handle.value;
      item.GrantedAccess = handle.access;
      item.ObjectTypeIndex = ObjectTypeIndexByName(HandleObjectTypeName(*handle.object));
      entries.push_back(item);
    }
  }
  return entries;
}

}  // namespace

NTSTATUS NtQuerySystemInformation(SYSTEM_INFORMATION_CLASS info_class, void* info, DWORD length,
                                  DWORD* return_length) {
  if (info_class == SystemProcessInformation) {
    return QuerySystemProcessInformation(info, length, return_length);
  }
  if (info_class != SystemHandleInformation && info_class != SystemExtendedHandleInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (info == nullptr && length != 0) return STATUS_ACCESS_VIOLATION;
  const std::vector<SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX> entries = CollectEntries();
  if (info_class == SystemExtendedHandleInformation) {
    const uint64_t needed = offsetof(SYSTEM_HANDLE_INFORMATION_EX, Handles) +
                            entries.size() * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO_EX);
    if (return_length != nullptr)
      *return_length = static_cast<DWORD>(std::min<uint64_t>(needed, UINT32_MAX));
    if (needed > length) return STATUS_INFO_LENGTH_MISMATCH;
    auto* bytes = static_cast<uint8_t*>(info);
    const uint64_t count = entries.size();
    const uint64_t reserved = 0;
    std::memcpy(bytes, &count, sizeof(count));
    std::memcpy(bytes + 8, &reserved, sizeof(reserved));
    if (!entries.empty()) {
      std::memcpy(bytes + offsetof(SYSTEM_HANDLE_INFORMATION_EX, Handles), entries.data(),
                  entries.size() * sizeof(entries[0]));
    }
    return STATUS_SUCCESS;
  }
  const uint64_t needed = offsetof(SYSTEM_HANDLE_INFORMATION, Handles) +
                          entries.size() * sizeof(SYSTEM_HANDLE_TABLE_ENTRY_INFO);
  if (return_length != nullptr)
    *return_length = static_cast<DWORD>(std::min<uint64_t>(needed, UINT32_MAX));
  if (needed > length) return STATUS_INFO_LENGTH_MISMATCH;
  auto* bytes = static_cast<uint8_t*>(info);
  const uint32_t count = static_cast<uint32_t>(entries.size());
  std::memset(bytes, 0, offsetof(SYSTEM_HANDLE_INFORMATION, Handles));
  std::memcpy(bytes, &count, sizeof(count));
  for (size_t i = 0; i < entries.size(); ++i) {
    SYSTEM_HANDLE_TABLE_ENTRY_INFO item{};
    // The legacy layout keeps only the low 16 bits of both numbers.
    item.UniqueProcessId = static_cast<uint16_t>(entries[i].UniqueProcessId);
    item.CreatorBackTraceIndex = entries[i].CreatorBackTraceIndex;
    item.ObjectTypeIndex = static_cast<uint8_t>(entries[i].ObjectTypeIndex);
    item.HandleAttributes = static_cast<uint8_t>(entries[i].HandleAttributes);
    item.HandleValue = static_cast<uint16_t>(entries[i].HandleValue);
    item.Object = entries[i].Object;
    item.GrantedAccess = entries[i].GrantedAccess;
    std::memcpy(bytes + offsetof(SYSTEM_HANDLE_INFORMATION, Handles) + i * sizeof(item), &item,
                sizeof(item));
  }
  return STATUS_SUCCESS;
}

}  // namespace winemu
