// Entry descriptions, the entry writer with traditional encryption, the file
// copy into an entry and the raw entry copy.
#include "foundation/internal/zip_entry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/logging/logging.h"
#include "foundation/internal/zip_io.h"
#include "platform/files/file.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"

namespace CompressLib::internal {
namespace {

// The NTFS extra field: tag 0x000A, 4 reserved bytes, then attribute 1 with
// the last write, last access and creation times as Windows file times.
constexpr size_t kNtfsExtraSize = 36;

void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe64(uint8_t* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void BuildNtfsExtra(const EntryDescription& description, uint8_t (&extra)[kNtfsExtraSize]) {
  std::memset(extra, 0, sizeof(extra));
  PutLe16(extra, 0x000A);
  PutLe16(extra + 2, 32);
  PutLe16(extra + 8, 0x0001);
  PutLe16(extra + 10, 24);
  PutLe64(extra + 12, description.last_write_time);
  PutLe64(extra + 20, description.last_access_time);
  PutLe64(extra + 28, description.creation_time);
}

// Entries this large get zip64 sizes in their local header; the margin
// covers deflate's growth on incompressible data and the encryption header.
constexpr uint64_t kZip64Threshold = 0xF0000000ull;

// zip64 extra blocks of a copied entry are dropped: the writer adds its own.
void DropZip64Extra(std::vector<char>& extra) {
  if (extra.empty()) return;
  int length = static_cast<int>(extra.size());
  if (zipRemoveExtraInfoBlock(extra.data(), &length, 0x0001) == ZIP_OK) {
    extra.resize(static_cast<size_t>(length));
  }
}

}  // namespace

NimboStatus DescribeOpenFile(Vantrell::File& file, EntryDescription& description) {
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!file.IsOpen() || !winemu::GetFileInformationByHandle(file.handle, &info)) {
    return kStatusInvalidFile;
  }
  description.last_write_time = info.ftLastWriteTime.Value();
  description.last_access_time = info.ftLastAccessTime.Value();
  description.creation_time = info.ftCreationTime.Value();
  description.attributes = info.dwFileAttributes & ~(winemu::FILE_ATTRIBUTE_DIRECTORY |
                                                     winemu::FILE_ATTRIBUTE_REPARSE_POINT);
  return kStatusSuccess;
}

void DescribeMemoryBlock(EntryDescription& description) {
  const uint64_t now = winemu::GetSystemTimeAsFileTime();
  description.last_write_time = now;
  description.last_access_time = now;
  description.creation_time = now;
  description.attributes = winemu::FILE_ATTRIBUTE_ARCHIVE;
}

// ---- EntryWriter ---------------------------------------------------------------

EntryWriter::~EntryWriter() {
  if (open_) (void)Close();
  if (deflating_) deflateEnd(&stream_);
  OPENSSL_cleanse(keys_, sizeof(keys_));
}

void EntryWriter::UpdateKeys(uint8_t plain) {
  const z_crc_t* table = get_crc_table();
  keys_[0] = table[(keys_[0] ^ plain) & 0xff] ^ (keys_[0] >> 8);
  keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
  keys_[2] = table[(keys_[2] ^ (keys_[1] >> 24)) & 0xff] ^ (keys_[2] >> 8);
}

void EntryWriter::EncryptByte(uint8_t& byte) {
  const uint32_t temp = (keys_[2] & 0xffff) | 2;
  const uint8_t mask = static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
  const uint8_t plain = byte;
  UpdateKeys(plain);
  byte = plain ^ mask;
}

NimboStatus EntryWriter::Open(zipFile zip, const EntryDescription& description, int16_t method,
                              int16_t level, const char* password, uint32_t expected_crc) {
  zip_fileinfo info{};
  info.dosDate = FileTimeToDosDateTime(description.last_write_time);
  info.internal_fa = 0;
  info.external_fa = description.attributes;
  uint8_t extra[kNtfsExtraSize];
  BuildNtfsExtra(description, extra);
  uLong flags = kFlagUtf8Name;
  if (password != nullptr) flags |= kFlagEncrypted;
  const int zip64 = description.size >= kZip64Threshold ? 1 : 0;
  // The data is compressed and encrypted here and handed over raw; the level
  // only sets the deflate option bits of the flags.
  if (zipOpenNewFileInZip4_64(zip, description.name.c_str(), &info, extra, kNtfsExtraSize, extra,
                              kNtfsExtraSize, nullptr, method, method == 0 ? 0 : level, 1,
                              -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                              kVersionMadeBy, flags, zip64) != ZIP_OK) {
    return kStatusFailureCompressingPayload;
  }
  zip_ = zip;
  open_ = true;
  crc_ = 0;
  total_in_ = 0;
  write_failed_ = false;
  if (method != 0 && description.size >= kParallelDeflateMinSize) {
    parallel_ = std::make_unique<ParallelDeflater>(
        level, ParallelDeflater::DefaultThreads(),
        [this](uint8_t* data, size_t length) { return Emit(data, length); });
    if (!parallel_->Start()) {
      (void)Close();
      return kStatusOutOfMemory;
    }
  } else if (method != 0) {
    stream_ = z_stream{};
    if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      (void)Close();
      return kStatusOutOfMemory;
    }
    deflating_ = true;
  }
  if (password != nullptr) {
    keys_[0] = 305419896u;
    keys_[1] = 591751049u;
    keys_[2] = 878082192u;
    for (const char* p = password; *p != '\0'; ++p) UpdateKeys(static_cast<uint8_t>(*p));
    // The encryption header: ten random bytes, then the two high bytes of
    // the CRC, which readers check to tell a wrong password early.
    uint8_t header[12];
    if (RAND_bytes(header, 10) != 1) {
      (void)Close();
      return kStatusFailureCompressingPayload;
    }
    header[10] = static_cast<uint8_t>(expected_crc >> 16);
    header[11] = static_cast<uint8_t>(expected_crc >> 24);
    encrypting_ = true;
    if (!Emit(header, sizeof(header))) {
      (void)Close();
      return kStatusFailureCompressingPayload;
    }
  }
  return kStatusSuccess;
}

