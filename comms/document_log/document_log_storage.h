// LogStorage: the set of store files of the document log in one directory
// ("documents" under the state directory): the current store that documents
// are appended to and the closed stores, oldest first. It checks and opens
// the stores found at start-up, rolls the current store over when it grows,
// prunes stores by total size and by the last shipped document, and walks
// every stored document for the replay. The Utility functions derive the
// key, name new stores and give the replay its entry point.
//
// Store names are "documents-YYYY-MM-DDTHHMMSS.log" in local time; the
// creation key of a store (its order) is that time in seconds since 1970,
// truncated to 32 bits.
//
// The key is derived again at every start from the host identity and never
// written anywhere, so stores stay readable across restarts of one host and
// stores from another host are removed at start-up. Anyone who can read the
// host identity can derive it: the encryption hides documents from a casual
// look at the disk, it does not keep them secret.
//
// Callers: the document logging feature (comms/document_log/document_log.h) owns the one
// instance; the replay walks through Utility::ForEachDocument.
// Thread-safety: the storage lock is taken exclusively by Initialize,
// Shutdown, OpenCurrent (by the writer) and the whole maintenance pass
// (Rollover, Prune, Flush), and shared by appends and walks. Lock order: the
// storage lock, then the follower's lock (walks after an identifier), then a
// store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comms/document_log/document_log_store.h"
#include "core/status.h"
#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "winemu/base/wstring.h"

class LogStorage {
 public:
  // The size budget of the directory (500 MiB) and the small one of the QA
  // setting small_document_rollover_size (5 MiB).
  static constexpr uint64_t kDefaultMaxSize = 524288000;
  static constexpr uint64_t kSmallMaxSize = 5242880;

  LogStorage() = default;
  ~LogStorage();
  LogStorage(const LogStorage&) = delete;
  LogStorage& operator=(const LogStorage&) = delete;

  // The start-up scan of `directory`: every file that fails validation,
  // opening, naming or a full walk is deleted; the others become the stored
  // stores. kStatusInvalidOrUnpermittedStateEncountered when initialised already,
  // kStatusInvalidParameter for an empty directory, the listing's status. A missing directory is
  // fine (not initialised).
  [[nodiscard]] NimboStatus Initialize(const WString& directory, const DocumentLogKey& key,
                                       uint64_t max_size);
  // Creates and opens a new current store. REQUIRES: lock() held
  // exclusively. kStatusInvalidOrUnpermittedStateEncountered without a directory.
  [[nodiscard]] NimboStatus OpenCurrent();
  // Closes the current store and starts a new one when it is invalid,
  // broken or at the rollover threshold. REQUIRES: lock() exclusive.
  [[nodiscard]] NimboStatus Rollover();
  // Closes the current store and keeps it among the stored ones, also when
  // its end cannot be written; the next OpenCurrent starts a new one. The
  // close's status. REQUIRES: lock() exclusive.
  NimboStatus RetireCurrent();
  // Deletes the oldest stores while the total passes 90 % of the budget,
  // then every store that holds only shipped documents. REQUIRES: lock()
  // exclusive.
  NimboStatus Prune();
  // The size of the current store plus every stored store; 0 without a
  // current store or when a size cannot be read.
  uint64_t TotalSize();
  // Walks every document, oldest store first, the current store last.
  // Takes the lock shared. kStatusCompleted when the callback stopped the walk.
  [[nodiscard]] NimboStatus ForEachDocument(LogRecordCallback callback, void* user_data);
  // The same walk for a caller that skips every document whose identifier
  // is not greater than `after` (24 bytes; empty walks everything): stores
  // whose documents all lie at or before it are passed without reading.
  // The current store is read by a follower that the storage keeps between
  // walks: a walk whose `after` is not below the last identifier the
  // follower passed goes on where the previous walk ended, instead of
  // decrypting and decompressing the store again from its start. One caller
  // at a time walks this way (the replay); a walk that stops early ends
  // the follower and the next one reads the store from its start.
  [[nodiscard]] NimboStatus ForEachDocumentAfter(const std::string& after,
                                                 LogRecordCallback callback, void* user_data);
  // The greatest identifier of every store (noted at start-up and by
  // appends); empty when none is known. Takes the lock shared.
  std::string NewestIdentifier();
  // The greatest identifier up to which every document the writer appended
  // can be read from the files, also after the process is killed: the
  // newest of the stores no longer written and what the current store's
  // last full flush covered; empty when none is known. With `flush`, the
  // current store's appended documents are flushed first (as a walk does).
  // Takes the lock shared.
  std::string ReadableIdentifier(bool flush);
  // A full flush of the current store's appended documents, so that a
  // reader of the file (also after the process is killed) sees all of
  // them. Takes the lock shared.
  NimboStatus FlushAppended();
  // Appends to the current store under the lock held shared;
  // kStatusInvalidOrUnpermittedStateEncountered when none is open.
  [[nodiscard]] NimboStatus AppendToCurrent(const DocumentLogging::Document& document);
  // Same, with the record's bytes given apart from the document (a record
  // the writer encoded).
  [[nodiscard]] NimboStatus AppendToCurrent(const DocumentLogging::Document& document,
                                            const std::string& record);
  // The store file that OpenCurrent or AppendToCurrent last failed to make
  // or write, and the system's code (Win32) of that failure (0 when it was
  // not a write the system refused); empty before any failure.
  void LastWriteFailure(WString& path, uint32_t& error);
  // Flushes the current store when there is one. REQUIRES: lock() exclusive.
  NimboStatus FlushCurrent();
  // Closes every store; also run by the destructor.
  void Shutdown();

