// Stands in for a driver's control device as the service opens it:
// CreateFileW on "\\.\{GUID}", DeviceIoControl on that handle and
// CloseHandle. CreateFileW (winemu/files/file_api.h) hands every name of the
// form "\\.\{...}" here, and DeviceIoControl every handle this file gave
// out. The device "\\.\Name" is the AF_UNIX SOCK_SEQPACKET socket
// <kernel object directory>/Name (winemu/ipc/filter_port.h) that the driver
// host serves, with the wire header's device frames: an open is a create
// request, each control a request with the input bytes and the output size,
// answered with the driver's status, the byte count and the output; closing
// the handle sends the close request. The server must run as root or as
// this process's own account. Driver statuses come back as their Win32
// codes (STATUS_NOT_SUPPORTED: ERROR_NOT_SUPPORTED, STATUS_BUFFER_TOO_SMALL:
// ERROR_INSUFFICIENT_BUFFER, ...). Requests on one handle are serialised.
// Thread-safety: every call from any thread.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// True for a name this file opens ("\\.\{" ... "}").
bool IsControlDevicePath(const char16_t* path);
// Opens the device: its handle, or INVALID_HANDLE_VALUE with the last error
// (ERROR_FILE_NOT_FOUND when no driver serves it, the driver's refusal
// otherwise, e.g. ERROR_ACCESS_DENIED or ERROR_INVALID_PARAMETER for a
// second opener).
HANDLE OpenControlDevice(const char16_t* path);
// True for a handle OpenControlDevice gave out.
bool IsControlDeviceHandle(HANDLE handle);
// One control request, as DeviceIoControl without overlapped I/O.
bool ControlDeviceIoControl(HANDLE device, DWORD control_code, const void* in_buffer, DWORD in_size,
                            void* out_buffer, DWORD out_size, DWORD* bytes_returned);

}  // namespace winemu
