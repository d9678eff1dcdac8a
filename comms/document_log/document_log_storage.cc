/*
 * Keeps the document log on disk as a row of encrypted store files: one open for appending, the
 * others closed and only read. Start-up deletes the files it cannot use and orders the rest by the
 * time in their names. Appends go to the current store; a rollover moves it among the closed ones
 * and opens another, and pruning removes closed stores that exceed the size limit or were fully
 * delivered. Appends, walks and identifier queries share `lock_`, while replacing or removing
 * stores needs it exclusively. Repeated walks after an identifier go on with one kept reader, the
 * follower, under a lock of its own.
 */
#include "comms/document_log/document_log_storage.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "comms/document_log/document_log.h"
#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "document/utf/unicode.h"
#include "platform/files/file_system.h"
#include "platform/files/platform_dir.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "platform/system/file_system.h"
#include "platform/system/system_uuid.h"
#include "policy/sections/operation/qa_section.h"
#include "winemu/base/errors.h"
#include "winemu/base/format.h"
#include "winemu/files/file_api.h"

namespace {

// Appended to the seed for the IV's digest. Stored files depend on it: it
// must never change.
constexpr uint8_t kIvSeedByte = 0x01;

// Answers for directories as well as files; a lookup that fails for whatever reason reads as
// absent.
bool PathExists(const WString& path) {
  return winemu::GetFileAttributesW(path.c_str()) != winemu::INVALID_FILE_ATTRIBUTES;
}

// Deletes a file; a file that is already gone counts as deleted.
bool DeleteStoreFile(const WString& path) {
  const NimboStatus status = Vantrell::File::DeleteFile(path);
  return status == kStatusSuccess || status == kStatusNotFound;
}

// Gives the digest as hex text, 64 characters for SHA-256, from which DeriveKey cuts the key and
// the IV.
NimboStatus Sha256Hex(const std::string& data, std::string& hex) {
  std::shared_ptr<HashContext> context = PlatformHash::Create(HashKind::Sha256);
  if (context == nullptr) return kStatusFailureInAnExternalSoftwareComponent;
  NimboStatus status =
      PlatformHash::Update(*context, data.data(), static_cast<uint32_t>(data.size()));
  if (status == kStatusSuccess) status = PlatformHash::FinishAsHex(*context, hex);
  return status;
}

// The start-up walk: accepts every document and notes the store's greatest
// identifier.
NimboStatus AcceptEveryDocument(const uint8_t*, uint64_t, const char* identifier, int*,
                                void* store) {
  // Skipping stores in later walks and finding the newest identifier rest on this note, so neither
  // needs to read the records again.
  static_cast<TLogStore*>(store)->NoteIdentifier(identifier);
  return kStatusSuccess;
}

// The last-id walk of Prune: finds the first document that was not shipped.
struct LastIdWalk {
  std::string lastId;
  bool unsynced = false;
};

NimboStatus FindUnsyncedDocument(const uint8_t*, uint64_t, const char* identifier, int* stop,
                                 void* user_data) {
  auto* walk = static_cast<LastIdWalk*>(user_data);
  // An identifier of another length cannot be compared byte for byte, so the store counts as not
  // shipped and is kept.
  if (walk->lastId.size() != LogStore::kIdentifierSize) {
    TK_LOG(kLogTrace, "Mis-sized document id found (%zu != %zu)", LogStore::kIdentifierSize,
           walk->lastId.size());
    walk->unsynced = true;
  } else if (std::memcmp(identifier, walk->lastId.data(), LogStore::kIdentifierSize) >= 0) {
    // Equality counts too: with a last identifier of 5, a store ending at 5 is kept and one ending
    // at 4 may go. BeginReplay looks for the last delivered identifier in the log and would replay
    // everything if its store were gone.
    walk->unsynced = true;
  }
  if (walk->unsynced) *stop = 1;
  return kStatusSuccess;
}

// The caller must have checked that `name` reaches `position + digits`. Signs and blanks are
// refused; "07" gives 7. On false, `value` may hold part of a number.
bool ParseNumber(const std::string& name, size_t position, size_t digits, unsigned& value) {
  value = 0;
  for (size_t i = position; i < position + digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return true;
}

}  // namespace

// ---- Utility --------------------------------------------------------------

namespace Utility {

// Hashes the seed's UTF-8 text for the key, and the same text with kIvSeedByte appended for the
// IV, so one seed gives the same pair each time. On failure `key` is left untouched.
NimboStatus DeriveKey(const StringLib::Unicode& seed, DocumentLogKey& key) {
  size_t length = 0;
  const char* utf8 = seed.GetUtf8(0, &length);
  const std::string text(utf8 != nullptr ? utf8 : "", utf8 != nullptr ? length : 0);
  std::string key_hex;
  std::string iv_hex;
  NimboStatus status = Sha256Hex(text, key_hex);
  if (status == kStatusSuccess) {
    status = Sha256Hex(text + static_cast<char>(kIvSeedByte), iv_hex);
  }
  if (status == kStatusSuccess && (key_hex.size() < 32 || iv_hex.size() < 16)) {
    status = kStatusUnexpectedFailure;
  }
  if (status != kStatusSuccess) return TK_FAIL(status);
  // The characters of the hex text are copied as they stand, not the digest bytes they spell.
  // Stored files depend on this just as they do on the seed byte.
  std::memcpy(key.key, key_hex.data(), sizeof(key.key));
  std::memcpy(key.iv, iv_hex.data(), sizeof(key.iv));
  key.seed = seed;
  return kStatusSuccess;
}

NimboStatus GenerateKey(DocumentLogKey& key) {
  StringLib::Unicode uuid;
  TK_RETURN_IF_ERROR(System::GenerateSystemUuid(uuid));
  return DeriveKey(uuid, key);
}

WString GetDocumentLogDirectory() {
  const WString directory = PlatformDir::JoinPath(InstallLib::GetStateDirectory(), u"documents");
  TK_LOG(kLogDebug, "Document logging directory is: %S", directory.c_str());
  return directory;
}

// Names the file after the local time and returns the matching second, which OpenCurrent uses as
// the store's key. If the name ending in 120005 is taken, 120006 is tried and `seconds` grows by
// one with it. The file is not created here.
NimboStatus GenerateLogPath(const WString& directory, WString& path, int64_t& seconds) {
  timespec now{};
  TK_RETURN_IF_ERROR(PlatformTime::GetCurrentTimespec(&now));
  seconds = now.tv_sec;
  for (;;) {
    const time_t t = static_cast<time_t>(seconds);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) {
      TK_TRACE_SYSTEM_ERROR(kStatusFailureInAnExternalSoftwareComponent,
                            winemu::ERROR_INVALID_PARAMETER);
      return kStatusFailureInAnExternalSoftwareComponent;
    }
    path = winemu::Format(u"%s\\documents-%04d-%02d-%02dT%02d%02d%02d.log", directory.c_str(),
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    if (!PathExists(path)) return kStatusSuccess;
    TK_LOG(kLogInfo, "Event log conflict for %ws", path.c_str());
    ++seconds;
  }
}

// A walk that the callback stopped gives kStatusCompleted, so callers can tell it from one that
// reached the end of the store.
NimboStatus ForEachDocumentInStore(TLogStore& store, LogRecordCallback callback, void* user_data) {
  int stop = 0;
  std::unique_ptr<LogReaderIface> reader;
  NimboStatus status = store.CreateReader(reader);
  if (status != kStatusSuccess) return status;
  status = reader->Execute(&stop, callback, user_data);
  if (status != kStatusSuccess) return status;
  return stop == 1 ? kStatusCompleted : kStatusSuccess;
}

NimboStatus ForEachDocument(LogRecordCallback callback, void* user_data) {
  return DocumentLogging::Storage().ForEachDocument(callback, user_data);
}

}  // namespace Utility

// ---- LogStorage -----------------------------------------------------------

LogStorage::~LogStorage() { Shutdown(); }

// Walks the process-wide storage, not a particular instance.
NimboStatus LogStorage::ForEachRecord(LogRecordCallback callback, void* user_data) {
  return Utility::ForEachDocument(callback, user_data);
}

// The size has its own lock, so Initialize can set it while holding `lock_`.
void LogStorage::SetMaxSize(uint64_t max_size) {
  Mutex::SrwLockGuard hold(sizeLock_, Mutex::SrwMode::kExclusive);
  maxSize_ = max_size;
}

uint64_t LogStorage::GetMaxSize() {
  Mutex::SrwSharedGuard hold(sizeLock_);
  return maxSize_;
}

// Looks at the size and the header only; whether the records decrypt is found out by the walk in
// Initialize. It may itself delete the file, when the version is too new. A later delete then
// finds it gone, which DeleteStoreFile counts as success.
bool LogStorage::ValidateFile(const WString& path) {
  NimboStatus status = kStatusSuccess;
  FileSystem::FileAttributes attributes;
  Vantrell::File file;
  uint8_t bytes[4];
  if (!PathExists(path)) {
    status = kStatusInvalidFile;
  } else if (FileSystem::GetFileAttributes(path, attributes, false) != kStatusSuccess ||
             attributes.size <= LogStore::kFileHeaderSize) {
    // A file of just the header holds no record and counts as invalid too.
    status = kStatusInvalidFormat;
  } else if (PlatformFile::Open(file, false, path, FileAccessKind::ReadNoOplock, false,
                                PlatformFile::DefaultShareMode, false) != kStatusSuccess) {
    status = kStatusInvalidFile;
  } else if (file.Read(bytes, 4, true) != 4 || std::memcmp(bytes, LogStore::kMagic, 4) != 0) {
    status = kStatusInvalidFile;
  } else if (file.Read(bytes, 4, true) != 4) {
    status = kStatusInvalidFile;
  } else {
    // The version is stored with the most significant byte first: 00 00 00 02 reads as 2. Older
    // versions pass this check.
    const uint32_t version = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                             (uint32_t{bytes[2]} << 8) | bytes[3];
    if (version > LogStore::kVersion) {
      TK_LOG(kLogInfo, "Log Store found, but version is incompatible. Deleting %ws", path.c_str());
      // Closed first, so that this handle is not open on the file being deleted.
      file.Close();
      (void)Vantrell::File::DeleteFile(path);
      status = kStatusInvalidFile;
    }
  }
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status == kStatusSuccess;
}

// Reads the local time in a store's name back into seconds, the key that orders stores of earlier
// runs. `key` is 0 on failure.
NimboStatus LogStorage::GetCreationKey(const WString& path, uint32_t& key) {
  key = 0;
  const size_t slash = path.find_last_of(u"\\/");
  const WString file_name = slash == WString::npos ? path : path.substr(slash + 1);
  size_t length = 0;
  const StringLib::Unicode text(WStringView{file_name});
  const char* utf8 = text.GetUtf8(0, &length);
  const std::string name(utf8 != nullptr ? utf8 : "", utf8 != nullptr ? length : 0);
  NimboStatus status = kStatusSuccess;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // "documents-" takes 10 characters, the date 10, the T one, the time 6 and ".log" 4, which makes
  // 31. The fixed positions below rely on this length: the year starts at 10, the hour at 21.
  if (name.size() != 31) {
    status = kStatusInvalidInput;
  } else if (!ParseNumber(name, 10, 4, year) || !ParseNumber(name, 15, 2, month) ||
             !ParseNumber(name, 18, 2, day) || !ParseNumber(name, 21, 2, hour) ||
             !ParseNumber(name, 23, 2, minute) || !ParseNumber(name, 25, 2, second)) {
    status = kStatusInvalidInput;
  } else if (year < 1970 || month > 12 || day > 31 || hour > 23 || minute > 60 || second > 61) {
    status = kStatusInvalidInput;
  } else {
    tm local{};
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    local.tm_year = static_cast<int>(year) - 1900;
    local.tm_mon = static_cast<int>(month) - 1;
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    local.tm_isdst = 0;
    const time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1)) {
      status = kStatusInvalidInput;
    } else {
      key = static_cast<uint32_t>(t);
    }
  }
  TK_LOG(kLogInfo, "Calculated outValue %u for filepath %ws", key, path.c_str());
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// A path that cannot be deleted now is tried again by each Prune.
void LogStorage::DeleteOrRemember(const WString& path) {
  if (!DeleteStoreFile(path)) invalidPaths_.push_back(path);
}

