/*
 * Checks that YARA matches survive their document form and that the file cache keeps YARA results
 * and feature vectors under the right keys. The document test works in memory, while the fixture
 * gives each database test a temporary directory and a configuration but leaves the opening to the
 * test. Most of these tests use the database behind FileCache's free calls, so it has to be closed
 * between tests; the row-limit test opens a Database object of its own.
 */
#include "fileinfo/file/yara_results.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_info_database.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

YaraMatches TwoMatches() {
  // The explicit length 2 is needed: built from the literal alone, the string would end at its
  // leading zero byte. Together with 0xff it shows that match data is carried as bytes.
  auto a = std::make_shared<YaraMatch>(
      YaraMatch{"RuleA", "id", "1", "tag", "$a", {0, 4096}, std::string("\x00\xff", 2)});
  // The empty tag and the empty offset list cover the cases where a required field is blank and
  // the "offsets" array is absent.
  auto b = std::make_shared<YaraMatch>(YaraMatch{"RuleB", "id", "1", "", "$b", {}, "x"});
  // The scanner's metas travel too, so a cached match names its threat.
  b->threatName = "Test.Threat";
  b->ruleId = "r-9";
  b->fingerprint = "0a1b";
  b->severity = 70;
  return {a, b};
}

TEST(YaraMatchDocument, MessagePackRoundTrip) {
  const YaraMatches in = TwoMatches();
  std::string bytes;
  ASSERT_EQ(YaraLib::MatchesToDocument(in)->ToMsgpack(bytes), 0);
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(document->FromMsgpack(bytes), 0);
  const YaraMatches out = YaraLib::MatchesFromDocument(document);
  ASSERT_EQ(out.size(), 2u);
  // The pointers are dereferenced so that YaraMatch's field-by-field comparison runs; the shared
  // pointers themselves differ.
  EXPECT_EQ(*out[0], *in[0]);
  EXPECT_EQ(*out[1], *in[1]);
  EXPECT_TRUE(YaraLib::MatchesFromDocument(std::make_shared<Quorvel::QuorvelMap>()).empty());
}

class CacheRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-yararows-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ can be taken from
    // it only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config_.key = "test database key";
    config_.keepFiles = true;
  }
  void TearDown() override {
    // Closing comes before the directory is removed, and it keeps an open database from reaching
    // the next test, which may expect a closed one.
    FileCache::CloseDatabase();
    // With an error code the removal reports failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  SimpleSqlConfig config_;
};

TEST_F(CacheRowsTest, YaraResultsByExactKey) {
  YaraMatches out;
  EXPECT_EQ(FileCache::GetYaraResults("h", "id", "1", out), kStatusShuttingDown);
  EXPECT_EQ(FileCache::SaveYaraResults("h", "id", "1", TwoMatches()), kStatusShuttingDown);
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  // An empty identifier is refused as a parameter, which differs from the next line, where a
  // well-formed key simply has no row.
  EXPECT_EQ(FileCache::GetYaraResults("h", "", "1", out), kStatusInvalidParameter);
  EXPECT_EQ(FileCache::GetYaraResults("h", "id", "1", out), kStatusInvalidValue);
  // An empty list is a result in its own right: the lookup then succeeds with no matches, unlike
  // the lookup before it that found no row.
  ASSERT_EQ(FileCache::SaveYaraResults("h", "id", "1", {}), 0);
  ASSERT_EQ(FileCache::GetYaraResults("h", "id", "1", out), 0);
  EXPECT_TRUE(out.empty());
  // Saving again under the same key replaces the empty result.
  ASSERT_EQ(FileCache::SaveYaraResults("h", "id", "1", TwoMatches()), 0);
  ASSERT_EQ(FileCache::GetYaraResults("h", "id", "1", out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0], *TwoMatches()[0]);
  // Version and identifier both belong to the key, and the identifier is compared with regard to
  // case.
  EXPECT_EQ(FileCache::GetYaraResults("h", "id", "2", out), kStatusInvalidValue);
  EXPECT_EQ(FileCache::GetYaraResults("h", "ID", "1", out), kStatusInvalidValue);
}

