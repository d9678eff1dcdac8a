// Stands in for the Windows file calls: NtCreateFile and CreateFileW (open
// or create with access rights, share modes, dispositions and create
// options), ReadFile, WriteFile, SetFilePointerEx, GetFileSizeEx,
// GetFileType, GetFileAttributesW, GetFileInformationByHandleEx (basic and
// standard information) and the byte-range locks LockFileEx and
// UnlockFileEx, over Linux files.
//
// Paths are drive paths ("C:\dir\file", also "\\?\C:\...", the NT form
// "\??\C:\..." and "\Device\HarddiskVolumeN\...") mapped to Linux through
// the volume table (winemu/volumes.h). A file handle owns one Linux open
// file description, so Linux open-file-description (OFD) locks give both
// facilities their Windows meaning between every two handles, in one
// process or in several:
// - Share modes: each handle that opens a file for reading, writing or
//   deleting holds shared OFD locks on six reserved bytes at the top of the
//   63-bit offset range ("I read", "I write", "I delete", "I deny
//   reading", ...), and an open checks the bytes of its wishes against the
//   holders of the others. A second opener that the first does not share
//   with fails with STATUS_SHARING_VIOLATION / ERROR_SHARING_VIOLATION. Two
//   conflicting opens that race may both fail; no two conflicting opens can
//   both succeed. Opens for attributes only take no part, as on Windows.
// - LockFileEx/UnlockFileEx: OFD byte-range locks, shared or exclusive,
//   waiting or failing at once with ERROR_LOCK_VIOLATION; an unlock must
//   name exactly a range the handle locked (else ERROR_NOT_LOCKED). Ranges
//   are limited to offsets below the reserved bytes.
// A file opened with FILE_OPEN_REPARSE_POINT whose last component is a
// symbolic link is the link itself (FILE_ATTRIBUTE_REPARSE_POINT), as on
// NTFS. Opportunistic locks are not emulated: FILE_OPEN_REQUIRING_OPLOCK is
// accepted and ignored.
//
// Thread-safety: every call may be made from any thread; one handle may be
// used by several threads (its file position is shared, as on Windows).
#pragma once

#include <cstdint>

#include "winemu/errors.h"
#include "winemu/handles.h"
#include "winemu/wstring.h"

namespace winemu {

using ACCESS_MASK = uint32_t;

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

// Share modes.
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

// CreateFileW dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

// NtCreateFile dispositions and the information it reports.
inline constexpr DWORD FILE_SUPERSEDE = 0;
inline constexpr DWORD FILE_OPEN = 1;
inline constexpr DWORD FILE_CREATE = 2;
inline constexpr DWORD FILE_OPEN_IF = 3;
inline constexpr DWORD FILE_OVERWRITE = 4;
inline constexpr DWORD FILE_OVERWRITE_IF = 5;
inline constexpr uint32_t FILE_SUPERSEDED = 0;
inline constexpr uint32_t FILE_OPENED = 1;
inline constexpr uint32_t FILE_CREATED = 2;
inline constexpr uint32_t FILE_OVERWRITTEN = 3;

// NtCreateFile create options.
inline constexpr DWORD FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr DWORD FILE_WRITE_THROUGH = 0x00000002;
inline constexpr DWORD FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr DWORD FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr DWORD FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr DWORD FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr DWORD FILE_COMPLETE_IF_OPLOCKED = 0x00000100;
inline constexpr DWORD FILE_RANDOM_ACCESS = 0x00000800;
inline constexpr DWORD FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr DWORD FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
inline constexpr DWORD FILE_OPEN_REQUIRING_OPLOCK = 0x00010000;
inline constexpr DWORD FILE_OPEN_REPARSE_POINT = 0x00200000;

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// CreateFileW flags (beside the attributes in the low bits).
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

// SetFilePointerEx methods.
inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

// GetFileType results.
inline constexpr DWORD FILE_TYPE_UNKNOWN = 0;
inline constexpr DWORD FILE_TYPE_DISK = 1;
inline constexpr DWORD FILE_TYPE_CHAR = 2;
inline constexpr DWORD FILE_TYPE_PIPE = 3;

// LockFileEx flags.
inline constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1;
inline constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2;

// The overlapped block: the offset of a positioned read, write or lock, and
// the event of an asynchronous request.
struct OVERLAPPED {
  uintptr_t Internal = 0;
  uintptr_t InternalHigh = 0;
  DWORD Offset = 0;
  DWORD OffsetHigh = 0;
  HANDLE hEvent = nullptr;
};

// The opportunistic-lock request and its answer (FSCTL_REQUEST_OPLOCK).
inline constexpr uint16_t REQUEST_OPLOCK_CURRENT_VERSION = 1;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_READ = 0x1;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_HANDLE = 0x2;
inline constexpr DWORD OPLOCK_LEVEL_CACHE_WRITE = 0x4;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_REQUEST = 0x1;
inline constexpr DWORD REQUEST_OPLOCK_INPUT_FLAG_ACK = 0x2;

struct REQUEST_OPLOCK_INPUT_BUFFER {
  uint16_t StructureVersion = 0;
  uint16_t StructureLength = 0;
  DWORD RequestedOplockLevel = 0;
  DWORD Flags = 0;
};
static_assert(sizeof(REQUEST_OPLOCK_INPUT_BUFFER) == 12);

struct REQUEST_OPLOCK_OUTPUT_BUFFER {
  uint16_t StructureVersion = 0;
  uint16_t StructureLength = 0;
  DWORD OriginalOplockLevel = 0;
  DWORD NewOplockLevel = 0;
  DWORD Flags = 0;
  ACCESS_MASK AccessMode = 0;
  uint16_t ShareMode = 0;
};
static_assert(sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER) == 24);

