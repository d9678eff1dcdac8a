// The key metadata store of registry rollback and its two walks.
#include "protections/rollback/registry/keys_metadata_store.h"

#include <sqlite3.h>

#include "core/logging/unit_trace.h"
#include "protections/rollback/rollback_utils.h"
#include "winemu/base/errors.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace RollbackRegistry {
namespace {

constexpr char kUnit[] = "RollbackRegistry";

// The primary key on key_path is what lets Set replace a record through INSERT OR REPLACE instead
// of adding a second one.
constexpr char kCreateTable[] =
    "CREATE TEMP TABLE keys_metadata(key_path TEXT PRIMARY KEY, timestamp INT NOT NULL, "
    "delta INT NOT NULL) WITHOUT ROWID";

// One use of a statement of the store: prepared on first use and kept (a
// walk over ten thousand keys would otherwise parse the same text ten
// thousand times), reset when the use ends.
class Statement {
 public:
  // `cached` is the store's own member, filled here on first use. When preparing fails it stays
  // null, so the next use tries again, and this object keeps a null stmt_; callers must therefore
  // check ok() before they step or bind.
  Statement(sqlite3* db, sqlite3_stmt*& cached, const char* sql, WStringView key) {
    if (cached == nullptr) {
      // sqlite3_prepare_v2: the process's SQLite (SQLCipher's) predates
      // sqlite3_prepare_v3, whose persistence flag was only an allocation
      // hint; the log line keeps its name.
      rc_ = sqlite3_prepare_v2(db, sql, -1, &cached, nullptr);
      if (rc_ != SQLITE_OK) {
        TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_prepare_v3 failed: %d for key: %S", rc_,
                    WString(key).c_str());
        return;
      }
    }
    stmt_ = cached;
    // The length is in bytes, two per UTF-16 unit. SQLITE_STATIC makes SQLite keep the pointer
    // without copying, so the key's characters must outlive this object.
    rc_ =
        sqlite3_bind_text16(stmt_, 1, key.data(), static_cast<int>(key.size() * 2), SQLITE_STATIC);
    if (rc_ != SQLITE_OK) TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_bind_text16 failed: %d", rc_);
  }
  ~Statement() {
    if (stmt_ == nullptr) return;
    // A SELECT that returned a row is still active after its single step, and SQLite refuses new
    // bindings on it until it is reset. Clearing the bindings then drops the pointer to the
    // caller's key.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // Parameters count from 1 and the key holds the first, so further values start at 2; the columns
  // read by Column count from 0.
  bool BindInt64(int index, int64_t value) {
    rc_ = sqlite3_bind_int64(stmt_, index, value);
    if (rc_ != SQLITE_OK) TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_bind_int64 failed: %d", rc_);
    return ok();
  }
  int Step() { return sqlite3_step(stmt_); }
  int64_t Column(int index) { return sqlite3_column_int64(stmt_, index); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

NimboStatus StepFailed(int rc) {
  TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_step failed: %d", rc);
  return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
}

NimboStatus NotInitialized() { return TK_UNIT_FAIL(kUnit, kStatusFailedToInitialize); }

// On failure the Windows error code is handed back through `time`, where the callers pick it up
// for their log line. It must not be used as a time then.
bool LastWriteTime(winemu::HKEY key, uint64_t* time) {
  const winemu::LSTATUS rc =
      winemu::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, time);
  if (rc == winemu::ERROR_SUCCESS) return true;
  *time = static_cast<uint64_t>(rc);
  return false;
}

}  // namespace

SqliteKeysMetadataStore::SqliteKeysMetadataStore(WStringView database_path) {
  // SQLite opens the Linux file behind a drive path; any other path is
  // taken as the Linux path it is.
  std::string path;
  if (!winemu::DosPathToLinux(database_path, &path)) path = winemu::Utf16ToUtf8(database_path);
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_open_v2 failed: %d", rc);
  } else {
    // The records are the connection's alone and die with it: they are
    // kept in memory, never in a temporary file.
    (void)sqlite3_exec(db_, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    char* message = nullptr;
    rc = sqlite3_exec(db_, kCreateTable, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_exec failed: %d with message: %s", rc,
                  message ? message : "");
    }
    sqlite3_free(message);
  }
  if (rc == SQLITE_OK) {
    status_ = kStatusSuccess;
    return;
  }
  status_ = kStatusFailureInAnExternalSoftwareComponent;
  // SQLite usually hands out a connection even when opening fails, and it has to be closed all the
  // same. If closing fails, db_ is kept and the destructor tries once more.
  if (db_ != nullptr) {
    rc = sqlite3_close_v2(db_);
    if (rc != SQLITE_OK) {
      TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_close_v2 failed: %d", rc);
      TK_UNIT_TRACE_SET(kUnit, status_);
    } else {
      db_ = nullptr;
    }
  }
}