  void SetMaxSize(uint64_t max_size);
  uint64_t GetMaxSize();

  // Validation of a stored file: exists, larger than 16 bytes, with the
  // magic and a version not above 0x00020000. A newer version deletes the
  // file ("Log Store found, but version is incompatible. Deleting %ws").
  static bool ValidateFile(const WString& path);
  // The creation key of a store name; 0 and a non-zero status when the
  // name is not one of ours (kStatusInvalidInput) or a number is out of range
  // (kStatusOverflowDetected).
  static NimboStatus GetCreationKey(const WString& path, uint32_t& key);
  // Replay entry point under its other name: the documents of the feature's
  // storage, as Utility::ForEachDocument.
  [[nodiscard]] static NimboStatus ForEachRecord(LogRecordCallback callback, void* user_data);

  Mutex::SrwLock& lock() TK_RETURN_CAPABILITY(lock_) { return lock_; }
  bool currentOpen() const { return currentOpen_.load(); }
  bool initialised() const { return initialised_; }
  const WString& directory() const { return directory_; }
  // For tests and the maintenance routine: the stored stores by key.
  const std::map<uint32_t, std::shared_ptr<TLogStore>>& stores() const { return stores_; }
  const std::shared_ptr<TLogStore>& current() const { return current_; }
  const std::vector<WString>& invalidPaths() const { return invalidPaths_; }

 private:
  void DeleteOrRemember(const WString& path);
  void ShutdownLocked() TK_REQUIRES(lock_);
  [[nodiscard]] NimboStatus ForEachDocumentLocked(const std::string& after,
                                                  LogRecordCallback callback, void* user_data,
                                                  bool follow) TK_REQUIRES_SHARED(lock_);
  // Walks `store` with the follower, making one when it belongs to another
  // store or cannot go on.
  [[nodiscard]] NimboStatus FollowStore(const std::shared_ptr<TLogStore>& store,
                                        const std::string& after, LogRecordCallback callback,
                                        void* user_data) TK_REQUIRES_SHARED(lock_)
      TK_REQUIRES(followLock_);
  // Forgets the follower.
  void ResetFollower() TK_REQUIRES(followLock_);
  // Forgets the follower when it reads `store` (null: in any case).
  void DropFollowerOf(const TLogStore* store) TK_EXCLUDES(followLock_);

  Mutex::SrwLock lock_;
  WString directory_;
  std::unique_ptr<DocumentLogKey> key_;
  std::map<uint32_t, std::shared_ptr<TLogStore>> stores_;
  std::vector<WString> invalidPaths_;
  std::shared_ptr<TLogStore> current_;
  std::atomic<bool> currentOpen_{false};
  uint32_t currentKey_ = 0;
  bool initialised_ = false;
  void NoteWriteFailure(const WString& path, uint32_t error) TK_EXCLUDES(failureLock_);
  Mutex::SrwLock failureLock_;
  WString failedPath_ TK_GUARDED_BY(failureLock_);
  uint32_t failedError_ TK_GUARDED_BY(failureLock_) = 0;
  Mutex::SrwLock sizeLock_;
  uint64_t maxSize_ TK_GUARDED_BY(sizeLock_) = kDefaultMaxSize;
  // The follower of ForEachDocumentAfter: the store it reads, its reader
  // and the greatest identifier it has passed. Taken inside lock_.
  Mutex::SrwLock followLock_;
  std::shared_ptr<TLogStore> followStore_ TK_GUARDED_BY(followLock_);
  std::unique_ptr<TLogStoreReader> follower_ TK_GUARDED_BY(followLock_);
  std::string followedId_ TK_GUARDED_BY(followLock_);
};

namespace Utility {

// Derives the store key from the host's system UUID text (DeriveKey of it).
// The UUID's status on failure; the key is then unchanged.
[[nodiscard]] NimboStatus GenerateKey(DocumentLogKey& key);
// key = first 32 lower-case hex digits of SHA-256(UTF-8 seed), iv = first 16
// of SHA-256(UTF-8 seed followed by one 0x01 byte), as ASCII bytes. A
// hashing failure leaves the key unchanged.
[[nodiscard]] NimboStatus DeriveKey(const StringLib::Unicode& seed, DocumentLogKey& key);
// The "documents" directory under the state directory (the state directory
// is created when missing).
WString GetDocumentLogDirectory();
// A free store name in `directory` for the current time (one second later
// per name that exists), and the seconds used. kStatusFailureInAnExternalSoftwareComponent when the
// time cannot be converted.
[[nodiscard]] NimboStatus GenerateLogPath(const WString& directory, WString& path,
                                          int64_t& seconds);
// Walks every stored document of the feature's storage, oldest first; kStatusCompleted
// when the callback stopped the walk.
[[nodiscard]] NimboStatus ForEachDocument(LogRecordCallback callback, void* user_data);
// Walks one store; kStatusCompleted when the callback set the stop flag.
[[nodiscard]] NimboStatus ForEachDocumentInStore(TLogStore& store, LogRecordCallback callback,
                                                 void* user_data);

}  // namespace Utility

namespace DocumentLogging {
// The feature's one storage (built at program start).
LogStorage& Storage();
}  // namespace DocumentLogging
