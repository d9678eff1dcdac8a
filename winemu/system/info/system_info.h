// Stands in for the system-information calls of Windows: the global memory
// status (from /proc/meminfo), the version record and its checks (from the
// version record of the emulated registry, so a test that writes
// "CurrentBuildNumber" or the product type changes what the calls report),
// the processor information (an Arm64 machine with the host's processor
// count), the clean-boot metric, VirtualQuery, and the shared user data
// page that Windows maps at 0x7FFE0000 in every process.
//
// The shared user data page is a real read-only page mapped at that address
// on first use (when the address is free); it holds the NT build number at
// offset 0x260 and the safe-boot mode at 0x2EC, refreshed from the
// emulation state whenever VirtualQuery looks at it. ReadMemoryGuarded reads
// memory without faulting, as a read under an exception guard does.
//
// Faults (winemu/base/api_faults.h): "GlobalMemoryStatusEx", "GetVersionEx",
// "VirtualQuery" (subject: the address in hexadecimal, "0x7ffe0000"),
// "GetWindowsDirectory".
// Thread-safety: every call may be made from any thread; the emulation
// setters are meant for test set-up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"

namespace winemu {

struct MEMORYSTATUSEX {
  DWORD dwLength = 0;  // must be sizeof(MEMORYSTATUSEX)
  DWORD dwMemoryLoad = 0;
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// Physical figures from /proc/meminfo; the commit limit is memory plus swap
// and the available commit the available memory plus free swap; the
// virtual address space is the 128 TiB user space of 64-bit Windows less
// the process's mapped size. ERROR_INVALID_PARAMETER for a wrong length.
bool GlobalMemoryStatusEx(MEMORYSTATUSEX* status);

// As GetWindowsDirectoryW: the Windows directory, %SystemRoot% of the
// process's environment ("C:\Windows" without it), without a trailing "\"
// (but for a drive's root). The characters written without the terminator;
// the size needed with it when `chars` is too small (or `buffer` null); 0
// with the last error when it fails.
DWORD GetWindowsDirectoryW(char16_t* buffer, DWORD chars);

// Version record.
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr uint8_t VER_NT_WORKSTATION = 1;
inline constexpr uint8_t VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr uint8_t VER_NT_SERVER = 3;
inline constexpr uint16_t VER_SUITE_TERMINAL = 0x0010;
inline constexpr uint16_t VER_SUITE_SINGLEUSERTS = 0x0100;

struct OSVERSIONINFOEXA {
  DWORD dwOSVersionInfoSize = 0;
  DWORD dwMajorVersion = 0;
  DWORD dwMinorVersion = 0;
  DWORD dwBuildNumber = 0;
  DWORD dwPlatformId = 0;
  char szCSDVersion[128] = {};
  uint16_t wServicePackMajor = 0;
  uint16_t wServicePackMinor = 0;
  uint16_t wSuiteMask = 0;
  uint8_t wProductType = 0;
  uint8_t wReserved = 0;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156);

// Fills the record from HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion"
// (CurrentMajorVersionNumber, CurrentMinorVersionNumber, CurrentBuildNumber,
// CSDVersion) and "SYSTEM\CurrentControlSet\Control\ProductOptions"
// ProductType ("WinNT" workstation, "ServerNT" server, "LanmanNT" domain
// controller). The size must be 148 (the fields up to szCSDVersion) or 156,
// else ERROR_INSUFFICIENT_BUFFER.
bool GetVersionExA(OSVERSIONINFOEXA* info);

// Condition masks and type bits of VerifyVersionInfo.
inline constexpr DWORD VER_MINORVERSION = 0x01;
inline constexpr DWORD VER_MAJORVERSION = 0x02;
inline constexpr DWORD VER_BUILDNUMBER = 0x04;
inline constexpr DWORD VER_PLATFORMID = 0x08;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x10;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x20;
inline constexpr DWORD VER_SUITENAME = 0x40;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x80;
inline constexpr uint8_t VER_EQUAL = 1;
inline constexpr uint8_t VER_GREATER = 2;
inline constexpr uint8_t VER_GREATER_EQUAL = 3;
inline constexpr uint8_t VER_LESS = 4;
inline constexpr uint8_t VER_LESS_EQUAL = 5;
inline constexpr uint8_t VER_AND = 6;
inline constexpr uint8_t VER_OR = 7;

uint64_t VerSetConditionMask(uint64_t condition_mask, DWORD type_mask, uint8_t condition);
// Compares the running version with `info` for the fields of type_mask.
// Major, minor and service-pack numbers compare as one ordered tuple (the
// major version's condition applies); the others each by their own
// condition. false with ERROR_OLD_WIN_VERSION when the test fails,
// ERROR_BAD_ARGUMENTS (160) for an empty type mask or a field without a
// condition.
bool VerifyVersionInfoA(const OSVERSIONINFOEXA* info, DWORD type_mask, uint64_t condition_mask);

// Processor information.
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;

struct SYSTEM_INFO {
  uint16_t wProcessorArchitecture = 0;
  uint16_t wReserved = 0;
  DWORD dwPageSize = 0;
  void* lpMinimumApplicationAddress = nullptr;
  void* lpMaximumApplicationAddress = nullptr;
  uint64_t dwActiveProcessorMask = 0;
  DWORD dwNumberOfProcessors = 0;
  DWORD dwProcessorType = 0;
  DWORD dwAllocationGranularity = 0;
  uint16_t wProcessorLevel = 0;
  uint16_t wProcessorRevision = 0;
};

// An Arm64 machine (architecture 12) with the host's online processors.
void GetSystemInfo(SYSTEM_INFO* info);
void GetNativeSystemInfo(SYSTEM_INFO* info);

// System metrics: SM_CLEANBOOT answers the emulated boot mode (0 normal, 1
// fail-safe, 2 fail-safe with network); other indexes answer 0.
inline constexpr int SM_CLEANBOOT = 67;
int GetSystemMetrics(int index);

// Memory regions.
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_FREE = 0x10000;
inline constexpr DWORD MEM_PRIVATE = 0x20000;
inline constexpr DWORD MEM_MAPPED = 0x40000;
inline constexpr DWORD MEM_IMAGE = 0x1000000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress = nullptr;
  void* AllocationBase = nullptr;
  DWORD AllocationProtect = 0;
  uint16_t PartitionId = 0;
  size_t RegionSize = 0;
  DWORD State = 0;
  DWORD Protect = 0;
  DWORD Type = 0;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48);

// Describes the region around `address` from /proc/self/maps (the shared
// user data page from its own record). Returns the bytes written (48), or 0
// with ERROR_BAD_LENGTH for a shorter buffer or ERROR_INVALID_PARAMETER for
// an address above the user range.
size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length);

// Copies size bytes from address without faulting: false with
// *exception_code STATUS_ACCESS_VIOLATION when the memory cannot be read.
bool ReadMemoryGuarded(const void* address, void* out, size_t size, NTSTATUS* exception_code);

// The shared user data page.
inline constexpr uintptr_t kSharedUserDataAddress = 0x7FFE0000;
inline constexpr uintptr_t kSharedUserDataNtBuildNumberOffset = 0x260;
inline constexpr uintptr_t kSharedUserDataSafeBootModeOffset = 0x2EC;

// ---- Emulation state ---------------------------------------------------

// Sets the boot mode: the clean-boot metric and the page's safe-boot byte
// (which can be made to disagree, as a test of the metric check needs).
void SetEmulatedBootMode(int clean_boot_metric, uint8_t shared_page_safe_boot_mode);
// Makes VirtualQuery report `override_info` for the shared user data page
// (a damaged page, for tests), or the real record again when null.
void SetSharedUserDataQueryOverride(const MEMORY_BASIC_INFORMATION* override_info);

}  // namespace winemu
