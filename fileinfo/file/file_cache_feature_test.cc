#include "fileinfo/file/file_cache_feature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "platform/install_layout.h"
#include "policy/sections/config_sections.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

class FileCacheFeatureTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    FileCache::Stop();
    FileCache::SetKeySource(std::string());
    tktest::SandboxFixture::TearDown();
  }
};

TEST_F(FileCacheFeatureTest, StartOpensTheStateDatabaseAndStopClosesIt) {
  ASSERT_EQ(FileCache::Start(), 0);
  std::string linux_db;
  ASSERT_TRUE(
      winemu::DosPathToLinux(InstallLib::GetStateDirectoryPath() + u"\\cache.db", &linux_db));
  EXPECT_TRUE(std::filesystem::exists(linux_db));

  // A second start (the registry keeps the callback) works as well.
  FileCache::Stop();
  ASSERT_EQ(FileCache::Start(), 0);

  FileCache::FileFactsRow row;
  EXPECT_EQ(FileCache::GetFileFacts(u"C:\\none", nullptr, row), kStatusNotFound);
  FileCache::Stop();
  EXPECT_EQ(FileCache::GetFileFacts(u"C:\\none", nullptr, row), kStatusShuttingDown);
  FileCache::Stop();
  // The database survives the stop.
  EXPECT_TRUE(std::filesystem::exists(linux_db));
}

TEST_F(FileCacheFeatureTest, ConfigurationSizesTheObjectCache) {
  ASSERT_EQ(FileCache::Start(), 0);
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  auto section = std::make_shared<PolicyConfig::FileCacheSection>();
  section->maxFileObjects = 1;
  ASSERT_EQ(FileCache::OnConfiguration(section, artifacts, response), 0);
  const WString a = winemu::DrivePathOfLinuxPath(root_);
  std::shared_ptr<FileObject> first;
  std::shared_ptr<FileObject> other;
  std::shared_ptr<FileObject> again;
  ASSERT_EQ(FileObjectInMemoryCache::GetFileObject(a, first, 0), 0);
  ASSERT_EQ(FileObjectInMemoryCache::GetFileObject(u"C:\\x", other, 1), 0);
  ASSERT_EQ(FileObjectInMemoryCache::GetFileObject(a, again, 0), 0);
  EXPECT_NE(first.get(), again.get());  // capacity 1 dropped it
  // A null section changes nothing and still answers 0.
  EXPECT_EQ(FileCache::OnConfiguration(nullptr, artifacts, response), 0);
  EXPECT_EQ(FileObjectInMemoryCache::Misses(), 3);
}

TEST_F(FileCacheFeatureTest, AKeyIsRefusedWithoutTheEncryptionAddOn) {
  FileCache::SetKeySource("deployment secret");
  EXPECT_NE(FileCache::Start(), 0);
  FileCache::FileFactsRow row;
  EXPECT_EQ(FileCache::GetFileFacts(u"C:\\none", nullptr, row), kStatusShuttingDown);
}

}  // namespace
