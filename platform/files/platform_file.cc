/*
 * Opens files for the service by a kind, which picks a table row of access, sharing and create
 * options. A path is first turned into its NT form, then opened without following a link at its
 * end, checked for being a link, and, for the kinds that ask for it, guarded by an oplock held on
 * a second handle. The caller's file object is replaced only after those first checks pass, and
 * failures beyond that point leave it closed. Scans can also go through the folder walk, which
 * refuses links along the whole way. Two path tests answer without opening through the NT calls:
 * whether a name is surely absent, and whether a path leads to a pipe, mailslot or global name.
 */
#include "platform/files/platform_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/path_join.h"
#include "platform/files/folder_walk.h"
#include "winemu/base/event.h"
#include "winemu/files/file_api.h"
#include "winemu/files/paths/wide_filesystem.h"
#include "winemu/files/volumes/volumes.h"

namespace PlatformFile {
namespace {

using winemu::DWORD;
using winemu::HANDLE;
using winemu::NTSTATUS;

// Create options.
constexpr DWORD kOpenReparsePoint = winemu::FILE_OPEN_REPARSE_POINT;
// Used only by the rows that take an oplock. It is removed again for the second handle and for a
// read-only volume.
constexpr DWORD kRequiringOplock = winemu::FILE_OPEN_REQUIRING_OPLOCK;
// Lets the open succeed on directories too, unless the row also asks for a non-directory.
constexpr DWORD kBackupIntent = winemu::FILE_OPEN_FOR_BACKUP_INTENT;
constexpr DWORD kCompleteIfOplocked = winemu::FILE_COMPLETE_IF_OPLOCKED;
constexpr DWORD kNonDirectory = winemu::FILE_NON_DIRECTORY_FILE;
// The two rows that take an oplock leave this out: their lock request has to stay pending, and on
// a synchronous handle the call would wait instead of returning.
constexpr DWORD kSynchronous = winemu::FILE_SYNCHRONOUS_IO_NONALERT;

// What one kind of access means for the system call. OpenWithDisposition picks the row by the
// kind's number, so the order of the table must follow the enumeration.
struct KindRow {
  winemu::ACCESS_MASK access;
  DWORD attributes;
  // Applies only when the caller passes DefaultShareMode; any other value replaces it whole.
  DWORD default_share;
  // The caller's own share mode must then include both read and delete, or the open is refused
  // before the system is asked.
  bool requires_read_delete_sharing;
  DWORD create_options;
  // Whether the open must also gain a read and handle caching oplock before it counts as done.
  bool read_handle_oplock;
};

// One row per FileAccessKind (kind 9 is handled as kind 8).
constexpr KindRow kKinds[] = {
    /* Attributes */ {0x100080, 0x80, 7, false,
                      kOpenReparsePoint | kRequiringOplock | kBackupIntent, true},
    /* Read */
    {0x120089, 0x80, 5, true, kOpenReparsePoint | kRequiringOplock | kBackupIntent | kNonDirectory,
     true},
    /* Write */
    {0x120196, 0x80, 0, false, kOpenReparsePoint | kBackupIntent | kNonDirectory | kSynchronous,
     false},
    /* ReadWrite */
    {0x12019F, 0x80, 0, false, kOpenReparsePoint | kBackupIntent | kNonDirectory | kSynchronous,
     false},
    /* ReadWriteDelete */
    {0x13019F, 0x80, 0, false, kOpenReparsePoint | kBackupIntent | kNonDirectory | kSynchronous,
     false},
    /* WriteTemporary */
    {0x120196, 0x180, 0, false,
     kOpenReparsePoint | kBackupIntent | kCompleteIfOplocked | kNonDirectory | kSynchronous, false},
    /* ReadWriteSecurity */
    {0xC11F0080, 0x80, 0, false, kOpenReparsePoint | kBackupIntent | kSynchronous, false},
    /* ReadNoOplock */
    {0x120089, 0x80, 7, true, kOpenReparsePoint | kBackupIntent | kNonDirectory | kSynchronous,
     false},
    /* ReadDiskFile */
    {0x120089, 0x80, 7, true,
     kOpenReparsePoint | kBackupIntent | kCompleteIfOplocked | kNonDirectory | kSynchronous, false},
};

// Kept in lower case and starting at the colon, so it matches on any drive once the path is
// lowered.
constexpr char16_t kTrackingLogTail[] = u":\\system volume information\\tracking.log";

// Changes ASCII letters only and keeps the length, so positions found in a lowered copy also hold
// in the original text.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

WString LowerCopy(WStringView text) {
  WString out(text);
  for (auto& c : out) c = Lower(c);
  return out;
}

bool StartsWith(WStringView text, WStringView prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool IsTrackingLog(const WString& path) {
  const WStringView tail(kTrackingLogTail);
  // The size test comes first because substr(1) on an empty path would throw. Exactly one
  // character, the drive letter, may stand before the tail.
  return path.size() >= tail.size() && path.size() - 1 == tail.size() &&
         LowerCopy(WStringView(path).substr(1)) == tail;
}

// Turns the system's status into the service's own. A file waiting for deletion counts as already
// gone, and a status without a case becomes kStatusExternalFailure.
NimboStatus StatusOfOpen(NTSTATUS status) {
  switch (status) {
    case winemu::STATUS_SUCCESS:
      return kStatusSuccess;
    case winemu::STATUS_OBJECT_NAME_INVALID:
    case winemu::STATUS_OBJECT_NAME_NOT_FOUND:
    case winemu::STATUS_OBJECT_PATH_NOT_FOUND:
    case winemu::STATUS_DELETE_PENDING:
      return kStatusNotFound;
    case winemu::STATUS_ACCESS_DENIED:
      return kStatusDenied;
    case winemu::STATUS_SHARING_VIOLATION:
    // This is a success-class status, so a handle may come with it; the caller closes that handle
    // because the result here is a failure.
    case static_cast<NTSTATUS>(0x00000108):  // STATUS_OPLOCK_BREAK_IN_PROGRESS
    case static_cast<NTSTATUS>(0xC0000211):  // STATUS_CANNOT_BREAK_OPLOCK
      return kStatusSharingViolationEncountered;
    case winemu::STATUS_FILE_IS_A_DIRECTORY:
      return kStatusInvalidType;
    case winemu::STATUS_INVALID_PARAMETER:
      return kStatusInvalidParameter;
    default:
      return kStatusExternalFailure;
  }
}

// Folds separators and resolves "." and ".." in the part of `path` after
// its first `root_length` characters (which stay as they are).
WString Normalise(const WString& path, size_t root_length) {
  std::vector<WString> parts;
  WString part;
  // Remembered now because empty parts are dropped below; the closing separator is put back only
  // if a part is left.
  const bool trailing = path.size() > root_length && path.back() == u'\\';
  for (size_t i = root_length; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') {
      if (part == u"..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != u".") {
        parts.push_back(part);
      }
      part.clear();
    } else {
      part.push_back(path[i]);
    }
  }
  WString out = path.substr(0, root_length);
  for (size_t i = 0; i < parts.size(); ++i) {
    // A drive root already ends in a separator, while a server and share root does not and needs
    // one before the first part.
    if (i > 0 || (!out.empty() && out.back() != u'\\')) out.push_back(u'\\');
    out += parts[i];
  }
  if (trailing && !parts.empty()) out.push_back(u'\\');
  return out;
}

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

}  // namespace

// Tries the forms from the most specific to the least, since their prefixes overlap: "\\?\" also
// starts with "\\". An empty result means failure, and `is_network` is then left as the caller set
// it.
WString DosPathToNtPath(WString path, bool& is_network) {
  for (auto& c : path) {
    if (c == u'/') c = u'\\';
  }
  // Used only to recognise prefixes; what is returned keeps the caller's letter case.
  const WString lower = LowerCopy(path);
  if (lower.size() > 7 && StartsWith(lower, u"\\device\\")) {
    // Names under the device "mup" are network paths; the comparison starts right after the 8
    // characters of "\device\".
    is_network = lower.compare(8, 4, u"mup\\") == 0;
    return path;
  }
  if (lower.size() > 11 && StartsWith(lower, u"\\systemroot\\")) {
    is_network = false;
    return path;
  }
  WString out;
  bool network = false;
  if (StartsWith(path, u"\\??\\")) {
    out = path;
    network = StartsWith(out, u"\\??\\UNC\\");
  } else if (StartsWith(path, u"\\\\?\\") || StartsWith(path, u"\\\\.\\")) {
    // Taken literally, without normalisation, as the system does.
    out = u"\\??\\" + path.substr(4);
    network = StartsWith(out, u"\\??\\UNC\\");
  } else if (StartsWith(path, u"\\\\")) {
    // \\server\share\rest: the server and share stay, the rest is normalised.
    WString unc = u"\\??\\UNC\\" + path.substr(2);
    size_t server_end = unc.find(u'\\', 8);
    size_t share_end =
        server_end == WString::npos ? WString::npos : unc.find(u'\\', server_end + 1);
    out = share_end == WString::npos ? unc : Normalise(unc, share_end);
    network = true;
  } else if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
    WString absolute = path.size() == 2 ? path + u"\\" : path;
    if (absolute[2] != u'\\') absolute.insert(2, u"\\");  // drive-relative: from the root
    out = Normalise(u"\\??\\" + absolute, 7);
  } else if (!path.empty()) {
    // Relative to the current directory (of the Linux process).
    char cwd[4096];
    WString dos_cwd;
    if (getcwd(cwd, sizeof(cwd)) == nullptr || !winemu::LinuxPathToDos(cwd, &dos_cwd)) {
      (void)Logging::SetThreadSystemStatus(winemu::ERROR_PATH_NOT_FOUND);
      TK_TRACE_CLEANUP(kStatusInvalidFile);
      return WString();
    }
    // A path that starts with one separator takes only the drive from the current directory; other
    // relative paths take the whole of it.
    if (path[0] == u'\\') {
      out = Normalise(u"\\??\\" + dos_cwd.substr(0, 2) + path, 7);
    } else {
      out = Normalise(u"\\??\\" + dos_cwd + u"\\" + path, 7);
    }
  } else {
    (void)Logging::SetThreadSystemStatus(winemu::ERROR_INVALID_NAME);
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return WString();
  }
  is_network = network;
  return out;
}