// GetFileInformationByHandleEx classes and records. Times are in 100-ns
// units since 1601 (UTC).
enum FILE_INFO_BY_HANDLE_CLASS : uint32_t {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
};

struct FILE_BASIC_INFO {
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  DWORD FileAttributes = 0;
};

struct FILE_STANDARD_INFO {
  int64_t AllocationSize = 0;
  int64_t EndOfFile = 0;
  DWORD NumberOfLinks = 0;
  uint8_t DeletePending = 0;
  uint8_t Directory = 0;
};

// Opens or creates a file or directory, as NtCreateFile: `object_name` is
// the counted name (NT or drive form), matched case-sensitively on Linux
// file systems. Generic rights are mapped to file rights. Results:
// STATUS_SUCCESS with *handle set (and *information, when given, one of
// FILE_OPENED/FILE_CREATED/FILE_OVERWRITTEN); STATUS_OBJECT_NAME_INVALID
// (empty name, wildcard characters), STATUS_OBJECT_NAME_NOT_FOUND,
// STATUS_OBJECT_PATH_NOT_FOUND (missing parent, unknown drive, UNC path),
// STATUS_OBJECT_NAME_COLLISION (FILE_CREATE of an existing name),
// STATUS_ACCESS_DENIED, STATUS_SHARING_VIOLATION,
// STATUS_FILE_IS_A_DIRECTORY (FILE_NON_DIRECTORY_FILE on a directory),
// STATUS_NOT_A_DIRECTORY (FILE_DIRECTORY_FILE on a file),
// STATUS_INVALID_PARAMETER (bad disposition or option combination) and
// others for the remaining Linux failures. On failure *handle is not set.
// Does not change the last error.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK desired_access, WStringView object_name,
                      uint32_t* information, DWORD file_attributes, DWORD share_access,
                      DWORD create_disposition, DWORD create_options);

// As CreateFileW: INVALID_HANDLE_VALUE and the last error on failure
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS for
// CREATE_NEW, ERROR_ACCESS_DENIED also for a directory opened without
// FILE_FLAG_BACKUP_SEMANTICS, ERROR_SHARING_VIOLATION, ...). On success the
// last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found
// the file, else 0. The security attributes and template are not used.
HANDLE CreateFileW(const char16_t* path, DWORD desired_access, DWORD share_mode,
                   const void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// Reads from the file position (or, with `overlapped`, from its offset,
// leaving the position after the bytes read). true with *read 0 at the end
// of the file. ERROR_ACCESS_DENIED without read access.
bool ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read,
              OVERLAPPED* overlapped);
// Writes all bytes at the file position (or the overlapped offset).
// ERROR_ACCESS_DENIED without write access; ERROR_DISK_FULL and the other
// translated Linux failures otherwise.
bool WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               OVERLAPPED* overlapped);
// Moves the file position; ERROR_NEGATIVE_SEEK before the start.
bool SetFilePointerEx(HANDLE file, int64_t distance, int64_t* new_position, DWORD move_method);
bool GetFileSizeEx(HANDLE file, int64_t* size);
// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for character
// devices, FILE_TYPE_PIPE for pipes and sockets; FILE_TYPE_UNKNOWN with
// ERROR_INVALID_HANDLE for a bad handle (the last error is 0 otherwise).
DWORD GetFileType(HANDLE file);
// The attributes of a path without following a final symbolic link (which
// reads FILE_ATTRIBUTE_REPARSE_POINT); INVALID_FILE_ATTRIBUTES with the
// last error when the path cannot be read.
DWORD GetFileAttributesW(const char16_t* path);
// FileBasicInfo into a FILE_BASIC_INFO, FileStandardInfo into a
// FILE_STANDARD_INFO; ERROR_BAD_LENGTH for a smaller buffer,
// ERROR_INVALID_PARAMETER for another class.
bool GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, void* info,
                                  DWORD info_size);

// Locks a byte range at the overlapped offset; the handle needs read or
// write access. Shared locks of several handles coexist; an exclusive lock
// excludes every other handle. With LOCKFILE_FAIL_IMMEDIATELY a conflict
// fails at once with ERROR_LOCK_VIOLATION, otherwise the call waits. A range
// that overlaps one the same handle holds, where either is exclusive, fails
// with ERROR_LOCK_VIOLATION at once (it could never be granted).
bool LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                OVERLAPPED* overlapped);
// Releases one range that this handle locked with exactly this offset and
// length; ERROR_NOT_LOCKED otherwise. Closing the handle releases them all.
bool UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytes_low, DWORD bytes_high,
                  OVERLAPPED* overlapped);

}  // namespace winemu
