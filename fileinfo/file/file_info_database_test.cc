/*
 * Exercises the cache database through real files in a temporary directory, which the fixture
 * makes and removes for each of its tests. Most checks go two ways: through the Database methods,
 * and through Shell, which reads or changes the same file with SQL outside the object under test.
 * That second view shows what is really stored and lets a test prepare old, cut or altered files.
 * Tests reopen the database to check what survives a restart, and compare RowCount with the
 * table's own count.
 */
#include "fileinfo/file/file_info_database.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/storage/sql_test_util.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

// The key of the tests' databases.
constexpr char kTestKey[] = "5e0c1b7a9d3f42e8b6a1c0d9e7f3a2b4c6d8e0f1a3b5c7d9e2f4a6b8c0d1e3f5";

// Runs statements on the database as another process with the key would.
std::string Shell(const std::string& db, const std::string& sql) {
  // The test key goes along, so this works on files encrypted with kTestKey; the plain-file test
  // calls RunSql without a key instead.
  return tktest::RunSql(db, sql, kTestKey);
}

class FileInfoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-cachedb-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = dir_ + "/cache.db";
  }
  void TearDown() override {
    std::error_code ec;
    // `dir_` is still empty if SetUp failed early, and then nothing is removed. The error code
    // overload keeps a failed cleanup from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  NimboStatus Open(std::shared_ptr<FileCache::Database>& out, const std::string& key = kTestKey) {
    SimpleSqlConfig config;
    // The configuration takes a Windows path, while the fixture and Shell use the Linux path of
    // the same file.
    config.path = winemu::DrivePathOfLinuxPath(db_);
    config.key = key;
    config.keepFiles = true;
    return FileCache::Database::Open(config, out);
  }
  // Reads the main file raw, without the key and without its "-wal" companion.
  std::string Bytes() const {
    std::ifstream in(db_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Expects an empty cache of the current version, so it fits only before rows are added.
  void ExpectFreshSchema() {
    // The exact text also proves that there is one version row, since a second would print a
    // second line.
    EXPECT_EQ(Shell(db_, "SELECT SCHEMA_VERSION FROM FILECACHESCHEMA"), "10\n");
    // The name filter hides SQLite's internal objects, such as the automatic indexes behind the
    // UNIQUE columns. A table, index or trigger added to the schema must be added to this list
    // too.
    EXPECT_EQ(Shell(db_,
                    "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                    "ORDER BY type, name"),
              "index|idx_featurepath\nindex|idx_featuretimestamp\nindex|idx_filepath\n"
              "index|idx_yara_id_hash\nindex|idx_yara_row_created\n"
              "table|FEATURES\ntable|FILE\ntable|FILECACHESCHEMA\ntable|YARA\n"
              "trigger|trim_features_table\ntrigger|trim_yara_table\n");
    EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM FILE"), "0\n");
  }
  std::string dir_;
  std::string db_;
};

TEST_F(FileInfoDatabaseTest, NewFileGetsTheWholeSchema) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->RowCount(), 0u);
  // WAL mode is stored in the file, so another connection sees it as well.
  EXPECT_EQ(Shell(db_, "PRAGMA journal_mode"), "wal\n");
  ExpectFreshSchema();
  // The limit is read from the stored trigger text, which spares the test 10001 inserts.
  EXPECT_NE(Shell(db_, "SELECT sql FROM sqlite_master WHERE name = 'trim_features_table'")
                .find("> 10000 BEGIN DELETE FROM FEATURES"),
            std::string::npos);
}

