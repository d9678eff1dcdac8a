/*
 * Checks buffer, open-file and cached hashing against digests known in advance. The plain tests
 * hash memory; the fixture tests write Linux files into a sandbox root, which the code under test
 * sees as drive C:, and open them through the Windows layer. The cache tests add in-process
 * storage functions that count their calls, and some plant digests that do not fit the file, so a
 * result shows whether it was served or computed. Tests about changed files compare identities or
 * write times taken before and after the change.
 */
#include "platform/hashing/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "platform/files/platform_file.h"
#include "platform/hashing/file_cache_ea.h"
#include "platform/hashing/file_cache_ea_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"

namespace {

// 5 MiB and 12345 bytes of (i * 7 + 3) mod 251: crosses the read blocks at
// an odd offset. Digests from an independent implementation.
constexpr size_t kPatternSize = 5 * 1048576 + 12345;
constexpr const char* kPatternMd5 = "8b14a454af714adf2f24d4cdd3e5e4a6";
constexpr const char* kPatternSha1 = "266d6a4cc11e4e52005e0483be4590a622919ea5";
constexpr const char* kPatternSha256 =
    "0a189dabae76d64336c849e8643951098061bf285e3909bbe7888c93bc38c02e";

// 5255225 bytes in all: five full 1 MiB blocks and a last read of 12345 bytes, after which a read
// of nothing ends the loop in UpdateAndFinishFromFile.
std::string Pattern() {
  std::string data(kPatternSize, '\0');
  // The bytes run 3, 10, 17 and so on, and repeat after 251. As 1048576 is no multiple of 251,
  // each full read block starts at another point of the pattern (the second at remainder 149), so
  // blocks swapped, lost or read twice change the digests.
  for (size_t i = 0; i < kPatternSize; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251);
  return data;
}

struct Expected {
  const char* name;
  std::string contents;
  const char* md5;
  const char* sha1;
  const char* sha256;
};

// The empty row covers zero length: data() of an empty string is not null, so HashBuffer accepts
// it, and the file variant reaches its end at the first read.
std::vector<Expected> KnownFiles() {
  return {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"pattern", Pattern(), kPatternMd5, kPatternSha1, kPatternSha256},
  };
}

class HashFileTest : public tktest::SandboxFixture {
 protected:
  static NimboStatus OpenRead(Vantrell::File& file, const WString& path) {
    return PlatformFile::Open(file, false, path, FileAccessKind::Read, false, 7, true);
  }
};

TEST(HashBuffer, KnownAnswers) {
  for (const auto& e : KnownFiles()) {
    SCOPED_TRACE(e.name);
    FileHashes out;
    ASSERT_EQ(Hash::HashBuffer(e.contents.data(), static_cast<int32_t>(e.contents.size()), &out,
                               true, true, true),
              kStatusSuccess);
    EXPECT_EQ(out.md5, e.md5);
    EXPECT_EQ(out.sha1, e.sha1);
    EXPECT_EQ(out.sha256, e.sha256);
  }
}

TEST(HashBuffer, UnrequestedMembersStayAsPassed) {
  const struct {
    // The last row leaves a gap in the middle: the contexts are then MD5 and SHA-256 at positions
    // 0 and 1, and WriteRequested has to pair them with md5 and sha256, not with md5 and sha1.
    bool md5, sha1, sha256;
  } cases[] = {
      {true, false, false}, {false, true, false}, {false, false, true}, {true, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.md5 << c.sha1 << c.sha256);
    // Texts no digest could equal, so an untouched member is told from a written one.
    FileHashes out{"m", "s1", "s256"};
    ASSERT_EQ(Hash::HashBuffer("abc", 3, &out, c.md5, c.sha1, c.sha256), kStatusSuccess);
    EXPECT_EQ(out.md5, c.md5 ? "900150983cd24fb0d6963f7d28e17f72" : "m");
    EXPECT_EQ(out.sha1, c.sha1 ? "a9993e364706816aba3e25717850c26c9cd0d89d" : "s1");
    EXPECT_EQ(out.sha256, c.sha256
                              ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                              : "s256");
  }
}

