/*
 * Runs CompressLib::ZipFile on files written into a sandbox and judges the archives by what comes
 * back out. Inputs get Linux names and are handed over as paths from Win(); the results are read
 * through UnzipTest and UnzipEntry for contents and ListArchive for header fields. The cases cover
 * levels and passwords, appending, a file the caller has already opened, the status of failed
 * calls, and an empty encrypted entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_test_util.h"

namespace {

using tktest::kNoObserver;
using tktest::ListArchive;
using tktest::Pattern;

class ZipFileTest : public tktest::ZipSandbox {};

TEST_F(ZipFileTest, WritesArchivesUnzipAccepts) {
  const std::string text = Pattern(2 * 1048576 + 333);
  WriteLinuxFile("dump.bin", text);
  struct Case {
    const char* what;
    int16_t level;
    const char* password;
    unsigned method;
  } cases[] = {
      {"deflate, clear", 6, nullptr, 8},           {"deflate, encrypted", 6, "quibrel", 8},
      {"stored, encrypted", 0, "quibrel", 0},      {"library default level", -1, nullptr, 8},
      {"best, encrypted", 9, "another secret", 8},
  };
  // The archive name stays the same over the cases with append off, so a later case has to replace
  // the archive left by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("dump.bin"), Win("dump.zip"), u"dump.bin", c.level,
                                   false, c.password, nullptr, true, &kNoObserver),
              kStatusSuccess);
    const auto result = UnzipTest("dump.zip", c.password);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(UnzipEntry("dump.zip", "dump.bin", c.password), text);
    const auto entries = ListArchive(Linux("dump.zip"));
    ASSERT_EQ(entries.size(), 1u);  // replaced, not appended
    EXPECT_EQ(entries[0].info.compression_method, c.method);
    // Bit 0 of the zip flags marks an encrypted entry.
    EXPECT_EQ(entries[0].info.flag & 1u, c.password != nullptr ? 1u : 0u);
    EXPECT_EQ(entries[0].info.version, 0x0A2Du);
    EXPECT_EQ(entries[0].info.uncompressed_size, text.size());
    if (c.password != nullptr) {
      EXPECT_NE(UnzipTest("dump.zip", "wrong").exit_code, 0);
    }
  }
}

TEST_F(ZipFileTest, AppendCreatesAMissingArchiveThenAdds) {
  WriteLinuxFile("one.txt", "first file");
  WriteLinuxFile("two.txt", "second file");
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("one.txt"), Win("bundle.zip"), u"logs\\one.txt", 6,
                                 true, nullptr, nullptr, false, &kNoObserver),
            kStatusSuccess);
  // bundle.zip now exists, so the same append flag takes the add path; level 0 puts a stored entry
  // beside the deflated one.
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("two.txt"), Win("bundle.zip"), u"two.txt", 0, true,
                                 nullptr, nullptr, false, &kNoObserver),
            kStatusSuccess);
  const auto entries = ListArchive(Linux("bundle.zip"));
  ASSERT_EQ(entries.size(), 2u);
  // ZipFile stores the name as given.
  EXPECT_EQ(entries[0].name, "logs\\one.txt");
  EXPECT_EQ(entries[1].name, "two.txt");
  EXPECT_EQ(UnzipEntry("bundle.zip", "two.txt", nullptr), "second file");
  const auto result = UnzipTest("bundle.zip", nullptr);
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

// With a password the source is read once for the CRC and once for the copy. The observer goes to
// the copy alone, so `observed` must equal the text and not hold it twice.
TEST_F(ZipFileTest, ReadsAPassedFileAndFeedsTheObserver) {
  const std::string text = Pattern(1048576 + 5);
  WriteLinuxFile("open.bin", text);
  Vantrell::File file;
  OpenForRead(file, "open.bin");
  std::string observed;
  size_t chunks = 0;
  const CompressLib::ChunkObserver observer = [&](const uint8_t* data, size_t length) {
    observed.append(reinterpret_cast<const char*>(data), length);
    ++chunks;
    return kStatusSuccess;
  };
  // The source path is required but not opened when a file is passed.
  ASSERT_EQ(CompressLib::ZipFile(&file, Win("does-not-exist.bin"), Win("open.zip"), u"open.bin", 6,
                                 false, "quibrel", nullptr, true, &observer),
            kStatusSuccess);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(observed, text);
  // The text is 5 bytes longer than 1 MiB, and those last bytes arrive in a second call.
  EXPECT_EQ(chunks, 2u);
  EXPECT_EQ(UnzipEntry("open.zip", "open.bin", "quibrel"), text);
}

// The cases fail at different stages: argument checks, opening the source, and copying. A failed
// copy's status comes back unchanged, so the observer's own kStatusExternalFailure is expected and
// not the general compression status.
TEST_F(ZipFileTest, Failures) {
  WriteLinuxFile("src.txt", "content");
  std::atomic<bool> canceled{true};
  const CompressLib::ChunkObserver refusing = [](const uint8_t*, size_t) {
    return kStatusExternalFailure;
  };
  struct Case {
    const char* what;
    WString source;
    int16_t level;
    std::atomic<bool>* cancel;
    const CompressLib::ChunkObserver* observer;
    NimboStatus status;
  } cases[] = {
      {"empty source", u"", 6, nullptr, &kNoObserver, kStatusInvalidParameter},
      {"level 10", Win("src.txt"), 10, nullptr, &kNoObserver, kStatusInvalidParameter},
      {"level -2", Win("src.txt"), -2, nullptr, &kNoObserver, kStatusInvalidParameter},
      {"missing source", Win("missing.txt"), 6, nullptr, &kNoObserver, kStatusNotFound},
      {"canceled", Win("src.txt"), 6, &canceled, &kNoObserver, kStatusCanceled},
      {"observer refuses", Win("src.txt"), 6, nullptr, &refusing, kStatusExternalFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CompressLib::ZipFile(nullptr, c.source, Win("fail.zip"), u"src.txt", c.level, false,
                                   nullptr, c.cancel, false, c.observer),
              c.status);
  }
  // The parent directory is missing, so the archive cannot be opened, which ZipFile reports as a
  // compression failure.
  EXPECT_EQ(CompressLib::ZipFile(nullptr, Win("src.txt"), Win("no-dir\\fail.zip"), u"src.txt", 6,
                                 false, nullptr, nullptr, false, &kNoObserver),
            kStatusFailureCompressingPayload);
}

// Size 0 with a password still goes through the CRC read, the copy and the CRC comparison, here
// over no bytes, and must give an entry that passes the unzip test.
TEST_F(ZipFileTest, EmptyFileInExactSizeMode) {
  WriteLinuxFile("empty.txt", "");
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("empty.txt"), Win("empty.zip"), u"empty.txt", 6,
                                 false, "quibrel", nullptr, true, &kNoObserver),
            kStatusSuccess);
  const auto result = UnzipTest("empty.zip", "quibrel");
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
