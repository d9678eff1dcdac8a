#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_test_util.h"

namespace {

using tktest::kNoObserver;
using tktest::ListArchive;
using tktest::Pattern;

class ZipWriterTest : public tktest::ZipSandbox {
 protected:
  void SetUp() override {
    ZipSandbox::SetUp();
    saved_settings_ = CompressLib::GetArchiveSettings();
    CompressLib::SetArchiveSettings(CompressLib::ArchiveSettings{});
  }
  void TearDown() override {
    CompressLib::SetArchiveSettings(saved_settings_);
    ZipSandbox::TearDown();
  }

  CompressLib::ArchiveSettings saved_settings_;
};

TEST_F(ZipWriterTest, WritesEncryptedEntriesThatUnzipAccepts) {
  const std::string big = Pattern(2500000);  // several 1 MiB chunks
  WriteLinuxFile("big.bin", big);
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("out/upload.zip")), kStatusSuccess);  // parent created
  Vantrell::File file;
  OpenForRead(file, "big.bin");
  std::string observed;
  const CompressLib::ChunkObserver observer = [&](const uint8_t* data, size_t length) {
    observed.append(reinterpret_cast<const char*>(data), length);
    return kStatusSuccess;
  };
  size_t added = 0;
  ASSERT_EQ(writer.AddFile(file, "ignored", "files\\big.bin", nullptr, observer, SIZE_MAX, &added),
            kStatusSuccess);
  EXPECT_EQ(added, big.size());
  EXPECT_EQ(observed, big);
  const std::string manifest = "{\"files\":1}";
  ASSERT_EQ(writer.AddBuffer(manifest.data(), manifest.size(), "manifest.json"), kStatusSuccess);
  ASSERT_EQ(writer.AddBuffer(nullptr, 0, "empty.txt"), kStatusSuccess);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  file.Close();

  const auto ok = UnzipTest("out/upload.zip", "quibrel");
  EXPECT_EQ(ok.exit_code, 0) << ok.output;
  EXPECT_NE(UnzipTest("out/upload.zip", "wrong").exit_code, 0);
  EXPECT_EQ(UnzipEntry("out/upload.zip", "files/big.bin", "quibrel"), big);
  EXPECT_EQ(UnzipEntry("out/upload.zip", "manifest.json", "quibrel"), manifest);

  const auto entries = ListArchive(Linux("out/upload.zip"));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "files/big.bin");
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.info.version, 0x0A2Du);
    EXPECT_EQ(entry.info.flag & 0x0801u, 0x0801u);  // UTF-8 name, encrypted
    EXPECT_EQ(entry.info.compression_method, 8u);
  }
  EXPECT_EQ(entries[1].info.external_fa, 0x20u);
  EXPECT_EQ(entries[2].info.uncompressed_size, 0u);
  EXPECT_FALSE(std::filesystem::exists(Linux("out/upload.zip.rewrite")));
}

// Small files (read once), one chunk exactly, and members large enough for
// the deflate on several threads, through both adds; unzip and Python's
// zipfile read every one back with the password.
TEST_F(ZipWriterTest, EveryMemberSizeReadsBackWithIndependentTools) {
  const size_t chunk = 1048576;
  const size_t sizes[] = {1, 4096, chunk, chunk + 1, 4 * chunk, 5 * chunk + 12345};
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("out/sizes.zip")), kStatusSuccess);
  std::vector<std::pair<std::string, std::string>> expected;
  unsigned seed = 1;
  for (size_t size : sizes) {
    const std::string content = Pattern(size, ++seed);
    const std::string name = "f" + std::to_string(size) + ".bin";
    WriteLinuxFile(name, content);
    Vantrell::File file;
    OpenForRead(file, name);
    std::string observed;
    const CompressLib::ChunkObserver observer = [&](const uint8_t* data, size_t length) {
      observed.append(reinterpret_cast<const char*>(data), length);
      return kStatusSuccess;
    };
    ASSERT_EQ(
        writer.AddFile(file, "ignored", "files\\" + name, nullptr, observer, SIZE_MAX, nullptr),
        kStatusSuccess);
    EXPECT_EQ(observed, content) << name;
    expected.emplace_back("files/" + name, content);
    if (size < 4 * chunk) continue;
    const std::string block_name = "m" + std::to_string(size) + ".bin";
    ASSERT_EQ(writer.AddBuffer(content.data(), content.size(), block_name), kStatusSuccess);
    expected.emplace_back(block_name, content);
  }
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);

  const auto tested = UnzipTest("out/sizes.zip", "quibrel");
  EXPECT_EQ(tested.exit_code, 0) << tested.output;
  const std::string python =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "z.extractall(sys.argv[2], pwd=b'quibrel')\n";
  WriteLinuxFile("check.py", python);
  const auto extracted = tktest::RunShell("python3 '" + Linux("check.py") + "' '" +
                                          Linux("out/sizes.zip") + "' '" + Linux("py") + "'");
  ASSERT_EQ(extracted.exit_code, 0) << extracted.output;
  for (const auto& [name, content] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UnzipEntry("out/sizes.zip", name, "quibrel"), content);
    std::ifstream in(Linux("py/" + name), std::ios::binary);
    const std::string from_python((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(from_python, content);
  }
}

