// Stands in for the Windows file calls over Linux files: NtCreateFile,
// NtOpenFile and CreateFileW (open or create with access rights, share
// modes, dispositions and create options), ReadFile, WriteFile,
// SetFilePointerEx, SetEndOfFile, GetFileSizeEx, GetFileType, the attribute calls
// (GetFileAttributesW/ExW, SetFileAttributesW), GetFileInformationByHandle
// and GetFileInformationByHandleEx (basic, standard, attribute-tag, id and
// name information), GetFinalPathNameByHandleW,
// GetVolumeInformationByHandleW, DeviceIoControl for opportunistic locks,
// compression and reparse data, the byte-range locks LockFileEx
// and UnlockFileEx, DeleteFileW, CopyFileW, MoveFileExW, CreateDirectoryW,
// RemoveDirectoryW, GetLongPathNameW and GetTempPathW. Directory listing is
// winemu/files/paths/find_files.h, mapping winemu/files/file_mapping.h, the security of files
// (owner, DACL, the access check opens go through) winemu/security/security_store.h,
// the standard library's filesystem calls winemu/files/paths/wide_filesystem.h, and
// test holders in other processes winemu/foreign_holder.h.
//
// Paths are drive paths ("C:\dir\file", also "\\?\C:\...", the NT form
// "\??\C:\..." and "\Device\HarddiskVolumeN\...") mapped to Linux through
// the volume table (winemu/files/volumes/volumes.h), matched case-sensitively. A file
// handle owns one Linux open file description, so Linux open-file-
// description (OFD) locks give both facilities their Windows meaning between
// every two handles, in one process or in several:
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
// Reparse points: a file opened with FILE_OPEN_REPARSE_POINT whose last
// component is a symbolic link is the link itself (reparse tag
// IO_REPARSE_TAG_SYMLINK); the root of a Linux mount below a volume's root
// is a mount point (IO_REPARSE_TAG_MOUNT_POINT); any other tag (dedup,
// cloud, WOF, ...) is one that a test set with SetTestFileAttributes.
// Attribute bits that Linux lacks (hidden, system, archive, read-only,
// offline, the cloud recall bits, ...) are kept in the extended attribute
// "user.tarnvik.attributes" of the file; a file whose Linux mode has no
// write bits is read-only as well. Read-only files are enforced as on
// Windows: they cannot be opened for writing, truncated, deleted or
// replaced.
// Alternate data streams ("file:Zone.Identifier") are Linux files in a
// hidden directory beside the file: "dir/.tarnvik-streams/file:stream".
// That directory is never listed, and deleting, moving and copying a file
// take its streams along.
// Opportunistic locks are Linux file leases (see DeviceIoControl).
//
// Thread-safety: every call may be made from any thread; one handle may be
// used by several threads (its file position is shared, as on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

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
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;
inline constexpr DWORD FILE_ATTRIBUTE_INTEGRITY_STREAM = 0x00008000;
inline constexpr DWORD FILE_ATTRIBUTE_VIRTUAL = 0x00010000;
inline constexpr DWORD FILE_ATTRIBUTE_NO_SCRUB_DATA = 0x00020000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x00040000;
inline constexpr DWORD FILE_ATTRIBUTE_PINNED = 0x00080000;
inline constexpr DWORD FILE_ATTRIBUTE_UNPINNED = 0x00100000;
inline constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x00400000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Reparse tags.
inline constexpr DWORD IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003;
inline constexpr DWORD IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr DWORD IO_REPARSE_TAG_DEDUP = 0x80000013;
inline constexpr DWORD IO_REPARSE_TAG_WOF = 0x80000017;
inline constexpr DWORD IO_REPARSE_TAG_CLOUD = 0x9000001A;
inline constexpr DWORD IO_REPARSE_TAG_APPEXECLINK = 0x8000001B;
inline constexpr DWORD IO_REPARSE_TAG_LX_SYMLINK = 0xA000001D;

