// The three stream pieces under a document log store file: a growable output
// buffer with a cursor (CursorBuffer), an AES-256-CBC cipher that takes data
// in pieces of any length and pads by hand (CipherStream), and an LZ4 frame
// compressor that grows its output on demand (Lz4FrameWriter). The store
// (comms/document_log/document_log_store.h) streams every appended record through the
// compressor and then the cipher, so a whole store is one LZ4 frame inside
// one cipher stream.
//
// The cipher hides the documents from a casual look at the disk only: its
// key is derived from the host identity (comms/document_log/document_log_storage.h),
// which any local administrator can read. It is obfuscation, not secrecy.
//
// Thread-safety: none of these objects has a lock; each belongs to one store
// and is used under that store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/utf/unicode.h"

struct evp_cipher_ctx_st;
struct LZ4F_cctx_s;

// The largest size a CursorBuffer may grow to (100 MiB). It also caps the
// size of one document that can be appended to a store.
inline constexpr size_t kCursorBufferLimit = 104857600;

// A byte vector and a cursor: the bytes before the cursor are the content,
// the bytes from the cursor to the vector's end are free space that a
// producer fills before it advances the cursor. Emptied by Clear.
struct CursorBuffer {
  std::vector<uint8_t> bytes;
  size_t cursor = 0;

  // Makes at least `n` free bytes after the cursor, keeping the content.
  // kStatusTooBig when cursor + n would exceed kCursorBufferLimit,
  // kStatusInvalidOrUnpermittedStateEncountered on overflow.
  [[nodiscard]] NimboStatus Reserve(size_t n);
  // Moves the cursor by `n`; kStatusOutOfRange (cursor unchanged) when fewer than `n`
  // free bytes exist.
  [[nodiscard]] NimboStatus Advance(size_t n);

  uint8_t* Free() { return bytes.data() + cursor; }
  size_t FreeSize() const { return bytes.size() - cursor; }
  const uint8_t* Data() const { return bytes.data(); }
  size_t Size() const { return cursor; }
  bool Empty() const { return cursor == 0; }
  void Clear() { cursor = 0; }
  // Reserve and copy `length` bytes in one step.
  [[nodiscard]] NimboStatus Append(const void* data, size_t length);
};

// The key of every store on one host: 32 key bytes and 16 IV bytes, both
// ASCII hexadecimal digits, and the text they were derived from.
struct DocumentLogKey {
  uint8_t key[32] = {};
  uint8_t iv[16] = {};
  StringLib::Unicode seed;
};

// AES-256-CBC with the library padding off; PKCS#7 padding is added by
// EncryptFinish and removed by DecryptFinish with a rule that tolerates a
// stream cut at a block boundary (see DecryptFinish).
class CipherStream {
 public:
  CipherStream() = default;
  ~CipherStream();
  CipherStream(const CipherStream&) = delete;
  CipherStream& operator=(const CipherStream&) = delete;

  // Sets the stream up for encryption (any previous context is freed). kStatusOutOfMemory
  // without memory, kStatusUnexpectedFailure for an all-zero key or IV, kStatusFailedToEncrypt when
  // the library refuses.
  [[nodiscard]] NimboStatus InitEncrypt(const DocumentLogKey& key);
  // The same for decryption, without the zero tests.
  [[nodiscard]] NimboStatus InitDecrypt(const DocumentLogKey& key);

  // Encrypts whole blocks into `out`, keeping a partial block back.
  // kStatusInvalidOrUnpermittedStateEncountered without a context or data; length 0 gives 0.
  [[nodiscard]] NimboStatus EncryptUpdate(const uint8_t* data, size_t length, CursorBuffer& out);
  // Pads the held bytes to a whole block (1 to 16 bytes of value 16 -
  // held), encrypts it and frees the context.
  [[nodiscard]] NimboStatus EncryptFinish(CursorBuffer& out);
  // Decrypts into `out`, always holding the last whole (or a partial)
  // block back for DecryptFinish. kStatusInvalidOrUnpermittedStateEncountered without a context,
  // kStatusInvalidParameter without data.
  [[nodiscard]] NimboStatus DecryptUpdate(const uint8_t* data, size_t length, CursorBuffer& out);
  // Decrypts the held block and removes its padding; kStatusInvalidFile when no whole
  // block is held (the stream was not a positive multiple of 16 bytes).
  // A last byte above 16, or a padding byte that differs from it and is
  // above 16, discards the block with status 0. Frees the context.
  [[nodiscard]] NimboStatus DecryptFinish(CursorBuffer& out);

  // A copy of the live stream (context and held bytes), or null when the
  // stream is not set up or the copy fails.
  std::unique_ptr<CipherStream> Duplicate() const;

  bool IsSetUp() const { return context_ != nullptr; }
  size_t PendingCount() const { return pendingCount_; }

 private:
  [[nodiscard]] NimboStatus Init(const DocumentLogKey& key, bool encrypt);
  [[nodiscard]] NimboStatus Crypt(const uint8_t* data, size_t length, CursorBuffer& out,
                                  bool encrypt);
  void FreeContext();

  evp_cipher_ctx_st* context_ = nullptr;
  size_t pendingCount_ = 0;
  uint8_t pending_[16] = {};
};

// An LZ4 frame compressor: 64 KiB independent blocks, each with its block
// checksum, content checksum, no content size, level 0, no automatic flush.
// (Stores written before blocks had checksums hold linked blocks without
// them; the frame header says which, and the reader reads both.) The frame begins
// at the first Compress or Flush and is ended by Flush(out, true), after
// which the writer holds nothing.
class Lz4FrameWriter {
 public:
  Lz4FrameWriter();
  ~Lz4FrameWriter();
  Lz4FrameWriter(const Lz4FrameWriter&) = delete;
  Lz4FrameWriter& operator=(const Lz4FrameWriter&) = delete;

  // Creates the preferences; kStatusInvalidOrUnpermittedStateEncountered when a context or
  // preferences exist.
  [[nodiscard]] NimboStatus Init();
  // Compresses `length` bytes into the free space of `out` (growing it) and
  // advances its cursor by what the library produced, often nothing. kStatusInvalidParameter for
  // null data, kStatusTooBig when out would pass the buffer limit,
  // kStatusFailureInAnExternalSoftwareComponent for library failures.
  [[nodiscard]] NimboStatus Compress(const void* data, size_t length, CursorBuffer& out);
  // end false: emits the buffered input as a block. end true: ends the
  // frame (last block, end mark, content checksum) and releases the context
  // and preferences, also on failure.
  [[nodiscard]] NimboStatus Flush(CursorBuffer& out, bool end);

  // The frame header this writer begins its frames with: a reader that
  // lost a frame's own header to damage decodes the blocks it finds after
  // it as blocks of such a frame.
  [[nodiscard]] static NimboStatus FrameHeader(std::string& out);
  // The worst-case output of compressing `length` more bytes (what
  // Compress reserves).
  size_t CompressBound(size_t length) const;
  bool HasFrameBegun() const { return context_ != nullptr; }

 private:
  [[nodiscard]] NimboStatus Begin(CursorBuffer& out);
  void ReleaseContext();

  // The library's preferences record, defined in the .cc.
  struct Preferences;
  LZ4F_cctx_s* context_ = nullptr;
  std::unique_ptr<Preferences> preferences_;
};
