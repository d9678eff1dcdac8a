// Stands in for a volume's change journal (the update sequence number
// journal) as its readers see it: FSCTL_QUERY_USN_JOURNAL and
// FSCTL_READ_USN_JOURNAL sent through DeviceIoControl
// (winemu/files/file_api.h) on a handle of any object of the volume, and the
// record layouts USN_RECORD_V2 and USN_RECORD_V3 those reads return. A
// volume itself ("\\?\C:" or a shadow copy's device path) opens
// through CreateFileW with OPEN_EXISTING as its root directory, for
// attributes only: the handle these controls are sent to.
//
// A journal is kept while it runs (StartChangeJournal): one thread reads a
// fanotify watch of the file system that holds the volume's Linux directory
// (reporting the parent directory's file handle and the entry's name, and
// the object's own handle, on create, delete, rename, write, attribute change
// and close after writing) and appends a record for every event whose parent
// directory lies under the volume's directory. Directories are known by
// their file handles: the start scans the tree once, a directory created or
// moved in is added (with what it holds), so events elsewhere on the file
// system cost one lookup. The
// snapshot store ("System Volume Information") is not journaled.
//
// File ids are the kernel's file handles read as inode (bytes 0..7) and
// generation (bytes 8..15): the 128-bit FileReferenceNumber of a version 3
// record; a version 2 record carries the inode alone. Alternate streams
// (files in the ".tarnvik-streams" directory beside their file) are
// journaled as USN_REASON_STREAM_CHANGE of the file that owns them. A name
// created for a file whose link count is above 1 is USN_REASON_HARD_LINK_CHANGE.
//
// USNs are byte offsets of the records in the journal, each record advancing
// the next USN by the length of its version 3 form. A possible gap (the watch
// restarted or the kernel queue overflowed) starts a new journal with a new
// identifier, so a reader holding the old identifier is refused
// (ERROR_JOURNAL_ENTRY_DELETED) rather than shown a journal with holes.
// Thread-safety: every call may be made from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"

