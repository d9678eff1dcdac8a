// FileToJson over real files: the contents converted, and failures of the
// read and of the conversion leaving the output unchanged.
#include "platform/files/yaml_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "winemu/files/volumes/volumes.h"

namespace YamlLib {
namespace {

constexpr NimboStatus kOk = kStatusSuccess;

class FileToJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("yaml_file_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the file and answers its drive path.
  WString WritePath(const std::string& name, const std::string& contents) {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    WString windows;
    EXPECT_TRUE(winemu::LinuxPathToDos(path.string(), &windows));
    return windows;
  }

  std::filesystem::path dir_;
};

TEST_F(FileToJsonTest, ReadsTheFile) {
  Buffer json;
  ASSERT_EQ(FileToJson(WritePath("config.yml", "a: 1\nb: [x]\n"), json), kOk);
  EXPECT_EQ(json.View(), "{\"a\":1,\"b\":[\"x\"]}");
  ASSERT_EQ(FileToJson(WritePath("empty.yml", ""), json), kOk);
  EXPECT_EQ(json.View(), "");
}

TEST_F(FileToJsonTest, FailuresLeaveTheOutputUnchanged) {
  Buffer json(std::string_view("previous"));
  const WString missing = WritePath("present.yml", "x") + u".missing";
  EXPECT_EQ(FileToJson(missing, json), kStatusNotFound);
  EXPECT_EQ(FileToJson(WritePath("bad.yml", "a: [\n"), json),
            kStatusErrorOccurredDuringYamlParsing);
  EXPECT_EQ(json.View(), "previous");
}

}  // namespace
}  // namespace YamlLib
