#include "foundation/internal/sql_codec.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/logging/unit_trace.h"
#include "foundation/internal/sql_internal.h"

#ifndef SQLITE_HAS_CODEC
#error "The SQLite layer needs SQLCipher's sqlite3.h with the codec switched on"
#endif

namespace SqlCodec {
namespace {

constexpr const char kUnit[] = "SimpleSql";
// The first 16 bytes of every plain SQLite database file.
constexpr char kPlainHeader[] = "SQLite format 3";
// Beside the database: the keyed copy while a plain file is encrypted.
constexpr const char kStagedSuffix[] = "-encrypting";

// Owns a connection of this unit and closes it on every path.
class Connection {
 public:
  Connection() = default;
  ~Connection() { (void)Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // SQLITE_OK when the file could be opened (SQLite reads it lazily).
  int Open(const std::string& path, int flags) {
    const int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (result != SQLITE_OK) (void)Close();
    return result;
  }
  int Close() {
    const int result = db_ != nullptr ? sqlite3_close(db_) : SQLITE_OK;
    db_ = nullptr;
    return result;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

using SqlInternal::StatementScope;

int LastPrimaryResult(sqlite3* db) { return sqlite3_extended_errcode(db) & 0xFF; }

// One statement whose "?" parameters take `texts` in order (bound as
// blobs, so the bytes stay as given), stepped once to `expected`.
NimboStatus RunOnce(sqlite3* db, const char* sql, int expected,
                    std::initializer_list<const std::string*> texts = {}) {
  StatementScope statement;
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::PrepareWithRetry(db, sql, statement.out()));
  int index = 1;
  for (const std::string* text : texts) {
    if (text->size() > static_cast<size_t>(INT_MAX) ||
        sqlite3_bind_blob(statement.get(), index++, text->data(), static_cast<int>(text->size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::StepWithRetry(statement.get(), expected));
  return kStatusSuccess;
}

// Whether "PRAGMA integrity_check" answers the single row "ok".
bool PassesIntegrityCheck(sqlite3* db) {
  StatementScope statement;
  if (SqlInternal::PrepareWithRetry(db, "PRAGMA integrity_check", statement.out()) !=
      kStatusSuccess) {
    return false;
  }
  if (SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW) != kStatusSuccess) return false;
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  if (text == nullptr || std::strcmp(reinterpret_cast<const char*>(text), "ok") != 0) return false;
  return SqlInternal::StepWithRetry(statement.get(), SQLITE_DONE) == kStatusSuccess;
}

// Removes a file that may be missing; false when it stays.
bool RemoveIfPresent(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  return !error;
}

bool RemoveStaged(const std::string& staged) {
  return RemoveIfPresent(staged) && RemoveIfPresent(staged + "-journal");
}

// Exports the plain database at `path` into a new keyed file at `staged`.
NimboStatus ExportEncrypted(const std::string& path, const std::string& staged,
                            const std::string& key) {
  Connection plain;
  // An attached database is opened with the flags of its connection: the
  // copy is a new file.
  if (plain.Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) != SQLITE_OK) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  if (!PassesIntegrityCheck(plain.get())) {
    return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted);
  }
  // The path and the key are bound, never part of the text.
  TK_UNIT_RETURN_IF_ERROR(kUnit, RunOnce(plain.get(), "ATTACH DATABASE ?1 AS encrypted KEY ?2",
                                         SQLITE_DONE, {&staged, &key}));
  TK_UNIT_RETURN_IF_ERROR(kUnit,
                          RunOnce(plain.get(), "SELECT sqlcipher_export('encrypted')", SQLITE_ROW));
  TK_UNIT_RETURN_IF_ERROR(kUnit, RunOnce(plain.get(), "DETACH DATABASE encrypted", SQLITE_DONE));
  // The last close of a database in write-ahead-log mode folds the log into
  // the file and removes it.
  if (plain.Close() != SQLITE_OK) return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseIsBusy);
  std::error_code error;
  if (std::filesystem::exists(path + "-wal", error) || error) {
    // Another connection still has the plain file open: its log may hold
    // rows the copy lacks.
    return TK_UNIT_FAIL(kUnit, kStatusSQLiteDatabaseIsBusy);
  }

  Connection check;
  if (check.Open(staged, SQLITE_OPEN_READONLY) != SQLITE_OK) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, KeyDatabase(check.get(), "main", key.data(), static_cast<int>(key.size())));
  if (!PassesIntegrityCheck(check.get())) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  return kStatusSuccess;
}

}  // namespace

NimboStatus KeyDatabase(sqlite3* db, const char* database_name, const void* key, int key_length) {
  if (key_length == 0) return kStatusSuccess;
  if (db == nullptr || database_name == nullptr || key == nullptr || key_length < 0) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  if (sqlite3_key_v2(db, database_name, key, key_length) != SQLITE_OK) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  char* probe = sqlite3_mprintf("SELECT count(*) FROM \"%w\".sqlite_master", database_name);
  if (probe == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  NimboStatus status = RunOnce(db, probe, SQLITE_ROW);
  sqlite3_free(probe);
  if (status != kStatusSuccess) {
    // The codec cannot tell another key from bytes that are no database; a
    // file whose first page opens but whose schema does not read is
    // damaged.
    const int result = LastPrimaryResult(db);
    if (result == SQLITE_NOTADB) status = kStatusDecryptionFailed;
    if (result == SQLITE_CORRUPT) status = kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted;
  }
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

bool IsPlainDatabase(const std::string& linux_path) {
  std::ifstream file(linux_path, std::ios::binary);
  char header[sizeof(kPlainHeader)] = {};
  if (!file.read(header, sizeof(header))) return false;
  return std::memcmp(header, kPlainHeader, sizeof(kPlainHeader)) == 0;
}

NimboStatus EncryptPlainDatabase(const std::string& linux_path, const std::string& key) {
  if (linux_path.empty() || key.empty() || key.size() > static_cast<size_t>(INT_MAX)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const std::string staged = linux_path + kStagedSuffix;
  // A copy an interrupted earlier attempt left behind is incomplete.
  if (!RemoveStaged(staged)) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  NimboStatus status = ExportEncrypted(linux_path, staged, key);
  if (status == kStatusSuccess) {
    // The plain file's shared-memory index describes a log that is gone.
    std::error_code error;
    if (RemoveIfPresent(linux_path + "-shm")) std::filesystem::rename(staged, linux_path, error);
    if (error || std::filesystem::exists(staged, error)) status = kStatusExternalFailure;
  }
  if (status != kStatusSuccess) {
    (void)RemoveStaged(staged);
    return TK_UNIT_FAIL(kUnit, status);
  }
  return kStatusSuccess;
}

}  // namespace SqlCodec