TEST(HashBuffer, InvalidArguments) {
  FileHashes out{"m", "", ""};
  EXPECT_EQ(Hash::HashBuffer(nullptr, 3, &out, true, true, true), kStatusInvalidParameter);
  EXPECT_EQ(Hash::HashBuffer("abc", 3, nullptr, true, true, true), kStatusInvalidParameter);
  // A negative length would otherwise be read as about 4 GiB.
  EXPECT_EQ(Hash::HashBuffer("abc", -1, &out, true, true, true), kStatusInvalidParameter);
  // With no digest asked for no context is created, and UpdateAndFinishAll refuses the empty
  // vector.
  EXPECT_EQ(Hash::HashBuffer("abc", 3, &out, false, false, false), kStatusInvalidParameter);
  EXPECT_EQ(out.md5, "m");
}

TEST(HashUpdateAndFinishAll, VectorRules) {
  EXPECT_EQ(Hash::UpdateAndFinishAll("abc", 3, {}), kStatusInvalidParameter);
  // Only the first element has to be present; a usable second one does not make up for it.
  EXPECT_EQ(Hash::UpdateAndFinishAll("abc", 3, {nullptr, PlatformHash::Create(HashKind::Md5)}),
            kStatusInvalidParameter);
  auto sha1 = PlatformHash::Create(HashKind::Sha1);
  auto sha512 = PlatformHash::Create(HashKind::Sha512);
  EXPECT_EQ(Hash::UpdateAndFinishAll(nullptr, 3, {sha1}), kStatusInvalidParameter);
  // Empty elements after the first are skipped.
  ASSERT_EQ(Hash::UpdateAndFinishAll("abc", 3, {sha1, nullptr, sha512}), kStatusSuccess);
  EXPECT_TRUE(sha1->finished);
  EXPECT_TRUE(sha512->finished);
  std::string hex;
  // FinishAsHex may follow the finish done by UpdateAndFinishAll and still yields the digest;
  // WriteRequested depends on that.
  ASSERT_EQ(PlatformHash::FinishAsHex(*sha512, hex), kStatusSuccess);
  EXPECT_EQ(hex.substr(0, 16), "ddaf35a193617aba");
  // A finished context stops the next run at its update.
  EXPECT_EQ(Hash::UpdateAndFinishAll("abc", 3, {sha1}), kStatusInvalidState);
}

TEST_F(HashFileTest, KnownAnswersByHandle) {
  for (const auto& e : KnownFiles()) {
    SCOPED_TRACE(e.name);
    WriteLinuxFile(e.name, e.contents);
    Vantrell::File file;
    ASSERT_EQ(OpenRead(file, u"C:\\" + winemu::Utf8ToUtf16(e.name)), kStatusSuccess);
    FileHashes out;
    ASSERT_EQ(Hash::HashOpenFile(file, out, true, true, true), kStatusSuccess);
    EXPECT_EQ(out.md5, e.md5);
    EXPECT_EQ(out.sha1, e.sha1);
    EXPECT_EQ(out.sha256, e.sha256);
    // Hashing again from wherever the position was left gives the same.
    FileHashes again;
    ASSERT_EQ(Hash::HashOpenFile(file, again, false, false, true), kStatusSuccess);
    EXPECT_EQ(again.sha256, e.sha256);
    EXPECT_TRUE(again.md5.empty());
  }
}

