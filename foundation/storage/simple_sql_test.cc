/*
 * Tests SimpleSql against real SQLite files in the fixture's directory, from opening and closing
 * to quoting, typed reads, lock contention and the key hook. Most tests make table T, run
 * statements and compare both the status and what is left in the caller's variables, which start
 * with marker values so that an unwanted write shows. Pauses are read from the list Waits()
 * returns, which tests clear just before the call they measure. The busy tests add a second
 * connection that keeps the database locked until it commits or is destroyed.
 */
#include "foundation/storage/simple_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/internal/sql_internal.h"
#include "foundation/storage/sql_test_util.h"

namespace {

using tktest::OtherConnection;
using tktest::Waits;

class SimpleSqlTest : public tktest::SqlFixture {
 protected:
  // Looks at the disk directly, so the answer does not depend on the class under test.
  bool Exists(const std::string& name) const { return std::filesystem::exists(LinuxPath(name)); }
  // Opens a database with table T (ID INTEGER, NAME TEXT, DATA BLOB).
  void MakeTable(SimpleSql& sql) {
    // A failing ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without its table.
    ASSERT_EQ(sql.Open(), kStatusSuccess);
    ASSERT_EQ(sql.Execute("CREATE TABLE T (ID INTEGER, NAME TEXT, DATA BLOB)", nullptr),
              kStatusSuccess);
  }
  // Ordered by ID, so the result can be compared by position with the values a test inserted. A
  // NULL name comes back as an empty string.
  std::vector<std::string> Names(SimpleSql& sql) {
    return tktest::TextColumn(sql, "SELECT NAME FROM T ORDER BY ID");
  }
};

TEST_F(SimpleSqlTest, OpenOutcomes) {
  struct Case {
    const char* name;
    SqlStorageKind kind;
    SqlAccessMode access;
    const char16_t* path;
    NimboStatus expected;
  };
  // The read-only case fails because only read-write mode may create a file, and the missing
  // directory because SQLite creates files but no directories. The memory case has an empty path,
  // which shows that the path is not needed there.
  const Case cases[] = {
      {"read-write file", SqlStorageKind::File, SqlAccessMode::ReadWrite, u"C:\\a.db",
       kStatusSuccess},
      {"memory", SqlStorageKind::Memory, SqlAccessMode::ReadWrite, u"", kStatusSuccess},
      {"read-only missing file", SqlStorageKind::File, SqlAccessMode::ReadOnly, u"C:\\none.db",
       kStatusExternalFailure},
      {"bad access mode", SqlStorageKind::File, static_cast<SqlAccessMode>(7), u"C:\\b.db",
       kStatusInvalidParameter},
      {"missing directory", SqlStorageKind::File, SqlAccessMode::ReadWrite, u"C:\\no\\c.db",
       kStatusExternalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleSqlConfig config = FileConfig(u"x.db");
    config.kind = c.kind;
    config.access = c.access;
    config.path = c.path;
    SimpleSql sql(config);
    EXPECT_EQ(sql.Open(), c.expected);
    EXPECT_EQ(sql.IsOpen(), c.expected == kStatusSuccess);
  }
  // The destructor deletes only ReadWrite databases, so with access mode 7 a file created by
  // mistake would still be here.
  EXPECT_FALSE(Exists("b.db"));
}

TEST_F(SimpleSqlTest, SecondOpenIsRefusedAndCloseIsRepeatable) {
  SimpleSql sql(FileConfig(u"a.db"));
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  sqlite3* first = sql.db();
  EXPECT_EQ(sql.Open(), kStatusInvalidState);
  // The refused call must leave the first handle in place, not just report an error.
  EXPECT_EQ(sql.db(), first);
  Waits().clear();
  EXPECT_EQ(sql.Close(), kStatusSuccess);
  EXPECT_EQ(Waits(), std::vector<uint32_t>({100}));  // the pause after the close
  // The handle is already null, so this returns before the close loop.
  EXPECT_EQ(sql.Close(), kStatusSuccess);
  EXPECT_EQ(sql.db(), nullptr);
  // Reopened after a close, as the cache does after a failed integrity check.
  ASSERT_EQ(sql.DeleteFiles(), kStatusSuccess);
  // A closed object can be opened again, and read-write mode creates the deleted file anew.
  EXPECT_EQ(sql.Open(), kStatusSuccess);
}

TEST_F(SimpleSqlTest, DestructorRemovesOnlyScratchDatabases) {
  struct Case {
    const char* name;
    SqlStorageKind kind;
    SqlAccessMode access;
    bool keep;
    bool removed;
  };
  // Each row after the first changes one setting that the destructor tests. The in-memory case
  // still names d.db as its path, so it also shows that a file which merely shares the path
  // survives.
  const Case cases[] = {
      {"read-write scratch", SqlStorageKind::File, SqlAccessMode::ReadWrite, false, true},
      {"keep files", SqlStorageKind::File, SqlAccessMode::ReadWrite, true, false},
      {"read-only", SqlStorageKind::File, SqlAccessMode::ReadOnly, false, false},
      {"other kind", static_cast<SqlStorageKind>(9), SqlAccessMode::ReadWrite, false, false},
      {"in memory", SqlStorageKind::Memory, SqlAccessMode::ReadWrite, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The maker has to leave d.db behind, or the read-only case would find nothing to open.
      SimpleSql maker(FileConfig(u"d.db"));
      ASSERT_EQ(maker.Open(), kStatusSuccess);
      ASSERT_EQ(maker.Execute("CREATE TABLE T (A)", nullptr), kStatusSuccess);
    }
    // Companion files are put there by hand, so that all three names can be checked in every case
    // whatever SQLite itself would create.
    WriteLinuxFile("d.db-wal", "");
    WriteLinuxFile("d.db-shm", "");
    {
      SimpleSqlConfig config = FileConfig(u"d.db", c.keep);
      // The value 9 opens the path like a file but does not equal File, which is enough to spare
      // it from deletion.
      config.kind = c.kind;
      config.access = c.access;
      SimpleSql sql(config);
      ASSERT_EQ(sql.Open(), kStatusSuccess);
    }
    for (const char* name : {"d.db", "d.db-wal", "d.db-shm"}) {
      EXPECT_EQ(Exists(name), !c.removed) << name;
      // Clears what a case left behind, so the next one starts from an empty place.
      std::filesystem::remove(LinuxPath(name));
    }
  }
}

TEST_F(SimpleSqlTest, DeleteFilesRemovesTheThreeFilesAndIgnoresMissingOnes) {
  SimpleSql sql(FileConfig(u"e.db"));
  EXPECT_EQ(sql.DeleteFiles(), kStatusSuccess);  // nothing there yet
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  ASSERT_EQ(sql.Close(), kStatusSuccess);
  // Only the "-wal" companion is made, so one call meets both files that exist and one that does
  // not.
  WriteLinuxFile("e.db-wal", "w");
  EXPECT_EQ(sql.DeleteFiles(), kStatusSuccess);
  EXPECT_FALSE(Exists("e.db"));
  EXPECT_FALSE(Exists("e.db-wal"));

  // A path that cannot be removed (a directory with an entry) fails.
  std::filesystem::create_directories(LinuxPath("f.db-wal/inner"));
  SimpleSql blocked(FileConfig(u"f.db"));
  // The "-wal" path is the first to be removed, so the call fails there and does not reach f.db.
  EXPECT_EQ(blocked.DeleteFiles(), kStatusExternalFailure);

  SimpleSqlConfig memory = FileConfig(u"f.db");
  memory.kind = SqlStorageKind::Memory;
  // The blocked directory is still in place, so success here proves that nothing was tried for the
  // memory kind.
  EXPECT_EQ(SimpleSql(memory).DeleteFiles(), kStatusSuccess);
}

// Sends text that would break out of a literal or act as a format, and expects the same bytes
// back.
TEST_F(SimpleSqlTest, HostileValuesAreQuotedExactly) {
  SimpleSql sql(FileConfig(u"q.db"));
  MakeTable(sql);
  const std::vector<std::string> values = {
      "O'Brien",
      "'); DROP TABLE T; --",
      "%s%n%Q",
      "Gr\xC3\xBC\xC3\x9F"
      "e",
      "",
      "''''",
  };
  // The position serves as ID, so Names returns the rows in the order of `values`. "%s%n%Q" would
  // come back changed if the finished text were formatted again.
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T (ID, NAME) VALUES (%d, %Q)", static_cast<int>(i),
                                values[i].c_str()),
              kStatusSuccess);
  }
  EXPECT_EQ(Names(sql), values);
  // "%q" inside a literal written by the caller.
  std::vector<SqlRow> rows;
  // Unlike "%Q", "%q" adds no outer quotes and only doubles the inner ones: O'Brien becomes
  // O''Brien between the quotes written here.
  ASSERT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT ID FROM T WHERE NAME = '%q'",
                            "O'Brien"),
            kStatusSuccess);
  ASSERT_EQ(rows.size(), 1u);
  int32_t id = -1;
  EXPECT_EQ(rows[0][0]->GetS32(&id), kStatusSuccess);
  EXPECT_EQ(id, 0);
  // A NULL argument of "%Q" is SQL NULL, read back as empty text.
  ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T (ID, NAME) VALUES (99, %Q)",
                              static_cast<const char*>(nullptr)),
            kStatusSuccess);
  // ID 99 sorts after all the others, so back() is the row with the NULL name.
  EXPECT_EQ(Names(sql).back(), "");
}