// CreateFileW flags (beside the attributes in the low bits).
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
// Asks that data kept only remotely (cloud files) not be recalled; the
// layer never recalls, so the flag is accepted and changes nothing.
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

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

// MoveFileExW flags.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x4;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

// File-system flags of GetVolumeInformationByHandleW.
inline constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x00000001;
inline constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x00000002;
inline constexpr DWORD FILE_UNICODE_ON_DISK = 0x00000004;
inline constexpr DWORD FILE_PERSISTENT_ACLS = 0x00000008;
inline constexpr DWORD FILE_FILE_COMPRESSION = 0x00000010;
inline constexpr DWORD FILE_SUPPORTS_REPARSE_POINTS = 0x00000080;
inline constexpr DWORD FILE_NAMED_STREAMS = 0x00040000;
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
inline constexpr DWORD FILE_SUPPORTS_HARD_LINKS = 0x00400000;

// File-system controls (DeviceIoControl).
inline constexpr DWORD FSCTL_REQUEST_OPLOCK = 0x00090240;
inline constexpr DWORD FSCTL_GET_COMPRESSION = 0x0009003C;
inline constexpr DWORD FSCTL_SET_COMPRESSION = 0x0009C040;
inline constexpr DWORD FSCTL_SET_SPARSE = 0x000900C4;
inline constexpr DWORD FSCTL_GET_REPARSE_POINT = 0x000900A8;
inline constexpr uint16_t COMPRESSION_FORMAT_NONE = 0;
inline constexpr uint16_t COMPRESSION_FORMAT_DEFAULT = 1;

// NTSTATUS values of the open that the shared table lacks.
inline constexpr NTSTATUS STATUS_OPLOCK_BREAK_IN_PROGRESS = 0x00000108;
inline constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = static_cast<NTSTATUS>(0xC0000280);
inline constexpr NTSTATUS STATUS_CANNOT_BREAK_OPLOCK = static_cast<NTSTATUS>(0xC0000211);

// A file time in its two halves (100-ns units since 1601, UTC).
struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
  static FILETIME From(int64_t value) {
    return FILETIME{static_cast<DWORD>(static_cast<uint64_t>(value)),
                    static_cast<DWORD>(static_cast<uint64_t>(value) >> 32)};
  }
  uint64_t Value() const { return (static_cast<uint64_t>(dwHighDateTime) << 32) | dwLowDateTime; }
};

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
  FileNameInfo = 2,
  FileAttributeTagInfo = 9,
  FileIdBothDirectoryInfo = 10,
  FileIdBothDirectoryRestartInfo = 11,
  FileIdInfo = 18,
  FileIdExtdDirectoryInfo = 19,
  FileIdExtdDirectoryRestartInfo = 20,
  FileCaseSensitiveInfo = 23,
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

// FileNameInfo: the name from the volume's root ("\dir\file"), counted in
// bytes, not terminated; the record is variable-sized.
struct FILE_NAME_INFO {
  DWORD FileNameLength = 0;
  char16_t FileName[1] = {};
};
static_assert(sizeof(FILE_NAME_INFO) == 8);

struct FILE_ATTRIBUTE_TAG_INFO {
  DWORD FileAttributes = 0;
  DWORD ReparseTag = 0;
};
static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFO) == 8);

struct FILE_ID_128 {
  uint8_t Identifier[16] = {};
};

struct FILE_ID_INFO {
  uint64_t VolumeSerialNumber = 0;
  FILE_ID_128 FileId;
};
static_assert(sizeof(FILE_ID_INFO) == 24);

