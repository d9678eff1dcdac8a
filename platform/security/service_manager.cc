#include "platform/security/service_manager.h"

#include "core/logging/logging.h"
#include "winemu/base/clock.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"
#include "winemu/system/services/driver_service.h"
#include "winemu/system/services/service_manager.h"

namespace Service {
namespace {

constexpr uint32_t kDeleteAccess = 0x10000;
constexpr uint32_t kStopPollMs = 50;

// Records the Windows error of a failed call for the thread and traces it.
void RecordSystemError(NimboStatus status, uint32_t code) { TK_TRACE_SYSTEM_ERROR(status, code); }

// Closes a manager or service handle at scope end.
class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(winemu::SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedServiceHandle() {
    if (handle_ != nullptr) winemu::CloseServiceHandle(handle_);
  }
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  winemu::SC_HANDLE get() const { return handle_; }
  winemu::SC_HANDLE* out() { return &handle_; }

 private:
  winemu::SC_HANDLE handle_;
};

bool VersionTest(const winemu::OSVERSIONINFOEXA& wanted, uint32_t types, uint64_t mask) {
  return winemu::VerifyVersionInfoA(&wanted, types, mask);
}

}  // namespace

bool IsWindows81OrGreater() {
  winemu::OSVERSIONINFOEXA wanted;
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.dwMajorVersion = 6;
  wanted.dwMinorVersion = 3;
  wanted.wServicePackMajor = 0;
  uint64_t mask = 0;
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MAJORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_MINORVERSION, winemu::VER_GREATER_EQUAL);
  mask = winemu::VerSetConditionMask(mask, winemu::VER_SERVICEPACKMAJOR, winemu::VER_GREATER_EQUAL);
  return VersionTest(
      wanted, winemu::VER_MAJORVERSION | winemu::VER_MINORVERSION | winemu::VER_SERVICEPACKMAJOR,
      mask);
}

bool IsServerProduct() {
  winemu::OSVERSIONINFOEXA wanted;
  wanted.dwOSVersionInfoSize = sizeof wanted;
  wanted.wProductType = winemu::VER_NT_WORKSTATION;
  const uint64_t mask = winemu::VerSetConditionMask(0, winemu::VER_PRODUCT_TYPE, winemu::VER_EQUAL);
  return !VersionTest(wanted, winemu::VER_PRODUCT_TYPE, mask);
}

NimboStatus OpenServiceManager(winemu::SC_HANDLE& manager) {
  manager = winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_ALL_ACCESS);
  if (manager != nullptr) return kStatusSuccess;
  const uint32_t error = winemu::GetLastError();
  if (error == winemu::ERROR_SHUTDOWN_IN_PROGRESS) {
    TK_LOG(kLogError, "Unable to open SCM, system shutting down.");
    RecordSystemError(kStatusShuttingDown, error);
    return kStatusShuttingDown;
  }
  TK_LOG(kLogError, "OpenSCManagerW failed with error %d", static_cast<int>(error));
  RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
  return kStatusFailureInAnExternalSoftwareComponent;
}

NimboStatus OpenServiceByName(const char16_t* name, uint32_t desired_access,
                              winemu::SC_HANDLE& service) {
  service = nullptr;
  if (name == nullptr) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle manager;
  TK_RETURN_IF_ERROR(OpenServiceManager(*manager.out()));
  service = winemu::OpenServiceW(manager.get(), name, desired_access);
  if (service != nullptr) return kStatusSuccess;
  const uint32_t error = winemu::GetLastError();
  if (error == winemu::ERROR_SERVICE_DOES_NOT_EXIST) {
    TK_LOG(kLogWarning, "Service %S does not exist", name);
    RecordSystemError(kStatusNotFound, error);
    return kStatusNotFound;
  }
  const NimboStatus status = error == winemu::ERROR_ACCESS_DENIED
                                 ? kStatusDenied
                                 : kStatusFailureInAnExternalSoftwareComponent;
  TK_LOG(kLogError, "Failed to open service: %S with %lu", name, static_cast<unsigned long>(error));
  RecordSystemError(status, error);
  return status;
}

