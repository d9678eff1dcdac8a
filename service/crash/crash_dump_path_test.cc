// The crash-dump path: the file in the configured cache directory, which is
// created when missing; a path comes back even when it cannot be.
#include "service/crash/crash_dump_path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/install_layout.h"
#include "testing/sandbox_fixture.h"

namespace {

class CrashDumpPathTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    InstallLib::InitializeInstallConfiguration();
    saved_cache_ = InstallLib::CacheDirectory;
  }
  void TearDown() override {
    InstallLib::CacheDirectory = saved_cache_;
    tktest::SandboxFixture::TearDown();
  }

 private:
  WString saved_cache_;
};

TEST_F(CrashDumpPathTest, DefaultCacheDirectoryIsCreatedAndHoldsTheDump) {
  WString path = u"stale";
  EXPECT_EQ(InstallLib::GetCrashDumpPath(path), kStatusSuccess);
  EXPECT_EQ(path, InstallLib::CacheDirectory + u"tarnvikendpoint.dmp");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/Program Files/Tarnvik/Vodazere/cache"));
}

TEST_F(CrashDumpPathTest, ConfiguredDirectoryIsUsedAndCreated) {
  InstallLib::CacheDirectory = u"C:\\alt\\cache\\";
  WString path;
  EXPECT_EQ(InstallLib::GetCrashDumpPath(path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\alt\\cache\\tarnvikendpoint.dmp");
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/alt/cache"));
}

TEST_F(CrashDumpPathTest, PathIsGivenWhenTheDirectoryCannotBeMade) {
  WriteLinuxFile("blocker", "a file where a directory must go");
  InstallLib::CacheDirectory = u"C:\\blocker\\cache\\";
  WString path;
  EXPECT_EQ(InstallLib::GetCrashDumpPath(path), kStatusSuccess);
  EXPECT_EQ(path, u"C:\\blocker\\cache\\tarnvikendpoint.dmp");
}

}  // namespace
