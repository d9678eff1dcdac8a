/*
 * Checks the plain file object against real files whose bytes and write times the tests set
 * exactly. Load brings the requested kinds into the object, AvailableKinds tells which are held,
 * and GetInformation copies them out to the caller. Facts belong to one version of the file,
 * identified by its write time, so the order of writes and calls within a case matters. Some cases
 * supply the bytes and their time instead of having the disk read. The cases on real PE images are
 * compiled only when a fixture directory is defined.
 */
#include "fileinfo/file/file_object.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/volumes.h"

namespace {

namespace fs = std::filesystem;

// sha256("hello"), md5("hello")
constexpr char kHelloSha256[] = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
constexpr char kHelloMd5[] = "5d41402abc4b2a76b9719d911017c592";

// A file that cannot be opened yields an empty string, not an error; the PE fixture's SetUp relies
// on this to detect absent files.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tk-fileobject-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes the file and sets its last-write time to exactly sec.nsec, so a
  // test controls whether two writes share a time.
  std::string Write(const std::string& name, const std::string& bytes, time_t sec, long nsec) {
    const std::string path = dir_ + "/" + name;
    {
      // The inner block closes the stream before the time is set. A flush after SetTime would move
      // the write time to the present and undo it.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    SetTime(path, sec, nsec);
    return path;
  }
  // Returns void because ASSERT_EQ needs it. A failure ends this helper only, and the calling test
  // runs on, marked as failed.
  static void SetTime(const std::string& path, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  static WString Dos(const std::string& path) { return winemu::DrivePathOfLinuxPath(path); }

  std::string dir_;
};

const FileInfoKinds kAllDigests = FileInfoKinds::Md5 | FileInfoKinds::Sha1 | FileInfoKinds::Sha256;

TEST_F(FileObjectTest, DirectoryAndMissingPath) {
  FileObject directory(Dos(dir_));
  FileInformation out;
  ASSERT_EQ(directory.GetInformation(kAllDigests | FileInfoKinds::PeInfo, out, false), 0);
  // A directory's path comes back with a trailing backslash, although it was given without one.
  EXPECT_EQ(out.path.back(), u'\\');
  EXPECT_EQ(out.size, 0u);
  // 0x10 is the Windows directory attribute. Asking for digests and PE facts of a directory
  // succeeds and simply brings none.
  EXPECT_NE(out.attributes & 0x10, 0u);
  EXPECT_FALSE(out.hashes.has_value());

  FileObject missing(Dos(dir_ + "/nothing-here"));
  EXPECT_FALSE(missing.AttributesKnown());
  bool changed = true;
  EXPECT_EQ(missing.Refresh(missing.FilePath(), &changed), kStatusFailedToResolveFilePath);
  EXPECT_EQ(missing.Load(FileInfoKinds::Sha256, nullptr, nullptr, nullptr),
            kStatusFailedToResolveFilePath);
  EXPECT_EQ(missing.Refresh(WString(), nullptr), kStatusInvalidParameter);
}

// The refusal ignores letter case and accepts different drive letters, but the whole path has to
// match. One extra letter at the end, or a two-letter drive, makes it an ordinary path, which then
// fails because it does not resolve.
TEST_F(FileObjectTest, ChangeJournalLogIsRefusedInBothModes) {
  struct Case {
    const char16_t* path;
    NimboStatus expected;
  };
  const Case cases[] = {
      {u"C:\\System Volume Information\\tracking.log", kStatusInvalidFile},
      {u"z:\\SYSTEM VOLUME INFORMATION\\Tracking.LOG", kStatusInvalidFile},
      {u"D:\\system volume information\\tracking.logx", kStatusFailedToResolveFilePath},
      {u"CD:\\system volume information\\tracking.log", kStatusFailedToResolveFilePath},
  };
  for (const Case& c : cases) {
    FileObject object(c.path);
    EXPECT_EQ(object.Load(FileInfoKinds::Sha256, nullptr, nullptr, nullptr), c.expected)
        << winemu::Utf16ToUtf8(c.path);
    // Supplying the bytes and their time does not lift the refusal, although the file itself would
    // not have to be read.
    if (c.expected == kStatusInvalidFile) {
      auto bytes = std::make_shared<Buffer>("x");
      const winemu::FILETIME time = winemu::FILETIME::From(5);
      EXPECT_EQ(object.Load(FileInfoKinds::Sha256, nullptr, bytes, &time), kStatusInvalidFile);
    }
  }
}

// The bytes and their write time form a pair: either one without the other is refused, even though
// the file exists and could be read from disk.
TEST_F(FileObjectTest, BufferWithoutTimeOrTimeWithoutBuffer) {
  FileObject object(Dos(Write("a.txt", "hello", 1700000000, 0)));
  const winemu::FILETIME time = winemu::FILETIME::From(5);
  EXPECT_EQ(object.Load(FileInfoKinds::Sha256, nullptr, std::make_shared<Buffer>("hello"), nullptr),
            kStatusInvalidParameter);
  EXPECT_EQ(object.Load(FileInfoKinds::Sha256, nullptr, nullptr, &time), kStatusInvalidParameter);
}

TEST_F(FileObjectTest, DigestsAreCopiedOnlyAsRequested) {
  FileObject object(Dos(Write("a.txt", "hello", 1700000000, 0)));
  FileInformation out;
  ASSERT_EQ(object.GetInformation(kAllDigests, out, false), 0);
  ASSERT_TRUE(out.hashes.has_value());
  EXPECT_EQ(out.hashes->sha256, kHelloSha256);
  EXPECT_EQ(out.hashes->md5, kHelloMd5);
  EXPECT_EQ(out.size, 5u);

  // The same `out` is used again, so the empty SHA-256 and SHA-1 also show that values of the
  // previous call do not linger in it.
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Md5, out, false), 0);
  ASSERT_TRUE(out.hashes.has_value());
  EXPECT_EQ(out.hashes->md5, kHelloMd5);
  EXPECT_TRUE(out.hashes->sha256.empty());
  EXPECT_TRUE(out.hashes->sha1.empty());