TEST_F(ZipWriterTest, WithoutPasswordEntriesAreInTheClear) {
  CompressLib::SetArchiveSettings(CompressLib::ArchiveSettings{""});
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("clear.zip")), kStatusSuccess);
  ASSERT_EQ(writer.AddBuffer("hello", 5, "a.txt"), kStatusSuccess);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  const auto result = UnzipTest("clear.zip", nullptr);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto entries = ListArchive(Linux("clear.zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].info.flag & 1u, 0u);
}

TEST_F(ZipWriterTest, EntryNamesAreCheckedAndSeparatorsTurned) {
  struct Case {
    const char* name;
    bool accepted;
    const char* stored;
  } cases[] = {
      {"dir\\file.txt", true, "dir/file.txt"},
      {"a/b/c.txt", true, "a/b/c.txt"},
      {"caf\xC3\xA9.txt", true, "caf\xC3\xA9.txt"},
      {"../up.txt", false, nullptr},
      {"a/../b", false, nullptr},
      {"a/./b", false, nullptr},
      {"/abs.txt", false, nullptr},
      {"\\abs.txt", false, nullptr},
      {"C:\\drive.txt", false, nullptr},
      {"c:rel.txt", false, nullptr},
      {"a//b", false, nullptr},
      {"dir/", false, nullptr},
      {"", false, nullptr},
      {"bad\xC0\xAF.txt", false, nullptr},  // overlong '/'
  };
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("names.zip")), kStatusSuccess);
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NimboStatus status = writer.AddBuffer("x", 1, c.name);
    EXPECT_EQ(status, c.accepted ? kStatusSuccess : kStatusInvalidParameter);
    if (c.accepted) {
      ++recorded;
      ASSERT_EQ(writer.Entries().size(), recorded);
      EXPECT_EQ(writer.Entries().back().name, c.stored);
    }
    EXPECT_EQ(writer.Entries().size(), recorded);
  }
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  EXPECT_EQ(ListArchive(Linux("names.zip")).size(), recorded);
}

TEST_F(ZipWriterTest, ByteLimitTakesTheFirstBytes) {
  const std::string text = Pattern(5000);
  WriteLinuxFile("f.txt", text);
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("limit.zip")), kStatusSuccess);
  Vantrell::File file;
  OpenForRead(file, "f.txt");
  size_t added = 0;
  ASSERT_EQ(writer.AddFile(file, "", "f.txt", nullptr, kNoObserver, 1234, &added), kStatusSuccess);
  EXPECT_EQ(added, 1234u);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  file.Close();
  EXPECT_EQ(UnzipEntry("limit.zip", "f.txt", "quibrel"), text.substr(0, 1234));
}

// A failed entry (cancel, a file that shrinks, an observer's refusal) keeps
// the archive usable and is removed by Close, which copies the others raw.
TEST_F(ZipWriterTest, FailedEntriesAreDroppedByTheRewrite) {
  const std::string big = Pattern(3 * 1048576 + 10, 7);
  WriteLinuxFile("shrinks.bin", big);
  WriteLinuxFile("cancel.bin", big);
  WriteLinuxFile("keep.bin", Pattern(70000, 3));
  std::atomic<bool> cancel{false};
  struct Case {
    const char* file;
    NimboStatus status;
  } cases[] = {
      {"shrinks.bin", kStatusDataSizeIsIncorrect},
      {"cancel.bin", kStatusCanceled},
      {"keep.bin", kStatusExternalFailure},  // refused by the observer
  };
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("upload.zip")), kStatusSuccess);
  ASSERT_EQ(writer.AddBuffer("first", 5, "first.txt"), kStatusSuccess);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Vantrell::File file;
    OpenForRead(file, c.file);
    const std::string name = c.file;
    const CompressLib::ChunkObserver observer = [&](const uint8_t*, size_t) {
      if (name == "shrinks.bin") std::filesystem::resize_file(Linux(name), 100);
      if (name == "cancel.bin") cancel = true;
      return name == "keep.bin" ? kStatusExternalFailure : kStatusSuccess;
    };
    size_t added = 0;
    EXPECT_EQ(writer.AddFile(file, "", c.file, &cancel, observer, SIZE_MAX, &added), c.status);
    EXPECT_FALSE(writer.Failed());
    cancel = false;
    // The archive stays usable after each failed entry.
    ASSERT_EQ(writer.AddBuffer(c.file, 4, std::string("after-") + c.file), kStatusSuccess);
  }
  EXPECT_EQ(writer.FailedEntryCount(), 3u);
  ASSERT_EQ(writer.Entries().size(), 7u);

  // The first continue check sees the finished archive before the rewrite.
  std::vector<tktest::ListedEntry> before;
  int checks = 0;
  ASSERT_EQ(writer.Close([&] {
    if (checks++ == 0) before = ListArchive(Linux("upload.zip"));
    return kStatusSuccess;
  }),
            kStatusSuccess);
  EXPECT_EQ(checks, 4);
  EXPECT_FALSE(std::filesystem::exists(Linux("upload.zip.rewrite")));
  const auto after = ListArchive(Linux("upload.zip"));
  ASSERT_EQ(before.size(), 7u);
  ASSERT_EQ(after.size(), 4u);
  const char* kept[] = {"first.txt", "after-shrinks.bin", "after-cancel.bin", "after-keep.bin"};
  for (size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(kept[i]);
    EXPECT_EQ(after[i].name, kept[i]);
    // Same stored bytes (compressed and encrypted) as in the original.
    bool found = false;
    for (const auto& entry : before) {
      if (entry.name != after[i].name) continue;
      found = true;
      EXPECT_EQ(entry.raw_data, after[i].raw_data);
      EXPECT_EQ(entry.info.crc, after[i].info.crc);
      EXPECT_EQ(entry.info.flag, after[i].info.flag);
      EXPECT_EQ(entry.info.external_fa, after[i].info.external_fa);
    }
    EXPECT_TRUE(found);
  }
  const auto result = UnzipTest("upload.zip", "quibrel");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