// Each file here opens with the key or is empty, so it must be replaced by an empty current
// database rather than set aside.
TEST_F(FileInfoDatabaseTest, UnusableFilesAreRebuilt) {
  struct Case {
    const char* name;
    void (*make)(const std::string& db);
  };
  // The cases reach the rebuild by different ways: no version row in the empty file and in "no
  // version row", a wrong number in "version 9", and damage in "truncated". The FILE table of
  // "version 9" has other columns and a row, so a rebuild that kept the old table would fail the
  // fresh-schema check.
  const Case cases[] = {
      {"empty", [](const std::string& db) { std::ofstream(db, std::ios::binary); }},
      {"version 9",
       [](const std::string& db) {
         Shell(db,
               "CREATE TABLE FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL); INSERT INTO "
               "FILECACHESCHEMA VALUES (9); CREATE TABLE FILE (PATH TEXT); INSERT INTO FILE "
               "VALUES ('old');");
       }},
      {"no version row",
       [](const std::string& db) {
         Shell(db, "CREATE TABLE FILECACHESCHEMA (SCHEMA_VERSION INTEGER NOT NULL);");
       }},
      {"truncated",
       [](const std::string& db) {
         std::string values;
         // 400 rows of 400 hex characters make about 160,000 characters, stored in the table and
         // again in the index. The file thus spans many pages, and cutting it in half leaves the
         // first page whole.
         for (int i = 0; i < 400; ++i) {
           values +=
               std::string(i ? "," : "") + "(" + std::to_string(i) + ", hex(randomblob(200)))";
         }
         Shell(db,
               "CREATE TABLE T (A INTEGER PRIMARY KEY, B TEXT); CREATE INDEX IB ON T(B); "
               "INSERT INTO T VALUES " +
                   values + ";");
         fs::resize_file(db, fs::file_size(db) / 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(db_, ec);
    c.make(db_);
    std::shared_ptr<FileCache::Database> db;
    ASSERT_EQ(Open(db), 0);
    // The object is released first, so the check sees what was left on disk.
    db.reset();
    ExpectFreshSchema();
  }
}

// Reopening a file of the current version must neither rebuild it nor trust an earlier count.
TEST_F(FileInfoDatabaseTest, CurrentFileKeepsRowsAndRecountsThem) {
  {
    std::shared_ptr<FileCache::Database> db;
    ASSERT_EQ(Open(db), 0);
    ASSERT_EQ(db->UpsertFileRow("c:\\a.exe", "t1"), 0);
    ASSERT_EQ(db->UpsertFileRow("c:\\b.exe", "t1"), 0);
    EXPECT_EQ(db->RowCount(), 2u);
  }
  // This row bypasses UpsertFileRow, so the 3 expected below can only come from counting the table
  // at open.
  Shell(db_, "INSERT INTO FILE (PATH, MODIFIED_TS) VALUES ('c:\\c.exe', 't')");
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  EXPECT_EQ(db->RowCount(), 3u);
  // A second open must not add another version row.
  EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM FILECACHESCHEMA"), "1\n");
}

// A file the key does not open is a cache lost, not a reason to run
// without one: it is set aside whole as "cache.db.unreadable" (its write-ahead
// log beside it) and the cache starts empty, at this start and the next.
TEST_F(FileInfoDatabaseTest, FileTheKeyDoesNotOpenIsSetAsideAndRebuilt) {
  struct Case {
    const char* name;
    enum { kOtherKey, kFlippedByte, kNoDatabase } make;
  };
  const Case cases[] = {{"another key", Case::kOtherKey},
                        {"one flipped byte in the first page", Case::kFlippedByte},
                        {"not a database", Case::kNoDatabase}};
  const std::string kept = db_ + ".unreadable";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Both the database and the kept copy are cleared with their companions, so that no case
    // passes on the leftovers of the one before.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::remove(db_ + suffix, ec);
      fs::remove(kept + suffix, ec);
    }
    if (c.make == Case::kNoDatabase) {
      // The repeated byte gives neither an SQLite header nor pages the key can open, so the file
      // takes the set-aside path and not the damage path.
      std::ofstream(db_, std::ios::binary) << std::string(8192, '\x5a');
    } else {
      std::shared_ptr<FileCache::Database> db;
      // In the "another key" case the file is created with a different key and opened with
      // kTestKey further down; the flipped-byte case uses the right key throughout.
      ASSERT_EQ(Open(db, c.make == Case::kOtherKey ? std::string(64, 'e') : kTestKey), 0);
      ASSERT_EQ(db->UpsertFileRow("c:\\a.exe", "t1"), 0);
      db.reset();
      if (c.make == Case::kFlippedByte) {
        std::fstream file(db_, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(100);
        const char byte = static_cast<char>(file.get());
        // Reading moved the position to 101, so it is set back to 100 to overwrite the same byte.
        file.seekp(100);
        // XOR with 1 changes the byte whatever its value, which a fixed replacement could not
        // promise for encrypted content.
        file.put(static_cast<char>(byte ^ 0x01));
      }
    }
    // Taken after the first object is gone and just before the next open, so it is the exact
    // content the kept copy must have.
    const std::string before = Bytes();
    std::shared_ptr<FileCache::Database> db;
    ASSERT_EQ(Open(db), 0);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->RowCount(), 0u);
    db.reset();
    ExpectFreshSchema();
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before)
        << "the unreadable file is kept whole beside the new one";
    // By now the file has been rebuilt with kTestKey, so this open must succeed without setting
    // anything aside.
    ASSERT_EQ(Open(db), 0) << "the rebuilt file opens at the next start";
  }
}

