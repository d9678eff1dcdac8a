// The multi-path get-file's documents: the entry record every walked entry
// becomes, the streamed "manifest.json" (header, one full entry per walked
// entry, collection, totals) written straight to "manifest.json.part" so
// that memory stays bounded whatever the number of entries, and the much
// smaller response contents ("output.json"): capped lists of short entry
// records, a truncation flag and the totals.
//
// Callers: the multi-path store (multi_file.h) and the get-file upload step.
// Thread-safety: pure functions; a writer and its lists belong to one store.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/paths/enumerate.h"
#include "responseactions/fileapi/result_archive.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::GetFile {

enum class EntryStatus : int32_t {
  Acquired = 0,
  AcquiredChanged = 1,
  AcquiredAltMethod = 2,
  SkippedChanged = 3,
  SkippedType = 4,
  SkippedSymlink = 5,
  SkippedMount = 6,
  SkippedPermission = 7,
  SkippedLocked = 8,
  SkippedError = 9,
};
inline constexpr size_t kEntryStatusCount = 10;

// "acquired" ... "skipped_error"; values outside the range are "skipped_error".
const char* EntryStatusText(EntryStatus status);
// Only acquired entries have data in the archive.
bool IsAcquired(EntryStatus status);

// One walked entry as the manifest describes it.
struct FileRecord {
  std::string path;
  EntryStatus status = EntryStatus::SkippedError;
  std::string reason;
  uint32_t systemError = 0;
  std::string zipPath;
  std::string readMethod;
  uint64_t size = 0;
  std::string sha256;
  bool factsPresent = false;
  uint32_t typeBits = 0;  // 0x8000 file, 0x4000 directory, 0x2000 character device
  uint64_t linkCount = 0;
  timespec modifyTime{};
  timespec changeTime{};
  timespec accessTime{};
  uint32_t attributes = 0;
  bool identityPresent = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string mountPoint;
  std::string linkTarget;
  bool followedLink = false;
  bool creationPresent = false;
  timespec creationTime{};
  bool attributesPresent = false;
  std::string ownerSid;
  bool afterPresent = false;
  uint64_t sizeAfter = 0;
  timespec modifyTimeAfter{};
  timespec changeTimeAfter{};
};

struct ManifestTotals {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  std::array<uint64_t, kEntryStatusCount> counts{};
};

// "%Y-%m-%dT%H:%M:%S" and ".%09ldZ" in UTC; empty when the seconds cannot
// be converted.
std::string FormatTimespecIso(const timespec& time);
// The Windows error name of a code, "error <code>" for codes not listed.
std::string Win32ErrorName(uint32_t code);
// The text between double quotes, with newline, carriage return, quote and
// backslash escaped.
std::string QuoteArgument(const std::string& text);
// "symlink", "char_device", "directory", "file" or empty.
std::string EntryTypeName(const FileRecord& record);

// "path", "file_name", "directory", "file_extension" (when not empty) and
// "path_hex" for a path that is not valid UTF-8.
NimboStatus AddEntryPathFields(const std::string& path, Quorvel::QuorvelMap& document);
NimboStatus BuildManifestEntry(const FileRecord& record, Quorvel::QuorvelMap& document);
NimboStatus BuildContentsEntry(const FileRecord& record, Quorvel::QuorvelMap& document);
NimboStatus BuildTotals(const ManifestTotals& totals, Quorvel::QuorvelMap& document);
// "max_depth", "max_files", "max_total_bytes".
NimboStatus AddLimits(const FileEnum::Limits& limits, Quorvel::QuorvelMap& document);

// The short entries kept for the response, each list capped.
class ResponseContentsLists {
 public:
  static constexpr size_t kCapBytes = 524288;
  NimboStatus Add(const FileRecord& record);
  const std::vector<std::string>& Acquired() const { return acquired_; }
  const std::vector<std::string>& Skipped() const { return skipped_; }

 private:
  std::vector<std::string> acquired_;
  std::vector<std::string> skipped_;
  size_t acquiredBytes_ = 0;
  size_t skippedBytes_ = 0;
};

// "contents" (acquired first, then the others, within the cap) and
// "contents_truncated" (fewer than `entries_written`).
NimboStatus AddResponseContents(const ResponseContentsLists& lists, uint64_t entries_written,
                                Quorvel::QuorvelMap& document);
// The response contents back as upload providers (the upload's list);
// "contents_truncated" true when absent.
// kStatusInvalidParameter an empty text; the parser's status.
NimboStatus LoadResponseContents(const std::string& json, std::vector<UploadProvider>& out,
                                 bool& truncated);

// Streams "manifest.json": the header without its closing brace, the
// entries, the collection and the totals.
class ManifestWriter {
 public:
  ManifestWriter() = default;
  ~ManifestWriter();
  ManifestWriter(const ManifestWriter&) = delete;
  ManifestWriter& operator=(const ManifestWriter&) = delete;

  // kStatusInvalidParameter a header that does not serialise to an object;
  // kStatusIOError when the file cannot be written.
  NimboStatus Begin(const WString& path, const Quorvel::QuorvelMap& header);
  // kStatusInvalidState before Begin; kStatusIOError a failed write.
  NimboStatus AddEntry(const FileRecord& record, ResponseContentsLists& lists,
                       ManifestTotals& totals);
  NimboStatus Finish(const Quorvel::QuorvelMap& collection, const ManifestTotals& totals);
  void Close();

 private:
  NimboStatus Write(const std::string& text);
  FILE* file_ = nullptr;
  bool first_ = true;
};

}  // namespace ResponseActions::GetFile
