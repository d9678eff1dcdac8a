/*
 * Turns a byte stream into an LZ4 frame and runs bytes through AES-256-CBC in either direction,
 * with both stages adding their output to a growable buffer that tracks how much of it is filled.
 * In a stored log the frame is the plaintext of the cipher, so data is compressed first and
 * encrypted second. Each stage takes input in pieces of any length and may keep some back, the
 * cipher less than or up to one block and the compressor up to an LZ4 block, so output lags behind
 * input until a flush or finish. Cipher streams need an init call before use and again after
 * finishing; the frame writer likewise needs Init before each frame.
 */
#include "comms/document_log/document_log_stream.h"

#include <lz4frame.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/logging/logging.h"

namespace {

bool AllZero(const uint8_t* data, size_t length) {
  return std::all_of(data, data + length, [](uint8_t b) { return b == 0; });
}

// Largest amount handed to one library call (its lengths are ints).
constexpr size_t kLargestCall = size_t{1} << 31;

}  // namespace

// ---- CursorBuffer ---------------------------------------------------------

NimboStatus CursorBuffer::Reserve(size_t n) {
  // The bytes from the cursor to the end of the storage are the free room. Growing may move the
  // storage, so a pointer taken from Free() earlier must be fetched again after this call.
  if (bytes.size() - cursor >= n) return kStatusSuccess;
  // Checked before the addition, since a wrapped sum would look small and pass the limit test
  // below.
  if (n > std::numeric_limits<size_t>::max() - cursor) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  const size_t wanted = cursor + n;
  if (wanted > kCursorBufferLimit) return TK_FAIL(kStatusTooBig);
  if (bytes.capacity() < wanted) {
    // Growing by at least half keeps a run of small appends from copying the contents each time:
    // with capacity 1000 and 1001 bytes wanted, 1500 are reserved.
    bytes.reserve(std::max(bytes.capacity() + bytes.capacity() / 2, wanted));
  }
  bytes.resize(wanted);
  return kStatusSuccess;
}

// Counts bytes as filled after a library call has written them straight into the free room. It
// never grows the buffer, so Reserve must come before the write.
NimboStatus CursorBuffer::Advance(size_t n) {
  if (FreeSize() < n) return TK_FAIL(kStatusOutOfRange);
  cursor += n;
  return kStatusSuccess;
}

// The source must not lie inside this same buffer, because Reserve may move the storage before the
// copy.
NimboStatus CursorBuffer::Append(const void* data, size_t length) {
  if (length == 0) return kStatusSuccess;
  NimboStatus status = Reserve(length);
  if (status != kStatusSuccess) return status;
  std::memcpy(Free(), data, length);
  cursor += length;
  return kStatusSuccess;
}

// ---- CipherStream ---------------------------------------------------------

CipherStream::~CipherStream() { FreeContext(); }

void CipherStream::FreeContext() {
  if (context_ != nullptr) EVP_CIPHER_CTX_free(context_);
  context_ = nullptr;
}