// Opening a plain database with a key must convert it in place: the rows stay, but can no longer
// be read from the raw bytes.
TEST_F(FileInfoDatabaseTest, PlainFileOfAnEarlierStartKeepsItsRowsEncrypted) {
  {
    std::shared_ptr<FileCache::Database> db;
    ASSERT_EQ(Open(db), 0);
    ASSERT_EQ(db->UpsertFileRow("c:\\plain-row.exe", "t1"), 0);
  }
  // The same rows as a plain file, as a start without a key wrote them.
  const std::string plain = dir_ + "/plain.db";
  // The export's SELECT returns NULL, which prints as one empty line; an error message would make
  // the comparison fail.
  ASSERT_EQ(Shell(db_, "ATTACH DATABASE '" + plain +
                           "' AS plain KEY ''; SELECT "
                           "sqlcipher_export('plain'); DETACH DATABASE plain;"),
            "\n");
  fs::rename(plain, db_);
  // Reading the row without a key proves that the file put in place is plain, so the checks after
  // the open really test the conversion.
  ASSERT_NE(tktest::RunSql(db_, "SELECT PATH FROM FILE").find("plain-row"), std::string::npos);

  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  EXPECT_EQ(db->RowCount(), 1u);
  EXPECT_EQ(Shell(db_, "SELECT PATH, MODIFIED_TS FROM FILE"), "c:\\plain-row.exe|t1\n");
  // The path would appear as readable bytes in a plain file, so its absence shows that the main
  // file was rewritten encrypted.
  EXPECT_EQ(Bytes().find("plain-row"), std::string::npos);
}

TEST_F(FileInfoDatabaseTest, UpsertReplacesOnlyAnotherTime) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  ASSERT_EQ(db->UpsertFileRow("c:\\a.exe", "t1"), 0);
  db.reset();
  // Sets a column UpsertFileRow does not write. Its value tells a row that was kept from one that
  // was deleted and inserted again.
  Shell(db_, "UPDATE FILE SET MD5_HASH = 'abc'");
  ASSERT_EQ(Open(db), 0);
  ASSERT_EQ(db->UpsertFileRow("c:\\a.exe", "t1"), 0);
  EXPECT_EQ(db->RowCount(), 1u);
  // With the same time nothing is deleted and the insert is ignored, so the hash survives.
  EXPECT_EQ(Shell(db_, "SELECT MODIFIED_TS, MD5_HASH FROM FILE"), "t1|abc\n");
  ASSERT_EQ(db->UpsertFileRow("c:\\a.exe", "t2"), 0);
  EXPECT_EQ(db->RowCount(), 1u);
  // With time "t2" the old row goes and a bare one takes its place: the hash is NULL, and the
  // count stays 1 because one delete met one insert.
  EXPECT_EQ(Shell(db_, "SELECT MODIFIED_TS, MD5_HASH IS NULL FROM FILE"), "t2|1\n");
  // Quotes in a key stay data.
  ASSERT_EQ(db->UpsertFileRow("c:\\it's.exe", "t'; DROP TABLE FILE; --"), 0);
  // The table still exists and the quoted texts became one ordinary second row.
  EXPECT_EQ(db->RowCount(), 2u);
  EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM FILE"), "2\n");
}

TEST(FileInfoRowKey, AsciiCaseOnly) {
  std::string upper;
  std::string lower;
  ASSERT_EQ(FileCache::RowKey(u"C:\\A.EXE", upper), 0);
  ASSERT_EQ(FileCache::RowKey(u"c:\\a.exe", lower), 0);
  EXPECT_EQ(upper, lower);
  std::string accented;
  // U+00C4 is the bytes C3 84 in UTF-8 and keeps its upper case, while the ASCII letters around it
  // are lowered. Full Unicode folding would give C3 A4 and a different key.
  ASSERT_EQ(FileCache::RowKey(u"C:\\\u00C4.EXE", accented), 0);
  EXPECT_EQ(accented, "c:\\\xC3\x84.exe");
  EXPECT_EQ(FileCache::RowKey(WString(), accented), kStatusInvalidFile);
}

