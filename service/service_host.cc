// The service main, its control handler, the console handler and "run".
#include "service/service_host.h"

#include <atomic>

#include "comms/comms_plugin.h"
#include "core/logging.h"
#include "service/core_run.h"
#include "service/endpoint_core.h"
#include "winemu/base/clock.h"
#include "winemu/system/console_control.h"

namespace DeviceNotification {
State& GetState() {
  static State* state = new State();
  return *state;
}
}  // namespace DeviceNotification

namespace ServiceFunctions {
namespace {

using winemu::DWORD;

constexpr DWORD kAcceptStopAndShutdown =
    winemu::SERVICE_ACCEPT_STOP | winemu::SERVICE_ACCEPT_SHUTDOWN;

std::atomic<NimboStatus (*)()> g_core_run{nullptr};

NimboStatus CallCoreRun() {
  NimboStatus (*run)() = g_core_run.load();
  return run != nullptr ? run() : RunEndpoint();
}

bool IsValidHandle(winemu::SERVICE_STATUS_HANDLE handle) {
  return handle != 0 && handle != ~winemu::SERVICE_STATUS_HANDLE{0};
}

// One of the four state reports: made under the status lock, followed by a
// 1 ms pause once the lock is released.
void ReportState(DWORD state, DWORD accepted, bool pending) {
  ServiceState& service = GetServiceState();
  {
    Mutex::LockGuard hold(service.statusLock);
    service.status.dwServiceType = winemu::SERVICE_WIN32_OWN_PROCESS;
    service.status.dwCurrentState = state;
    service.status.dwControlsAccepted = accepted;
    service.status.dwCheckPoint = pending ? service.checkPoint++ : 0;
    service.status.dwWaitHint = 0;
    (void)winemu::SetServiceStatus(service.handle, &service.status);
  }
  winemu::Sleep(1);
}

// Re-reports the current status, without the lock and without the pause.
void ReportCurrentStatus() {
  ServiceState& service = GetServiceState();
  const winemu::SERVICE_STATUS current = service.status;
  (void)winemu::SetServiceStatus(service.handle, &current);
}

}  // namespace

ServiceState& GetServiceState() {
  static ServiceState* state = new ServiceState();
  return *state;
}

void SetCoreRunForTesting(NimboStatus (*run)()) { g_core_run.store(run); }

void ServiceMain(DWORD /*argc*/, char16_t** /*argv*/) {
  // A start argument (the uninstall routines pass "restarted") changes
  // nothing.
  ServiceState& service = GetServiceState();
  TK_LOG(kLogInfo, "Vodazere service starting up.");
  service.statusLock.Lock();
  service.handle = winemu::RegisterServiceCtrlHandlerExW(u"", &ServiceControlHandler, nullptr);
  const bool registered = IsValidHandle(service.handle);
  if (registered) {
    TK_LOG(kLogInfo, "Service Handler registered, starting up.");
    service.status.dwWin32ExitCode = 0;
    service.status.dwServiceSpecificExitCode = 0;
    ReportState(winemu::SERVICE_START_PENDING, 0, true);
    ReportState(winemu::SERVICE_RUNNING, kAcceptStopAndShutdown, false);
    DeviceNotification::State& devices = DeviceNotification::GetState();
    Mutex::LockGuard hold(devices.lock);
    devices.recipient = service.handle;
  } else {
    service.handle = 0;
  }
  service.statusLock.Unlock();

  const NimboStatus status = CallCoreRun();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  service.runStatus = status;

  if (registered) {
    TK_LOG(kLogInfo, "Previously registered a service handler, stopping service.");
    bool already_stopping = false;
    {
      Mutex::LockGuard hold(service.statusLock);
      already_stopping = service.status.dwCurrentState == winemu::SERVICE_STOP_PENDING;
    }
    if (!already_stopping) ReportState(winemu::SERVICE_STOP_PENDING, kAcceptStopAndShutdown, true);
    {
      Mutex::LockGuard hold(service.statusLock);
      service.status.dwServiceSpecificExitCode = static_cast<DWORD>(status);
      service.status.dwWin32ExitCode =
          status != kStatusSuccess ? winemu::ERROR_SERVICE_SPECIFIC_ERROR : 0;
    }
    TK_LOG(kLogInfo, "Stopping service so it is not restarted");
    ReportState(winemu::SERVICE_STOPPED, kAcceptStopAndShutdown, false);
  }
}

DWORD ServiceControlHandler(DWORD control, DWORD event_type, void* event_data,
                            void* /*context*/) {
  ServiceState& service = GetServiceState();
  switch (control) {
    case winemu::SERVICE_CONTROL_STOP:
    case winemu::SERVICE_CONTROL_SHUTDOWN:
      EndpointCore::RequestStop();
      ReportState(winemu::SERVICE_STOP_PENDING, kAcceptStopAndShutdown, true);
      return 0;
    case winemu::SERVICE_CONTROL_DEVICEEVENT: {
      {
        Mutex::LockGuard status_hold(service.statusLock);
        DeviceNotification::State& devices = DeviceNotification::GetState();
        Mutex::LockGuard device_hold(devices.lock);
        if (devices.callback != nullptr) devices.callback(event_type, event_data);
      }
      ReportCurrentStatus();
      return 0;
    }
    default:
      ReportCurrentStatus();
      return 0;
  }
}

NimboStatus RunService() {
  static const winemu::SERVICE_TABLE_ENTRYW kTable[] = {{u"", &ServiceMain}, {nullptr, nullptr}};
  if (winemu::StartServiceCtrlDispatcherW(kTable)) {
    TK_LOG(kLogInfo, "Service completed, exiting");
    // The service reported its outcome to the manager; the process exit
    // code carries it too.
    return GetServiceState().runStatus;
  }
  (void)winemu::SetConsoleCtrlHandler(&Main::ConsoleCtrlHandler, true);
  // A console run's documents go to a file until a policy names an output.
  PolicyComms::SetLocalRunOutput(Comms::DefaultLocalRunOutputPath());
  const NimboStatus status = CallCoreRun();
  (void)winemu::SetConsoleCtrlHandler(&Main::ConsoleCtrlHandler, false);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  TK_LOG(kLogDebug, "Vodazere execution completed.");
  return status;
}

}  // namespace ServiceFunctions

namespace Main {

bool ConsoleCtrlHandler(winemu::DWORD control_type) {
  if (control_type != winemu::CTRL_C_EVENT) return false;
  TK_LOG(kLogInfo, "Exiting due to signal");
  EndpointCore::RequestStop();
  return true;
}

}  // namespace Main
