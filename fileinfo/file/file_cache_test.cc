#include "fileinfo/file/file_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fileinfo/file/file_object_cache.h"
#include "foundation/storage/sql_test_util.h"
#include "winemu/base/clock.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

constexpr char kHelloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// The key of the tests' databases.
constexpr char kCacheTestKey[] = "8d2f4b6a0c1e3a5b7d9f0e2c4a6b8d0f1e3c5a7b9d0f2e4c6a8b0d1f3e5c7a9b";

// Runs statements on the database as another process with the key would.
void Sql(const std::string& db, const std::string& sql) {
  ASSERT_EQ(tktest::RunSql(db, sql, kCacheTestKey).rfind("error:", 0), std::string::npos) << sql;
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-filecache-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
    config_.key = kCacheTestKey;
    config_.keepFiles = true;
  }
  void TearDown() override {
    FileCache::CloseDatabase();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& bytes, time_t sec, long nsec) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  std::string Sha256Of(const WString& path) {
    FileObjectCache object(path);
    FileHashes hashes;
    EXPECT_EQ(object.GetHashes(hashes), 0);
    return hashes.sha256;
  }
  std::string dir_;
  SimpleSqlConfig config_;
};

TEST_F(FileCacheTest, ClosedFeatureAnswersShuttingDown) {
  FileCache::FileFactsRow row;
  EXPECT_EQ(FileCache::GetFileFacts(WString(), nullptr, row), kStatusInvalidFile);
  EXPECT_EQ(FileCache::GetFileFacts(u"C:\\x", nullptr, row), kStatusShuttingDown);
  row.path = u"C:\\x";
  EXPECT_EQ(FileCache::SaveFileFacts(row), kStatusShuttingDown);
  // The object still loads, as a plain one.
  const WString path = winemu::DrivePathOfLinuxPath(Write("a.txt", "hello", 1700000000, 0));
  EXPECT_EQ(Sha256Of(path), kHelloSha256);
}

TEST_F(FileCacheTest, VersionTextCarriesSubSecondsAndSize) {
  // 2023-11-14 22:13:20 UTC plus 0.5 s.
  const uint64_t unix100ns = 1700000000ull * 10000000ull + 5000000ull;
  const winemu::FILETIME time =
      winemu::FILETIME::From(static_cast<int64_t>(unix100ns + 116444736000000000ull));
  std::string text;
  const uint64_t size = 42;
  ASSERT_EQ(FileCache::VersionText(time, &size, text), 0);
  EXPECT_EQ(text, "2023-11-14 22:13:20.5000000Z/42");
  ASSERT_EQ(FileCache::VersionText(time, nullptr, text), 0);
  EXPECT_EQ(text, "2023-11-14 22:13:20.5000000Z");
}

TEST_F(FileCacheTest, FactsSurviveARestartAndFollowTheContent) {
  const std::string linux_path = Write("a.txt", "hello", 1700000000, 100);
  const WString path = winemu::DrivePathOfLinuxPath(linux_path);
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  // The look-up made before the row was written sees the row afterwards.
  FileCache::FileFactsRow row;
  EXPECT_EQ(FileCache::GetFileFacts(path, nullptr, row), kStatusNotFound);
  EXPECT_EQ(Sha256Of(path), kHelloSha256);
  ASSERT_EQ(FileCache::GetFileFacts(path, nullptr, row), 0);
  EXPECT_EQ(row.hashes.sha256, kHelloSha256);

  // A restart: the row answers a new object without hashing. A marked digest
  // in the row shows the object took it from there.
  FileCache::CloseDatabase();
  const std::string marked(64, 'a');
  Sql(dir_ + "/cache.db", "UPDATE FILE SET SHA2_HASH = '" + marked + "'");
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  EXPECT_EQ(Sha256Of(path), marked);

  // Rewritten within the same second with the same size: another version.
  Write("a.txt", "HELLO", 1700000000, 200);
  EXPECT_EQ(FileCache::GetFileFacts(path, nullptr, row), kStatusNotFound);
  const std::string upper = Sha256Of(path);
  EXPECT_NE(upper, marked);
  EXPECT_NE(upper, kHelloSha256);
  // Rewritten with the very same time but another size: another version too.
  Write("a.txt", "hello!", 1700000000, 200);
  EXPECT_EQ(FileCache::GetFileFacts(path, nullptr, row), kStatusNotFound);
  // Deleted: no row is handed out.
  fs::remove(linux_path);
  EXPECT_EQ(FileCache::GetFileFacts(path, nullptr, row), kStatusNotFound);

  FileCache::CloseDatabase();
  EXPECT_EQ(FileCache::GetFileFacts(path, nullptr, row), kStatusShuttingDown);
  FileCache::CloseDatabase();  // a second close only closes again
}

TEST_F(FileCacheTest, BufferTimeMustMatchTheRow) {
  const WString path = winemu::DrivePathOfLinuxPath(Write("b.txt", "hello", 1700000000, 0));
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  FileObjectCache object(path);
  FileInformation out;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Sha256, out, false), 0);
  FileCache::FileFactsRow row;
  EXPECT_EQ(FileCache::GetFileFacts(path, &out.lastWriteTime, row), 0);
  const winemu::FILETIME later =
      winemu::FILETIME::From(static_cast<int64_t>(out.lastWriteTime.Value() + 10000000));
  EXPECT_EQ(FileCache::GetFileFacts(path, &later, row), kStatusNotFound);
}