TEST(FileInfoDatabaseOpen, EmptyPathOrKeyIsRefused) {
  SimpleSqlConfig no_path;
  no_path.key = kTestKey;
  // Without a key the rows would be written in the clear.
  SimpleSqlConfig no_key;
  no_key.path = u"C:\\unkeyed.db";
  // The three configurations lack both values, the path alone and the key alone, so each half of
  // the check is tested by itself.
  for (const SimpleSqlConfig& config : {SimpleSqlConfig{}, no_path, no_key}) {
    std::shared_ptr<FileCache::Database> db;
    EXPECT_EQ(FileCache::Database::Open(config, db), kStatusInvalidInput);
    // A refused open must leave the caller's pointer untouched.
    EXPECT_EQ(db, nullptr);
  }
}

}  // namespace

namespace {

// Fills every facts group with distinct values, so that columns swapped in storing or reading show
// up. The non-ASCII names test the way through UTF-8 and back.
FileCache::FileFactsRow SampleFacts(const WString& path, const std::string& ts) {
  FileCache::FileFactsRow row;
  row.path = path;
  row.modifiedTs = ts;
  row.hashes = {"m", "s1", "s2"};
  row.pe.importHash = "imp";
  row.pe.originalFileName = u"\u00c5ngstr\u00f6m.exe";
  row.pe.versionInfo = {{1033, 1200, u"CompanyName", u"Tarnvik \u00c5B"},
                        {1053, 1200, u"FileVersion", u"1.2"}};
  row.pe.isDotNet = true;
  // The middle value is the SHA-1 of the section, which is not stored; the round-trip test expects
  // it to come back empty.
  row.pe.sectionHashes = {{".text", {"a", "ignored", "b"}}};
  row.pe.streamHashes = {{"#~", {"c", "", "d"}}};
  row.signing.hasEmbeddedSignature = true;
  row.signing.sha1Authentihash = "01ab";
  row.signing.sha256Authentihash = "02cd";
  row.signing.catalogFilePath = u"C:\\cat\\x.cat";
  row.signing.catalogModifiedTs = "ct";
  // The second status has its top bit set, so a signed 32-bit conversion on the way would show in
  // the comparison.
  row.signing.signatures = {{0, 0, u"CN=Tarnvik \u00c5", "ff00"}, {1, 0x800b0101, u"CN=B", "ee"}};
  return row;
}

TEST_F(FileInfoDatabaseTest, FactsRoundTripAndReplaceOnNewTime) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  ASSERT_EQ(db->SaveFileFacts(SampleFacts(u"C:\\Temp\\A.exe", "T")), 0);
  FileCache::FileFactsRow out;
  ASSERT_EQ(db->GetFileFacts(u"c:\\temp\\a.EXE", out), 0);
  // The path is left empty here because it is compared separately: the row returns its lower-cased
  // key, not the spelling given to the save.
  const FileCache::FileFactsRow in = SampleFacts(u"", "T");
  EXPECT_EQ(out.path, u"c:\\temp\\a.exe");
  EXPECT_EQ(out.modifiedTs, "T");
  EXPECT_EQ(out.hashes.sha256, "s2");
  EXPECT_EQ(out.pe.importHash, "imp");
  EXPECT_EQ(out.pe.originalFileName, in.pe.originalFileName);
  EXPECT_EQ(out.pe.versionInfo, in.pe.versionInfo);
  ASSERT_TRUE(out.pe.isDotNet.has_value());
  EXPECT_TRUE(*out.pe.isDotNet);
  ASSERT_EQ(out.pe.sectionHashes.size(), 1u);
  EXPECT_EQ(out.pe.sectionHashes[0].name, ".text");
  EXPECT_EQ(out.pe.sectionHashes[0].hashes.sha256, "b");
  EXPECT_TRUE(out.pe.sectionHashes[0].hashes.sha1.empty());
  ASSERT_EQ(out.pe.streamHashes.size(), 1u);
  EXPECT_EQ(out.signing.signatures, in.signing.signatures);
  EXPECT_EQ(out.signing.catalogFilePath, in.signing.catalogFilePath);
  EXPECT_TRUE(out.signing.hasEmbeddedSignature);
  EXPECT_EQ(db->RowCount(), 1u);

