// SqlInternal: the retry and error functions under the SQLite layer. They
// prepare and step statements with a randomised, growing back-off while
// the database is locked by another connection, check a connection's last
// result, and translate SQLite result codes into statuses (the only place
// that does). SimpleSql and SQLiteStorage use them, and so do classes
// derived from SQLiteStorage for statements of their own (those run on the
// handle SimpleSql::db() gives, holding SimpleSql::lock()).
// Log lines and traces are written under the unit name "Internal".
// Thread-safety: no state of their own; a statement or connection handle is
// used by one thread at a time (its SimpleSql's lock sees to that).
#pragma once

#include <cstdint>

#include "core/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace SqlInternal {

// Finalises a statement and frees a printf text on every path.
class StatementScope {
 public:
  StatementScope() = default;
  ~StatementScope();
  StatementScope(const StatementScope&) = delete;
  StatementScope& operator=(const StatementScope&) = delete;

  sqlite3_stmt** out() { return &statement_; }
  sqlite3_stmt* get() const { return statement_; }
  // Hands the statement over to the caller, who finalises it.
  sqlite3_stmt* release() {
    sqlite3_stmt* statement = statement_;
    statement_ = nullptr;
    return statement;
  }
  void set_text(char* text) { text_ = text; }

 private:
  sqlite3_stmt* statement_ = nullptr;
  char* text_ = nullptr;
};

// Attempts of a retry loop before it gives up with
// kStatusTransactionalRetryAttemptFailedForSQliteQuery.
inline constexpr int kMaxAttempts = 20;
// The delay the retry loops start from; the first wait is 11 to 14 ms.
inline constexpr uint32_t kFirstDelayMs = 10;

// The call whose result is translated: the mapping differs a little.
enum class SqlCall {
  kPrepare,    // sqlite3_prepare_v2 (SQLITE_NOTADB has a status of its own)
  kStep,       // sqlite3_step inside the retry loop (busy means the retries ran out)
  kQueryStep,  // a single sqlite3_step of SimpleSql::Query (busy: no retry was made)
  kClose,      // sqlite3_close
};

// The status of a SQLite result code that is not a success: 1 SQLITE_ERROR
// kStatusSQLiteDatabaseCallReturnedSQLITEERROR, 21 SQLITE_MISUSE
// kStatusSQLiteDatabaseCallReturnedSQLITEMISUSE, 26 SQLITE_NOTADB
// kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted for a prepare, SQLITE_BUSY
// kStatusTransactionalRetryAttemptFailedForSQliteQuery after the retries and
// kStatusSQLiteDatabaseIsBusy for a query step or a close, SQLITE_TOOBIG kStatusTooBig; anything
// else kStatusExternalFailure. Extended codes map as their primary code. 0, 100 and 101 give 0.
NimboStatus StatusFromResult(int result, SqlCall call);

// SQLite's text for a result code (sqlite3_errstr), with the texts of
// SQLITE_ROW and SQLITE_DONE that the process's SQLite (an older one, SQLCipher's)
// does not have yet: "another row available" and "no more rows available".
const char* ResultText(int result);

// factor x milliseconds, truncated, where factor = 1 + ((random mod 400) +
// 100) / 1000, so between 1.100 and 1.499.
uint32_t BackoffDelayFromRandom(uint32_t milliseconds, uint32_t random);
// The next wait after `milliseconds`: BackoffDelayFromRandom with four fresh
// bytes of the crypto service. When the service is missing (kStatusAnExpectedGoodPointerWasInvalid)
// or its random call fails, the status is traced and `milliseconds` is returned.
uint32_t NextBackoffDelay(uint32_t milliseconds);

// sqlite3_prepare_v2 of the whole text into *statement (null on failure).
// SQLITE_BUSY is retried up to kMaxAttempts times with a back-off wait after
// each busy attempt (the last one included), then
// kStatusTransactionalRetryAttemptFailedForSQliteQuery. Other failures are logged at level 6 with
// SQLite's text and mapped by StatusFromResult; kStatusInvalidParameter for a null handle, text or
// statement pointer. The caller finalises the statement.
[[nodiscard]] NimboStatus PrepareWithRetry(sqlite3* db, const char* sql, sqlite3_stmt** statement);

// One sqlite3_step that must give `expected` (100 SQLITE_ROW or 101
// SQLITE_DONE). SQLITE_BUSY and SQLITE_READONLY are retried as in
// PrepareWithRetry (the statement is not reset between attempts); success
// after a retry is logged at level 6 with the attempt number. SQLITE_DONE
// while a row was expected gives kStatusNotFound without a log line; other results are
// logged at level 6 and mapped by StatusFromResult (so a row where none was
// expected is kStatusExternalFailure). kStatusInvalidParameter for a null statement.
[[nodiscard]] NimboStatus StepWithRetry(sqlite3_stmt* statement, int expected);

// True when the connection's last result code is SQLITE_OK; otherwise false
// with the code and message logged at level 6. A null handle gives false
// (traced kStatusInvalidParameter). `db` must be an open connection or null.
bool CheckConnection(sqlite3* db);

// Sleeps through the layer's sleep (SqlSettings::sleep, else winemu::Sleep).
void Sleep(uint32_t milliseconds);

}  // namespace SqlInternal
