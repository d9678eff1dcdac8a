#include "platform/api_utils.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/logging/logging.h"
#include "winemu/base/errors.h"
#include "winemu/processes/modules/module_loading.h"
#include "winemu/processes/process_telemetry.h"
#include "winemu/processes/processes.h"
#include "winemu/registry/registry.h"

namespace WinApi {
namespace {

constexpr size_t kTelemetryRecordMinimum = 96;
// Reads of a telemetry record whose size changes meanwhile.
constexpr int kTelemetryReadAttempts = 4;

const winemu::PROCESS_TELEMETRY_ID_INFORMATION& RecordOf(const void* data) {
  return *static_cast<const winemu::PROCESS_TELEMETRY_ID_INFORMATION*>(data);
}

std::atomic<bool> g_boot_id_computed{false};
std::atomic<uint32_t> g_boot_id{0};

// The BootId value under the prefetch parameters, read in the 64-bit view.
NimboStatus ReadBootIdRegistryValue(uint32_t* value) {
  winemu::HKEY key = nullptr;
  winemu::LSTATUS rc = winemu::RegOpenKeyExW(
      winemu::HKEY_LOCAL_MACHINE,
      u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters",
      0, winemu::KEY_QUERY_VALUE | winemu::KEY_WOW64_64KEY, &key);
  if (rc != winemu::ERROR_SUCCESS) {
    TK_TRACE_CLEANUP(kStatusFailedToOpenRegistryKey);
    return kStatusFailedToOpenRegistryKey;
  }
  winemu::DWORD type = 0;
  winemu::DWORD size = sizeof(uint32_t);
  rc = winemu::RegQueryValueExW(key, u"BootId", nullptr, &type, reinterpret_cast<uint8_t*>(value),
                                &size);
  winemu::RegCloseKey(key);
  if (rc == winemu::ERROR_FILE_NOT_FOUND) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return kStatusInvalidFile;
  }
  if (rc != winemu::ERROR_SUCCESS || size != sizeof(uint32_t)) {
    TK_TRACE_SYSTEM_ERROR(kStatusFailedToGetRegistryValue, rc);
    return kStatusFailedToGetRegistryValue;
  }
  return kStatusSuccess;
}

}  // namespace

ProcAddressCache::~ProcAddressCache() {
  for (auto& [name, module] : modules) winemu::FreeLibrary(module);
  modules.clear();
}

std::shared_ptr<ProcAddressCache> ProcAddressCache::Instance() {
  static std::once_flag once;
  static std::shared_ptr<ProcAddressCache>* instance = nullptr;
  std::call_once(once, [] {
    instance = new std::shared_ptr<ProcAddressCache>(std::make_shared<ProcAddressCache>());
  });
  return *instance;
}

