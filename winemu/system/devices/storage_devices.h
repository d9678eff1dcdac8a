// Stands in for opening storage devices and the storage IOCTL the system
// asks them: the NT opens of volume devices ("\Device\HarddiskVolumeN" of
// the volume table, "\??\X:"), the Win32 opens of device paths ("\\.\X:",
// "\\?\X:", "\\.\PhysicalDriveN" and the device-interface paths of the
// device tree, winemu/system/devices/device_tree.h) and IOCTL_STORAGE_GET_DEVICE_NUMBER on
// them. Linux block devices do not carry Windows device numbers, so the
// numbers are emulation state: a volume answers {FILE_DEVICE_DISK, 0, N}
// for \Device\HarddiskVolumeN unless a test sets its number; a physical
// drive N answers {FILE_DEVICE_DISK, N, 0}; an interface answers the number
// recorded with it in the device tree (ERROR_INVALID_FUNCTION without one).
// The file calls of winemu/files/file_api.h do not know these objects;
// DeviceIoControlDevice hands every other handle on to DeviceIoControl.
// Faults (winemu/base/api_faults.h): "IOCTL_STORAGE_GET_DEVICE_NUMBER" (subject:
// the device's name or path).
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"
#include "winemu/system/devices/device_tree.h"

namespace winemu {

inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;

// Opens a volume device by its NT name. STATUS_OBJECT_NAME_NOT_FOUND for a
// device that does not exist, STATUS_OBJECT_NAME_INVALID for a name that is
// not an NT device name (a Win32 "\\.\" path among them).
NTSTATUS NtOpenDeviceObject(HANDLE* handle, ACCESS_MASK access, WStringView nt_name,
                            DWORD share_access, DWORD open_options);
// Opens a device by its Win32 path (OPEN_EXISTING only).
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND for an unknown device,
// ERROR_INVALID_PARAMETER for another disposition.
HANDLE CreateDeviceFileW(const char16_t* path, ACCESS_MASK access, DWORD share_mode,
                         DWORD creation_disposition);
// As DeviceIoControl. On the devices above: IOCTL_STORAGE_GET_DEVICE_NUMBER
// (ERROR_INSUFFICIENT_BUFFER for an output under 12 bytes), other codes
// ERROR_INVALID_FUNCTION. Every other handle goes to DeviceIoControl.
bool DeviceIoControlDevice(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size,
                           void* out_buffer, DWORD out_size, DWORD* bytes_returned,
                           OVERLAPPED* overlapped);

// Sets (or, with nullopt, resets) the number a volume answers, by its
// device name ("\Device\HarddiskVolume5").
void SetVolumeDeviceNumber(WStringView device_name, std::optional<STORAGE_DEVICE_NUMBER> number);

}  // namespace winemu
