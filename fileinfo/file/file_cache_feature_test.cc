#include "fileinfo/file/file_cache_feature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "foundation/storage/vault_lib.h"
#include "platform/install_layout.h"
#include "policy/sections/config_sections.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"

namespace {

class FileCacheFeatureTest : public tktest::SandboxFixture {
 protected:
  // The key source lives in the vault of this test's sandbox.
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    Vault::ResetForTesting();
  }
  void TearDown() override {
    FileCache::Stop();
    Vault::ResetForTesting();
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

// Texts of one stored YARA result: the rule name lands in the row's bytes.
constexpr char kMarkerRule[] = "marker_rule_4d07b9e2";
constexpr char kMarkerHash[] = "9f2c0d";

NimboStatus SaveMarker() {
  auto match = std::make_shared<YaraMatch>();
  match->rule = kMarkerRule;
  return FileCache::SaveYaraResults(kMarkerHash, "rules", "1", {match});
}

bool ReadsMarker() {
  YaraMatches matches;
  return FileCache::GetYaraResults(kMarkerHash, "rules", "1", matches) == kStatusSuccess &&
         matches.size() == 1 && matches[0]->rule == kMarkerRule;
}

std::string DatabaseBytes(const char16_t* name = u"\\cache.db") {
  std::string linux_db;
  EXPECT_TRUE(winemu::DosPathToLinux(InstallLib::GetStateDirectoryPath() + name, &linux_db));
  std::string bytes;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream in(linux_db + suffix, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  return bytes;
}

TEST_F(FileCacheFeatureTest, TheDatabaseIsEncryptedWithTheInstallationsVaultKey) {
  ASSERT_EQ(FileCache::Start(), 0);
  ASSERT_EQ(SaveMarker(), 0);
  FileCache::Stop();
  const std::string bytes = DatabaseBytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(kMarkerRule), std::string::npos);
  EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos);

  // The key source is kept in the vault, so the next start reads the rows.
  const std::shared_ptr<Vault> vault = Vault::Open();
  ASSERT_NE(vault, nullptr);
  VaultEntry source;
  ASSERT_EQ(vault->ReadKey("fileCacheKeySource", 18, source), 0);
  EXPECT_EQ(source.value.size(), 32u);
  ASSERT_EQ(FileCache::Start(), 0);
  EXPECT_TRUE(ReadsMarker());
}

// The cache is not lost to a start: a file another key source wrote is set
// aside whole beside the state directory's new, empty "cache.db".
TEST_F(FileCacheFeatureTest, AnotherKeySourceSetsTheFileAsideAndStartsEmpty) {
  ASSERT_EQ(FileCache::Start(), 0);
  ASSERT_EQ(SaveMarker(), 0);
  FileCache::Stop();
  const std::string before = DatabaseBytes();

  const std::shared_ptr<Vault> vault = Vault::Open();
  ASSERT_NE(vault, nullptr);
  std::string timestamp;
  const std::string other(32, '\x11');
  ASSERT_EQ(vault->SetKey("fileCacheKeySource", 18, other.data(), other.size(), timestamp), 0);
  ASSERT_EQ(FileCache::Start(), 0);
  EXPECT_FALSE(ReadsMarker());
  EXPECT_EQ(SaveMarker(), 0) << "the rebuilt cache takes rows";
  EXPECT_TRUE(ReadsMarker());
  FileCache::Stop();
  EXPECT_EQ(DatabaseBytes(u"\\cache.db.unreadable"), before);
}

}  // namespace
