// The manifest and response-contents documents of a multi-path get-file.
#include "responseactions/getfile/manifest.h"

#include <utility>

#include "core/logging/logging.h"
#include "responseactions/transaction.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::GetFile {
namespace {

// Turns the records of files into two JSON outputs: a manifest streamed to disk entry by entry,
// and a size-capped list for the response. ManifestWriter is used in the order Begin, AddEntry per
// record, Finish; until Finish has run, the file is not a complete JSON document. AddEntry also
// feeds the response lists and the totals, so all three cover the same records.
// AddResponseContents joins the lists into one document, and LoadResponseContents reads such a
// document back.
constexpr uint32_t kReparsePointAttribute = 0x400;
// The manifest is written in blocks of about this size.
constexpr size_t kWriteBlock = 65536;

// Decodes each sequence and checks its value as well as its shape. C3 A9 gives (0x03 << 6) | 0x29
// = 0xE9, which is at least 0x80 and passes. C0 AF gives 0x2F, too small for two bytes, so this
// overlong form is refused. An empty text is valid.
bool IsValidUtf8Path(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<uint8_t>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t length = 0;
    uint32_t value = 0;
    uint32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Must come before the loop, which would otherwise read past the end for a sequence that is
    // cut off.
    if (at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Besides overlong forms this refuses surrogates, such as ED A0 80, which decodes to 0xD800,
    // and values beyond the Unicode range.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    at += length;
  }
  return true;
}

}  // namespace

const char* EntryStatusText(EntryStatus status) {
  switch (status) {
    case EntryStatus::Acquired:
      return "acquired";
    case EntryStatus::AcquiredChanged:
      return "acquired_changed";
    case EntryStatus::AcquiredAltMethod:
      return "acquired_alt_method";
    case EntryStatus::SkippedChanged:
      return "skipped_changed";
    case EntryStatus::SkippedType:
      return "skipped_type";
    case EntryStatus::SkippedSymlink:
      return "skipped_symlink";
    case EntryStatus::SkippedMount:
      return "skipped_mount";
    case EntryStatus::SkippedPermission:
      return "skipped_permission";
    case EntryStatus::SkippedLocked:
      return "skipped_locked";
    // Also catches a number outside the enum. The texts serve as the keys of the counts in
    // BuildTotals, so a new status needs a case of its own to be counted separately.
    default:
      return "skipped_error";
  }
}

bool IsAcquired(EntryStatus status) {
  return status == EntryStatus::Acquired || status == EntryStatus::AcquiredChanged ||
         status == EntryStatus::AcquiredAltMethod;
}

// Gives UTC with nine fraction digits: 0 seconds and 5000000 nanoseconds become
// "1970-01-01T00:00:00.005000000Z". Without the zero padding that fraction would read as half a
// second. A time that cannot be converted gives an empty string.
std::string FormatTimespecIso(const timespec& time) {
  struct tm parts {};
  const time_t seconds = time.tv_sec;
  if (gmtime_r(&seconds, &parts) == nullptr) return "";
  char text[64];
  if (strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts) == 0) return "";
  char fraction[24];
  snprintf(fraction, sizeof(fraction), ".%09ldZ", static_cast<long>(time.tv_nsec));
  return std::string(text) + fraction;
}

std::string Win32ErrorName(uint32_t code) {
  switch (code) {
    case 2:
      return "ERROR_FILE_NOT_FOUND";
    case 3:
      return "ERROR_PATH_NOT_FOUND";
    case 4:
      return "ERROR_TOO_MANY_OPEN_FILES";
    case 5:
      return "ERROR_ACCESS_DENIED";
    case 21:
      return "ERROR_NOT_READY";
    case 23:
      return "ERROR_CRC";
    case 32:
      return "ERROR_SHARING_VIOLATION";
    case 33:
      return "ERROR_LOCK_VIOLATION";
    case 39:
      return "ERROR_HANDLE_DISK_FULL";
    case 112:
      return "ERROR_DISK_FULL";
    case 123:
      return "ERROR_INVALID_NAME";
    case 206:
      return "ERROR_FILENAME_EXCED_RANGE";
    case 267:
      return "ERROR_DIRECTORY";
    case 1005:
      return "ERROR_UNRECOGNIZED_VOLUME";
    case 1117:
      return "ERROR_IO_DEVICE";
    case 1314:
      return "ERROR_PRIVILEGE_NOT_HELD";
    case 1920:
      return "ERROR_CANT_ACCESS_FILE";
    case 1921:
      return "ERROR_CANT_RESOLVE_FILENAME";
    case 4390:
      return "ERROR_NOT_A_REPARSE_POINT";
    case 4392:
      return "ERROR_INVALID_REPARSE_DATA";
    default:
      // An unlisted code keeps its number, as in "error 87".
      return "error " + std::to_string(code);
  }
}

