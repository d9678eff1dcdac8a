// SQLiteStorage: the key/value store (StorageIface) over one SimpleSql
// connection, kept in the table STORAGE (PLUGIN, KEY, DATA_TYPE, DATA) with
// one row per plugin and key, and the maintenance of a storage database:
// write-ahead journal, integrity check, checkpoint ("flush") of the
// write-ahead log and the synchronous level. The file-information cache
// derives its database class from it: it opens sql(), checks integrity,
// makes its own tables, switches to write-ahead logging and flushes from a
// cron job.
// The size limit is the connection's maxSize. The running total of stored
// bytes starts at 0 with each object and follows what this object stores and
// deletes (entries already in the file are not counted until GetUsedSize
// sums the table while the total is 0).
// Log lines and traces are written under the unit name "SQLiteStorage".
// Thread-safety: every operation holds the connection's recursive lock across
// its statements, so a size check and the store after it are one step for
// every user of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "foundation/storage/simple_sql.h"
#include "foundation/storage/storage_iface.h"

// Journal modes; the names are the values of SQLite's journal_mode pragma.
enum class SqlJournalMode : int32_t {
  Delete = 0,    // "delete"
  Truncate = 1,  // "truncate"
  Wal = 2,       // "wal"
};

class SQLiteStorage : public StorageIface {
 public:
  // Makes the connection from the settings; nothing is opened (the owner
  // calls sql().Open()).
  explicit SQLiteStorage(const SimpleSqlConfig& config);
  ~SQLiteStorage() override = default;

  // StorageIface. Besides the interface's statuses: kStatusDatabaseIsInvalid "Database is
  // invalid" while the connection is closed; kStatusInvalidParameter for a plugin or key that
  // holds a NUL byte (it would be cut in the statement text); kStatusTooBig for data of
  // 2^31 bytes or more.
  NimboStatus Store(const std::string& plugin, const std::string& key, int32_t data_type,
                    const void* data, size_t length) override;
  NimboStatus Store(const std::string& plugin, const std::string& key, int32_t data_type,
                    const std::string& data) override;
  NimboStatus Load(const std::string& plugin, const std::string& key, int32_t data_type,
                   void* buffer, size_t* length) override;
  NimboStatus Load(const std::string& plugin, const std::string& key, int32_t data_type,
                   std::string* data) override;
  NimboStatus Delete(const std::string& plugin, const std::string& key) override;
  bool GetDataType(const std::string& plugin, const std::string& key, int32_t* type) override;
  NimboStatus List(std::vector<StorageEntry>* entries) override;
  // An empty plugin is accepted here (not an empty key).
  NimboStatus GetDataSize(const std::string& plugin, const std::string& key,
                          uint64_t* size) override;
  uint64_t GetUsedSize() override;
  uint64_t GetMaxSize() override;

  // Creates the table STORAGE when it is missing, with the uniqueness over
  // PLUGIN and KEY that makes a store replace an entry.
  [[nodiscard]] NimboStatus CreateTable();
  // Journal mode "wal"; kStatusExternalFailure when SQLite answers another mode (an in-memory
  // database stays "memory").
  [[nodiscard]] NimboStatus SetJournalModeWal();
  // SQLite's integrity check; kStatusExternalFailure unless it answers the single row "ok".
  [[nodiscard]] NimboStatus CheckIntegrity();
  // Checkpoint of the write-ahead log with truncation, falling back to a
  // passive checkpoint while readers keep the log busy; kStatusExternalFailure when the passive
  // one is busy too or the answer is unexpected.
  [[nodiscard]] NimboStatus Flush();
  // PRAGMA synchronous with the level.
  [[nodiscard]] NimboStatus SetSynchronous(unsigned level);

  SimpleSql& sql() { return sql_; }
  // The last settings made through this object, -1 before the first.
  int32_t journalMode() const { return journal_mode_; }
  int32_t synchronous() const { return synchronous_; }
  uint64_t usedBytes() const { return used_bytes_; }

 protected:
  SimpleSql sql_;

 private:
  // The size of the entry under the lock; statuses as GetDataSize.
  NimboStatus EntrySize(const std::string& plugin, const std::string& key, uint64_t* size);
  // The single row a maintenance pragma answers, or kStatusExternalFailure.
  NimboStatus QuerySingleRow(const std::vector<SqlColumnType>& types, const char* pragma,
                             SqlRow* row);

  uint64_t used_bytes_ = 0;
  int32_t journal_mode_ = -1;
  int32_t synchronous_ = -1;
};
