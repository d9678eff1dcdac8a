// Result archives: packing, hashing, describing and reading back the zip
// archives that carry action results to the management server.
#include "responseactions/fileapi/result_archive.h"

#include <utility>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/files/file_system.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/paths/handle_info.h"
#include "responseactions/feature_state.h"
#include "winemu/files/file_api.h"

namespace ResponseActions {
namespace {

constexpr size_t kHashBlock = 1048576;

uint64_t FileTimeValue(const winemu::FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Size and last-write time by path; either may stay unknown.
struct SourceFacts {
  std::optional<uint64_t> size;
  std::optional<uint64_t> lastWrite;
};
SourceFacts ReadSourceFacts(const WString& path) {
  SourceFacts facts;
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    facts.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    facts.lastWrite = FileTimeValue(data.ftLastWriteTime);
  }
  return facts;
}

// Whether the open file's attributes mark its data as only in the cloud;
// nullopt when the handle gives no answer.
std::optional<bool> HandleIsCloudOnly(const Vantrell::File& file) {
  if (!file.IsOpen()) return std::nullopt;
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(file.handle, &info)) return std::nullopt;
  return EntryOpener::HasCloudAttributes(info.dwFileAttributes);
}

bool PathIsCloudOnly(const WString& path) {
  bool cloud_only = false;
  return EntryOpener::IsCloudPlaceholder(path, cloud_only) == kStatusSuccess && cloud_only;
}

}  // namespace

NimboStatus ZipFileWithSha256(const WString& archive_path, const WString& source_path,
                              const WString& entry_name, std::atomic<bool>* cancel,
                              const ArchiveProgress& progress, std::string& sha256, uint64_t& bytes,
                              bool& changed, GetFile::OpenFacts* open_facts, std::string* text) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (open_facts != nullptr) *open_facts = GetFile::OpenFacts{};
  if (text != nullptr) text->clear();
  if (!hash) {
    TK_LOG(kLogError, "Cannot zip the file for get-file: SHA-256 is unavailable");
    return TK_FAIL(kStatusExternalFailure);
  }
  bytes = 0;
  changed = true;
  (void)winemu::DeleteFileW(archive_path.c_str());
  const SourceFacts before = ReadSourceFacts(source_path);

  if (PathIsCloudOnly(source_path)) {
    TK_LOG(kLogInfo, "get-file does not download %ws: its data is only in the cloud",
           source_path.c_str());
    return TK_FAIL(kStatusFileDataIsOnlyInTheCloud);
  }
  Vantrell::File file;
  NimboStatus status = PlatformFile::OpenForScan(file, source_path, true);
  if (status == kStatusSuccess && HandleIsCloudOnly(file).value_or(false)) {
    TK_LOG(kLogInfo, "get-file does not download %ws: its data is only in the cloud",
           source_path.c_str());
    return TK_FAIL(kStatusFileDataIsOnlyInTheCloud);
  }
  if (status == kStatusSuccess) {
    const CompressLib::ChunkObserver observer = [&](const uint8_t* data,
                                                    size_t length) -> NimboStatus {
      if (progress) {
        const NimboStatus stop = progress(data, length);
        if (stop != kStatusSuccess) return stop;
      }
      bytes += length;
      return PlatformHash::Update(*hash, data, static_cast<uint32_t>(length));
    };
    const std::string password = CompressLib::DefaultArchivePassword();
    status = CompressLib::ZipFile(&file, source_path, archive_path, entry_name, 6, false,
                                  password.c_str(), cancel, true, &observer);
  }
  if (status == kStatusSuccess) {
    if (bytes == 0) {
      // An empty file gives no block; its digest is that of no bytes.
      static const uint8_t kNothing = 0;
      status = PlatformHash::Update(*hash, &kNothing, 0);
    }
    if (status == kStatusSuccess) status = PlatformHash::FinishAsHex(*hash, sha256);
    if (status != kStatusSuccess) return TK_FAIL(status);
    const SourceFacts after = ReadSourceFacts(source_path);
    changed = !(before.lastWrite && after.lastWrite && *before.lastWrite == *after.lastWrite &&
                before.size && bytes == *before.size && after.size && *after.size == bytes);
    return kStatusSuccess;
  }
  // A read that failed may be a placeholder whose data went back to the
  // cloud while it was read: the action answers that case on its own.
  const std::optional<bool> by_handle = HandleIsCloudOnly(file);
  const bool cloud_only = by_handle.value_or(false) || PathIsCloudOnly(source_path);
  if (cloud_only) {
    TK_LOG(kLogInfo, "get-file stopped reading %ws: its data is only in the cloud",
           source_path.c_str());
    return TK_FAIL(kStatusFileDataIsOnlyInTheCloud);
  }
  return TK_FAIL(status);
}

