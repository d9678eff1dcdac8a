#include "foundation/internal/sql_internal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/logging/log_capture_test_util.h"
#include "foundation/crypto/crypto_lib.h"

namespace {

TEST(SqlInternalTest, BackoffFactorStaysBetweenOneTenthAndOneHalfMore) {
  struct Case {
    uint32_t ms;
    uint32_t random;
    uint32_t expected;
  };
  const Case cases[] = {
      {10, 0, 11},                // factor 1.100
      {10, 399, 14},              // factor 1.499, truncated
      {10, 400, 11},              // only random mod 400 counts
      {1000, 0xFFFFFFFFu, 1195},  // 4294967295 mod 400 = 95
      {0, 123, 0},
      {0xFFFFFFFFu, 399, 0xFFFFFFFFu},  // capped, not wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    EXPECT_EQ(SqlInternal::BackoffDelayFromRandom(c.ms, c.random), c.expected);
  }
}

TEST(SqlInternalTest, NextDelayUsesTheCryptoServiceOrKeepsTheDelay) {
  for (int i = 0; i < 50; ++i) {
    const uint32_t delay = SqlInternal::NextBackoffDelay(100);
    EXPECT_GE(delay, 110u);
    EXPECT_LE(delay, 149u);
  }
  CryptoLib*& instance = CryptoLib::Instance();
  CryptoLib* saved = instance;
  instance = nullptr;
  tktest::LogCapture log(kLogTrace);
  const uint32_t unchanged = SqlInternal::NextBackoffDelay(100);
  instance = saved;
  EXPECT_EQ(unchanged, 100u);
  EXPECT_EQ(log.Count(kLogTrace, "An expected good pointer was invalid"), 1u);
}

TEST(SqlInternalTest, ResultCodesMapToStatuses) {
  using SqlInternal::SqlCall;
  struct Case {
    int result;
    SqlCall call;
    NimboStatus expected;
  };
  const Case cases[] = {
      {SQLITE_OK, SqlCall::kPrepare, kStatusSuccess},
      {SQLITE_ERROR, SqlCall::kPrepare, kStatusSQLiteDatabaseCallReturnedSQLITEERROR},
      {SQLITE_ERROR, SqlCall::kStep, kStatusSQLiteDatabaseCallReturnedSQLITEERROR},
      {SQLITE_MISUSE, SqlCall::kStep, kStatusSQLiteDatabaseCallReturnedSQLITEMISUSE},
      {SQLITE_NOTADB, SqlCall::kPrepare, kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted},
      {SQLITE_NOTADB, SqlCall::kStep, kStatusExternalFailure},
      {SQLITE_BUSY, SqlCall::kStep, kStatusTransactionalRetryAttemptFailedForSQliteQuery},
      {SQLITE_BUSY, SqlCall::kQueryStep, kStatusSQLiteDatabaseIsBusy},
      {SQLITE_BUSY, SqlCall::kClose, kStatusSQLiteDatabaseIsBusy},
      {SQLITE_BUSY_SNAPSHOT, SqlCall::kQueryStep, kStatusSQLiteDatabaseIsBusy},
      {SQLITE_LOCKED, SqlCall::kPrepare, kStatusExternalFailure},
      {SQLITE_CORRUPT, SqlCall::kStep, kStatusExternalFailure},
      {SQLITE_TOOBIG, SqlCall::kStep, kStatusTooBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(SqlInternal::StatusFromResult(c.result, c.call), c.expected);
  }
}

TEST(SqlInternalTest, StepMustGiveTheExpectedResult) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_TRUE(SqlInternal::CheckConnection(db));
  struct Case {
    const char* sql;
    int expected;
    NimboStatus status;
    size_t failed_lines;
  };
  const Case cases[] = {
      {"SELECT 1", SQLITE_ROW, kStatusSuccess, 0},
      {"SELECT 1", SQLITE_DONE, kStatusExternalFailure, 1},  // "another row available"
      {"SELECT 1 WHERE 0", SQLITE_ROW, kStatusNotFound, 0},
      {"SELECT 1 WHERE 0", SQLITE_DONE, kStatusSuccess, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    tktest::LogCapture log(kLogInfo);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(SqlInternal::PrepareWithRetry(db, c.sql, &statement), kStatusSuccess);
    EXPECT_EQ(SqlInternal::StepWithRetry(statement, c.expected), c.status);
    EXPECT_EQ(log.Count(kLogInfo, "sqlite3_step failed"), c.failed_lines);
    if (c.failed_lines != 0) {
      EXPECT_EQ(log.Count(kLogInfo, "another row available"), 1u);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_stmt* statement = reinterpret_cast<sqlite3_stmt*>(1);
  EXPECT_EQ(SqlInternal::PrepareWithRetry(db, "SELEKT", &statement),
            kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
  EXPECT_EQ(statement, nullptr);
  EXPECT_FALSE(SqlInternal::CheckConnection(db));  // the failed prepare is the last result
  EXPECT_EQ(SqlInternal::PrepareWithRetry(nullptr, "SELECT 1", &statement),
            kStatusInvalidParameter);
  EXPECT_EQ(SqlInternal::StepWithRetry(nullptr, SQLITE_ROW), kStatusInvalidParameter);
  EXPECT_FALSE(SqlInternal::CheckConnection(nullptr));
  sqlite3_close(db);
}

}  // namespace