// Says true only when the file system itself reports the name as absent. False covers both an
// existing file and a path this quick test cannot judge, so a caller must still try the open after
// a false.
bool NamesNothing(const WString& path) {
  // The bare root has no name to look up. The tracking log is left out because the open refuses it
  // with another status than not found.
  if (path.size() < 4 || !IsDriveLetter(path[0]) || path[1] != u':' || path[2] != u'\\' ||
      IsTrackingLog(path)) {
    return false;
  }
  // Every component a plain name: the open would resolve none of them.
  size_t start = 3;
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != u'\\') {
      // A forward slash would need converting first, and a second colon can name a stream within a
      // file, so both are left to the real open.
      if (path[i] == u'/' || path[i] == u':') return false;
      continue;
    }
    const size_t length = i - start;
    // Empty parts, which include a closing separator, and dot names need normalising, so no answer
    // is given for them.
    if (length == 0 || (length == 1 && path[start] == u'.') ||
        (length == 2 && path[start] == u'.' && path[start + 1] == u'.')) {
      return false;
    }
    start = i + 1;
  }
  // Asked for every file event read: the thread's text keeps its room.
  thread_local std::string linux_path;
  linux_path.clear();
  if (!winemu::DosPathToLinux(path, &linux_path)) return false;
  struct stat st {};
  // lstat looks at a link itself, so a link whose target is gone still counts as present. Other
  // errors, such as a folder that may not be searched, give false.
  return lstat(linux_path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Expects the NT form made by DosPathToNtPath. Local pipes, mailslots and global names are known
// by their prefix; on a server they are known by what follows the server's name.
bool IsPipeOrGlobalPath(const WString& nt_path) {
  const WString lower = LowerCopy(nt_path);
  for (WStringView prefix :
       {WStringView(u"\\??\\pipe\\"), WStringView(u"\\??\\mailslot\\"),
        WStringView(u"\\device\\namedpipe\\"), WStringView(u"\\device\\mailslot\\"),
        WStringView(u"\\??\\globalroot\\"), WStringView(u"\\??\\global\\")}) {
    if (StartsWith(lower, prefix)) return true;
  }
  size_t server_start;
  if (StartsWith(lower, u"\\??\\unc\\")) {
    // Both offsets are the length of the prefix just matched, so the search below begins at the
    // server's name.
    server_start = 8;
  } else if (StartsWith(lower, u"\\device\\mup\\")) {
    server_start = 12;
  } else {
    return false;
  }
  const size_t server_end = lower.find(u'\\', server_start);
  if (server_end == WString::npos) return false;
  const WStringView rest = WStringView(lower).substr(server_end + 1);
  if ((StartsWith(rest, u"pipe\\") || StartsWith(rest, u"ipc$\\")) && rest.size() > 4) return true;
  return StartsWith(rest, u"mailslot\\") && rest.size() > 8;
}

namespace {

// Whether the volume of an NT path says it is read-only. A failed probe is
// traced and counts as not read-only; the probe handle is always closed.
bool IsReadOnlyVolume(const WString& nt_path) {
  HANDLE probe = nullptr;
  // Asks for no more than SYNCHRONIZE, shares everything and leaves out the oplock option, since
  // that option may be why the first open was refused.
  const NTSTATUS status =
      winemu::NtCreateFile(&probe, winemu::SYNCHRONIZE, nt_path, nullptr, 0x80, 7,
                           winemu::FILE_OPEN, kOpenReparsePoint | kBackupIntent | kSynchronous);
  if (!winemu::NT_SUCCESS(status) || !winemu::IsValidHandleValue(probe)) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  DWORD flags = 0;
  const bool answered = winemu::GetVolumeInformationByHandleW(probe, nullptr, 0, nullptr, nullptr,
                                                              &flags, nullptr, 0);
  if (!answered) TK_TRACE_SYSTEM_ERROR(kStatusExternalFailure, winemu::GetLastError());
  winemu::CloseHandle(probe);
  return answered && (flags & winemu::FILE_READ_ONLY_VOLUME) != 0;
}

// Setting the handle to null makes a repeated call harmless, which the failure paths below depend
// on.
void CloseOwned(HANDLE& h) {
  if (winemu::IsValidHandleValue(h)) winemu::CloseHandle(h);
  h = nullptr;
}

}  // namespace

// Takes a read and handle caching oplock on `handle` and opens the same file a second time for the
// actual reading. On success the first handle belongs to `oplock`, `handle` is null and
// `io_handle` is the caller's to close. On failure the caller still owns `handle`, and the event
// made here is closed.
NimboStatus RequestOplock(Vantrell::FileOplock& oplock, HANDLE& handle, uint32_t desired_access,
                          uint32_t share_mode, uint32_t create_options, HANDLE& io_handle) {
  if (!winemu::IsValidHandleValue(handle)) return TK_FAIL(kStatusInvalidParameter);
  // A lock from earlier use is dropped first, or its handle and event would be overwritten and
  // lost.
  if (oplock.held) {
    CloseOwned(oplock.oplockHandle);
    CloseOwned(oplock.request.hEvent);
    oplock.held = false;
  }
  oplock.request = winemu::OVERLAPPED{};
  // Manual reset and not signalled, so the event stays set once the lock breaks, however often it
  // is looked at.
  oplock.request.hEvent = winemu::CreateEventW(nullptr, true, false, nullptr);
  if (oplock.request.hEvent == nullptr) return TK_FAIL(kStatusFailedToCreateAnEvent);
  auto fail = [&oplock](NimboStatus status) {
    CloseOwned(oplock.request.hEvent);
    return TK_FAIL(status);
  };

  // Clears a pending code left by an earlier call, which could otherwise be read below as a
  // granted lock.
  winemu::SetLastError(winemu::ERROR_SUCCESS);
  oplock.input.StructureVersion = winemu::REQUEST_OPLOCK_CURRENT_VERSION;
  oplock.input.StructureLength = sizeof(oplock.input);
  oplock.input.RequestedOplockLevel =
      winemu::OPLOCK_LEVEL_CACHE_READ | winemu::OPLOCK_LEVEL_CACHE_HANDLE;
  oplock.input.Flags = winemu::REQUEST_OPLOCK_INPUT_FLAG_REQUEST;
  oplock.output = winemu::REQUEST_OPLOCK_OUTPUT_BUFFER{};
  oplock.output.StructureVersion = winemu::REQUEST_OPLOCK_CURRENT_VERSION;
  oplock.output.StructureLength = sizeof(oplock.output);
  // The request stays open after this call returns, and the system writes to the output and the
  // overlapped block when the lock breaks. Both live in `oplock`, so that object must neither move
  // nor go away while the lock is held.
  const bool completed = winemu::DeviceIoControl(
      handle, winemu::FSCTL_REQUEST_OPLOCK, &oplock.input, sizeof(oplock.input), &oplock.output,
      sizeof(oplock.output), nullptr, &oplock.request);
  // Pending means granted and held; anything else is no lock.
  if (completed || winemu::GetLastError() != winemu::ERROR_IO_PENDING) {
    return fail(kStatusSharingViolationEncountered);
  }
  // A look without waiting: an event already set means the lock broke as soon as it was granted.
  switch (winemu::WaitForSingleObject(oplock.request.hEvent, 0)) {
    case winemu::WAIT_OBJECT_0:
      return fail(kStatusSharingViolationEncountered);
    case winemu::WAIT_TIMEOUT:
      break;
    default:
      return fail(kStatusUnexpectedFailure);
  }
  HANDLE second = nullptr;
  // An empty name relative to an open handle opens that same file again, so no path is looked up a
  // second time.
  const NTSTATUS opened =
      winemu::NtOpenFile(&second, desired_access, handle, u"", share_mode, create_options);
  if (!winemu::NT_SUCCESS(opened) || !winemu::IsValidHandleValue(second)) {
    CloseOwned(second);
    return fail(kStatusExternalFailure);
  }
  io_handle = second;
  oplock.oplockHandle = handle;
  handle = nullptr;
  oplock.held = true;
  return kStatusSuccess;
}

namespace {

// The open with its disposition: FILE_OPEN, FILE_OPEN_IF or, for CreateNew,
// FILE_CREATE (whose name collision is -21).
NimboStatus OpenWithDisposition(Vantrell::File& file, DWORD disposition, const WString& path,
                                FileAccessKind kind, bool seek_to_end, uint32_t share_mode,
                                bool sequential_hint) {
  const bool create_if_missing = disposition != winemu::FILE_OPEN;
  if (path.empty()) return TK_FAIL(kStatusInvalidParameter);
  if (IsTrackingLog(path)) return TK_FAIL(kStatusInvalidFile);
  bool is_network = false;
  const WString nt_path = DosPathToNtPath(path, is_network);
  uint32_t k = static_cast<uint32_t>(kind);
  const bool disk_file_kind = k == 8 || k == 9;
  // Refused before any open, because merely opening a pipe can already have an effect on its other
  // end.
  if (disk_file_kind && IsPipeOrGlobalPath(nt_path)) return TK_FAIL(kStatusInvalidType);
  // Network files are never opened with an oplock.
  if (k == 1 && is_network) k = 7;
  // Also keeps the table index in range: the table has nine rows, 0 to 8, and kind 9 shares the
  // last one.
  if (k > 9 || (disk_file_kind && create_if_missing)) return TK_FAIL(kStatusInvalidParameter);
  const KindRow& row = kKinds[k == 9 ? 8 : k];

  DWORD share = share_mode == DefaultShareMode ? row.default_share : share_mode;
  // The test needs both bits at once. A share mode of 1 (read) lacks delete and is refused, while
  // 5 and 7 pass.
  if (row.requires_read_delete_sharing &&
      (share & (winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE)) !=
          (winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE)) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  DWORD options = row.create_options;
  if (sequential_hint) options |= winemu::FILE_SEQUENTIAL_ONLY;

  const winemu::ACCESS_MASK access = row.access;
  bool take_oplock = row.read_handle_oplock;
  HANDLE h = nullptr;
  NTSTATUS nt = winemu::NtCreateFile(&h, access, nt_path, nullptr, row.attributes, share,
                                     disposition, options);
  // Only this one status, on a kind that wanted an oplock, leads to the probe, so ordinary
  // failures cost no extra open.
  if (nt == winemu::STATUS_INVALID_PARAMETER && take_oplock && IsReadOnlyVolume(nt_path)) {
    // A read-only volume refuses the oplock option: read without the lock.
    take_oplock = false;
    // The first attempt was asynchronous for the sake of the lock request. Without a lock this
    // handle does the reading itself, so it becomes synchronous.
    options = (options & ~kRequiringOplock) | kSynchronous;
    h = nullptr;
    nt = winemu::NtCreateFile(&h, access, nt_path, nullptr, row.attributes, share, disposition,
                              options);
  }
  const NimboStatus opened =
      nt == winemu::STATUS_OBJECT_NAME_COLLISION && disposition == winemu::FILE_CREATE
          ? kStatusAlreadyExists
          : StatusOfOpen(nt);
  if (opened != kStatusSuccess) {
    // Needed although the open failed, because some statuses treated as failures can still come
    // with a handle.
    CloseOwned(h);
    return TK_FAIL(opened);
  }

  winemu::FILE_BASIC_INFO basic;
  // Asked of the open handle and not of the path, so the answer is about the very file that was
  // opened.
  if (!winemu::GetFileInformationByHandleEx(h, winemu::FileBasicInfo, &basic, sizeof(basic))) {
    CloseOwned(h);
    return TK_FAIL(kStatusInvalidFile);
  }
  // The rows all open a reparse point itself instead of its target, so a link gets this far and is
  // turned away here.
  if (basic.FileAttributes & winemu::FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseOwned(h);
    return TK_FAIL(disk_file_kind ? kStatusInvalidType : kStatusInvalidFile);
  }

  // From here on a failure leaves the file object released.
  file.Close();
  if (take_oplock) {
    HANDLE io = nullptr;
    // The second handle drops the oplock option and is synchronous, ready for plain reads.
    const NimboStatus locked = RequestOplock(file.oplock, h, access, share,
                                             (options & ~kRequiringOplock) | kSynchronous, io);
    if (locked != kStatusSuccess) {
      CloseOwned(h);
      file.Close();
      return TK_FAIL(locked);
    }
    // RequestOplock must have taken over the first handle and supplied a second; anything else is
    // cleaned up and reported.
    if (h != nullptr || !winemu::IsValidHandleValue(io)) {
      CloseOwned(h);
      CloseOwned(io);
      file.Close();
      return TK_FAIL(kStatusUnexpectedFailure);
    }
    h = io;
  }
  if (seek_to_end && !winemu::SetFilePointerEx(h, 0, nullptr, winemu::FILE_END)) {
    // `h` is not yet in the file object, so it is closed separately; closing the file then gives
    // up the oplock it may hold.
    CloseOwned(h);
    file.Close();
    return TK_FAIL(kStatusIOError);
  }
  file.handle = h;
  if (disk_file_kind) {
    // IsDiskFile works on the file object, so the handle has to be stored before it is asked.
    bool is_disk_file = false;
    const NimboStatus status = file.IsDiskFile(is_disk_file);
    if (status != kStatusSuccess || !is_disk_file) {
      file.Close();
      return TK_FAIL(status != kStatusSuccess ? status : kStatusInvalidType);
    }
  }
  return kStatusSuccess;
}

}  // namespace

NimboStatus Open(Vantrell::File& file, bool create_if_missing, const WString& path,
                 FileAccessKind kind, bool seek_to_end, uint32_t share_mode, bool sequential_hint) {
  return OpenWithDisposition(file, create_if_missing ? winemu::FILE_OPEN_IF : winemu::FILE_OPEN,
                             path, kind, seek_to_end, share_mode, sequential_hint);
}

// Uses the Read kind, so on local files the scan holds an oplock, and ScanShareMode has to include
// read and delete sharing.
NimboStatus OpenForScan(Vantrell::File& file, const WString& path, bool sequential_hint) {
  return Open(file, false, path, FileAccessKind::Read, false, ScanShareMode, sequential_hint);
}

// Drive paths go through the folder walk and get a plain handle without an oplock; other forms,
// such as server paths, and the bare drive root fall back to OpenForScan.
NimboStatus OpenForScanWithoutLinks(Vantrell::File& file, const WString& path,
                                    bool sequential_hint) {
  const bool drive_path =
      path.size() > 3 && path[1] == u':' && path[2] == u'\\' &&
      ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  if (!drive_path) return OpenForScan(file, path, sequential_hint);
  WString name;
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == u'\\') {
      // The walk would skip empty parts and pass dot names on as they are, so such paths are
      // refused up front: "C:\a\\b" and "C:\a\..\b" both give kStatusInvalidParameter.
      if (name.empty() || name == u"." || name == u"..") return TK_FAIL(kStatusInvalidParameter);
      name.clear();
    } else {
      name.push_back(path[i]);
    }
  }
  return OpenInFolderWithoutLinks(
      path, winemu::GENERIC_READ, ScanShareMode,
      winemu::FILE_NON_DIRECTORY_FILE | (sequential_hint ? winemu::FILE_SEQUENTIAL_ONLY : 0), file);
}

// Fails with kStatusAlreadyExists when the name is taken. The disk-file kinds are refused with
// kStatusInvalidParameter, because they never create.
NimboStatus CreateNew(Vantrell::File& file, const WString& path, FileAccessKind kind,
                      uint32_t share_mode) {
  return OpenWithDisposition(file, winemu::FILE_CREATE, path, kind, false, share_mode, false);
}

}  // namespace PlatformFile
