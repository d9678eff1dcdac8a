#include "platform/system/system_facts.h"

#include <atomic>
#include <cstring>

#include "core/logging/logging.h"
#include "platform/system/registry/registry_lib.h"
#include "winemu/system/info/system_info.h"

namespace {

constexpr const char* kCurrentVersionKey = "Software\\Microsoft\\Windows NT\\CurrentVersion";

// The cached NT build number of IsNtBuildAtLeast and its read flag.
std::atomic<uint32_t> g_nt_build{0};
std::atomic<bool> g_nt_build_read{false};

// The shared user data page is valid when the memory query reports the
// committed private read-only page that Windows maps there.
bool ValidateSharedUserData(winemu::MEMORY_BASIC_INFORMATION* info, bool* query_ok) {
  const void* page = reinterpret_cast<const void*>(winemu::kSharedUserDataAddress);
  *query_ok = winemu::VirtualQuery(page, info, sizeof(*info)) == sizeof(*info);
  return *query_ok && info->State == winemu::MEM_COMMIT && info->Type == winemu::MEM_PRIVATE &&
         info->AllocationBase == page && info->BaseAddress == page &&
         info->Protect == winemu::PAGE_READONLY && info->AllocationProtect == winemu::PAGE_READONLY;
}

}  // namespace

