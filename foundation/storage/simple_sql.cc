/*
 * Opens one SQLite connection and runs statements on it, turning SQLite's result codes into
 * NimboStatus values. Open resolves the Windows path and tries the connection; where the key fails
 * because the file is still plain, it encrypts the file and tries once more. Work on db_ and kept_
 * happens under lock_: db_ is null while closed, and the statements in kept_ belong to the current
 * db_ and have to be finalised before it closes. Execute steps with retries, while Query and
 * QueryKept end in ReadRows, which steps without them and fills the caller's rows only once the
 * statement has run to its end.
 */
#include "foundation/storage/simple_sql.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <climits>
#include <utility>

#include "core/logging/unit_trace.h"
#include "document/text/text_conversion.h"
#include "foundation/internal/sql_codec.h"
#include "foundation/internal/sql_internal.h"
#include "foundation/storage/sql_settings.h"
#include "platform/security/security_descriptor.h"
#include "winemu/files/paths/wide_filesystem.h"
#include "winemu/files/volumes/volumes.h"

namespace {

constexpr const char kUnit[] = "SimpleSql";
// sqlite3_close attempts while SQLite answers busy, and the pause after each.
constexpr int kCloseAttempts = 600;
// With kCloseAttempts this bounds a refused close at 600 * 100 ms = 60 seconds, all of it spent
// holding lock_.
constexpr uint32_t kClosePauseMs = 100;

using SqlInternal::StatementScope;

// Query and QueryKept ask this before they prepare anything, because an enum can hold a value cast
// from any integer. A type refused here would make ReadColumn return null inside a row.
bool IsKnownColumnType(SqlColumnType type) {
  switch (type) {
    case SqlColumnType::Double:
    case SqlColumnType::Integer:
    case SqlColumnType::Text:
    case SqlColumnType::Date:
      return true;
  }
  return false;
}

// SQLite converts the stored value to the type asked for, whatever type the row holds. An integer
// beyond 32 bits keeps its low 32 bits: 4294967297 reads as 1. The null at the end is reached only
// for a type IsKnownColumnType refuses.
std::shared_ptr<SqlResult> ReadColumn(sqlite3_stmt* statement, int column, SqlColumnType type) {
  switch (type) {
    case SqlColumnType::Double:
      return std::make_shared<SqlResultDouble>(sqlite3_column_double(statement, column));
    case SqlColumnType::Integer:
      return std::make_shared<SqlResultInteger>(sqlite3_column_int(statement, column));
    case SqlColumnType::Text: {
      // The text pointer first, then its length (the order SQLite asks for).
      const unsigned char* text = sqlite3_column_text(statement, column);
      const int bytes = sqlite3_column_bytes(statement, column);
      std::string value;
      // SQL NULL gives a null pointer and leaves the value empty, so NULL and '' look the same to
      // the caller. Assigning by length keeps zero bytes inside the value.
      if (text != nullptr && bytes > 0) {
        value.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
      }
      return std::make_shared<SqlResultText>(std::move(value));
    }
    // The low 32 bits are taken as unsigned, so a stored -1 becomes 4294967295.
    case SqlColumnType::Date:
      return std::make_shared<SqlResultDate>(
          static_cast<uint32_t>(sqlite3_column_int(statement, column)));
  }
  return nullptr;
}

}  // namespace

SimpleSql::SimpleSql(const SimpleSqlConfig& config) : config_(config) {}

SimpleSql::~SimpleSql() {
  (void)Close();
  // The database key is not left behind in freed memory.
  if (!config_.key.empty()) OPENSSL_cleanse(config_.key.data(), config_.key.size());
  // The test is for File exactly, so a database of an unlisted kind stays on disk. It does not ask
  // whether Open was called or succeeded: a file already at the path goes as well.
  if (config_.access == SqlAccessMode::ReadWrite && !config_.keepFiles &&
      config_.kind == SqlStorageKind::File) {
    uint32_t error = 0;
    if (!RemoveDatabaseFiles(&error)) {
      TK_UNIT_LOG(kUnit, kLogError, "Failed to delete storage file %ws", config_.path.c_str());
    }
  }
}

