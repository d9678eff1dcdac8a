// One store file of the document log: its byte format, the TLogStore that
// creates, appends to, flushes, closes and opens readers on one file, and
// the TLogStoreReader that walks the documents of one file once.
//
// File format (numbers big-endian unless stated):
//   0   4  magic "ODUC" (4F 44 55 43)
//   4   4  format version 00 02 00 00
//   8   8  reserved, zero
//   16  ..  AES-256-CBC (DocumentLogKey) over one LZ4 frame whose content is
//           a sequence of records: a 40-byte header (u32 body length; kind
//           FD FF FF FF for a document, FF FF FF FF for filler; 8 reserved
//           bytes; the 24-byte identifier) followed by the body.
// A closed store ends in a PKCS#7-padded block and a complete frame. A store
// that was never closed ends after its last whole cipher block, and is read
// up to the last record that is complete there.
// The byte layout is fixed: files written by earlier runs of the agent are
// read back with it, so it must not change. Within it, this writer makes a
// damaged store readable past the damage: its frame has independent blocks
// with block checksums (the frame header says so), and the reserved bytes
// of a document record hold the record's CRC-32 (bytes 8-11, over the
// header with these bytes zero and the body), its number in the store
// (bytes 12-13, modulo 65536) and the mark "TK" (bytes 14-15). A reader
// that meets damage (a block or record whose checksum fails, an LZ4 error)
// skips to the next whole block and the next record whose checksum holds,
// delivers everything after it, and counts the documents the numbers say
// were lost. Older stores (linked blocks, zero reserved bytes) are read as
// before; their damage still ends the walk.
//
// Callers: the storage (comms/document_log/document_log_storage.h), which holds its own
// lock before any store's lock.
// Thread-safety: Append, Close, Flush and CreateReader take the store's
// lock; Open is called under the storage's exclusive lock and takes none. A reader walks on its own
// file handle, without the store's lock, while appends go on; one thread uses a reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comms/document_log/document_log_stream.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "document/buffer.h"
#include "platform/files/file.h"
#include "winemu/base/wstring.h"

struct LZ4F_dctx_s;

namespace DocumentLogging {
struct Document;
// The feature's stopping flag: set by the feature's stop; every store walk
// reads it between records and ends early when it is set.
std::atomic<bool>& StoppingFlag();
}  // namespace DocumentLogging

namespace LogStore {
inline constexpr uint8_t kMagic[4] = {0x4F, 0x44, 0x55, 0x43};
inline constexpr uint32_t kVersion = 0x00020000;
inline constexpr size_t kFileHeaderSize = 16;
// A store closed whole notes how many documents it holds in the header's
// reserved bytes: offset 8 the count, offset 12 the CRC-32 of the header's
// first 12 bytes (both big-endian), so that a walk knows what a damaged
// end of the store lost. Zero (a store still written, or one of an older
// writer) says nothing; readers that do not know it pass over it.
inline constexpr size_t kHeaderCountOffset = 8;
inline constexpr size_t kHeaderCheckOffset = 12;
inline constexpr size_t kRecordHeaderSize = 40;
inline constexpr size_t kIdentifierSize = 24;
inline constexpr uint8_t kDocumentKind[4] = {0xFD, 0xFF, 0xFF, 0xFF};
inline constexpr uint8_t kFillerKind[4] = {0xFF, 0xFF, 0xFF, 0xFF};
}  // namespace LogStore

// Called once per document of a walk: (body, length, 24-byte identifier, the
// walk's stop flag, user data). Setting *stop to 1 ends the walk after this
// record; a non-zero result ends it with that status.
using LogRecordCallback = NimboStatus (*)(const uint8_t* body, uint64_t length,
                                          const char* identifier, int* stop, void* user_data);

// A walk over the documents of one store.
class LogReaderIface {
 public:
  virtual ~LogReaderIface() = default;
  // Walks the store once, calling `callback` per document until the end,
  // *stop becoming non-zero or the callback failing.
  [[nodiscard]] virtual NimboStatus Execute(int* stop, LogRecordCallback callback,
                                            void* user_data) = 0;
  // The partial-corruption message of the last walk, or empty.
  virtual std::string GetWarning() = 0;
};

class TLogStoreReader : public LogReaderIface {
 public:
  TLogStoreReader() = default;
  ~TLogStoreReader() override;
  TLogStoreReader(const TLogStoreReader&) = delete;
  TLogStoreReader& operator=(const TLogStoreReader&) = delete;

