// The inside of the Windows layer's file facility, shared by its units
// (file_api.cc: opens and I/O; file_names.cc: names, alternate streams and
// attributes; file_oplock.cc: opportunistic locks and file-system
// controls; file_ops.cc: delete, copy, move, directories; find_files.cc;
// file_mapping.cc; file_reparse.cc: reparse data; wide_filesystem.cc).
// Nothing outside winemu/ includes it.
//
// Alternate data streams: "dir\name:stream" is the Linux file
// "dir/.tarnvik-streams/name:stream", beside the file that carries it; the
// directory ".tarnvik-streams" is never listed, and deleting, moving or
// copying a file takes its streams along. "name::$DATA" is the file itself.
//
// Emulated attributes: the attribute bits that Linux files lack (hidden,
// system, archive, read-only, temporary, offline, compressed, the cloud
// recall bits ...) and a reparse tag live in the extended attribute
// "user.tarnvik.attributes": 4 bytes of attribute bits, then 4 bytes of
// reparse tag, little-endian. A file without it has the default bits
// (archive for files). Symbolic links are reparse points of their own
// (IO_REPARSE_TAG_SYMLINK), mount points (the root of a mount below a
// volume's root) are IO_REPARSE_TAG_MOUNT_POINT.
// Thread-safety: as the calls that use it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

namespace winemu::file_internal {

inline constexpr char kStreamDirName[] = ".tarnvik-streams";
inline constexpr char kAttributesXattr[] = "user.tarnvik.attributes";

// The rights that share modes govern, as on Windows.
inline constexpr ACCESS_MASK kReadClass = FILE_READ_DATA | FILE_EXECUTE;
inline constexpr ACCESS_MASK kWriteClass = FILE_WRITE_DATA | FILE_APPEND_DATA;
inline constexpr ACCESS_MASK kDeleteClass = DELETE;

// The names of a directory being read through its handle (find_files.cc).
struct DirectoryListing;

struct LockRange {
  uint64_t offset;     // as the caller gave it
  uint64_t length;     // as the caller gave it
  uint64_t os_length;  // the part below the share bytes that Linux holds
  bool exclusive;
  int fd;  // the description that holds it
};

class FileObject : public HandleObject {
 public:
  ~FileObject() override;
  // Ends a pending opportunistic-lock request of this handle.
  void OnHandleClosed() override;

  int fd = -1;
  bool readable = false;
  bool writable = false;
  bool directory = false;
  bool regular = false;
  bool reparse_point = false;  // the open is a symbolic link itself
  bool leased = false;         // fd's description was given a read lease
  bool delete_on_close = false;
  bool asynchronous = false;  // opened without FILE_SYNCHRONOUS_IO_*
  ACCESS_MASK access = 0;
  std::string linux_path;