// Backslashes are escaped as well as quotes, so an escape can be told from the same characters in
// the text: C:\a "b" becomes "C:\\a \"b\"". Escaping line breaks keeps the result on one line.
std::string QuoteArgument(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The order of the tests decides the answer. A followed link is a "symlink" even when no facts
// were gathered; otherwise missing facts give an empty type, which the callers leave out of their
// documents.
std::string EntryTypeName(const FileRecord& record) {
  if (record.followedLink) return "symlink";
  if (!record.factsPresent) return "";
  // The reparse attribute must be set as well: a skipped mount without it goes on to the type bits
  // and can come out as "directory".
  if ((record.status == EntryStatus::SkippedSymlink ||
       record.status == EntryStatus::SkippedMount) &&
      (record.attributes & kReparsePointAttribute) != 0) {
    return "symlink";
  }
  switch (record.typeBits & 0xF000) {
    case 0x2000:
      return "char_device";
    case 0x4000:
      return "directory";
    case 0x8000:
      return "file";
    default:
      return "";
  }
}

NimboStatus AddEntryPathFields(const std::string& path, Quorvel::QuorvelMap& document) {
  std::string directory;
  std::string file_name;
  std::string extension;
  SplitPath(path, directory, file_name, extension);
  TK_RETURN_IF_ERROR(document.SetString("path", path));
  TK_RETURN_IF_ERROR(document.SetString("file_name", file_name));
  TK_RETURN_IF_ERROR(document.SetString("directory", directory));
  if (!extension.empty()) TK_RETURN_IF_ERROR(document.SetString("file_extension", extension));
  // A path that is not valid UTF-8 also gets its exact bytes in hex, so the name can still be
  // recovered: the bytes 61 FF give "61ff".
  if (!IsValidUtf8Path(path)) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(path.size() * 2);
    for (const char c : path) {
      // The cast comes before the shift because char may be signed, and a byte such as FF would
      // then give a negative index.
      hex.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
      hex.push_back(kHex[static_cast<uint8_t>(c) & 0x0F]);
    }
    TK_RETURN_IF_ERROR(document.SetString("path_hex", hex));
  }
  return kStatusSuccess;
}

// Optional keys are written only when the record says the value is known, so a missing key means
// "not known" and is not confused with a real 0 or an empty text. The status is written for every
// record.
NimboStatus BuildManifestEntry(const FileRecord& r, Quorvel::QuorvelMap& d) {
  TK_RETURN_IF_ERROR(AddEntryPathFields(r.path, d));
  const bool acquired = IsAcquired(r.status);
  if (r.factsPresent) {
    TK_RETURN_IF_ERROR(d.SetString("accessed", FormatTimespecIso(r.accessTime)));
    TK_RETURN_IF_ERROR(d.SetString("ctime", FormatTimespecIso(r.changeTime)));
    TK_RETURN_IF_ERROR(d.SetString("mtime", FormatTimespecIso(r.modifyTime)));
    if (r.linkCount != 0) TK_RETURN_IF_ERROR(d.SetU64("nlink", r.linkCount));
    if (r.attributesPresent) TK_RETURN_IF_ERROR(d.SetU64("flags", r.attributes));
    const std::string type = EntryTypeName(r);
    if (!type.empty()) TK_RETURN_IF_ERROR(d.SetString("type", type));
  }
  if (r.creationPresent) {
    TK_RETURN_IF_ERROR(d.SetString("created", FormatTimespecIso(r.creationTime)));
  }
  if (r.afterPresent) {
    TK_RETURN_IF_ERROR(d.SetString("ctime_after", FormatTimespecIso(r.changeTimeAfter)));
    TK_RETURN_IF_ERROR(d.SetString("mtime_after", FormatTimespecIso(r.modifyTimeAfter)));
    TK_RETURN_IF_ERROR(d.SetU64("size_after", r.sizeAfter));
  }
  if (r.identityPresent) {
    TK_RETURN_IF_ERROR(d.SetU64("device", r.device));
    TK_RETURN_IF_ERROR(d.SetU64("inode", r.inode));
  }
  if (!r.mountPoint.empty()) TK_RETURN_IF_ERROR(d.SetString("mountpoint", r.mountPoint));
  if (!r.ownerSid.empty()) TK_RETURN_IF_ERROR(d.SetString("owner_sid", r.ownerSid));
  if (!r.reason.empty()) TK_RETURN_IF_ERROR(d.SetString("reason", r.reason));
  if (!r.linkTarget.empty()) TK_RETURN_IF_ERROR(d.SetString("target_path", r.linkTarget));
  if (r.systemError != 0) {
    TK_RETURN_IF_ERROR(d.SetString("system_error", Win32ErrorName(r.systemError)));
  }
  TK_RETURN_IF_ERROR(d.SetString("status", EntryStatusText(r.status)));
  // The hash, size and archive path describe a stored copy, so a skipped entry does not get them.
  if (acquired) {
    TK_RETURN_IF_ERROR(d.SetString("read_method", r.readMethod));
    TK_RETURN_IF_ERROR(d.SetString("sha256", r.sha256));
    TK_RETURN_IF_ERROR(d.SetU64("size", r.size));
    TK_RETURN_IF_ERROR(d.SetString("zip_path", r.zipPath));
  }
  return kStatusSuccess;
}