// The directory records of FileIdBothDirectoryInfo and
// FileIdExtdDirectoryInfo: one per name, each starting on an 8-byte
// boundary, NextEntryOffset the distance to the next (0 on the last one of
// a batch); the name (FileNameLength bytes, not terminated) follows the
// fixed part. The older record carries a reparse point's tag in EaSize.
struct FILE_ID_BOTH_DIR_INFO {
  DWORD NextEntryOffset = 0;
  DWORD FileIndex = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  int64_t EndOfFile = 0;
  int64_t AllocationSize = 0;
  DWORD FileAttributes = 0;
  DWORD FileNameLength = 0;
  DWORD EaSize = 0;
  int8_t ShortNameLength = 0;
  char16_t ShortName[12] = {};
  int64_t FileId = 0;
  char16_t FileName[1] = {};
};
static_assert(sizeof(FILE_ID_BOTH_DIR_INFO) == 112);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileId) == 96);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFO, FileName) == 104);

struct FILE_ID_EXTD_DIR_INFO {
  DWORD NextEntryOffset = 0;
  DWORD FileIndex = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  int64_t EndOfFile = 0;
  int64_t AllocationSize = 0;
  DWORD FileAttributes = 0;
  DWORD FileNameLength = 0;
  DWORD EaSize = 0;
  DWORD ReparsePointTag = 0;
  FILE_ID_128 FileId;
  char16_t FileName[1] = {};
};
static_assert(sizeof(FILE_ID_EXTD_DIR_INFO) == 96);
static_assert(offsetof(FILE_ID_EXTD_DIR_INFO, FileId) == 72);
static_assert(offsetof(FILE_ID_EXTD_DIR_INFO, FileName) == 88);

// FileCaseSensitiveInfo: bit 0 of Flags tells a directory whose names are
// told apart by case.
inline constexpr DWORD FILE_CS_FLAG_CASE_SENSITIVE_DIR = 0x1;
struct FILE_CASE_SENSITIVE_INFO {
  DWORD Flags = 0;
};

// The reparse data FSCTL_GET_REPARSE_POINT answers: an 8-byte header (tag,
// length of what follows, reserved), then the tag's own data. Symbolic
// links and mount points carry two names in their path buffer, each given
// by its byte offset into the buffer and its byte length.
inline constexpr DWORD MAXIMUM_REPARSE_DATA_BUFFER_SIZE = 16384;
inline constexpr DWORD SYMLINK_FLAG_RELATIVE = 1;
struct REPARSE_DATA_HEADER {
  DWORD ReparseTag = 0;
  uint16_t ReparseDataLength = 0;
  uint16_t Reserved = 0;
};
static_assert(sizeof(REPARSE_DATA_HEADER) == 8);
// The names' offsets and lengths; symbolic links add a flags word, so their
// path buffer starts at byte 20 of the whole record, a mount point's at 16.
struct REPARSE_NAMES {
  uint16_t SubstituteNameOffset = 0;
  uint16_t SubstituteNameLength = 0;
  uint16_t PrintNameOffset = 0;
  uint16_t PrintNameLength = 0;
};
static_assert(sizeof(REPARSE_NAMES) == 8);

// GetFileInformationByHandle's record: the volume serial number and the
// file index identify the file (st_dev and st_ino).
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber = 0;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
  DWORD nNumberOfLinks = 0;
  DWORD nFileIndexHigh = 0;
  DWORD nFileIndexLow = 0;
};

enum GET_FILEEX_INFO_LEVELS : uint32_t { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes = 0;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh = 0;
  DWORD nFileSizeLow = 0;
};