TEST_F(FileCacheTest, VerdictIsHandedOutOnlyForTheFileVersionItWasSavedFor) {
  const std::string linux_path = Write("v.exe", "hello", 1700000000, 300);
  const WString path = winemu::DrivePathOfLinuxPath(linux_path);
  FileCache::FileVerdictRow row;
  row.path = path;
  EXPECT_EQ(FileCache::SaveFileVerdict(row), kStatusShuttingDown);
  EXPECT_EQ(FileCache::GetFileVerdict(path, row), kStatusShuttingDown);
  EXPECT_EQ(FileCache::GetFileVerdict(WString(), row), kStatusInvalidFile);

  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  FileInformation info;
  ASSERT_EQ(FileObjects::ReadAttributes(path, info), 0);
  ASSERT_EQ(FileCache::VersionText(info.lastWriteTime, &info.size, row.modifiedTs), 0);
  row.productionKnownBenign = true;
  row.productionResultIsValid = true;
  row.productionArtifactsHash = "artifacts";
  ASSERT_EQ(FileCache::SaveFileVerdict(row), 0);
  FileCache::FileVerdictRow out;
  ASSERT_EQ(FileCache::GetFileVerdict(path, out), 0);
  EXPECT_TRUE(out.productionKnownBenign);
  EXPECT_EQ(out.productionArtifactsHash, "artifacts");

  // Kept across a restart of the feature.
  FileCache::CloseDatabase();
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  ASSERT_EQ(FileCache::GetFileVerdict(path, out), 0);
  EXPECT_TRUE(out.productionKnownBenign);

  // A rewrite within the same second is another version: no verdict.
  Write("v.exe", "HELLO", 1700000000, 400);
  FileCache::FileVerdictRow untouched;
  untouched.productionArtifactsHash = "mine";
  EXPECT_EQ(FileCache::GetFileVerdict(path, untouched), kStatusNotFound);
  EXPECT_EQ(untouched.productionArtifactsHash, "mine");
}

// The cache-backed object in its two modes, with file times set by hand
// and the clock the signature check reads held still: a disk load and a
// load of the caller's bytes for the file's time both write the row a later
// object restores; bytes of a time the file no longer has (-152) give their
// digests but write no row.
TEST_F(FileCacheTest, CacheBackedObjectInDiskAndBufferModes) {
  // Opened first: closing a connection pauses on the clock.
  ASSERT_EQ(FileCache::OpenDatabase(config_), 0);
  winemu::ScopedManualClock clock;
  struct Case {
    const char* name;
    bool buffer;        // load the caller's bytes instead of the file
    bool rewriteFirst;  // the file is rewritten after the bytes were taken
    NimboStatus status;
    bool rowWritten;
  } cases[] = {
      {"disk", false, false, kStatusSuccess, true},
      {"buffer of the file's time", true, false, kStatusSuccess, true},
      {"buffer of an older time", true, true, kStatusTimestampMismatch, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(n++) + ".bin";
    const std::string linux_path = Write(name, "hello", 1700000000, 500);
    const WString path = winemu::DrivePathOfLinuxPath(linux_path);
    FileInformation taken;
    ASSERT_EQ(FileObjects::ReadAttributes(path, taken), 0);
    if (c.rewriteFirst) Write(name, "world", 1700000000, 600);

    FileObjectCache object(path);
    const FileInfoKinds kinds = FileInfoKinds::Sha256 | FileInfoKinds::Signature;
    const NimboStatus loaded =
        c.buffer
            ? object.Load(kinds, nullptr, std::make_shared<Buffer>("hello"), &taken.lastWriteTime)
            : object.Load(kinds, nullptr, nullptr, nullptr);
    EXPECT_EQ(loaded, c.status);
    FileInformation out;
    ASSERT_EQ(object.GetInformation(FileInfoKinds::Sha256, out, true, &taken.lastWriteTime), 0);
    ASSERT_TRUE(out.hashes.has_value());
    EXPECT_EQ(out.hashes->sha256, kHelloSha256) << "the digests of the bytes loaded";

    FileCache::FileFactsRow row;
    const NimboStatus read = FileCache::GetFileFacts(path, &taken.lastWriteTime, row);
    if (!c.rowWritten) {
      EXPECT_EQ(read, kStatusNotFound);
      continue;
    }
    ASSERT_EQ(read, 0);
    EXPECT_EQ(row.hashes.sha256, kHelloSha256);
    // A later object restores the digest instead of hashing: a marked row
    // shows where it came from.
    const std::string marked(64, 'b');
    Sql(dir_ + "/cache.db",
        "UPDATE FILE SET SHA2_HASH = '" + marked + "' WHERE PATH LIKE '%" + name + "'");
    FileObjectCache later(path);
    const NimboStatus again =
        c.buffer ? later.Load(FileInfoKinds::Sha256, nullptr, std::make_shared<Buffer>("hello"),
                              &taken.lastWriteTime)
                 : later.Load(FileInfoKinds::Sha256, nullptr, nullptr, nullptr);
    ASSERT_EQ(again, 0);
    ASSERT_EQ(later.GetHashes(out.hashes.emplace()), 0);
    EXPECT_EQ(out.hashes->sha256, marked);
  }
}

}  // namespace