namespace System {

NimboStatus GetMemoryStatus(MemoryStatus* status) {
  if (status == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  winemu::MEMORYSTATUSEX memory;
  memory.dwLength = sizeof(memory);
  if (!winemu::GlobalMemoryStatusEx(&memory)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  status->memoryLoad = memory.dwMemoryLoad;
  status->totalPhysical = memory.ullTotalPhys;
  status->availablePhysical = memory.ullAvailPhys;
  status->totalPageFile = memory.ullTotalPageFile;
  status->availablePageFile = memory.ullAvailPageFile;
  status->totalVirtual = memory.ullTotalVirtual;
  status->availableVirtual = memory.ullAvailVirtual;
  TK_LOG(kLogDebug,
         "Total Ram: [%llu]; Available Ram: [%llu]; Total Page: [%llu]; Available Page: [%llu]; "
         "Total Virtual: [%llu]; Available Virtual: [%llu]; Total Load: [%d]",
         static_cast<unsigned long long>(status->totalPhysical),
         static_cast<unsigned long long>(status->availablePhysical),
         static_cast<unsigned long long>(status->totalPageFile),
         static_cast<unsigned long long>(status->availablePageFile),
         static_cast<unsigned long long>(status->totalVirtual),
         static_cast<unsigned long long>(status->availableVirtual),
         static_cast<int>(status->memoryLoad));
  return kStatusSuccess;
}

bool IsSafeBootMode() {
  const int metric = winemu::GetSystemMetrics(winemu::SM_CLEANBOOT);
  winemu::MEMORY_BASIC_INFORMATION info;
  bool query_ok = false;
  if (!ValidateSharedUserData(&info, &query_ok)) {
    TK_LOG(kLogDebug,
           "Failed to validate SharedUserData.  State=%u Type=%u Protect=%u AllocationProtect=%u "
           "AllocationBase=%p BaseAddress=%u",
           info.State, info.Type, info.Protect, info.AllocationProtect, info.AllocationBase,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(info.BaseAddress)));
    return metric != 0;
  }
  uint8_t safe_boot = 0;
  winemu::NTSTATUS exception = 0;
  if (!winemu::ReadMemoryGuarded(
          reinterpret_cast<const void*>(winemu::kSharedUserDataAddress +
                                        winemu::kSharedUserDataSafeBootModeOffset),
          &safe_boot, sizeof(safe_boot), &exception)) {
    TK_LOG(kLogDebug, "Received exception when accessing SharedUserData->SafeBootMode: 0x%08x",
           static_cast<unsigned>(exception));
    return metric != 0;
  }
  if ((metric != 0) != (safe_boot != 0)) {
    TK_LOG(kLogDebug,
           "SharedUserData->SafeBootMode=%u disagrees with GetSystemMetrics(SM_CLEANBOOT)=%u",
           static_cast<unsigned>(safe_boot), static_cast<unsigned>(metric));
  }
  return safe_boot != 0;
}

bool IsNtBuildAtLeast(uint32_t build) {
  if (!g_nt_build_read.load(std::memory_order_acquire)) {
    winemu::MEMORY_BASIC_INFORMATION info;
    bool query_ok = false;
    if (!ValidateSharedUserData(&info, &query_ok)) {
      TK_LOG(kLogDebug, "VirtualQuery(SharedUserData) failed with code %d",
             static_cast<int>(winemu::GetLastError()));
    } else {
      uint32_t number = 0;
      winemu::NTSTATUS exception = 0;
      if (winemu::ReadMemoryGuarded(
              reinterpret_cast<const void*>(winemu::kSharedUserDataAddress +
                                            winemu::kSharedUserDataNtBuildNumberOffset),
              &number, sizeof(number), &exception)) {
        g_nt_build.store(number, std::memory_order_relaxed);
        TK_LOG(kLogDebug, "SharedUserData->NtBuildNumber=%d", static_cast<int>(number));
        g_nt_build_read.store(true, std::memory_order_release);
      } else {
        TK_LOG(kLogDebug, "Received exception when accessing SharedUserData->NtBuildNumber: 0x%08x",
               static_cast<unsigned>(exception));
      }
    }
  }
  return g_nt_build.load(std::memory_order_relaxed) >= build;
}

void TEST_ResetNtBuildCache() {
  g_nt_build_read.store(false, std::memory_order_release);
  g_nt_build.store(0, std::memory_order_relaxed);
}

}  // namespace System

namespace RegistryLib {

NimboStatus GetOsInformation(OsVersionInfo& info) {
  winemu::OSVERSIONINFOEXA version;
  version.dwOSVersionInfoSize = sizeof(version);
  if (!winemu::GetVersionExA(&version)) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  // The server flag: the product type is not workstation.
  winemu::OSVERSIONINFOEXA workstation;
  workstation.dwOSVersionInfoSize = sizeof(workstation);
  workstation.wProductType = winemu::VER_NT_WORKSTATION;
  const uint64_t equal_type =
      winemu::VerSetConditionMask(0, winemu::VER_PRODUCT_TYPE, winemu::VER_EQUAL);
  info.isServer = !winemu::VerifyVersionInfoA(&workstation, winemu::VER_PRODUCT_TYPE, equal_type);

  info.majorVersion = version.dwMajorVersion;
  info.minorVersion = version.dwMinorVersion;
  info.buildNumber = version.dwBuildNumber;
  info.servicePack.assign(version.szCSDVersion,
                          strnlen(version.szCSDVersion, sizeof(version.szCSDVersion)));
  info.servicePackMajor = version.wServicePackMajor;
  info.servicePackMinor = version.wServicePackMinor;
  info.productType = version.wProductType;
  info.suiteMask = version.wSuiteMask;

  NimboStatus status = GetStringValue(kCurrentVersionKey, "ProductName", info.productName);
  if (status != kStatusSuccess) TK_TRACE_SET(status);

  // Windows 11 keeps "Windows 10" in its product name; a build of 22000 or
  // later makes the 0 of that first "10" a 1.
  const size_t at = info.productName.find("Windows 10");
  if (info.productName.size() >= 10 && at != std::string::npos) {
    winemu::OSVERSIONINFOEXA eleven;
    eleven.dwOSVersionInfoSize = sizeof(eleven);
    eleven.dwMajorVersion = 10;
    eleven.dwMinorVersion = 0;
    eleven.dwBuildNumber = 22000;
    uint64_t mask =
        winemu::VerSetConditionMask(0, winemu::VER_MAJORVERSION, winemu::VER_GREATER_EQUAL);
    mask = winemu::VerSetConditionMask(mask, winemu::VER_MINORVERSION, winemu::VER_GREATER_EQUAL);
    mask = winemu::VerSetConditionMask(mask, winemu::VER_BUILDNUMBER, winemu::VER_GREATER_EQUAL);
    if (winemu::VerifyVersionInfoA(
            &eleven, winemu::VER_MAJORVERSION | winemu::VER_MINORVERSION | winemu::VER_BUILDNUMBER,
            mask)) {
      info.productName[at + 9] = '1';
    }
  }

  status = GetStringValue(kCurrentVersionKey, "DisplayVersion", info.displayVersion);
  if (status != kStatusSuccess) {
    TK_TRACE_SET(status);
    status = GetStringValue(kCurrentVersionKey, "ReleaseId", info.displayVersion);
    if (status != kStatusSuccess) TK_TRACE_SET(status);
  }

  info.updateBuildRevision = 0;
  info.hasUpdateBuildRevision = false;
  status = GetDwordValue(u"Software\\Microsoft\\Windows NT\\CurrentVersion", u"UBR",
                         info.updateBuildRevision);
  if (status == kStatusSuccess) {
    info.hasUpdateBuildRevision = true;
  } else {
    info.updateBuildRevision = 0;
    TK_TRACE_SET(status);
  }

  winemu::SYSTEM_INFO system;
  winemu::GetNativeSystemInfo(&system);
  info.processorArchitecture = system.wProcessorArchitecture;
  return kStatusSuccess;
}

}  // namespace RegistryLib