// Opens or creates a file or directory, as NtCreateFile: `object_name` is
// the counted name (NT or drive form), matched case-sensitively on Linux
// file systems. Generic rights are mapped to file rights. Results:
// STATUS_SUCCESS with *handle set (and *information, when given, one of
// FILE_OPENED/FILE_CREATED/FILE_OVERWRITTEN); STATUS_OBJECT_NAME_INVALID
// (empty name, wildcard characters, a malformed stream name),
// STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND (missing
// parent, unknown drive, UNC path), STATUS_OBJECT_NAME_COLLISION
// (FILE_CREATE of an existing name, a symbolic link included),
// STATUS_ACCESS_DENIED (also a read-only file opened for writing or
// overwritten, and an object whose security refuses the rights while the
// access check of winemu/security/process_trust.h is on; an open with
// FILE_OPEN_FOR_BACKUP_INTENT by an administrator, who holds the backup and
// restore privileges, passes that check), STATUS_CANNOT_DELETE
// (0xC0000121: delete-on-close of a read-only file), STATUS_SHARING_VIOLATION,
// STATUS_FILE_IS_A_DIRECTORY (FILE_NON_DIRECTORY_FILE on a directory),
// STATUS_NOT_A_DIRECTORY (FILE_DIRECTORY_FILE on a file),
// STATUS_INVALID_PARAMETER (bad disposition or option combination) and
// others for the remaining Linux failures. On failure *handle is not set.
// An open for writing of a file on which another handle holds an
// opportunistic lock breaks that lock and waits until its holder has let it
// go (the holder's process does so as soon as it sees the break); with
// FILE_COMPLETE_IF_OPLOCKED it does not wait and answers
// STATUS_OPLOCK_BREAK_IN_PROGRESS instead, without a handle (Windows would
// hand one out with that status). New files get the attribute bits asked
// for (with archive). Does not change the last error.
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK desired_access, WStringView object_name,
                      uint32_t* information, DWORD file_attributes, DWORD share_access,
                      DWORD create_disposition, DWORD create_options);
// As NtCreateFile with the security descriptor of its object attributes
// (may be null): an object the call creates is given that descriptor as its
// own, with the Linux permission bits it implies, before the handle is
// handed out; an existing object that is opened keeps its own. When the
// descriptor cannot be stored the new object is removed and the call fails
// (STATUS_ACCESS_DENIED, or STATUS_UNSUCCESSFUL for another reason).
NTSTATUS NtCreateFile(HANDLE* handle, ACCESS_MASK desired_access, WStringView object_name,
                      void* security_descriptor, uint32_t* information, DWORD file_attributes,
                      DWORD share_access, DWORD create_disposition, DWORD create_options);

// As NtOpenFile: opens an existing object. With a root directory handle and
// an empty name, the object of that handle is opened once more (a second
// description of the same file, with its own rights, share mode and
// position); with a root handle of a directory and a name, the name is
// taken relative to it; without a root, as NtCreateFile with FILE_OPEN.
// STATUS_INVALID_HANDLE for a root that is not open.
NTSTATUS NtOpenFile(HANDLE* handle, ACCESS_MASK desired_access, HANDLE root_directory,
                    WStringView object_name, DWORD share_access, DWORD open_options);

// One name relative to an open directory, with no link followed: `name` is
// a single component (no separator, not "." or ".."), looked up inside the
// directory that `root_directory` really opened (openat2 with
// RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS), so a
// symbolic link at the name is never opened or followed
// (STATUS_REPARSE_POINT_NOT_RESOLVED) and a directory renamed meanwhile is
// still the one walked. Dispositions FILE_OPEN, FILE_CREATE, FILE_OPEN_IF
// and FILE_SUPERSEDE (which empties a file it opens); new objects get the
// attribute bits asked for. The other results are NtCreateFile's
// (STATUS_INVALID_HANDLE for a root that is not an open directory,
// STATUS_OBJECT_NAME_INVALID for a bad component).
NTSTATUS NtCreateFileAt(HANDLE* handle, ACCESS_MASK desired_access, HANDLE root_directory,
                        WStringView name, uint32_t* information, DWORD file_attributes,
                        DWORD share_access, DWORD create_disposition, DWORD create_options);
// Deletes the file or empty directory of an open handle: the name the
// handle's object has now is removed only while that name still leads to
// the same object (its device and inode), so nothing put in its place is
// touched. False with the last error (ERROR_FILE_NOT_FOUND when the name
// leads elsewhere or nowhere, ERROR_DIR_NOT_EMPTY, ...).
bool DeleteFileByHandle(HANDLE file);