TEST_F(ZipWriterTest, ContinueCheckStopsTheRewriteAndLeavesNoTemporary) {
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("stop.zip")), kStatusSuccess);
  ASSERT_EQ(writer.AddBuffer("a", 1, "a.txt"), kStatusSuccess);
  std::atomic<bool> cancel{true};
  WriteLinuxFile("f.txt", "data");
  Vantrell::File file;
  OpenForRead(file, "f.txt");
  EXPECT_EQ(writer.AddFile(file, "", "f.txt", &cancel, kNoObserver, SIZE_MAX, nullptr),
            kStatusCanceled);
  EXPECT_EQ(writer.Close([] { return kStatusCanceled; }), kStatusCanceled);
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_FALSE(std::filesystem::exists(Linux("stop.zip.rewrite")));
  EXPECT_EQ(ListArchive(Linux("stop.zip")).size(), 2u);  // the original, unchanged
}

TEST_F(ZipWriterTest, StateMachineRefusesOutOfOrderCalls) {
  CompressLib::ZipWriter writer;
  EXPECT_EQ(writer.AddBuffer("a", 1, "a.txt"), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_EQ(writer.Close(nullptr), kStatusInvalidOrUnpermittedStateEncountered);
  WriteLinuxFile("state.zip", "an old file that is replaced");
  ASSERT_EQ(writer.Open(Win("state.zip")), kStatusSuccess);
  EXPECT_EQ(writer.Open(Win("other.zip")), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_TRUE(writer.IsOpen());
  ASSERT_EQ(writer.AddBuffer("a", 1, "a.txt"), kStatusSuccess);
  EXPECT_EQ(writer.AddBuffer(nullptr, 3, "b.txt"), kStatusInvalidParameter);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  EXPECT_EQ(writer.Close(nullptr), kStatusInvalidOrUnpermittedStateEncountered);
  EXPECT_FALSE(std::filesystem::exists(Linux("other.zip")));
  EXPECT_EQ(ListArchive(Linux("state.zip")).size(), 1u);
  // A new open starts afresh.
  ASSERT_EQ(writer.Open(Win("state.zip")), kStatusSuccess);
  EXPECT_TRUE(writer.Entries().empty());
}

TEST_F(ZipWriterTest, ArchiveThatCannotBeCreatedLeavesTheWriterClosed) {
  WriteLinuxFile("blocker", "a file where a directory is needed");
  CompressLib::ZipWriter writer;
  EXPECT_EQ(writer.Open(Win("blocker\\a.zip")), kStatusFailureCompressingPayload);
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_EQ(writer.AddBuffer("a", 1, "a.txt"), kStatusInvalidOrUnpermittedStateEncountered);
}

TEST(CompressLibEntryName, Rule) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"a", true},
      {"dir/sub/file.txt", true},
      {"..a/b..", true},
      {"\xF0\x9F\x98\x80.png", true},  // U+1F600
      {"\xED\x9F\xBF", true},          // U+D7FF
      {std::string(65535, 'x'), true},
      {std::string(65536, 'x'), false},
      {"", false},
      {"/a", false},
      {std::string("a\0b", 3), false},
      {"Z:x", false},
      {"1:x", true},  // not a drive letter
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"\xC1\xBF", false},              // overlong
      {"\xE0\x9F\xBF", false},          // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", false},      // overlong 4-byte
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // 5-byte lead
      {"\xC3", false},                  // truncated
      {"\xC3x", false},                 // bad continuation
      {"\x80", false},                  // stray continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(CompressLib::IsSafeEntryName(c.name), c.safe);
  }
}

}  // namespace
