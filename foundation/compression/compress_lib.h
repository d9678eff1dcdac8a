// CompressLib: the service's compression library. Whole buffers are
// compressed as zlib streams and memory blocks as gzip members (alert
// payloads, log-pipeline batches, HTTP request bodies, the protected blocks
// of CryptoLib); zip archives are written one file at a time (ZipFile) or
// entry by entry (ZipWriter) and read back whole into a directory
// (ExtractArchive) or by entry name into memory (ExtractEntriesFromFile,
// ExtractEntriesFromBuffer). Archive files are named by Windows paths on the
// emulated drives and go through the Windows file layer.
// Thread-safety: the free functions keep no state and may run on any number
// of threads at once (on different archives); the archive settings are
// guarded by a lock. A ZipWriter is used by one thread at a time; only the
// cancel flag passed to it is touched by other threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"
#include "winemu/base/wstring.h"

namespace Vantrell {
class File;
}

namespace CompressLib {

namespace internal {
class EntryWriter;
}

// ---- Buffers -------------------------------------------------------------

// The largest expected size DecompressBuffer accepts (1 GiB; exactly this
// much is allowed).
inline constexpr size_t kMaxDecompressedSize = 0x40000000;

// Compresses the whole of `in` into a zlib stream (zlib header, deflate
// data, Adler-32) at `level` (-1 library default, 0 stored, 1 fastest .. 9
// best) and replaces `out` with it.
// kStatusInvalidParameter for an input without storage or with length 0, or a level outside
// -1..9; kStatusOutOfMemory when the scratch block cannot be allocated;
// kStatusFailureCompressingPayload when zlib fails. On failure `out` keeps its contents.
[[nodiscard]] NimboStatus CompressBuffer(const Buffer& in, Buffer& out, int16_t level);

// Decompresses the zlib stream in `in` into at most `expected_size` bytes
// and replaces `out` with the bytes produced (fewer than expected is not an
// error here; the caller compares the length itself).
// kStatusInvalidParameter for an input without storage or with length 0; kStatusOutOfMemory for an
// expected size that is negative as a signed 64-bit number, above kMaxDecompressedSize (logged at
// error level) or that cannot be allocated; kStatusFailureDecompressingPayload when the stream is
// corrupt or produces more than expected_size bytes. On failure `out` keeps its contents.
[[nodiscard]] NimboStatus DecompressBuffer(const Buffer& in, size_t expected_size, Buffer& out);

// Gzips the `length` bytes at `data` at level 6 into one gzip member
// (RFC 1952) and hands back a new block of exactly its size through *out
// and *out_length. The caller owns the block and frees it with std::free.
// REQUIRES: *out is null on entry.
// kStatusInvalidParameter for null data, a length of 0, a null out, an *out that is not null, or
// a null out_length; kStatusOutOfMemory when the stream or a block cannot be allocated;
// kStatusFailureCompressingPayload when the compressor takes fewer bytes than given or produces
// none. On failure nothing is allocated and *out / *out_length are unchanged.
[[nodiscard]] NimboStatus GzipBuffer(const void* data, size_t length, void** out,
                                     size_t* out_length);

// ---- Archive settings ------------------------------------------------------

// The settings of the zip half. Default: password "quibrel", which peers
// that read the service's archives expect.
struct ArchiveSettings {
  std::string password = "quibrel";
};

// A copy of the current archive settings.
ArchiveSettings GetArchiveSettings();
// Replaces the archive settings; archives started afterwards use them.
void SetArchiveSettings(const ArchiveSettings& settings);
// The archive password of the current settings. ZipWriter::Open applies it
// to every archive it starts; callers that encrypt with ZipFile pass it.
std::string DefaultArchivePassword();

// ---- Writing archives --------------------------------------------------------

// Called with each chunk of an entry's uncompressed bytes as it is written;
// a non-zero result stops the entry with that status.
using ChunkObserver = std::function<NimboStatus(const uint8_t* data, size_t length)>;
// Called by ZipWriter::Close before each entry it copies while rewriting; a
// non-zero result ends the close with that status.
using ContinueCheck = std::function<NimboStatus()>;

// True when `name` (UTF-8, '/' separators) is a safe relative entry name:
// 1 to 65,535 bytes, no leading '/', no NUL, no drive prefix ("x:"), no
// empty, "." or ".." component (so no "//" and no trailing '/'), and valid
// UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF).
bool IsSafeEntryName(std::string_view name);

// Writes the whole source file as one entry `entry_name` (converted to UTF-8,
// otherwise used unchanged) of the archive at `archive_path`, creating or
// replacing the archive unless `append` is set (then the entry is added to
// the existing archive, which is created when missing). `file`, when not
// null, is read (from its current position) instead of opening
// `source_path`, which must still be given; a file passed in stays open.
// `level` -1..9 (0 stores the entry). With a non-null `password` the entry
// is encrypted with traditional PKWARE encryption. `cancel` is checked
// before every chunk; with `exact_size` the file must deliver exactly the
// size it had at the start. `observer` points to a function object that may
// be empty.
// kStatusInvalidParameter empty source path or level outside -1..9; the statuses of the UTF-8
// conversion and of PlatformFile::Open; kStatusInvalidState/kStatusExternalFailure size query;
// kStatusInvalidFile file information; kStatusOutOfMemory writer allocation;
// kStatusFailureCompressingPayload archive or entry open, write or close failure; kStatusCanceled
// canceled; kStatusIOError read error and kStatusDataSizeIsIncorrect file shrank (exact size); the
// observer's own status. After a failure the caller discards the archive.
[[nodiscard]] NimboStatus ZipFile(Vantrell::File* file, const WString& source_path,
                                  const WString& archive_path, const WString& entry_name,
                                  int16_t level, bool append, const char* password,
                                  std::atomic<bool>* cancel, bool exact_size,
                                  const ChunkObserver* observer);

// One entry that a ZipWriter added: its UTF-8 name with '/' separators and
// whether its content failed (such entries are dropped by Close).
struct ZipEntryRecord {
  std::string name;
  bool failed = false;
};

// Builds one archive from files and memory blocks. Every entry is encrypted
// with the archive password of the settings (read at Open). An entry whose
// content fails (cancel, observer, a file that shrank) is recorded as failed
// and removed again by Close, which rewrites the archive without it; an
// archive-level failure (an entry that cannot be opened or closed, a short
// write) marks the whole writer failed: later adds give kStatusInvalidState and Close
// kStatusFailureCompressingPayload. States: closed -> open -> (open and failed) -> closed.
class ZipWriter {
 public:
  ZipWriter() = default;
  // Closes a still-open archive (without the rewrite) and frees the handle.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts a new archive at `archive_path`, replacing any file there and
  // creating missing parent directories; resets the records, level 6,
  // deflate. kStatusInvalidState when an archive is already open (it stays open); the UTF-8
  // conversion's status; kStatusOutOfMemory allocation failure; kStatusFailureCompressingPayload
  // when the archive cannot be created (the writer stays closed).
  [[nodiscard]] NimboStatus Open(const WString& archive_path);