SqliteKeysMetadataStore::~SqliteKeysMetadataStore() {
  // Statements go before the connection, since sqlite3_close_v2 keeps a connection alive until its
  // last statement is finalized. Finalizing one that was never prepared (null) does nothing.
  for (sqlite3_stmt* stmt : {get_, set_, remove_}) sqlite3_finalize(stmt);
  if (db_ == nullptr) return;
  const int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_close_v2 failed: %d", rc);
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
}

// `metadata` is written only when a record is found; on any other outcome the caller's values stay
// as they were.
NimboStatus SqliteKeysMetadataStore::Get(WStringView key, SKeyMetadata& metadata) const {
  if (status_ != kStatusSuccess) return NotInitialized();
  Statement statement(db_, get_, "SELECT timestamp, delta FROM keys_metadata WHERE key_path = ?",
                      key);
  if (!statement.ok()) return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
  const int rc = statement.Step();
  if (rc == SQLITE_ROW) {
    metadata.timestamp = statement.Column(0);
    metadata.delta = statement.Column(1);
    return kStatusSuccess;
  }
  if (rc == SQLITE_DONE) return kStatusNotFound;
  return StepFailed(rc);
}

NimboStatus SqliteKeysMetadataStore::Set(WStringView key, const SKeyMetadata& metadata) {
  if (status_ != kStatusSuccess) return NotInitialized();
  Statement statement(
      db_, set_,
      "INSERT OR REPLACE INTO keys_metadata (key_path, timestamp, delta) VALUES (?, ?, ?)", key);
  // The order matters: the first failure ends the chain, so nothing is bound to a statement that
  // was not prepared.
  if (!statement.ok() || !statement.BindInt64(2, metadata.timestamp) ||
      !statement.BindInt64(3, metadata.delta)) {
    return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
  }
  const int rc = statement.Step();
  return rc == SQLITE_DONE ? kStatusSuccess : StepFailed(rc);
}

NimboStatus SqliteKeysMetadataStore::Remove(WStringView key) {
  if (status_ != kStatusSuccess) return NotInitialized();
  Statement statement(db_, remove_, "DELETE FROM keys_metadata WHERE key_path = ?", key);
  if (!statement.ok()) return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
  const int rc = statement.Step();
  if (rc != SQLITE_DONE) return StepFailed(rc);
  // DELETE also ends with SQLITE_DONE when no row matched, so the row count tells the two apart.
  // It belongs to the connection's latest change, which is one more reason to hold the store's
  // mutex.
  return sqlite3_changes(db_) == 0 ? kStatusNotFound : kStatusSuccess;
}

// Removes the rows and keeps the table, so the cached statements stay usable.
NimboStatus SqliteKeysMetadataStore::Clear() {
  if (status_ != kStatusSuccess) return NotInitialized();
  const int rc = sqlite3_exec(db_, "DELETE FROM keys_metadata", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TK_UNIT_LOG(kUnit, kLogDebug, "sqlite3_exec failed: %d", rc);
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  return kStatusSuccess;
}

// Registry key names ignore case, so upper-casing gives one record per key however its path was
// spelled. The walks come in with components and IsKeyChangedSince with a string; both overloads
// must yield the same text for the same key.
WString MetadataKey(const KeyPath& path) { return RollbackUtils::ToUpper(JoinKeyPath(path)); }
WString MetadataKey(WStringView path) { return RollbackUtils::ToUpper(path); }

bool IsKeyChangedSince(winemu::HKEY key, WStringView path, IKeysMetatadataStore& store,
                       uint64_t window_end, int64_t window) {
  uint64_t last_write = 0;
  if (!LastWriteTime(key, &last_write)) {
    TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S",
                static_cast<int>(last_write), GetKeyName(key).c_str());
    return false;
  }
  uint64_t end = window_end;
  {
    // std::mutex is not recursive, so a caller that already holds the store's mutex must not call
    // this function.
    std::lock_guard<std::mutex> hold(store.mutex());
    SKeyMetadata metadata;
    const NimboStatus rc = store.Get(MetadataKey(path), metadata);
    // Only a missing record lets the plain window decide; any other store error answers "not
    // changed".
    if (rc != kStatusSuccess && rc != kStatusNotFound) return false;
    // A record speaks for one particular write. Once the key is written again the times differ,
    // and both the shift and the "unchanged" mark are ignored.
    if (rc == kStatusSuccess && static_cast<uint64_t>(metadata.timestamp) == last_write) {
      if (metadata.delta == kKeyUnchanged) return false;
      // A negative delta wraps in the unsigned sum and so moves the end back: after a jump one
      // hour forward, delta is -36000000000 and the end lies an hour before window_end.
      end = window_end + static_cast<uint64_t>(metadata.delta);
    }
  }
  // The first test also keeps the unsigned subtraction from wrapping. `window` is in nanoseconds
  // and the times in 100-ns units: 30 minutes, 1800000000000 ns, allow a distance of 18000000000.
  // A window of -100 becomes -1, the largest unsigned value, and admits every distance.
  return last_write <= end && end - last_write <= static_cast<uint64_t>(window / 100);
}

