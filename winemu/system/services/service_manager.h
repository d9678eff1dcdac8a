// Stands in for the configuration and control side of the service control
// manager: CreateServiceW, DeleteService, StartServiceW, ControlService,
// QueryServiceStatusEx and ChangeServiceConfig2W (description, failure
// actions, launch protection). OpenSCManagerW, OpenServiceW and
// CloseServiceHandle are in security_services.h.
//
// A service's record is what Windows keeps: a key under
// HKLM "SYSTEM\CurrentControlSet\Services\<name>" of the shared registry
// (values "Type", "Start", "ErrorControl", "ImagePath", "DisplayName",
// "Group", "Tag", "DependOnService", "ObjectName", "Description",
// "FailureActions", "LaunchProtected", and "DeleteFlag" while it is marked
// for deletion), so every process of the sandbox sees the same services; a
// service opened in a process that did not create it is entered into that
// process's service objects from its key. The run state (stopped, running,
// the hosting process) is this process's emulation state: a start makes a
// service running, except
// - an own-process service whose image path names a program this host runs
//   (an executable ELF file on the sandbox's drives), which runs
//   as a real child of this process with its launch set (the service name,
//   the start's arguments and a channel the child's dispatcher finds, see
//   service_control.h): the start returns once the child reported from its
//   dispatcher (1053 when it ends or is silent for 30 s before that); the
//   status is what it last reported, a stop goes to its control handler and
//   the service is stopped once its process has ended. A child that ends
//   without having reported stopped is a failure: its failure action (a
//   restart, or "sc.exe start <name> ...", after the action's delay on the
//   installed clock) starts the program again, else it stays stopped. The
//   child dies with the watcher thread that started it, which lives as long
//   as the service runs, and so with this process; at this process's exit
//   each child first gets the stop control and up to 10 s. A service runs
//   only as long as the process that started it. That process publishes
//   the child's pid in the record ("ProcessId") while it runs; the other
//   processes of the sandbox see the service running while that process
//   lives and serves its control socket, and their stop reaches its handler
//   through that socket (internal/service_channel.h); their delete marks it;
// - a kernel or file-system driver that has a driver host image
//   (driver_service.h), which starts that host as its child and runs while
//   it is ready;
// - a driver whose "Instances\<DefaultInstance>\Altitude" is the altitude of
//   another running driver, which fails with the Filter Manager's altitude
//   collision (0x801F0011), as the filter manager refuses a second instance
//   at one altitude;
// - a start for which a fault "StartService" is armed (api_faults.h) with the
//   service name as subject: the start fails with that code (577 for an
//   invalid image hash, 1056, 1072, 5, ...).
// A service that is running when it is deleted is marked for deletion and
// removed when it stops; deleting it again gives 1072. Faults "DeleteService",
// "ControlService", "QueryServiceConfig2" and "ChangeServiceConfig2"
// (subject: the name) script those calls' errors.
// A failure of a running service (SimulateServiceFailure; a child service's
// process is killed) runs its failure
// action for that failure (the n-th action for the n-th failure, the last
// one for later failures): a restart, or a command that starts the service
// ("sc.exe start <name> ..."), brings it back to running and is counted.
//
// The service "wscsvc" (Security Center) is there from the start, running,
// as a share-process service, in every process.
//
// Thread-safety: every call from any thread; one lock guards the run state
// and is never held while a driver host starts or stops.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/security/security_services.h"
#include "winemu/system/services/service_database.h"

