// The service main, its control handler, the console handler and "run".
#include "service/service_host.h"

#include <atomic>
#include <cstdlib>

#include "comms/comms_plugin.h"
#include "core/logging/logging.h"
#include "policy/sections/operation/qa_section.h"
#include "service/console_run.h"
#include "service/core_run.h"
#include "service/endpoint_core.h"
#include "winemu/base/clock.h"
#include "winemu/system/console/console_control.h"

namespace ServiceFunctions {
namespace {

using winemu::DWORD;

constexpr DWORD kAcceptStopAndShutdown =
    winemu::SERVICE_ACCEPT_STOP | winemu::SERVICE_ACCEPT_SHUTDOWN;

std::atomic<NimboStatus (*)()> g_core_run{nullptr};
std::atomic<void (*)()> g_stop_control_hook{nullptr};

NimboStatus CallCoreRun() {
  NimboStatus (*run)() = g_core_run.load();
  return run != nullptr ? run() : RunEndpoint();
}

bool IsValidHandle(winemu::SERVICE_STATUS_HANDLE handle) {
  return handle != 0 && handle != ~winemu::SERVICE_STATUS_HANDLE{0};
}

// Records one of the four state reports; REQUIRES the status lock. Once
// stopped has been reported nothing else is: a stop pending that lost the
// race to the service main's last report is dropped, so the manager's record
// stays stopped. false when the report was dropped.
bool ReportStateLocked(DWORD state, DWORD accepted, bool pending) {
  ServiceState& service = GetServiceState();
  if (service.status.dwCurrentState == winemu::SERVICE_STOPPED) return false;
  service.status.dwServiceType = winemu::SERVICE_WIN32_OWN_PROCESS;
  service.status.dwCurrentState = state;
  service.status.dwControlsAccepted = accepted;
  service.status.dwCheckPoint = pending ? service.checkPoint++ : 0;
  service.status.dwWaitHint = 0;
  (void)winemu::SetServiceStatus(service.handle, &service.status);
  return true;
}

// One state report under the status lock, followed by a 1 ms pause once the
// lock is released.
void ReportState(DWORD state, DWORD accepted, bool pending) {
  ServiceState& service = GetServiceState();
  {
    Mutex::LockGuard hold(service.statusLock);
    if (!ReportStateLocked(state, accepted, pending)) return;
  }
  winemu::Sleep(1);
}

// Re-reports the current status, under the lock (a copy taken before the
// stopped report must not land after it) and without the pause.
void ReportCurrentStatus() {
  ServiceState& service = GetServiceState();
  Mutex::LockGuard hold(service.statusLock);
  (void)winemu::SetServiceStatus(service.handle, &service.status);
}

}  // namespace

ServiceState& GetServiceState() {
  static ServiceState* state = new ServiceState();
  return *state;
}

void SetCoreRunForTesting(NimboStatus (*run)()) { g_core_run.store(run); }

void SetStopControlHookForTesting(void (*hook)()) { g_stop_control_hook.store(hook); }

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
    // A new run: the stopped state of an earlier one no longer holds.
    service.status = winemu::SERVICE_STATUS{};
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
    // A stop control reported stop pending before it let the core run end;
    // otherwise the core run ended on its own and the stop pending is ours.
    bool reported = false;
    {
      Mutex::LockGuard hold(service.statusLock);
      if (service.status.dwCurrentState != winemu::SERVICE_STOP_PENDING) {
        reported = ReportStateLocked(winemu::SERVICE_STOP_PENDING, kAcceptStopAndShutdown, true);
      }
    }
    if (reported) winemu::Sleep(1);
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

DWORD ServiceControlHandler(DWORD control, DWORD event_type, void* event_data, void* /*context*/) {
  ServiceState& service = GetServiceState();
  switch (control) {
    case winemu::SERVICE_CONTROL_STOP:
    case winemu::SERVICE_CONTROL_SHUTDOWN: {
      if (void (*hook)() = g_stop_control_hook.load()) hook();
      // Stop pending goes out before the stop is requested: the service main
      // reports stopped only once the core run ended, so it always comes
      // last.
      ReportState(winemu::SERVICE_STOP_PENDING, kAcceptStopAndShutdown, true);
      EndpointCore::RequestStop();
      return 0;
    }
    case winemu::SERVICE_CONTROL_DEVICEEVENT: {
      {
        Mutex::LockGuard status_hold(service.statusLock);
        DeviceNotification::Deliver(event_type, event_data);
      }
      ReportCurrentStatus();
      return 0;
    }
    default:
      ReportCurrentStatus();
      return 0;
  }
}

namespace {

// The sandboxed console run of `make run` (scripts/local_run.sh) names the
// digest of its own test credential for the policy's QA hooks
// (TARNVIK_QA_CREDENTIAL_DIGEST: the SHA-256 of "advanced.qa.cred", 64
// lower-case hexadecimal characters), so that its signed policy may point
// the staged rollout at the run's cloud peer. An installed agent, started
// by the service control manager, and a console run outside a sandbox keep
// the built-in digest whatever their environment holds. Undone by
// EndLocalRunQaCredential.
void AdoptLocalRunQaCredential() {
  const char* digest = std::getenv("TARNVIK_QA_CREDENTIAL_DIGEST");
  if (digest == nullptr) return;
  const char* sandbox = std::getenv("TARNVIK_SANDBOX_ROOT");
  if (sandbox == nullptr || *sandbox == '\0') {
    TK_LOG(kLogWarning,
           "TARNVIK_QA_CREDENTIAL_DIGEST is taken only by a sandboxed console run; ignored");
    return;
  }
  if (QA::SetCredentialDigest(digest) != kStatusSuccess) {
    TK_LOG(kLogWarning, "TARNVIK_QA_CREDENTIAL_DIGEST is no SHA-256 digest; ignored");
  }
}

void EndLocalRunQaCredential() { (void)QA::SetCredentialDigest(""); }

}  // namespace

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
  AdoptLocalRunQaCredential();
  ConsoleRun::Begin();
  const NimboStatus status = CallCoreRun();
  ConsoleRun::End();
  EndLocalRunQaCredential();
  // The run's file output ends with it: a later run in this process names
  // its own.
  PolicyComms::SetLocalRunOutput(WString());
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
