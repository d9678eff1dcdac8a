#include "winemu/system/info/system_info.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "winemu/base/api_faults.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/registry/registry.h"
#include "winemu/system/info/internal/host_facts.h"

namespace winemu {
namespace {

// The user address space of 64-bit Windows: 128 TiB less 128 KiB.
constexpr uint64_t kTotalVirtual = 0x7FFFFFFE0000ULL;
constexpr uintptr_t kMaximumUserAddress = 0x7FFFFFFEFFFFULL;
constexpr size_t kPageSize = 4096;

constexpr const char16_t* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct Emulation {
  std::mutex lock;
  int clean_boot = 0;
  uint8_t safe_boot_byte = 0;
  bool have_override = false;
  MEMORY_BASIC_INFORMATION override_info;
  bool page_tried = false;
  bool page_mapped = false;
};

Emulation& GetEmulation() {
  static Emulation* emulation = new Emulation;
  return *emulation;
}

bool Faulted(const char* call, const char* subject, DWORD* code) {
  int64_t value = 0;
  if (!TakeApiFault(call, subject, &value)) return false;
  *code = static_cast<DWORD>(value);
  return true;
}

uint32_t ReadRegistryDword(const char16_t* key, const char16_t* name, uint32_t fallback) {
  uint32_t value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return value;
}

WString ReadRegistryString(const char16_t* key, const char16_t* name) {
  char16_t text[256] = {};
  DWORD size = sizeof(text);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return WString();
  }
  return WString(text);
}

uint32_t EmulatedBuildNumber() {
  const std::string text =
      Utf16ToUtf8(ReadRegistryString(kCurrentVersionKey, u"CurrentBuildNumber"));
  const unsigned long build = std::strtoul(text.c_str(), nullptr, 10);
  return build ? static_cast<uint32_t>(build) : 26100;
}

uint8_t EmulatedProductType() {
  const WString type =
      ReadRegistryString(u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType");
  std::string upper = Utf16ToUtf8(type);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "SERVERNT") return VER_NT_SERVER;
  if (upper == "LANMANNT") return VER_NT_DOMAIN_CONTROLLER;
  return VER_NT_WORKSTATION;
}

// Maps the shared user data page on first use and writes its fields.
// Requires the emulation lock.
void RefreshSharedPageLocked(Emulation& e) {
  void* const address = reinterpret_cast<void*>(kSharedUserDataAddress);
  if (!e.page_tried) {
    e.page_tried = true;
    void* mapped = mmap(address, kPageSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (mapped == address) {
      e.page_mapped = true;
    } else if (mapped != MAP_FAILED) {
      munmap(mapped, kPageSize);  // a kernel that ignored the fixed address
    }
  }
  if (!e.page_mapped) return;
  const uint32_t build = EmulatedBuildNumber();
  mprotect(address, kPageSize, PROT_READ | PROT_WRITE);
  auto* page = static_cast<uint8_t*>(address);
  std::memcpy(page + kSharedUserDataNtBuildNumberOffset, &build, sizeof(build));
  page[kSharedUserDataSafeBootModeOffset] = e.safe_boot_byte;
  mprotect(address, kPageSize, PROT_READ);
}

DWORD ProtectionFromPerms(const std::string& perms) {
  const bool r = perms.size() > 0 && perms[0] == 'r';
  const bool w = perms.size() > 1 && perms[1] == 'w';
  const bool x = perms.size() > 2 && perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

uint64_t ProcessMappedBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

DWORD GetWindowsDirectoryW(char16_t* buffer, DWORD chars) {
  DWORD code = 0;
  if (Faulted("GetWindowsDirectory", "", &code)) {
    SetLastError(code);
    return 0;
  }
  WString directory;
  if (!GetEnvironmentVariableW(u"SystemRoot", &directory) || directory.empty()) {
    directory = u"C:\\Windows";
  }
  while (directory.size() > 3 && directory.back() == u'\\') directory.pop_back();
  if (buffer == nullptr || chars <= directory.size()) {
    return static_cast<DWORD>(directory.size() + 1);
  }
  std::copy(directory.begin(), directory.end(), buffer);
  buffer[directory.size()] = u'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(directory.size());
}

bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status) {
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD code = 0;
  if (Faulted("GlobalMemoryStatusEx", "", &code)) {
    SetLastError(code);
    return false;
  }
  internal::MemoryFacts facts;
  if (!internal::ReadMemoryFacts(&facts) || facts.total == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  status->ullTotalPhys = facts.total;
  status->ullAvailPhys = facts.available;
  status->dwMemoryLoad = static_cast<DWORD>((facts.total - facts.available) * 100 / facts.total);
  status->ullTotalPageFile = facts.total + facts.swap_total;
  status->ullAvailPageFile = std::min(status->ullTotalPageFile, facts.available + facts.swap_free);
  const uint64_t mapped = ProcessMappedBytes();
  status->ullTotalVirtual = kTotalVirtual;
  status->ullAvailVirtual = mapped < kTotalVirtual ? kTotalVirtual - mapped : 0;
  status->ullAvailExtendedVirtual = 0;
  return true;
}

bool GetVersionExA(OSVERSIONINFOEXA* info) {
  if (info == nullptr ||
      (info->dwOSVersionInfoSize != 148 && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  DWORD code = 0;
  if (Faulted("GetVersionEx", "", &code)) {
    SetLastError(code);
    return false;
  }
  info->dwMajorVersion = ReadRegistryDword(kCurrentVersionKey, u"CurrentMajorVersionNumber", 10);
  info->dwMinorVersion = ReadRegistryDword(kCurrentVersionKey, u"CurrentMinorVersionNumber", 0);
  info->dwBuildNumber = EmulatedBuildNumber();
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  const std::string csd = Utf16ToUtf8(ReadRegistryString(kCurrentVersionKey, u"CSDVersion"));
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::memcpy(info->szCSDVersion, csd.data(), std::min(csd.size(), sizeof(info->szCSDVersion) - 1));
  if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA)) {
    info->wServicePackMajor = 0;
    info->wServicePackMinor = 0;
    info->wProductType = EmulatedProductType();
    info->wSuiteMask = info->wProductType == VER_NT_WORKSTATION
                           ? VER_SUITE_SINGLEUSERTS
                           : static_cast<uint16_t>(VER_SUITE_SINGLEUSERTS | VER_SUITE_TERMINAL);
    info->wReserved = 0;
  }
  return true;
}

uint64_t VerSetConditionMask(uint64_t condition_mask, DWORD type_mask, uint8_t condition) {
  for (int bit = 0; bit < 8; ++bit) {
    if (type_mask & (1u << bit)) {
      condition_mask &= ~(uint64_t{7} << (bit * 3));
      condition_mask |= static_cast<uint64_t>(condition & 7) << (bit * 3);
    }
  }
  return condition_mask;
}

namespace {

bool Compare(uint64_t have, uint64_t want, uint8_t condition) {
  switch (condition) {
    case VER_EQUAL:
      return have == want;
    case VER_GREATER:
      return have > want;
    case VER_GREATER_EQUAL:
      return have >= want;
    case VER_LESS:
      return have < want;
    case VER_LESS_EQUAL:
      return have <= want;
    case VER_AND:
      return (have & want) == want;
    case VER_OR:
      return (have & want) != 0;
    default:
      return false;
  }
}

uint8_t ConditionOf(uint64_t mask, DWORD type_bit) {
  int index = 0;
  while ((1u << index) != type_bit) ++index;
  return static_cast<uint8_t>((mask >> (index * 3)) & 7);
}

}  // namespace

bool VerifyVersionInfoA(const OSVERSIONINFOEXA* info, DWORD type_mask, uint64_t condition_mask) {
  if (info == nullptr || type_mask == 0) {
    SetLastError(160);  // ERROR_BAD_ARGUMENTS
    return false;
  }
  for (int bit = 0; bit < 8; ++bit) {
    if ((type_mask & (1u << bit)) && ConditionOf(condition_mask, 1u << bit) == 0) {
      SetLastError(160);
      return false;
    }
  }
  OSVERSIONINFOEXA running;
  running.dwOSVersionInfoSize = sizeof(running);
  if (!GetVersionExA(&running)) return false;
  bool ok = true;
  // Major, minor and the service-pack numbers form one ordered tuple.
  const DWORD tuple_fields[] = {VER_MAJORVERSION, VER_MINORVERSION, VER_SERVICEPACKMAJOR,
                                VER_SERVICEPACKMINOR};
  const uint64_t have_tuple[] = {running.dwMajorVersion, running.dwMinorVersion,
                                 running.wServicePackMajor, running.wServicePackMinor};
  const uint64_t want_tuple[] = {info->dwMajorVersion, info->dwMinorVersion,
                                 info->wServicePackMajor, info->wServicePackMinor};
  uint8_t tuple_condition = 0;
  int last = -1;
  for (int i = 0; i < 4; ++i) {
    if (type_mask & tuple_fields[i]) {
      if (tuple_condition == 0) tuple_condition = ConditionOf(condition_mask, tuple_fields[i]);
      last = i;
    }
  }
  if (last >= 0) {
    int order = 0;
    for (int i = 0; i <= last && order == 0; ++i) {
      if ((type_mask & tuple_fields[i]) == 0) continue;
      if (have_tuple[i] != want_tuple[i]) order = have_tuple[i] > want_tuple[i] ? 1 : -1;
    }
    switch (tuple_condition) {
      case VER_EQUAL:
        ok = order == 0;
        break;
      case VER_GREATER:
        ok = order > 0;
        break;
      case VER_GREATER_EQUAL:
        ok = order >= 0;
        break;
      case VER_LESS:
        ok = order < 0;
        break;
      case VER_LESS_EQUAL:
        ok = order <= 0;
        break;
      default:
        ok = false;
        break;
    }
  }
  if (ok && (type_mask & VER_BUILDNUMBER)) {
    ok = Compare(running.dwBuildNumber, info->dwBuildNumber,
                 ConditionOf(condition_mask, VER_BUILDNUMBER));
  }
  if (ok && (type_mask & VER_PLATFORMID)) {
    ok = Compare(running.dwPlatformId, info->dwPlatformId,
                 ConditionOf(condition_mask, VER_PLATFORMID));
  }
  if (ok && (type_mask & VER_PRODUCT_TYPE)) {
    ok = Compare(running.wProductType, info->wProductType,
                 ConditionOf(condition_mask, VER_PRODUCT_TYPE));
  }
  if (ok && (type_mask & VER_SUITENAME)) {
    ok = Compare(running.wSuiteMask, info->wSuiteMask, ConditionOf(condition_mask, VER_SUITENAME));
  }
  if (!ok) SetLastError(ERROR_OLD_WIN_VERSION);
  return ok;
}

void GetSystemInfo(SYSTEM_INFO* info) {
  const internal::ProcessorFacts cpu = internal::ReadProcessorFacts();
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
  info->dwPageSize = kPageSize;
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(kMaximumUserAddress);
  info->dwNumberOfProcessors = cpu.logical;
  info->dwActiveProcessorMask = cpu.logical >= 64 ? ~uint64_t{0} : (uint64_t{1} << cpu.logical) - 1;
  info->dwAllocationGranularity = 65536;
}

void GetNativeSystemInfo(SYSTEM_INFO* info) { GetSystemInfo(info); }

int GetSystemMetrics(int index) {
  if (index != SM_CLEANBOOT) return 0;
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  return e.clean_boot;
}

size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) {
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const auto at = reinterpret_cast<uintptr_t>(address);
  if (at > kMaximumUserAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (AnyApiFaults()) {
    char subject[32];
    std::snprintf(subject, sizeof(subject), "0x%" PRIxPTR, at & ~(kPageSize - 1));
    DWORD code = 0;
    if (Faulted("VirtualQuery", subject, &code)) {
      SetLastError(code);
      return 0;
    }
  }
  const uintptr_t page = at & ~(kPageSize - 1);
  if (page == kSharedUserDataAddress) {
    Emulation& e = GetEmulation();
    std::lock_guard<std::mutex> hold(e.lock);
    RefreshSharedPageLocked(e);
    if (e.have_override) {
      *info = e.override_info;
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
    if (e.page_mapped) {
      *info = MEMORY_BASIC_INFORMATION{};
      info->BaseAddress = reinterpret_cast<void*>(kSharedUserDataAddress);
      info->AllocationBase = reinterpret_cast<void*>(kSharedUserDataAddress);
      info->AllocationProtect = PAGE_READONLY;
      info->RegionSize = kPageSize;
      info->State = MEM_COMMIT;
      info->Protect = PAGE_READONLY;
      info->Type = MEM_PRIVATE;
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
  }
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t previous_end = 0;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    uint64_t inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    const size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    const uintptr_t start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    const uintptr_t end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    if (page < start) {
      // In the gap before this mapping: free memory.
      *info = MEMORY_BASIC_INFORMATION{};
      info->BaseAddress = reinterpret_cast<void*>(page);
      info->RegionSize = start - page;
      info->State = MEM_FREE;
      info->Protect = PAGE_NOACCESS;
      return sizeof(MEMORY_BASIC_INFORMATION);
    }
    previous_end = end;
    if (page >= end) continue;
    *info = MEMORY_BASIC_INFORMATION{};
    info->BaseAddress = reinterpret_cast<void*>(page);
    info->AllocationBase = reinterpret_cast<void*>(start);
    info->Protect = ProtectionFromPerms(perms);
    info->AllocationProtect = info->Protect;
    info->RegionSize = end - page;
    info->State = MEM_COMMIT;
    const bool shared = perms.size() > 3 && perms[3] == 's';
    if (inode != 0) {
      info->Type = info->Protect >= PAGE_EXECUTE ? MEM_IMAGE : MEM_MAPPED;
    } else {
      info->Type = shared ? MEM_MAPPED : MEM_PRIVATE;
    }
    return sizeof(MEMORY_BASIC_INFORMATION);
  }
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<void*>(page);
  info->RegionSize = page >= previous_end ? kMaximumUserAddress + 1 - page : kPageSize;
  info->State = MEM_FREE;
  info->Protect = PAGE_NOACCESS;
  return sizeof(MEMORY_BASIC_INFORMATION);
}

bool ReadMemoryGuarded(const void* address, void* out, size_t size, NTSTATUS* exception_code) {
  if (size == 0) return true;
  iovec local{out, size};
  iovec remote{const_cast<void*>(address), size};
  const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(size)) return true;
  if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No cross-memory reads here: a pipe write reads the memory in the
    // kernel as well, and reports EFAULT instead of faulting.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      const bool ok = size <= 4096 && write(fds[1], address, size) == static_cast<ssize_t>(size) &&
                      read(fds[0], out, size) == static_cast<ssize_t>(size);
      close(fds[0]);
      close(fds[1]);
      if (ok) return true;
    }
  }
  if (exception_code) *exception_code = STATUS_ACCESS_VIOLATION;
  return false;
}

void SetEmulatedBootMode(int clean_boot_metric, uint8_t shared_page_safe_boot_mode) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.clean_boot = clean_boot_metric;
  e.safe_boot_byte = shared_page_safe_boot_mode;
  if (e.page_tried) RefreshSharedPageLocked(e);
}

void SetSharedUserDataQueryOverride(const MEMORY_BASIC_INFORMATION* override_info) {
  Emulation& e = GetEmulation();
  std::lock_guard<std::mutex> hold(e.lock);
  e.have_override = override_info != nullptr;
  if (override_info) e.override_info = *override_info;
}

}  // namespace winemu