// Loads the stores of earlier runs; the store for writing is opened by OpenCurrent. Each listed
// file that proves unusable is deleted, so nothing else may be kept in this directory. Once
// loading has completed, another call is refused until Shutdown.
NimboStatus LogStorage::Initialize(const WString& directory, const DocumentLogKey& key,
                                   uint64_t max_size) {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  if (initialised_) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (directory.empty()) return TK_FAIL(kStatusInvalidParameter);
  key_ = std::make_unique<DocumentLogKey>(key);
  directory_ = directory;
  SetMaxSize(max_size);
  stores_.clear();
  // OpenCurrent creates the directory when a store is to be written.
  if (!PathExists(directory_)) {
    TK_LOG(kLogInfo, "document log directory doesn't exist (this is ok)");
    return kStatusSuccess;
  }
  std::vector<WString> files;
  TK_RETURN_IF_ERROR(FileSystem::ListDirectoryFiles(std::filesystem::path(directory_), files));
  for (const WString& path : files) {
    if (!ValidateFile(path)) {
      TK_LOG(kLogInfo, "Invalid document store found, removing: %ws", path.c_str());
      DeleteOrRemember(path);
      continue;
    }
    auto store = std::make_shared<TLogStore>();
    if (store->Open(path, *key_, true) != kStatusSuccess) {
      TK_LOG(kLogInfo, "Failed to initialize validated LogStore, removing: %ws", path.c_str());
      // Released before the delete, so that the store object does not keep the file open.
      store.reset();
      DeleteOrRemember(path);
      continue;
    }
    // The key places the store by age. If it is taken, the store moves up to the next free one:
    // with 100 and 101 in use, a second 100 becomes 102.
    uint32_t creation_key = 0;
    if (GetCreationKey(path, creation_key) != kStatusSuccess) {
      TK_LOG(kLogInfo, "Could not get creation time for existing store, removing: %ws",
             path.c_str());
      store.reset();
      DeleteOrRemember(path);
      continue;
    }
    // Reading every record once shows that the key fits and fills in the store's greatest
    // identifier. AcceptEveryDocument sets no stop, so any status but success is a real failure.
    if (Utility::ForEachDocumentInStore(*store, &AcceptEveryDocument, store.get()) !=
        kStatusSuccess) {
      TK_LOG(kLogInfo, "Could not decrypt existing store, removing: %ws", path.c_str());
      store.reset();
      DeleteOrRemember(path);
      continue;
    }
    while (stores_.count(creation_key) != 0) ++creation_key;
    stores_.emplace(creation_key, std::move(store));
  }
  initialised_ = true;
  return kStatusSuccess;
}