NimboStatus BuildContentsEntry(const FileRecord& r, Quorvel::QuorvelMap& d) {
  std::string directory;
  std::string file_name;
  std::string extension;
  SplitPath(r.path, directory, file_name, extension);
  TK_RETURN_IF_ERROR(d.SetString("file_name", file_name));
  TK_RETURN_IF_ERROR(d.SetString("path", r.path));
  if (!r.reason.empty()) TK_RETURN_IF_ERROR(d.SetString("reason", r.reason));
  TK_RETURN_IF_ERROR(d.SetString("status", EntryStatusText(r.status)));
  const std::string type = EntryTypeName(r);
  if (!type.empty()) TK_RETURN_IF_ERROR(d.SetString("type", type));
  if (IsAcquired(r.status)) {
    TK_RETURN_IF_ERROR(d.SetString("sha256", r.sha256));
    TK_RETURN_IF_ERROR(d.SetU64("size", r.size));
    TK_RETURN_IF_ERROR(d.SetString("zip_path", r.zipPath));
  }
  return kStatusSuccess;
}

NimboStatus BuildTotals(const ManifestTotals& totals, Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.SetU64("bytes", totals.bytes));
  Quorvel::QuorvelMap counts;
  // Each status gets a key, with 0 where no entry had it. The cast relies on the enum values
  // running from 0 to kEntryStatusCount - 1 without gaps.
  for (size_t i = 0; i < kEntryStatusCount; ++i) {
    TK_RETURN_IF_ERROR(
        counts.SetU64(EntryStatusText(static_cast<EntryStatus>(i)), totals.counts[i]));
  }
  TK_RETURN_IF_ERROR(document.SetMapMoved("counts", std::move(counts)));
  return document.SetU64("files", totals.entries);
}

NimboStatus AddLimits(const FileEnum::Limits& limits, Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.SetU64("max_depth", limits.maxDepth));
  TK_RETURN_IF_ERROR(document.SetU64("max_files", limits.maxFiles));
  return document.SetU64("max_total_bytes", limits.maxTotalBytes);
}

NimboStatus ResponseContentsLists::Add(const FileRecord& record) {
  const bool acquired = IsAcquired(record.status);
  size_t& bytes = acquired ? acquiredBytes_ : skippedBytes_;
  // Acquired and skipped entries have separate byte counts. The entry that crosses the cap is
  // counted but not stored, so the count stays above the cap and later entries of that kind return
  // here, even small ones. Success is still returned; AddResponseContents finds the shortfall by
  // comparing numbers.
  if (bytes > kCapBytes) return kStatusSuccess;
  Quorvel::QuorvelMap entry;
  TK_RETURN_IF_ERROR(BuildContentsEntry(record, entry));
  std::string json;
  TK_RETURN_IF_ERROR(entry.ToJson(json));
  // The extra byte allows for the comma between entries, and AddResponseContents counts the same
  // way.
  bytes += json.size() + 1;
  if (bytes <= kCapBytes) (acquired ? acquired_ : skipped_).push_back(std::move(json));
  return kStatusSuccess;
}

NimboStatus AddResponseContents(const ResponseContentsLists& lists, uint64_t entries_written,
                                Quorvel::QuorvelMap& document) {
  TK_RETURN_IF_ERROR(document.EnsureVector("contents"));
  size_t total = 0;
  uint64_t appended = 0;
  bool full = false;
  // Both lists share one cap here, and the acquired entries go first. Add kept each list within
  // the cap by itself, so the acquired entries fit and the skipped ones get the room that is left.
  for (const auto* list : {&lists.Acquired(), &lists.Skipped()}) {
    for (const std::string& text : *list) {
      if (total + text.size() + 1 > ResponseContentsLists::kCapBytes) {
        full = true;
        break;
      }
      Quorvel::QuorvelMap entry;
      TK_RETURN_IF_ERROR(entry.FromJson(text, 0));
      TK_RETURN_IF_ERROR(document.AppendMap("contents", entry));
      total += text.size() + 1;
      ++appended;
    }
    if (full) break;
  }
  // entries_written must also count the records that Add dropped: 500 written and 480 appended
  // gives true.
  return document.SetBool("contents_truncated", appended < entries_written);
}

