// Stands in for the volume-management calls of Windows over the volume
// table (winemu/files/volumes/volumes.h) and Linux statvfs/statfs: the logical drive
// strings, DOS-device queries ("C:" and "Volume{GUID}" to
// \Device\HarddiskVolumeN), the volume enumeration by volume GUID path
// (FindFirstVolume/FindNextVolume), the mount paths of a volume, the volume
// information (file-system name, label, serial) and the disk space. Each
// volume's GUID is derived from its device name, so it is the same in every
// process. Beside the drives of the volume table, tests can add volumes
// that have no drive letter: unmounted ones (a recovery partition) and ones
// mounted only at a folder.
//
// The file-system name of C: (the sandbox root, which plays the system
// volume) is "NTFS"; other drives report the Linux file system (FAT
// variants as "FAT32", others by their Linux name, "ext4", "xfs", ...)
// unless a test sets a name. The storage seek-penalty property of a volume
// comes from the rotational flag of the Linux block device behind its root
// (/sys/dev/block/MAJOR:MINOR); a root on no block device (tmpfs, overlay)
// has no such property, and a test may set the answer per device.
//
// Faults (winemu/base/api_faults.h): "GetLogicalDriveStrings", "QueryDosDevice"
// (subject: the device name, "C:"), "FindFirstVolume",
// "GetVolumeInformation" and "GetDiskFreeSpaceEx" (subject: the root path),
// "QueryStorageProperty" (subject: the device path).
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace winemu {

// Drive roots "C:\" ... each followed by a NUL, and one more NUL at the end.
// Returns the length written without the final NUL; when the buffer is
// smaller, the size it needs (with the final NUL) and writes nothing.
DWORD GetLogicalDriveStringsA(DWORD buffer_length, char* buffer);

// The target of a DOS device name ("C:", "Volume{GUID}") as a multi-string:
// the device path, a NUL and a final NUL; returns the characters stored.
// 0 with ERROR_FILE_NOT_FOUND for an unknown name, ERROR_INSUFFICIENT_BUFFER
// for a small buffer. A null name is not supported (ERROR_INVALID_PARAMETER).
DWORD QueryDosDeviceA(const char* device_name, char* target, DWORD max_length);
// The same with UTF-16 names; `max_length` counts characters.
DWORD QueryDosDeviceW(const char16_t* device_name, char16_t* target, DWORD max_length);

// Volume enumeration: volume GUID paths "\\?\Volume{GUID}\" in table order
// (drive letters first, then the added volumes). ERROR_NO_MORE_FILES at the
// end; ERROR_FILENAME_EXCED_RANGE for a small buffer.
HANDLE FindFirstVolumeA(char* volume_name, DWORD length);
bool FindNextVolumeA(HANDLE find, char* volume_name, DWORD length);
bool FindVolumeClose(HANDLE find);

// The mount paths of a volume as a multi-string ("C:\" NUL NUL, or a single
// NUL for a volume without mount point, *returned_length 1). The name must
// be a volume GUID path with its trailing backslash (else
// ERROR_INVALID_NAME); an unknown volume gives ERROR_FILE_NOT_FOUND; a small
// buffer ERROR_MORE_DATA with the needed length in *returned_length.
bool GetVolumePathNamesForVolumeNameA(const char* volume_name, char* names, DWORD length,
                                      DWORD* returned_length);

// root: a drive root ("C:\") or volume GUID path, with its trailing
// backslash (else ERROR_INVALID_NAME). Any out pointer may be null.
bool GetVolumeInformationA(const char* root, char* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           char* file_system_name, DWORD file_system_name_length);

// Space of the volume holding `directory` (a drive path or volume GUID
// path): free to the caller, total, total free. Any out pointer may be null.
bool GetDiskFreeSpaceExA(const char* directory, uint64_t* free_to_caller, uint64_t* total_bytes,
                         uint64_t* total_free_bytes);

// The storage property query of a volume device, as IOCTL_STORAGE_QUERY_PROPERTY
// sent to an open volume.
inline constexpr DWORD StorageDeviceSeekPenaltyProperty = 7;
inline constexpr DWORD PropertyStandardQuery = 0;

struct STORAGE_PROPERTY_QUERY {
  DWORD PropertyId = 0;
  DWORD QueryType = 0;
  uint8_t AdditionalParameters[1] = {};
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);

struct DEVICE_SEEK_PENALTY_DESCRIPTOR {
  DWORD Version = 0;
  DWORD Size = 0;
  uint8_t IncursSeekPenalty = 0;
};
static_assert(sizeof(DEVICE_SEEK_PENALTY_DESCRIPTOR) == 12);

// Answers the seek-penalty property for a device path
// ("\Device\HarddiskVolumeN"). ERROR_FILE_NOT_FOUND for an unknown device,
// ERROR_INVALID_FUNCTION for another property or a device without the
// property, ERROR_INSUFFICIENT_BUFFER for a small output buffer.
bool QueryStorageProperty(WStringView device_path, const STORAGE_PROPERTY_QUERY* query,
                          void* output, DWORD output_length, DWORD* returned_length);

// The wide forms the snapshot requester uses. GetVolumePathNameW gives the
// root of the volume a path lies on ("C:\\", or the folder an added volume
// is mounted at, with its trailing backslash; a "\\?\\" prefix and '/'
// separators are accepted): ERROR_PATH_NOT_FOUND for a path on no volume,
// ERROR_FILENAME_EXCED_RANGE for a small buffer.
bool GetVolumePathNameW(const char16_t* path, char16_t* root, DWORD length);
// The type of a drive root: DRIVE_FIXED for the volumes of the table (unless
// a test sets another), DRIVE_NO_ROOT_DIR for anything else.
inline constexpr unsigned DRIVE_UNKNOWN = 0;
inline constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
inline constexpr unsigned DRIVE_REMOVABLE = 2;
inline constexpr unsigned DRIVE_FIXED = 3;
inline constexpr unsigned DRIVE_REMOTE = 4;
inline constexpr unsigned DRIVE_CDROM = 5;
inline constexpr unsigned DRIVE_RAMDISK = 6;
unsigned GetDriveTypeW(const char16_t* root);
// The volume GUID path of a root ("C:\\" or a mount folder, with its
// trailing backslash): ERROR_INVALID_NAME without the backslash,
// ERROR_FILE_NOT_FOUND for no volume, ERROR_FILENAME_EXCED_RANGE for a small
// buffer.
bool GetVolumeNameForVolumeMountPointW(const char16_t* root, char16_t* volume_name, DWORD length);
// GetVolumeInformationA with UTF-16 texts.
bool GetVolumeInformationW(const char16_t* root, char16_t* label, DWORD label_length, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags,
                           char16_t* file_system_name, DWORD file_system_name_length);

// ---- Emulation state ---------------------------------------------------

// The GUID path of the volume with this device name ("\\?\Volume{...}\").
std::string VolumeGuidPath(WStringView device_name);
// Adds a volume without a drive letter whose contents are `linux_root`:
// unmounted when mount_folder is empty, else mounted at that folder
// ("C:\mnt\data\", with its trailing backslash). An empty linux_root
// removes it.
void AddVolumeWithoutLetter(const WString& device_name, const std::string& linux_root,
                            const std::string& mount_folder);
// Sets the file-system name a drive reports (nothing: the default again).
void SetVolumeFileSystemName(char letter, const std::optional<std::string>& name);
// Sets the seek-penalty answer of a device path: true/false, or nothing for
// the Linux-derived answer again.
void SetVolumeSeekPenalty(const WString& device_path, std::optional<bool> incurs_seek_penalty);
// Sets the drive type GetDriveTypeW reports for a drive (nothing: DRIVE_FIXED).
void SetVolumeDriveType(char letter, std::optional<unsigned> type);
// Removes the added volumes and every override.
void ResetVolumeEmulation();

}  // namespace winemu