bool EntryWriter::Emit(uint8_t* data, size_t length) {
  if (length == 0) return true;
  if (encrypting_) {
    for (size_t i = 0; i < length; ++i) EncryptByte(data[i]);
  }
  if (zipWriteInFileInZip(zip_, data, static_cast<unsigned>(length)) != ZIP_OK) {
    write_failed_ = true;
    return false;
  }
  return true;
}

bool EntryWriter::Drain(int flush) {
  for (;;) {
    stream_.next_out = out_;
    stream_.avail_out = sizeof(out_);
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) return false;
    if (!Emit(out_, sizeof(out_) - stream_.avail_out)) return false;
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return true;
    } else if (stream_.avail_in == 0 && stream_.avail_out != 0) {
      return true;
    }
  }
}

bool EntryWriter::Write(const void* data, size_t length) {
  if (!open_ || write_failed_) return false;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  while (length != 0) {
    const size_t take =
        std::min<size_t>(length, deflating_ || parallel_ ? 0x40000000 : sizeof(out_));
    crc_ = static_cast<uint32_t>(crc32(crc_, in, static_cast<uInt>(take)));
    if (parallel_) {
      if (!parallel_->Write(in, take)) return false;
    } else if (deflating_) {
      stream_.next_in = const_cast<Bytef*>(in);
      stream_.avail_in = static_cast<uInt>(take);
      if (!Drain(Z_NO_FLUSH)) return false;
    } else {
      std::memcpy(out_, in, take);
      if (!Emit(out_, take)) return false;
    }
    total_in_ += take;
    in += take;
    length -= take;
  }
  return true;
}

NimboStatus EntryWriter::Close() {
  if (!open_) return kStatusSuccess;
  bool ok = true;
  if (deflating_) {
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    if (!write_failed_) ok = Drain(Z_FINISH);
    deflateEnd(&stream_);
    deflating_ = false;
  }
  if (parallel_) {
    if (!write_failed_) ok = parallel_->Finish();
    parallel_.reset();
  }
  encrypting_ = false;
  OPENSSL_cleanse(keys_, sizeof(keys_));
  open_ = false;
  if (zipCloseFileInZipRaw64(zip_, total_in_, crc_) != ZIP_OK) ok = false;
  return ok && !write_failed_ ? kStatusSuccess : kStatusFailureCompressingPayload;
}

// ---- Copies --------------------------------------------------------------------