  // Adds the first min(byte_limit, file size) bytes of the open `file` (read
  // from its current position) as entry `entry_name` ('\' becomes '/'), in
  // exact-size mode. `source_path` is not used. The byte count the entry is
  // to hold goes to *bytes_added (when not null) before any byte is copied.
  // kStatusInvalidState closed or failed writer, invalid handle; kStatusExternalFailure size query;
  // kStatusInvalidFile file information; kStatusInvalidParameter refused entry name (nothing
  // recorded); kStatusFailureCompressingPayload archive-level failure;
  // kStatusCanceled/kStatusIOError/kStatusDataSizeIsIncorrect or the observer's status for a failed
  // entry (the archive stays usable).
  [[nodiscard]] NimboStatus AddFile(Vantrell::File& file, const std::filesystem::path& source_path,
                                    const std::filesystem::path& entry_name,
                                    std::atomic<bool>* cancel, const ChunkObserver& observer,
                                    size_t byte_limit, size_t* bytes_added);

  // Adds the `length` bytes at `data` as entry `entry_name`; an empty block
  // gives an empty entry. kStatusInvalidParameter null data with a non-zero length or a refused
  // name; kStatusInvalidState closed or failed writer; kStatusFailureCompressingPayload
  // archive-level failure.
  [[nodiscard]] NimboStatus AddBuffer(const void* data, size_t length,
                                      const std::filesystem::path& entry_name);

