/*
 * Keeps one database for the whole process behind a shared/exclusive lock and passes row reads and
 * writes through to it. Each row operation takes the lock, checks the closed flag and then the
 * pointer, and calls the matching Database method. Path-based reads then release the lock and
 * compare the row with the file on disk or with a time the caller supplies, reporting a stale row
 * as not found. YARA results are keyed by content hash and need no such check. OpenDatabase must
 * have succeeded before rows can be used, and CloseDatabase waits for running operations.
 */
#include "fileinfo/file/file_cache.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/logging/logging.h"
#include "core/sync/mutex.h"
#include "core/time/time_lib.h"
#include "fileinfo/file/file_info_database.h"
#include "platform/files/file_system.h"

namespace FileCache {
namespace {

struct DatabaseHolder {
  Mutex::SrwLock lock;
  // Starts true, so calls made before the first open report a shutdown. It is atomic because
  // IsOpen reads it without the lock.
  std::atomic<bool> closed{true};
  std::shared_ptr<Database> database;
};

DatabaseHolder& Holder() {
  // It is never deleted, so a thread still running during process exit does not meet a destroyed
  // lock.
  static DatabaseHolder* holder = new DatabaseHolder();  // lives to the end of the process
  return *holder;
}

// Runs `op` on the open database under the holder's shared or exclusive
// hold: kStatusShuttingDown while closed, kStatusInvalidState without a
// database.
template <typename Guard, typename Op>
NimboStatus WithDatabase(Op&& op) {
  DatabaseHolder& holder = Holder();
  // Held until op has returned, so the database cannot be closed or replaced while op uses the
  // reference.
  Guard guard(holder.lock);
  // Tested before the pointer: closing also empties the pointer, and callers should then see the
  // shutdown status.
  if (holder.closed) return TK_FAIL(kStatusShuttingDown);
  if (holder.database == nullptr) return TK_FAIL(kStatusInvalidState);
  TK_RETURN_IF_ERROR(op(*holder.database));
  return kStatusSuccess;
}
template <typename Op>
NimboStatus WithDatabaseShared(Op&& op) {
  return WithDatabase<Mutex::SrwSharedGuard>(std::forward<Op>(op));
}
template <typename Op>
NimboStatus WithDatabaseExclusive(Op&& op) {
  return WithDatabase<Mutex::SrwExclusiveGuard>(std::forward<Op>(op));
}

}  // namespace

NimboStatus VersionText(const winemu::FILETIME& last_write_time, const uint64_t* size,
                        std::string& out) {
  const uint64_t value = last_write_time.Value();
  FileTimeRecord record{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  std::string text;
  TK_RETURN_IF_ERROR(TimeLib::FileTimeToDateText(&record, &text));
  // "...09Z": the sub-second part goes before the zone letter.
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  // The longest tail is a dot, 7 digits, Z, a slash and 20 digits of size: 30 characters and the
  // terminator.
  char tail[48];
  if (size != nullptr) {
    // The time counts units of 100 ns, so the remainder by 10000000 is the part below one second.
    // It is padded to 7 digits: a remainder of 42 with size 4096 gives ".0000042Z/4096".
    std::snprintf(tail, sizeof(tail), ".%07lluZ/%llu",
                  static_cast<unsigned long long>(value % 10000000),
                  static_cast<unsigned long long>(*size));
  } else {
    std::snprintf(tail, sizeof(tail), ".%07lluZ",
                  static_cast<unsigned long long>(value % 10000000));
  }
  out = text + tail;
  return kStatusSuccess;
}

bool IsStale(const WString& path, const std::string& modified_ts) {
  FileSystem::FileAttributes attrs;
  NimboStatus status = FileSystem::GetFileAttributes(path, attrs, true);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    // A file that cannot be queried counts as changed, so its row is not used.
    return true;
  }
  std::string text;
  status = VersionText(attrs.lastWriteTime, &attrs.size, text);
  if (status != kStatusSuccess) return true;
  // The comparison is exact and this text includes a size, so a row saved without one is always
  // stale here.
  return text != modified_ts;
}

NimboStatus OpenDatabase(const SimpleSqlConfig& config) {
  DatabaseHolder& holder = Holder();
  Mutex::SrwExclusiveGuard guard(holder.lock);
  // Opened into a local, so a failed open leaves the holder's pointer and flag as they were.
  std::shared_ptr<Database> database;
  TK_RETURN_IF_ERROR(Database::Open(config, database));
  holder.database = std::move(database);
  // Cleared after the pointer is set, since IsOpen may read the flag at any moment without the
  // lock.
  holder.closed = false;
  return kStatusSuccess;
}

void CloseDatabase() {
  DatabaseHolder& holder = Holder();
  // Declared before the guard and so destroyed after it: if this is the last reference, the
  // Database is destroyed once the lock is free.
  std::shared_ptr<Database> last;
  Mutex::SrwExclusiveGuard guard(holder.lock);
  // The exclusive hold means earlier operations have finished, and later ones find the flag set.
  holder.closed = true;
  if (holder.database != nullptr) {
    (void)holder.database->sql().Close();
    last = std::move(holder.database);
  }
}

void FlushWriteAheadLog() {
  DatabaseHolder& holder = Holder();
  Mutex::SrwSharedGuard guard(holder.lock);
  // The pointer check is enough, as closing empties it under the exclusive hold. The status is
  // dropped because there is no one to report it to.
  if (holder.database != nullptr) (void)holder.database->Flush();
}

NimboStatus GetFileFacts(const WString& path, const winemu::FILETIME* contents_write_time,
                         FileFactsRow& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidFile);
  FileFactsRow row;
  {
    // The hold covers the row read alone; the file is queried after this block, so a slow disk
    // does not delay an open, a close or a save.
    DatabaseHolder& holder = Holder();
    Mutex::SrwSharedGuard guard(holder.lock);
    if (holder.closed) return TK_FAIL(kStatusShuttingDown);
    if (holder.database == nullptr) return TK_FAIL(kStatusInvalidState);
    TK_RETURN_IF_ERROR(holder.database->GetFileFacts(path, row));
  }
  if (contents_write_time != nullptr) {
    // The caller's bytes have no size on disk to compare: the time text
    // alone must match, the size part of the row is not looked at.
    std::string text;
    TK_RETURN_IF_ERROR(VersionText(*contents_write_time, nullptr, text));
    const std::string& stored = row.modifiedTs;
    // Compares the part before the slash: "...09.1234567Z/4096" is matched as "...09.1234567Z".
    // Without a slash, find gives npos and the whole text is compared.
    if (stored.compare(0, stored.find('/'), text) != 0) return TK_FAIL(kStatusNotFound);
  } else if (IsStale(path, row.modifiedTs)) {
    return TK_FAIL(kStatusNotFound);
  }
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus SaveFileFacts(const FileFactsRow& row) {
  return WithDatabaseExclusive([&row](Database& db) { return db.SaveFileFacts(row); });
}

NimboStatus GetFileVerdict(const WString& path, FileVerdictRow& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidFile);
  FileVerdictRow row;
  // The shared hold ends when this call returns, before IsStale goes to the disk.
  TK_RETURN_IF_ERROR(
      WithDatabaseShared([&](Database& db) { return db.GetFileVerdict(path, row); }));
  if (IsStale(path, row.modifiedTs)) return TK_FAIL(kStatusNotFound);
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus SaveFileVerdict(const FileVerdictRow& row) {
  return WithDatabaseExclusive([&row](Database& db) { return db.SaveFileVerdict(row); });
}

NimboStatus GetFeatures(const WString& path, FeatureRow& out) {
  if (path.empty()) return TK_FAIL(kStatusInvalidFile);
  FeatureRow row;
  {
    DatabaseHolder& holder = Holder();
    Mutex::SrwSharedGuard guard(holder.lock);
    if (holder.closed) return TK_FAIL(kStatusShuttingDown);
    if (holder.database == nullptr) return TK_FAIL(kStatusInvalidState);
    TK_RETURN_IF_ERROR(holder.database->GetFeatures(path, row));
  }
  // The vector's row carries the time text of the scoring feature's save.
  FileSystem::FileAttributes attrs;
  if (FileSystem::GetFileAttributes(path, attrs, true) != kStatusSuccess) {
    return TK_FAIL(kStatusNotFound);
  }
  const uint64_t value = attrs.lastWriteTime.Value();
  FileTimeRecord record{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
  std::string text;
  // This text has whole seconds and no size, unlike VersionText, and it matches what
  // Database::SaveFeatures writes when it fills in the time itself. A saver that supplies its own
  // text must use the same form, or the row never counts as fresh.
  if (TimeLib::FileTimeToDateText(&record, &text) != kStatusSuccess || text != row.modifiedTs) {
    return TK_FAIL(kStatusNotFound);
  }
  out = std::move(row);
  return kStatusSuccess;
}

NimboStatus SaveFeatures(const FeatureRow& row) {
  return WithDatabaseExclusive([&row](Database& db) { return db.SaveFeatures(row); });
}

// A snapshot taken without the lock: the database may close right after, so callers still have to
// handle kStatusShuttingDown.
bool IsOpen() { return !Holder().closed.load(); }

NimboStatus GetYaraResults(const std::string& hash, const std::string& identifier,
                           const std::string& version, YaraMatches& out) {
  if (hash.empty() || identifier.empty() || version.empty()) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  DatabaseHolder& holder = Holder();
  Mutex::SrwSharedGuard guard(holder.lock);
  if (holder.closed) return TK_FAIL(kStatusShuttingDown);
  if (holder.database == nullptr) return TK_FAIL(kStatusInvalidState);
  // Read into a local first, so a failed lookup leaves the caller's matches unchanged.
  YaraMatches matches;
  TK_RETURN_IF_ERROR(holder.database->GetYaraResults(hash, identifier, version, matches));
  out = std::move(matches);
  return kStatusSuccess;
}

NimboStatus SaveYaraResults(const std::string& hash, const std::string& identifier,
                            const std::string& version, const YaraMatches& matches) {
  DatabaseHolder& holder = Holder();
  // Exclusive, as for the other saves, so no read through this file overlaps the write.
  Mutex::SrwExclusiveGuard guard(holder.lock);
  if (holder.closed) return TK_FAIL(kStatusShuttingDown);
  if (holder.database == nullptr) return TK_FAIL(kStatusInvalidState);
  TK_RETURN_IF_ERROR(holder.database->SaveYaraResults(hash, identifier, version, matches));
  return kStatusSuccess;
}

}  // namespace FileCache