  // .NET false: no hash lists stored; empty lists read back empty.
  FileCache::FileFactsRow plain = SampleFacts(u"C:\\Temp\\A.exe", "T2");
  // The new time "T2" replaces the row, so none of the lists saved before can show through.
  plain.pe.isDotNet = false;
  plain.pe.versionInfo.clear();
  plain.signing.signatures.clear();
  ASSERT_EQ(db->SaveFileFacts(plain), 0);
  ASSERT_EQ(db->GetFileFacts(u"C:\\TEMP\\A.EXE", out), 0);
  EXPECT_EQ(out.modifiedTs, "T2");
  ASSERT_TRUE(out.pe.isDotNet.has_value());
  EXPECT_FALSE(*out.pe.isDotNet);
  EXPECT_TRUE(out.pe.sectionHashes.empty());
  EXPECT_TRUE(out.pe.versionInfo.empty());
  EXPECT_TRUE(out.signing.signatures.empty());
  // False is stored as 2, which keeps it apart from a value that is not known.
  EXPECT_EQ(Shell(db_, "SELECT IS_DOTNET, SECTION_HASHES FROM FILE"), "2|\n");

  // The time is still "T2", so the row is kept and the save itself has to clear the stored 2;
  // otherwise this would read back as false.
  plain.pe.isDotNet.reset();
  ASSERT_EQ(db->SaveFileFacts(plain), 0);
  ASSERT_EQ(db->GetFileFacts(u"C:\\TEMP\\A.EXE", out), 0);
  EXPECT_FALSE(out.pe.isDotNet.has_value());
  EXPECT_EQ(db->RowCount(), 1u);
}

// Separates the failures a caller can meet: no row, no path, and a row whose facts were never
// written.
TEST_F(FileInfoDatabaseTest, MissingAndBareRows) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  FileCache::FileFactsRow out;
  EXPECT_EQ(db->GetFileFacts(u"C:\\none", out), kStatusNotFound);
  EXPECT_EQ(db->GetFileFacts(WString(), out), kStatusInvalidFile);
  // A default row has an empty path, which is refused before any row is made.
  EXPECT_EQ(db->SaveFileFacts(FileCache::FileFactsRow{}), kStatusInvalidFile);
  // A row that holds no facts yet (only its key and time) is not a facts row.
  ASSERT_EQ(db->UpsertFileRow("c:\\bare", "t"), 0);
  EXPECT_EQ(db->GetFileFacts(u"C:\\bare", out), kStatusInvalidInput);
}

TEST_F(FileInfoDatabaseTest, FullTableDropsItsOldestRowsAndKeepsSaving) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  // Lowered on this object so that the limit is reached with 20 rows instead of kMaxFileRows.
  db->maxRows = 20;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        db->SaveFileFacts(SampleFacts(u"C:\\f" + winemu::Utf8ToUtf16(std::to_string(i)), "t")), 0);
  }
  EXPECT_EQ(db->RowCount(), 20u);
  // A path with its row needs no room.
  ASSERT_EQ(db->SaveFileFacts(SampleFacts(u"C:\\f3", "t")), 0);
  // Saving "f3" again finds its row, so the full table drops nothing.
  EXPECT_EQ(db->RowCount(), 20u);
  // A new path makes room: the oldest rows go, the count stays true.
  ASSERT_EQ(db->SaveFileFacts(SampleFacts(u"C:\\new", "t")), 0);
  // Dropping a single row would give 20 - 1 + 1 = 20 again, so a count below 20 shows that room is
  // made for several rows at once.
  EXPECT_LT(db->RowCount(), 20u);
  EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM FILE"), std::to_string(db->RowCount()) + "\n");
  FileCache::FileFactsRow out;
  EXPECT_EQ(db->GetFileFacts(u"C:\\new", out), 0);
  // "f0" was written first and not saved again, so it is among the rows that go.
  EXPECT_EQ(db->GetFileFacts(u"C:\\f0", out), kStatusNotFound);
}

// Two flags keep their default of false, so a flag stored in the wrong column is noticed. The
// quote inside the production hash checks that it is stored as data.
FileCache::FileVerdictRow SampleVerdict(const WString& path, const std::string& ts) {
  FileCache::FileVerdictRow row;
  row.path = path;
  row.modifiedTs = ts;
  row.productionKnownBenign = true;
  row.productionResultIsValid = true;
  row.productionArtifactsHash = "prod'hash";
  row.diagnosticResultIsValid = true;
  row.diagnosticArtifactsHash = "diag";
  return row;
}

