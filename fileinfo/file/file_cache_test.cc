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
#include "winemu/files/volumes.h"

namespace {

namespace fs = std::filesystem;

constexpr char kHelloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

void Sql(const std::string& db, const std::string& sql) {
  const std::string command = "sqlite3 '" + db + "' \"" + sql + "\" >/dev/null 2>&1";
  ASSERT_EQ(system(command.c_str()), 0) << sql;
}

class FileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-filecache-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    config_.path = winemu::DrivePathOfLinuxPath(dir_ + "/cache.db");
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
  EXPECT_EQ(Sha256Of(path), kHelloSha256);
  FileCache::FileFactsRow row;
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

}  // namespace