// As CreateFileW: INVALID_HANDLE_VALUE and the last error on failure
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_FILE_EXISTS for
// CREATE_NEW, ERROR_ACCESS_DENIED also for a directory opened without
// FILE_FLAG_BACKUP_SEMANTICS, ERROR_SHARING_VIOLATION, ...). On success the
// last error is ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found
// the file, else 0. The security attributes and template are not used.
HANDLE CreateFileW(const char16_t* path, DWORD desired_access, DWORD share_mode,
                   const void* security_attributes, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file);

// The value by which the kernel names an open file of this process: the
// descriptor of the handle's open description (what a driver command that
// carries "a handle of the caller" resolves). 0 when `file` is no file
// handle.
uint64_t KernelFileHandle(HANDLE file);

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
// Writes the file's data and metadata through to the disk (fsync), so a
// file renamed into place after it survives a power cut whole.
// ERROR_ACCESS_DENIED without write access.
bool FlushFileBuffers(HANDLE file);
// Cuts (or extends with zeros) the file at its current position.
// ERROR_ACCESS_DENIED without write access, ERROR_INVALID_FUNCTION for a
// directory.
bool SetEndOfFile(HANDLE file);
// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for character
// devices, FILE_TYPE_PIPE for pipes and sockets; FILE_TYPE_UNKNOWN with
// ERROR_INVALID_HANDLE for a bad handle (the last error is 0 otherwise).
DWORD GetFileType(HANDLE file);
// The attributes of a path without following a final symbolic link (which
// reads FILE_ATTRIBUTE_REPARSE_POINT); INVALID_FILE_ATTRIBUTES with the
// last error (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND when a directory
// on the way is missing, ERROR_INVALID_NAME) when the path cannot be read.
DWORD GetFileAttributesW(const char16_t* path);
// The attributes, times and size of a path (not following a final link);
// the errors of GetFileAttributesW.
bool GetFileAttributesExW(const char16_t* path, GET_FILEEX_INFO_LEVELS level, void* info);
// The last-write time of a path as GetFileAttributesExW gives it and
// whether the path is a symbolic link (not followed), from one status query
// that reads no attributes: for callers that only ask whether a file has
// changed. The errors of GetFileAttributesW.
bool GetLastWriteTimeNoFollowW(const char16_t* path, FILETIME* write_time, bool* is_link);
// Sets the attribute bits that Windows lets callers set (read-only, hidden,
// system, archive, temporary, offline, not-content-indexed, pinned,
// unpinned; FILE_ATTRIBUTE_NORMAL clears them). Clearing read-only of a
// file whose Linux mode has no write bits gives the owner write permission.
// ERROR_NOT_SUPPORTED for a symbolic link (Linux keeps no attributes on
// links).
bool SetFileAttributesW(const char16_t* path, DWORD attributes);
// For tests: sets any attribute bits (the structural ones, directory,
// device and reparse point, excepted) and a reparse tag (0 for none) of a
// file or directory, replacing what it had: the way a test makes a file
// look offline, cloud-only, deduplicated or WOF-compressed.
bool SetTestFileAttributes(const char16_t* path, DWORD attributes, DWORD reparse_tag);
// For tests: makes a file or directory a reparse point of `tag` whose
// reparse data (what follows the 8-byte header) is `data`, keeping its other
// attribute bits: the way a test builds a junction, a WSL link or an
// app-execution link. At most MAXIMUM_REPARSE_DATA_BUFFER_SIZE - 8 bytes.
bool SetTestReparseData(const char16_t* path, DWORD tag, const void* data, DWORD size);
// FileBasicInfo into a FILE_BASIC_INFO, FileStandardInfo into a
// FILE_STANDARD_INFO, FileAttributeTagInfo into a FILE_ATTRIBUTE_TAG_INFO
// (the tag 0 unless the object is a reparse point), FileIdInfo into a
// FILE_ID_INFO (st_dev and st_ino, the identifier's upper 8 bytes zero),
// FileNameInfo into a FILE_NAME_INFO followed by room for the name: when
// the name does not fit, as much of it as does with its full length and
// ERROR_MORE_DATA; FileCaseSensitiveInfo into a FILE_CASE_SENSITIVE_INFO
// (every Linux directory tells names apart by case: the flag is set for
// directories, clear for anything else). The directory classes read the
// names of a directory opened with FILE_LIST_DIRECTORY, as many records as
// fit per call, in NTFS order ("." and ".." first, not at a volume's root;
// then by upper-case UTF-16 code units; the stream directory never): the
// restart classes take a fresh listing and start at its beginning, the
// others go on where the last call stopped (a first call without a restart
// starts a listing), ERROR_NO_MORE_FILES after the last record. Each
// record describes the entry itself, a symbolic link not followed; its
// file id is the inode. ERROR_ACCESS_DENIED without FILE_LIST_DIRECTORY,
// ERROR_INVALID_PARAMETER on anything but a directory, ERROR_MORE_DATA
// when not even the next record fits. ERROR_BAD_LENGTH for a buffer
// smaller than the fixed record, ERROR_INVALID_PARAMETER for another class. Each class can be made
// to fail by a test with the fault "GetFileInformationByHandleEx" and the
// class's name as subject ("FileIdInfo"), as a file system without the
// class would answer (winemu/base/api_faults.h).
bool GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, void* info,
                                  DWORD info_size);
