#include "foundation/internal/sql_internal.h"

#include <sqlite3.h>

#include <cstring>

#include "core/logging/unit_trace.h"
#include "foundation/crypto/crypto_lib.h"
#include "foundation/storage/sql_settings.h"
#include "winemu/base/clock.h"

namespace SqlInternal {

StatementScope::~StatementScope() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
  if (text_ != nullptr) sqlite3_free(text_);
}

namespace {

constexpr const char kUnit[] = "Internal";

}  // namespace

NimboStatus StatusFromResult(int result, SqlCall call) {
  switch (result & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kStatusSuccess;
    case SQLITE_ERROR:
      return kStatusSQLiteDatabaseCallReturnedSQLITEERROR;
    case SQLITE_MISUSE:
      return kStatusSQLiteDatabaseCallReturnedSQLITEMISUSE;
    case SQLITE_NOTADB:
      return call == SqlCall::kPrepare ? kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted
                                       : kStatusExternalFailure;
    case SQLITE_BUSY:
      if (call == SqlCall::kPrepare || call == SqlCall::kStep) {
        return kStatusTransactionalRetryAttemptFailedForSQliteQuery;
      }
      return kStatusSQLiteDatabaseIsBusy;
    case SQLITE_TOOBIG:
      return kStatusTooBig;
    default:
      return kStatusExternalFailure;
  }
}

const char* ResultText(int result) {
  if (result == SQLITE_ROW) return "another row available";
  if (result == SQLITE_DONE) return "no more rows available";
  return sqlite3_errstr(result);
}

uint32_t BackoffDelayFromRandom(uint32_t milliseconds, uint32_t random) {
  const double factor = 1.0 + (static_cast<double>(random % 400) + 100.0) / 1000.0;
  const double delay = factor * static_cast<double>(milliseconds);
  // 1.499 x 0xFFFFFFFF does not fit: a delay that long is capped.
  if (delay >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(delay);
}

uint32_t NextBackoffDelay(uint32_t milliseconds) {
  CryptoLib* crypto = CryptoLib::GetInstance();
  if (crypto == nullptr) {
    TK_UNIT_TRACE_SET(kUnit, kStatusAnExpectedGoodPointerWasInvalid);
    return milliseconds;
  }
  uint8_t bytes[4] = {};
  const NimboStatus status = crypto->RandomBytes(bytes, sizeof(bytes));
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_SET(kUnit, status);
    return milliseconds;
  }
  uint32_t random = 0;
  std::memcpy(&random, bytes, sizeof(random));
  return BackoffDelayFromRandom(milliseconds, random);
}

void Sleep(uint32_t milliseconds) {
  const SqlSleepHook hook = GetSqlSettings().sleep;
  if (hook != nullptr) {
    hook(milliseconds);
  } else {
    winemu::Sleep(milliseconds);
  }
}

NimboStatus PrepareWithRetry(sqlite3* db, const char* sql, sqlite3_stmt** statement) {
  if (statement != nullptr) *statement = nullptr;
  if (db == nullptr || sql == nullptr || statement == nullptr) {
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  uint32_t delay = kFirstDelayMs;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const int result = sqlite3_prepare_v2(db, sql, -1, statement, nullptr);
    if (result == SQLITE_OK) return kStatusSuccess;
    if (result != SQLITE_BUSY) {
      TK_UNIT_LOG(kUnit, kLogInfo, "sqlite3_prepare_v2 failed: rc=%d, msg=%s", result,
                  ResultText(result));
      return TK_UNIT_FAIL(kUnit, StatusFromResult(result, SqlCall::kPrepare));
    }
    delay = NextBackoffDelay(delay);
    TK_UNIT_LOG(kUnit, kLogInfo,
                "sqlite3_prepare_v2 database contention, trying again in %d milliseconds",
                static_cast<int>(delay));
    Sleep(delay);
  }
  return TK_UNIT_FAIL(kUnit, StatusFromResult(SQLITE_BUSY, SqlCall::kPrepare));
}

NimboStatus StepWithRetry(sqlite3_stmt* statement, int expected) {
  if (statement == nullptr) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  uint32_t delay = kFirstDelayMs;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const int result = sqlite3_step(statement);
    if (result == expected) {
      if (attempt > 1) TK_UNIT_LOG(kUnit, kLogInfo, "Step Successful on try %d", attempt);
      return kStatusSuccess;
    }
    const int primary = result & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_READONLY) {
      delay = NextBackoffDelay(delay);
      TK_UNIT_LOG(kUnit, kLogInfo,
                  "sqlite3_step database contention, trying again in %d milliseconds",
                  static_cast<int>(delay));
      Sleep(delay);
      continue;
    }
    if (result == SQLITE_DONE && expected == SQLITE_ROW) {
      return TK_UNIT_FAIL(kUnit, kStatusNotFound);
    }
    TK_UNIT_LOG(kUnit, kLogInfo, "sqlite3_step failed: rc=%d, msg=%s", result, ResultText(result));
    // SQLITE_ROW where none was expected is no success of the statement.
    const NimboStatus status =
        result == SQLITE_ROW ? kStatusExternalFailure : StatusFromResult(result, SqlCall::kStep);
    return TK_UNIT_FAIL(kUnit, status);
  }
  return TK_UNIT_FAIL(kUnit, StatusFromResult(SQLITE_BUSY, SqlCall::kStep));
}

bool CheckConnection(sqlite3* db) {
  if (db == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    return false;
  }
  const int code = sqlite3_errcode(db);
  if (code == SQLITE_OK) return true;
  TK_UNIT_LOG(kUnit, kLogInfo, "sqlite3 call failed: rc = %d, msg=%s", code, sqlite3_errmsg(db));
  return false;
}

}  // namespace SqlInternal