TEST_F(HashFileTest, ReadsFromTheStartWhateverThePosition) {
  WriteLinuxFile("abc", "abc");
  Vantrell::File file;
  ASSERT_EQ(OpenRead(file, u"C:\\abc"), kStatusSuccess);
  char first = 0;
  winemu::DWORD got = 0;
  // Moves the file position to 1. Without the rewind in UpdateAndFinishFromFile the digest would
  // be that of bc.
  ASSERT_TRUE(winemu::ReadFile(file.handle, &first, 1, &got, nullptr));
  ASSERT_EQ(got, 1u);
  FileHashes out;
  ASSERT_EQ(Hash::HashOpenFile(file, out, true, false, false), kStatusSuccess);
  EXPECT_EQ(out.md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(HashFileTest, RefusesDirectoriesAndBadHandles) {
  tktest::LogCapture log;
  Vantrell::File dir;
  ASSERT_EQ(std::filesystem::create_directory(root_ + "/dir"), true);
  // A directory opens for its attributes, so the refusal below comes from its attribute bit 0x10,
  // which kHashableAttributes lacks, not from a failed open.
  ASSERT_EQ(PlatformFile::Open(dir, false, u"C:\\dir", FileAccessKind::Attributes, false, 7, false),
            kStatusSuccess);
  FileHashes out;
  EXPECT_EQ(Hash::HashOpenFile(dir, out, true, true, true), kStatusInvalidFile);
  EXPECT_EQ(log.Count(kLogInfo, "Cannot stat open file for hashing"), 1u);

  Vantrell::File closed;
  // A File that was never opened, then one with a null handle: HashOpenFile tests the handle
  // before it creates a context.
  EXPECT_EQ(Hash::HashOpenFile(closed, out, true, true, true), kStatusInvalidParameter);
  closed.handle = nullptr;
  EXPECT_EQ(Hash::HashOpenFile(closed, out, true, true, true), kStatusInvalidParameter);
  closed.handle = winemu::INVALID_HANDLE_VALUE;
  // The lower layer on an unusable handle: the information cannot be read.
  log.Clear();
  // UpdateAndFinishFromFile asks for the file's information before it validates the handle, so the
  // status is kStatusInvalidFile with a log line, not kStatusInvalidState.
  EXPECT_EQ(Hash::UpdateAndFinishFromFile(closed, {PlatformHash::Create(HashKind::Md5)}),
            kStatusInvalidFile);
  EXPECT_EQ(log.Count(kLogInfo, "Cannot stat open file for hashing"), 1u);
  EXPECT_EQ(Hash::UpdateAndFinishFromFile(closed, {}), kStatusInvalidParameter);
  EXPECT_TRUE(out.md5.empty() && out.sha1.empty() && out.sha256.empty());
}

TEST_F(HashFileTest, AttributesDecideWhetherAFileIsRead) {
  tktest::LogCapture log;
  WriteLinuxFile("abc", "abc");
  const struct {
    // Worked through the mask 0xEFA7: the first row is 0x27 and the second 0x2B00, and neither
    // leaves a bit outside it. Offline is 0x1000, and the last three lie above 0xFFFF, so each
    // leaves its bit and is refused before a read.
    winemu::DWORD attributes;
    bool hashed;
  } cases[] = {
      {winemu::FILE_ATTRIBUTE_READONLY | winemu::FILE_ATTRIBUTE_HIDDEN |
           winemu::FILE_ATTRIBUTE_SYSTEM | winemu::FILE_ATTRIBUTE_ARCHIVE,
       true},
      {winemu::FILE_ATTRIBUTE_TEMPORARY | 0x200 /* sparse */ | 0x800 /* compressed */ |
           0x2000 /* not content indexed */,
       true},
      {winemu::FILE_ATTRIBUTE_OFFLINE, false},
      {winemu::FILE_ATTRIBUTE_RECALL_ON_OPEN, false},
      {winemu::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS, false},
      {winemu::FILE_ATTRIBUTE_PINNED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    ASSERT_TRUE(winemu::SetTestFileAttributes(u"C:\\abc", c.attributes, 0));
    Vantrell::File file;
    ASSERT_EQ(OpenRead(file, u"C:\\abc"), kStatusSuccess);
    log.Clear();
    FileHashes out;
    EXPECT_EQ(Hash::HashOpenFile(file, out, true, false, false),
              c.hashed ? kStatusSuccess : kStatusInvalidFile);
    EXPECT_EQ(out.md5, c.hashed ? "900150983cd24fb0d6963f7d28e17f72" : "");
    EXPECT_EQ(log.Count(kLogInfo, "Cannot stat open file for hashing"), c.hashed ? 0u : 1u);
  }
}

TEST_F(HashFileTest, SizeCapIsOneGibibyte) {
  tktest::LogCapture log;
  // Sparse files: the one over the cap is never read.
  WriteLinuxFile("over", "");
  // Growing an empty file with truncate gives 1073741825 zero bytes without storing them, one more
  // than the cap lets through.
  ASSERT_EQ(truncate((root_ + "/over").c_str(), (1 << 30) + 1), 0);
  Vantrell::File over;
  ASSERT_EQ(OpenRead(over, u"C:\\over"), kStatusSuccess);
  FileHashes out;
  EXPECT_EQ(Hash::HashOpenFile(over, out, true, true, true), kStatusTooBig);
  EXPECT_EQ(log.Count(kLogInfo, "Will not hash file over 1GB"), 1u);
  EXPECT_TRUE(out.md5.empty());

  WriteLinuxFile("exact", "");
  ASSERT_EQ(truncate((root_ + "/exact").c_str(), 1 << 30), 0);
  Vantrell::File exact;
  ASSERT_EQ(OpenRead(exact, u"C:\\exact"), kStatusSuccess);
  // Read in full, as 1024 blocks of 1 MiB: the cap refuses only a size greater than 2^30, not one
  // equal to it.
  ASSERT_EQ(Hash::HashOpenFile(exact, out, false, true, false), kStatusSuccess);
  EXPECT_EQ(out.sha1, "2a492f15396a6768bcbca016993f4b4c8b0b5307");  // 2^30 zero bytes
  EXPECT_EQ(log.Count(kLogInfo, "Will not hash file over 1GB"), 1u);
}

// The extended-attribute cache in front of file hashing.
class HashCacheTest : public HashFileTest {
 protected:
  void SetUp() override {
    HashFileTest::SetUp();
    WriteLinuxFile("p.bin", Pattern());
  }
  static constexpr const char16_t* kPath = u"C:\\p.bin";

  // Puts digests into the file's cache that differ from its contents', so
  // that a result taken from the cache can be told from a computed one.
  static void CacheFakeDigests(bool md5, bool sha1, bool sha256) {
    FileCacheEa::Entry e;
    // The lengths are those of real digests: 16, 20 and 32 bytes. In hexadecimal each byte 0x11
    // reads as 11, so the planted MD5 comes back as 32 ones, the SHA-1 as 40 twos and the SHA-256
    // as 64 threes.
    if (md5) e.data.md5 = FileCacheEa::Bytes(16, 0x11);
    if (sha1) e.data.sha1 = FileCacheEa::Bytes(20, 0x22);
    if (sha256) e.data.sha256 = FileCacheEa::Bytes(32, 0x33);
    ASSERT_EQ(FileCacheEa::WriteForPath(e, kPath, 0), kStatusSuccess);
  }
  static FileCacheEa::EntryData Cached() {
    FileCacheEa::Entry e;
    (void)FileCacheEa::ReadForPath(e, kPath, false);
    return e.data;
  }
  static Hash::FileIdentity Identity() {
    Vantrell::File file;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_EQ(OpenRead(file, kPath), kStatusSuccess);
    Hash::FileIdentity identity;
    EXPECT_TRUE(Hash::ReadFileIdentity(file.handle, &identity));
    return identity;
  }
  static winemu::FILETIME LastWrite() {
    Vantrell::File file;
    EXPECT_EQ(OpenRead(file, kPath), kStatusSuccess);
    winemu::FILE_BASIC_INFO basic;
    EXPECT_TRUE(winemu::GetFileInformationByHandleEx(file.handle, winemu::FileBasicInfo, &basic,
                                                     sizeof(basic)));
    // Taken from the same FileBasicInfo query that HashBufferWithEaCache makes, so on an unchanged
    // file the two times are equal to the last unit.
    return winemu::FILETIME::From(basic.LastWriteTime);
  }

  // As a member it is made anew with the fixture of each test, which sets both counters to 0, and
  // its destructor removes the functions when the fixture goes.
  tktest::ScopedLocalStorage storage_;
};

TEST_F(HashCacheTest, ByPathEqualsByHandleAndFillsTheCache) {
  FileHashes by_path;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, by_path, true, true, true), kStatusSuccess);
  EXPECT_EQ(by_path.md5, kPatternMd5);
  EXPECT_EQ(by_path.sha1, kPatternSha1);
  EXPECT_EQ(by_path.sha256, kPatternSha256);
  Vantrell::File file;
  ASSERT_EQ(OpenRead(file, kPath), kStatusSuccess);
  FileHashes by_handle;
  ASSERT_EQ(Hash::HashOpenFile(file, by_handle, true, true, true), kStatusSuccess);
  EXPECT_EQ(by_handle.md5, by_path.md5);
  EXPECT_EQ(by_handle.sha1, by_path.sha1);
  EXPECT_EQ(by_handle.sha256, by_path.sha256);

  // One write carries all three digests, and hashing by handle adds none.
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
  const FileCacheEa::EntryData cached = Cached();
  ASSERT_TRUE(cached.md5 && cached.sha1 && cached.sha256);
  // kPatternSha256 begins with 0a: the cache holds raw bytes, not hexadecimal text.
  EXPECT_EQ((*cached.sha256)[0], 0x0a);
  // A second call is served from the cache and writes nothing.
  FileHashes again;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, again, true, true, true), kStatusSuccess);
  EXPECT_EQ(again.sha256, kPatternSha256);
  EXPECT_EQ(tktest::local_cache_writes.load(), 1);
}