// GetFileInformationByName classes and records.
enum FILE_INFO_BY_NAME_CLASS : uint32_t {
  FileStatBasicByNameInfo = 3,
};

struct FILE_STAT_BASIC_INFORMATION {
  int64_t FileId = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  int64_t ChangeTime = 0;
  int64_t AllocationSize = 0;
  int64_t EndOfFile = 0;
  DWORD FileAttributes = 0;
  DWORD ReparseTag = 0;
  DWORD NumberOfLinks = 0;
  DWORD DeviceType = 0;
  DWORD DeviceCharacteristics = 0;
  DWORD Reserved = 0;
  uint64_t VolumeSerialNumber = 0;
  FILE_ID_128 FileId128;
};
static_assert(sizeof(FILE_STAT_BASIC_INFORMATION) == 104);

// What a handle of the path, opened as CreateFileW opens it by default (a
// final symbolic link followed, a directory too), would give through
// FileIdInfo, FileBasicInfo and FileStandardInfo, from one status query of
// the path and no open: the identity (FileId and FileId128 the inode,
// VolumeSerialNumber as FileIdInfo's), the times, attributes and reparse
// tag, sizes and links; DeviceType FILE_DEVICE_DISK (7). For callers that only
// look at whether a file is still the one they knew. The errors of
// GetFileAttributesW; ERROR_INVALID_PARAMETER for another class or no
// record, ERROR_BAD_LENGTH for a record too small.
bool GetFileInformationByName(const char16_t* path, FILE_INFO_BY_NAME_CLASS info_class, void* info,
                              DWORD info_size);
// Attributes, times, size, link count and the identity of the file: the
// volume serial number is the low 32 bits of st_dev, the index st_ino.
// The fault "GetFileInformationByHandle" (any subject) makes it fail.
bool GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);

// As GetFinalPathNameByHandleW with flags 0 (normalised, DOS volume name):
// "\\?\C:\dir\file" from the description's path (/proc/self/fd), a
// stream as "...\file:stream". With a buffer of `chars` characters that
// holds the path and its terminator, the path's length without the
// terminator; otherwise the size needed with the terminator (and nothing
// written). 0 with the last error for a bad handle (ERROR_INVALID_HANDLE), a
// path on no volume (ERROR_PATH_NOT_FOUND) or flags other than 0
// (ERROR_INVALID_PARAMETER).
DWORD GetFinalPathNameByHandleW(HANDLE file, char16_t* path, DWORD chars, DWORD flags);

