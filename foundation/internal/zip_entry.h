// Writing one entry of an archive: the entry description the service writes
// for every entry, the entry writer (deflate or stored data, traditional
// PKWARE encryption done here, handed to the zip library as raw data), the
// copy of an open file into an entry, and the raw copy of an entry from one
// archive into another. The zip library's own traditional encryption is not
// used: on 64-bit systems its key schedule reads zlib's CRC table with the
// wrong element width and produces archives no other reader can decrypt.
// Used by foundation/compression/zip_file.cc and foundation/compression/zip_writer.cc.
// Thread-safety: objects belong to the thread writing the archive.
#pragma once

#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "foundation/compression/compress_lib.h"
#include "foundation/internal/parallel_deflate.h"

namespace Vantrell {
class File;
}

namespace CompressLib::internal {

// The description written for an entry. Times are Windows file times.
struct EntryDescription {
  std::string name;  // UTF-8
  uint64_t last_write_time = 0;
  uint64_t last_access_time = 0;
  uint64_t creation_time = 0;
  uint32_t attributes = 0;  // Windows attribute bits
  uint64_t size = 0;        // uncompressed bytes the caller will write
};

// Made by: host 10 (Windows NTFS) in the high byte, version 4.5 in the low.
inline constexpr uint16_t kVersionMadeBy = 0x0A2D;
// General-purpose flag: the file name is UTF-8.
inline constexpr uint16_t kFlagUtf8Name = 0x0800;
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
// The copy buffer of file entries and the chunk size of memory blocks.
inline constexpr size_t kChunkSize = 1048576;

// Times and attributes of an open file (directory and reparse-point bits
// cleared). kStatusInvalidFile when the file information cannot be read.
NimboStatus DescribeOpenFile(Vantrell::File& file, EntryDescription& description);
// An in-memory block: the current time for all three times, attributes 0x20.
void DescribeMemoryBlock(EntryDescription& description);

// One entry being written. Data passed to Write is checksummed, compressed
// (method 8) or stored (method 0), encrypted when a password was given and
// written into the archive as raw entry data. Entries whose described size
// reaches kParallelDeflateMinSize are deflated on several threads.
class EntryWriter {
 public:
  EntryWriter() = default;
  ~EntryWriter();
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  // Opens the entry in `zip`. With a password, `expected_crc` must be the
  // CRC-32 of the bytes that will be written (the encryption header checks
  // against it). kStatusFailureCompressingPayload when the entry cannot be opened;
  // kStatusOutOfMemory for the compressor's memory.
  NimboStatus Open(zipFile zip, const EntryDescription& description, int16_t method, int16_t level,
                   const char* password, uint32_t expected_crc);
  // False when the archive took fewer bytes than given (a short write).
  bool Write(const void* data, size_t length);
  // Flushes the compressor and closes the entry with the checksum and size of
  // what was written. kStatusFailureCompressingPayload when the archive refuses.
  NimboStatus Close();

  bool IsOpen() const { return open_; }
  uint32_t Crc() const { return crc_; }
  uint64_t BytesWritten() const { return total_in_; }

 private:
  bool Emit(uint8_t* data, size_t length);
  bool Drain(int flush);
  void EncryptByte(uint8_t& byte);
  void UpdateKeys(uint8_t plain);

  zipFile zip_ = nullptr;
  bool open_ = false;
  bool deflating_ = false;
  bool encrypting_ = false;
  bool write_failed_ = false;
  z_stream stream_{};
  std::unique_ptr<ParallelDeflater> parallel_;
  uint32_t keys_[3] = {0, 0, 0};
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
  uint8_t out_[65536];
};

// Copies `count` bytes of `file` (from its position) into the open entry in
// 1 MiB chunks, checking `cancel` before each chunk and calling `observer`
// (when not null and not empty) after writing it. See the statuses of
// CompressLib::ZipFile; sets `short_write` when the entry took fewer bytes.
NimboStatus CopyFileToEntry(Vantrell::File& file, uint64_t count, std::atomic<bool>* cancel,
                            bool exact_size, const ChunkObserver* observer, EntryWriter& entry,
                            bool& short_write);

// The CRC-32 of the `count` bytes that CopyFileToEntry would copy, read the
// same way (cancel flag, exact size), after which the file position is back
// where it was. kStatusIOError when the position cannot be restored.
NimboStatus ComputeFileCrc(Vantrell::File& file, uint64_t count, std::atomic<bool>* cancel,
                           bool exact_size, uint32_t& crc);

// The content of a file entry, asked first for its CRC-32 (which the
// encryption header needs before any data) and then copied into the entry.
// A content that fits one chunk is read once and kept for the copy; a larger
// one is read twice (ComputeFileCrc, then CopyFileToEntry). Reads and
// statuses are those of the two functions. Copy may be called without Crc.
class FileEntrySource {
 public:
  FileEntrySource(Vantrell::File& file, uint64_t count, std::atomic<bool>* cancel, bool exact_size)
      : file_(file), count_(count), cancel_(cancel), exact_size_(exact_size) {}

  NimboStatus Crc(uint32_t& crc);
  NimboStatus Copy(const ChunkObserver* observer, EntryWriter& entry, bool& short_write);

 private:
  bool Kept() const { return count_ != 0 && count_ <= kChunkSize; }
  NimboStatus Load();

  Vantrell::File& file_;
  const uint64_t count_;
  std::atomic<bool>* const cancel_;
  const bool exact_size_;
  bool loaded_ = false;
  NimboStatus load_status_ = kStatusSuccess;
  std::unique_ptr<uint8_t[]> kept_;
};

// Copies the reader's current entry into the writer byte for byte (its
// compression and encryption carry over). False on any failure.
bool CopyEntryRaw(unzFile reader, zipFile writer);

}  // namespace CompressLib::internal