NimboStatus ZipFiles(const WString& archive_path, const std::vector<WString>& sources,
                     const std::vector<WString>& names, std::atomic<bool>* cancel, bool append) {
  if (sources.size() != names.size()) return TK_FAIL(kStatusInvalidParameter);
  if (!append) (void)winemu::DeleteFileW(archive_path.c_str());
  const std::string password = CompressLib::DefaultArchivePassword();
  for (size_t i = 0; i < sources.size(); ++i) {
    const WString& name = names[i];
    const size_t cut = name.find_last_of(u"\\/");
    const WString entry = cut == WString::npos ? name : name.substr(cut + 1);
    TK_RETURN_IF_ERROR(CompressLib::ZipFile(nullptr, sources[i], archive_path, entry, 6,
                                            append || i > 0, password.c_str(), cancel, false,
                                            nullptr));
  }
  winemu::WIN32_FILE_ATTRIBUTE_DATA data;
  if (!winemu::GetFileAttributesExW(archive_path.c_str(), winemu::GetFileExInfoStandard, &data)) {
    return TK_FAIL(kStatusFailureCompressingPayload);
  }
  return kStatusSuccess;
}

NimboStatus HashFileSha256(const WString& path, const std::function<bool()>& canceled,
                           std::string& sha256, uint64_t& size,
                           const std::function<bool()>& interrupted) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  sha256.clear();
  size = 0;
  if (!hash) {
    TK_LOG(kLogError, "Cannot hash the get-file archive: SHA-256 is unavailable");
    return TK_FAIL(kStatusExternalFailure);
  }
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kHashBlock]);
  if (!block) return TK_FAIL(kStatusOutOfMemory);
  Vantrell::File file;
  TK_RETURN_IF_ERROR(PlatformFile::Open(file, false, path, FileAccessKind::ReadNoOplock, false,
                                        PlatformFile::DefaultShareMode, true));
  uint64_t expected = 0;
  if (file.GetSize(expected) != kStatusSuccess) return TK_FAIL(kStatusExternalFailure);
  uint64_t total = 0;
  for (;;) {
    if (canceled && canceled()) return TK_FAIL(kStatusCanceled);
    if (IsStopping() || (interrupted && interrupted())) return TK_FAIL(kStatusShuttingDown);
    const int64_t got = file.Read(block.get(), kHashBlock, true);
    if (got < 0) return TK_FAIL(kStatusIOError);
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > expected) return TK_FAIL(kStatusDataSizeIsIncorrect);
    TK_RETURN_IF_ERROR(PlatformHash::Update(*hash, block.get(), static_cast<uint32_t>(got)));
  }
  if (total != expected) return TK_FAIL(kStatusDataSizeIsIncorrect);
  if (total == 0) {
    static const uint8_t kNothing = 0;
    TK_RETURN_IF_ERROR(PlatformHash::Update(*hash, &kNothing, 0));
  }
  TK_RETURN_IF_ERROR(PlatformHash::FinishAsHex(*hash, sha256));
  size = total;
  return kStatusSuccess;
}

// ---- Upload descriptions ------------------------------------------------------

UploadFileProperties& UploadFileProperties::operator=(UploadFileProperties&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  directory = std::move(other.directory);
  file_name = std::move(other.file_name);
  file_extension = std::move(other.file_extension);
  target_path = std::move(other.target_path);
  size = std::exchange(other.size, 0);
  sha256 = std::move(other.sha256);
  created = std::move(other.created);
  mtime = std::move(other.mtime);
  accessed = std::move(other.accessed);
  type = std::move(other.type);
  other.path.clear();
  other.directory.clear();
  other.file_name.clear();
  other.file_extension.clear();
  other.target_path.clear();
  other.sha256.clear();
  other.created.clear();
  other.mtime.clear();
  other.accessed.clear();
  other.type.clear();
  return *this;
}

NimboStatus UploadFileProperties::ToDocument(const UploadFileProperties& record,
                                             Quorvel::QuorvelMap& target, bool full) {
  if (!record.sha256.empty()) TK_RETURN_IF_ERROR(target.SetString("sha256", record.sha256));
  TK_RETURN_IF_ERROR(target.SetWideString("path", record.path));
  TK_RETURN_IF_ERROR(target.SetWideString("file_name", record.file_name));
  TK_RETURN_IF_ERROR(target.SetWideString("file_extension", record.file_extension));
  TK_RETURN_IF_ERROR(target.SetWideString("directory", record.directory));
  TK_RETURN_IF_ERROR(target.SetWideString("target_path", record.target_path));
  if (full || !record.created.empty()) {
    TK_RETURN_IF_ERROR(target.SetString("created", record.created));
  }
  if (full || !record.mtime.empty()) TK_RETURN_IF_ERROR(target.SetString("mtime", record.mtime));
  if (full || !record.accessed.empty()) {
    TK_RETURN_IF_ERROR(target.SetString("accessed", record.accessed));
  }
  TK_RETURN_IF_ERROR(target.SetString("type", record.type));
  TK_RETURN_IF_ERROR(target.SetU64("size", record.size));
  return kStatusSuccess;
}