  FileHashes only_md5;
  only_md5.md5 = "00";
  ASSERT_EQ(object.SetHashes(only_md5), 0);
  // SetHashes replaces the set as a whole: the object held three digests, and after a set with
  // only an MD5 the other two are gone.
  EXPECT_EQ(object.AvailableKinds(), FileInfoKinds::Md5);
  EXPECT_EQ(object.SetHashes(FileHashes{}), kStatusInvalidInput);
}

TEST_F(FileObjectTest, RewriteResetsTheObjectOnceEvenWithinOneSecond) {
  const std::string path = Write("a.txt", "hello", 1700000000, 100000000);
  FileObject object(Dos(path));
  FileHashes hashes;
  ASSERT_EQ(object.GetHashes(hashes), 0);
  EXPECT_EQ(hashes.sha256, kHelloSha256);
  EXPECT_TRUE(object.IsUnchanged());

  // Same second, same size: only the sub-second part tells the write.
  Write("a.txt", "HELLO", 1700000000, 700000000);
  EXPECT_FALSE(object.IsUnchanged());
  EXPECT_TRUE(object.AvailableKinds().Empty());
  // The rewrite is reported once: the check before said changed, the old facts are gone, and the
  // object now stands for the new version.
  EXPECT_TRUE(object.IsUnchanged());
  ASSERT_EQ(object.GetHashes(hashes), 0);
  EXPECT_NE(hashes.sha256, kHelloSha256);

  // A refresh without a `changed` still resets.
  Write("a.txt", "hello", 1700000001, 0);
  ASSERT_EQ(object.Refresh(object.FilePath(), nullptr), 0);
  EXPECT_TRUE(object.AvailableKinds().Empty());
}

TEST_F(FileObjectTest, ExpectedWriteTimeAnswersWithoutTheDisk) {
  const std::string path = Write("a.txt", "hello", 1700000000, 0);
  FileObject object(Dos(path));
  FileInformation out;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Sha256, out, false), 0);
  const winemu::FILETIME known = out.lastWriteTime;
  // With the file gone, a load that went to the disk would fail, so the success below can come
  // only from the facts already held.
  fs::remove(path);
  EXPECT_EQ(object.Load(FileInfoKinds::Sha256, &known, nullptr, nullptr), 0);
  // One FILETIME unit, 100 ns, is enough to differ. The held facts then no longer answer, and the
  // load turns to the missing file.
  const winemu::FILETIME other = winemu::FILETIME::From(known.Value() + 1);
  EXPECT_EQ(object.Load(FileInfoKinds::Sha256, &other, nullptr, nullptr),
            kStatusFailedToResolveFilePath);
}

