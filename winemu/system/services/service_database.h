// Stands in for the service control manager's list of installed services
// as EnumServicesStatusExW reads it at the process-information level: each
// service's name, display name, type, current state and the id of the
// process that hosts it. Linux has no such manager, so the list is
// emulation state: tests (or a host that emulates running services) enter
// the services they need (SetEmulatedService); nothing is there otherwise,
// as on a host whose manager lists no service.
//
// EnumServicesStatusExW behaves as the Windows call: services in name
// order (case ignored), filtered by type and state; the records at the
// start of the caller's buffer and their texts packed at its end; a buffer
// too small for the rest gives ERROR_MORE_DATA with the bytes the rest
// needs and a resume handle that names the first service not returned
// (without a resume handle, the bytes of the whole list, which a caller
// asks for again from the start).
//
// Thread-safety: every call may be made from any thread; the list is
// guarded by one lock, held only while it is read or changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/system/services/service_control.h"

namespace winemu {

// The manager access an enumeration needs (OpenSCManagerW of
// security_services.h).
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;

// Service types (SERVICE_WIN32_OWN_PROCESS is in service_control.h).
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_WIN32 = 0x30;
// The state filter of an enumeration.
inline constexpr DWORD SERVICE_ACTIVE = 0x1;
inline constexpr DWORD SERVICE_INACTIVE = 0x2;
inline constexpr DWORD SERVICE_STATE_ALL = 0x3;

// The information level of EnumServicesStatusExW; the only one there is.
enum SC_ENUM_TYPE : uint32_t { SC_ENUM_PROCESS_INFO = 0 };

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
  DWORD dwProcessId = 0;  // 0 while the service is stopped
  DWORD dwServiceFlags = 0;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

struct ENUM_SERVICE_STATUS_PROCESSW {
  char16_t* lpServiceName;  // into the caller's buffer, NUL-terminated
  char16_t* lpDisplayName;
  SERVICE_STATUS_PROCESS ServiceStatusProcess;
};
static_assert(sizeof(ENUM_SERVICE_STATUS_PROCESSW) == 56);

// Lists the services of `service_type` (any of its bits) and
// `service_state` (SERVICE_ACTIVE: not stopped; SERVICE_INACTIVE: stopped;
// SERVICE_STATE_ALL) into `buffer` (aligned for the records), starting at
// *resume_handle (0 for the first call; a null pointer starts at 0).
// `group_name`: null or empty lists every service; another group lists none
// (the emulated services belong to no load-order group).
// true when the rest fitted: *services_returned records, *bytes_needed 0
// and *resume_handle 0. false with the last error:
// ERROR_MORE_DATA: *services_returned records fitted, *bytes_needed the
//   bytes the services not returned need, *resume_handle the first of them;
// ERROR_INVALID_HANDLE: `manager` is not an open handle;
// ERROR_INVALID_LEVEL: another level;
// ERROR_INVALID_PARAMETER: a null count pointer, a type or state of none of
//   the known bits, or a null buffer with a non-zero size;
// the code of an armed fault "EnumServicesStatusEx".
bool EnumServicesStatusExW(HANDLE manager, SC_ENUM_TYPE level, DWORD service_type,
                           DWORD service_state, uint8_t* buffer, DWORD buffer_size,
                           DWORD* bytes_needed, DWORD* services_returned, DWORD* resume_handle,
                           const char16_t* group_name);

// ---- The manager's side (emulation state) ---------------------------------

struct EmulatedService {
  WString name;         // the key, compared ignoring case
  WString displayName;  // the name when empty
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD state = SERVICE_RUNNING;
  DWORD processId = 0;  // the hosting process while not stopped
};

// Enters a service, replacing the entry of the same name.
void SetEmulatedService(const EmulatedService& service);
// Removes the entry of a name; false when there is none.
bool RemoveEmulatedService(std::u16string_view name);
// The entries in name order.
std::vector<EmulatedService> EmulatedServices();
// Forgets every entry.
void ResetServiceDatabase();

}  // namespace winemu
