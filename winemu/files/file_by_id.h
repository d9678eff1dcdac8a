// Stands in for the calls a restore from a snapshot makes on files it knows
// by id: OpenFileById, the volume-relative path of a handle
// (GetFinalPathNameByHandleW with VOLUME_NAME_NONE), the names of a file
// (FileHardLinkInformation), its streams (FileStreamInfo), a new name for an
// open file (FileLinkInformation, never replacing), the journal id of an
// open object, BackupRead and BackupWrite, and the basic information with
// its times.
//
// File ids are the change journal's (winemu/files/volumes/change_journal.h): the
// kernel's file handle read as inode and generation. On a live volume an id
// opens through open_by_handle_at (root only) and is accepted only when the
// object still has a name under the volume's directory; in a snapshot the
// id opens the path the snapshot's index gave that id at the moment of the
// snapshot (winemu/files/volumes/volume_snapshots.h), so one id opens the same file
// on both sides.
//
// The names of a live file with one link are its path; a file with more
// links gets the names a one-time scan of the volume found for it (files
// with a link count above 1, kept per volume for the process) and the names
// the running journal recorded for its id, each checked to lead to the file
// now. In a snapshot the names are those of the index.
//
// BackupRead gives a file in a framed form, frames of a 20-byte header
// (stream id, attributes, 64-bit size, name size in bytes) and the name,
// then the payload: the data (BACKUP_DATA, files only), each alternate
// stream (BACKUP_ALTERNATE_DATA, named ":name:$DATA") and, when security is
// processed, the stored descriptor of the file (BACKUP_SECURITY_DATA; its
// SDDL text, empty when the file has none of its own). BackupWrite takes the
// same form: the data frame replaces the contents, a stream frame replaces
// or creates the stream, the security frame replaces the stored descriptor
// (an empty one removes it, so the file inherits again).
// Thread-safety: any thread; one backup context per thread.
#pragma once

#include <cstdint>
#include <vector>

#include "winemu/files/file_api.h"
#include "winemu/files/volumes/change_journal.h"

namespace winemu {

inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

inline constexpr DWORD BACKUP_DATA = 1;
inline constexpr DWORD BACKUP_SECURITY_DATA = 3;
inline constexpr DWORD BACKUP_ALTERNATE_DATA = 4;

// The fixed part of a frame header of BackupRead's form.
inline constexpr DWORD kBackupFrameHeaderBytes = 20;

// As OpenFileById: `volume_hint` is a handle of the volume (its root, as
// CreateFileW opens "\\?\C:" or a snapshot's device path), `id` a 128-bit
// (type 2) or 64-bit (type 0) id; the rest as CreateFileW with
// OPEN_EXISTING. INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER when no
// object of that id lives on that side, the errors of CreateFileW otherwise.
HANDLE OpenFileById(HANDLE volume_hint, const FILE_ID_DESCRIPTOR* id, DWORD desired_access,
                    DWORD share_mode, const void* security_attributes, DWORD flags);

// The path of the open object from its volume's root ("\dir\file", "\" for
// the root, a stream as "\dir\file:stream"), in a snapshot from the root of
// its copy. false with the last error.
bool GetVolumeRelativePathByHandle(HANDLE file, WString* path);

// The volume-relative names of the open file, sorted. false with the last
// error.
bool GetFileNamesByHandle(HANDLE file, std::vector<WString>* names);

// The streams of the open file: "::$DATA" for a file's data, then
// ":name:$DATA" for each alternate stream. false with ERROR_HANDLE_EOF for a
// directory without streams.
bool GetFileStreamNamesByHandle(HANDLE file, std::vector<WString>* names);

// Gives the open file the further name `new_path` (a drive path, "\??\"
// allowed); an existing name is never replaced (ERROR_ALREADY_EXISTS).
bool CreateHardLinkByHandle(HANDLE file, WStringView new_path);

// The journal id of the open object.
bool GetFileJournalIdByHandle(HANDLE file, uint8_t id[16]);

// As BackupRead / BackupWrite (see above). `*context` is null on the first
// call; a call with `abort` frees it. A read of 0 bytes is the end.
bool BackupRead(HANDLE file, uint8_t* buffer, DWORD bytes_to_read, DWORD* bytes_read, bool abort,
                bool process_security, void** context);
bool BackupWrite(HANDLE file, const uint8_t* buffer, DWORD bytes_to_write, DWORD* bytes_written,
                 bool abort, bool process_security, void** context);

// Writes the attribute bits (0 leaves them) and the last-access and
// last-write times (0 leaves each) of the open object; the handle needs
// FILE_WRITE_ATTRIBUTES.
bool SetFileBasicInfoByHandle(HANDLE file, const FILE_BASIC_INFO& info);

}  // namespace winemu