TEST_F(HashCacheTest, CachedDigestsAreServedWithoutHashing) {
  CacheFakeDigests(true, true, true);
  FileHashes out;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, true, true, true), kStatusSuccess);
  EXPECT_EQ(out.md5, std::string(32, '1'));
  EXPECT_EQ(out.sha1, std::string(40, '2'));
  EXPECT_EQ(out.sha256, std::string(64, '3'));
}

TEST_F(HashCacheTest, OnlyTheMissingDigestIsComputedAndAdded) {
  CacheFakeDigests(true, false, false);
  // Planting the digest above may itself count as a write, so the test compares with the count
  // from here on.
  const int writes = tktest::local_cache_writes.load();
  FileHashes out;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, true, false, true), kStatusSuccess);
  EXPECT_EQ(out.md5, std::string(32, '1'));  // from the cache
  EXPECT_EQ(out.sha256, kPatternSha256);     // computed
  EXPECT_TRUE(out.sha1.empty());
  EXPECT_EQ(tktest::local_cache_writes.load(), writes + 1);
  const FileCacheEa::EntryData cached = Cached();
  // The entry read earlier is written back with the new digest added, so the planted MD5 survives.
  EXPECT_EQ(cached.md5, FileCacheEa::Bytes(16, 0x11));
  ASSERT_TRUE(cached.sha256.has_value());
  EXPECT_FALSE(cached.sha1.has_value());
}

