// Result archives: what the get-file, execute and runscript actions do
// before a result reaches the management server. A result is never sent as
// it lies on disk: it is packed into a password-protected zip archive in the
// transaction's directory (ZipFileWithSha256 for one file, hashing its
// content in the same read pass; ZipFiles for several), the finished
// archive is hashed (HashFileSha256), its contents are described
// (UploadFileProperties, UploadProvider) for the upload-start request, and
// the chunk upload reads it back chunk by chunk (ZipChunks::ReadChunk),
// refusing an archive that was changed after the upload started.
//
// The archive password is the archive settings' password of the zip writer
// (CompressLib::GetArchiveSettings, "quibrel" unless provisioned otherwise).
// It only keeps archives from casual reading (virus scanners, indexers,
// curious eyes on the server's disk); it is no protection of the data.
//
// Callers: the file-sending action kinds and the management-server file API
// (file_api.h).
// Thread-safety: no shared state; cancel flags are atomic and may be set by
// any thread. ReadChunk is called by several chunk threads at once for the
// same archive, each call with its own stream.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace ResponseActions {

namespace GetFile {
// What the get-file action learns of a source when it opens it, and the
// facts of the open file before and after a read (ReadOpenFacts of
// getfile/snapshot_read.h); the single-file archive builder only resets it.
struct OpenFacts {
  bool openedByAnotherProcess = false;
  bool fromSnapshot = false;
  bool valid = false;  // the facts below were read
  uint64_t size = 0;
  uint32_t mode = 0;  // 0x4000 directory, 0x8000 otherwise
  uint64_t linkCount = 0;
  timespec modifyTime{};
  timespec changeTime{};
  timespec accessTime{};
  timespec creationTime{};
  uint32_t attributes = 0;
  bool hasIdentity = false;
  uint64_t volumeSerial = 0;
  uint64_t fileId = 0;
};
}  // namespace GetFile

// The block callable of ZipFileWithSha256: a non-zero result stops the
// archive with that status.
using ArchiveProgress = std::function<NimboStatus(const uint8_t* data, size_t length)>;

// Packs `source_path` alone, as `entry_name`, into a new archive at
// `archive_path` (deflate level 6, the archive password) and computes the
// SHA-256 of the bytes packed in the same pass. `changed` is true unless
// the source's size and last-write time are known and the same before and
// after and exactly that many bytes were packed.
// kStatusExternalFailure no SHA-256; kStatusFileDataIsOnlyInTheCloud for a
// cloud-only source (seen before opening or after a failed read, no archive
// left then when seen before); kStatusDataSizeIsIncorrect a source that
// shrank; kStatusIOError a read error; kStatusCanceled; the progress
// callable's status; the writer's other statuses.
[[nodiscard]] NimboStatus ZipFileWithSha256(const WString& archive_path, const WString& source_path,
                                            const WString& entry_name, std::atomic<bool>* cancel,
                                            const ArchiveProgress& progress, std::string& sha256,
                                            uint64_t& bytes, bool& changed,
                                            GetFile::OpenFacts* open_facts = nullptr,
                                            std::string* text = nullptr);

// Packs each source under the file name of the matching entry of `names`
// (the archive replaced unless `append`). kStatusInvalidParameter lists of
// different lengths; the first entry's failure; kStatusFailureCompressingPayload
// when no archive exists afterwards (empty lists).
[[nodiscard]] NimboStatus ZipFiles(const WString& archive_path, const std::vector<WString>& sources,
                                   const std::vector<WString>& names, std::atomic<bool>* cancel,
                                   bool append);

// The SHA-256 (lower-case hex) and size of a finished archive, read in 1 MiB
// blocks. kStatusCanceled when `canceled` answers true, kStatusShuttingDown
// when the feature stops or `interrupted` answers true, kStatusIOError a read
// error, kStatusDataSizeIsIncorrect when the file is not the size it had when
// opened, kStatusExternalFailure no SHA-256 or no size; the open's status.
[[nodiscard]] NimboStatus HashFileSha256(const WString& path, const std::function<bool()>& canceled,
                                         std::string& sha256, uint64_t& size,
                                         const std::function<bool()>& interrupted = {});

// The properties of one uploaded file.
struct UploadFileProperties {
  WString path;
  WString directory;
  WString file_name;
  WString file_extension;
  WString target_path;
  uint64_t size = 0;
  std::string sha256;
  std::string created;
  std::string mtime;
  std::string accessed;
  std::string type;

  UploadFileProperties() = default;
  UploadFileProperties(const UploadFileProperties&) = default;
  UploadFileProperties& operator=(const UploadFileProperties&) = default;
  // Moving leaves the source empty (its size 0 too).
  UploadFileProperties(UploadFileProperties&& other) noexcept { *this = std::move(other); }
  UploadFileProperties& operator=(UploadFileProperties&& other) noexcept;

  // The document form; `full` writes the three times also when empty. The
  // first write that fails.
  static NimboStatus ToDocument(const UploadFileProperties& record, Quorvel::QuorvelMap& target,
                                bool full);
  // Replaces the record from the document form. A read's status;
  // kStatusExternalFailure an empty path, file name or directory.
  static NimboStatus FromDocument(UploadFileProperties& record, const Quorvel::QuorvelMap& source);
};

// One entry of the contents an upload lists: a file with its properties, a
// named output, or a ready-made description.
struct UploadProvider {
  std::string name;  // UTF-8
  uint64_t size = 0;
  bool truncated = false;
  std::optional<UploadFileProperties> properties;
  std::shared_ptr<Quorvel::QuorvelMap> document;

  // Each setter replaces what the provider held. kStatusInvalidParameter
  // (provider unchanged): an empty file name, an empty name, no document.
  static NimboStatus SetFile(UploadProvider& provider, const UploadFileProperties& properties);
  static NimboStatus SetNamedContent(UploadProvider& provider, std::string&& name, uint64_t size,
                                     bool truncated);
  static NimboStatus SetDocument(UploadProvider& provider,
                                 std::shared_ptr<Quorvel::QuorvelMap>&& document);
};

namespace ZipChunks {

// What the chunk reader needs of an archive being uploaded.
struct ZipInfo {
  WString path;
  std::string modified;  // ModifiedText of the archive when the upload started
  uint64_t size = 0;
  uint64_t chunkSize = 0;
};

// The archive's last-write time as the chunk reader compares it:
// "yyyy-MM-dd HH:mm:ss'Z'" in UTC, the same in every locale. The
// attribute query's status; kStatusExternalFailure a time that cannot be
// written.
[[nodiscard]] NimboStatus ModifiedText(const WString& path, std::string& text);

// The chunk count of a size: size / chunk_size rounded up (0 for a chunk
// size of 0).
uint64_t ChunkCount(uint64_t size, uint64_t chunk_size);

// Reads chunk `index` of the archive into `data`.
// kStatusInvalidState chunk size 0; kStatusAnInvalidIndexWasSupplied index
// past the last chunk; kStatusTimestampMismatch the archive was modified
// since the upload started (logged with both texts); kStatusFailureToOpenFile;
// kStatusIOError a short read.
[[nodiscard]] NimboStatus ReadChunk(const ZipInfo& info, uint32_t index, std::string& data);

}  // namespace ZipChunks

}  // namespace ResponseActions