// Starts a new store for appending. `current_` and its key change only at the end, so a failure
// leaves them as they were. No lock is taken here: the caller must hold `lock_` exclusively,
// because appends and walks read `current_` under a shared hold.
NimboStatus LogStorage::OpenCurrent() {
  if (directory_.empty() || key_ == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (!PathExists(directory_)) {
    (void)InstallLib::CreateProtectedDirectory(directory_);
    // Existence decides, not the result of the creation: a directory that appeared in the meantime
    // will do.
    if (!PathExists(directory_)) {
      NoteWriteFailure(directory_, winemu::GetLastError());
      return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    }
  }
  WString path;
  int64_t seconds = 0;
  TK_RETURN_IF_ERROR(Utility::GenerateLogPath(directory_, path, seconds));
  auto store = std::make_shared<TLogStore>();
  const NimboStatus opened = store->Open(path, *key_, false);
  if (opened != kStatusSuccess) {
    NoteWriteFailure(path, store->writeError());
    return TK_FAIL(opened);
  }
  if (seconds < 0 || seconds > int64_t{UINT32_MAX}) return TK_FAIL(kStatusOutOfRange);
  current_ = std::move(store);
  currentKey_ = static_cast<uint32_t>(seconds);
  currentOpen_.store(true);
  return kStatusSuccess;
}

// Replaces the current store when it is broken, when its file no longer validates or when it has
// reached the threshold. The caller needs `lock_` exclusively, as for OpenCurrent.
NimboStatus LogStorage::Rollover() {
  if (current_ == nullptr) return kStatusSuccess;
  uint64_t size = 0;
  TK_RETURN_IF_ERROR(current_->GetSize(size));
  const uint64_t budget = GetMaxSize();
  // With a budget of 1000 MiB a store is rolled over at 20 MiB, or at 0.5 MiB with the small
  // setting.
  const uint64_t threshold =
      QA::Published().smallDocumentRolloverSize.load() ? budget / 2000 : budget / 50;
  if (!current_->broken() && ValidateFile(current_->path()) && size < threshold) {
    return kStatusSuccess;
  }
  // The new store is opened even when closing the old one failed, so that writing can go on; the
  // closing failure is still the one returned.
  const NimboStatus closed = RetireCurrent();
  const NimboStatus opened = OpenCurrent();
  return closed != kStatusSuccess ? closed : opened;
}

// Moves the same store object into `stores_`, reopened for reading, instead of making a new one:
// the follower recognises its store by pointer and can read the rest of it.
NimboStatus LogStorage::RetireCurrent() {
  if (current_ == nullptr) return kStatusSuccess;
  // A store whose end cannot be written (the disk is full, say) is retired
  // all the same: it is read up to its last whole block, and the writer
  // goes on in a new store instead of a closed one.
  const NimboStatus closed = current_->Close(false);
  currentOpen_.store(false);
  if (current_->Open(current_->path(), *key_, true) != kStatusSuccess) {
    TK_LOG(kLogTrace, "Could not reopen rolled over store %ws", current_->path().c_str());
  }
  // A store already under the key (possible when start-up moved a stored
  // store to a following key) is kept: the rolled store takes the next free
  // key, so no stored file drops out of the walks.
  uint32_t key = currentKey_;
  while (stores_.count(key) != 0) ++key;
  stores_.emplace(key, std::move(current_));
  current_.reset();
  return closed;
}

// Gives 0 when there is no current store or when a size cannot be read. Prune's first loop then
// ends, so no store is dropped on the strength of an incomplete sum.
uint64_t LogStorage::TotalSize() {
  if (current_ == nullptr) return 0;
  uint64_t total = 0;
  uint64_t size = 0;
  if (current_->GetSize(size) != kStatusSuccess) return 0;
  total += size;
  for (auto& [key, store] : stores_) {
    if (store->GetSize(size) != kStatusSuccess) return 0;
    total += size;
  }
  return total;
}

// Drops the oldest stores, delivered or not, until the total fits; then the invalid or fully
// delivered ones; then retries files that could not be deleted before. The current store counts
// towards the total but is not removed. The caller must hold `lock_` exclusively.
NimboStatus LogStorage::Prune() {
  const bool prune_files = QA::Published().pruneFlushedDocumentLogs.load();
  // A tenth of the budget is kept free: 1000 MiB gives a limit of 900 MiB.
  const uint64_t limit = GetMaxSize() * 90 / 100;
  while (TotalSize() > limit && !stores_.empty() && current_ != nullptr) {
    auto oldest = stores_.begin();
    const WString path = oldest->second->path();
    // The follower goes first, since its reference would keep the erased store alive while the
    // file is deleted.
    DropFollowerOf(oldest->second.get());
    stores_.erase(oldest);
    // With pruning switched off the store still leaves `stores_`, which lets the loop end, but its
    // file stays on disk.
    if (!prune_files) {
      TK_LOG(kLogInfo, "Not pruning document log due to configuration");
    } else if (DeleteStoreFile(path)) {
      TK_LOG(kLogInfo, "Pruned oldest document log store: %ws", path.c_str());
    } else {
      TK_LOG(kLogInfo, "Failed to remove oldest document log store: %ws", path.c_str());
    }
  }

  for (auto it = stores_.begin(); it != stores_.end();) {
    const WString path = it->second->path();
    bool prune = false;
    if (!ValidateFile(path)) {
      TK_LOG(kLogInfo, "Pruning invalid document log store: %ws", path.c_str());
      prune = true;
    } else {
      LastIdWalk walk;
      walk.lastId = LastId::Current();
      // Nothing is known to have been delivered, so a store that validates is kept.
      if (walk.lastId.empty()) {
        TK_LOG(kLogInfo, "No pruning document id exists");
        walk.unsynced = true;
      } else {
        const NimboStatus status =
            Utility::ForEachDocumentInStore(*it->second, &FindUnsyncedDocument, &walk);
        // kStatusCompleted means that the walk stopped at an unshipped document, already noted. A
        // store that cannot be read through is kept, because what it holds is unknown.
        if (status != kStatusSuccess && status != kStatusCompleted) walk.unsynced = true;
      }
      if (walk.unsynced) {
        TK_LOG(kLogInfo, "Unsynced document log store: %ws", path.c_str());
      } else {
        TK_LOG(kLogInfo, "Pruning fully synced document log store: %ws", path.c_str());
        prune = true;
      }
    }
    if (prune && !prune_files) {
      TK_LOG(kLogInfo, "Not pruning fully synced document log store due to configuration");
      prune = false;
    }
    if (!prune) {
      TK_LOG(kLogDebug, "Not pruning document log store: %ws", path.c_str());
      ++it;
      continue;
    }
    DropFollowerOf(it->second.get());
    it = stores_.erase(it);
    if (DeleteStoreFile(path)) {
      TK_LOG(kLogInfo, "Pruned document log store: %ws", path.c_str());
    } else {
      TK_LOG(kLogInfo, "Failed to remove document log store: %ws", path.c_str());
      // Tried again just below and in later calls.
      invalidPaths_.push_back(path);
    }
  }

  for (auto it = invalidPaths_.begin(); it != invalidPaths_.end();) {
    if (!PathExists(*it) || DeleteStoreFile(*it)) {
      it = invalidPaths_.erase(it);
    } else {
      ++it;
    }
  }
  return kStatusSuccess;
}

namespace {

// The follower's walk: notes each identifier it passes, then hands the
// record on.
struct FollowWalk {
  LogRecordCallback callback;
  void* userData;
  std::string* followedId;
};

NimboStatus NoteAndForward(const uint8_t* body, uint64_t length, const char* identifier, int* stop,
                           void* user) {
  auto* walk = static_cast<FollowWalk*>(user);
  // Noted before the callback runs, because the follower has passed this record whatever the
  // callback does with it. FollowStore compares the note with the caller's position.
  walk->followedId->assign(identifier, LogStore::kIdentifierSize);
  return walk->callback(body, length, identifier, stop, walk->userData);
}

}  // namespace

// Reader, store and position only make sense together, so they are cleared together. The caller
// holds `followLock_`.
void LogStorage::ResetFollower() {
  follower_.reset();
  followStore_.reset();
  followedId_.clear();
}

// Null drops the follower whatever it reads. This takes `followLock_`, so it must not be called
// from within a following walk, which already holds it.
void LogStorage::DropFollowerOf(const TLogStore* store) {
  Mutex::SrwLockGuard hold(followLock_, Mutex::SrwMode::kExclusive);
  if (store == nullptr || followStore_.get() == store) ResetFollower();
}

NimboStatus LogStorage::FollowStore(const std::shared_ptr<TLogStore>& store,
                                    const std::string& after, LogRecordCallback callback,
                                    void* user_data) {
  // Going on needs the same store and a caller that is done with everything the follower passed.
  // If the follower passed 7 and `after` is 5, then 6 and 7 would be missed, so reading starts
  // over; with 7 or more it goes on.
  const bool goes_on = followStore_ == store && follower_ != nullptr && follower_->canFollow() &&
                       after.size() == LogStore::kIdentifierSize && !(after < followedId_);
  uint64_t end = 0;
  NimboStatus status = store->PrepareFollow(end);
  if (status != kStatusSuccess) return status;
  if (!goes_on) {
    ResetFollower();
    // A store first met as a closed one is read once, by a plain reader.
    if (end == 0) return Utility::ForEachDocumentInStore(*store, callback, user_data);
    status = store->CreateFollower(follower_);
    if (status != kStatusSuccess) return status;
    followStore_ = store;
  }
  int stop = 0;
  FollowWalk walk{callback, user_data, &followedId_};
  status = follower_->Follow(&stop, &NoteAndForward, &walk, end);
  // The follower is kept only when it ran through without a stop and the store may still grow.
  // After a stop the callback may have refused the last record, which then has to be read again.
  if (status == kStatusSuccess && stop == 0 && !follower_->finished()) return kStatusSuccess;
  // Finished, stopped or failed: the next walk starts afresh.
  ResetFollower();
  if (status != kStatusSuccess) return status;
  return stop == 1 ? kStatusCompleted : kStatusSuccess;
}

// The follower's lock is held only when following, a hold the analysis
// cannot tie to `follow`: it stays out of this body.
NimboStatus LogStorage::ForEachDocumentLocked(const std::string& after, LogRecordCallback callback,
                                              void* user_data,
                                              bool follow) TK_NO_THREAD_SAFETY_ANALYSIS {
  // A store whose greatest identifier is not above `after` has nothing new. It is read all the
  // same when its maximum is unknown, or when `after` has another length, like the empty one from
  // ForEachDocument.
  const auto passed = [&after](TLogStore& store) {
    if (after.size() != LogStore::kIdentifierSize) return false;
    const std::string max = store.MaxIdentifier();
    return !max.empty() && !(max > after);
  };
  if (stores_.empty() && !currentOpen_.load()) {
    TK_LOG(kLogDebug, "No saved documents available");
    return kStatusSuccess;
  }
  // Held for the whole walk, callbacks included: following walks run one at a time, and a callback
  // must not start another.
  Mutex::SrwExclusiveGuard following(followLock_, std::defer_lock);
  if (follow) following.Lock();
  NimboStatus status = kStatusSuccess;
  for (auto& [key, store] : stores_) {
    if (passed(*store)) continue;
    // The store the follower was reading when it was rolled over: the
    // follower reads the rest of it.
    if (follow && followStore_ == store) {
      status = FollowStore(store, after, callback, user_data);
    } else {
      status = Utility::ForEachDocumentInStore(*store, callback, user_data);
    }
    // kStatusCompleted breaks out too, so a stop from the callback ends the whole walk and not
    // just this store.
    if (status != kStatusSuccess) break;
  }
  if (status == kStatusSuccess && currentOpen_.load() && current_ != nullptr &&
      !passed(*current_)) {
    status = follow ? FollowStore(current_, after, callback, user_data)
                    : Utility::ForEachDocumentInStore(*current_, callback, user_data);
  }
  if (status != kStatusSuccess) TK_LOG(kLogDebug, "Failed to execute callback on all logs");
  return status;
}

// The callback runs with `lock_` held shared. Appends can go on beside it, but it must not call
// anything that takes the lock exclusively, such as Shutdown.
NimboStatus LogStorage::ForEachDocument(LogRecordCallback callback, void* user_data) {
  Mutex::SrwSharedGuard hold(lock_);
  return ForEachDocumentLocked(std::string(), callback, user_data, false);
}

// Whole stores are skipped, not single records: a store that reaches beyond `after` may still
// deliver earlier ones, which the callback has to pass over itself, as ReplayRecord does.
NimboStatus LogStorage::ForEachDocumentAfter(const std::string& after, LogRecordCallback callback,
                                             void* user_data) {
  Mutex::SrwSharedGuard hold(lock_);
  return ForEachDocumentLocked(after, callback, user_data, true);
}

std::string LogStorage::NewestIdentifier() {
  Mutex::SrwSharedGuard hold(lock_);
  std::string newest;
  for (auto& [key, store] : stores_) newest = std::max(newest, store->MaxIdentifier());
  if (current_ != nullptr) newest = std::max(newest, current_->MaxIdentifier());
  return newest;
}

// Closed stores count up to their greatest identifier, the current one only as far as it can be
// read back. TakeRecent asks without a flush first and with one only if that answer falls short.
std::string LogStorage::ReadableIdentifier(bool flush) {
  Mutex::SrwSharedGuard hold(lock_);
  std::string readable;
  for (auto& [key, store] : stores_) readable = std::max(readable, store->MaxIdentifier());
  if (currentOpen_.load() && current_ != nullptr) {
    if (flush) (void)current_->FlushAppended();
    readable = std::max(readable, current_->ReadableIdentifier());
  }
  return readable;
}

NimboStatus LogStorage::FlushAppended() {
  Mutex::SrwSharedGuard hold(lock_);
  if (!currentOpen_.load() || current_ == nullptr) return kStatusSuccess;
  return current_->FlushAppended();
}

NimboStatus LogStorage::AppendToCurrent(const DocumentLogging::Document& document) {
  return AppendToCurrent(document, document.record);
}

// A shared hold is enough, since it keeps `current_` from being replaced. It does not keep other
// appends or walks out; the store has to order those itself.
NimboStatus LogStorage::AppendToCurrent(const DocumentLogging::Document& document,
                                        const std::string& record) {
  Mutex::SrwSharedGuard hold(lock_);
  if (!currentOpen_.load() || current_ == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  const NimboStatus status = current_->Append(reinterpret_cast<const uint8_t*>(record.data()),
                                              static_cast<uint32_t>(record.size()), document);
  if (status != kStatusSuccess) NoteWriteFailure(current_->path(), current_->writeError());
  return status;
}

// Has its own lock because AppendToCurrent arrives with only a shared hold on `lock_`. Path and
// error are set under one hold, so a reader gets a matching pair.
void LogStorage::NoteWriteFailure(const WString& path, uint32_t error) {
  Mutex::SrwLockGuard hold(failureLock_, Mutex::SrwMode::kExclusive);
  failedPath_ = path;
  failedError_ = error;
}

// A later append that succeeds does not clear the failure, so this tells what failed last, not
// whether writing fails now.
void LogStorage::LastWriteFailure(WString& path, uint32_t& error) {
  Mutex::SrwSharedGuard hold(failureLock_);
  path = failedPath_;
  error = failedError_;
}

// Unlike FlushAppended this takes no lock, so the caller must keep `current_` from being replaced
// meanwhile.
NimboStatus LogStorage::FlushCurrent() {
  return current_ != nullptr ? current_->Flush() : kStatusSuccess;
}

// The follower goes first, so that it holds no store beyond this point. A second run finds nothing
// left to close, which lets the destructor follow an explicit Shutdown, and Initialize is accepted
// again afterwards.
void LogStorage::ShutdownLocked() {
  DropFollowerOf(nullptr);
  for (auto& [key, store] : stores_) (void)store->Close(true);
  if (current_ != nullptr) {
    (void)current_->Close(true);
    current_.reset();
  }
  currentOpen_.store(false);
  stores_.clear();
  initialised_ = false;
}

void LogStorage::Shutdown() {
  Mutex::SrwLockGuard hold(lock_, Mutex::SrwMode::kExclusive);
  ShutdownLocked();
}
