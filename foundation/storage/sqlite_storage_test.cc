#include "foundation/storage/sqlite_storage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/sql_test_util.h"

namespace {

using tktest::OtherConnection;

class SQLiteStorageTest : public tktest::SqlFixture {
 protected:
  // An open store with its table, limited to max_size bytes.
  std::unique_ptr<SQLiteStorage> MakeStore(uint64_t max_size, const std::u16string& name = u"kv.db",
                                           bool keep_files = false) {
    SimpleSqlConfig config = FileConfig(name, keep_files);
    config.maxSize = max_size;
    auto store = std::make_unique<SQLiteStorage>(config);
    EXPECT_EQ(store->sql().Open(), kStatusSuccess);
    EXPECT_EQ(store->CreateTable(), kStatusSuccess);
    return store;
  }
};

TEST_F(SQLiteStorageTest, StoresAndLoadsBytesUnderHostileNames) {
  auto store = MakeStore(1000);
  const std::string data("\0bin'ary\xFF", 9);
  struct Case {
    std::string plugin;
    std::string key;
  };
  const Case cases[] = {
      {"plain", "key"},
      {"it's", "a'); DELETE FROM STORAGE; --"},
      {"%Q%s", "%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_EQ(store->Store(c.plugin, c.key, 3, data), kStatusSuccess);
    std::string loaded;
    EXPECT_EQ(store->Load(c.plugin, c.key, 3, &loaded), kStatusSuccess);
    EXPECT_EQ(loaded, data);
    EXPECT_EQ(store->Load(c.plugin, c.key, 4, &loaded), kStatusNotFound);  // other type
    int32_t type = 0;
    EXPECT_TRUE(store->GetDataType(c.plugin, c.key, &type));
    EXPECT_EQ(type, 3);
  }
  std::vector<StorageEntry> entries;
  ASSERT_EQ(store->List(&entries), kStatusSuccess);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].plugin, "it's");
  EXPECT_EQ(entries[1].key, "a'); DELETE FROM STORAGE; --");
  EXPECT_EQ(entries[1].dataType, 3);
  EXPECT_EQ(store->GetUsedSize(), 27u);
}

TEST_F(SQLiteStorageTest, SizeLimitCountsReplacedBytesOnce) {
  auto store = MakeStore(12);
  tktest::LogCapture log(kLogInfo);
  EXPECT_EQ(store->Store("p", "k", 1, std::string(8, 'a')), kStatusSuccess);
  EXPECT_EQ(store->Store("p", "k", 1, std::string(12, 'b')), kStatusSuccess);  // 4 more
  EXPECT_EQ(store->usedBytes(), 12u);
  EXPECT_EQ(store->Store("p", "other", 1, std::string(1, 'c')), kStatusTooBig);
  EXPECT_EQ(log.Count(kLogInfo, "Could not store data for [p other], not enough room"), 1u);
  EXPECT_EQ(store->usedBytes(), 12u);

  auto exact = MakeStore(10, u"exact.db");
  EXPECT_EQ(exact->Store("p", "ten", 1, std::string(10, 'x')), kStatusSuccess);
  auto over = MakeStore(10, u"over.db");
  EXPECT_EQ(over->Store("p", "eleven", 1, std::string(11, 'x')), kStatusTooBig);
  std::string loaded;
  EXPECT_EQ(over->Load("p", "eleven", 1, &loaded), kStatusNotFound);
}

TEST_F(SQLiteStorageTest, EntriesFromAnEarlierObjectDoNotWrapTheTotal) {
  {
    auto first = MakeStore(100, u"old.db", true);
    ASSERT_EQ(first->Store("p", "old", 1, std::string(50, 'o')), kStatusSuccess);
  }
  auto store = MakeStore(100, u"old.db", true);
  EXPECT_EQ(store->usedBytes(), 0u);
  EXPECT_EQ(store->GetUsedSize(), 50u);  // summed from the table while 0
  // Replacing by fewer bytes than the entry had must not read as too big.
  EXPECT_EQ(store->Store("p", "old", 1, std::string(20, 'n')), kStatusSuccess);
  EXPECT_EQ(store->usedBytes(), 20u);
  ASSERT_EQ(store->Store("p", "x", 1, std::string(5, 'x')), kStatusSuccess);
  EXPECT_EQ(store->Delete("p", "old"), kStatusSuccess);
  EXPECT_EQ(store->usedBytes(), 5u);
  EXPECT_EQ(store->Delete("p", "x"), kStatusSuccess);
  EXPECT_EQ(store->usedBytes(), 0u);
  EXPECT_EQ(store->Store("p", "y", 1, std::string(100, 'y')), kStatusSuccess);
}