  // Finishes the archive; when entries failed, rewrites it without them
  // through "<archive path>.rewrite", calling `check` before each entry
  // copied. kStatusInvalidState when not open; kStatusFailureCompressingPayload when the writer
  // failed or the archive cannot be finished or rewritten; kStatusIOError when the rewritten
  // archive cannot replace the original; the check's own status. The writer is closed afterwards in
  // every case.
  [[nodiscard]] NimboStatus Close(const ContinueCheck& check);

  bool IsOpen() const { return handle_ != nullptr; }
  bool Failed() const { return failed_; }
  const std::vector<ZipEntryRecord>& Entries() const { return entries_; }
  size_t FailedEntryCount() const { return failed_entry_count_; }

 private:
  // Learns the CRC-32 of the content before the entry is opened (encrypted
  // entries need it for their header).
  using CrcSource = std::function<NimboStatus(uint32_t& crc)>;
  // Writes the entry's content into the open entry; sets short_write when
  // the archive took fewer bytes than given.
  using ContentWriter = std::function<NimboStatus(internal::EntryWriter& entry, bool& short_write)>;

  NimboStatus AddEntry(const std::filesystem::path& entry_name, Vantrell::File* file,
                       uint32_t attributes, uint64_t byte_count, const CrcSource& crc_source,
                       const ContentWriter& writer);
  NimboStatus Rewrite(const ContinueCheck& check);
  void CloseArchive(bool& closed_ok);

  WString archive_path_;
  std::optional<std::string> password_;
  int16_t level_ = 6;
  int16_t method_ = 8;
  void* handle_ = nullptr;  // the zip library's archive writer
  bool failed_ = false;
  std::vector<ZipEntryRecord> entries_;
  size_t failed_entry_count_ = 0;
};

// ---- Reading archives ----------------------------------------------------------

// The largest entry ExtractEntriesFromFile/Buffer read into memory (200 MiB).
inline constexpr uint64_t kMaxEntryReadSize = 209715200;

// Extracts every entry of the archive below `destination_directory`,
// creating missing directories. Entry paths are resolved first ("." dropped,
// ".." never climbs above the destination), so nothing is written outside
// it; entries are always written as plain files or directories.
// The UTF-8 conversion's status; kStatusOutOfMemory reader allocation; kStatusInvalidFile archive
// cannot be opened; kStatusFailureDecompressingPayload an entry cannot be extracted (an encrypted
// entry, a corrupt one, a name that cannot be a file name) or the archive cannot be closed.
[[nodiscard]] NimboStatus ExtractArchive(const WString& archive_path,
                                         const WString& destination_directory);

// Reads every entry whose file-name component (after the last '/' or '\')
// equals `name` case-insensitively (ASCII letters) into its own Buffer, in
// archive order, replacing `out`. Matches above kMaxEntryReadSize are
// skipped. kStatusInvalidFile archive cannot be opened or no entry matched (`out`
// unchanged); kStatusFailureDecompressingPayload a matching entry cannot be read or its size or
// checksum is wrong, or the reader cannot be closed; kStatusOutOfMemory allocation failure;
// kStatusUnknownExceptionOccurred any other exception.
[[nodiscard]] NimboStatus ExtractEntriesFromFile(const WString& archive_path, const WString& name,
                                                 std::vector<std::shared_ptr<Buffer>>& out);
// As ExtractEntriesFromFile over the `length` archive bytes at `data`,
// which are read in place (not copied) and must stay valid during the call.
// kStatusInvalidParameter null data or length 0; kStatusFailureDecompressingPayload when the bytes
// are not an archive.
[[nodiscard]] NimboStatus ExtractEntriesFromBuffer(const void* data, size_t length,
                                                   const WString& name,
                                                   std::vector<std::shared_ptr<Buffer>>& out);

}  // namespace CompressLib