namespace winemu {

using USN = int64_t;

inline constexpr DWORD FSCTL_QUERY_USN_JOURNAL = 0x000900F4;
inline constexpr DWORD FSCTL_READ_USN_JOURNAL = 0x000900BB;
inline constexpr DWORD ERROR_JOURNAL_NOT_ACTIVE = 1179;
inline constexpr DWORD ERROR_JOURNAL_ENTRY_DELETED = 1181;

// Reasons of a record.
inline constexpr uint32_t USN_REASON_DATA_OVERWRITE = 0x00000001;
inline constexpr uint32_t USN_REASON_DATA_EXTEND = 0x00000002;
inline constexpr uint32_t USN_REASON_NAMED_DATA_OVERWRITE = 0x00000010;
inline constexpr uint32_t USN_REASON_FILE_CREATE = 0x00000100;
inline constexpr uint32_t USN_REASON_FILE_DELETE = 0x00000200;
inline constexpr uint32_t USN_REASON_SECURITY_CHANGE = 0x00000800;
inline constexpr uint32_t USN_REASON_RENAME_OLD_NAME = 0x00001000;
inline constexpr uint32_t USN_REASON_RENAME_NEW_NAME = 0x00002000;
inline constexpr uint32_t USN_REASON_BASIC_INFO_CHANGE = 0x00008000;
inline constexpr uint32_t USN_REASON_HARD_LINK_CHANGE = 0x00010000;
inline constexpr uint32_t USN_REASON_STREAM_CHANGE = 0x00200000;
inline constexpr uint32_t USN_REASON_CLOSE = 0x80000000;

struct USN_JOURNAL_DATA_V1 {
  uint64_t UsnJournalID = 0;
  USN FirstUsn = 0;
  USN NextUsn = 0;
  USN LowestValidUsn = 0;
  USN MaxUsn = 0;
  uint64_t MaximumSize = 0;
  uint64_t AllocationDelta = 0;
  uint16_t MinSupportedMajorVersion = 0;
  uint16_t MaxSupportedMajorVersion = 0;
};
static_assert(sizeof(USN_JOURNAL_DATA_V1) == 64);

struct READ_USN_JOURNAL_DATA_V1 {
  USN StartUsn = 0;
  uint32_t ReasonMask = 0;
  uint32_t ReturnOnlyOnClose = 0;
  uint64_t Timeout = 0;
  uint64_t BytesToWaitFor = 0;
  uint64_t UsnJournalID = 0;
  uint16_t MinMajorVersion = 0;
  uint16_t MaxMajorVersion = 0;
};
static_assert(sizeof(READ_USN_JOURNAL_DATA_V1) == 48);

// The fixed parts of the two record forms (the name follows at
// FileNameOffset, FileNameLength bytes of UTF-16, no terminator).
struct USN_RECORD_V2 {
  uint32_t RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint64_t FileReferenceNumber;
  uint64_t ParentFileReferenceNumber;
  USN Usn;
  int64_t TimeStamp;
  uint32_t Reason;
  uint32_t SourceInfo;
  uint32_t SecurityId;
  uint32_t FileAttributes;
  uint16_t FileNameLength;
  uint16_t FileNameOffset;
  char16_t FileName[1];
};
static_assert(offsetof(USN_RECORD_V2, Usn) == 24);
static_assert(offsetof(USN_RECORD_V2, Reason) == 40);
static_assert(offsetof(USN_RECORD_V2, FileNameLength) == 56);
static_assert(offsetof(USN_RECORD_V2, FileName) == 60);

struct USN_RECORD_V3 {
  uint32_t RecordLength;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint8_t FileReferenceNumber[16];
  uint8_t ParentFileReferenceNumber[16];
  USN Usn;
  int64_t TimeStamp;
  uint32_t Reason;
  uint32_t SourceInfo;
  uint32_t SecurityId;
  uint32_t FileAttributes;
  uint16_t FileNameLength;
  uint16_t FileNameOffset;
  char16_t FileName[1];
};
static_assert(offsetof(USN_RECORD_V3, Usn) == 40);
static_assert(offsetof(USN_RECORD_V3, Reason) == 56);
static_assert(offsetof(USN_RECORD_V3, FileNameLength) == 72);
static_assert(offsetof(USN_RECORD_V3, FileName) == 76);

// The id of a file as OpenFileById takes it: a 64-bit id (FileIdType) or a
// 128-bit one (ExtendedFileIdType).
inline constexpr uint32_t FileIdType = 0;
inline constexpr uint32_t ExtendedFileIdType = 2;
struct FILE_ID_DESCRIPTOR {
  uint32_t dwSize = 24;
  uint32_t Type = FileIdType;
  uint8_t FileId[16] = {};
};
static_assert(sizeof(FILE_ID_DESCRIPTOR) == 24);

// Starts the journal of drive `letter` (its watch thread and the scan).
// true when it runs (also when it already ran); false with the last error
// set for a drive that is not in the table (ERROR_INVALID_DRIVE) or a watch
// the system refuses (ERROR_ACCESS_DENIED without the administrator's
// capability, ERROR_NOT_SUPPORTED for a file system without file handles).
bool StartChangeJournal(char letter);
// Stops the journal of `letter`: its records are gone, the next start gives
// a new identifier.
void StopChangeJournal(char letter);
// Starts the journal again at once, as after a lost watch: a new identifier,
// the records of the old one gone.
void RestartChangeJournalForTesting(char letter);
// Waits (real time, up to `timeout_ms`) until the watch thread has taken in
// every event the kernel had queued when the call was made; false on
// time-out or when no journal runs. Tests read the journal after it.
bool SyncChangeJournal(char letter, uint32_t timeout_ms);
// The syncs and queries of `letter`'s journal that found nothing queued and
// were answered without waking the watch thread (tests).
uint64_t ChangeJournalQuickSyncsForTesting(char letter);

// The 128-bit id the journal gives an object (its kernel file handle read
// as inode and generation): the object `name` below `dir_fd`, or with
// AT_EMPTY_PATH in `flags` the object of `dir_fd` itself. false with errno
// set.
bool ChangeJournalFileIdAt(int dir_fd, const char* name, int flags, uint8_t id[16]);
// Opens (open_by_handle_at, root only) the object with the journal id `id`
// on the file system that holds `mount_fd`, with the open flags `flags`:
// the file descriptor, or -1 with errno set (ESTALE when no such object
// lives any more). The handle is rebuilt in the form the file system gives
// its root.
int OpenByChangeJournalFileId(int mount_fd, const uint8_t id[16], int flags);

// The two controls for the volume of drive `letter` (file_api's
// DeviceIoControl hands them here):
// - FSCTL_QUERY_USN_JOURNAL: a USN_JOURNAL_DATA_V1 (versions 2 to 3), once
//   the watch has taken in the events queued at the call (up to a second);
//   ERROR_JOURNAL_NOT_ACTIVE when no journal runs.
// - FSCTL_READ_USN_JOURNAL: a READ_USN_JOURNAL_DATA_V1 in; out the next USN
//   to read from (8 bytes) and the records from StartUsn on whose reasons
//   meet ReasonMask, as many whole records as fit, in version 3 when the
//   request allows 3 (version 2 otherwise). A StartUsn below the first USN
//   starts at the first record; one beyond the next USN gives no records.
//   Never waits. ERROR_JOURNAL_ENTRY_DELETED for another journal's
//   identifier, ERROR_INVALID_PARAMETER for a short request or an output
//   below 8 bytes or versions outside 2 to 3, ERROR_INSUFFICIENT_BUFFER when
//   the first record does not fit.
bool ChangeJournalControl(char letter, DWORD control_code, const void* in_buffer, DWORD in_size,
                          void* out_buffer, DWORD out_size, DWORD* bytes_returned);

}  // namespace winemu