  std::mutex mutex;  // guards the members below
  // The folder the object was opened in by name (NtCreateFileAt) or last
  // renamed into, and its name there; -1 when unknown. Kept for handles
  // with DELETE access: their renames and deletes work relative to it.
  int parent_fd = -1;
  std::string name_in_parent;
  // A second, writable description for exclusive locks taken through a
  // handle whose own description cannot hold them.
  int lock_fd = -1;
  std::vector<LockRange> locks;
  // The listing the directory classes of GetFileInformationByHandleEx read.
  std::shared_ptr<DirectoryListing> listing;
};

// The file object of a handle; null with ERROR_INVALID_HANDLE.
std::shared_ptr<FileObject> FileOf(HANDLE handle);

// ---- Names ------------------------------------------------------------------

// A Windows name on Linux.
struct LinuxName {
  std::string path;        // the file, directory or stream file
  bool is_stream = false;  // names an alternate stream of main_path
  std::string main_path;   // the file that carries the stream
};

// STATUS_SUCCESS; STATUS_OBJECT_NAME_INVALID (empty, wildcards or a colon
// that names no stream); STATUS_OBJECT_PATH_NOT_FOUND (no volume, relative).
NTSTATUS ResolveName(WStringView name, LinuxName* out);
// The Windows name of a Linux path, streams as "name:stream".
bool LinuxToWindowsName(const std::string& linux_path, WString* name);
// The Windows name ("C:\dir\file") of what an open object is now: its
// description's current path, a removed file's last one.
bool FinalWindowsNameOf(const FileObject& f, WString* name);
// ".../dir/.tarnvik-streams" for ".../dir/name", and the prefix
// ".../dir/.tarnvik-streams/name:" of its streams.
std::string StreamDirOf(const std::string& main_path);
std::string StreamPrefixOf(const std::string& main_path);
// The stream files of a file (full Linux paths).
std::vector<std::string> StreamsOf(const std::string& main_path);
void RemoveStreamsOf(const std::string& main_path);
// Renames or copies every stream of `from` to `to`; false with errno set.
bool MoveStreams(const std::string& from, const std::string& to);
bool CopyStreams(const std::string& from, const std::string& to);
// Renames every stream of the file `from_name` of the open directory
// `from_dir` to the file `to_name` of `to_dir`, relative to those
// descriptors; false with errno set.
bool MoveStreamsAt(int from_dir, const std::string& from_name, int to_dir,
                   const std::string& to_name);
bool IsStreamDirName(std::string_view name);
// Opens the directory `linux_dir` (O_PATH) with no link followed below the
// root of the volume it lies on (the volume table's own setting, reached as
// configured), so a folder a user swapped for a link on the way is refused
// (ELOOP) instead of followed. -1 with errno.
int OpenDirectoryWithoutLinks(const std::string& linux_dir);
// The folder that holds the open object now (a new descriptor the caller
// closes) and its name there (`path`, when given, gets its full Linux
// path): the folder it was opened in or last moved to while that name is
// still the object's, else its current folder opened with no link
// followed, checked to hold the object under the name. -1 with errno
// (ENOENT when no name of it can be found that way).
int HoldingFolderOf(FileObject& f, std::string* name, std::string* path = nullptr);
// Makes `folder` (copied) and `name` where the object lies from now on.
void RememberHoldingFolder(FileObject& f, int folder, const std::string& name);
// Copies a Linux file's bytes (O_CREAT | extra_flags on the target); false
// with errno set.
bool CopyLinuxFile(const std::string& from, const std::string& to, int extra_flags);
// The same by names inside open folders, no link followed on either side.
bool CopyLinuxFileAt(int from_dir, const std::string& from_name, int to_dir,
                     const std::string& to_name, int extra_flags);
// Removes the streams of the file `name` of the open folder `dir`.
void RemoveStreamsAt(int dir, const std::string& name);

std::string ParentOf(const std::string& path);
std::string BaseNameOf(const std::string& path);
// The status of a name that does not exist: the path is missing when its
// parent is not a directory.
NTSTATUS MissingStatus(const std::string& path);

// Whether the Linux path lies on a volume that a test marked read-only
// (SetReadOnlyVolumeForTesting), or on a Linux file system mounted
// read-only; *marked tells which.
// Without probe_file_system only a marked volume or shadow copy counts, and
// the file system's own read-only flag is not looked at.
bool IsOnReadOnlyVolume(const std::string& linux_path, bool* marked, bool probe_file_system = true);

// ---- Attributes ---------------------------------------------------------------

struct EmulatedAttributes {
  bool present = false;
  DWORD bits = 0;
  DWORD reparse_tag = 0;
};
// Reads the attribute record of a path (a final link followed only when
// `follow`) or of an open description; absent when there is none.
EmulatedAttributes ReadEmulatedAttributes(const std::string& path, bool follow = false);
EmulatedAttributes ReadEmulatedAttributesOf(int fd);
// Writes it (removes it when `bits` and `reparse_tag` are both 0 and
// `keep_empty` is false); false with errno set.
bool WriteEmulatedAttributes(const std::string& path, const EmulatedAttributes& attributes);
// The same for an open description (an O_PATH one through its own magic
// link, which names the open object and nothing resolved again).
bool WriteEmulatedAttributesOf(int fd, const EmulatedAttributes& attributes);
// SetFileAttributesW on the object a handle holds: the record and the mode
// change through its descriptor, never through a name looked up again.
bool SetAttributesOfHandle(const FileObject& f, DWORD attributes);
// The Windows attributes of an object from its lstat (or fstat) record:
// `link_itself` when the object is a symbolic link opened or listed itself.
// The reparse tag (0 for none) goes to *tag when given.
DWORD AttributesOf(const std::string& path, const struct stat& st, bool link_itself,
                   DWORD* tag = nullptr);
// The attributes of what `path` names once a final link is followed (`st`
// its stat), as a handle opened through the link reads them.
DWORD AttributesOfTarget(const std::string& path, const struct stat& st, DWORD* tag = nullptr);
// The attributes of an open object.
DWORD AttributesOfHandle(const FileObject& f, const struct stat& st, DWORD* tag = nullptr);
// True when the file carries FILE_ATTRIBUTE_READONLY (emulated, or a Linux
// mode without write bits); directories never do.
bool IsReadOnly(const std::string& path, const struct stat& st);

// ---- Shared helpers -----------------------------------------------------------

// Whether a descriptor was opened with O_PATH (it names an object, and
// neither reads nor writes its attributes through f-calls).
bool IsPathDescriptor(int fd);

NTSTATUS NtStatusFromErrno(int err);
int64_t FileTimeOf(const struct timespec& ts);
int RetryOpen(const char* path, int flags, mode_t mode = 0);
inline bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}
inline bool FailErrno(int err) {
  SetLastErrorFromErrno(err);
  return false;
}

// ---- Directory listing by handle ----------------------------------------------

// The directory classes of GetFileInformationByHandleEx on an open object
// (FileIdBothDirectory(Restart)Info, FileIdExtdDirectory(Restart)Info).
bool QueryDirectoryByHandle(FileObject& f, FILE_INFO_BY_HANDLE_CLASS info_class, void* info,
                            DWORD info_size);

// ---- Opportunistic locks --------------------------------------------------------

// Forgets every pending request of the object (its handle was closed).
void CancelOplockRequests(FileObject* f);
// An open that requires an oplock takes its read lease before its share
// check, so that its share marks are never held without a lease that a
// conflicting open breaks. False when the file is open for writing
// elsewhere (no lease; the oplock request that follows is refused); true,
// without a lease, for an object that cannot carry one.
bool LeaseForOpen(FileObject& f);
// Gives up the read lease the object's description holds, if any, and
// stops the break handler from taking the number for a leased one. Called
// before the description is closed: a child forked meanwhile by another
// thread keeps the description, and with it a lease whose break would hold
// up the next open for writing until the system revokes it.
void ReleaseLease(FileObject& f);
// Drops the share marks of the description (see TakeShareAccess). Safe in
// a signal handler: a broken lease gives up its open's share marks with it,
// as a broken oplock's handle gives way to the open that broke it.
void ReleaseShareMarks(int fd);

// ---- Reparse points -------------------------------------------------------------

// The extended attribute that keeps the reparse data a test stored
// (SetTestReparseData).
inline constexpr char kReparseDataXattr[] = "user.tarnvik.reparse";
// FSCTL_GET_REPARSE_POINT on an open object (see DeviceIoControl).
bool GetReparsePoint(const FileObject& f, void* out_buffer, DWORD out_size, DWORD* bytes_returned);

}  // namespace winemu::file_internal
