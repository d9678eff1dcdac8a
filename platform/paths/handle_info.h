// EntryOpener file information by handle: the small file-system questions
// the glob enumeration, the entry opener and the file-collecting response
// actions ask of an open file or a path. The identity, size, times and type
// of an open file in one record (and as a stat-like record), a handle's
// final drive path, a link's target, a file's own name, whether a file's
// data lives only in the cloud, a file's owner SID, and the text and class
// of a Windows error code. Paths are converted and made long with
// platform/paths/path_text.h.
//
// Every handle opened here is closed before the call returns; handles the
// caller passes stay the caller's. Failures are reported through the
// result (a Windows error code, a NimboStatus or an empty string); nothing
// here logs. Reentrant: no state is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include "core/status.h"
#include "platform/paths/stat_info.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"

namespace EntryOpener {

// What one open file is, read through its handle.
struct HandleInfo {
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* bits
  // The reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set, else 0.
  uint32_t reparseTag = 0;
  uint64_t size = 0;  // end of file
  uint32_t linkCount = 0;
  // FILETIME values: 100-nanosecond units since 1601-01-01 (UTC).
  int64_t creationTime = 0;
  int64_t lastAccessTime = 0;
  int64_t lastWriteTime = 0;
  int64_t changeTime = 0;
  // `volumeSerial` and `fileId` were obtained (from FileIdInfo, else from
  // GetFileInformationByHandle; a file system that gives neither leaves it
  // false, which is no failure).
  bool hasIds = false;
  uint64_t volumeSerial = 0;
  uint64_t fileId = 0;  // the low 64 bits of the file identifier
};

// Fills `info` from the basic, standard, attribute-tag (for reparse points)
// and identity queries of an open handle. Returns 0, or the Windows error
// code of the first of the first three queries that failed; `info` is
// written only on success.
uint32_t GetBasicAndStandardInfo(winemu::HANDLE handle, HandleInfo& info);

// The stat-like form: mode from the directory bit, the link count, the
// times as Unix timespecs (a FILETIME of 0 gives a zero timespec; times
// before 1970 have a negative second count and nanoseconds in 0..999999900)
// and the attributes.
FileEnum::StatInfo ToStatInfo(const HandleInfo& info);

// The handle's final path in drive-letter form without "\\?\" ("C:\dir\x"),
// in UTF-8; empty when the system gives none, or gives a form without a
// drive letter (a network path, a volume GUID path).
std::string GetFinalPath(winemu::HANDLE handle);

// The target of the symbolic link, junction or mount point at `long_path`
// (the link itself is opened, never followed): its print name, else its
// substitute name without a leading "\??\". Returns 0 with `target` set, or
// a Windows error code with `target` untouched: the open's or the query's
// own, ERROR_NOT_A_REPARSE_POINT for any other kind of reparse point,
// ERROR_INVALID_REPARSE_DATA when the data are short or carry no name.
uint32_t ReadLinkTarget(const WString& long_path, std::string& target);

// The file's own name: the last component of the name the file system
// gives for the handle. Returns 0 with `name` set, or the Windows error code
// (ERROR_INSUFFICIENT_BUFFER when the name does not fit in 128 KiB) with
// `name` untouched.
uint32_t GetNameFromHandle(winemu::HANDLE handle, WString& name);

// Whether the file at `path` (links followed, no cloud data recalled) is a
// cloud placeholder whose data are not on the disk: offline or one of the
// recall attributes. 0 with `cloud_only` set; kStatusInvalidFile ("Invalid file") when the
// path cannot be made long, opened or queried (`cloud_only` false then).
[[nodiscard]] NimboStatus IsCloudPlaceholder(const WString& path, bool& cloud_only);

// The owner of the handle's file as a string SID ("S-1-5-32-544"). 0, or
// kStatusInvalidFile ("Invalid file") for an invalid handle or a failed query (the handle
// needs READ_CONTROL); `sid` is emptied first.
[[nodiscard]] NimboStatus GetOwnerSid(winemu::HANDLE handle, std::string& sid);

// The system's English message for a Windows error code, without trailing
// line breaks, spaces and full stops; "error <code>" when there is none.
std::string GetWin32ErrorText(uint32_t code);

// Whether attribute bits mark a cloud placeholder whose data are not on
// the disk: FILE_ATTRIBUTE_OFFLINE, _RECALL_ON_OPEN or _RECALL_ON_DATA_ACCESS.
bool HasCloudAttributes(uint32_t attributes);

// IO_REPARSE_TAG_CLOUD and its variants _CLOUD_1 to _CLOUD_F (the tag with
// bits 12 to 15 cleared).
bool IsCloudReparseTag(uint32_t tag);

// The reparse points that keep an ordinary file's data in another form:
// deduplicated (IO_REPARSE_TAG_DEDUP), compressed (IO_REPARSE_TAG_WOF) and
// cloud-synchronised files. Every other tag makes the object something
// else than a plain file (a link, a junction, a mount point, ...).
bool IsDataReparseTag(uint32_t tag);

// True for the codes that say an object or a path to it does not exist:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE,
// ERROR_BAD_NETPATH, ERROR_BAD_NET_NAME, ERROR_INVALID_NAME,
// ERROR_BAD_PATHNAME and ERROR_DIRECTORY.
bool IsNotFoundError(uint32_t code);

}  // namespace EntryOpener