// Also restarts a stream already in use: the old context and any held bytes are dropped first.
// Each failure path frees the new context, so a failed init leaves the stream uninitialised and
// later calls refuse to run.
NimboStatus CipherStream::Init(const DocumentLogKey& key, bool encrypt) {
  FreeContext();
  pendingCount_ = 0;
  context_ = EVP_CIPHER_CTX_new();
  if (context_ == nullptr) return TK_FAIL(kStatusOutOfMemory);
  if (encrypt && (AllZero(key.key, sizeof(key.key)) || AllZero(key.iv, sizeof(key.iv)))) {
    FreeContext();
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  const int ok = encrypt
                     ? EVP_EncryptInit_ex(context_, EVP_aes_256_cbc(), nullptr, key.key, key.iv)
                     : EVP_DecryptInit_ex(context_, EVP_aes_256_cbc(), nullptr, key.key, key.iv);
  // Padding is turned off in the library because EncryptFinish and DecryptFinish handle it
  // themselves. It also makes a decrypt call return every block it is given at once, which the
  // length check in Crypt relies on.
  if (ok != 1 || EVP_CIPHER_CTX_set_padding(context_, 0) != 1) {
    TK_LOG(kLogError, "Failed to initialize cipher context");
    FreeContext();
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  return kStatusSuccess;
}

NimboStatus CipherStream::InitEncrypt(const DocumentLogKey& key) { return Init(key, true); }
NimboStatus CipherStream::InitDecrypt(const DocumentLogKey& key) { return Init(key, false); }

// Runs whole blocks through the library into `out`, which has room.
NimboStatus CipherStream::Crypt(const uint8_t* data, size_t length, CursorBuffer& out,
                                bool encrypt) {
  // Callers pass zero when their input holds no whole block, so this is a normal case and not an
  // error.
  if (length == 0) return kStatusSuccess;
  // The upper bound keeps the casts to int below from overflowing.
  if (length >= kLargestCall || length % 16 != 0) return TK_FAIL(kStatusUnexpectedFailure);
  NimboStatus status = out.Reserve(length + 16);
  if (status != kStatusSuccess) return status;
  int produced = 0;
  const int ok =
      encrypt ? EVP_EncryptUpdate(context_, out.Free(), &produced, data, static_cast<int>(length))
              : EVP_DecryptUpdate(context_, out.Free(), &produced, data, static_cast<int>(length));
  if (ok != 1) {
    if (encrypt) {
      TK_LOG(kLogError, "Failed to encrypt cipher text");
    } else {
      TK_LOG(kLogError, "Failed to decrypt cipher text");
    }
    return TK_FAIL(kStatusFailedToEncrypt);
  }
  if (static_cast<size_t>(produced) != length) return TK_FAIL(kStatusUnexpectedFailure);
  return out.Advance(length);
}

// Encrypts every whole block available and holds the remaining 0 to 15 bytes for the next call.
// With 10 bytes held and 30 new ones, 6 complete the held block, 16 more are encrypted directly
// and 8 stay held.
NimboStatus CipherStream::EncryptUpdate(const uint8_t* data, size_t length, CursorBuffer& out) {
  if (context_ == nullptr || data == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (length == 0) return kStatusSuccess;
  if (pendingCount_ > 16) return TK_FAIL(kStatusUnexpectedFailure);
  NimboStatus status = out.Reserve(length + 16);
  if (status != kStatusSuccess) return TK_FAIL(status);
  if (pendingCount_ != 0) {
    const size_t take = std::min(length, 16 - pendingCount_);
    std::memcpy(pending_ + pendingCount_, data, take);
    pendingCount_ += take;
    data += take;
    length -= take;
    // Still short of a block: the input is used up, and going on would overwrite the held bytes
    // with the remainder.
    if (pendingCount_ < 16) return kStatusSuccess;
    status = Crypt(pending_, 16, out, true);
    if (status != kStatusSuccess) return status;
    pendingCount_ = 0;
  }
  const size_t whole = length - length % 16;
  status = Crypt(data, whole, out, true);
  if (status != kStatusSuccess) return status;
  pendingCount_ = length - whole;
  std::memcpy(pending_, data + whole, pendingCount_);
  return kStatusSuccess;
}

// Pads the held bytes to a full block, each added byte giving the number added: 13 held bytes get
// three bytes of value 3, and none held gives a whole block of 16s. Padding is thus always present
// for DecryptFinish to strip. The context is freed on success and failure alike, so the stream
// must be initialised again before reuse.
NimboStatus CipherStream::EncryptFinish(CursorBuffer& out) {
  if (context_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  NimboStatus status = pendingCount_ < 16 ? out.Reserve(32) : kStatusUnexpectedFailure;
  if (status == kStatusSuccess) {
    const uint8_t pad = static_cast<uint8_t>(16 - pendingCount_);
    std::memset(pending_ + pendingCount_, pad, pad);
    status = Crypt(pending_, 16, out, true);
    pendingCount_ = 0;
  }
  if (status == kStatusSuccess) {
    int produced = 0;
    // Only whole blocks were passed in and library padding is off, so this step adds no bytes.
    if (EVP_EncryptFinal_ex(context_, out.Free(), &produced) != 1) {
      TK_LOG(kLogError, "Failed to finalize encryption");
      status = kStatusFailedToEncrypt;
    } else {
      status = out.Advance(static_cast<size_t>(produced));
    }
  }
  FreeContext();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Decrypts all but the last 1 to 16 bytes received, since the final block may be padding and only
// DecryptFinish can tell. For 48 bytes on a new stream, 32 are decrypted and 16 held; for 40, 32
// are decrypted and 8 held.
NimboStatus CipherStream::DecryptUpdate(const uint8_t* data, size_t length, CursorBuffer& out) {
  if (context_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (data == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (length == 0) return kStatusSuccess;
  if (pendingCount_ > 16) return TK_FAIL(kStatusUnexpectedFailure);
  NimboStatus status = out.Reserve(length + 16);
  if (status != kStatusSuccess) return TK_FAIL(status);
  if (pendingCount_ < 16) {
    const size_t take = std::min(length, 16 - pendingCount_);
    std::memcpy(pending_ + pendingCount_, data, take);
    pendingCount_ += take;
    data += take;
    length -= take;
  }
  // A block that has just become full stays held here, as it may be the last.
  if (length == 0) return kStatusSuccess;
  // More input follows a full held block: that block is not the last one.
  status = Crypt(pending_, 16, out, false);
  if (status != kStatusSuccess) return status;
  pendingCount_ = 0;
  // Hold back the last whole block (or the partial remainder).
  size_t hold = length % 16;
  // Input ending on a block boundary would otherwise leave nothing held for DecryptFinish to take
  // the padding from.
  if (hold == 0) hold = 16;
  status = Crypt(data, length - hold, out, false);
  if (status != kStatusSuccess) return status;
  std::memcpy(pending_, data + length - hold, hold);
  pendingCount_ = hold;
  return kStatusSuccess;
}

// Needs exactly one full held block; an empty stream, or one whose length is no multiple of 16,
// gives kStatusInvalidFile. The context is freed whatever the result.
NimboStatus CipherStream::DecryptFinish(CursorBuffer& out) {
  if (context_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  NimboStatus status = out.Reserve(32);
  if (status == kStatusSuccess && pendingCount_ != 16) status = kStatusInvalidFile;
  // The block is decrypted here rather than into the output, so that padding never reaches the
  // caller.
  uint8_t block[32];
  if (status == kStatusSuccess) {
    int produced = 0;
    if (EVP_DecryptUpdate(context_, block, &produced, pending_, 16) != 1) {
      TK_LOG(kLogError, "Failed to decrypt cipher text");
      status = kStatusFailedToEncrypt;
    } else if (produced != 16) {
      status = kStatusUnexpectedFailure;
    } else {
      int final_length = 0;
      if (EVP_DecryptFinal_ex(context_, block + 16, &final_length) != 1) {
        TK_LOG(kLogError, "Failed to finalize encryption");
        status = kStatusFailedToEncrypt;
      }
    }
  }
  if (status == kStatusSuccess) {
    // A last byte above 16, or a padding byte that differs from it and is
    // above 16, means the block is not a padding block as written by
    // EncryptFinish; such a block is dropped.
    const uint8_t p = block[15];
    bool keep = p <= 16;
    // The min stops the subtraction from wrapping when the last byte is above 16. A last byte of 3
    // checks positions 13 to 15 and keeps 13 bytes. Dropping a block leaves the status at success.
    for (size_t i = 16 - std::min<size_t>(p, 16); keep && i < 16; ++i) {
      if (block[i] != p && block[i] > 16) keep = false;
    }
    if (keep) {
      const size_t kept = 16 - p;
      std::memcpy(out.Free(), block, kept);
      status = out.Advance(kept);
    }
  }
  pendingCount_ = 0;
  FreeContext();
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// The copy carries both the chaining state and the held bytes, so it can be finished while the
// original goes on from the same point. Returns null for an uninitialised stream or when copying
// fails.
std::unique_ptr<CipherStream> CipherStream::Duplicate() const {
  if (context_ == nullptr) return nullptr;
  auto copy = std::make_unique<CipherStream>();
  copy->context_ = EVP_CIPHER_CTX_new();
  if (copy->context_ == nullptr || EVP_CIPHER_CTX_copy(copy->context_, context_) != 1) {
    TK_TRACE_CLEANUP(kStatusFailedToEncrypt);
    return nullptr;
  }
  copy->pendingCount_ = pendingCount_;
  std::memcpy(copy->pending_, pending_, sizeof(pending_));
  return copy;
}

// ---- Lz4FrameWriter -------------------------------------------------------

struct Lz4FrameWriter::Preferences {
  LZ4F_preferences_t value;
};

namespace {

NimboStatus Lz4Failure(size_t code) {
  TK_LOG(kLogError, "LZ4 Error: %s", LZ4F_getErrorName(code));
  return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
}

}  // namespace

Lz4FrameWriter::Lz4FrameWriter() = default;
Lz4FrameWriter::~Lz4FrameWriter() { ReleaseContext(); }

// Clears the preferences as well, so Init must run before another frame can start.
void Lz4FrameWriter::ReleaseContext() {
  if (context_ != nullptr) (void)LZ4F_freeCompressionContext(context_);
  context_ = nullptr;
  preferences_.reset();
}

// Only sets the preferences; the library context is created by Begin, when the first output is
// due.
NimboStatus Lz4FrameWriter::Init() {
  if (context_ != nullptr || preferences_ != nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  preferences_ = std::make_unique<Preferences>();
  LZ4F_preferences_t& p = preferences_->value;
  std::memset(&p, 0, sizeof(p));
  p.frameInfo.blockSizeID = LZ4F_max64KB;
  // Independent blocks, each with its checksum: a reader that meets a
  // damaged block finds the next whole one and decodes it on its own.
  p.frameInfo.blockMode = LZ4F_blockIndependent;
  p.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  p.frameInfo.frameType = LZ4F_frame;
  // Zero means the size is unknown, as it must be while the stream is still being written.
  p.frameInfo.contentSize = 0;
  p.frameInfo.dictID = 0;
  p.frameInfo.blockChecksumFlag = LZ4F_blockChecksumEnabled;
  p.compressionLevel = 0;
  // The library gathers input until a block is full, so Compress can succeed without producing
  // output.
  p.autoFlush = 0;
  p.favorDecSpeed = 0;
  return kStatusSuccess;
}

// Gets the header by starting a throwaway frame with the same preferences, so the bytes match
// those Begin puts at the start of a real one.
NimboStatus Lz4FrameWriter::FrameHeader(std::string& out) {
  Lz4FrameWriter writer;
  CursorBuffer header;
  TK_RETURN_IF_ERROR(writer.Init());
  TK_RETURN_IF_ERROR(writer.Begin(header));
  out.assign(reinterpret_cast<const char*>(header.Data()), header.Size());
  return kStatusSuccess;
}

size_t Lz4FrameWriter::CompressBound(size_t length) const {
  return LZ4F_compressBound(length, preferences_ ? &preferences_->value : nullptr);
}

NimboStatus Lz4FrameWriter::Begin(CursorBuffer& out) {
  if (context_ != nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (preferences_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  LZ4F_cctx* context = nullptr;
  if (LZ4F_isError(LZ4F_createCompressionContext(&context, LZ4F_VERSION)) || context == nullptr) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  context_ = context;
  NimboStatus status = out.Reserve(4096);
  if (status != kStatusSuccess) return status;
  const size_t written =
      LZ4F_compressBegin(context_, out.Free(), out.FreeSize(), &preferences_->value);
  if (LZ4F_isError(written)) return Lz4Failure(written);
  return out.Advance(written);
}

NimboStatus Lz4FrameWriter::Compress(const void* data, size_t length, CursorBuffer& out) {
  if (data == nullptr) return TK_FAIL(kStatusInvalidParameter);
  if (length == 0) return kStatusSuccess;
  if (preferences_ == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  NimboStatus status = kStatusSuccess;
  // The first call puts the frame header in front of its data, so callers need not call Begin.
  if (context_ == nullptr && (status = Begin(out)) != kStatusSuccess) return status;
  // The bound covers the input already buffered by the library, so the
  // call never runs out of room.
  status = out.Reserve(CompressBound(length));
  if (status != kStatusSuccess) return status;
  LZ4F_compressOptions_t options;
  std::memset(&options, 0, sizeof(options));
  const size_t written =
      LZ4F_compressUpdate(context_, out.Free(), out.FreeSize(), data, length, &options);
  if (LZ4F_isError(written)) return Lz4Failure(written);
  return out.Advance(written);
}

// Without `end`, closes the current block early and leaves the frame open; with it, also writes
// the end mark and content checksum. If nothing was compressed, the header is written first, so
// ending at once still yields a complete, empty frame.
NimboStatus Lz4FrameWriter::Flush(CursorBuffer& out, bool end) {
  NimboStatus status = kStatusSuccess;
  if (preferences_ == nullptr) {
    status = kStatusInvalidOrUnpermittedStateEncountered;
  } else if (context_ == nullptr) {
    status = Begin(out);
  }
  // A bound for zero new bytes still covers what the library has buffered, plus the frame's
  // ending.
  if (status == kStatusSuccess) status = out.Reserve(CompressBound(0));
  if (status == kStatusSuccess) {
    LZ4F_compressOptions_t options;
    std::memset(&options, 0, sizeof(options));
    const size_t written = end ? LZ4F_compressEnd(context_, out.Free(), out.FreeSize(), &options)
                               : LZ4F_flush(context_, out.Free(), out.FreeSize(), &options);
    status = LZ4F_isError(written) ? Lz4Failure(written) : out.Advance(written);
  } else {
    TK_TRACE_CLEANUP(status);
  }
  // Done even after a failure, so the writer can be initialised again.
  if (end) ReleaseContext();
  return status;
}