NimboStatus UploadFileProperties::FromDocument(UploadFileProperties& record,
                                               const Quorvel::QuorvelMap& source) {
  record = UploadFileProperties{};
  auto optional_text = [&](const char* key, std::string& out) -> NimboStatus {
    if (!source.HasKey(key)) return kStatusSuccess;
    return source.GetString(key, out);
  };
  TK_RETURN_IF_ERROR(optional_text("sha256", record.sha256));
  TK_RETURN_IF_ERROR(source.GetWideString("path", record.path));
  if (record.path.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(source.GetWideString("file_name", record.file_name));
  if (record.file_name.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(source.GetWideString("directory", record.directory));
  if (record.directory.empty()) return TK_FAIL(kStatusExternalFailure);
  TK_RETURN_IF_ERROR(source.GetWideString("file_extension", record.file_extension));
  TK_RETURN_IF_ERROR(source.GetWideString("target_path", record.target_path));
  TK_RETURN_IF_ERROR(optional_text("created", record.created));
  TK_RETURN_IF_ERROR(optional_text("mtime", record.mtime));
  TK_RETURN_IF_ERROR(optional_text("accessed", record.accessed));
  TK_RETURN_IF_ERROR(source.GetU64("size", record.size));
  TK_RETURN_IF_ERROR(source.GetString("type", record.type));
  return kStatusSuccess;
}

NimboStatus UploadProvider::SetFile(UploadProvider& provider,
                                    const UploadFileProperties& properties) {
  if (properties.file_name.empty()) return TK_FAIL(kStatusInvalidParameter);
  std::string name;
  TK_RETURN_IF_ERROR(StringLib::WideToUtf8(properties.file_name, name));
  provider.document.reset();
  provider.name = std::move(name);
  provider.size = properties.size;
  provider.truncated = false;
  provider.properties = properties;
  return kStatusSuccess;
}

NimboStatus UploadProvider::SetNamedContent(UploadProvider& provider, std::string&& name,
                                            uint64_t size, bool truncated) {
  if (name.empty()) return TK_FAIL(kStatusInvalidParameter);
  provider.document.reset();
  provider.name = std::move(name);
  provider.size = size;
  provider.truncated = truncated;
  provider.properties.reset();
  return kStatusSuccess;
}

NimboStatus UploadProvider::SetDocument(UploadProvider& provider,
                                        std::shared_ptr<Quorvel::QuorvelMap>&& document) {
  if (!document) return TK_FAIL(kStatusInvalidParameter);
  provider.name.clear();
  provider.size = 0;
  if (document->GetString("file_name", provider.name) != kStatusSuccess) provider.name.clear();
  if (document->GetU64("size", provider.size) != kStatusSuccess) provider.size = 0;
  provider.truncated = false;
  provider.properties.reset();
  provider.document = std::move(document);
  return kStatusSuccess;
}

// ---- Reading chunks back ---------------------------------------------------------

namespace ZipChunks {

NimboStatus ModifiedText(const WString& path, std::string& text) {
  FileSystem::FileAttributes attributes;
  const bool with_times = true;
  TK_RETURN_IF_ERROR(FileSystem::GetFileAttributes(path, attributes, with_times));
  if (TimeLib::FileTimeValueToDateText(FileTimeValue(attributes.lastWriteTime), &text) !=
      kStatusSuccess) {
    return TK_FAIL(kStatusExternalFailure);
  }
  return kStatusSuccess;
}

uint64_t ChunkCount(uint64_t size, uint64_t chunk_size) {
  if (chunk_size == 0) return 0;
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

NimboStatus ReadChunk(const ZipInfo& info, uint32_t index, std::string& data) {
  if (info.chunkSize == 0) return TK_FAIL(kStatusInvalidState);
  if (index >= ChunkCount(info.size, info.chunkSize)) {
    return TK_FAIL(kStatusAnInvalidIndexWasSupplied);
  }
  std::string now;
  TK_RETURN_IF_ERROR(ModifiedText(info.path, now));
  if (now != info.modified) {
    TK_LOG(kLogError, "Chunk %u: zip modified since upload started, expected %s, got %s", index,
           info.modified.c_str(), now.c_str());
    return TK_FAIL(kStatusTimestampMismatch);
  }
  Vantrell::File file;
  if (PlatformFile::Open(file, false, info.path, FileAccessKind::ReadNoOplock, false,
                         PlatformFile::DefaultShareMode, true) != kStatusSuccess) {
    return TK_FAIL(kStatusFailureToOpenFile);
  }
  const uint64_t first = static_cast<uint64_t>(index) * info.chunkSize;
  const uint64_t length = std::min(info.size, first + info.chunkSize) - first;
  data.resize(length);
  if (file.Seek(static_cast<int64_t>(first), 0, nullptr) != kStatusSuccess) {
    return TK_FAIL(kStatusIOError);
  }
  const int64_t got = file.Read(data.data(), length, true);
  if (got < 0 || static_cast<uint64_t>(got) != length) return TK_FAIL(kStatusIOError);
  return kStatusSuccess;
}

}  // namespace ZipChunks
}  // namespace ResponseActions