// As GetVolumeInformationByHandleW; every output is optional. Every volume
// calls itself "NTFS", with the flags case-sensitive search, case-preserved
// names, Unicode on disk, persistent ACLs, compression, reparse points,
// named streams and hard links, and FILE_READ_ONLY_VOLUME when the Linux
// file system is mounted read-only; the serial number is the low 32 bits
// of st_dev, the maximum component length 255. A buffer too small for a
// name gives ERROR_BAD_LENGTH.
bool GetVolumeInformationByHandleW(HANDLE file, char16_t* volume_name, DWORD volume_name_chars,
                                   DWORD* serial_number, DWORD* max_component_length,
                                   DWORD* file_system_flags, char16_t* file_system_name,
                                   DWORD file_system_name_chars);

// As DeviceIoControl for the file-system controls the system sends:
// - FSCTL_REQUEST_OPLOCK on a handle opened without FILE_SYNCHRONOUS_IO_*,
//   with an OVERLAPPED whose hEvent is an event (winemu/base/event.h), a
//   REQUEST_OPLOCK_INPUT_BUFFER (version 1, length 12, a level of read,
//   read-handle, read-write or read-write-handle, the request flag) and an
//   output of at least 24 bytes. The lock is a Linux read lease: granted,
//   the call fails with ERROR_IO_PENDING and the request stays pending
//   until another open for writing breaks the lease (or the handle is
//   closed, which ends the request without completing it). At the break
//   the lease is let go at once, so the other open goes on, and the request
//   completes: OVERLAPPED.Internal becomes STATUS_SUCCESS, the output
//   buffer tells the new level (none) and the event is set; the breaking
//   open is never blocked. A file that is open for writing elsewhere gives
//   ERROR_OPLOCK_NOT_GRANTED. Objects that cannot carry a lease
//   (directories, files this process may not lease) hold a request that
//   never breaks. Breaks arrive as the real-time signal
//   kOplockBreakSignal, whose handler the call installs once per process;
//   a thread of the Windows layer completes the requests.
// - FSCTL_SET_COMPRESSION (a 16-bit COMPRESSION_FORMAT_* input) on a handle
//   with read and write data access: turns FILE_ATTRIBUTE_COMPRESSED on or
//   off (an emulated attribute). FSCTL_GET_COMPRESSION answers the format.
// - FSCTL_SET_SPARSE (no input, or one byte: 0 clears) on a handle with
//   write data or write attributes access: turns FILE_ATTRIBUTE_SPARSE_FILE
//   on or off (an emulated attribute; a Linux file leaves the ranges never
//   written unallocated by itself).
// - FSCTL_GET_REPARSE_POINT: the reparse data of the object (opened with
//   FILE_OPEN_REPARSE_POINT to read a link itself): a symbolic link gives
//   IO_REPARSE_TAG_SYMLINK with the substitute name "\??\C:\target" and
//   the print name "C:\target" (a relative Linux target: both the target
//   with '\' separators and SYMLINK_FLAG_RELATIVE); the root of a Linux
//   mount gives IO_REPARSE_TAG_MOUNT_POINT with the substitute name
//   "\??\Volume{...}\" and an empty print name; a tag set by a test
//   gives the data the test stored with SetTestReparseData (none: the
//   header alone). ERROR_NOT_A_REPARSE_POINT for any other object,
//   ERROR_INSUFFICIENT_BUFFER for an output smaller than the header,
//   ERROR_MORE_DATA (the header and what fits written) for one smaller
//   than the data.
// - FSCTL_GET_NTFS_VOLUME_DATA and FSCTL_GET_NTFS_FILE_RECORD on a handle
//   of any object of a volume that has a raw image: answered from the
//   image (winemu/files/volumes/ntfs_volume.h), at once; with an OVERLAPPED its
//   Internal becomes STATUS_SUCCESS, InternalHigh the byte count, and its
//   event is set. ERROR_INVALID_FUNCTION on every other volume.
// Other codes give ERROR_INVALID_FUNCTION.
bool DeviceIoControl(HANDLE device, DWORD control_code, void* in_buffer, DWORD in_size,
                     void* out_buffer, DWORD out_size, DWORD* bytes_returned,
                     OVERLAPPED* overlapped);