TEST_F(FileObjectTest, ContentThatIsNotAnImageNeverBecomesAPeObject) {
  // The extension makes the quick tests say "PE"; the bytes say otherwise.
  FileObject object(Dos(Write("fake.exe", std::string(4096, 'A'), 1700000000, 0)));
  FileInformation out;
  EXPECT_FALSE(object.IsKnownNotImage()) << "not looked at yet";
  // A failing status does not mean that nothing was loaded: the digest asked for in the same call
  // is kept, as the checks below show.
  EXPECT_EQ(object.Load(FileInfoKinds::PeInfo | FileInfoKinds::Sha256, nullptr, nullptr, nullptr),
            kStatusInvalidFile);
  EXPECT_TRUE(object.IsKnownNotImage());
  // With the third argument true, kinds that could not be obtained are left empty in `out` and the
  // call still succeeds. With false, as further down, the same failure is returned.
  EXPECT_EQ(object.GetInformation(
                FileInfoKinds::PeInfo | FileInfoKinds::ImpHash | FileInfoKinds::Sha256, out, true),
            0);
  EXPECT_EQ(out.peInfo, nullptr);
  EXPECT_FALSE(out.importHash.has_value());
  ASSERT_TRUE(out.hashes.has_value());  // the digests were stored all the same
  EXPECT_EQ(out.hashes->sha256.size(), 64u);
  EXPECT_EQ(object.GetInformation(FileInfoKinds::PeInfo, out, false), kStatusInvalidFile);
  // A new version of the file is looked at again.
  Write("fake.exe", std::string(4096, 'B'), 1700000001, 0);
  // IsUnchanged is asked first, so the new version has been noticed by the time the mark is read.
  EXPECT_FALSE(object.IsUnchanged());
  EXPECT_FALSE(object.IsKnownNotImage());
}

TEST_F(FileObjectTest, AProgramThatIsNoImageIsKnownAsSuchUntilItChanges) {
  std::string elf(8192, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF" the
  // E would become part of the number.
  elf.replace(0, 4,
              "\x7f"
              "ELF");
  FileObject object(Dos(Write("prog", elf, 1700000000, 0)));
  // The first pass has to examine the file, the second starts with the mark already set. Both must
  // give the same status.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(object.Load(FileInfoKinds::ImpHash, nullptr, nullptr, nullptr), kStatusInvalidFile);
    EXPECT_TRUE(object.IsKnownNotImage());
  }
  // The digests of such a file are still computed.
  FileInformation out;
  ASSERT_EQ(object.Load(FileInfoKinds::Sha256 | FileInfoKinds::ImpHash, nullptr, nullptr, nullptr),
            kStatusInvalidFile);
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Sha256, out, false), 0);
  EXPECT_EQ(out.hashes->sha256.size(), 64u);
  Write("prog", "#!/bin/sh\n", 1700000001, 0);
  EXPECT_FALSE(object.IsUnchanged());
  EXPECT_FALSE(object.IsKnownNotImage());
}

TEST_F(FileObjectTest, BufferModeFileRewrittenAfterTheBufferWasTaken) {
  const std::string path = Write("a.bin", "hello", 1700000000, 0);
  FileObject object(Dos(path));
  FileInformation before;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Md5, before, false), 0);
  // This is the time of the "hello" version. The next write moves the file on disk five seconds
  // ahead, so buffer and disk now disagree.
  const winemu::FILETIME buffer_time = before.lastWriteTime;
  Write("a.bin", "world", 1700000005, 0);

  auto bytes = std::make_shared<Buffer>("hello");
  EXPECT_EQ(
      object.Load(FileInfoKinds::Sha256 | FileInfoKinds::Signature, nullptr, bytes, &buffer_time),
      kStatusTimestampMismatch);
  FileInformation out;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::Sha256 | FileInfoKinds::Signature, out, true,
                                  nullptr, bytes, &buffer_time),
            0);
  ASSERT_TRUE(out.hashes.has_value());
  // Only the MD5 was known before, so this SHA-256 had to be computed from the buffer; the disk
  // already holds "world".
  EXPECT_EQ(out.hashes->sha256, kHelloSha256);
  ASSERT_TRUE(out.signature.has_value());
  // The signature is still reported, as unverified and with a status text, so a caller has to look
  // at `isVerified` and not just at whether a value is present.
  EXPECT_FALSE(out.signature->isVerified);
  EXPECT_EQ(out.signature->statusText, u"errorCode_endpoint: Failed to resolve file path");

  // A buffer of another time first drops what the old time had.
  const winemu::FILETIME other_time = winemu::FILETIME::From(buffer_time.Value() + 10);
  auto other = std::make_shared<Buffer>("world");
  (void)object.Load(FileInfoKinds::Md5, nullptr, other, &other_time);
  EXPECT_EQ(object.AvailableKinds(), FileInfoKinds::Md5);
  // The object now carries the time that came with the buffer, not the one the file has on disk.
  EXPECT_TRUE(object.HasLastWriteTime(&other_time));
}

#ifdef TK_PE_FIXTURE_DIR
const std::string kFixtures = TK_PE_FIXTURE_DIR;