TEST_F(SimpleSqlTest, BlobsBindAsGivenAndBadBindingsAreRefused) {
  SimpleSql sql(FileConfig(u"b.db"));
  MakeTable(sql);
  // The explicit length of 5 keeps both zero bytes; without it the string would end after "a".
  const std::string blob("a\0b\xFF\0", 5);
  std::vector<SqlBinding> bindings = {{1, blob.data(), static_cast<int32_t>(blob.size())}};
  // Two mechanisms fill one statement: printf puts 7 in place of "%d", and the binding with index
  // 1 fills the "?".
  ASSERT_EQ(sql.ExecuteFormatBound("INSERT INTO T (ID, DATA) VALUES (%d, ?)", &bindings, 7),
            kStatusSuccess);
  std::vector<SqlRow> rows;
  // No column type stands for blobs, so the bytes are read as Text, which takes SQLite's length
  // and does not stop at a zero byte.
  ASSERT_EQ(sql.QueryFormat({SqlColumnType::Text}, &rows, "SELECT DATA FROM T WHERE ID = 7"),
            kStatusSuccess);
  ASSERT_EQ(rows.size(), 1u);
  std::string read;
  EXPECT_EQ(rows[0][0]->GetString(&read), kStatusSuccess);
  EXPECT_EQ(read, blob);
  uint64_t total = 0;
  EXPECT_EQ(sql.SumColumnBytes("SELECT DATA FROM T", &total), kStatusSuccess);
  EXPECT_EQ(total, blob.size());

  struct Case {
    const char* name;
    SqlBinding binding;
  };
  // SQLite itself refuses index 5, as the statement has one parameter. The other two are stopped
  // by Execute before they reach SQLite.
  const Case bad[] = {
      {"index out of range", {5, blob.data(), 1}},
      {"negative length", {1, blob.data(), -1}},
      {"null bytes with a length", {1, nullptr, 4}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    std::vector<SqlBinding> one = {c.binding};
    EXPECT_EQ(sql.Execute("INSERT INTO T (ID, DATA) VALUES (8, ?)", &one), kStatusInvalidParameter);
  }
  // A refused binding returns before the step, so no row with ID 8 may exist, not even one with
  // NULL data.
  ASSERT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT ID FROM T WHERE ID = 8"),
            kStatusSuccess);
  EXPECT_TRUE(rows.empty());
}