namespace {

// Reads one chunk the way the copy does: -31 canceled, -12/-119 in exact-size
// mode, `done` set outside it when the file ends or fails.
NimboStatus ReadChunk(Vantrell::File& file, uint8_t* buffer, uint64_t remaining,
                      std::atomic<bool>* cancel, bool exact_size, int64_t& got, bool& done) {
  done = false;
  if (cancel != nullptr && cancel->load()) return kStatusCanceled;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kChunkSize));
  got = file.Read(buffer, want, true);
  if (exact_size) {
    if (got < 0) return kStatusIOError;
    if (got == 0) return kStatusDataSizeIsIncorrect;
  } else if (got <= 0) {
    done = true;
  }
  return kStatusSuccess;
}

// A block for the reads of `count` bytes: no larger than they need and not
// cleared first (every byte used is read into it), so that small entries
// do not pay for a whole chunk.
std::unique_ptr<uint8_t[]> AllocateChunk(uint64_t count) {
  const size_t size =
      static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(count, kChunkSize)));
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

}  // namespace

NimboStatus CopyFileToEntry(Vantrell::File& file, uint64_t count, std::atomic<bool>* cancel,
                            bool exact_size, const ChunkObserver* observer, EntryWriter& entry,
                            bool& short_write) {
  short_write = false;
  std::unique_ptr<uint8_t[]> buffer = AllocateChunk(count);
  if (!buffer) return kStatusOutOfMemory;
  uint64_t copied = 0;
  while (copied < count) {
    int64_t got = 0;
    bool done = false;
    const NimboStatus status =
        ReadChunk(file, buffer.get(), count - copied, cancel, exact_size, got, done);
    if (status != kStatusSuccess) return status;
    if (done) break;
    if (!entry.Write(buffer.get(), static_cast<size_t>(got))) {
      short_write = true;
      return kStatusFailureCompressingPayload;
    }
    if (observer != nullptr && *observer) {
      const NimboStatus observed = (*observer)(buffer.get(), static_cast<size_t>(got));
      if (observed != kStatusSuccess) return observed;
    }
    copied += static_cast<uint64_t>(got);
  }
  if (copied != count) return kStatusFailureCompressingPayload;
  if (exact_size && count == 0) {
    // A file that reported no size but still delivers bytes (a file that grew
    // is fine; one whose size reads as zero is not a file to archive).
    uint8_t probe = 0;
    const int64_t got = file.Read(&probe, 1, true);
    if (got < 0) return kStatusIOError;
    if (got > 0) {
      uint64_t size = 0;
      const NimboStatus status = file.GetSize(size);
      if (status != kStatusSuccess) return status;
      if (size == 0) return kStatusDataSizeIsIncorrect;
    }
  }
  return kStatusSuccess;
}

NimboStatus ComputeFileCrc(Vantrell::File& file, uint64_t count, std::atomic<bool>* cancel,
                           bool exact_size, uint32_t& crc) {
  int64_t start = 0;
  if (file.Seek(0, winemu::FILE_CURRENT, &start) != kStatusSuccess) return kStatusIOError;
  std::unique_ptr<uint8_t[]> buffer = AllocateChunk(count);
  if (!buffer) return kStatusOutOfMemory;
  uLong value = crc32(0, nullptr, 0);
  uint64_t read = 0;
  NimboStatus status = kStatusSuccess;
  while (read < count) {
    int64_t got = 0;
    bool done = false;
    status = ReadChunk(file, buffer.get(), count - read, cancel, exact_size, got, done);
    if (status != kStatusSuccess || done) break;
    value = crc32(value, buffer.get(), static_cast<uInt>(got));
    read += static_cast<uint64_t>(got);
  }
  if (file.Seek(start, winemu::FILE_BEGIN, nullptr) != kStatusSuccess && status == kStatusSuccess) {
    status = kStatusIOError;
  }
  if (status == kStatusSuccess) crc = static_cast<uint32_t>(value);
  return status;
}

