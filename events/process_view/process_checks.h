// Checks of files and of the agent's own process for the event helpers:
// GetMftFileNameTimes gives the $FILE_NAME times of a file from the
// volume's master file table and remembers each file's last answer, a
// failure included, for 5 seconds (several process creations and image
// loads of one image come close together), and a volume that is not NTFS
// for a minute; IsRunningAsAntimalwarePpl tells whether the agent runs as a
// protected process light with an anti-malware signer, which the
// Threat-Intelligence providers need.
//
// Callers: the driver link's message threads (the process-creation
// translation) and the ETW controller. Thread-safety: any thread; the memo
// has its own lock, the MFT read runs outside it (the later answer stays).
#pragma once

#include <array>
#include <cstdint>

#include "core/status.h"
#include "platform/volume/ntfs.h"
#include "winemu/base/wstring.h"

namespace EventsUtils {

// The times of the file `file_id` (record `record_number`) on the volume at
// `volume_path`; `expected_usn` is the update sequence number the caller
// noted, which the reader checks the file against. An answer for the same
// file (record number, file id and USN), a failure included, is reused for
// 5 s; a volume that answers no NTFS query answers kStatusNotSupported for
// 60 s without being opened again.
[[nodiscard]] NimboStatus GetMftFileNameTimes(const WString& volume_path,
                                              const std::array<uint8_t, 16>& file_id,
                                              uint64_t expected_usn, uint64_t record_number,
                                              FileNameTimes& out);

// The last name-change time of the file at `path` (100-ns units since
// 1601): the change time of its $FILE_NAME attribute, which NTFS writes
// when the name is made or changed and programs cannot set, read from the
// master file table of the path's volume through GetMftFileNameTimes
// (record number: the low 48 bits of `file_reference`). kStatusInvalidParameter for a path
// without a drive or a zero reference; the reader's failure otherwise (a volume that is not
// NTFS answers kStatusNotFound).
[[nodiscard]] NimboStatus GetNameChangeTime(const WString& path,
                                            const std::array<uint8_t, 16>& file_id, uint64_t usn,
                                            uint64_t file_reference, uint64_t& time);

// True on build 15063 or later when the own protection byte is a protected
// process light (type 1) with the anti-malware signer (3) or a higher one.
bool IsRunningAsAntimalwarePpl();

// Empties the memo (tests).
void ClearMftMemoForTesting();

}  // namespace EventsUtils