TEST_F(SimpleSqlTest, TypedColumnsReadAsAsked) {
  SimpleSqlConfig config = FileConfig(u"t.db");
  config.kind = SqlStorageKind::Memory;
  SimpleSql sql(config);
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  std::vector<SqlRow> rows;
  // One row of constants covers each column type, and Text a second time for NULL. "%lld" is
  // needed because the second value does not fit in 32 bits.
  ASSERT_EQ(sql.QueryFormat({SqlColumnType::Double, SqlColumnType::Integer, SqlColumnType::Text,
                             SqlColumnType::Date, SqlColumnType::Text},
                            &rows, "SELECT 2.5, %lld, 'x', 0, NULL", 4294967297LL),
            kStatusSuccess);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].size(), 5u);
  double d = 0;
  EXPECT_EQ(rows[0][0]->GetDouble(&d), kStatusSuccess);
  EXPECT_EQ(d, 2.5);
  int32_t i = 0;
  EXPECT_EQ(rows[0][1]->GetS32(&i), kStatusSuccess);
  EXPECT_EQ(i, 1);  // 2^32 + 1 keeps its low 32 bits
  std::string date;
  EXPECT_EQ(rows[0][3]->GetString(&date), kStatusSuccess);
  EXPECT_EQ(date, "1970-01-01");
  // Starts as "unset" to show that reading a NULL writes an empty string rather than leaving the
  // variable alone.
  std::string null_text = "unset";
  EXPECT_EQ(rows[0][4]->GetString(&null_text), kStatusSuccess);
  EXPECT_EQ(null_text, "");
  EXPECT_EQ(rows[0][2]->type(), SqlColumnType::Text);
}