NimboStatus FileEntrySource::Load() {
  if (loaded_) return load_status_;
  loaded_ = true;
  kept_ = AllocateChunk(count_);
  if (!kept_) return load_status_ = kStatusOutOfMemory;
  uint64_t read = 0;
  while (read < count_) {
    int64_t got = 0;
    bool done = false;
    load_status_ =
        ReadChunk(file_, kept_.get() + read, count_ - read, cancel_, exact_size_, got, done);
    if (load_status_ != kStatusSuccess) return load_status_;
    if (done) break;
    read += static_cast<uint64_t>(got);
  }
  // A file that ends early: the copy would fail the same way.
  if (read != count_) load_status_ = kStatusFailureCompressingPayload;
  return load_status_;
}

NimboStatus FileEntrySource::Crc(uint32_t& crc) {
  if (!Kept()) {
    return count_ == 0 ? kStatusSuccess : ComputeFileCrc(file_, count_, cancel_, exact_size_, crc);
  }
  const NimboStatus status = Load();
  if (status != kStatusSuccess) return status;
  crc = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), kept_.get(), static_cast<uInt>(count_)));
  return kStatusSuccess;
}

NimboStatus FileEntrySource::Copy(const ChunkObserver* observer, EntryWriter& entry,
                                  bool& short_write) {
  short_write = false;
  if (!Kept()) {
    return CopyFileToEntry(file_, count_, cancel_, exact_size_, observer, entry, short_write);
  }
  const NimboStatus status = Load();
  if (status != kStatusSuccess) return status;
  const size_t length = static_cast<size_t>(count_);
  if (!entry.Write(kept_.get(), length)) {
    short_write = true;
    return kStatusFailureCompressingPayload;
  }
  if (observer != nullptr && *observer) return (*observer)(kept_.get(), length);
  return kStatusSuccess;
}

bool CopyEntryRaw(unzFile reader, zipFile writer) {
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(reader, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return false;
  }
  std::string name(info.size_filename, '\0');
  std::vector<char> central_extra(info.size_file_extra);
  if (unzGetCurrentFileInfo64(reader, &info, name.data(), static_cast<uLong>(name.size() + 1),
                              central_extra.data(), static_cast<uLong>(central_extra.size()),
                              nullptr, 0) != UNZ_OK) {
    return false;
  }
  int method = 0;
  int level = 0;
  if (unzOpenCurrentFile2(reader, &method, &level, 1) != UNZ_OK) return false;
  bool ok = true;
  std::vector<char> local_extra;
  const int local_size = unzGetLocalExtrafield(reader, nullptr, 0);
  if (local_size > 0) {
    local_extra.resize(static_cast<size_t>(local_size));
    ok = unzGetLocalExtrafield(reader, local_extra.data(), static_cast<unsigned>(local_size)) ==
         local_size;
  }
  DropZip64Extra(local_extra);
  DropZip64Extra(central_extra);
  zip_fileinfo out_info{};
  out_info.dosDate = info.dosDate;
  out_info.internal_fa = info.internal_fa;
  out_info.external_fa = info.external_fa;
  const int zip64 =
      (info.uncompressed_size >= kZip64Threshold || info.compressed_size >= kZip64Threshold) ? 1
                                                                                             : 0;
  // The option bits the library derives from the level are in the flags
  // already; level 0 adds none.
  if (ok && zipOpenNewFileInZip4_64(
                writer, name.c_str(), &out_info, local_extra.data(),
                static_cast<uInt>(local_extra.size()), central_extra.data(),
                static_cast<uInt>(central_extra.size()), nullptr, method, 0, 1, -MAX_WBITS,
                DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, info.version,
                info.flag & ~static_cast<uLong>(kFlagDataDescriptor), zip64) != ZIP_OK) {
    ok = false;
  }
  if (ok) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunkSize]);
    uint64_t copied = 0;
    if (!buffer) ok = false;
    while (ok) {
      const int got = unzReadCurrentFile(reader, buffer.get(), static_cast<unsigned>(kChunkSize));
      if (got < 0) ok = false;
      if (got <= 0) break;
      if (zipWriteInFileInZip(writer, buffer.get(), static_cast<unsigned>(got)) != ZIP_OK) {
        ok = false;
      }
      copied += static_cast<uint64_t>(got);
    }
    if (ok && copied != info.compressed_size) ok = false;
    if (zipCloseFileInZipRaw64(writer, info.uncompressed_size, info.crc) != ZIP_OK) ok = false;
  }
  if (unzCloseCurrentFile(reader) != UNZ_OK) ok = false;
  return ok;
}

}  // namespace CompressLib::internal