// Looks up a key in a fixture's list of "key, tab, value" lines; an absent key gives an empty
// string. The search includes the preceding newline so that a key inside another line does not
// match, and the first line, which has none, is tested separately. For "imphash\tab12\n", `at` is
// 0, the prefix has 8 characters and `end` is 12, so substr(8, 4) gives "ab12".
std::string ExpectedField(const std::string& name, const std::string& key) {
  const std::string text = ReadText(kFixtures + "/" + name + ".expected");
  const std::string prefix = key + "\t";
  size_t at = text.rfind("\n" + prefix);
  if (text.rfind(prefix, 0) == 0)
    at = 0;
  else if (at == std::string::npos)
    return std::string();
  else
    at += 1;
  const size_t end = text.find('\n', at);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

class FileObjectPeTest : public FileObjectTest {
 protected:
  void SetUp() override {
    FileObjectTest::SetUp();
    image_ = ReadText(kFixtures + "/fixture_x64.dll");
    // Skips the tests when the image is absent or empty, or when a file named MISSING has content.
    // A skip in SetUp keeps the test body from running, so the tests can take `image_` to be
    // filled.
    if (image_.empty() || !ReadText(kFixtures + "/MISSING").empty()) {
      GTEST_SKIP() << "PE fixtures not built";
    }
  }
  std::string image_;
};

TEST_F(FileObjectPeTest, ImportHashAloneStoresNoPeObject) {
  FileObject object(Dos(Write("lib.dll", image_, 1700000000, 0)));
  FileInformation out;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::ImpHash, out, false), 0);
  ASSERT_TRUE(out.importHash.has_value());
  EXPECT_EQ(*out.importHash, ExpectedField("fixture_x64.dll", "imphash"));
  // Equality, not Has: the image was parsed for the hash, but neither a PE object nor other facts
  // may remain in the object.
  EXPECT_EQ(object.AvailableKinds(), FileInfoKinds::ImpHash);
}

TEST_F(FileObjectPeTest, PeInfoBringsVersionAndDotNetAndIsCopiedPerCaller) {
  FileObject object(Dos(Write("lib.dll", image_, 1700000000, 0)));
  FileInformation first;
  FileInformation second;
  const FileInfoKinds kinds = FileInfoKinds::PeInfo | FileInfoKinds::ImpHash |
                              FileInfoKinds::VersionInfo | FileInfoKinds::DotNet;
  ASSERT_EQ(object.GetInformation(kinds, first, false), 0);
  ASSERT_EQ(object.GetInformation(kinds, second, false), 0);
  ASSERT_NE(first.peInfo, nullptr);
  // Each caller gets a PE object of its own, so one caller's changes do not reach another's.
  EXPECT_NE(first.peInfo.get(), second.peInfo.get());
  // `dotNetKnown` separates "examined and not .NET" from "not examined"; `isDotNet` alone would be
  // false in both cases.
  EXPECT_TRUE(first.dotNetKnown);
  EXPECT_FALSE(first.isDotNet);
  ASSERT_TRUE(first.versionInfo.has_value());
  EXPECT_FALSE(first.versionInfo->empty());
  EXPECT_TRUE(object.AvailableKinds().Has(kinds));
}

TEST_F(FileObjectPeTest, TruncatedImageIsRefused) {
  // The front half of the image is kept, so a plausible beginning must not be enough for
  // acceptance.
  FileObject object(Dos(Write("cut.dll", image_.substr(0, image_.size() / 2), 1700000000, 0)));
  FileInformation out;
  EXPECT_EQ(object.GetInformation(FileInfoKinds::PeInfo, out, false), kStatusInvalidFile);
  ASSERT_EQ(object.GetInformation(FileInfoKinds::PeInfo, out, true), 0);
  EXPECT_EQ(out.peInfo, nullptr);
}

TEST_F(FileObjectPeTest, BufferModeParsesTheBufferItself) {
  const std::string path = Write("lib.dll", image_, 1700000000, 0);
  FileObject object(Dos(path));
  FileInformation attrs;
  // An empty set of kinds still fills in the attributes, which supplies the write time to pair
  // with the buffer below.
  ASSERT_EQ(object.GetInformation(FileInfoKinds{}, attrs, false), 0);
  auto bytes = std::make_shared<Buffer>(image_);
  FileInformation out;
  ASSERT_EQ(object.GetInformation(FileInfoKinds::ImpHash | FileInfoKinds::Sha256, out, false,
                                  nullptr, bytes, &attrs.lastWriteTime),
            0);
  ASSERT_TRUE(out.importHash.has_value());
  EXPECT_EQ(*out.importHash, ExpectedField("fixture_x64.dll", "imphash"));
  EXPECT_EQ(out.size, image_.size());
}
#endif

}  // namespace
