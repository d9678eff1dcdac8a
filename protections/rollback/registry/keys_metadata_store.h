// The key metadata store of registry rollback. A key counts as changed
// when its last-write time lies in the rollback's window; the system
// stamps that time with the wall clock, so after a clock change keys
// written before it carry times of the old time base. The store keeps, per
// key, how far the window end must shift for that key, valid only while
// the key's last-write time is still the one recorded: a baseline record
// (delta INT64_MAX, "unchanged") for every included key that existed when
// the coordinator started, and clock-change records that re-base keys
// after each jump. The records live in a TEMP table of a SQLite
// connection, so they last exactly as long as the store object.
//
// Failures are logged under the unit "RollbackRegistry".
// Thread-safety: the connection is opened without SQLite's own locking;
// callers serialise every operation with the store's mutex()
// (IsKeyChangedSince locks it around its read; the clock-change walk holds
// it for the whole walk).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/status.h"
#include "protections/rollback/registry/key_traversal.h"

struct sqlite3;
struct sqlite3_stmt;

namespace RollbackRegistry {

struct SKeyMetadata {
  int64_t timestamp = 0;  // the key's last-write time when the record was made
  int64_t delta = 0;      // 100-ns units added to the window end; INT64_MAX: unchanged
};
inline constexpr int64_t kKeyUnchanged = INT64_MAX;

// Keys are the upper-cased kernel paths (JoinKeyPath, then ToUpper).
class IKeysMetatadataStore {
 public:
  virtual ~IKeysMetatadataStore() = default;
  virtual NimboStatus GetStatus() = 0;
  // kStatusNotFound when the key has no record.
  virtual NimboStatus Get(WStringView key, SKeyMetadata& metadata) const = 0;
  virtual NimboStatus Set(WStringView key, const SKeyMetadata& metadata) = 0;
  // kStatusNotFound when no record was deleted.
  virtual NimboStatus Remove(WStringView key) = 0;
  virtual NimboStatus Clear() = 0;

  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Statuses: kStatusFailureInAnExternalSoftwareComponent (-5) when opening
// or creating the table failed, or Clear failed; kStatusFailedToInitialize
// (-120) from every operation of a store that did not open;
// kStatusSQLiteDatabaseCallReturnedSQLITEERROR (-188) for a failed
// statement.
class SqliteKeysMetadataStore : public IKeysMetatadataStore {
 public:
  // Opens `database_path` ("rollback_production.db" or
  // "rollback_diagnostic.db" in the cache directory); the main database
  // gets neither schema nor rows.
  explicit SqliteKeysMetadataStore(WStringView database_path);
  ~SqliteKeysMetadataStore() override;
  SqliteKeysMetadataStore(const SqliteKeysMetadataStore&) = delete;
  SqliteKeysMetadataStore& operator=(const SqliteKeysMetadataStore&) = delete;

  NimboStatus GetStatus() override { return status_; }
  NimboStatus Get(WStringView key, SKeyMetadata& metadata) const override;
  NimboStatus Set(WStringView key, const SKeyMetadata& metadata) override;
  NimboStatus Remove(WStringView key) override;
  NimboStatus Clear() override;

 private:
  NimboStatus status_ = kStatusUndefinedError;
  sqlite3* db_ = nullptr;
  // The statements of Get, Set and Remove, prepared on first use.
  mutable sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
};

// The store's key for a path.
WString MetadataKey(const KeyPath& path);
WString MetadataKey(WStringView path);

// Whether the key was written in the window of `window` nanoseconds that
// ends at `window_end` (a FILETIME), that end shifted by the key's record
// when the record still applies; a key whose record says unchanged is not
// changed. Takes the store's mutex around its read.
bool IsKeyChangedSince(winemu::HKEY key, WStringView path, IKeysMetatadataStore& store,
                       uint64_t window_end, int64_t window);

// The visit that records every included key with its last-write time as
// unchanged (the coordinator's start).
TraverseKeyVisit MakeBaselineUpdate(IKeysMetatadataStore& store);

// The visit that re-bases the records after a clock jump: `delta` is the
// expected time minus the new time in 100-ns units (positive when the
// clock was set back), `now` the new time. It stops the walk as soon as
// `stopping` is set. The caller holds the store's mutex for the walk.
TraverseKeyVisit MakeClockChangeUpdate(IKeysMetatadataStore& store, int64_t delta, uint64_t now,
                                       const std::atomic<bool>& stopping);

}  // namespace RollbackRegistry