NimboStatus LoadResponseContents(const std::string& json, std::vector<UploadProvider>& out,
                                 bool& truncated) {
  out.clear();
  if (json.empty()) return TK_FAIL(kStatusInvalidParameter);
  Quorvel::QuorvelMap document;
  TK_RETURN_IF_ERROR(document.FromJson(json, 0));
  // Without a readable flag the list is taken as incomplete. A missing "contents" likewise gives
  // an empty list, not an error.
  if (document.GetBool("contents_truncated", truncated) != kStatusSuccess) truncated = true;
  uint64_t count = 0;
  if (document.GetVectorSize("contents", count) != kStatusSuccess) count = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // A new map for each entry, since its pointer is handed over to the provider.
    auto entry = std::make_shared<Quorvel::QuorvelMap>();
    if (document.GetMapAt("contents", i, *entry) != kStatusSuccess) continue;
    UploadProvider provider;
    TK_RETURN_IF_ERROR(UploadProvider::SetDocument(provider, std::move(entry)));
    out.push_back(std::move(provider));
  }
  return kStatusSuccess;
}

ManifestWriter::~ManifestWriter() { Close(); }

// Clearing the pointer makes a second call harmless, which matters because Begin, Finish and the
// destructor all come through here.
void ManifestWriter::Close() {
  if (file_ != nullptr) (void)fclose(file_);
  file_ = nullptr;
}

NimboStatus ManifestWriter::Write(const std::string& text) {
  if (file_ == nullptr) return TK_FAIL(kStatusInvalidState);
  if (fwrite(text.data(), 1, text.size(), file_) != text.size()) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

NimboStatus ManifestWriter::Begin(const WString& path, const Quorvel::QuorvelMap& header) {
  Close();
  std::string json;
  TK_RETURN_IF_ERROR(header.ToJson(json));
  // The closing brace must be the last character, since it is removed below to keep the object
  // open: {"a":1} becomes {"a":1,"files":[. The comma relies on the header having at least one
  // key.
  if (json.size() < 2 || json.back() != '}') return TK_FAIL(kStatusInvalidParameter);
  std::string linux_path;
  if (!winemu::DosPathToLinux(path, &linux_path)) return TK_FAIL(kStatusIOError);
  file_ = fopen(linux_path.c_str(), "wb");
  if (file_ == nullptr) return TK_FAIL(kStatusIOError);
  (void)setvbuf(file_, nullptr, _IOFBF, kWriteBlock);
  json.pop_back();
  json += ",\"files\":[";
  first_ = true;
  return Write(json);
}

NimboStatus ManifestWriter::AddEntry(const FileRecord& record, ResponseContentsLists& lists,
                                     ManifestTotals& totals) {
  if (file_ == nullptr) return TK_FAIL(kStatusInvalidState);
  Quorvel::QuorvelMap entry;
  // The entry is built in full before anything is written, so a record that cannot be turned into
  // JSON leaves the file unchanged.
  TK_RETURN_IF_ERROR(BuildManifestEntry(record, entry));
  std::string json;
  TK_RETURN_IF_ERROR(entry.ToJson(json));
  if (!first_) json.insert(json.begin(), ',');
  TK_RETURN_IF_ERROR(Write(json));
  first_ = false;
  TK_RETURN_IF_ERROR(lists.Add(record));
  ++totals.entries;
  const auto index = static_cast<size_t>(record.status);
  // A status outside the enum is counted in the last slot instead of writing past the end of the
  // array.
  ++totals.counts[index < kEntryStatusCount ? index : kEntryStatusCount - 1];
  if (IsAcquired(record.status)) totals.bytes += record.size;
  return kStatusSuccess;
}

NimboStatus ManifestWriter::Finish(const Quorvel::QuorvelMap& collection,
                                   const ManifestTotals& totals) {
  if (file_ == nullptr) return TK_FAIL(kStatusInvalidState);
  Quorvel::QuorvelMap totals_document;
  TK_RETURN_IF_ERROR(BuildTotals(totals, totals_document));
  std::string collection_json;
  std::string totals_json;
  TK_RETURN_IF_ERROR(collection.ToJson(collection_json));
  TK_RETURN_IF_ERROR(totals_document.ToJson(totals_json));
  // Closes the "files" list and then the object that Begin left open.
  TK_RETURN_IF_ERROR(
      Write("],\"collection\":" + collection_json + ",\"totals\":" + totals_json + "}"));
  // Writes are buffered, so a full disk may show only now. Close drops the result of fclose, so
  // the flush and the error flag must be checked before it.
  const bool flushed = fflush(file_) == 0 && ferror(file_) == 0;
  Close();
  return flushed ? kStatusSuccess : TK_FAIL(kStatusIOError);
}

}  // namespace ResponseActions::GetFile
