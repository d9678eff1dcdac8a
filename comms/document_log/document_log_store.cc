#include "comms/document_log/document_log_store.h"

#include <lz4frame.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "comms/document_log/document_log.h"
#include "core/logging/logging.h"
#include "foundation/compression/crc32.h"
#include "platform/files/platform_file.h"
#include "platform/security/security_descriptor.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"
#include "winemu/files/file_api.h"

namespace DocumentLogging {
std::atomic<bool>& StoppingFlag() {
  static std::atomic<bool> stopping{false};
  return stopping;
}
}  // namespace DocumentLogging

namespace {

using namespace LogStore;

constexpr size_t kReadChunk = 65536;
constexpr size_t kDecryptChunk = 65568;

// The most bytes one block of a frame declaring `id` decompresses to (LZ4's
// default, 64 KiB, for a frame that declares none).
size_t MaxBlockBytes(LZ4F_blockSizeID_t id) {
  switch (id) {
    case LZ4F_max256KB:
      return 256 * 1024;
    case LZ4F_max1MB:
      return 1024 * 1024;
    case LZ4F_max4MB:
      return 4 * 1024 * 1024;
    default:
      return 64 * 1024;
  }
}
constexpr size_t kCarryReserve = 2048;

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void WriteBigEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void BuildRecordHeader(uint8_t* header, uint32_t length, const uint8_t kind[4],
                       const char* identifier) {
  std::memset(header, 0, kRecordHeaderSize);
  WriteBigEndian32(header, length);
  std::memcpy(header + 4, kind, 4);
  if (identifier != nullptr) std::memcpy(header + 16, identifier, kIdentifierSize);
}

bool IsFiller(const uint8_t* header) {
  return ReadBigEndian32(header) == 0 || std::memcmp(header + 4, kFillerKind, 4) == 0;
}

// The reserved bytes of a document record as this writer fills them.
constexpr size_t kChecksumOffset = 8;
constexpr size_t kSequenceOffset = 12;
constexpr size_t kMarkOffset = 14;
constexpr uint8_t kCheckedMark[2] = {0x54, 0x4B};
// The largest content of one LZ4 block of the writer's frames.
constexpr size_t kBlockContentLimit = 65536;

bool IsChecked(const uint8_t* header) {
  return std::memcmp(header + kMarkOffset, kCheckedMark, 2) == 0;
}

uint16_t ReadSequence(const uint8_t* header) {
  return static_cast<uint16_t>((header[kSequenceOffset] << 8) | header[kSequenceOffset + 1]);
}

// The CRC-32 of a record: its header with the checksum bytes zero, then
// its body. The copy of the header takes the body's first bytes too, so
// that the two go through the checksum as one 64-byte block.
uint32_t RecordChecksum(const uint8_t* header, const uint8_t* body, uint32_t length) {
  constexpr size_t kFirstBlock = 64;
  static_assert(kRecordHeaderSize < kFirstBlock);
  uint8_t first[kFirstBlock];
  std::memcpy(first, header, kRecordHeaderSize);
  std::memset(first + kChecksumOffset, 0, 4);
  const size_t taken = std::min<size_t>(length, kFirstBlock - kRecordHeaderSize);
  if (taken != 0) std::memcpy(first + kRecordHeaderSize, body, taken);
  const uint32_t crc = CompressLib::Crc32(0, first, kRecordHeaderSize + taken);
  return CompressLib::Crc32(crc, body + taken, length - taken);
}

// A filler record exactly as the writer makes it.
bool IsFillerRecord(const uint8_t* header) {
  static const uint8_t kZero[kRecordHeaderSize] = {};
  return std::memcmp(header, kZero, 4) == 0 && std::memcmp(header + 4, kFillerKind, 4) == 0 &&
         std::memcmp(header + 8, kZero, kRecordHeaderSize - 8) == 0;
}

uint32_t ReadLittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint64_t RoundUpToBlock(uint64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

// ---- TLogStoreReader ------------------------------------------------------

TLogStoreReader::~TLogStoreReader() {
  file_.Close();
  if (lz4_ != nullptr) (void)LZ4F_freeDecompressionContext(lz4_);
  if (probe_ != nullptr) (void)LZ4F_freeDecompressionContext(probe_);
}

NimboStatus TLogStoreReader::Open(const WString& path, uint64_t end_offset,
                                  const DocumentLogKey* key, const uint8_t* tail,
                                  size_t tail_length) {
  if (file_.IsOpen() || cipher_ != nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  NimboStatus status = PlatformFile::Open(file_, false, path, FileAccessKind::ReadNoOplock, false,
                                          PlatformFile::DefaultShareMode, false);
  if (status == kStatusSuccess) status = file_.Seek(0, 0, nullptr);
  if (status == kStatusSuccess) {
    uint8_t header[kFileHeaderSize];
    const int64_t n = file_.Read(header, sizeof(header), true);
    if (n != static_cast<int64_t>(sizeof(header)) || std::memcmp(header, kMagic, 4) != 0 ||
        ReadBigEndian32(header + 4) != kVersion) {
      status = kStatusInvalidFile;
    } else if (ReadBigEndian32(header + kHeaderCheckOffset) != 0 &&
               ReadBigEndian32(header + kHeaderCheckOffset) ==
                   CompressLib::Crc32(0, header, kHeaderCheckOffset)) {
      expectedKnown_ = true;
      expected_ = ReadBigEndian32(header + kHeaderCountOffset);
    }
  }
  if (status == kStatusSuccess) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      status = kStatusFailureInAnExternalSoftwareComponent;
    } else {
      lz4_ = context;
    }
  }
  if (status == kStatusSuccess && key != nullptr) {
    cipher_ = std::make_unique<CipherStream>();
    status = cipher_->InitDecrypt(*key);
  }
  if (status == kStatusSuccess) {
    if (tail_length != 0) tail_.Assign(tail, tail_length);
    status = carry_.Reserve(kCarryReserve);
  }
  if (status != kStatusSuccess) {
    file_.Close();
    return TK_FAIL(status);
  }
  path_ = path;
  endOffset_ = end_offset;
  position_ = kFileHeaderSize;
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::Execute(int* stop, LogRecordCallback callback, void* user_data) {
  if (!file_.IsOpen() || callback == nullptr || stop == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  callback_ = callback;
  userData_ = user_data;
  warning_.clear();
  damaged_ = false;
  NimboStatus status = Walk(stop);
  // A whole walk of a store that says how many documents it holds knows
  // what damage cost, also where no record after it shows the gap (the
  // damage reached the store's end).
  const bool counted =
      expectedKnown_ && *stop == 0 && (status == kStatusInvalidFile || status == kStatusSuccess);
  if (counted && count_ < expected_) {
    if (!damaged_) NoteDamage();
    lostDocuments_ = expected_ - count_;
  }
  if ((status == kStatusInvalidFile || status == kStatusSuccess) && damaged_) {
    if (count_ == 0 && counted) {
      DocumentLogging::NoteDamagedStore(path_, stretches_, skipped_, lostDocuments_, 0);
    }
    if (count_ > 0) {
      warning_ = winemu::Format(
          "%ws appears to be partially corrupted, some documents may not be searchable",
          path_.c_str());
      TK_LOG(kLogInfo, "%s", warning_.c_str());
      DocumentLogging::NoteDamagedStore(path_, stretches_, skipped_, lostDocuments_, count_);
      return kStatusSuccess;
    }
    status = kStatusInvalidFile;
    TK_LOG(kLogError, "Removing file due to corruption: %ws", path_.c_str());
    file_.Close();
    if (Vantrell::File::DeleteFile(path_) != kStatusSuccess) {
      TK_LOG(kLogError, "Failed to remove file: %ws", path_.c_str());
    }
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus TLogStoreReader::Prepare() {
  NimboStatus status = kStatusSuccess;
  if (cipher_ != nullptr && (status = decrypted_.Reserve(kDecryptChunk)) != kStatusSuccess) {
    return status;
  }
  if (chunk_.size() != kReadChunk) chunk_.resize(kReadChunk);
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::ReadRange(int* stop, uint64_t end_offset) {
  NimboStatus status = Prepare();
  if (status != kStatusSuccess) return status;
  while (*stop == 0) {
    size_t want = kReadChunk;
    if (end_offset != 0) {
      if (position_ >= end_offset) break;
      want = static_cast<size_t>(std::min<uint64_t>(want, end_offset - position_));
    }
    const int64_t n = file_.Read(chunk_.data(), want, true);
    if (n < 0) {
      damaged_ = true;
      return TK_FAIL(kStatusInvalidFile);
    }
    if (cipher_ != nullptr) {
      decrypted_.Clear();
      status = cipher_->DecryptUpdate(chunk_.data(), static_cast<size_t>(n), decrypted_);
      if (status == kStatusSuccess) status = Decompress(decrypted_.Data(), decrypted_.Size(), stop);
    } else {
      status = Decompress(chunk_.data(), static_cast<size_t>(n), stop);
    }
    if (status != kStatusSuccess) return status;
    position_ += static_cast<uint64_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::Finish(int* stop) {
  NimboStatus status = kStatusSuccess;
  if (cipher_ != nullptr && *stop == 0) {
    decrypted_.Clear();
    if (!tail_.Empty()) status = cipher_->DecryptUpdate(tail_.Data(), tail_.Size(), decrypted_);
    if (status == kStatusSuccess) {
      status = cipher_->DecryptFinish(decrypted_);
      // A stream that is not a whole number of blocks was cut inside one.
      if (status == kStatusInvalidFile) damaged_ = true;
    }
    if (status == kStatusSuccess) status = Decompress(decrypted_.Data(), decrypted_.Size(), stop);
  }
  if (status == kStatusSuccess && recovering_ && *stop == 0) {
    status = Recover(nullptr, 0, true, stop);
  }
  if (status == kStatusSuccess && *stop == 0) finished_ = true;
  return status;
}

NimboStatus TLogStoreReader::Walk(int* stop) {
  const NimboStatus status = ReadRange(stop, endOffset_);
  return status != kStatusSuccess ? status : Finish(stop);
}

NimboStatus TLogStoreReader::Follow(int* stop, LogRecordCallback callback, void* user_data,
                                    uint64_t end_offset) {
  if (!canFollow() || callback == nullptr || stop == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  callback_ = callback;
  userData_ = user_data;
  damaged_ = false;
  NimboStatus status = ReadRange(stop, end_offset);
  if (status == kStatusSuccess && end_offset == 0) status = Finish(stop);
  if (status != kStatusSuccess || *stop != 0) {
    // A stop or a failure leaves bytes behind that no later call would see.
    lost_ = true;
    if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  }
  return status;
}

NimboStatus TLogStoreReader::Decompress(const uint8_t* data, size_t length, int* stop) {
  if (recovering_) return Recover(data, length, false, stop);
  while (length > 0 && *stop == 0) {
    // The output holds the frame's largest block, made once the frame's
    // header is read (the header produces nothing).
    NimboStatus status = SizeOutput();
    if (status != kStatusSuccess) return status;
    // Fed what the library asks for next (at most the rest of one block),
    // so that damage loses only the block that holds it: the output of a
    // call that fails is not returned.
    uint8_t none = 0;
    size_t produced = decompressedSize_;
    size_t consumed = lz4Hint_ == 0 ? length : std::min(length, lz4Hint_);
    const size_t result =
        LZ4F_decompress(lz4_, decompressed_ != nullptr ? decompressed_.get() : &none, &produced,
                        data, &consumed, nullptr);
    lz4Hint_ = result;
    if (LZ4F_isError(result)) {
      TK_LOG(kLogError, "LZ4 error: %s", LZ4F_getErrorName(result));
      return BeginRecovery(data, length, stop);
    }
    status = Parse(decompressed_.get(), produced, stop);
    if (status != kStatusSuccess) return status;
    if (consumed == 0 && produced == 0) break;
    data += consumed;
    length -= consumed;
  }
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::SizeOutput() {
  LZ4F_frameInfo_t info = LZ4F_INIT_FRAMEINFO;
  size_t none = 0;
  if (LZ4F_isError(LZ4F_getFrameInfo(lz4_, &info, nullptr, &none))) return kStatusSuccess;
  const size_t needed = MaxBlockBytes(info.blockSizeID);
  if (needed <= decompressedSize_) return kStatusSuccess;
  // Left uninitialised: the decompressor writes before anything is read.
  decompressed_.reset(new (std::nothrow) uint8_t[needed]);
  decompressedSize_ = decompressed_ != nullptr ? needed : 0;
  if (decompressed_ == nullptr) return TK_FAIL(kStatusOutOfMemory);
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::Deliver(const uint8_t* record, int* stop, bool& intact) {
  intact = true;
  if (IsFiller(record)) return kStatusSuccess;
  const uint32_t length = ReadBigEndian32(record);
  if (IsChecked(record)) {
    if (RecordChecksum(record, record + kRecordHeaderSize, length) !=
        ReadBigEndian32(record + kChecksumOffset)) {
      intact = false;
      return kStatusSuccess;
    }
    const uint16_t sequence = ReadSequence(record);
    if (gap_) {
      lostDocuments_ +=
          haveSequence_ ? static_cast<uint16_t>(sequence - lastSequence_ - 1) : sequence;
      gap_ = false;
    }
    lastSequence_ = sequence;
    haveSequence_ = true;
  }
  const NimboStatus status = callback_(record + kRecordHeaderSize, length,
                                       reinterpret_cast<const char*>(record + 16), stop, userData_);
  if (status != kStatusSuccess) return status;
  ++count_;
  return kStatusSuccess;
}

void TLogStoreReader::NoteDamage() {
  damaged_ = true;
  gap_ = true;
  ++stretches_;
}

NimboStatus TLogStoreReader::BeginHunt(const uint8_t* data, size_t length, int* stop) {
  if (!hunting_) NoteDamage();
  hunting_ = true;
  hunt_.assign(data, data + length);
  carry_.Clear();
  return Hunt(stop);
}

NimboStatus TLogStoreReader::Hunt(int* stop) {
  size_t i = 0;
  const size_t size = hunt_.size();
  while (i + kRecordHeaderSize <= size) {
    const uint8_t* header = hunt_.data() + i;
    bool found = IsFillerRecord(header);
    if (!found && std::memcmp(header + 4, kDocumentKind, 4) == 0 && IsChecked(header)) {
      const uint64_t need = kRecordHeaderSize + uint64_t{ReadBigEndian32(header)};
      if (need <= kCursorBufferLimit) {
        if (i + need > size) break;  // the rest decides
        found = RecordChecksum(header, header + kRecordHeaderSize, ReadBigEndian32(header)) ==
                ReadBigEndian32(header + kChecksumOffset);
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    // A record boundary again: what follows is parsed as usual.
    skipped_ += i;
    hunting_ = false;
    std::vector<uint8_t> rest(hunt_.begin() + static_cast<std::ptrdiff_t>(i), hunt_.end());
    hunt_.clear();
    return Parse(rest.data(), rest.size(), stop);
  }
  skipped_ += i;
  hunt_.erase(hunt_.begin(), hunt_.begin() + static_cast<std::ptrdiff_t>(i));
  if (hunt_.size() > kCursorBufferLimit) {
    skipped_ += hunt_.size();
    hunt_.clear();
  }
  return kStatusSuccess;
}

NimboStatus TLogStoreReader::BeginRecovery(const uint8_t* data, size_t length, int* stop) {
  if (probeHeader_.empty()) {
    LZ4F_dctx* context = nullptr;
    if (Lz4FrameWriter::FrameHeader(probeHeader_) != kStatusSuccess ||
        LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
      return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
    }
    probe_ = context;
    block_.reset(new (std::nothrow) uint8_t[kBlockContentLimit]);
    if (block_ == nullptr) return TK_FAIL(kStatusOutOfMemory);
  }
  recovering_ = true;
  synced_ = false;
  // The record that the damage cut is lost; the next whole one is sought.
  if (!hunting_) NoteDamage();
  hunting_ = true;
  hunt_.clear();
  carry_.Clear();
  plain_.clear();
  plainStart_ = 0;
  return Recover(data, length, false, stop);
}

bool TLogStoreReader::ProbeBlock(const uint8_t* block, size_t size, uint8_t* out,
                                 size_t& produced) {
  LZ4F_resetDecompressionContext(probe_);
  size_t none = 0;
  size_t consumed = probeHeader_.size();
  size_t result = LZ4F_decompress(probe_, out, &none, probeHeader_.data(), &consumed, nullptr);
  if (LZ4F_isError(result) || consumed != probeHeader_.size()) return false;
  produced = kBlockContentLimit;
  consumed = size;
  result = LZ4F_decompress(probe_, out, &produced, block, &consumed, nullptr);
  return !LZ4F_isError(result) && consumed == size;
}

NimboStatus TLogStoreReader::Recover(const uint8_t* data, size_t length, bool final, int* stop) {
  if (length != 0) plain_.insert(plain_.end(), data, data + length);
  NimboStatus status = kStatusSuccess;
  while (status == kStatusSuccess && *stop == 0 && !ended_) {
    const size_t available = plain_.size() - plainStart_;
    if (available < 4) break;
    const uint8_t* at = plain_.data() + plainStart_;
    const uint32_t word = ReadLittleEndian32(at);
    // The end mark right after a whole block ends the frame (its content
    // checksum, which the damage spoils, follows).
    if (word == 0 && synced_) {
      ended_ = true;
      break;
    }
    const size_t content = word & 0x7FFFFFFFu;
    const size_t whole = 4 + content + 4;
    if (content != 0 && content <= kBlockContentLimit) {
      if (available < whole && !final) break;
      size_t produced = 0;
      if (available >= whole && ProbeBlock(at, whole, block_.get(), produced)) {
        synced_ = true;
        plainStart_ += whole;
        status = Parse(block_.get(), produced, stop);
        continue;
      }
    }
    if (synced_) {
      // Damage after a whole block: the record it cut is lost.
      synced_ = false;
      if (!hunting_) NoteDamage();
      hunting_ = true;
      hunt_.clear();
      carry_.Clear();
    }
    ++plainStart_;
    ++skipped_;
  }
  if (final && !ended_) skipped_ += plain_.size() - plainStart_;
  if (plainStart_ > kReadChunk * 4) {
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(plainStart_));
    plainStart_ = 0;
  }
  return status;
}

NimboStatus TLogStoreReader::Parse(const uint8_t* data, size_t length, int* stop) {
  NimboStatus status = kStatusSuccess;
  if (hunting_) {
    hunt_.insert(hunt_.end(), data, data + length);
    return Hunt(stop);
  }
  bool intact = true;
  // A record begun in an earlier chunk is completed first.
  if (!carry_.Empty()) {
    if (carry_.Size() < kRecordHeaderSize) {
      const size_t take = std::min(length, kRecordHeaderSize - carry_.Size());
      if ((status = carry_.Append(data, take)) != kStatusSuccess) return status;
      data += take;
      length -= take;
      if (carry_.Size() < kRecordHeaderSize) return kStatusSuccess;
    }
    const uint64_t need = kRecordHeaderSize + uint64_t{ReadBigEndian32(carry_.Data())};
    if (need > kCursorBufferLimit) {
      // No appended document can be that long: the length is damage.
      std::vector<uint8_t> rest(carry_.Data() + 1, carry_.Data() + carry_.Size());
      rest.insert(rest.end(), data, data + length);
      return BeginHunt(rest.data(), rest.size(), stop);
    }
    if (carry_.Size() > need) return TK_FAIL(kStatusUnexpectedFailure);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(length, need - carry_.Size()));
    if ((status = carry_.Append(data, take)) != kStatusSuccess) return status;
    data += take;
    length -= take;
    if (carry_.Size() < need) return kStatusSuccess;
    status = Deliver(carry_.Data(), stop, intact);
    if (status != kStatusSuccess) {
      carry_.Clear();
      return status;
    }
    if (!intact) {
      std::vector<uint8_t> rest(carry_.Data() + 1, carry_.Data() + carry_.Size());
      rest.insert(rest.end(), data, data + length);
      return BeginHunt(rest.data(), rest.size(), stop);
    }
    carry_.Clear();
  }
  while (*stop == 0 && length >= kRecordHeaderSize) {
    if (DocumentLogging::StoppingFlag().load()) {
      *stop = 1;
      break;
    }
    const uint64_t need = kRecordHeaderSize + uint64_t{ReadBigEndian32(data)};
    if (need > kCursorBufferLimit) return BeginHunt(data + 1, length - 1, stop);
    if (length < need) break;
    if ((status = Deliver(data, stop, intact)) != kStatusSuccess) return status;
    if (!intact) return BeginHunt(data + 1, length - 1, stop);
    data += need;
    length -= static_cast<size_t>(need);
  }
  if (*stop == 0 && length > 0) {
    if (!carry_.Empty()) return TK_FAIL(kStatusUnexpectedFailure);
    if ((status = carry_.Append(data, length)) != kStatusSuccess) return status;
  }
  return kStatusSuccess;
}

// ---- TLogStore ------------------------------------------------------------

TLogStore::~TLogStore() { (void)Close(true); }

NimboStatus TLogStore::Open(const WString& path, const DocumentLogKey& key, bool read_only) {
  if (lz4_ != nullptr || key_ != nullptr || cipher_ != nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  key_ = std::make_unique<DocumentLogKey>(key);
  cipher_ = std::make_unique<CipherStream>();
  NimboStatus status = cipher_->InitEncrypt(*key_);
  path_ = path;
  cachedSize_ = -1;
  broken_ = false;
  writeError_ = 0;
  sequence_ = 0;
  documents_ = 0;
  plainBytes_ = cipherBytes_ = documentPlainEnd_ = 0;
  unflushedDocuments_ = false;
  unreadDocuments_ = false;
  unreadCount_.store(0);
  if (status == kStatusSuccess && file_.IsOpen() && file_.Seek(0, 0, nullptr) != kStatusSuccess) {
    TK_LOG(kLogWarning, "Failed to rewind event log, closing it for reopening");
    file_.Close();
  }
  if (status == kStatusSuccess && !file_.IsOpen()) {
    const bool exists = winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
    if (!exists || PlatformFile::Open(file_, false, path, FileAccessKind::ReadNoOplock, false,
                                      PlatformFile::DefaultShareMode, false) != kStatusSuccess) {
      status = Create();
    }
  }
  readOnly_ = read_only;
  if (status == kStatusSuccess && !read_only) {
    lz4_ = std::make_unique<Lz4FrameWriter>();
    status = lz4_->Init();
    compressed_.Clear();
    encrypted_.Clear();
  }
  if (status != kStatusSuccess) {
    lz4_.reset();
    cipher_.reset();
    key_.reset();
    readOnly_ = true;
    return TK_FAIL(status);
  }
  return kStatusSuccess;
}

NimboStatus TLogStore::Create() {
  if (file_.IsOpen()) return TK_FAIL(kStatusUnexpectedFailure);
  if (lz4_ != nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  const NimboStatus opened = PlatformFile::Open(file_, true, path_, FileAccessKind::Write, true,
                                                winemu::FILE_SHARE_READ, false);
  if (opened != kStatusSuccess) {
    writeError_ = winemu::GetLastError();
    return TK_FAIL(opened);
  }
  if (PlatformFile::GrantSystemFullAccess(path_, false) != kStatusSuccess) {
    TK_LOG(kLogTrace, "Could not grant System access to %ws", path_.c_str());
  }
  uint8_t header[kFileHeaderSize] = {};
  std::memcpy(header, kMagic, 4);
  WriteBigEndian32(header + 4, kVersion);
  if (file_.Write(header, sizeof(header)) != static_cast<int64_t>(sizeof(header))) {
    // A file without its header is no store: it goes again (on a full disk
    // each attempt would otherwise leave one more empty file behind).
    writeError_ = winemu::GetLastError();
    file_.Close();
    (void)Vantrell::File::DeleteFile(path_);
    return TK_FAIL(kStatusInvalidFile);
  }
  return kStatusSuccess;
}

NimboStatus TLogStore::WriteBytes(const CursorBuffer& buffer) {
  if (buffer.Empty()) return kStatusSuccess;
  const int64_t written = file_.Write(buffer.Data(), buffer.Size());
  if (written != static_cast<int64_t>(buffer.Size())) {
    writeError_ = winemu::GetLastError();
    return TK_FAIL(kStatusInvalidFile);
  }
  cipherBytes_ += buffer.Size();
  return kStatusSuccess;
}

// Encrypts what the compressor produced and writes it; both buffers end
// empty. A failure leaves the on-disk stream incomplete, so the store is
// marked broken.
NimboStatus TLogStore::EncryptAndWrite() {
  NimboStatus status = kStatusSuccess;
  if (cipher_ != nullptr) {
    if (!compressed_.Empty()) {
      status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Size(), encrypted_);
      plainBytes_ += compressed_.Size();
    }
    if (status == kStatusSuccess) status = WriteBytes(encrypted_);
  } else {
    plainBytes_ += compressed_.Size();
    status = WriteBytes(compressed_);
  }
  compressed_.Clear();
  encrypted_.Clear();
  if (status != kStatusSuccess) broken_ = true;
  return status;
}

NimboStatus TLogStore::Append(const uint8_t* body, uint32_t length,
                              const DocumentLogging::Document& document) {
  return Append(body, length, document.id);
}

NimboStatus TLogStore::Append(const uint8_t* body, uint32_t length, const std::string& identifier) {
  if (readOnly_) return TK_FAIL(kStatusInvalidOperation);
  if (body == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (length == 0) return kStatusSuccess;
  if (lz4_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (identifier.size() != kIdentifierSize) return TK_FAIL(kStatusInvalidParameter);
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  // Noted before any byte is written, so that a failure half-way never lets
  // a walk pass over a document that did reach the file.
  NoteIdentifier(identifier.data());
  appendedId_ = identifier;
  if (!compressed_.Empty() || !encrypted_.Empty() || broken_) {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  // Room for the whole record is made before any of it enters the
  // compressor, so a document too large for the buffers is refused with
  // the stream still well formed.
  const size_t bound = lz4_->CompressBound(kRecordHeaderSize + size_t{length}) + 4096;
  NimboStatus status = compressed_.Reserve(bound);
  if (status == kStatusSuccess) status = encrypted_.Reserve(bound + 32);
  if (status != kStatusSuccess) return TK_FAIL(status);

  uint8_t header[kRecordHeaderSize];
  BuildRecordHeader(header, length, kDocumentKind, identifier.data());
  header[kSequenceOffset] = static_cast<uint8_t>(sequence_ >> 8);
  header[kSequenceOffset + 1] = static_cast<uint8_t>(sequence_);
  std::memcpy(header + kMarkOffset, kCheckedMark, 2);
  WriteBigEndian32(header + kChecksumOffset, RecordChecksum(header, body, length));
  status = lz4_->Compress(header, sizeof(header), compressed_);
  if (status == kStatusSuccess) status = lz4_->Compress(body, length, compressed_);
  ++sequence_;
  if (status == kStatusSuccess) ++documents_;
  unflushedDocuments_ = true;
  unreadDocuments_ = true;
  unreadCount_.fetch_add(1);
  if (status != kStatusSuccess) {
    broken_ = true;
    compressed_.Clear();
    return TK_FAIL(status);
  }
  TK_RETURN_IF_ERROR(EncryptAndWrite());
  return kStatusSuccess;
}

// Emits the compressor's buffered input as a block and writes it.
NimboStatus TLogStore::FlushLocked() {
  if (lz4_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (!compressed_.Empty() || !encrypted_.Empty()) return TK_FAIL(kStatusUnexpectedFailure);
  NimboStatus status = lz4_->Flush(compressed_, false);
  if (status != kStatusSuccess) {
    broken_ = true;
    compressed_.Clear();
    return TK_FAIL(status);
  }
  TK_RETURN_IF_ERROR(EncryptAndWrite());
  if (unflushedDocuments_) {
    documentPlainEnd_ = plainBytes_;
    unflushedDocuments_ = false;
  }
  return kStatusSuccess;
}

NimboStatus TLogStore::Flush() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  return FlushHeld();
}

NimboStatus TLogStore::FlushHeld() {
  NimboStatus status = FlushLocked();
  if (status != kStatusSuccess) return status;
  if (cipher_ == nullptr) {
    AllAppendedReadable();
    return kStatusSuccess;
  }
  // Filler records push the held partial block out. They go on until the
  // last document byte lies at least one whole block before the end of
  // the written stream: a reader of a store that was never closed drops or
  // cuts that last block (it cannot tell it from padding), so only filler
  // may be in it.
  const uint64_t required = documentPlainEnd_ == 0 ? 0 : RoundUpToBlock(documentPlainEnd_) + 16;
  if (cipher_->PendingCount() == 0 && cipherBytes_ >= required) {
    AllAppendedReadable();
    return kStatusSuccess;
  }
  uint8_t filler[kRecordHeaderSize];
  BuildRecordHeader(filler, 0, kFillerKind, nullptr);
  do {
    status = lz4_->Compress(filler, sizeof(filler), compressed_);
    if (status == kStatusSuccess) status = lz4_->Flush(compressed_, false);
    if (status == kStatusSuccess) {
      status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Size(), encrypted_);
      plainBytes_ += compressed_.Size();
    }
    compressed_.Clear();
  } while (status == kStatusSuccess &&
           (encrypted_.Empty() || cipherBytes_ + encrypted_.Size() < required));
  if (status == kStatusSuccess) status = WriteBytes(encrypted_);
  encrypted_.Clear();
  if (status != kStatusSuccess) {
    broken_ = true;
    return TK_FAIL(status);
  }
  AllAppendedReadable();
  return kStatusSuccess;
}

void TLogStore::AllAppendedReadable() {
  unreadDocuments_ = false;
  unreadCount_.store(0);
  Mutex::SrwLockGuard hold(maxIdLock_, Mutex::SrwMode::kExclusive);
  readableId_ = appendedId_;
}

void TLogStore::WriteDocumentCount() {
  uint8_t header[kFileHeaderSize] = {};
  std::memcpy(header, kMagic, 4);
  WriteBigEndian32(header + 4, kVersion);
  WriteBigEndian32(header + kHeaderCountOffset, documents_);
  WriteBigEndian32(header + kHeaderCheckOffset, CompressLib::Crc32(0, header, kHeaderCheckOffset));
  int64_t end = 0;
  // Without the count the store reads as before: the write is no failure.
  if (file_.Seek(0, 1, &end) != kStatusSuccess ||
      file_.Seek(static_cast<int64_t>(kHeaderCountOffset), 0, nullptr) != kStatusSuccess) {
    return;
  }
  if (file_.Write(header + kHeaderCountOffset, 8) != 8) {
    TK_LOG(kLogTrace, "Could not note the document count of %ws", path_.c_str());
  }
  (void)file_.Seek(end, 0, nullptr);
}

NimboStatus TLogStore::Close(bool close_handle) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  NimboStatus status = kStatusSuccess;
  if (!readOnly_ && lz4_ != nullptr && file_.IsOpen()) {
    compressed_.Clear();
    encrypted_.Clear();
    status = lz4_->Flush(compressed_, true);
    if (status == kStatusSuccess && cipher_ != nullptr) {
      status = cipher_->EncryptUpdate(compressed_.Data(), compressed_.Size(), encrypted_);
      if (status == kStatusSuccess) status = cipher_->EncryptFinish(encrypted_);
      if (status == kStatusSuccess) status = WriteBytes(encrypted_);
    } else if (status == kStatusSuccess) {
      status = WriteBytes(compressed_);
    }
    if (status == kStatusSuccess && !broken_) WriteDocumentCount();
  }
  compressed_.Clear();
  encrypted_.Clear();
  key_.reset();
  lz4_.reset();
  cipher_.reset();
  if (close_handle) file_.Close();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

std::string TLogStore::MaxIdentifier() {
  Mutex::SrwSharedGuard hold(maxIdLock_);
  return maxId_;
}

std::string TLogStore::ReadableIdentifier() {
  Mutex::SrwSharedGuard hold(maxIdLock_);
  return readableId_;
}

void TLogStore::NoteIdentifier(const char* identifier) {
  Mutex::SrwLockGuard hold(maxIdLock_, Mutex::SrwMode::kExclusive);
  if (maxId_.empty() || std::memcmp(identifier, maxId_.data(), kIdentifierSize) > 0) {
    maxId_.assign(identifier, kIdentifierSize);
  }
}

NimboStatus TLogStore::CreateReader(std::unique_ptr<LogReaderIface>& out) {
  if (out != nullptr) return TK_FAIL(kStatusInvalidParameter);
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (key_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  auto reader = std::make_unique<TLogStoreReader>();
  NimboStatus status = kStatusSuccess;
  if (readOnly_) {
    status = reader->Open(path_, 0, key_.get(), nullptr, 0);
  } else {
    status = FlushLocked();
    if (status == kStatusSuccess && !winemu::FlushFileBuffers(file_.handle)) {
      status = kStatusInvalidFile;
    }
    int64_t end = 0;
    if (status == kStatusSuccess && file_.Seek(0, 1, &end) != kStatusSuccess) {
      status = kStatusIOError;
    }
    // The tail completes the stream for this reader alone: the held partial
    // block and an LZ4 end mark, padded, through a copy of the cipher.
    CursorBuffer tail;
    if (status == kStatusSuccess && cipher_ != nullptr) {
      std::unique_ptr<CipherStream> copy = cipher_->Duplicate();
      const uint8_t end_mark[4] = {0, 0, 0, 0};
      status = copy == nullptr ? kStatusFailedToEncrypt
                               : copy->EncryptUpdate(end_mark, sizeof(end_mark), tail);
      if (status == kStatusSuccess) status = copy->EncryptFinish(tail);
    }
    if (status == kStatusSuccess) {
      status = reader->Open(path_, static_cast<uint64_t>(end),
                            cipher_ != nullptr ? key_.get() : nullptr, tail.Data(), tail.Size());
    }
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  out = std::move(reader);
  return kStatusSuccess;
}

NimboStatus TLogStore::CreateFollower(std::unique_ptr<TLogStoreReader>& out) {
  if (out != nullptr) return TK_FAIL(kStatusInvalidParameter);
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (key_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  auto reader = std::make_unique<TLogStoreReader>();
  const NimboStatus status =
      reader->Open(path_, 0, cipher_ != nullptr ? key_.get() : nullptr, nullptr, 0);
  if (status != kStatusSuccess) return TK_FAIL(status);
  out = std::move(reader);
  return kStatusSuccess;
}

NimboStatus TLogStore::PrepareFollow(uint64_t& end) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  end = 0;
  if (readOnly_) return kStatusSuccess;
  if (lz4_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (unreadDocuments_) {
    const NimboStatus status = FlushHeld();
    if (status != kStatusSuccess) return status;
  }
  end = kFileHeaderSize + cipherBytes_;
  return kStatusSuccess;
}

NimboStatus TLogStore::FlushAppended() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (readOnly_ || lz4_ == nullptr || !unreadDocuments_) return kStatusSuccess;
  return FlushHeld();
}

NimboStatus TLogStore::GetSize(uint64_t& size) {
  if (readOnly_ && cachedSize_ >= 0) {
    size = static_cast<uint64_t>(cachedSize_);
    return kStatusSuccess;
  }
  if (!file_.IsOpen()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  NimboStatus status = file_.GetSize(size);
  if (status != kStatusSuccess) return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  if (readOnly_) cachedSize_ = static_cast<int64_t>(size);
  return kStatusSuccess;
}