// Holds the lock over both attempts, so no other thread sees the connection between a failed first
// attempt and the one that follows the encryption.
NimboStatus SimpleSql::Open() {
  Mutex::LockGuard hold(lock_);
  // Replacing db_ here would lose the only pointer to the open handle, and its kept statements
  // would belong to the wrong connection.
  if (db_ != nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidState);

  int flags = 0;
  switch (config_.access) {
    case SqlAccessMode::ReadOnly:
      flags = SQLITE_OPEN_READONLY;
      break;
    case SqlAccessMode::ReadWrite:
      flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    default:
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }

  const bool in_memory = config_.kind == SqlStorageKind::Memory;
  // An in-memory database skips the path conversion altogether, so its path may be empty.
  std::string target = ":memory:";
  if (!in_memory) {
    std::string utf8;
    TK_UNIT_RETURN_IF_ERROR(kUnit, StringLib::WideToUtf8(config_.path, utf8));
    // SQLite opens the Linux file behind the drive path.
    if (!winemu::DosPathToLinux(config_.path, &target)) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }

  // Read once, so that both attempts below use the same key call and the same busy timeout.
  const SqlSettings settings = GetSqlSettings();
  NimboStatus status = OpenConnectionLocked(target, flags, settings);
  // The failed attempt has already closed its own connection, so the file can be rewritten here. A
  // read-only database is left out, since encrypting it would change the file.
  if (status == kStatusDecryptionFailed && config_.kind == SqlStorageKind::File &&
      config_.access == SqlAccessMode::ReadWrite && SqlCodec::IsPlainDatabase(target)) {
    // An earlier start wrote the database in the clear; its rows are kept,
    // encrypted, rather than thrown away.
    TK_UNIT_LOG(kUnit, kLogInfo, "Encrypting database %ws, written unencrypted before",
                config_.path.c_str());
    status = SqlCodec::EncryptPlainDatabase(target, config_.key);
    if (status == kStatusSuccess) status = OpenConnectionLocked(target, flags, settings);
  }
  if (status == kStatusDecryptionFailed) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Database %ws cannot be read with its key (another key, or not a database); "
                "the file is left as it is",
                config_.path.c_str());
  } else if (status == kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted) {
    TK_UNIT_LOG(kUnit, kLogError, "Database %ws is damaged: it fails its integrity check",
                config_.path.c_str());
  }
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  return kStatusSuccess;
}

// The order matters: the file has to exist before access is granted on it, and the key has to be
// set before anything reads the database. Called with lock_ held and db_ null.
NimboStatus SimpleSql::OpenConnectionLocked(const std::string& target, int flags,
                                            const SqlSettings& settings) {
  sqlite3* db = nullptr;
  const int result = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
  if (result != SQLITE_OK || !SqlInternal::CheckConnection(db)) {
    // SQLite usually hands out a handle even when the open fails, and that handle has to be closed
    // too.
    if (db != nullptr) sqlite3_close(db);
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  // Set before the remaining steps, so that CloseLocked can undo the open when one of them fails.
  db_ = db;

  NimboStatus status = kStatusSuccess;
  if (config_.kind != SqlStorageKind::Memory) {
    status = PlatformFile::GrantSystemFullAccess(config_.path, false);
  }
  if (status == kStatusSuccess) {
    // The key call takes its length as an int; a longer key would be cut or turn negative in the
    // cast.
    if (config_.key.size() > static_cast<size_t>(INT_MAX)) {
      status = kStatusInvalidParameter;
    } else {
      // A hook from the settings takes the place of the built-in codec. Either one is called for
      // an empty key too, with length 0.
      const SqlCodecKeyHook key_call =
          settings.codecKey != nullptr ? settings.codecKey : &SqlCodec::KeyDatabase;
      status = key_call(db_, "main", config_.key.data(), static_cast<int>(config_.key.size()));
    }
  }
  if (status == kStatusSuccess && !SqlInternal::CheckConnection(db_)) {
    status = kStatusExternalFailure;
  }
  if (status != kStatusSuccess) {
    (void)CloseLocked();
    return status;
  }
  // SQLite takes an int and stops waiting altogether for zero or less. Without the clamp
  // 3000000000 would turn negative; with it the timeout becomes 2147483647 ms.
  const uint32_t timeout = settings.busyTimeoutMs;
  sqlite3_busy_timeout(
      db_, timeout > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeout));
  return kStatusSuccess;
}

NimboStatus SimpleSql::Close() {
  Mutex::LockGuard hold(lock_);
  return CloseLocked();
}

// Clearing the map matters as much as finalising: after a reopen QueryKept would otherwise find a
// dead statement under the same text.
void SimpleSql::FinalizeKeptLocked() {
  for (auto& entry : kept_) sqlite3_finalize(entry.second);
  kept_.clear();
}