TEST_F(SQLiteStorageTest, LoadIntoBufferReportsTheSizeNeeded) {
  auto store = MakeStore(100);
  ASSERT_EQ(store->Store("p", "k", 2, "0123456789"), kStatusSuccess);
  char buffer[16] = {};
  size_t length = 4;
  EXPECT_EQ(store->Load("p", "k", 2, buffer, &length), kStatusTooBig);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(store->Load("p", "k", 2, buffer, &length), kStatusSuccess);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
  length = sizeof(buffer);  // a larger buffer learns how much was copied
  EXPECT_EQ(store->Load("p", "k", 2, buffer, &length), kStatusSuccess);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(store->Load("p", "k", 2, nullptr, &length), kStatusInvalidParameter);
  EXPECT_EQ(store->Load("p", "k", 2, buffer, nullptr), kStatusInvalidParameter);
  EXPECT_EQ(store->Load("p", "missing", 2, buffer, &length), kStatusNotFound);
}

TEST_F(SQLiteStorageTest, MissingEntries) {
  auto store = MakeStore(100);
  ASSERT_EQ(store->Store("p", "k", 1, "abc"), kStatusSuccess);
  EXPECT_EQ(store->Delete("p", "missing"), kStatusNotFound);
  EXPECT_EQ(store->usedBytes(), 3u);
  int32_t type = 42;
  EXPECT_FALSE(store->GetDataType("p", "missing", &type));
  EXPECT_EQ(type, 42);
  EXPECT_TRUE(store->GetDataType("p", "k", nullptr));
  uint64_t size = 9;
  EXPECT_EQ(store->GetDataSize("p", "missing", &size), kStatusNotFound);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(store->GetDataSize("", "k", &size), kStatusNotFound);  // empty plugin accepted
  ASSERT_EQ(store->Delete("p", "k"), kStatusSuccess);
  std::vector<StorageEntry> entries(2);
  EXPECT_EQ(store->List(&entries), kStatusSuccess);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(store->GetUsedSize(), 0u);
}

TEST_F(SQLiteStorageTest, BadArgumentsAndClosedConnection) {
  auto store = MakeStore(100);
  const std::string with_nul("a\0b", 3);
  struct Case {
    const char* name;
    std::string plugin;
    std::string key;
  };
  const Case bad[] = {
      {"empty plugin", "", "k"}, {"empty key", "p", ""}, {"NUL in key", "p", with_nul}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    std::string data;
    EXPECT_EQ(store->Store(c.plugin, c.key, 1, "x"), kStatusInvalidParameter);
    EXPECT_EQ(store->Load(c.plugin, c.key, 1, &data), kStatusInvalidParameter);
    EXPECT_EQ(store->Delete(c.plugin, c.key), kStatusInvalidParameter);
    EXPECT_FALSE(store->GetDataType(c.plugin, c.key, nullptr));
  }
  EXPECT_EQ(store->Store("p", "k", 1, nullptr, 1), kStatusInvalidParameter);
  char byte = 'x';
  // Refused before a byte is read: SQLite takes at most 2^31 - 1.
  EXPECT_EQ(store->Store("p", "k", 1, &byte, size_t{1} << 31), kStatusTooBig);
  EXPECT_EQ(store->List(nullptr), kStatusInvalidParameter);

  ASSERT_EQ(store->sql().Close(), kStatusSuccess);
  std::string data;
  size_t length = 1;
  uint64_t size = 0;
  std::vector<StorageEntry> entries;
  EXPECT_EQ(store->Store("p", "k", 1, "x"), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->Store("p", "k", 1, &byte, 1), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->Load("p", "k", 1, &data), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->Load("p", "k", 1, &byte, &length), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->Delete("p", "k"), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->List(&entries), kStatusDatabaseIsInvalid);
  EXPECT_EQ(store->GetDataSize("p", "k", &size), kStatusDatabaseIsInvalid);
  EXPECT_FALSE(store->GetDataType("p", "k", nullptr));
  EXPECT_EQ(store->GetUsedSize(), 0u);
  EXPECT_EQ(store->GetMaxSize(), 100u);
}