  // Opens `path` and checks its header (kStatusInvalidFile for a short header, another
  // magic or a version other than 0x00020000; kStatusIOError when it cannot be
  // positioned). `end_offset` 0 reads to the end of the file; `key` null
  // reads an unencrypted stream; `tail` follows the file's bytes.
  [[nodiscard]] NimboStatus Open(const WString& path, uint64_t end_offset,
                                 const DocumentLogKey* key, const uint8_t* tail,
                                 size_t tail_length);

  // A walk that meets damage (kStatusInvalidFile) after at least one document sets the
  // warning and returns 0; damage before any document deletes the file and
  // returns kStatusInvalidFile. Decryption failures (kStatusFailedToEncrypt) and inconsistent
  // records (kStatusUnexpectedFailure) are returned as they are. Running it twice on one reader is
  // not supported.
  [[nodiscard]] NimboStatus Execute(int* stop, LogRecordCallback callback,
                                    void* user_data) override;
  std::string GetWarning() override { return warning_; }

  // Following a store that is still being written: each call goes on from
  // where the previous one ended, reads up to `end_offset` (a length of the
  // file the writer has written whole) and delivers the documents complete
  // in what it has read, holding back the last cipher block and a partly
  // read record for the next call. `end_offset` 0 (the store was closed)
  // reads to the end and completes the stream. The reader must be opened
  // without a tail and not executed. After a call that stopped (the
  // callback's stop or the feature's) or failed, further calls are refused
  // (kStatusUnexpectedFailure): the reader dropped bytes that the next call would need.
  [[nodiscard]] NimboStatus Follow(int* stop, LogRecordCallback callback, void* user_data,
                                   uint64_t end_offset);
  // True after the final call reached the end of the stream.
  bool finished() const { return finished_; }
  // True when Follow can go on.
  bool canFollow() const { return file_.IsOpen() && !finished_ && !lost_ && tail_.Empty(); }

  // Documents passed to the callback by this reader.
  uint64_t count() const { return count_; }
  // What the last walk passed over as damage: the damaged stretches, the
  // bytes of the frame's content skipped, and the documents that the
  // records' numbers show missing (a lower bound: what a stretch at the
  // very end held cannot be told).
  uint64_t damagedStretches() const { return stretches_; }
  uint64_t skippedBytes() const { return skipped_; }
  uint64_t lostDocuments() const { return lostDocuments_; }

 private:
  [[nodiscard]] NimboStatus Prepare();
  [[nodiscard]] NimboStatus ReadRange(int* stop, uint64_t end_offset);
  [[nodiscard]] NimboStatus Finish(int* stop);
  [[nodiscard]] NimboStatus Walk(int* stop);
  [[nodiscard]] NimboStatus Decompress(const uint8_t* data, size_t length, int* stop);
  // Makes the output hold the largest block of the frame being read, once
  // its header is read (nothing before); kStatusOutOfMemory.
  [[nodiscard]] NimboStatus SizeOutput();
  [[nodiscard]] NimboStatus Parse(const uint8_t* data, size_t length, int* stop);
  // Passes one record to the callback; `intact` false (nothing passed)
  // when its checksum fails.
  [[nodiscard]] NimboStatus Deliver(const uint8_t* record, int* stop, bool& intact);
  // Damage met: the frame is read block by block from `data` on.
  [[nodiscard]] NimboStatus BeginRecovery(const uint8_t* data, size_t length, int* stop);
  // The block-by-block reading of a damaged frame: takes every whole block
  // whose checksum holds, skipping a byte at a time over the rest. `final`
  // at the end of the stream.
  [[nodiscard]] NimboStatus Recover(const uint8_t* data, size_t length, bool final, int* stop);
  // True when `block` (a block's size word, its bytes and checksum) is a
  // whole block whose checksum holds; its content goes to `out`.
  bool ProbeBlock(const uint8_t* block, size_t size, uint8_t* out, size_t& produced);
  // Damage in the records: what follows `data` is searched for the next
  // record whose checksum holds.
  [[nodiscard]] NimboStatus BeginHunt(const uint8_t* data, size_t length, int* stop);
  [[nodiscard]] NimboStatus Hunt(int* stop);
  void NoteDamage();