NimboStatus SimpleSql::CloseLocked() {
  // A kept statement would hold the connection open.
  FinalizeKeptLocked();
  if (db_ == nullptr) return kStatusSuccess;
  int result = SQLITE_OK;
  int attempts = 0;
  // The pause follows each attempt, the successful one included, so closing an open connection
  // takes at least 100 ms. Any result other than busy ends the loop at once.
  do {
    result = sqlite3_close(db_);
    ++attempts;
    SqlInternal::Sleep(kClosePauseMs);
  } while (result == SQLITE_BUSY && attempts < kCloseAttempts);
  sqlite3* refused = db_;
  db_ = nullptr;
  if (result != SQLITE_OK) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Failed to close SQLite Storage: %s",
                SqlInternal::ResultText(result));
    // The object lets go of the handle all the same; SQLite frees it once
    // the statements that kept it open are finalised.
    sqlite3_close_v2(refused);
    return TK_UNIT_FAIL(kUnit, SqlInternal::StatusFromResult(result, SqlInternal::SqlCall::kClose));
  }
  return kStatusSuccess;
}

bool SimpleSql::RemoveDatabaseFiles(uint32_t* error) const {
  // The database itself goes last, so a companion that cannot be removed leaves it in place.
  const WString paths[] = {config_.path + u"-wal", config_.path + u"-shm", config_.path};
  for (const WString& path : paths) {
    bool removed = false;
    winemu::DWORD code = 0;
    // Whether a file was there is not looked at, which is how a missing one passes as success.
    if (!winemu::wide_fs::Remove(path, &removed, &code)) {
      *error = code;
      return false;
    }
  }
  return true;
}

NimboStatus SimpleSql::DeleteFiles() {
  if (config_.kind != SqlStorageKind::File) return kStatusSuccess;
  uint32_t error = 0;
  if (!RemoveDatabaseFiles(&error)) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusExternalFailure, error);
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  return kStatusSuccess;
}

