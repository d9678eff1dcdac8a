#include "foundation/storage/sqlite_storage.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <map>

#include "core/logging/unit_trace.h"
#include "foundation/internal/sql_internal.h"

namespace {

constexpr const char kUnit[] = "SQLiteStorage";

// The statements of the store. "%Q" gives a quoted literal that ends in a
// quote, so "%QAND" reads as the literal followed by AND.
constexpr const char kStoreStatement[] =
    "INSERT OR REPLACE INTO STORAGE (PLUGIN, KEY, DATA_TYPE, DATA)VALUES (%Q, %Q, %d, ?)";
constexpr const char kLoadStatement[] =
    "SELECT DATA FROM STORAGE WHERE PLUGIN = %QAND KEY = %QAND DATA_TYPE = %d";
constexpr const char kDeleteStatement[] = "DELETE FROM STORAGE WHERE PLUGIN = %QAND KEY = %Q";
constexpr const char kSizeStatement[] = "SELECT DATA FROM STORAGE WHERE PLUGIN = %Q AND KEY = %Q ";
constexpr const char kTypeStatement[] =
    "SELECT DATA_TYPE FROM STORAGE WHERE PLUGIN = %Q AND KEY = %Q";
constexpr const char kListStatement[] = "SELECT PLUGIN, KEY, DATA_TYPE FROM STORAGE ";
constexpr const char kTotalStatement[] = "SELECT DATA FROM STORAGE";
constexpr const char kCreateStatement[] =
    "CREATE TABLE IF NOT EXISTS STORAGE (PLUGIN TEXT NOT NULL, KEY TEXT NOT NULL, "
    "DATA_TYPE INTEGER NOT NULL, DATA BLOB, UNIQUE (PLUGIN, KEY))";

const std::map<SqlJournalMode, const char*>& JournalModeNames() {
  static const std::map<SqlJournalMode, const char*> names = {
      {SqlJournalMode::Delete, "delete"},
      {SqlJournalMode::Truncate, "truncate"},
      {SqlJournalMode::Wal, "wal"},
  };
  return names;
}

// An empty name, or one with a NUL byte that "%Q" would cut short (two
// different keys would then address one entry), is no valid name.
bool IsValidName(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos;
}

// Owns a statement and the printf text it was made from.
class StatementScope {
 public:
  explicit StatementScope(char* text) : text_(text) {}
  ~StatementScope() {
    if (statement_ != nullptr) sqlite3_finalize(statement_);
    if (text_ != nullptr) sqlite3_free(text_);
  }
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

  const char* text() const { return text_; }
  sqlite3_stmt** out() { return &statement_; }
  sqlite3_stmt* get() const { return statement_; }

