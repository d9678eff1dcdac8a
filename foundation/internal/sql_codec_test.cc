#include "foundation/internal/sql_codec.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "foundation/storage/simple_sql.h"
#include "foundation/storage/sql_test_util.h"

namespace {

namespace fs = std::filesystem;

// Texts that must never be found in a keyed file's bytes or in a log line.
constexpr char kCodecRowText[] = "row-text-5b1e0c7d-visible-only-decrypted";
constexpr char kCodecKey[] = "3f8a6c0d2e9b47a1c5d0e8f26b3a9c47d1e0f5a2b6c8d3e7f9a1b4c6d8e0f2a4";
constexpr char kCodecOtherKey[] =
    "0000000000000000000000000000000000000000000000000000000000000001";

bool Holds(const std::string& bytes, const std::string& text) {
  return bytes.find(text) != std::string::npos;
}

class SqlCodecTest : public tktest::SqlFixture {
 protected:
  SimpleSqlConfig Keyed(const std::u16string& name, const std::string& key = kCodecKey) const {
    SimpleSqlConfig config = FileConfig(name);
    config.key = key;
    return config;
  }
  // Writes table T with one row of kCodecRowText through SimpleSql.
  void WriteRow(const SimpleSqlConfig& config) {
    SimpleSql sql(config);
    ASSERT_EQ(sql.Open(), kStatusSuccess);
    ASSERT_EQ(sql.Execute("CREATE TABLE T (NAME TEXT)", nullptr), kStatusSuccess);
    ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T VALUES (%Q)", kCodecRowText), kStatusSuccess);
  }
  // The NAME values of T, read through an open connection.
  static std::vector<std::string> Rows(SimpleSql& sql) {
    return tktest::TextColumn(sql, "SELECT NAME FROM T");
  }
  std::vector<std::string> ReadBack(const SimpleSqlConfig& config) {
    SimpleSql sql(config);
    if (sql.Open() != kStatusSuccess) return {"(does not open)"};
    return Rows(sql);
  }
  std::string Bytes(const std::string& name) const {
    std::ifstream in(LinuxPath(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(SqlCodecLibrary, TheProcessCarriesOneSqliteAndItHasTheCodec) {
  std::ifstream maps("/proc/self/maps");
  const std::string text(std::istreambuf_iterator<char>(maps), {});
  EXPECT_TRUE(Holds(text, "libsqlcipher")) << "SQLite is not SQLCipher's";
  EXPECT_FALSE(Holds(text, "libsqlite3")) << "a second SQLite is loaded";
  EXPECT_EQ(sqlite3_compileoption_used("HAS_CODEC"), 1);
}

TEST_F(SqlCodecTest, KeyedFileHoldsNoPlaintextAndReadsBackWithItsKey) {
  SimpleSql sql(Keyed(u"k.db"));
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  // The write-ahead log carries the pages before a checkpoint: it is
  // encrypted as well.
  std::vector<SqlRow> mode;
  ASSERT_EQ(sql.QueryFormat({SqlColumnType::Text}, &mode, "PRAGMA journal_mode=WAL"),
            kStatusSuccess);
  ASSERT_EQ(sql.Execute("CREATE TABLE T (NAME TEXT)", nullptr), kStatusSuccess);
  ASSERT_EQ(sql.ExecuteFormat("INSERT INTO T VALUES (%Q)", kCodecRowText), kStatusSuccess);
  const std::string log = Bytes("k.db-wal");
  EXPECT_GT(log.size(), 0u);
  EXPECT_FALSE(Holds(log, kCodecRowText));
  ASSERT_EQ(sql.Close(), kStatusSuccess);

  const std::string file = Bytes("k.db");
  ASSERT_GT(file.size(), 0u);
  for (const std::string& text : {std::string(kCodecRowText), std::string("SQLite format 3"),
                                  std::string("CREATE TABLE"), std::string(kCodecKey)}) {
    EXPECT_FALSE(Holds(file, text)) << text;
  }
  EXPECT_EQ(ReadBack(Keyed(u"k.db")), std::vector<std::string>{kCodecRowText});
}

TEST_F(SqlCodecTest, FileTheKeyDoesNotOpenIsRefusedAndKeptAsItWas) {
  struct Case {
    const char* name;
    bool other_key;  // else random bytes
  };
  const Case cases[] = {{"another key", true}, {"not a database", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(LinuxPath("x.db"), ec);
    if (c.other_key) {
      WriteRow(Keyed(u"x.db", kCodecOtherKey));
    } else {
      WriteLinuxFile("x.db", std::string(8192, 'Z'));
    }
    const std::string before = Bytes("x.db");
    {
      tktest::LogCapture log(kLogTrace);
      SimpleSql sql(Keyed(u"x.db"));
      EXPECT_EQ(sql.Open(), kStatusDecryptionFailed);
      EXPECT_FALSE(sql.IsOpen());
      EXPECT_EQ(log.Count(kLogError, "Database C:\\x.db cannot be read with its key"), 1u);
      for (const auto& line : log.lines()) EXPECT_FALSE(Holds(line.text, kCodecKey)) << line.text;
    }
    EXPECT_EQ(Bytes("x.db"), before);
    EXPECT_FALSE(fs::exists(LinuxPath("x.db-encrypting")));
  }
  // The file of the other key, refused just now, still reads with that key.
  fs::remove(LinuxPath("x.db"));
  WriteRow(Keyed(u"x.db", kCodecOtherKey));
  EXPECT_EQ(ReadBack(Keyed(u"x.db")), std::vector<std::string>{"(does not open)"});
  EXPECT_EQ(ReadBack(Keyed(u"x.db", kCodecOtherKey)), std::vector<std::string>{kCodecRowText});
}

TEST_F(SqlCodecTest, PlainFileOfAnEarlierStartIsEncryptedWithoutLoss) {
  struct Case {
    const char* name;
    const char* journal_mode;
  };
  // In write-ahead-log mode the row is still in the log when the files are
  // taken, as after a crash.
  const Case cases[] = {{"rollback journal", "DELETE"}, {"write-ahead log", "WAL"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      fs::remove(LinuxPath(std::string("old.db") + suffix), ec);
    }
    {
      SimpleSql plain(FileConfig(u"writer.db"));
      ASSERT_EQ(plain.Open(), kStatusSuccess);
      std::vector<SqlRow> mode;
      ASSERT_EQ(
          plain.QueryFormat({SqlColumnType::Text}, &mode, "PRAGMA journal_mode=%s", c.journal_mode),
          kStatusSuccess);
      ASSERT_EQ(plain.Execute("CREATE TABLE T (NAME TEXT)", nullptr), kStatusSuccess);
      ASSERT_EQ(plain.ExecuteFormat("INSERT INTO T VALUES (%Q)", kCodecRowText), kStatusSuccess);
      fs::copy_file(LinuxPath("writer.db"), LinuxPath("old.db"));
      if (fs::exists(LinuxPath("writer.db-wal"))) {
        fs::copy_file(LinuxPath("writer.db-wal"), LinuxPath("old.db-wal"));
      }
    }
    fs::remove(LinuxPath("writer.db"));
    ASSERT_TRUE(SqlCodec::IsPlainDatabase(LinuxPath("old.db")));

    {
      tktest::LogCapture log(kLogTrace);
      SimpleSql sql(Keyed(u"old.db"));
      ASSERT_EQ(sql.Open(), kStatusSuccess);
      EXPECT_EQ(Rows(sql), std::vector<std::string>{kCodecRowText});
      EXPECT_EQ(log.Count(kLogInfo, "Encrypting database C:\\old.db"), 1u);
      for (const auto& line : log.lines()) EXPECT_FALSE(Holds(line.text, kCodecKey)) << line.text;
    }
    EXPECT_FALSE(SqlCodec::IsPlainDatabase(LinuxPath("old.db")));
    EXPECT_FALSE(Holds(Bytes("old.db"), kCodecRowText));
    EXPECT_FALSE(fs::exists(LinuxPath("old.db-encrypting")));
    EXPECT_EQ(ReadBack(Keyed(u"old.db")), std::vector<std::string>{kCodecRowText});
  }
}

TEST_F(SqlCodecTest, DamagedPlainFileIsReportedAndLeftAsItWas) {
  std::string damaged(4096, '\0');
  damaged.replace(0, 16, std::string("SQLite format 3\0", 16));
  damaged.replace(100, 40, std::string(40, '\x7f'));
  WriteLinuxFile("bad.db", damaged);
  tktest::LogCapture log(kLogError);
  SimpleSql sql(Keyed(u"bad.db"));
  EXPECT_EQ(sql.Open(), kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted);
  EXPECT_FALSE(sql.IsOpen());
  EXPECT_EQ(log.Count(kLogError, "Database C:\\bad.db is damaged"), 1u);
  EXPECT_EQ(Bytes("bad.db"), damaged);
  EXPECT_FALSE(fs::exists(LinuxPath("bad.db-encrypting")));
}

TEST_F(SqlCodecTest, WithoutAKeyTheFileStaysPlainSqlite) {
  WriteRow(FileConfig(u"plain.db"));
  EXPECT_TRUE(SqlCodec::IsPlainDatabase(LinuxPath("plain.db")));
  EXPECT_TRUE(Holds(Bytes("plain.db"), kCodecRowText));
  // A keyless open of a keyed file reads nothing either.
  WriteRow(Keyed(u"keyed.db"));
  SimpleSql sql(FileConfig(u"keyed.db"));
  ASSERT_EQ(sql.Open(), kStatusSuccess);
  std::vector<SqlRow> rows;
  EXPECT_NE(sql.QueryFormat({SqlColumnType::Text}, &rows, "SELECT NAME FROM T"), kStatusSuccess);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
