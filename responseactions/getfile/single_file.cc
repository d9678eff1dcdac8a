// The single-file road of get-file: one file (links followed, at most 40)
// into "upload.zip" with "upload.info" and the version-1 "manifest.json";
// a locked file read from a volume snapshot with force, a copy of the file
// when zipping it in place fails, and whether it changed while read.
#include <time.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "platform/paths/handle_info.h"
#include "platform/paths/path_text.h"
#include "platform/volume/vss.h"
#include "responseactions/feature_state.h"
#include "responseactions/fileapi/result_archive.h"
#include "responseactions/getfile/getfile_kind.h"
#include "responseactions/getfile/manifest.h"
#include "responseactions/getfile/quarantine_sample.h"
#include "rules/common_schema/common_schema_fields.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace ResponseActions::GetFile {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinks = 40;

struct FileTimes {
  std::string mtimeText, createdText, accessedText;
  std::string mtimeIso, createdIso, accessedIso;
};

WString InDirectory(const WString& directory, const char16_t* name) {
  WString out = directory;
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  out += name;
  return out;
}

uint64_t Join(const winemu::FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// "yyyy-MM-dd HH:mm:ssZ", or the nine-digit ISO form; empty for time 0.
std::string FileTimeText(uint64_t filetime, bool iso) {
  if (filetime == 0 || filetime < winemu::kFileTimeUnixEpoch) return "";
  const uint64_t since = filetime - winemu::kFileTimeUnixEpoch;
  const time_t seconds = static_cast<time_t>(since / 10000000ull);
  struct tm parts {};
  if (gmtime_r(&seconds, &parts) == nullptr) return "";
  char text[64];
  if (iso) {
    snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%09luZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<unsigned long>((filetime % 10000000ull) * 100));
  } else {
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%SZ", &parts);
  }
  return text;
}

NimboStatus ReadFileTimes(const WString& path, FileTimes& times) {
  winemu::WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    return winemu::GetLastError() == winemu::ERROR_FILE_NOT_FOUND ? kStatusFailedToResolveFilePath
                                                                  : TK_FAIL(kStatusExternalFailure);
  }
  times.mtimeText = FileTimeText(Join(data.ftLastWriteTime), false);
  times.createdText = FileTimeText(Join(data.ftCreationTime), false);
  times.accessedText = FileTimeText(Join(data.ftLastAccessTime), false);
  times.mtimeIso = FileTimeText(Join(data.ftLastWriteTime), true);
  times.createdIso = FileTimeText(Join(data.ftCreationTime), true);
  times.accessedIso = FileTimeText(Join(data.ftLastAccessTime), true);
  return kStatusSuccess;
}

timespec Now() {
  const uint64_t since = winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch;
  timespec out{};
  out.tv_sec = static_cast<time_t>(since / 10000000ull);
  out.tv_nsec = static_cast<long>((since % 10000000ull) * 100);
  return out;
}

std::string CommandLineText(const Transaction& transaction) {
  std::string path;
  (void)StringLib::WideToUtf8(transaction.path, path);
  return "get-file --path \"" + path + "\"" + (transaction.force ? " --force" : "") +
         " --comment \"" + transaction.comment + "\"";
}

void RemoveLeftovers(const WString& directory) {
  for (const char16_t* name : {u"upload.sample", u"upload.info", u"manifest.json", u"source.tmp"}) {
    (void)winemu::DeleteFileW(InDirectory(directory, name).c_str());
  }
}

NimboStatus WriteText(const WString& path, const std::string& text) {
  (void)winemu::DeleteFileW(path.c_str());
  Buffer bytes;
  bytes.Assign(text.data(), text.size());
  return Vantrell::File::WriteWholeFile(path, bytes);
}

}  // namespace

// Trailing dots and blanks are dropped before the comparison; the two
// names of the archive's own members get " (1)" before their extension.
std::string ArchiveEntryName(const std::string& file_name) {
  std::string copy = file_name;
  while (!copy.empty() && (copy.back() == '.' || copy.back() == ' ')) copy.pop_back();
  std::string lowered = copy;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lowered == "upload.info" || lowered == "manifest.json") {
    const size_t dot = copy.rfind('.');
    return copy.substr(0, dot) + " (1)" + copy.substr(dot);
  }
  return file_name;
}

