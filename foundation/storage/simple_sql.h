// SimpleSql: one connection to one SQLite database, a file or an in-memory
// database, opened read-only or read-write. It runs statements whose text
// is made with SQLite's own printf (so "%Q" and "%q" quote values), binds
// blobs, retries while another connection holds the database locked, and
// returns query rows as typed values (SqlResult). The key/value storage
// (SQLiteStorage) and the file-information cache are built on it.
// Log lines and traces are written under the unit name "SimpleSql".
// Thread-safety: any thread may use a connection; every operation except
// the constructor and DeleteFiles holds lock() for its whole run (retry
// waits included), and a caller may hold lock() itself around several calls
// (it is recursive). Calling order: construct, Open, statements, Close
// (also done by the destructor).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"
#include "foundation/storage/sql_result.h"
#include "foundation/storage/sql_settings.h"
#include "winemu/base/wstring.h"

struct sqlite3;
struct sqlite3_stmt;

// Where the database lives. A value other than these two opens `path` like
// File, but such a database is never deleted.
enum class SqlStorageKind : int32_t {
  File = 1,
  Memory = 2,  // ":memory:"
};

enum class SqlAccessMode : int32_t {
  ReadOnly = 0,   // SQLITE_OPEN_READONLY
  ReadWrite = 1,  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
};

// The settings a connection is made from.
struct SimpleSqlConfig {
  // The database file (a Windows path, "C:\...").
  WString path;
  SqlStorageKind kind = SqlStorageKind::File;
  SqlAccessMode access = SqlAccessMode::ReadWrite;
  // Limit, in bytes, of the data the key/value storage may hold.
  uint64_t maxSize = 0;
  // Key handed to the codec of the encryption add-on when the database is
  // opened (see SqlSettings::codecKey). Empty: no key.
  std::string key;
  // Keep the database files when the connection object is destroyed.
  bool keepFiles = false;
};

// One statement parameter, bound as a blob. The bytes are the caller's and
// are not copied: they must stay valid until the call returns.
struct SqlBinding {
  int32_t index = 0;  // 1-based parameter number
  const void* data = nullptr;
  int32_t length = 0;  // bytes; negative lengths are refused
};

class SimpleSql {
 public:
  // Copies the settings; nothing is opened.
  explicit SimpleSql(const SimpleSqlConfig& config);
  // Close; then, for a read-write File database without keepFiles, removes
  // the database file and its "-wal" and "-shm" companions (a failure is
  // logged at level 3): such a database is a scratch database that lives as
  // long as its object.
  virtual ~SimpleSql();
  SimpleSql(const SimpleSql&) = delete;
  SimpleSql& operator=(const SimpleSql&) = delete;

  // Opens the database: kStatusInvalidParameter for a bad access mode or a path on no drive;
  // kStatusInvalidState when already open; kStatusExternalFailure when SQLite cannot open it; the
  // status of the SYSTEM access grant on the file; the status of the codec's key call. SQLite's
  // busy timeout is set (SqlSettings::busyTimeoutMs). A failure leaves the connection closed.
  // With a key (SqlCodec): a read-write File database that is still a plain SQLite file is
  // encrypted in place first (SqlCodec::EncryptPlainDatabase); a damaged file (such a plain
  // file that fails its integrity check, or a keyed one whose schema does not read) gives
  // kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted; a file the key does not open gives
  // kStatusDecryptionFailed. Either file is left as it is, and logged at level 3 with the path
  // (never the key).
  [[nodiscard]] NimboStatus Open();
  // Closes the connection, retrying while SQLite answers busy (at most 600
  // attempts, a 100 ms pause after each). The connection is closed
  // afterwards whatever the result; kStatusSQLiteDatabaseIsBusy when SQLite refused (the handle is
  // then released as soon as its last statement is finalised). Harmless
  // when already closed.
  NimboStatus Close();
  // Removes path + "-wal", path + "-shm" and path, in this order (a missing
  // file is no failure; the first failure gives kStatusExternalFailure). Nothing for a kind
  // other than File. Callers close the connection first.
  [[nodiscard]] virtual NimboStatus DeleteFiles();