NimboStatus ServiceExists(const StringLib::Unicode& name, bool& exists) {
  if (name.IsEmpty()) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle service;
  const NimboStatus status =
      OpenServiceByName(name.GetWide(), winemu::SERVICE_QUERY_STATUS, *service.out());
  switch (status) {
    case kStatusSuccess:
      exists = true;
      return kStatusSuccess;
    case kStatusNotFound:
      exists = false;
      return kStatusSuccess;
    case kStatusShuttingDown:
      TK_LOG(kLogError, "Unable to open %S as the system is shutting down", name.GetWide());
      return status;
    case kStatusDenied:
      TK_LOG(kLogError, "Access Denied opening %S", name.GetWide());
      return status;
    default:
      TK_LOG(kLogError, "Failed to open service %s with: %s", name.GetUtf8(),
             NimboStatusToString(status));
      return status;
  }
}

NimboStatus QueryStatusByName(const StringLib::Unicode& name,
                              winemu::SERVICE_STATUS_PROCESS& status) {
  if (name.IsEmpty()) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle service;
  const NimboStatus opened =
      OpenServiceByName(name.GetWide(), winemu::SERVICE_QUERY_STATUS, *service.out());
  if (opened != kStatusSuccess) {
    TK_LOG(kLogError, "Failed acquiring service handle (%S) with error: %s and GLE: %lu",
           name.GetWide(), NimboStatusToString(opened),
           static_cast<unsigned long>(winemu::GetLastError()));
    return opened;
  }
  winemu::DWORD needed = 0;
  if (!winemu::QueryServiceStatusEx(service.get(), winemu::SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<uint8_t*>(&status), sizeof status, &needed)) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "QueryServiceStatusEx failed with error %d", static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return kStatusSuccess;
}

NimboStatus CreateServiceFromConfig(const ServiceConfig& config, bool with_failure_actions) {
  if (config.binaryPath.IsEmpty() || config.serviceName.IsEmpty() || config.displayName.IsEmpty()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  ScopedServiceHandle manager;
  TK_RETURN_IF_ERROR(OpenServiceManager(*manager.out()));
  bool has_dependencies = false;
  for (uint8_t byte : config.dependencies) has_dependencies = has_dependencies || byte != 0;
  std::u16string dependencies;
  if (has_dependencies) {
    dependencies.resize(config.dependencies.size() / 2 + 2, 0);
    for (size_t index = 0; index + 1 < config.dependencies.size(); index += 2) {
      dependencies[index / 2] =
          static_cast<char16_t>(config.dependencies[index] | (config.dependencies[index + 1] << 8));
    }
  }
  winemu::DWORD tag = config.tagId;
  ScopedServiceHandle service(winemu::CreateServiceW(
      manager.get(), config.serviceName.GetWide(), config.displayName.GetWide(),
      config.desiredAccess, config.serviceType, config.startType, config.errorControl,
      config.binaryPath.GetWide(),
      config.loadOrderGroup.IsEmpty() ? u"" : config.loadOrderGroup.GetWide(),
      config.tagId != 0 ? &tag : nullptr, has_dependencies ? dependencies.c_str() : nullptr,
      config.accountName.IsEmpty() ? nullptr : config.accountName.GetWide(),
      config.accountPassword.IsEmpty() ? u"" : config.accountPassword.GetWide()));
  if (service.get() == nullptr) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "CreateServiceW failed with error %d (%s)", static_cast<int>(error),
           Logging::SystemStatusText(error));
    RecordSystemError(kStatusFailedToCreateService, error);
    return kStatusFailedToCreateService;
  }
  if (with_failure_actions) {
    const winemu::SC_ACTION restart{winemu::SC_ACTION_RESTART, 5000};
    winemu::SERVICE_FAILURE_ACTIONSW actions{0xFFFFFFFFu, nullptr, nullptr, 1, &restart};
    (void)winemu::ChangeServiceConfig2W(service.get(), winemu::SERVICE_CONFIG_FAILURE_ACTIONS,
                                        &actions);
  }
  return kStatusSuccess;
}

NimboStatus CreateAutoStartService(const StringLib::Unicode& image_path,
                                   const StringLib::Unicode& name,
                                   const StringLib::Unicode& display_name) {
  ServiceConfig config;
  config.binaryPath = image_path;
  config.serviceName = name;
  config.displayName = display_name;
  config.desiredAccess = winemu::SERVICE_ALL_ACCESS;
  config.serviceType = winemu::SERVICE_WIN32_OWN_PROCESS;
  config.startType = winemu::SERVICE_AUTO_START;
  config.errorControl = winemu::SERVICE_ERROR_NORMAL;
  return CreateServiceFromConfig(config, true);
}