  Vantrell::File file_;
  uint64_t endOffset_ = 0;
  // The file offset of the next read.
  uint64_t position_ = LogStore::kFileHeaderSize;
  bool finished_ = false;
  bool lost_ = false;
  LZ4F_dctx_s* lz4_ = nullptr;
  // The input size the decompressor asked for next (0: anything).
  size_t lz4Hint_ = 4;
  std::unique_ptr<CipherStream> cipher_;
  CursorBuffer carry_;
  Buffer tail_;
  LogRecordCallback callback_ = nullptr;
  void* userData_ = nullptr;
  uint64_t count_ = 0;
  // The documents the store's header says it holds (written at its close);
  // known only when the header's check holds.
  bool expectedKnown_ = false;
  uint64_t expected_ = 0;
  // Set where the walk meets damage (a read failure, a cut block, an LZ4
  // error, an impossible record length), as opposed to a failing callback.
  bool damaged_ = false;
  WString path_;
  std::string warning_;
  // Recovery: the frame is read block by block (recovering_) from plain_
  // (decrypted bytes from plainStart_ on) through probe_; synced_ while
  // the last bytes taken were a whole block. hunt_ holds decompressed bytes
  // searched for a record boundary (hunting_). gap_: documents may be
  // missing before the next one delivered, whose number tells how many.
  bool recovering_ = false;
  bool synced_ = false;
  bool ended_ = false;
  std::vector<uint8_t> plain_;
  size_t plainStart_ = 0;
  LZ4F_dctx_s* probe_ = nullptr;
  std::string probeHeader_;
  std::unique_ptr<uint8_t[]> block_;
  bool hunting_ = false;
  std::vector<uint8_t> hunt_;
  bool gap_ = false;
  bool haveSequence_ = false;
  uint16_t lastSequence_ = 0;
  uint64_t stretches_ = 0;
  uint64_t skipped_ = 0;
  uint64_t lostDocuments_ = 0;
  // Working buffers, made at the first read.
  std::vector<uint8_t> chunk_;
  CursorBuffer decrypted_;
  std::unique_ptr<uint8_t[]> decompressed_;
  size_t decompressedSize_ = 0;
};

// One store file, shared through a std::shared_ptr by the storage and the
// walks that use it.
class TLogStore {
 public:
  TLogStore() = default;
  // Closes the store with close_handle true.
  ~TLogStore();
  TLogStore(const TLogStore&) = delete;
  TLogStore& operator=(const TLogStore&) = delete;

  // Prepares the store for writing (creating the file with its header when
  // it does not exist) or for reading. kStatusInvalidOrUnpermittedStateEncountered when it is open
  // already, kStatusUnexpectedFailure for an all-zero key or IV, kStatusInvalidFile when the header
  // cannot be written.
  [[nodiscard]] NimboStatus Open(const WString& path, const DocumentLogKey& key, bool read_only);
  // Appends one document record. kStatusInvalidOperation on a read-only store,
  // kStatusInvalidParameter for a null body or an identifier that is not 24 characters,
  // kStatusInvalidOrUnpermittedStateEncountered without a compressor, kStatusTooBig for a document
  // too large for the working buffers (refused before any of its bytes is compressed),
  // kStatusUnexpectedFailure when an earlier failure left the stream unusable, kStatusInvalidFile
  // for a short write. Length 0 does nothing and gives 0.
  [[nodiscard]] NimboStatus Append(const uint8_t* body, uint32_t length,
                                   const DocumentLogging::Document& document);
  // Same, with the identifier given directly.
  [[nodiscard]] NimboStatus Append(const uint8_t* body, uint32_t length,
                                   const std::string& identifier);
  // Pushes every document appended so far to the disk, followed by filler
  // records, so that a reader of the file (also after the process ended
  // without Close) sees them. kStatusInvalidOrUnpermittedStateEncountered without a compressor.
  // Takes the store's lock.
  [[nodiscard]] NimboStatus Flush() TK_EXCLUDES(lock_);
  // Ends the frame and the cipher stream and writes the rest; releases the
  // compressor, cipher and key whatever the write status. Closes the file
  // handle only with `close_handle`.
  NimboStatus Close(bool close_handle);
  // A reader over the documents present now. `out` must be empty (kStatusInvalidParameter).
  [[nodiscard]] NimboStatus CreateReader(std::unique_ptr<LogReaderIface>& out);
  // A reader that follows this store from its first document on (see
  // TLogStoreReader::Follow). `out` must be empty (kStatusInvalidParameter).
  [[nodiscard]] NimboStatus CreateFollower(std::unique_ptr<TLogStoreReader>& out);
  // Makes every document appended so far readable by a follower (a full
  // Flush when documents came since the last one) and gives the length of
  // the file written whole; 0 for a store that is no longer written (a
  // follower reads it to its end). Takes the store's lock; the caller holds
  // the storage's lock shared.
  [[nodiscard]] NimboStatus PrepareFollow(uint64_t& end);
  // A full Flush under the store's lock, for the writer between appends
  // (the caller holds the storage's lock shared). Nothing to do when no
  // document came since the last flush.
  [[nodiscard]] NimboStatus FlushAppended();