  // One statement that returns no rows, with its parameters bound as blobs
  // (bindings may be null or empty). kStatusInvalidInput for a null text, kStatusInvalidParameter
  // when closed or a binding is refused, else the status of the prepare or of the step.
  [[nodiscard]] NimboStatus Execute(const char* sql, const std::vector<SqlBinding>* bindings);
  // Execute of the text SQLite's printf makes of the format and arguments.
  // kStatusInvalidParameter for a null format, kStatusExternalFailure when no text could be made.
  [[nodiscard]] NimboStatus ExecuteFormat(const char* format, ...);
  [[nodiscard]] NimboStatus ExecuteFormatBound(const char* format,
                                               const std::vector<SqlBinding>* bindings, ...);

  // Runs the statement made of format and args and returns every row, one
  // typed value per requested column. On success *rows holds exactly the
  // statement's rows (none is no failure). On failure *rows is left as it
  // was: kStatusInvalidInput for a null format or a column count other than the number of
  // types, kStatusUnexpectedFailure for an unknown column type, kStatusInvalidParameter when closed
  // or for a null rows pointer, the prepare's status, and the mapped status of a step that neither
  // gives a row nor ends the statement (kStatusSQLiteDatabaseIsBusy when the database is busy), so
  // partial results are never passed off as complete.
  [[nodiscard]] NimboStatus Query(const std::vector<SqlColumnType>& column_types,
                                  std::vector<SqlRow>* rows, const char* format, va_list args);
  [[nodiscard]] NimboStatus QueryFormat(const std::vector<SqlColumnType>& column_types,
                                        std::vector<SqlRow>* rows, const char* format, ...);
  // The rows of `sql`, a fixed statement text with "?" parameters, each
  // bound in order to one of `texts`, for look-ups run again and again: the
  // statement is prepared at its first run on this connection and kept,
  // then reset and rebound at every later run (a run sees every row
  // committed before it). The results and failures are Query's, and
  // kStatusInvalidParameter when a text cannot be bound. The kept statements are finalised by
  // Close.
  [[nodiscard]] NimboStatus QueryKept(const char* sql,
                                      const std::vector<SqlColumnType>& column_types,
                                      const std::vector<std::string>& texts,
                                      std::vector<SqlRow>* rows);

  // The sum of the byte lengths of the first column over all rows of the
  // statement. kStatusInvalidInput for a null text, kStatusInvalidParameter for a null total or
  // when closed, kStatusNotFound when there is no row, and the status of a failed prepare or step
  // (a busy database included); *total is written only on success.
  [[nodiscard]] NimboStatus SumColumnBytes(const char* sql, uint64_t* total);

  // The open SQLite handle, null while closed. For statements of a derived
  // class or a caller holding lock().
  sqlite3* db() const { return db_; }
  bool IsOpen() const { return db_ != nullptr; }
  const SimpleSqlConfig& config() const { return config_; }
  // The connection's recursive lock.
  Mutex::CriticalSectionLock& lock() { return lock_; }

 private:
  NimboStatus CloseLocked();
  // One attempt of Open on the SQLite file `target` (SQLite's own path):
  // opens, grants the SYSTEM access, hands the key to the key call and sets
  // the busy timeout; a failure closes the connection again.
  NimboStatus OpenConnectionLocked(const std::string& target, int flags,
                                   const SqlSettings& settings);
  NimboStatus ExecuteFormatV(const char* format, const std::vector<SqlBinding>* bindings,
                             va_list args);
  // Removes the three files; the Win32 error of the first failure in *error.
  bool RemoveDatabaseFiles(uint32_t* error) const;
  // Finalises the statements QueryKept prepared (under lock_).
  void FinalizeKeptLocked();
  // Steps the statement to its end, reading each row's columns as typed.
  static NimboStatus ReadRows(sqlite3_stmt* statement,
                              const std::vector<SqlColumnType>& column_types,
                              std::vector<SqlRow>* rows);

  // Not const: the destructor wipes the key it holds.
  SimpleSqlConfig config_;
  sqlite3* db_ = nullptr;
  // The statements QueryKept prepared, by their text (under lock_).
  std::map<std::string, sqlite3_stmt*, std::less<>> kept_;
  Mutex::CriticalSectionLock lock_;
};