NimboStatus DeleteServiceByName(const StringLib::Unicode& name) {
  if (name.IsEmpty()) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle service;
  const NimboStatus opened = OpenServiceByName(name.GetWide(), kDeleteAccess, *service.out());
  if (opened == kStatusNotFound) {
    TK_LOG(kLogWarning, "Unable to uninstall service %S as it was not found", name.GetWide());
    return kStatusNotFound;
  }
  if (opened != kStatusSuccess) {
    TK_LOG(kLogError, "Failed acquiring service handle for %S with: %s", name.GetWide(),
           NimboStatusToString(opened));
    return opened;
  }
  if (!winemu::DeleteService(service.get())) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "DeleteService(%S) failed with error %d", name.GetWide(),
           static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  return kStatusSuccess;
}

NimboStatus StartServiceAndWait(const StringLib::Unicode& name) {
  Logging::ClearThreadSystemStatus(winemu::GetCurrentThreadId());
  if (name.IsEmpty()) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle manager;
  TK_RETURN_IF_ERROR(OpenServiceManager(*manager.out()));
  ScopedServiceHandle service(
      winemu::OpenServiceW(manager.get(), name.GetWide(), winemu::SERVICE_START));
  if (service.get() == nullptr) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "OpenServiceW(%S) failed with error %d", name.GetWide(),
           static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  if (!winemu::StartServiceW(service.get(), 0, nullptr)) {
    const uint32_t error = winemu::GetLastError();
    if (error == winemu::ERROR_SERVICE_ALREADY_RUNNING) {
      TK_LOG(kLogInfo, "Service %S is already running", name.GetWide());
      RecordSystemError(kStatusAlreadyRunning, error);
      return kStatusAlreadyRunning;
    }
    TK_LOG(kLogError, "StartServiceW(%S) failed with error %d", name.GetWide(),
           static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  for (;;) {
    winemu::SERVICE_STATUS_PROCESS status;
    TK_RETURN_IF_ERROR(QueryStatusByName(name, status));
    if (status.dwCurrentState == winemu::SERVICE_START_PENDING) {
      winemu::Sleep(status.dwWaitHint);
      continue;
    }
    if (status.dwCurrentState == winemu::SERVICE_RUNNING) return kStatusSuccess;
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent,
                      winemu::ERROR_SERVICE_REQUEST_TIMEOUT);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
}

NimboStatus StopServiceAndWait(const StringLib::Unicode& name, uint32_t timeout_seconds) {
  if (name.IsEmpty()) return TK_FAIL(kStatusInvalidParameter);
  ScopedServiceHandle manager;
  TK_RETURN_IF_ERROR(OpenServiceManager(*manager.out()));
  ScopedServiceHandle service(
      winemu::OpenServiceW(manager.get(), name.GetWide(), winemu::SERVICE_STOP));
  if (service.get() == nullptr) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "OpenServiceW(%S) failed with error %d", name.GetWide(),
           static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  winemu::SERVICE_STATUS stopped;
  if (!winemu::ControlService(service.get(), winemu::SERVICE_CONTROL_STOP, &stopped)) {
    const uint32_t error = winemu::GetLastError();
    TK_LOG(kLogError, "ControlService failed with error %d", static_cast<int>(error));
    RecordSystemError(kStatusFailureInAnExternalSoftwareComponent, error);
    return kStatusFailureInAnExternalSoftwareComponent;
  }
  const uint64_t polls = static_cast<uint64_t>(timeout_seconds) * 20;
  for (uint64_t poll = 0; poll < polls; ++poll) {
    winemu::SERVICE_STATUS_PROCESS status;
    const NimboStatus queried = QueryStatusByName(name, status);
    // A service marked for deletion is gone once it stopped.
    if (queried == kStatusNotFound) return kStatusSuccess;
    TK_RETURN_IF_ERROR(queried);
    if (status.dwCurrentState == winemu::SERVICE_STOPPED) return kStatusSuccess;
    winemu::Sleep(kStopPollMs);
  }
  return TK_FAIL(kStatusTimeoutOccurred);
}

}  // namespace Service
