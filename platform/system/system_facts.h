// The operating-system facts the agent asks for: the memory figures, the
// version record of the installed Windows (with the product name corrected
// for Windows 11, which still calls itself Windows 10 in the registry),
// whether the machine booted in safe mode, and whether the NT build is at
// least a given number. Host metadata, antivirus registration, device
// control, the driver link, the ETW and process-view handlers, the
// command line and the system information report call these free
// functions. The system UUID is in platform/system/system_uuid.h, the live kernel dump
// in core/diagnostics/kernel_live_dump.h.
// Thread-safety: every function may be called from any thread at once. The
// only state is the NT build number cached by IsNtBuildAtLeast, published
// with release/acquire ordering.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"

// The memory figures of the machine, in bytes but for the load.
struct MemoryStatus {
  uint32_t memoryLoad = 0;  // percent of physical memory in use
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  uint64_t totalPageFile = 0;      // the commit limit
  uint64_t availablePageFile = 0;  // the commit still available
  uint64_t totalVirtual = 0;
  uint64_t availableVirtual = 0;
};

// The version record of the running Windows. A plain value owned by its
// holder.
struct OsVersionInfo {
  uint32_t majorVersion = 0;
  uint32_t minorVersion = 0;
  uint32_t buildNumber = 0;
  bool isServer = false;  // product type other than workstation
  std::string servicePack;
  uint16_t servicePackMajor = 0;
  uint16_t servicePackMinor = 0;
  uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
  uint16_t suiteMask = 0;
  uint16_t processorArchitecture = 0;  // 0 x86, 9 x64, 12 ARM64
  std::string productName;
  std::string displayVersion;  // "DisplayVersion", else "ReleaseId", else empty
  uint32_t updateBuildRevision = 0;
  bool hasUpdateBuildRevision = false;
};

namespace System {

// Fills *status from the global memory status. kStatusInvalidParameter for a null record;
// kStatusExternalFailure when the query fails (system error recorded and traced).
NimboStatus GetMemoryStatus(MemoryStatus* status);

// True when the machine booted in safe mode: the safe-boot byte of the
// shared user data page when the page checks out (a disagreement with the
// clean-boot metric is logged), else the clean-boot metric.
bool IsSafeBootMode();

// True when the NT build number (read once from the shared user data page,
// then cached) is at least `build`. Until a read succeeds the cache holds 0
// and every call tries again.
bool IsNtBuildAtLeast(uint32_t build);
// Test seam: forgets the cached build number, as at process start.
void TEST_ResetNtBuildCache();

}  // namespace System

namespace RegistryLib {

// Fills the version record: numbers, service pack, product type and suite
// from the version query; the product name, display version and update
// build revision from HKLM "Software\Microsoft\Windows NT\CurrentVersion";
// the processor architecture from the system information. Registry
// failures only leave their fields as the caller passed them (the UBR 0 and
// its flag false). kStatusExternalFailure when the version query fails, nothing filled then.
NimboStatus GetOsInformation(OsVersionInfo& info);

}  // namespace RegistryLib
