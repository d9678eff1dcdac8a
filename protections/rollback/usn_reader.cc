// The change-journal reader and the merge of its entries per file.
#include "protections/rollback/usn_reader.h"

#include <cstring>

#include "core/logging/unit_trace.h"
#include "protections/rollback/file_entry_merger.h"
#include "winemu/files/file_api.h"

namespace {

constexpr char kUsnUtils[] = "RollbackUsnUtils";
constexpr char kVolume[] = "RollbackVolume";
// Room for one read's output, including the 8-byte next USN at its front. A version 3 record with
// a 255-character name takes 76 + 510 bytes, rounded up to 592, so a whole record fits easily.
constexpr size_t kReadBufferSize = 4096;

// Copies instead of casting the pointer, because a record field at an arbitrary byte address need
// not be aligned. The value is taken in the host's byte order, and the caller must have proved
// that the bytes exist; the two readers below work alike.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t Read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
int64_t Read64(const uint8_t* p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

namespace RollbackUsnUtils {

NimboStatus QueryUsnJournal(WStringView volume_path, winemu::USN_JOURNAL_DATA_V1& out) {
  // CreateFileW needs a terminated string, which a view does not promise.
  const WString path(volume_path);
  winemu::HANDLE volume = winemu::CreateFileW(
      path.c_str(), winemu::GENERIC_READ | winemu::GENERIC_WRITE,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, 0, nullptr);
  if (volume == winemu::INVALID_HANDLE_VALUE) {
    // The error is fetched before logging, since a later API call could replace the thread's last
    // error.
    const auto error = winemu::GetLastError();
    TK_UNIT_LOG(kUsnUtils, kLogDebug, "CreateFileW failed: %u for volume: %S",
                static_cast<unsigned>(error), path.c_str());
    TK_UNIT_TRACE_SYSTEM_ERROR(kUsnUtils, kStatusFailureToOpenFile, error);
    return kStatusFailureToOpenFile;
  }
  // A failed query is kept in this variable instead of returned at once, so that the volume handle
  // is closed on both paths.
  NimboStatus status = kStatusSuccess;
  winemu::DWORD returned = 0;
  if (!winemu::DeviceIoControl(volume, winemu::FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &out,
                               sizeof(out), &returned, nullptr)) {
    const auto error = winemu::GetLastError();
    TK_UNIT_LOG(kUsnUtils, kLogDebug,
                "DeviceIoControl FSCTL_QUERY_USN_JOURNAL failed: %u for volume: %S",
                static_cast<unsigned>(error), path.c_str());
    TK_UNIT_TRACE_SYSTEM_ERROR(kUsnUtils, kStatusAnIoctlCallFailed, error);
    status = kStatusAnIoctlCallFailed;
  }
  // A failed close is only logged; the journal data already obtained stays valid and the status is
  // unchanged.
  if (!winemu::CloseHandle(volume)) {
    TK_UNIT_LOG(kUsnUtils, kLogWarning, "CloseHandle failed: %u for destination volume: %S",
                static_cast<unsigned>(winemu::GetLastError()), path.c_str());
  }
  return status;
}

// Both versions keep the file id at offset 8. In version 3 the file id and the parent id each grow
// from 8 to 16 bytes, so the later fields move by 16: the reason goes from 40 to 56. Any version
// other than 3 is read as version 2, so the caller must have sorted out the rest.
Rollback::SUsnFileEntry MakeFileEntry(const uint8_t* record) {
  Rollback::SUsnFileEntry entry;
  entry.descriptor.dwSize = sizeof(winemu::FILE_ID_DESCRIPTOR);
  if (Read16(record + 4) == 3) {
    entry.descriptor.Type = winemu::ExtendedFileIdType;
    std::memcpy(entry.descriptor.FileId, record + 8, 16);
    entry.reason = Read32(record + 56);
  } else {
    entry.descriptor.Type = winemu::FileIdType;
    // Only the lower half of the 16-byte id is written. The upper half must be zero, because
    // entries are merged by their whole descriptor and stray bytes would split one file into
    // several.
    std::memcpy(entry.descriptor.FileId, record + 8, 8);
    entry.reason = Read32(record + 40);
  }
  return entry;
}

}  // namespace RollbackUsnUtils

namespace RollbackVolume {

// Counters and entries are added to what the caller passes in, so one summary and one list can run
// through successive reads. Entries appended before a malformed record stay in the list.
WalkEnd WalkUsnRecords(const uint8_t* data, size_t bytes, int64_t start_usn, int64_t end_usn,
                       Rollback::SRollbackResultSummary& summary,
                       std::vector<Rollback::SUsnFileEntry>& entries) {
  // Skips the next USN. An output of exactly 8 bytes has no records and gives kGoOn.
  size_t at = 8;
  while (at < bytes) {
    // The header, and the whole record by its length, lie inside the bytes;
    // a length below the header could never advance the walk.
    if (bytes - at < 8) {
      TK_UNIT_LOG(kVolume, kLogDebug, "Critical: invalid USN encountered");
      return WalkEnd::kMalformed;
    }
    const uint8_t* record = data + at;
    const uint32_t length = Read32(record);
    const uint16_t version = Read16(record + 4);
    // Comparing with the remaining bytes avoids a sum that could overflow, and the loop condition
    // keeps the subtraction from going below zero.
    if (length < 8 || length > bytes - at) {
      TK_UNIT_LOG(kVolume, kLogDebug, "Critical: invalid USN encountered");
      return WalkEnd::kMalformed;
    }
    // Only the common header is relied on here. The USN of such a record is not read, so it can
    // neither end the walk nor change LastEnumeratedUsn: a version 4 record is stepped over even
    // if its USN lies beyond the end stamp.
    if (version != 2 && version != 3) {
      TK_UNIT_LOG(kVolume, kLogDebug, "USN record with unknown major version: %u",
                  static_cast<unsigned>(version));
      ++summary.UsnEnumeratedCount;
      ++summary.UsnUnknownVerCount;
      at += length;
      continue;
    }
    const bool v3 = version == 3;
    // The minimum covers every fixed field read below; the last one, the name offset, ends at byte
    // 60 in version 2 and at byte 76 in version 3.
    const uint32_t smallest =
        v3 ? RollbackUsnUtils::kMinRecordLengthV3 : RollbackUsnUtils::kMinRecordLengthV2;
    if (length < smallest) {
      TK_UNIT_LOG(kVolume, kLogDebug, "Critical: invalid USN encountered");
      return WalkEnd::kMalformed;
    }
    const uint32_t name_length = Read16(record + (v3 ? 72 : 56));
    const uint32_t name_offset = Read16(record + (v3 ? 74 : 58));
    // Both values come from 16-bit fields, so their 32-bit sum cannot wrap. For example, offset 76
    // with a name length of 200 gives 276 and is refused in an 80-byte record.
    if (name_offset + name_length > length) {
      TK_UNIT_LOG(kVolume, kLogDebug, "Critical: invalid USN encountered");
      return WalkEnd::kMalformed;
    }
    const int64_t usn = Read64(record + (v3 ? 40 : 24));
    // Stored before the end test, so the record that reaches the end stamp is remembered here
    // although it is not counted.
    summary.LastEnumeratedUsn = usn;
    summary.UsnEndReached = usn >= end_usn;
    if (summary.UsnEndReached) return WalkEnd::kEndReached;
    ++summary.UsnEnumeratedCount;
    // With a start of 100, a record at USN 50 is only enumerated, while one at 150 is also
    // processed and becomes an entry.
    if (usn >= start_usn) {
      ++summary.UsnProcessedCount;
      entries.push_back(RollbackUsnUtils::MakeFileEntry(record));
    }
    at += length;
  }
  return WalkEnd::kGoOn;
}

std::vector<Rollback::SUsnFileEntry> ReadUsnRecords(winemu::HANDLE volume, uint64_t journal_id,
                                                    int64_t start_usn, int64_t end_usn,
                                                    Rollback::SRollbackResultSummary& summary) {
  std::vector<Rollback::SUsnFileEntry> entries;
  std::vector<uint8_t> buffer(kReadBufferSize, 0);
  winemu::READ_USN_JOURNAL_DATA_V1 request;
  request.StartUsn = start_usn;
  // Accepts every kind of change; the reasons are combined per file later.
  request.ReasonMask = 0xFFFFFFFF;
  // Records are wanted for changes to files that are still open too, not just the final ones
  // written at close.
  request.ReturnOnlyOnClose = 0;
  // Together with BytesToWaitFor at zero, this makes a read at the journal's tail return at once
  // instead of blocking.
  request.Timeout = 0;
  request.BytesToWaitFor = 0;
  // USNs have meaning only within one journal, so a read with the id of another journal fails and
  // yields no entries.
  request.UsnJournalID = journal_id;
  request.MinMajorVersion = 2;
  request.MaxMajorVersion = 3;
  for (;;) {
    winemu::DWORD returned = 0;
    if (!winemu::DeviceIoControl(volume, winemu::FSCTL_READ_USN_JOURNAL, &request, sizeof(request),
                                 buffer.data(), static_cast<winemu::DWORD>(buffer.size()),
                                 &returned, nullptr)) {
      TK_UNIT_LOG(kVolume, kLogDebug, "DeviceIoControl FSCTL_READ_USN_JOURNAL failed: %u",
                  static_cast<unsigned>(winemu::GetLastError()));
      return entries;
    }
    // Without 8 bytes there is no next USN to continue from, and the walk would take so short an
    // output for an empty one.
    if (returned < 8) {
      TK_UNIT_LOG(kVolume, kLogDebug, "Critical: invalid USN encountered");
      return entries;
    }
    // The end stamp and a malformed record both stop the reading; the caller can tell them apart
    // by UsnEndReached in the summary.
    if (WalkUsnRecords(buffer.data(), returned, start_usn, end_usn, summary, entries) !=
        WalkEnd::kGoOn) {
      return entries;
    }
    const int64_t next = Read64(buffer.data());
    // Nothing at or beyond the end stamp yet and nothing new: the request
    // does not wait, so asking again would only repeat this answer.
    if (next <= request.StartUsn) return entries;
    request.StartUsn = next;
  }
}

// The count stored is that of distinct files, not of journal records: three changes to one file
// add one.
std::vector<Rollback::SUsnFileEntry> MergeFileEntries(
    const std::vector<Rollback::SUsnFileEntry>& entries,
    Rollback::SRollbackResultSummary& summary) {
  Rollback::FileEntryMerger merger;
  for (const auto& entry : entries) merger.Add(entry);
  std::vector<Rollback::SUsnFileEntry> files = merger.Take();
  summary.FilesToRevertCount = files.size();
  summary.RevertEndReached = true;
  return files;
}

}  // namespace RollbackVolume