// As GetOverlappedResult: the byte count of a request that completed
// (with `wait`, after waiting for the OVERLAPPED's event while it is
// pending; without, ERROR_IO_INCOMPLETE then). A request that completed
// with a failure gives false with its status as the last error.
bool GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytes, bool wait);
// SIGRTMIN + 5: the signal of lease breaks.
int OplockBreakSignal();
// Completes now the requests whose lease is gone, as the layer's thread does
// when the break signal reaches it: a caller that broke a lease itself (a
// test's write between two reads) sees the break at once.
void DeliverOplockBreaks();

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

// As DeleteFileW: removes a file or a symbolic link (the link itself) with
// its streams. ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED
// for a directory or a read-only file, ERROR_SHARING_VIOLATION when another
// handle has the file open without sharing deletion.
bool DeleteFileW(const char16_t* path);
// As CopyFileW: the contents, the attribute bits and the streams of a file;
// the source is opened for reading sharing reading, the target is created
// (or, unless fail_if_exists, replaced). ERROR_FILE_EXISTS for an existing
// target with fail_if_exists, ERROR_ACCESS_DENIED for a read-only or
// directory target, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND.
bool CopyFileW(const char16_t* from, const char16_t* to, bool fail_if_exists);
// As MoveFileExW: renames a file, link or directory with its streams.
// ERROR_ALREADY_EXISTS for an existing target without
// MOVEFILE_REPLACE_EXISTING (a directory target is never replaced,
// ERROR_ACCESS_DENIED; nor a read-only file); a move to another Linux file
// system copies and deletes a file when MOVEFILE_COPY_ALLOWED is given
// (ERROR_NOT_SAME_DEVICE otherwise); ERROR_SHARING_VIOLATION when the
// source is open without sharing deletion. MOVEFILE_DELAY_UNTIL_REBOOT is
// refused with ERROR_NOT_SUPPORTED.
bool MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);
// As CreateDirectoryW (the security attributes are not used):
// ERROR_ALREADY_EXISTS when the name exists, ERROR_PATH_NOT_FOUND when the
// parent does not.
bool CreateDirectoryW(const char16_t* path, const void* security_attributes);
// As RemoveDirectoryW: an empty directory (a link to one: the link);
// ERROR_DIR_NOT_EMPTY, ERROR_DIRECTORY for a file.
bool RemoveDirectoryW(const char16_t* path);

// As GetLongPathNameW: Linux names have no short forms, so the long name
// of an existing path is the path as given. The length without the
// terminator when the buffer holds it, else the size needed; 0 with
// ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing path.
DWORD GetLongPathNameW(const char16_t* short_path, char16_t* long_path, DWORD chars);
// As GetTempPathW (and GetTempPath2W): %TMP%, else %TEMP%, else
// %USERPROFILE%, else %SystemRoot%, with a trailing '\'; the length or the
// size needed, as GetLongPathNameW.
DWORD GetTempPathW(DWORD chars, char16_t* path);

// For tests: files on the drive behave as on a read-only volume: opens
// that would write, delete or create give STATUS_MEDIA_WRITE_PROTECTED
// (ERROR_WRITE_PROTECT), an open that requires an opportunistic lock gives
// STATUS_INVALID_PARAMETER (as NTFS answers on a read-only volume), and
// GetVolumeInformationByHandleW reports FILE_READ_ONLY_VOLUME. A Linux file
// system mounted read-only is such a volume too, for the last two rules.
void SetReadOnlyVolumeForTesting(char drive_letter, bool read_only);

// NTSTATUS values this facility returns that the shared table lacks.
inline constexpr NTSTATUS STATUS_CANNOT_DELETE = static_cast<NTSTATUS>(0xC0000121);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED = static_cast<NTSTATUS>(0xC00000A2);
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;

}  // namespace winemu