TEST_F(HashCacheTest, ChangedFileIsHashedAfresh) {
  FileHashes out;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, false, false, true), kStatusSuccess);
  WriteLinuxFile("p.bin", "abc");
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, false, false, true), kStatusSuccess);
  EXPECT_EQ(out.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same size, other bytes, right away.
  WriteLinuxFile("p.bin", "abd");
  // The contents abc and abd are both 3 bytes long, so the size cannot give the change away.
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, false, false, true), kStatusSuccess);
  EXPECT_EQ(out.sha256, "a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9");
}

TEST_F(HashCacheTest, WithoutDriverDigestsAreComputed) {
  // Takes out the functions storage_ installed. The digests must come out all the same, since
  // HashFileWithEaCache falls through to opening the file when the cache read does not succeed.
  FileCacheEa::SetStorageFunctions(nullptr, nullptr);
  FileHashes out;
  ASSERT_EQ(Hash::HashFileWithEaCache(kPath, out, true, true, true), kStatusSuccess);
  EXPECT_EQ(out.sha1, kPatternSha1);
  EXPECT_EQ(Hash::HashFileWithEaCache(u"", out, true, true, true), kStatusInvalidParameter);
  // The cache read cannot open this path either, but its failure is passed over; the status comes
  // from PlatformFile::Open.
  EXPECT_EQ(Hash::HashFileWithEaCache(u"C:\\missing", out, true, true, true), kStatusNotFound);
}

