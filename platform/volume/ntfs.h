// The MFT file-record reader. NTFS keeps four timestamps in every
// $FILE_NAME attribute of a file's MFT record beside the ones programs can
// set ($STANDARD_INFORMATION); the ordinary file calls never change them.
// Ntfs::ReadFileNameTimes reads them straight from the record through the
// NTFS file-system controls, after proving that the record still belongs
// to the file the caller saw (its file reference, sequence number
// included) and that the file has not changed since the update sequence
// number (USN) the caller noted. The event enrichment uses it for process
// events. MftAnalyzer does the work for one call; its log lines name it.
//
// Records come from FSCTL_GET_NTFS_FILE_RECORD with their update sequence
// fixups applied. Every offset and length taken from a record (header,
// attribute, resident value, attribute-list entry, name) is checked against
// the bytes the record holds before it is used; a record that fails such a
// check counts as a validation error, so a damaged record gives no times.
// Thread-safety: ReadFileNameTimes may run on any thread; an MftAnalyzer is
// confined to the call that made it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "core/status.h"
#include "winemu/base/handles.h"
#include "winemu/base/wstring.h"
#include "winemu/files/file_api.h"

// The times of one $FILE_NAME attribute (FILETIME values), and a word that
// is always 0.
struct FileNameTimes {
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t mftChangeTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t reserved = 0;

  friend bool operator==(const FileNameTimes&, const FileNameTimes&) = default;
};

// The reader of one file's MFT records; lives for one ReadFileNameTimes.
class MftAnalyzer {
 public:
  // `file`: an open handle of any object of the volume, borrowed. `event`:
  // an auto-reset event for the overlapped controls, borrowed.
  MftAnalyzer(winemu::HANDLE file, winemu::HANDLE event) : file_(file) {
    overlapped_.hEvent = event;
  }

  // Reads record `record_number` and proves it is the base record of the
  // file `expected_reference` ((sequence << 48) | record number) whose
  // $STANDARD_INFORMATION, in the base record and every extension record
  // its $ATTRIBUTE_LIST names, carries `expected_usn`; then *out gets the
  // times of its Win32 name, else its Win32-and-DOS name, else its POSIX
  // name (a DOS-only name is never used). kStatusNotSupported when the volume answers no
  // NTFS volume query (it is not NTFS: no record of it can be read); kStatusNotFound for no
  // record (a free record number: the system answered with another) or no usable name;
  // kStatusInvalidValue for a record that is not "FILE", not in use, an extension record, or
  // another file's (the sequence number differs: the file was deleted and its record reused);
  // kStatusInvalidOrUnpermittedStateEncountered ("validation errors" logged at level 7) when a USN
  // differed or a record was malformed.
  [[nodiscard]] NimboStatus Analyze(uint64_t expected_reference, uint64_t expected_usn,
                                    uint64_t record_number, FileNameTimes& out);

  // The output of FSCTL_GET_NTFS_FILE_RECORD for `record_number` (the
  // 12-byte header, then the record), or nothing (traced): no event
  // (kStatusInvalidOrUnpermittedStateEncountered), a failed control (kStatusAnIoctlCallFailed), an
  // answer for another record (kStatusInvalidValue), or an answer whose record length exceeds what
  // was returned (kStatusInvalidFormat).
  std::optional<std::vector<uint8_t>> ReadFileRecord(uint64_t record_number);

  // One attribute of a record of the file, `attribute` holding exactly its
  // bytes. kStatusInvalidParameter for an empty attribute; kStatusInvalidValue for a USN that
  // differs; kStatusInvalidFormat for a resident value or name that does not fit its attribute; the
  // statuses of ProcessAttributeList. Validation failures count in the error count.
  [[nodiscard]] NimboStatus ProcessAttribute(uint64_t file_reference,
                                             std::span<const uint8_t> attribute);

  // Walks the extension records an $ATTRIBUTE_LIST value names, each once,
  // passing their attributes to ProcessAttribute. kStatusInvalidParameter for no value;
  // kStatusInvalidFormat for a record that cannot be read, is not in use or is malformed;
  // kStatusInvalidOrUnpermittedStateEncountered for a record of another base.
  [[nodiscard]] NimboStatus ProcessAttributeList(uint64_t base_reference, const uint8_t* value,
                                                 uint32_t length);

  uint32_t validation_errors() const { return validation_errors_; }

 private:
  // The record inside an FSCTL output, bounded by its bytes in use; empty
  // when the header does not fit.
  static std::span<const uint8_t> RecordOf(const std::vector<uint8_t>& output);
  // Splits a record into its attributes up to the end marker. kStatusInvalidFormat when an
  // attribute runs past the record or has a length that cannot be.
  static NimboStatus SplitAttributes(std::span<const uint8_t> record,
                                     std::vector<std::span<const uint8_t>>& attributes);

  winemu::HANDLE file_;
  winemu::OVERLAPPED overlapped_{};
  uint32_t buffer_size_ = 0;
  bool not_ntfs_ = false;  // the volume query failed: the volume is not NTFS
  uint64_t expected_usn_ = 0;
  std::map<uint8_t, FileNameTimes> names_;
  uint32_t validation_errors_ = 0;
};

namespace Ntfs {

// The $FILE_NAME times of the file at `path`, read from MFT record
// `record_number`: `expected_file_id`'s first 8 bytes are the file
// reference the caller saw, `expected_usn` the USN it noted. Opens the
// path for attribute access with the default sharing (an open failure is
// returned unchanged), then runs MftAnalyzer::Analyze with a fresh event
// and closes both. On a volume that is not NTFS the controls fail (traced
// kStatusAnIoctlCallFailed) and the result is kStatusNotSupported; kStatusFailedToCreateAnEvent
// when the event cannot be made; the statuses of Analyze.
[[nodiscard]] NimboStatus ReadFileNameTimes(const WString& path,
                                            const std::array<uint8_t, 16>& expected_file_id,
                                            uint64_t expected_usn, uint64_t record_number,
                                            FileNameTimes& out);

}  // namespace Ntfs
