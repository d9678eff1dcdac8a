// The score cache of known-clean files (see score_cache.h).
#include "protections/filescore/score_cache.h"

#include "platform/generic_utils.h"

namespace FileScore {
namespace {

// Put, Remove and IsKnownClean must all build their keys here, or an entry stored under one casing
// would be missed under another. Only case is folded, so other spellings of the same file get
// separate entries.
WString KeyOf(const WString& path) {
  WString key;
  (void)GenericUtils::ToLowerWide(path, key);
  return key;
}

}  // namespace

NimboStatus FileScoreCache::Put(const WString& path, bool production_clean, bool diagnostic_clean) {
  if (path.empty()) return TK_FAIL(kStatusInvalidInput);
  const WString key = KeyOf(path);
  // Taken before lock_, the order Remove and IsKnownClean also follow; reversing it in one method
  // could deadlock. Holding both across the read and the write keeps a concurrent Put's flag from
  // being lost.
  Mutex::SrwExclusiveGuard exclusive(scoreCacheLock_);
  Mutex::LockGuard hold(lock_);
  CleanFlags flags;
  (void)GetLocked(key, flags, false);
  // With production already stored, Put(path, false, true) leaves both set, and passing false
  // clears nothing.
  flags.productionClean = flags.productionClean || production_clean;
  flags.diagnosticClean = flags.diagnosticClean || diagnostic_clean;
  const NimboStatus status = PutLocked(key, flags, nullptr);
  if (status != kStatusSuccess) return TK_FAIL(kStatusUnexpectedFailure);
  return kStatusSuccess;
}

NimboStatus FileScoreCache::Remove(const WString& path) {
  if (path.empty()) return TK_FAIL(kStatusInvalidInput);
  const WString key = KeyOf(path);
  Mutex::SrwExclusiveGuard exclusive(scoreCacheLock_);
  Mutex::LockGuard hold(lock_);
  auto indexed = index_.find(key);
  if (indexed != index_.end()) {
    // The list node goes first because its iterator is read from the index entry.
    list_.erase(indexed->second);
    index_.erase(indexed);
  }
  return kStatusSuccess;
}

bool FileScoreCache::IsKnownClean(const WString& path, bool need_production, bool need_diagnostic) {
  if (path.empty()) {
    TK_TRACE_CLEANUP(kStatusInvalidInput);
    return false;
  }
  const WString key = KeyOf(path);
  Mutex::SrwSharedGuard shared(scoreCacheLock_);
  Mutex::LockGuard hold(lock_);
  CleanFlags flags;
  if (GetLocked(key, flags, true) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return false;
  }
  // A held path with neither flag needed passes.
  if ((need_production && !flags.productionClean) || (need_diagnostic && !flags.diagnosticClean)) {
    TK_TRACE_CLEANUP(kStatusDenied);
    return false;
  }
  return true;
}

void FileScoreCache::Clear() {
  Mutex::SrwExclusiveGuard exclusive(scoreCacheLock_);
  LruCache::Clear();
}

}  // namespace FileScore