TEST_F(SimpleSqlTest, QueryFailuresLeaveRowsAsTheyWere) {
  SimpleSql sql(FileConfig(u"f.db"));
  MakeTable(sql);
  // Four rows, so that the part-way case has two that read well before the third one fails.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T (ID, NAME) VALUES (%d, 'n')", i), kStatusSuccess);
  }
  struct Case {
    const char* name;
    std::vector<SqlColumnType> types;
    const char* sql;
    NimboStatus expected;
  };
  // The first case asks for two types where the statement has three columns. In the part-way case
  // abs() gets the smallest 64-bit integer, which has no positive counterpart, so SQLite raises an
  // error once ID reaches 3.
  const Case cases[] = {
      {"column count",
       {SqlColumnType::Integer, SqlColumnType::Integer},
       "SELECT ID, NAME, DATA FROM T",
       kStatusInvalidInput},
      {"type without kind",
       {static_cast<SqlColumnType>(3)},
       "SELECT ID FROM T",
       kStatusUnexpectedFailure},
      {"syntax error",
       {SqlColumnType::Integer},
       "SELEKT 1",
       kStatusSQLiteDatabaseCallReturnedSQLITEERROR},
      // Fails on the third row: two rows read are not the answer.
      {"error part-way",
       {SqlColumnType::Integer},
       "SELECT CASE WHEN ID < 3 THEN ID ELSE abs(-9223372036854775808) END FROM T ORDER BY ID",
       kStatusSQLiteDatabaseCallReturnedSQLITEERROR},
      {"null format", {SqlColumnType::Integer}, nullptr, kStatusInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SqlRow> rows(1);  // a sentinel row
    // The statement is passed as the format itself, which works because none of these texts
    // contains a percent sign.
    EXPECT_EQ(sql.QueryFormat(c.types, &rows, c.sql), c.expected);
    EXPECT_EQ(rows.size(), 1u);
  }
  // The opposite of the marker row above: a successful query without rows must replace the three
  // stale ones.
  std::vector<SqlRow> rows(3);
  EXPECT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT ID FROM T WHERE ID > 9"),
            kStatusSuccess);
  EXPECT_TRUE(rows.empty());
  ASSERT_EQ(sql.Close(), kStatusSuccess);
  EXPECT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT 1"), kStatusInvalidParameter);
  EXPECT_EQ(sql.Execute("SELECT 1", nullptr), kStatusInvalidParameter);
  // The connection is closed by now, yet the null text decides the status because it is checked
  // first. ExecuteFormat names the same mistake with another status.
  EXPECT_EQ(sql.Execute(nullptr, nullptr), kStatusInvalidInput);
  EXPECT_EQ(sql.ExecuteFormat(nullptr), kStatusInvalidParameter);
}