// The scanning wrapper's calls reach the database exactly while it is open:
// a closed database offers no results (every scan runs), an open one keeps
// what was stored, and a reopened one still has it.
TEST_F(CacheRowsTest, TheScanningWrappersCallsReachTheOpenDatabase) {
  YaraMatches out;
  EXPECT_FALSE(YaraLib::ResultCacheAvailable());
  EXPECT_EQ(YaraLib::StoreResults("h", "id", "1", TwoMatches()), kStatusShuttingDown);
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  EXPECT_TRUE(YaraLib::ResultCacheAvailable());
  EXPECT_EQ(YaraLib::LookupResults("h", "id", "1", out), kStatusInvalidValue);
  ASSERT_EQ(YaraLib::StoreResults("h", "id", "1", TwoMatches()), 0);
  FileCache::CloseDatabase();
  EXPECT_FALSE(YaraLib::ResultCacheAvailable());
  EXPECT_EQ(YaraLib::LookupResults("h", "id", "1", out), kStatusShuttingDown);
  // Opening the same file again shows that the row outlived the close.
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  ASSERT_EQ(YaraLib::LookupResults("h", "id", "1", out), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1], *TwoMatches()[1]);
}

TEST_F(CacheRowsTest, FeatureVectorsByPath) {
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  std::ofstream(dir_ + "/X.DLL") << "x";
  const float vector[3] = {1.5f, -2.0f, 0.0f};
  FileCache::FeatureRow row;
  row.path = winemu::DrivePathOfLinuxPath(dir_ + "/X.DLL");
  row.featuresetHash = "fs1";
  // A row to be saved points at the caller's floats, 12 bytes here, while a row that was read
  // carries its bytes in featureVector.
  row.vectorData = vector;
  row.vectorSize = sizeof(vector);
  ASSERT_EQ(FileCache::SaveFeatures(row), 0);
  FileCache::FeatureRow out;
  ASSERT_EQ(FileCache::GetFeatures(row.path, out), 0);
  EXPECT_EQ(out.featuresetHash, "fs1");
  ASSERT_EQ(out.featureVector.size(), sizeof(vector));
  EXPECT_EQ(std::memcmp(out.featureVector.data(), vector, sizeof(vector)), 0);

  FileCache::FeatureRow missing;
  missing.path = winemu::DrivePathOfLinuxPath(dir_ + "/none.dll");
  missing.vectorData = vector;
  missing.vectorSize = sizeof(vector);
  // Nothing was created at this path, so the save cannot resolve it, and the lookup after it
  // confirms that no row was left.
  EXPECT_EQ(FileCache::SaveFeatures(missing), kStatusFailedToResolveFilePath);
  EXPECT_EQ(FileCache::GetFeatures(missing.path, out), kStatusNotFound);
}

TEST_F(CacheRowsTest, TriggersKeepTenThousandRows) {
  std::shared_ptr<FileCache::Database> db;
  ASSERT_EQ(FileCache::Database::Open(config_, db), 0);
  const uint8_t byte = 7;
  // Rows 0 to 10000 make 10001, one more than the limit, so exactly the last insert has to push a
  // row out.
  for (int i = 0; i < 10001; ++i) {
    FileCache::FeatureRow row;
    row.path = u"C:\\f" + winemu::Utf8ToUtf16(std::to_string(i));
    row.modifiedTs = "t";
    row.featuresetHash = "fs";
    row.vectorData = &byte;
    row.vectorSize = 1;
    // Row 5 is dated back just before the last insert. The statement must spell its path in lower
    // case to match the stored form, although the row was saved as C:\f5.
    if (i == 10000) {
      // The oldest row by ROW_CREATED goes first.
      ASSERT_EQ(
          db->sql().ExecuteFormat(
              "UPDATE FEATURES SET ROW_CREATED = '2000-01-01 00:00:00' WHERE PATH = 'c:\\f5'"),
          0);
    }
    ASSERT_EQ(db->SaveFeatures(row), 0);
  }
  FileCache::FeatureRow out;
  EXPECT_EQ(db->GetFeatures(u"C:\\f5", out), kStatusNotFound);
  // Row 0 was inserted first and still exists, which shows that the creation time decides and not
  // the order of insertion.
  EXPECT_EQ(db->GetFeatures(u"C:\\f0", out), 0);
  EXPECT_EQ(db->GetFeatures(u"C:\\f10000", out), 0);
}

}  // namespace