NimboStatus GetProcAddressCached(const std::shared_ptr<ProcAddressCache>& cache,
                                 const std::string& dll_name, const std::string& function_name,
                                 void** address) {
  if (!cache || dll_name.empty() || function_name.empty() || address == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  winemu::HMODULE module = nullptr;
  {
    Mutex::SrwLockGuard guard(cache->lock, Mutex::SrwMode::kShared);
    auto it = cache->modules.find(dll_name);
    if (it != cache->modules.end()) module = it->second;
  }
  if (module == nullptr) {
    module = winemu::LoadLibraryA(dll_name.c_str());
    if (module == nullptr) {
      TK_TRACE_SYSTEM_ERROR(kStatusInvalidOrUnloadableModule, winemu::GetLastError());
      return kStatusInvalidOrUnloadableModule;
    }
    Mutex::SrwLockGuard guard(cache->lock, Mutex::SrwMode::kExclusive);
    auto [it, inserted] = cache->modules.emplace(dll_name, module);
    if (!inserted) {
      // Another thread entered the name meanwhile: its entry takes this
      // load's handle, and the reference it held is given back.
      winemu::FreeLibrary(it->second);
      it->second = module;
    }
  }
  void* function = winemu::GetProcAddress(module, function_name.c_str());
  if (function == nullptr) {
    const winemu::DWORD error = winemu::GetLastError();
    if (error != winemu::ERROR_PROC_NOT_FOUND) {
      TK_TRACE_SYSTEM_ERROR(kStatusInvalidOrUnloadableFunction, error);
    }
    return kStatusInvalidOrUnloadableFunction;
  }
  *address = function;
  return kStatusSuccess;
}

NimboStatus QueryProcessStartKey(winemu::HANDLE process, uint64_t expected_create_time,
                                 uint64_t* start_key) {
  if (process == nullptr || start_key == nullptr) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  // Only the record's fixed fields are wanted: the query that leaves out
  // the image path and command line.
  winemu::ProcessStartKeyInformation record{};
  const winemu::NTSTATUS status = winemu::QueryProcessStartKeyInformation(process, &record);
  if (!winemu::NT_SUCCESS(status)) {
    if (status == winemu::STATUS_INVALID_HANDLE) {
      TK_TRACE_CLEANUP(kStatusRequestedProcessWasNotFound);
      return kStatusRequestedProcessWasNotFound;
    }
    TK_LOG(kLogDebug, "NtQueryInformationProcess(TelemetryIdInformation) failed status=0x%x",
           static_cast<unsigned>(status));
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return kStatusExternalFailure;
  }
  if (winemu::GetProcessId(process) != record.ProcessId ||
      (expected_create_time != 0 && expected_create_time != record.CreateTime)) {
    TK_TRACE_CLEANUP(kStatusRequestedProcessWasNotFound);
    return kStatusRequestedProcessWasNotFound;
  }
  *start_key = record.ProcessStartKey;
  return kStatusSuccess;
}

NimboStatus GetProcessImagePathFromTelemetry(winemu::HANDLE process, WString& path,
                                             uint64_t expected_start_key) {
  winemu::DWORD needed = 0;
  winemu::NTSTATUS status =
      winemu::QueryProcessTelemetryIdInformation(process, nullptr, 0, &needed);
  std::unique_ptr<uint8_t[]> data;
  winemu::DWORD returned = 0;
  // The record holds the command line, which may grow between the query of
  // the size and the read (a process in its exec sets it then): the read is
  // made again with the size the record has now.
  for (int attempt = 0; needed != 0 && attempt < kTelemetryReadAttempts; ++attempt) {
    data.reset(new (std::nothrow) uint8_t[needed]());
    if (!data) {
      TK_TRACE_CLEANUP(kStatusOutOfMemory);
      return kStatusOutOfMemory;
    }
    returned = 0;
    status = winemu::QueryProcessTelemetryIdInformation(process, data.get(), needed, &returned);
    if (status != winemu::STATUS_BUFFER_TOO_SMALL || returned <= needed) break;
    needed = returned;
  }
  if (!winemu::NT_SUCCESS(status) || !data) {
    TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::Win32ErrorFromNtStatus(status));
    return kStatusExternalFailure;
  }
  if (returned < kTelemetryRecordMinimum) {
    TK_TRACE_CLEANUP(kStatusAProvidedBufferIsTooSmall);
    return kStatusAProvidedBufferIsTooSmall;
  }
  const auto& record = RecordOf(data.get());
  if (expected_start_key != 0 && expected_start_key != record.ProcessStartKey) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  const uint32_t image = record.ImagePathOffset;
  const uint32_t package = record.PackageNameOffset;
  // Both offsets inside the record, the path ending two bytes before the
  // next string.
  if (image >= returned || package >= returned || package < image + 2) {
    TK_TRACE_CLEANUP(kStatusOutOfRange);
    return kStatusOutOfRange;
  }
  const size_t chars = (package - image) / 2 - 1;
  path.resize(chars);
  std::memcpy(path.data(), data.get() + image, chars * 2);
  return kStatusSuccess;
}

uint32_t GetBootId() {
  if (g_boot_id_computed.load(std::memory_order_acquire)) return g_boot_id.load();
  uint32_t value = 0;
  if (!winemu::SharedUserDataBootId(&value)) {
    if (ReadBootIdRegistryValue(&value) != kStatusSuccess) {
      TK_LOG(kLogDebug,
             "Failed to read BootId registry value - using System process creation time.");
      // There is no System process with a creation time to fall back on.
      TK_LOG(kLogDebug, "Failed to retrieve System process creation time - using 0.");
      value = 0;
    }
  }
  g_boot_id.store(value);
  g_boot_id_computed.store(true, std::memory_order_release);
  return value;
}

}  // namespace WinApi