TEST_F(SimpleSqlTest, SumColumnBytesFailsRatherThanCountPartially) {
  SimpleSql sql(FileConfig(u"s.db"));
  MakeTable(sql);
  uint64_t total = 77;
  // An empty table is reported as kStatusNotFound rather than as a sum of 0.
  EXPECT_EQ(sql.SumColumnBytes("SELECT NAME FROM T", &total), kStatusNotFound);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T (ID, NAME) VALUES (%d, 'abc')", i), kStatusSuccess);
  }
  EXPECT_EQ(sql.SumColumnBytes("SELECT NAME FROM T", &total), kStatusSuccess);
  EXPECT_EQ(total, 12u);
  total = 77;
  // Rows 1 and 2 have added 3 + 3 = 6 bytes when row 3 fails; neither 6 nor 0 may show up in
  // total.
  EXPECT_EQ(sql.SumColumnBytes(
                "SELECT CASE WHEN ID < 3 THEN NAME ELSE abs(-9223372036854775808) END FROM T "
                "ORDER BY ID",
                &total),
            kStatusSQLiteDatabaseCallReturnedSQLITEERROR);
  EXPECT_EQ(total, 77u);
  EXPECT_EQ(sql.SumColumnBytes(nullptr, &total), kStatusInvalidInput);
}

// A second connection holds the database exclusively, as another process
// writing would.
class SimpleSqlBusyTest : public SimpleSqlTest {
 protected:
  // The table and its first row have to be written before the lock is taken, since afterwards sql_
  // can neither read nor write. Row 2 stays uncommitted until a test runs COMMIT.
  void SetUp() override {
    SimpleSqlTest::SetUp();
    sql_ = std::make_unique<SimpleSql>(FileConfig(u"busy.db"));
    MakeTable(*sql_);
    ASSERT_EQ(sql_->Execute("INSERT INTO T (ID, NAME) VALUES (1, 'one')", nullptr), kStatusSuccess);
    other_ = std::make_unique<OtherConnection>(LinuxPath("busy.db"));
    ASSERT_EQ(other_->Run("BEGIN EXCLUSIVE; INSERT INTO T (ID) VALUES (2)"), SQLITE_OK);
    Waits().clear();
  }
  // The locking connection goes first, so that the database is free when sql_ closes.
  void TearDown() override {
    other_.reset();
    sql_.reset();
    SimpleSqlTest::TearDown();
  }

  // Every wait grows from the one before by a factor of 1.1 to 1.5.
  static void ExpectGrowingBackoff(const std::vector<uint32_t>& waits) {
    // An ASSERT on the empty list comes first because waits[0] is read next.
    ASSERT_FALSE(waits.empty());
    EXPECT_GE(waits[0], 11u);
    EXPECT_LE(waits[0], 14u);
    for (size_t i = 1; i < waits.size(); ++i) {
      // The bounds are cut to whole milliseconds like the waits themselves: after a wait of 11 the
      // next may be 12 (from 12.1) to 16 (from 16.5).
      EXPECT_GE(waits[i], static_cast<uint32_t>(waits[i - 1] * 1.1)) << i;
      EXPECT_LE(waits[i], static_cast<uint32_t>(waits[i - 1] * 1.5)) << i;
    }
  }

  std::unique_ptr<SimpleSql> sql_;
  std::unique_ptr<OtherConnection> other_;
};

