// The result archives against real files in a sandbox of their own, the
// archives read back with the password by minizip and by `unzip -P`.
#include "responseactions/fileapi/result_archive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "responseactions/feature_state.h"
#include "testing/file_api_peer/file_api_peer.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"

namespace ResponseActions {
namespace {

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

class ResultArchiveTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ResetForTesting();
    tktest::FileApiPeer::Options options;
    options.tls = false;
    reader_.emplace(options);
  }
  void TearDown() override {
    reader_.reset();
    ResetForTesting();
    SandboxFixture::TearDown();
  }
  std::string Linux(const std::string& name) { return root_ + "/" + name; }
  static WString Dos(const std::string& name) {
    WString out = u"C:\\";
    for (char c : name) out += static_cast<char16_t>(c);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> Entries(const std::string& name) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
    EXPECT_TRUE(reader_->ReadArchive(Linux(name), entries, error)) << error;
    return entries;
  }

  std::optional<tktest::FileApiPeer> reader_;
};

TEST_F(ResultArchiveTest, PacksOneFileHashingWhatItPacked) {
  const std::string content = RandomBytes(3 * 1048576 + 17, 1);
  WriteLinuxFile("source.bin", content);
  std::string sha;
  uint64_t bytes = 0;
  bool changed = true;
  uint64_t progress_bytes = 0;
  GetFile::OpenFacts facts;
  facts.openedByAnotherProcess = true;
  ASSERT_EQ(ZipFileWithSha256(
                Dos("out.zip"), Dos("source.bin"), u"results/source.bin", nullptr,
                [&](const uint8_t*, size_t length) {
                  progress_bytes += length;
                  return kStatusSuccess;
                },
                sha, bytes, changed, &facts),
            kStatusSuccess);
  EXPECT_EQ(sha, Sha256Hex(content));
  EXPECT_EQ(bytes, content.size());
  EXPECT_EQ(progress_bytes, content.size());
  EXPECT_FALSE(changed);
  EXPECT_FALSE(facts.openedByAnotherProcess);
  const auto entries = Entries("out.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, content);
  std::string unzipped;
  ASSERT_TRUE(reader_->UnzipEntry(Linux("out.zip"), entries[0].first, unzipped));
  EXPECT_EQ(unzipped, content);
  // Another password does not open it.
  tktest::FileApiPeer::Options other;
  other.tls = false;
  other.archive_password = "quibreL";
  tktest::FileApiPeer wrong(other);
  std::vector<std::pair<std::string, std::string>> none;
  std::string error;
  EXPECT_FALSE(wrong.ReadArchive(Linux("out.zip"), none, error));
  EXPECT_FALSE(wrong.UnzipEntry(Linux("out.zip"), entries[0].first, unzipped));

  // The archive is hashed as it lies.
  std::string archive_sha;
  uint64_t archive_size = 0;
  ASSERT_EQ(HashFileSha256(
                Dos("out.zip"), [] { return false; }, archive_sha, archive_size),
            kStatusSuccess);
  EXPECT_EQ(archive_sha, Sha256Hex(ReadLinuxFile("out.zip")));
  EXPECT_EQ(archive_size, ReadLinuxFile("out.zip").size());
  EXPECT_EQ(HashFileSha256(
                Dos("out.zip"), [] { return true; }, archive_sha, archive_size),
            kStatusCanceled);
  EXPECT_EQ(
      HashFileSha256(
          Dos("out.zip"), [] { return false; }, archive_sha, archive_size, [] { return true; }),
      kStatusShuttingDown);
}

TEST_F(ResultArchiveTest, AFileThatChangesWhilePackedIsReported) {
  const std::string content = RandomBytes(2 * 1048576 + 5, 2);
  struct Case {
    const char* name;
    bool shrink;
    NimboStatus expected;
  } cases[] = {{"grows", false, kStatusSuccess}, {"shrinks", true, kStatusDataSizeIsIncorrect}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLinuxFile("moving.bin", content);
    bool touched = false;
    const std::string path = Linux("moving.bin");
    std::string sha;
    uint64_t bytes = 0;
    bool changed = false;
    const NimboStatus status = ZipFileWithSha256(
        Dos("moving.zip"), Dos("moving.bin"), u"moving.bin", nullptr,
        [&](const uint8_t*, size_t) {
          if (!touched) {
            touched = true;
            if (c.shrink) {
              EXPECT_EQ(truncate(path.c_str(), 1048576), 0);
            } else {
              std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes";
            }
          }
          return kStatusSuccess;
        },
        sha, bytes, changed);
    EXPECT_EQ(status, c.expected);
    if (status == kStatusSuccess) {
      EXPECT_TRUE(changed);
      EXPECT_EQ(bytes, content.size());
      EXPECT_EQ(sha, Sha256Hex(content));
    }
  }
}

TEST_F(ResultArchiveTest, ACloudOnlyFileIsRefusedWithoutAnArchive) {
  WriteLinuxFile("placeholder.docx", "local bytes of a placeholder");
  for (uint32_t attribute : {winemu::FILE_ATTRIBUTE_OFFLINE, winemu::FILE_ATTRIBUTE_RECALL_ON_OPEN,
                             winemu::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS}) {
    ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\placeholder.docx", attribute, 0));
    tktest::LogCapture log(kLogInfo);
    std::string sha;
    uint64_t bytes = 0;
    bool changed = false;
    EXPECT_EQ(ZipFileWithSha256(Dos("cloud.zip"), Dos("placeholder.docx"), u"placeholder.docx",
                                nullptr, {}, sha, bytes, changed),
              kStatusFileDataIsOnlyInTheCloud);
    EXPECT_EQ(log.Count(kLogInfo, "its data is only in the cloud"), 1u);
    EXPECT_NE(access(Linux("cloud.zip").c_str(), F_OK), 0);
  }
}

TEST_F(ResultArchiveTest, PacksSeveralFiles) {
  WriteLinuxFile("a.txt", "first");
  std::filesystem::create_directories(Linux("other"));
  WriteLinuxFile("other/a.txt", "second");
  ASSERT_EQ(ZipFiles(Dos("many.zip"), {Dos("a.txt"), Dos("other\\a.txt")},
                     {u"C:\\x\\a.txt", u"C:\\y\\a.txt"}, nullptr, false),
            kStatusSuccess);
  const auto entries = Entries("many.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], std::make_pair(std::string("a.txt"), std::string("first")));
  EXPECT_EQ(entries[1], std::make_pair(std::string("a.txt"), std::string("second")));

  EXPECT_EQ(ZipFiles(Dos("none.zip"), {}, {}, nullptr, false), kStatusFailureCompressingPayload);
  EXPECT_EQ(ZipFiles(Dos("none.zip"), {Dos("a.txt")}, {}, nullptr, false), kStatusInvalidParameter);
}

TEST_F(ResultArchiveTest, ReadsChunksAndRefusesAChangedArchive) {
  const std::string content = RandomBytes(10 * 1000 + 1, 3);
  WriteLinuxFile("archive.zip", content);
  ZipChunks::ZipInfo info{Dos("archive.zip"), "", content.size(), 1000};
  ASSERT_EQ(ZipChunks::ModifiedText(info.path, info.modified), kStatusSuccess);
  EXPECT_EQ(info.modified.size(), std::string("2026-01-05 07:08:09Z").size());
  EXPECT_EQ(info.modified.back(), 'Z');
  std::string data;
  ASSERT_EQ(ZipChunks::ReadChunk(info, 3, data), kStatusSuccess);
  EXPECT_EQ(data, content.substr(3000, 1000));
  ASSERT_EQ(ZipChunks::ReadChunk(info, 10, data), kStatusSuccess);
  EXPECT_EQ(data, content.substr(10000));
  EXPECT_EQ(ZipChunks::ReadChunk(info, 11, data), kStatusAnInvalidIndexWasSupplied);
  ZipChunks::ZipInfo no_chunks = info;
  no_chunks.chunkSize = 0;
  EXPECT_EQ(ZipChunks::ReadChunk(no_chunks, 0, data), kStatusInvalidState);

  // Another last-write time: the archive is no longer the one announced.
  struct utimbuf times {};
  times.actime = times.modtime = 1700000000;
  ASSERT_EQ(utime(Linux("archive.zip").c_str(), &times), 0);
  tktest::LogCapture log(kLogError);
  EXPECT_EQ(ZipChunks::ReadChunk(info, 0, data), kStatusTimestampMismatch);
  EXPECT_EQ(log.Count(kLogError, "expected " + info.modified + ", got 2023-11-14 22:13:20Z"), 1u);
}

// The attribute read's own status reaches the upload: a removed archive is
// "not found", a path through a file is another failure.
TEST_F(ResultArchiveTest, AnArchiveWhoseAttributesCannotBeReadGivesTheReadsStatus) {
  WriteLinuxFile("plain.txt", "x");
  const struct {
    WString path;
    NimboStatus status;
  } kCases[] = {{Dos("gone.zip"), kStatusFailedToResolveFilePath},
                {Dos("plain.txt") + u"\\inner.zip", kStatusExternalFailure}};
  for (const auto& c : kCases) {
    std::string text = "kept";
    EXPECT_EQ(ZipChunks::ModifiedText(c.path, text), c.status);
    ZipChunks::ZipInfo info{c.path, "2026-01-05 07:08:09Z", 10, 10};
    std::string data;
    EXPECT_EQ(ZipChunks::ReadChunk(info, 0, data), c.status);
  }
}

TEST_F(ResultArchiveTest, DescribesUploadedFiles) {
  UploadFileProperties properties;
  properties.path = u"C:\\data\\r\u00e9sum\u00e9.txt";
  properties.directory = u"C:\\data";
  properties.file_name = u"r\u00e9sum\u00e9.txt";
  properties.file_extension = u"txt";
  properties.size = 42;
  properties.mtime = "2026-01-05 07:08:09Z";
  properties.type = "file";
  Quorvel::QuorvelMap brief;
  ASSERT_EQ(UploadFileProperties::ToDocument(properties, brief, false), kStatusSuccess);
  EXPECT_FALSE(brief.HasKey("sha256"));
  EXPECT_FALSE(brief.HasKey("created"));
  EXPECT_TRUE(brief.HasKey("mtime"));
  Quorvel::QuorvelMap full;
  ASSERT_EQ(UploadFileProperties::ToDocument(properties, full, true), kStatusSuccess);
  EXPECT_TRUE(full.HasKey("created"));
  EXPECT_TRUE(full.HasKey("accessed"));

  UploadFileProperties back;
  ASSERT_EQ(UploadFileProperties::FromDocument(back, brief), kStatusSuccess);
  EXPECT_EQ(back.file_name, properties.file_name);
  EXPECT_EQ(back.size, 42u);
  EXPECT_EQ(back.mtime, properties.mtime);

  Quorvel::QuorvelMap no_directory;
  ASSERT_EQ(UploadFileProperties::ToDocument(properties, no_directory, false), kStatusSuccess);
  ASSERT_EQ(no_directory.Remove("directory"), kStatusSuccess);
  EXPECT_NE(UploadFileProperties::FromDocument(back, no_directory), kStatusSuccess);
  Quorvel::QuorvelMap empty_name;
  ASSERT_EQ(UploadFileProperties::ToDocument(properties, empty_name, false), kStatusSuccess);
  ASSERT_EQ(empty_name.SetString("file_name", ""), kStatusSuccess);
  EXPECT_EQ(UploadFileProperties::FromDocument(back, empty_name), kStatusExternalFailure);

  UploadFileProperties moved_from = properties;
  UploadFileProperties moved = std::move(moved_from);
  EXPECT_EQ(moved.file_name, properties.file_name);
  EXPECT_TRUE(moved_from.file_name.empty());
  EXPECT_EQ(moved_from.size, 0u);

  UploadProvider provider;
  ASSERT_EQ(UploadProvider::SetFile(provider, properties), kStatusSuccess);
  EXPECT_EQ(provider.name, "r\xc3\xa9sum\xc3\xa9.txt");
  UploadFileProperties nameless = properties;
  nameless.file_name.clear();
  EXPECT_EQ(UploadProvider::SetFile(provider, nameless), kStatusInvalidParameter);
  EXPECT_EQ(provider.name, "r\xc3\xa9sum\xc3\xa9.txt");
  ASSERT_TRUE(provider.properties.has_value());

  ASSERT_EQ(UploadProvider::SetNamedContent(provider, "stdout.txt", 9, true), kStatusSuccess);
  EXPECT_FALSE(provider.properties.has_value());
  EXPECT_TRUE(provider.truncated);
  auto document = std::make_shared<Quorvel::QuorvelMap>();
  ASSERT_EQ(document->SetString("file_name", "ready.json"), kStatusSuccess);
  ASSERT_EQ(document->SetU64("size", 7), kStatusSuccess);
  ASSERT_EQ(UploadProvider::SetDocument(provider, std::move(document)), kStatusSuccess);
  EXPECT_EQ(provider.name, "ready.json");
  EXPECT_EQ(provider.size, 7u);
  EXPECT_FALSE(provider.truncated);
  EXPECT_EQ(UploadProvider::SetDocument(provider, nullptr), kStatusInvalidParameter);
}

}  // namespace
}  // namespace ResponseActions