TEST_F(SQLiteStorageTest, BusyDatabaseFailsTheStoreAndKeepsTheTotal) {
  auto store = MakeStore(100, u"busy.db");
  ASSERT_EQ(store->Store("p", "k", 1, "abc"), kStatusSuccess);
  OtherConnection other(LinuxPath("busy.db"));
  ASSERT_EQ(other.Run("BEGIN EXCLUSIVE; DELETE FROM STORAGE"), SQLITE_OK);
  EXPECT_EQ(store->Store("p", "k", 1, "abcdef"),
            kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_EQ(store->usedBytes(), 3u);
  uint64_t size = 0;
  EXPECT_EQ(store->GetDataSize("p", "k", &size),
            kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_EQ(store->Delete("p", "k"), kStatusTransactionalRetryAttemptFailedForSQliteQuery);
  EXPECT_EQ(store->usedBytes(), 3u);
  ASSERT_EQ(other.Run("ROLLBACK"), SQLITE_OK);
  std::string data;
  EXPECT_EQ(store->Load("p", "k", 1, &data), kStatusSuccess);
  EXPECT_EQ(data, "abc");
}

TEST_F(SQLiteStorageTest, ConcurrentStoresNeverExceedTheLimit) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 30;
  // Room for all but one entry of 10 bytes.
  auto store = MakeStore(10 * (kThreads * kPerThread - 1));
  ASSERT_EQ(store->SetSynchronous(0), kStatusSuccess);
  std::vector<int> refused(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        const NimboStatus status = store->Store("p", key, 1, std::string(10, 'x'));
        if (status == kStatusTooBig) {
          ++refused[t];
        } else {
          EXPECT_EQ(status, kStatusSuccess);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int total_refused = 0;
  for (int count : refused) total_refused += count;
  EXPECT_EQ(total_refused, 1);
  EXPECT_EQ(store->usedBytes(), store->GetMaxSize());
  std::vector<StorageEntry> entries;
  ASSERT_EQ(store->List(&entries), kStatusSuccess);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kPerThread - 1));
}

class SQLiteStorageMaintenanceTest : public SQLiteStorageTest {};

TEST_F(SQLiteStorageMaintenanceTest, JournalSynchronousAndFlush) {
  auto store = MakeStore(1 << 20, u"wal.db");
  EXPECT_EQ(store->journalMode(), -1);
  EXPECT_EQ(store->synchronous(), -1);
  EXPECT_EQ(store->Flush(), kStatusSuccess);  // not in WAL mode: nothing to do

  ASSERT_EQ(store->SetJournalModeWal(), kStatusSuccess);
  EXPECT_EQ(store->journalMode(), 2);
  ASSERT_EQ(store->SetSynchronous(0), kStatusSuccess);
  EXPECT_EQ(store->synchronous(), 0);
  std::vector<SqlRow> rows;
  ASSERT_EQ(store->sql().QueryFormat({SqlColumnType::Integer}, &rows, "PRAGMA synchronous"),
            kStatusSuccess);
  int32_t level = -1;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0]->GetS32(&level), kStatusSuccess);
  EXPECT_EQ(level, 0);

  ASSERT_EQ(store->Store("p", "k", 1, std::string(5000, 'w')), kStatusSuccess);
  EXPECT_GT(std::filesystem::file_size(LinuxPath("wal.db-wal")), 0u);
  EXPECT_EQ(store->Flush(), kStatusSuccess);
  EXPECT_EQ(std::filesystem::file_size(LinuxPath("wal.db-wal")), 0u);  // truncated
}

TEST_F(SQLiteStorageMaintenanceTest, FlushFallsBackToPassiveWhileAReaderHoldsTheLog) {
  auto store = MakeStore(1 << 20, u"read.db");
  ASSERT_EQ(store->SetJournalModeWal(), kStatusSuccess);
  ASSERT_EQ(store->Store("p", "a", 1, std::string(3000, 'a')), kStatusSuccess);
  OtherConnection reader(LinuxPath("read.db"));
  ASSERT_EQ(reader.Run("BEGIN; SELECT COUNT(*) FROM STORAGE"), SQLITE_OK);
  ASSERT_EQ(store->Store("p", "b", 1, std::string(3000, 'b')), kStatusSuccess);
  tktest::LogCapture log(kLogDebug);
  EXPECT_EQ(store->Flush(), kStatusSuccess);
  EXPECT_EQ(log.Count(kLogDebug, "Could not perform full flush.  Falling back to passive flush."),
            1u);
  ASSERT_EQ(reader.Run("COMMIT"), SQLITE_OK);
}

TEST_F(SQLiteStorageMaintenanceTest, InMemoryDatabaseRefusesWal) {
  SimpleSqlConfig config = FileConfig(u"m.db");
  config.kind = SqlStorageKind::Memory;
  SQLiteStorage store(config);
  ASSERT_EQ(store.sql().Open(), kStatusSuccess);
  EXPECT_EQ(store.SetJournalModeWal(), kStatusExternalFailure);
  EXPECT_EQ(store.journalMode(), -1);
  EXPECT_EQ(store.CheckIntegrity(), kStatusSuccess);
}

TEST_F(SQLiteStorageMaintenanceTest, IntegrityCheckFindsDamage) {
  {
    auto store = MakeStore(1 << 20, u"damaged.db", true);
    ASSERT_EQ(store->sql().Execute("CREATE TABLE T (A INTEGER, B TEXT)", nullptr), kStatusSuccess);
    ASSERT_EQ(store->sql().Execute("CREATE INDEX TB ON T (B)", nullptr), kStatusSuccess);
    ASSERT_EQ(store->sql().Execute(
                  "WITH RECURSIVE N(I) AS (SELECT 1 UNION ALL SELECT I + 1 FROM N WHERE I < 2000)"
                  " INSERT INTO T SELECT I, printf('value-%08d', I) FROM N",
                  nullptr),
              kStatusSuccess);
    EXPECT_EQ(store->CheckIntegrity(), kStatusSuccess);
  }
  // Overwrite the middle of the file, past the header and the schema page.
  const std::string path = LinuxPath("damaged.db");
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 8 * 4096u);
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    const std::string junk(3000, '\x5A');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  SimpleSqlConfig config = FileConfig(u"damaged.db", true);
  SQLiteStorage store(config);
  ASSERT_EQ(store.sql().Open(), kStatusSuccess);
  EXPECT_EQ(store.CheckIntegrity(), kStatusExternalFailure);
}

}  // namespace