TEST_F(SimpleSqlBusyTest, WriteGivesUpAfterTwentyWaits) {
  tktest::LogCapture log(kLogInfo);
  EXPECT_EQ(sql_->Execute("INSERT INTO T (ID) VALUES (3)", nullptr),
            kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_EQ(Waits().size(), 20u);
  ExpectGrowingBackoff(Waits());
  // The log names sqlite3_step, so the prepare went through: sql_ had read the schema before the
  // lock was taken.
  EXPECT_EQ(log.Count(kLogInfo, "sqlite3_step database contention, trying again in"), 20u);
  EXPECT_EQ(log.Count(kLogInfo, "Step Successful on try"), 0u);
}

TEST_F(SimpleSqlBusyTest, WriteSucceedsOnceTheOtherWriterCommits) {
  tktest::LogCapture log(kLogInfo);
  // The other writer commits during the third wait, so tries 1 to 3 are busy and try 4 succeeds.
  tktest::ActionAtWait() = 3;
  tktest::Action() = [this] { EXPECT_EQ(other_->Run("COMMIT"), SQLITE_OK); };
  EXPECT_EQ(sql_->Execute("INSERT INTO T (ID, NAME) VALUES (3, 'three')", nullptr), kStatusSuccess);
  EXPECT_EQ(Waits().size(), 3u);
  EXPECT_EQ(log.Count(kLogInfo, "Step Successful on try 4"), 1u);
  // Rows 1, 2 and 3: the row committed by the other connection counts too, though its name is
  // NULL.
  EXPECT_EQ(Names(*sql_).size(), 3u);
}

// The two calls fail with different statuses because Query steps once and reports busy as it is,
// while SumColumnBytes goes through the retry loop and reports that the retries ran out.
TEST_F(SimpleSqlBusyTest, BusyQueryAndSumAreFailuresNotEmptyResults) {
  std::vector<SqlRow> rows(1);
  EXPECT_EQ(sql_->QueryFormat({SqlColumnType::Text}, &rows, "SELECT NAME FROM T"),
            kStatusSQLiteDatabaseIsBusy);
  EXPECT_EQ(rows.size(), 1u);
  uint64_t total = 5;
  EXPECT_EQ(sql_->SumColumnBytes("SELECT NAME FROM T", &total),
            kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_EQ(total, 5u);
}

TEST_F(SimpleSqlBusyTest, PrepareRetriesWhileTheSchemaIsLocked) {
  // A new connection must read the schema, which the lock keeps it from.
  SimpleSql fresh(FileConfig(u"busy.db"));
  // Opening succeeds in spite of the lock, because it does not yet read the database.
  ASSERT_EQ(fresh.Open(), kStatusSuccess);
  Waits().clear();
  tktest::LogCapture log(kLogInfo);
  EXPECT_EQ(fresh.Execute("INSERT INTO T (ID) VALUES (4)", nullptr),
            kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  // Here the contention shows in the prepare, so the statement never gets as far as a step.
  EXPECT_EQ(log.Count(kLogInfo, "sqlite3_prepare_v2 database contention"), 20u);
  ExpectGrowingBackoff(Waits());
}

TEST_F(SimpleSqlTest, OpenSetsTheConfiguredBusyTimeout) {
  for (uint32_t timeout : {0u, 100u, 2500u}) {
    SCOPED_TRACE(timeout);
    // The settings are read when the connection opens, so the changed copy has to be in force
    // before Open. The other settings keep their current values.
    SqlSettings settings = GetSqlSettings();
    settings.busyTimeoutMs = timeout;
    ScopedSqlSettings scoped(settings);
    SimpleSql sql(FileConfig(u"t.db"));
    ASSERT_EQ(sql.Open(), kStatusSuccess);
    std::vector<SqlRow> rows;
    ASSERT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "PRAGMA busy_timeout"),
              kStatusSuccess);
    ASSERT_EQ(rows.size(), 1u);
    // Starts at 1, which is none of the three timeouts, so a read that wrote nothing would fail
    // the comparison.
    uint32_t read = 1;
    EXPECT_EQ(rows[0][0]->GetU32(&read), kStatusSuccess);
    EXPECT_EQ(read, timeout);
  }
}

TEST_F(SimpleSqlTest, KeptQuerySeesRowsWrittenAfterItWasPrepared) {
  SimpleSql sql(FileConfig(u"kept.db"));
  MakeTable(sql);
  // Both parameters are bound as text. ID is an INTEGER column, so SQLite turns the bound "1" into
  // a number before it compares.
  constexpr char kById[] = "SELECT NAME FROM T WHERE NAME = ? OR ID = ?";
  auto names = [&](const std::string& name, const std::string& id) {
    std::vector<SqlRow> rows;
    EXPECT_EQ(sql.QueryKept(kById, {SqlColumnType::Text}, {name, id}, &rows), kStatusSuccess);
    std::vector<std::string> out;
    for (const SqlRow& row : rows) {
      std::string text;
      EXPECT_EQ(row[0]->GetString(&text), kStatusSuccess);
      out.push_back(text);
    }
    return out;
  };
  // This run prepares and keeps the statement while the table is empty; the later ones reuse it
  // and must see the new rows.
  EXPECT_TRUE(names("a", "1").empty());
  // Written by this connection and by another after the first run.
  ASSERT_EQ(sql.Execute("INSERT INTO T (ID, NAME) VALUES (1, 'a')", nullptr), kStatusSuccess);
  OtherConnection other(LinuxPath("kept.db"));
  ASSERT_EQ(other.Run("INSERT INTO T (ID, NAME) VALUES (2, 'O''Brien'')--')"), SQLITE_OK);
  EXPECT_EQ(names("a", "1"), std::vector<std::string>{"a"});
  // No row has ID 0, so the match comes from the name alone, with its quote and comment signs
  // taken literally.
  EXPECT_EQ(names("O'Brien')--", "0"), std::vector<std::string>{"O'Brien')--"});
  // A text is bound as a value, never read as SQL.
  EXPECT_TRUE(names("' OR 1=1 --", "-1").empty());
  // The statement holds no read lock between runs: the other connection
  // can take the database exclusively.
  ASSERT_EQ(other.Run("BEGIN EXCLUSIVE; DELETE FROM T WHERE ID = 1; COMMIT"), SQLITE_OK);
  EXPECT_TRUE(names("a", "1").empty());
  // Bad uses are refused and leave the statement usable.
  std::vector<SqlRow> rows(1);
  // One text for two parameters is refused even though the earlier runs had bound both: nothing is
  // carried over from one run to the next.
  EXPECT_EQ(sql.QueryKept(kById, {SqlColumnType::Text}, {"a"}, &rows), kStatusInvalidParameter);
  EXPECT_EQ(sql.QueryKept(kById, {SqlColumnType::Text, SqlColumnType::Text}, {"a", "1"}, &rows),
            kStatusInvalidInput);
  EXPECT_EQ(rows.size(), 1u);
  // Name and ID both match the same row, which still comes back once.
  EXPECT_EQ(names("O'Brien')--", "2").size(), 1u);
  // Close finalises the kept statement (a pending one makes it busy), and
  // the look-up is prepared again after a reopen.
  Waits().clear();
  EXPECT_EQ(sql.Close(), kStatusSuccess);
  // A single pause means that the first attempt to close succeeded, so no kept statement was in
  // the way.
  EXPECT_EQ(Waits().size(), 1u);
  EXPECT_EQ(sql.QueryKept(kById, {SqlColumnType::Text}, {"a", "1"}, &rows),
            kStatusInvalidParameter);
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  // No name is "x", so the row is found by ID 2. It also shows that the rows survived the close.
  EXPECT_EQ(names("x", "2"), std::vector<std::string>{"O'Brien')--"});
}

TEST_F(SimpleSqlBusyTest, BusyKeptQueryIsAFailureAndTheNextRunSucceeds) {
  std::vector<SqlRow> rows(1);
  constexpr char kAll[] = "SELECT NAME FROM T WHERE ID > ?";
  EXPECT_EQ(sql_->QueryKept(kAll, {SqlColumnType::Text}, {"0"}, &rows),
            kStatusSQLiteDatabaseIsBusy);
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_EQ(other_->Run("COMMIT"), SQLITE_OK);
  // The busy run must have reset the kept statement; this run then starts afresh and finds rows 1
  // and 2.
  ASSERT_EQ(sql_->QueryKept(kAll, {SqlColumnType::Text}, {"0"}, &rows), kStatusSuccess);
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(SimpleSqlTest, CloseRefusedWhileAStatementIsPending) {
  SimpleSql sql(FileConfig(u"c.db"));
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  sqlite3_stmt* pending = nullptr;
  // Prepared on the raw handle and not through QueryKept, so Close does not know this statement
  // and cannot finalise it.
  ASSERT_EQ(SqlInternal::PrepareWithRetry(sql.db(), "SELECT 1", &pending), kStatusSuccess);
  Waits().clear();
  EXPECT_EQ(sql.Close(), kStatusSQLiteDatabaseIsBusy);
  // One pause for each of the 600 attempts; the object counts as closed afterwards even though
  // SQLite refused.
  EXPECT_EQ(Waits().size(), 600u);
  EXPECT_FALSE(sql.IsOpen());
  // The handle goes with its last statement (AddressSanitizer sees a leak
  // otherwise).
  sqlite3_finalize(pending);
}

// The key call of the encryption add-on.
struct KeySeen {
  int calls = 0;
  std::string database;
  std::string key;
};
// The hook has no argument for a context, so what it sees goes into a global that the test resets
// before each case.
KeySeen g_key_seen;

NimboStatus RecordingKey(sqlite3*, const char* database, const void* key, int length) {
  ++g_key_seen.calls;
  g_key_seen.database = database;
  // Copied by length, because a key may contain a zero byte.
  g_key_seen.key.assign(static_cast<const char*>(key), static_cast<size_t>(length));
  return g_key_seen.key == "wrong" ? kStatusDecryptionFailed : kStatusSuccess;
}

TEST_F(SimpleSqlTest, KeyedOpenGoesThroughTheCodecHook) {
  struct Case {
    const char* name;
    SqlCodecKeyHook hook;
    std::string key;
    NimboStatus expected;
  };
  // With a null hook the built-in codec handles the key, and its calls are not recorded. The key
  // "k\0y" is given with its length of 3 to show that the zero byte reaches the hook.
  const Case cases[] = {
      {"the codec, no key", nullptr, "", kStatusSuccess},
      {"the codec, key", nullptr, "secret", kStatusSuccess},
      {"add-on accepts", &RecordingKey, std::string("k\0y", 3), kStatusSuccess},
      {"add-on refuses", &RecordingKey, "wrong", kStatusDecryptionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_key_seen = KeySeen();
    SqlSettings settings = GetSqlSettings();
    settings.codecKey = c.hook;
    ScopedSqlSettings scoped(settings);
    SimpleSqlConfig config = FileConfig(u"k.db");
    config.key = c.key;
    SimpleSql sql(config);
    EXPECT_EQ(sql.Open(), c.expected);
    EXPECT_EQ(sql.IsOpen(), c.expected == kStatusSuccess);
    if (c.hook != nullptr) {
      // Exactly one call, for the refused key as well: Open tries a second time only when the file
      // turns out to be a plain SQLite database.
      EXPECT_EQ(g_key_seen.calls, 1);
      EXPECT_EQ(g_key_seen.database, "main");
      EXPECT_EQ(g_key_seen.key, c.key);
    }
  }
}

TEST_F(SimpleSqlTest, FileThatIsNoDatabase) {
  WriteLinuxFile("junk.db", std::string(8192, 'x'));
  SimpleSql sql(FileConfig(u"junk.db"));
  ASSERT_EQ(sql.Open(), kStatusSuccess);  // SQLite reads the file lazily
  std::vector<SqlRow> rows;
  // This is the first statement that has to read the file, so the damage shows here and not in
  // Open. Reading and writing give the same status.
  EXPECT_EQ(sql.QueryFormat({SqlColumnType::Integer}, &rows, "SELECT COUNT(*) FROM sqlite_master"),
            kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted);
  EXPECT_EQ(sql.Execute("CREATE TABLE T (A)", nullptr),
            kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted);
}

}  // namespace
