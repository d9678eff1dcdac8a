// Stands in for the service control manager calls that read and write the
// security of a service: OpenSCManagerW, OpenServiceW, CloseServiceHandle,
// QueryServiceObjectSecurity and SetServiceObjectSecurity. The services are
// the SE_SERVICE objects of the secured-object namespace
// (security_objects.h), entered there by the service database (and by
// tests); this file holds only their security side. As on Windows, a
// service's descriptor carries no process trust label: the trust-label bit
// of SetServiceObjectSecurity is refused with ERROR_INVALID_PARAMETER.
// Thread-safety: as security_objects.h.
#pragma once

#include "winemu/base/handles.h"
#include "winemu/security/security.h"

namespace winemu {

using SC_HANDLE = HANDLE;

inline constexpr ACCESS_MASK SC_MANAGER_CONNECT = 0x0001;
inline constexpr ACCESS_MASK SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr ACCESS_MASK SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr ACCESS_MASK SERVICE_QUERY_STATUS = 0x0004;
inline constexpr ACCESS_MASK SERVICE_START = 0x0010;
inline constexpr ACCESS_MASK SERVICE_STOP = 0x0020;
inline constexpr ACCESS_MASK SERVICE_ALL_ACCESS = 0xF01FF;

// The local manager only (a non-empty machine name: ERROR_INVALID_NAME... as
// RPC_S_SERVER_UNAVAILABLE would be on Windows, here ERROR_BAD_NETPATH);
// the code of an armed fault "OpenSCManager" (1115 while shutting down).
SC_HANDLE OpenSCManagerW(const char16_t* machine, const char16_t* database, ACCESS_MASK access);
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_ACCESS_DENIED (access check on),
// ERROR_INVALID_HANDLE for a bad manager handle, the code of a fault
// "OpenService" (subject: the name). A service whose record another process
// wrote (service_manager.h) is entered on first open.
SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t* name, ACCESS_MASK access);
bool CloseServiceHandle(SC_HANDLE handle);
// The parts of the service's descriptor named by `information`, as a
// self-relative descriptor in the caller's buffer; ERROR_INSUFFICIENT_BUFFER
// with the size in *needed when the buffer is short (or null);
// ERROR_INVALID_PARAMETER for an information bit a service has no part for.
bool QueryServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR descriptor, DWORD size, DWORD* needed);
bool SetServiceObjectSecurity(SC_HANDLE service, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor);

}  // namespace winemu