TEST_F(HashCacheTest, ThreadsHashingOneFileShareTheCache) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index t is copied because the loop variable changes while the threads run; wrong is
    // shared by reference and therefore atomic.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        FileHashes out;
        // Each thread asks for SHA-1 every time and alternates the other: thread 0 wants MD5,
        // SHA-256, MD5 and thread 1 SHA-256, MD5, SHA-256. Entries lacking one digest can thus be
        // read and completed by several threads at once.
        const bool md5 = (t + i) % 2 == 0;
        if (Hash::HashFileWithEaCache(kPath, out, md5, true, !md5) != kStatusSuccess ||
            out.sha1 != kPatternSha1 ||
            (md5 ? out.md5 != kPatternMd5 : out.sha256 != kPatternSha256)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const FileCacheEa::EntryData cached = Cached();
  // Every thread asked for both alternating digests at some point, so all three must have ended up
  // in the entry.
  EXPECT_TRUE(cached.md5 && cached.sha1 && cached.sha256);
}

TEST_F(HashCacheTest, BufferSha256) {
  const std::string data = Pattern();
  const Hash::FileIdentity read_from = Identity();
  FileHashes out;
  ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, read_from, data.data(),
                                              static_cast<int32_t>(data.size()), &out),
            kStatusSuccess);
  EXPECT_EQ(out.sha256, kPatternSha256);
  ASSERT_TRUE(Cached().sha256.has_value());
  // Served from the cache now: the buffer is not hashed.
  FileHashes again;
  ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, read_from, "x", 1, &again), kStatusSuccess);
  EXPECT_EQ(again.sha256, kPatternSha256);
  EXPECT_EQ(Hash::HashBufferSha256WithEaCache(kPath, read_from, nullptr, 1, &again),
            kStatusInvalidParameter);
  // A file that cannot be opened only skips the cache.
  ASSERT_EQ(Hash::HashBufferSha256WithEaCache(u"C:\\missing", read_from, "abc", 3, &again),
            kStatusSuccess);
  EXPECT_EQ(again.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A file that changes under its name gets the digest of its new contents:
// a buffer read before the change is hashed but its digest is not cached
// for the new contents, whose own digest is then computed, cached and
// served.
TEST_F(HashCacheTest, BufferOfAFileChangedUnderItsNameGetsTheNewDigest) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::string path = root_ + "/p.bin";
  const Case cases[] = {
      {"rewritten with the same size and a later write time",
       [&] {
         // Setting the time a second later makes the difference certain, even if both writes fall
         // within one tick of the file system's clock.
         const auto when = std::filesystem::last_write_time(path);
         WriteLinuxFile("p.bin", std::string(Pattern().size(), 'b'));
         std::filesystem::last_write_time(path, when + std::chrono::seconds(1));
       }},
      {"grown", [&] { WriteLinuxFile("p.bin", Pattern() + "more"); }},
      {"replaced by another file",
       [&] {
         WriteLinuxFile("q.bin", "abc");
         std::filesystem::rename(root_ + "/q.bin", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows after the first find the contents the previous row left, so each begins by restoring
    // the pattern.
    WriteLinuxFile("p.bin", Pattern());
    const std::string old_data = Pattern();
    const Hash::FileIdentity old_identity = Identity();
    FileHashes out;
    ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, old_identity, old_data.data(),
                                                static_cast<int32_t>(old_data.size()), &out),
              kStatusSuccess);
    ASSERT_EQ(out.sha256, kPatternSha256);

    c.change();
    const Hash::FileIdentity new_identity = Identity();
    // A guard on the test itself: with equal identities the steps below would show nothing.
    EXPECT_FALSE(new_identity == old_identity);
    // A reader that read the old contents still gets their digest...
    ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, old_identity, old_data.data(),
                                                static_cast<int32_t>(old_data.size()), &out),
              kStatusSuccess);
    EXPECT_EQ(out.sha256, kPatternSha256);
    // ...and the new contents get theirs, computed and then cached.
    const std::string new_data = ReadLinuxFile("p.bin");
    FileHashes expected;
    ASSERT_EQ(Hash::HashBuffer(new_data.data(), static_cast<int32_t>(new_data.size()), &expected,
                               false, false, true),
              kStatusSuccess);
    // If the call with the old buffer had stored its digest, that one would be served here for the
    // new contents.
    ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, new_identity, new_data.data(),
                                                static_cast<int32_t>(new_data.size()), &out),
              kStatusSuccess);
    EXPECT_EQ(out.sha256, expected.sha256);
    // Getting the new digest from a one-byte buffer proves that the call before stored it and that
    // it is served now.
    ASSERT_EQ(Hash::HashBufferSha256WithEaCache(kPath, new_identity, "x", 1, &out), kStatusSuccess);
    EXPECT_EQ(out.sha256, expected.sha256);
  }
}