// Follows one row through verdict and facts saves: with an equal time each save leaves the other's
// columns alone, with a new time the whole row starts again.
TEST_F(FileInfoDatabaseTest, VerdictAndFactsShareTheRowOfOneTime) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  ASSERT_EQ(db->SaveFileVerdict(SampleVerdict(u"C:\\Temp\\A.exe", "T")), 0);
  FileCache::FileVerdictRow verdict;
  ASSERT_EQ(db->GetFileVerdict(u"c:\\temp\\a.exe", verdict), 0);
  // The expected path is lower case because reading returns the row's key.
  FileCache::FileVerdictRow expected = SampleVerdict(u"c:\\temp\\a.exe", "T");
  EXPECT_EQ(verdict, expected);
  EXPECT_EQ(Shell(db_,
                  "SELECT PRODUCTION_USER_BLOCKLIST_WAS_ON, DIAGNOSTIC_KNOWN_BENIGN, "
                  "FILESCORE_TS IS NOT NULL FROM FILE"),
            "0|0|1\n");
  // A verdict alone is no facts row.
  FileCache::FileFactsRow facts;
  EXPECT_EQ(db->GetFileFacts(u"c:\\temp\\a.exe", facts), kStatusInvalidInput);

  // Facts of the same time keep the verdict; a verdict save keeps the facts.
  ASSERT_EQ(db->SaveFileFacts(SampleFacts(u"C:\\TEMP\\a.exe", "T")), 0);
  ASSERT_EQ(db->GetFileVerdict(u"C:\\Temp\\A.exe", verdict), 0);
  EXPECT_EQ(verdict, expected);
  // One flag goes from true to false and one from false to true, so the save must write both
  // values and not just add set flags.
  FileCache::FileVerdictRow changed = SampleVerdict(u"C:\\Temp\\A.exe", "T");
  changed.productionKnownBenign = false;
  changed.productionUserBlocklistWasOn = true;
  ASSERT_EQ(db->SaveFileVerdict(changed), 0);
  ASSERT_EQ(db->GetFileFacts(u"c:\\temp\\a.exe", facts), 0);
  EXPECT_EQ(facts.pe.importHash, "imp");
  ASSERT_EQ(db->GetFileVerdict(u"c:\\temp\\a.exe", verdict), 0);
  EXPECT_FALSE(verdict.productionKnownBenign);
  EXPECT_TRUE(verdict.productionUserBlocklistWasOn);
  EXPECT_EQ(db->RowCount(), 1u);

  // Facts of another time drop the verdict: it reads as nothing decided.
  ASSERT_EQ(db->SaveFileFacts(SampleFacts(u"C:\\Temp\\A.exe", "T2")), 0);
  ASSERT_EQ(db->GetFileVerdict(u"c:\\temp\\a.exe", verdict), 0);
  // Everything but path and time stays at its default, which is how a row without a verdict reads:
  // found, but with nothing decided.
  FileCache::FileVerdictRow cleared;
  cleared.path = u"c:\\temp\\a.exe";
  cleared.modifiedTs = "T2";
  EXPECT_EQ(verdict, cleared);
  EXPECT_EQ(db->RowCount(), 1u);

  EXPECT_EQ(db->GetFileVerdict(u"C:\\none", verdict), kStatusNotFound);
  EXPECT_EQ(db->GetFileVerdict(WString(), verdict), kStatusInvalidFile);
  EXPECT_EQ(db->SaveFileVerdict(FileCache::FileVerdictRow{}), kStatusInvalidFile);
}

// Verdict saves create FILE rows too, so they must obey the same limit as facts saves.
TEST_F(FileInfoDatabaseTest, FullTableMakesRoomForVerdictsToo) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(Open(db), 0);
  db->maxRows = 10;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(
        db->SaveFileVerdict(SampleVerdict(u"C:\\v" + winemu::Utf8ToUtf16(std::to_string(i)), "t")),
        0);
  }
  EXPECT_EQ(db->RowCount(), 10u);
  ASSERT_EQ(db->SaveFileVerdict(SampleVerdict(u"C:\\new", "t")), 0);
  // As with facts, 10 - 1 + 1 would still be 10, so more than one row was dropped.
  EXPECT_LT(db->RowCount(), 10u);
  EXPECT_EQ(Shell(db_, "SELECT COUNT(*) FROM FILE"), std::to_string(db->RowCount()) + "\n");
  FileCache::FileVerdictRow out;
  EXPECT_EQ(db->GetFileVerdict(u"C:\\new", out), 0);
  EXPECT_EQ(db->GetFileVerdict(u"C:\\v0", out), kStatusNotFound);
}

}  // namespace