namespace {

// The acquisition proper; AcquireSingleFile removes the temporary files and
// writes the failure line whatever step ended it.
NimboStatus AcquireInto(Transaction& transaction, Vss::SnapshotSetPtr& snapshots) {
  transaction.state = 3;
  const timespec collection_start = Now();
  const WString& source = transaction.path;
  std::string source_utf8;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(source, source_utf8));
  std::string host;
  if (!winemu::DosPathToLinux(source, &host)) return kStatusNotFound;
  std::error_code ec;
  const fs::file_status status = fs::status(host, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return kStatusNotFound;
  bool cloud_only = false;
  if (EntryOpener::IsCloudPlaceholder(source, cloud_only) == kStatusSuccess && cloud_only) {
    TK_LOG(kLogInfo, "[get-file][%s] does not download %ws: its data is only in the cloud",
           transaction.actionId.c_str(), source.c_str());
    return kStatusFileDataIsOnlyInTheCloud;
  }
  UploadFileProperties& properties = transaction.properties;
  properties = UploadFileProperties{};
  properties.path = source;
  const uintmax_t size = fs::file_size(host, ec);
  if (ec) return TK_FAIL(kStatusExternalFailure);
  properties.size = size;
  if (IsDiskSpaceLow(size)) return kStatusNotEnoughDiskSpace;
  std::string directory_text, name_text, extension_text;
  SplitPath(source_utf8, directory_text, name_text, extension_text);
  (void)StringLib::Utf8ToWide(directory_text, properties.directory);
  (void)StringLib::Utf8ToWide(name_text, properties.file_name);
  (void)StringLib::Utf8ToWide(extension_text, properties.file_extension);
  const WString& dir = transaction.directory;
  RemoveLeftovers(dir);

  NimboStatus result = kStatusSuccess;
  std::string read_method = "read";
  bool consistent_known = false;
  bool consistent = true;
  std::string sha256;
  uint64_t bytes = 0;
  bool changed = false;
  FileTimes times;
  const WString archive = InDirectory(dir, u"upload.zip");
  // A file of the quarantine store is read as the bytes it had before.
  WString read_from = source;
  std::string read_from_utf8 = source_utf8;
  std::string expected_sha256;
  std::string entry_source = name_text;
  if (const std::shared_ptr<QuarantineSamples> samples = CurrentQuarantineSamples()) {
    const WString sample = InDirectory(dir, u"upload.sample");
    WString entry_path;
    if (samples->Extract(source, sample, entry_path, expected_sha256) == kStatusSuccess) {
      TK_LOG(kLogDebug, "Response Actions requested sample from quarantined file %ws",
             source.c_str());
      std::string sample_host;
      if (!winemu::DosPathToLinux(sample, &sample_host) || !fs::exists(sample_host, ec)) {
        TK_LOG(kLogDebug, "Extract quarantine sample failed for %ws", source.c_str());
        return TK_FAIL(kStatusExternalFailure);
      }
      const uintmax_t sample_size = fs::file_size(sample_host, ec);
      if (ec) return TK_FAIL(kStatusExternalFailure);
      properties.target_path = entry_path;
      properties.type = "file";
      properties.size = sample_size;
      read_from = sample;
      TK_RETURN_IF_ERROR(StringLib::WideToUtf8(sample, read_from_utf8));
      read_method = "quarantine";
      std::string entry_utf8, entry_directory, entry_extension;
      (void)StringLib::WideToUtf8(entry_path, entry_utf8);
      SplitPath(entry_utf8, entry_directory, entry_source, entry_extension);
    } else {
      expected_sha256.clear();
    }
  }
  if (read_method == "quarantine") {
    (void)ReadFileTimes(read_from, times);
    properties.mtime = times.mtimeText;
    properties.created = times.createdText;
    properties.accessed = times.accessedText;
  } else {
    properties.type = fs::is_symlink(fs::symlink_status(host, ec)) ? "symlink" : "file";
    TK_RETURN_IF_ERROR(ReadFileTimes(source, times));
    properties.mtime = times.mtimeText;
    properties.created = times.createdText;
    properties.accessed = times.accessedText;
    // Links are followed one by one, each target taken from the link's parent.
    fs::path current = host;
    int links = 0;
    while (fs::is_symlink(fs::symlink_status(current, ec))) {
      if (++links > kMaxLinks) return kStatusNotFound;
      const fs::path target = fs::read_symlink(current, ec);
      if (ec) return kStatusNotFound;
      current = target.is_absolute() ? target : current.parent_path() / target;
    }
    if (current != fs::path(host)) {
      WString final_path;
      if (winemu::LinuxPathToDos(current.lexically_normal().string(), &final_path)) {
        properties.target_path = final_path;
      }
    }
  }
  const std::string entry_name = ArchiveEntryName(entry_source);
  WString entry_wide;
  (void)StringLib::Utf8ToWide(entry_name, entry_wide);
  result = ZipFileWithSha256(archive, read_from, entry_wide, transaction.cancelFlag.get(), {},
                             sha256, bytes, changed);
  // The zip's own answer decides what a failed copy fallback reports.
  const NimboStatus zipped = result;
  if (result == kStatusSuccess && read_method == "quarantine") changed = false;
  if (transaction.force && result == kStatusSharingViolationEncountered) {
    TK_LOG(kLogInfo, "[get-file][%s] the file is locked, reading it from a snapshot (path %ws)",
           transaction.actionId.c_str(), read_from.c_str());
    Vss::CreateSnapshotSet(snapshots, [&transaction] { return transaction.IsCanceled(); });
    WString long_path;
    WString snapshot_path;
    NimboStatus snap =
        EntryOpener::ToLongPath(read_from_utf8, long_path) ? kStatusSuccess : kStatusInvalidInput;
    if (snap == kStatusSuccess) {
      snap = Vss::GetSnapshotPath(snapshots, long_path, &snapshot_path, &consistent);
    }
    FileTimes snapshot_times;
    if (snap == kStatusSuccess) {
      if (ReadFileTimes(snapshot_path, snapshot_times) != kStatusSuccess) {
        TK_LOG(kLogWarning,
               "[get-file] cannot read the times of %ws in the snapshot, they are left out",
               read_from.c_str());
      }
      bool ignored = false;
      snap = ZipFileWithSha256(archive, snapshot_path, entry_wide, transaction.cancelFlag.get(), {},
                               sha256, bytes, ignored);
    }
    Vss::ReleaseSnapshots(snapshots.get());
    if (snap == kStatusSuccess) {
      read_method = "vss";
      times = snapshot_times;
      properties.mtime = times.mtimeText;
      properties.created = times.createdText;
      properties.accessed = times.accessedText;
      changed = false;
      consistent_known = true;
      if (!consistent) {
        TK_LOG(kLogWarning,
               "[get-file][%s] the snapshot of %ws may be crash-consistent only, a VSS writer "
               "took no part or its outcome is not known",
               transaction.actionId.c_str(), read_from.c_str());
      }
      result = kStatusSuccess;
    } else if (snap == kStatusCanceled && !transaction.IsCanceled() && IsStopping()) {
      return kStatusShuttingDown;
    } else {
      TK_LOG(kLogWarning,
             "[get-file][%s] cannot read the locked file from a snapshot (path %ws): %s",
             transaction.actionId.c_str(), read_from.c_str(), NimboStatusToString(snap));
      result = snap;
    }
  }
  if (result == kStatusFileDataIsOnlyInTheCloud || result == kStatusCanceled ||
      result == kStatusShuttingDown) {
    return result;
  }
  if (result != kStatusSuccess) {
    TK_LOG(kLogInfo,
           "[get-file] Windows: initial ZipFiles failed; copying file (action %s, path %ws)",
           transaction.actionId.c_str(), read_from.c_str());
    if (IsDiskSpaceLow(2 * properties.size)) return kStatusNotEnoughDiskSpace;
    if (transaction.IsCanceled()) return kStatusCanceled;
    const WString copy = InDirectory(dir, u"source.tmp");
    const NimboStatus copied = Vantrell::File::CopyFile(read_from, copy, false);
    if (copied != kStatusSuccess) {
      return zipped == kStatusSharingViolationEncountered ? zipped : copied;
    }
    read_method = "copy";
    bool ignored = false;
    TK_RETURN_IF_ERROR(ZipFileWithSha256(archive, copy, entry_wide, transaction.cancelFlag.get(),
                                         {}, sha256, bytes, ignored));
    changed = true;
  }
  if (read_method == "read" && !changed) {
    FileTimes again;
    if (ReadFileTimes(source, again) != kStatusSuccess || again.mtimeIso != times.mtimeIso) {
      TK_LOG(kLogInfo, "[get-file][%s] the file changed between its times and the read",
             transaction.actionId.c_str());
      changed = true;
    }
  }
  const timespec collection_end = Now();
  if (!expected_sha256.empty() && expected_sha256 != sha256) {
    TK_LOG(kLogWarning,
           "[get-file][%s] sha256 of the acquired bytes %s differs from the quarantine record %s",
           transaction.actionId.c_str(), sha256.c_str(), expected_sha256.c_str());
  }
  properties.sha256 = sha256;
  properties.size = bytes;

  // "upload.info" and the version-1 manifest.
  const std::string command_line = CommandLineText(transaction);
  Quorvel::QuorvelMap manifest;
  Quorvel::QuorvelMap action;
  (void)action.SetString("command_line", command_line);
  (void)action.SetString("comment", transaction.comment);
  (void)action.SetString("id", transaction.actionId);
  (void)action.SetString("received_at", transaction.receivedAt);
  (void)action.SetString("started_at", transaction.startedAt);
  (void)manifest.SetMapMoved("action", std::move(action));
  (void)Agent::AddAgentId(manifest);
  (void)Agent::AddAgentVersion(manifest);
  (void)Orx::SetHostId(manifest);
  (void)Orx::SetHostName(manifest);
  (void)Orx::SetHostOsName(manifest);
  (void)Orx::SetHostOsFull(manifest);
  (void)Orx::SetHostOsVersion(manifest);
  Quorvel::QuorvelMap collection;
  (void)collection.SetString("completed_at", FormatTimespecIso(collection_end));
  (void)collection.SetString("started_at", FormatTimespecIso(collection_start));
  (void)manifest.SetMapMoved("collection", std::move(collection));
  (void)manifest.SetU64("manifest_version", 1);
  Quorvel::QuorvelMap file;
  TK_RETURN_IF_ERROR(UploadFileProperties::ToDocument(properties, file, false));
  for (const auto& [key, text] :
       {std::pair<const char*, const std::string*>{"created", &times.createdIso},
        {"mtime", &times.mtimeIso},
        {"accessed", &times.accessedIso}}) {
    if (text->empty()) {
      (void)file.Remove(key);
    } else {
      (void)file.SetString(key, *text);
    }
  }
  (void)file.SetString("zip_path", entry_name);
  (void)file.SetString("status", changed ? "acquired_changed" : "acquired");
  (void)file.SetString("read_method", read_method);
  if (consistent_known) (void)file.SetBool("application_consistent", consistent);
  (void)manifest.AppendMap("files", file);
  std::string manifest_json;
  TK_RETURN_IF_ERROR(manifest.ToJson(manifest_json));
  const WString info_path = InDirectory(dir, u"upload.info");
  const WString manifest_path = InDirectory(dir, u"manifest.json");
  TK_RETURN_IF_ERROR(
      WriteText(info_path, "action.id: " + transaction.actionId + "\n" + command_line));
  TK_RETURN_IF_ERROR(WriteText(manifest_path, manifest_json));
  TK_RETURN_IF_ERROR(ZipFiles(archive, {info_path, manifest_path},
                              {u"upload.info", u"manifest.json"}, transaction.cancelFlag.get(),
                              true));

  std::string zip_sha;
  uint64_t zip_size = 0;
  result = HashFileSha256(
      archive, [&transaction] { return transaction.IsCanceled(); }, zip_sha, zip_size,
      [] { return GlobalStop.IsStopRequested(); });
  if (result == kStatusShuttingDown) {
    TK_LOG(kLogInfo, "[get-file][%s] shutdown while hashing the archive, zip_sha256 not reported",
           transaction.actionId.c_str());
    std::string archive_host;
    if (!winemu::DosPathToLinux(archive, &archive_host)) return TK_FAIL(kStatusExternalFailure);
    zip_size = fs::file_size(archive_host, ec);
    if (ec) return TK_FAIL(kStatusExternalFailure);
    zip_sha.clear();
  } else if (result != kStatusSuccess) {
    return result;
  }
  std::string timestamp;
  TK_RETURN_IF_ERROR(ZipChunks::ModifiedText(archive, timestamp));
  if (transaction.IsCanceled()) return kStatusCanceled;
  return transaction.SetArchive(zip_size, timestamp, zip_sha);
}

}  // namespace

NimboStatus AcquireSingleFile(Transaction& transaction) {
  Vss::SnapshotSetPtr snapshots;
  const NimboStatus result = AcquireInto(transaction, snapshots);
  RemoveLeftovers(transaction.directory);
  if (result != kStatusSuccess) {
    transaction.zipSize = 0;
    transaction.zipSha256.clear();
    TK_LOG(kLogInfo, "%s processing file [%ws] failed: %s", transaction.LogPrefix().c_str(),
           transaction.path.c_str(), NimboStatusToString(result));
  }
  return result;
}

}  // namespace ResponseActions::GetFile