TEST_F(HashCacheTest, BufferWithMatchingLastWriteTime) {
  const std::string data = Pattern();
  const winemu::FILETIME when = LastWrite();
  FileHashes out;
  ASSERT_EQ(
      Hash::HashBufferWithEaCache(kPath, &when, data.data(), static_cast<int32_t>(data.size()),
                                  &out, true, false, true, true),
      kStatusSuccess);
  EXPECT_EQ(out.md5, kPatternMd5);
  EXPECT_EQ(out.sha256, kPatternSha256);
  const FileCacheEa::EntryData cached = Cached();
  EXPECT_TRUE(cached.md5 && cached.sha256 && !cached.sha1);
  // Now served from the cache.
  FileHashes again;
  ASSERT_EQ(Hash::HashBufferWithEaCache(kPath, &when, "x", 1, &again, true, false, true, true),
            kStatusSuccess);
  EXPECT_EQ(again.md5, kPatternMd5);
}

TEST_F(HashCacheTest, BufferWithOtherLastWriteTimeNeitherUsesNorUpdatesTheCache) {
  // Planted so that a digest taken from the cache would show as 64 threes instead of the one for
  // abc.
  CacheFakeDigests(false, false, true);
  const int reads = tktest::local_cache_reads.load();
  const int writes = tktest::local_cache_writes.load();
  winemu::FILETIME other = LastWrite();
  // Flipping the lowest bit moves the time by a single 100-nanosecond unit: the comparison is
  // exact, with no tolerance.
  other.dwLowDateTime ^= 1;
  FileHashes out;
  ASSERT_EQ(Hash::HashBufferWithEaCache(kPath, &other, "abc", 3, &out, true, false, true, true),
            kStatusSuccess);
  EXPECT_EQ(out.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(out.md5, "900150983cd24fb0d6963f7d28e17f72");
  // Unchanged because usable stays false and FileCacheEa::Read is not even called.
  EXPECT_EQ(tktest::local_cache_reads.load(), reads);
  EXPECT_EQ(tktest::local_cache_writes.load(), writes);
  // No time at all is no match either; update false never writes.
  ASSERT_EQ(Hash::HashBufferWithEaCache(kPath, nullptr, "abc", 3, &out, true, false, false, true),
            kStatusSuccess);
  // Here the time does match, so update is the only thing that holds back the write: the cache has
  // just the planted SHA-256, and the MD5 computed here would be new to it.
  const winemu::FILETIME when = LastWrite();
  ASSERT_EQ(Hash::HashBufferWithEaCache(kPath, &when, "abc", 3, &out, true, false, false, false),
            kStatusSuccess);
  EXPECT_EQ(tktest::local_cache_writes.load(), writes);
  // A file that cannot be opened only skips the cache.
  ASSERT_EQ(
      Hash::HashBufferWithEaCache(u"C:\\missing", &when, "abc", 3, &out, false, true, false, true),
      kStatusSuccess);
  EXPECT_EQ(out.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Hash::HashBufferWithEaCache(kPath, &when, nullptr, 3, &out, true, true, true, true),
            kStatusInvalidParameter);
}

TEST(FileHashes, IsEmpty) {
  // Three rows fill one member alone, since one text is enough to make the record non-empty; short
  // texts do, as only emptiness is looked at.
  const struct {
    FileHashes hashes;
    bool empty;
  } cases[] = {
      {{"", "", ""}, true},      {{"", "", "e3b0"}, false}, {{"d41d", "", ""}, false},
      {{"", "da39", ""}, false}, {{"a", "b", "c"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hashes.IsEmpty(), c.empty)
        << c.hashes.md5 << "/" << c.hashes.sha1 << "/" << c.hashes.sha256;
  }
}

}  // namespace