  // The file size (cached for a read-only store after the first query).
  // kStatusInvalidOrUnpermittedStateEncountered without a handle,
  // kStatusFailureInAnExternalSoftwareComponent when the query fails.
  [[nodiscard]] NimboStatus GetSize(uint64_t& size);

  // The greatest identifier appended to this store or seen by a complete
  // walk of it (noted by the storage at start-up); empty when unknown. Every
  // document of the store has an identifier not greater than it, so a walk
  // that skips what lies at or before an identifier may pass the store.
  std::string MaxIdentifier();
  void NoteIdentifier(const char* identifier);
  // The identifier of the last document appended before the last full
  // Flush that succeeded: every document appended up to it can be read from
  // the file, also after the process is killed. Empty when none is known.
  std::string ReadableIdentifier();

  const WString& path() const { return path_; }
  bool readOnly() const { return readOnly_; }
  bool isOpen() const { return key_ != nullptr; }
  // True after a write, compression or cipher failure of the written store:
  // the file is valid only up to that point and the store must be rolled
  // over.
  bool broken() const { return broken_; }
  // The system's code (Win32) of the last write of the file that failed, 0
  // when none did since Open.
  uint32_t writeError() const { return writeError_; }
  // Documents appended since the last full Flush that succeeded: those a
  // failed write may have kept from the file. Read by the writer thread,
  // the one that appends.
  uint64_t unflushedDocuments() const { return unreadCount_.load(); }

 private:
  [[nodiscard]] NimboStatus Create();
  [[nodiscard]] NimboStatus EncryptAndWrite();
  [[nodiscard]] NimboStatus WriteBytes(const CursorBuffer& buffer);
  // Notes documents_ in the header of a store whose end was written (see
  // kHeaderCountOffset); a failure leaves the header as it was.
  void WriteDocumentCount();
  [[nodiscard]] NimboStatus FlushLocked() TK_REQUIRES(lock_);
  // Flush with the store's lock held.
  [[nodiscard]] NimboStatus FlushHeld() TK_REQUIRES(lock_);
  // Every document appended so far is readable from the file.
  void AllAppendedReadable() TK_REQUIRES(lock_);

  bool readOnly_ = true;
  Mutex::SrwLock lock_;
  int64_t cachedSize_ = -1;
  Vantrell::File file_;
  WString path_;
  CursorBuffer compressed_;
  CursorBuffer encrypted_;
  std::unique_ptr<Lz4FrameWriter> lz4_;
  std::unique_ptr<CipherStream> cipher_;
  std::unique_ptr<DocumentLogKey> key_;
  bool broken_ = false;
  uint32_t writeError_ = 0;
  Mutex::SrwLock maxIdLock_;
  std::string maxId_ TK_GUARDED_BY(maxIdLock_);
  std::string readableId_ TK_GUARDED_BY(maxIdLock_);
  // The identifier of the last document appended.
  std::string appendedId_ TK_GUARDED_BY(lock_);
  // Plaintext bytes given to the cipher and ciphertext bytes written, so
  // that Flush can tell when the last document byte lies a whole block
  // before the end of the written stream.
  // The number the next document record gets, and the documents appended.
  uint16_t sequence_ = 0;
  uint32_t documents_ = 0;
  uint64_t plainBytes_ = 0;
  uint64_t cipherBytes_ = 0;
  // plainBytes_ when the last appended document left the compressor, and
  // whether documents were appended since.
  uint64_t documentPlainEnd_ = 0;
  bool unflushedDocuments_ = false;
  // Documents were appended since the last full Flush: a reader of the file
  // cannot see all of them yet.
  bool unreadDocuments_ = false;
  std::atomic<uint64_t> unreadCount_{0};
};