 private:
  char* text_;
  sqlite3_stmt* statement_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

}  // namespace

SQLiteStorage::SQLiteStorage(const SimpleSqlConfig& config) : sql_(config) {}

NimboStatus SQLiteStorage::EntrySize(const std::string& plugin, const std::string& key,
                                     uint64_t* size) {
  if (!IsValidName(key) || plugin.find('\0') != std::string::npos || size == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  StatementScope statement(sqlite3_mprintf(kSizeStatement, plugin.c_str(), key.c_str()));
  if (statement.text() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, sql_.SumColumnBytes(statement.text(), size));
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::Store(const std::string& plugin, const std::string& key,
                                 int32_t data_type, const void* data, size_t length) {
  if (data == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  // Checked before the copy: SQLite binds at most INT_MAX bytes.
  if (length > static_cast<size_t>(INT_MAX)) return TK_UNIT_FAIL(kUnit, kStatusTooBig);
  return Store(plugin, key, data_type, std::string(static_cast<const char*>(data), length));
}

NimboStatus SQLiteStorage::Store(const std::string& plugin, const std::string& key,
                                 int32_t data_type, const std::string& data) {
  if (!IsValidName(plugin) || !IsValidName(key)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  if (data.size() > static_cast<size_t>(INT_MAX)) return TK_UNIT_FAIL(kUnit, kStatusTooBig);

  uint64_t existing = 0;
  NimboStatus status = EntrySize(plugin, key, &existing);
  if (status == kStatusNotFound) {
    existing = 0;
  } else if (status != kStatusSuccess) {
    // Without the entry's size the running total would go wrong.
    return TK_UNIT_FAIL(kUnit, status);
  }
  // The total never goes below 0, also for an entry stored before this
  // object counted.
  const uint64_t others = used_bytes_ > existing ? used_bytes_ - existing : 0;
  const uint64_t projected = others + data.size();
  if (projected > sql_.config().maxSize) {
    TK_UNIT_LOG(kUnit, kLogInfo, "Could not store data for [%s %s], not enough room",
                plugin.c_str(), key.c_str());
    return TK_UNIT_FAIL(kUnit, kStatusTooBig);
  }

  StatementScope statement(
      sqlite3_mprintf(kStoreStatement, plugin.c_str(), key.c_str(), static_cast<int>(data_type)));
  if (statement.text() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, SqlInternal::PrepareWithRetry(sql_.db(), statement.text(), statement.out()));
  const int bound = sqlite3_bind_blob(statement.get(), 1, data.data(),
                                      static_cast<int>(data.size()), SQLITE_STATIC);
  if (bound != SQLITE_OK) {
    return TK_UNIT_FAIL(kUnit, bound == SQLITE_TOOBIG ? kStatusTooBig : kStatusInvalidParameter);
  }
  if (!SqlInternal::CheckConnection(sql_.db())) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::StepWithRetry(statement.get(), SQLITE_DONE));
  used_bytes_ = projected;
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::Load(const std::string& plugin, const std::string& key,
                                int32_t data_type, void* buffer, size_t* length) {
  if (length == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  uint64_t size = 0;
  TK_UNIT_RETURN_IF_ERROR(kUnit, EntrySize(plugin, key, &size));
  if (*length < size) {
    *length = static_cast<size_t>(size);
    return TK_UNIT_FAIL(kUnit, kStatusTooBig);
  }
  if (buffer == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  std::string data;
  TK_UNIT_RETURN_IF_ERROR(kUnit, Load(plugin, key, data_type, &data));
  // Another connection may have replaced the entry since its size was read:
  // never copy beyond the caller's buffer.
  if (data.size() > *length) {
    *length = data.size();
    return TK_UNIT_FAIL(kUnit, kStatusTooBig);
  }
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  *length = data.size();
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::Load(const std::string& plugin, const std::string& key,
                                int32_t data_type, std::string* data) {
  if (data == nullptr || !IsValidName(plugin) || !IsValidName(key)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  StatementScope statement(
      sqlite3_mprintf(kLoadStatement, plugin.c_str(), key.c_str(), static_cast<int>(data_type)));
  if (statement.text() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  TK_UNIT_RETURN_IF_ERROR(
      kUnit, SqlInternal::PrepareWithRetry(sql_.db(), statement.text(), statement.out()));
  TK_UNIT_RETURN_IF_ERROR(kUnit, SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW));
  const void* blob = sqlite3_column_blob(statement.get(), 0);
  const int bytes = sqlite3_column_bytes(statement.get(), 0);
  if (blob != nullptr && bytes > 0) {
    data->assign(static_cast<const char*>(blob), static_cast<size_t>(bytes));
  } else {
    data->clear();
  }
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::Delete(const std::string& plugin, const std::string& key) {
  if (!IsValidName(plugin) || !IsValidName(key)) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  uint64_t size = 0;
  NimboStatus status = EntrySize(plugin, key, &size);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  StatementScope statement(sqlite3_mprintf(kDeleteStatement, plugin.c_str(), key.c_str()));
  if (statement.text() == nullptr) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  status = sql_.Execute(statement.text(), nullptr);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return TK_UNIT_FAIL(kUnit, status);
  }
  used_bytes_ = used_bytes_ > size ? used_bytes_ - size : 0;
  return kStatusSuccess;
}

bool SQLiteStorage::GetDataType(const std::string& plugin, const std::string& key, int32_t* type) {
  if (!IsValidName(plugin) || !IsValidName(key)) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusDatabaseIsInvalid);
    return false;
  }
  StatementScope statement(sqlite3_mprintf(kTypeStatement, plugin.c_str(), key.c_str()));
  if (statement.text() == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusExternalFailure);
    return false;
  }
  NimboStatus status = SqlInternal::PrepareWithRetry(sql_.db(), statement.text(), statement.out());
  if (status == kStatusSuccess) status = SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return false;
  }
  if (type != nullptr) *type = sqlite3_column_int(statement.get(), 0);
  return true;
}

NimboStatus SQLiteStorage::List(std::vector<StorageEntry>* entries) {
  if (entries == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) return TK_UNIT_FAIL(kUnit, kStatusDatabaseIsInvalid);
  entries->clear();
  StatementScope statement(nullptr);
  NimboStatus status = SqlInternal::PrepareWithRetry(sql_.db(), kListStatement, statement.out());
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  while ((status = SqlInternal::StepWithRetry(statement.get(), SQLITE_ROW)) == kStatusSuccess) {
    entries->push_back(StorageEntry{ColumnText(statement.get(), 0), ColumnText(statement.get(), 1),
                                    sqlite3_column_int(statement.get(), 2)});
  }
  if (status != kStatusNotFound) {
    entries->clear();
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::GetDataSize(const std::string& plugin, const std::string& key,
                                       uint64_t* size) {
  return EntrySize(plugin, key, size);
}

uint64_t SQLiteStorage::GetUsedSize() {
  Mutex::LockGuard hold(sql_.lock());
  if (!sql_.IsOpen()) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusDatabaseIsInvalid);
    return 0;
  }
  if (used_bytes_ != 0) return used_bytes_;
  uint64_t total = 0;
  const NimboStatus status = sql_.SumColumnBytes(kTotalStatement, &total);
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    return 0;
  }
  return total;
}

uint64_t SQLiteStorage::GetMaxSize() { return sql_.config().maxSize; }

NimboStatus SQLiteStorage::CreateTable() {
  TK_UNIT_RETURN_IF_ERROR(kUnit, sql_.Execute(kCreateStatement, nullptr));
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::QuerySingleRow(const std::vector<SqlColumnType>& types,
                                          const char* pragma, SqlRow* row) {
  std::vector<SqlRow> rows;
  TK_UNIT_RETURN_IF_ERROR(kUnit, sql_.QueryFormat(types, &rows, pragma));
  if (rows.size() != 1 || rows[0].size() != types.size()) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  *row = std::move(rows[0]);
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::SetJournalModeWal() {
  Mutex::LockGuard hold(sql_.lock());
  const char* name = JournalModeNames().at(SqlJournalMode::Wal);
  std::vector<SqlRow> rows;
  NimboStatus status =
      sql_.QueryFormat({SqlColumnType::Text}, &rows, "PRAGMA journal_mode=%s", name);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (rows.size() != 1) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  std::string mode;
  if (rows[0][0]->GetString(&mode) != kStatusSuccess) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  if (mode.size() != std::strlen(name) || std::memcmp(mode.data(), name, mode.size()) != 0) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  journal_mode_ = static_cast<int32_t>(SqlJournalMode::Wal);
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::CheckIntegrity() {
  SqlRow row;
  NimboStatus status = QuerySingleRow({SqlColumnType::Text}, "pragma integrity_check", &row);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  std::string answer;
  if (row[0]->GetString(&answer) != kStatusSuccess || answer != "ok") {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::Flush() {
  const std::vector<SqlColumnType> types = {SqlColumnType::Integer, SqlColumnType::Integer,
                                            SqlColumnType::Integer};
  Mutex::LockGuard hold(sql_.lock());
  SqlRow row;
  NimboStatus status = QuerySingleRow(types, "pragma wal_checkpoint(TRUNCATE)", &row);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  int32_t busy = 0;
  if (row[0]->GetS32(&busy) != kStatusSuccess) return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  if (busy == 0) return kStatusSuccess;

  TK_UNIT_LOG(kUnit, kLogDebug, "Could not perform full flush.  Falling back to passive flush.");
  row.clear();
  status = QuerySingleRow(types, "pragma wal_checkpoint(PASSIVE)", &row);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  if (row[0]->GetS32(&busy) != kStatusSuccess || busy != 0) {
    return TK_UNIT_FAIL(kUnit, kStatusExternalFailure);
  }
  return kStatusSuccess;
}

NimboStatus SQLiteStorage::SetSynchronous(unsigned level) {
  Mutex::LockGuard hold(sql_.lock());
  const NimboStatus status = sql_.ExecuteFormat("PRAGMA synchronous=%u", level);
  if (status != kStatusSuccess) return TK_UNIT_FAIL(kUnit, status);
  synchronous_ = static_cast<int32_t>(level);
  return kStatusSuccess;
}