NimboStatus SimpleSql::Execute(const char* sql, const std::vector<SqlBinding>* bindings) {
  Mutex::LockGuard hold(lock_);
  if (sql == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  StatementScope statement;
  // A closed connection is not checked for here: db_ is passed on even when null, and the status
  // comes from the prepare.
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::PrepareWithRetry(db_, sql, statement.out()));
  if (bindings != nullptr) {
    for (const SqlBinding& binding : *bindings) {
      // SQLite binds NULL for a null pointer whatever the length, so null data with length 4 would
      // store NULL unnoticed. Null with length 0 is accepted and binds NULL.
      if (binding.length < 0 || (binding.data == nullptr && binding.length > 0)) {
        return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
      }
      // SQLITE_STATIC makes SQLite keep the caller's pointer instead of a copy, which holds
      // because the statement does not outlive this call.
      const int result = sqlite3_bind_blob(statement.get(), binding.index, binding.data,
                                           binding.length, SQLITE_STATIC);
      if (result != SQLITE_OK) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::StepWithRetry(statement.get(), SQLITE_DONE));
  return kStatusSuccess;
}

NimboStatus SimpleSql::ExecuteFormatV(const char* format, const std::vector<SqlBinding>* bindings,
                                      va_list args) {
  if (format == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  // The text is made before Execute looks at the connection, so this can run on an object that was
  // never opened.
  if (sqlite3_initialize() != SQLITE_OK) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  StatementScope text_owner;
  char* text = sqlite3_vmprintf(format, args);
  if (text == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  text_owner.set_text(text);
  // Execute takes the text as finished SQL: a percent sign that came in with a value is not
  // formatted a second time.
  const NimboStatus status = Execute(text, bindings);
  if (status != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, status);
  return status;
}

NimboStatus SimpleSql::ExecuteFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const NimboStatus status = ExecuteFormatV(format, nullptr, args);
  va_end(args);
  return status;
}

NimboStatus SimpleSql::ExecuteFormatBound(const char* format,
                                          const std::vector<SqlBinding>* bindings, ...) {
  va_list args;
  va_start(args, bindings);
  const NimboStatus status = ExecuteFormatV(format, bindings, args);
  va_end(args);
  return status;
}

NimboStatus SimpleSql::Query(const std::vector<SqlColumnType>& column_types,
                             std::vector<SqlRow>* rows, const char* format, va_list args) {
  Mutex::LockGuard hold(lock_);
  if (format == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (rows == nullptr || db_ == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  for (SqlColumnType type : column_types) {
    if (!IsKnownColumnType(type)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  StatementScope statement;
  char* text = sqlite3_vmprintf(format, args);
  if (text == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  statement.set_text(text);

  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::PrepareWithRetry(db_, text, statement.out()));
  // Checked before the first step, so a statement with the wrong column count is not run at all.
  const int columns = sqlite3_column_count(statement.get());
  if (columns < 0 || static_cast<size_t>(columns) != column_types.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }

  return ReadRows(statement.get(), column_types, rows);
}

NimboStatus SimpleSql::QueryKept(const char* sql, const std::vector<SqlColumnType>& column_types,
                                 const std::vector<std::string>& texts, std::vector<SqlRow>* rows) {
  Mutex::LockGuard hold(lock_);
  if (sql == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (rows == nullptr || db_ == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  for (SqlColumnType type : column_types) {
    if (!IsKnownColumnType(type)) return TK_UNIT_FAIL(kUnit, kStatusUnexpectedFailure);
  }
  // Looked up by the characters of the text, not by its address. Each different text stays
  // prepared until Close, so values belong in `texts` and not in the SQL.
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    StatementScope prepared;
    TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::PrepareWithRetry(db_, sql, prepared.out()));
    const int columns = sqlite3_column_count(prepared.get());
    if (columns < 0 || static_cast<size_t>(columns) != column_types.size()) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
    }
    // Ownership passes from the scope to kept_, and FinalizeKeptLocked ends it.
    found = kept_.emplace(sql, prepared.release()).first;
  } else if (static_cast<size_t>(sqlite3_column_count(found->second)) != column_types.size()) {
    // The statement was checked against the types of its first run; a later caller may pass the
    // same text with another list.
    return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  }
  sqlite3_stmt* const statement = found->second;
  // Reset on every path out, so that the statement holds no read
  // transaction (nor the caller's texts) between runs.
  struct ResetAfter {
    sqlite3_stmt* statement;
    // The result of the reset is dropped, as it only repeats the error of the last step, which
    // ReadRows has already reported.
    ~ResetAfter() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset_after{statement};
  // A parameter left without a text would count as NULL and quietly match nothing, so the numbers
  // have to agree.
  if (static_cast<size_t>(sqlite3_bind_parameter_count(statement)) != texts.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].size() > static_cast<size_t>(INT_MAX) ||
        sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].data(),
                          static_cast<int>(texts[i].size()), SQLITE_STATIC) != SQLITE_OK) {
      return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
    }
  }
  return ReadRows(statement, column_types, rows);
}

// Steps directly, without the retry loop of Execute, so SQLite's busy timeout is the only wait.
// Rows gather in a local vector and are moved out at the end, which leaves the caller's rows alone
// on failure.
NimboStatus SimpleSql::ReadRows(sqlite3_stmt* statement,
                                const std::vector<SqlColumnType>& column_types,
                                std::vector<SqlRow>* rows) {
  std::vector<SqlRow> read;
  int result = sqlite3_step(statement);
  while (result == SQLITE_ROW) {
    SqlRow row;
    row.reserve(column_types.size());
    for (size_t column = 0; column < column_types.size(); ++column) {
      row.push_back(ReadColumn(statement, static_cast<int>(column), column_types[column]));
    }
    read.push_back(std::move(row));
    result = sqlite3_step(statement);
  }
  if (result != SQLITE_DONE) {
    // Busy or failing part-way: the rows read so far are not the result.
    TK_UNIT_LOG(kUnit, kLogInfo, "sqlite3_step failed: rc=%d, msg=%s", result,
                SqlInternal::ResultText(result));
    return TK_UNIT_FAIL(kUnit,
                        SqlInternal::StatusFromResult(result, SqlInternal::SqlCall::kQueryStep));
  }
  *rows = std::move(read);
  return kStatusSuccess;
}

NimboStatus SimpleSql::QueryFormat(const std::vector<SqlColumnType>& column_types,
                                   std::vector<SqlRow>* rows, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const NimboStatus status = Query(column_types, rows, format, args);
  va_end(args);
  if (status != kStatusSuccess) TK_UNIT_TRACE_SET(kUnit, status);
  return status;
}

NimboStatus SimpleSql::SumColumnBytes(const char* sql, uint64_t* total) {
  if (sql == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidInput);
  if (total == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Mutex::LockGuard hold(lock_);
  StatementScope statement;
  NimboStatus status = SqlInternal::PrepareWithRetry(db_, sql, statement.out());
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  // The first step stands apart because kStatusNotFound means "no rows" here and is a failure,
  // while the same status inside the loop marks the normal end. Four rows of 'abc' give 3 + 3 + 3
  // + 3 = 12.
  status = SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  uint64_t sum = 0;
  while (status == kStatusSuccess) {
    // Counts bytes, not characters; a NULL adds 0.
    sum += static_cast<uint64_t>(sqlite3_column_bytes(statement.get(), 0));
    status = SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW);
  }
  // Only the end of the rows completes the sum; a busy or failing step would
  // make a partial total look like the whole.
  if (status != kStatusNotFound) return TK_UNIT_FAIL(kUnit, status);
  *total = sum;
  return kStatusSuccess;
}