TraverseKeyVisit MakeBaselineUpdate(IKeysMetatadataStore& store) {
  // The store is captured by reference and must outlive the visit. No lock is taken here, so the
  // caller has to serialise the walk.
  return [&store](winemu::HKEY key, const KeyPath& path, const PatternCandidates&, bool is_pre,
                  bool is_included, bool&, TTraverseKeyAction&) -> NimboStatus {
    if (!is_pre || !is_included) return kStatusSuccess;
    const WString name = MetadataKey(path);
    uint64_t last_write = 0;
    if (!LastWriteTime(key, &last_write)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S",
                  static_cast<int>(last_write), name.c_str());
      return kStatusRegistryKeyQueryFailed;
    }
    // Replaces whatever record the key had, including a shift from an earlier clock change.
    const NimboStatus rc = store.Set(name, {static_cast<int64_t>(last_write), kKeyUnchanged});
    if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
    return rc;
  };
}

TraverseKeyVisit MakeClockChangeUpdate(IKeysMetatadataStore& store, int64_t delta, uint64_t now,
                                       const std::atomic<bool>& stopping) {
  // `stopping` is captured by reference so that a change made during the walk is seen; delta and
  // now are copies, fixed for the whole walk.
  return [&store, delta, now, &stopping](winemu::HKEY key, const KeyPath& path,
                                         const PatternCandidates&, bool is_pre, bool is_included,
                                         bool&, TTraverseKeyAction& action) -> NimboStatus {
    if (!is_pre) return kStatusSuccess;
    // Tested before is_included, so the walk also ends at a key that is only on the way to an
    // included one. Success is returned because stopping is not a failure.
    if (stopping.load(std::memory_order_acquire)) {
      action = Stop;
      return kStatusSuccess;
    }
    if (!is_included) return kStatusSuccess;
    const WString name = MetadataKey(path);
    uint64_t last_write = 0;
    if (!LastWriteTime(key, &last_write)) {
      TK_UNIT_LOG(kUnit, kLogDebug, "RegQueryInfoKeyW failed: %d for key: %S",
                  static_cast<int>(last_write), name.c_str());
      return kStatusRegistryKeyQueryFailed;
    }
    // A key written between the jump and this walk may carry a time of
    // either base: such a key is left without a shift.
    bool ambiguous = false;
    if (delta > 0) ambiguous = last_write < now + static_cast<uint64_t>(delta);
    // After a jump forward, a time at or past `now` was stamped by the new clock and needs no
    // shift.
    if (delta < 0) ambiguous = last_write >= now;
    SKeyMetadata metadata;
    NimboStatus rc = store.Get(name, metadata);
    const int64_t stamp = static_cast<int64_t>(last_write);
    if (rc == kStatusSuccess && metadata.timestamp == stamp) {
      // This must come before the sum below: kKeyUnchanged is INT64_MAX, and adding a positive
      // delta to it would overflow.
      if (metadata.delta == kKeyUnchanged) return kStatusSuccess;
      // Jumps add up while the key is not rewritten: two of one hour forward give -72000000000,
      // and going back two hours brings the sum to 0. A sum within 10000 units (1 ms) either way
      // is dropped, as the plain window then serves.
      const int64_t shifted = metadata.delta + delta;
      rc = (shifted > 10000 || shifted < -10000) ? store.Set(name, {stamp, shifted})
                                                 : store.Remove(name);
    } else if (rc == kStatusSuccess) {
      // The record describes an earlier write, so its delta is not carried over: the key starts
      // afresh with this jump alone, or loses the record.
      rc = ambiguous ? store.Remove(name) : store.Set(name, {stamp, delta});
    } else if (rc == kStatusNotFound) {
      rc = ambiguous ? kStatusSuccess : store.Set(name, {stamp, delta});
    }
    if (rc != kStatusSuccess) TK_UNIT_TRACE_CLEANUP(kUnit, rc);
    return rc;
  };
}

}  // namespace RollbackRegistry