namespace winemu {

inline constexpr ACCESS_MASK SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr ACCESS_MASK SERVICE_DELETE_ACCESS = 0x10000;  // DELETE
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Information levels of ChangeServiceConfig2W.
inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_CONFIG_FAILURE_ACTIONS = 2;
inline constexpr DWORD SERVICE_CONFIG_LAUNCH_PROTECTED = 12;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_NONE = 0;
inline constexpr DWORD SERVICE_LAUNCH_PROTECTED_ANTIMALWARE_LIGHT = 3;

// SC_ACTION types.
inline constexpr DWORD SC_ACTION_NONE = 0;
inline constexpr DWORD SC_ACTION_RESTART = 1;
inline constexpr DWORD SC_ACTION_RUN_COMMAND = 3;

inline constexpr DWORD ERROR_INVALID_IMAGE_HASH = 577;
inline constexpr DWORD ERROR_SERVICE_NEVER_STARTED = 1077;
// The Filter Manager's altitude collision, as the start's Win32 error.
inline constexpr DWORD ERROR_FLT_INSTANCE_ALTITUDE_COLLISION = 0x801F0011;

enum SC_STATUS_TYPE : uint32_t { SC_STATUS_PROCESS_INFO = 0 };

struct SERVICE_DESCRIPTIONW {
  const char16_t* lpDescription;
};
struct SC_ACTION {
  DWORD Type;
  DWORD Delay;  // milliseconds
};
struct SERVICE_FAILURE_ACTIONSW {
  DWORD dwResetPeriod;  // seconds; 0xFFFFFFFF: never reset
  const char16_t* lpRebootMsg;
  const char16_t* lpCommand;
  DWORD cActions;
  const SC_ACTION* lpsaActions;
};
struct SERVICE_LAUNCH_PROTECTED_INFO {
  DWORD dwLaunchProtected;
};

// A new service's key and object; a handle with `access`. Errors:
// ERROR_INVALID_HANDLE (manager), ERROR_INVALID_NAME (empty name),
// ERROR_INVALID_PARAMETER (empty image path), ERROR_SERVICE_EXISTS,
// ERROR_SERVICE_MARKED_FOR_DELETE (an old one of the name awaits removal),
// the code of a fault "CreateService" (subject: the name).
// `dependencies`: a multi-string ended by an empty string, or null.
// `tag`: when not null, the service gets the next tag of its group (written
// back).
SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t* name, const char16_t* display_name,
                         ACCESS_MASK access, DWORD service_type, DWORD start_type,
                         DWORD error_control, const char16_t* image_path,
                         const char16_t* load_order_group, DWORD* tag, const char16_t* dependencies,
                         const char16_t* start_name, const char16_t* password);
// Deletes (or marks) the service; ERROR_SERVICE_MARKED_FOR_DELETE when it is
// already marked, ERROR_ACCESS_DENIED without DELETE access.
bool DeleteService(SC_HANDLE service);
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_DISABLED (start type 4), the codes above.
bool StartServiceW(SC_HANDLE service, DWORD argc, const char16_t** argv);
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_INTERROGATE; the status after the
// control in *status. ERROR_SERVICE_NOT_ACTIVE when it is not running,
// ERROR_INVALID_SERVICE_CONTROL for other controls.
bool ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// The 36-byte process status; ERROR_INSUFFICIENT_BUFFER with *needed. A
// service that never ran since it was created reports exit code 1077, or,
// when launch-protected, code 0 with a wait hint of 2000 ms.
bool QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, uint8_t* buffer, DWORD size,
                          DWORD* needed);
// Description, failure actions and launch protection; ERROR_INVALID_LEVEL
// for other levels, ERROR_INVALID_PARAMETER for a null info.
// The failure command is kept as "FailureCommand".
bool ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, void* info);
// SERVICE_CONFIG_LAUNCH_PROTECTED only (a SERVICE_LAUNCH_PROTECTED_INFO; 0
// when none was set); needs SERVICE_QUERY_CONFIG. ERROR_INVALID_LEVEL for
// other levels, ERROR_INSUFFICIENT_BUFFER with *needed.
bool QueryServiceConfig2W(SC_HANDLE service, DWORD info_level, uint8_t* buffer, DWORD size,
                          DWORD* needed);

// ---- The manager's side (emulation state) ---------------------------------

// The key path of a service under HKLM.
WString ServiceKeyPath(std::u16string_view name);
// The Linux argument vector of a service's image path (its record's
// "ImagePath") when its program is one this host runs: an executable ELF
// file of the sandbox's drives (for a kernel or file-system driver, a
// readable one: a driver's image is loaded, not executed). Empty otherwise,
// and for a service without a record. An own-process service with such an
// image runs as a child; a driver's is its driver host program.
std::vector<std::string> RunnableServiceImage(std::u16string_view name);
// Enters the object of a service whose key another process wrote (and
// "wscsvc"); false when the service's key is gone (the object this layer
// entered for it goes too). Objects entered by others (tests) are left
// alone. OpenServiceW calls it.
bool EnsureServiceObject(std::u16string_view name);
// Sets a service's run state (a test's service that stopped on its own).
void SetEmulatedServiceState(std::u16string_view name, DWORD state);
// The next start of the service reports start-pending for `pending_polls`
// status queries, then shows `final_state` (a service that stops while it
// starts: SERVICE_STOPPED).
void ScriptServiceStart(std::u16string_view name, DWORD pending_polls, DWORD final_state);
// A running service fails; its restart action (if any) starts it again.
// false when it was not running.
bool SimulateServiceFailure(std::u16string_view name);
// Restarts made by failure actions since the service was created.
uint32_t ServiceRestartCount(std::u16string_view name);
// Forgets the run state of every service and the objects this layer
// entered (not the registry records); child services are killed and waited
// for.
void ResetServiceManager();

}  // namespace winemu
