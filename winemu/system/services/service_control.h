// Stands in for the service-hosting side of the service control manager:
// StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and
// SetServiceStatus, with the manager's own side kept as emulation state:
// which service this process was launched as, the record of each hosted
// service's last reported status, every status report in order, and the
// control requests (stop, shutdown, pre-shutdown, interrogate, device
// events...) that the manager delivers to the service's control handler.
//
// Linux has no service control manager, so a process counts as launched by
// it only when a launch was set (SetServiceLaunch, used by tests and by a
// host that wants to emulate a service start) or when service_manager.h
// started it as a child service: then the launch and the channel to that
// manager come with the process (read and removed from the environment
// before main), every status report goes to the manager too, and a thread
// hands the manager's control requests to SendServiceControl and answers
// them. Otherwise the dispatcher
// fails at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, exactly as
// for a program started from a console.
//
// With a launch set, StartServiceCtrlDispatcherW runs the table's first
// service main on a new thread with the argument vector {service name,
// launch arguments...}; the dispatcher's own thread delivers every control
// request to the registered handler, one at a time, and returns true once
// the service main has returned. SendServiceControl is the manager's call:
// it hands one request to the dispatcher thread and waits for the handler's
// answer. Controls other than interrogate and device events must be in the
// accepted set of the last report, else ERROR_INVALID_SERVICE_CONTROL.
//
// Thread-safety: every call may be made from any thread; the state is
// guarded by one lock that is never held while a handler or service main
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

using SERVICE_STATUS_HANDLE = uintptr_t;

// Service types, states, controls and accepted-control bits.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, char16_t** argv);
struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
// (control, event type, event data, context) -> a Win32 code.
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, void* event_data,
                                        void* context);

// Connects the process to the manager and runs its service (the first
// entry of a table ended by a null entry). Returns when the service main
// has returned. false with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the
// process was not launched as a service, ERROR_INVALID_PARAMETER for an
// empty table, ERROR_SERVICE_ALREADY_RUNNING when a dispatcher runs.
bool StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Registers the control handler of the running service (the name of a
// single-service process may be empty). 0 with
// ERROR_SERVICE_DOES_NOT_EXIST when no dispatcher runs, or with the code of
// an armed fault "RegisterServiceCtrlHandlerEx".
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(const char16_t* service_name,
                                                    LPHANDLER_FUNCTION_EX handler, void* context);
// Records a status report. ERROR_INVALID_HANDLE for a handle that no
// registration gave out; ERROR_INVALID_DATA for a state outside 1..7.
bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// ---- The manager's side (emulation state) ---------------------------------

struct ServiceLaunch {
  WString name;  // the service name the manager started
  std::vector<WString> arguments;
};
// Marks the process as launched by the manager (nullopt: a console
// program). Takes effect at the next StartServiceCtrlDispatcherW.
void SetServiceLaunch(std::optional<ServiceLaunch> launch);

// Delivers one control request to the running service's handler on the
// dispatcher thread and returns the handler's result:
// ERROR_SERVICE_NOT_ACTIVE when no dispatcher runs,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL when no handler is registered,
// ERROR_INVALID_SERVICE_CONTROL for a control the service does not accept.
DWORD SendServiceControl(DWORD control, DWORD event_type = 0, void* event_data = nullptr);

// The last status reported for a service name (the launch name of the
// process's own service); false when none was reported.
bool QueryServiceStatusRecord(std::u16string_view service_name, SERVICE_STATUS* status);
// Every report since the last reset, in order.
std::vector<SERVICE_STATUS> ServiceStatusReports();
// Waits up to `timeout_ms` of the installed clock until a report of `state`
// has been made; true when one was.
bool WaitForServiceStatusReport(DWORD state, uint32_t timeout_ms);
// Forgets the launch, the records and the reports (not a running dispatcher).
void ResetServiceControl();

}  // namespace winemu
