/*
 * Checks the extraction of whole archives below a directory and the fetching of entries by file
 * name into memory. Archives come from Info-ZIP's zip, ZipWriter, ZipFile, and the zip library
 * called directly where a false size or CRC is wanted. Several tests give the same bytes to the
 * file and the buffer entry points, which share the walk over the entries and differ in their
 * input hooks. Failed fetches are also checked for what they leave in the output vector. The
 * archive settings and the buffer free observer are not tied to one object, so the tests that set
 * them put them back.
 */
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/compression/compress_lib.h"
#include "foundation/internal/zip_test_util.h"
#include "platform/files/whole_file_test_util.h"

namespace {

using tktest::kNoObserver;
using tktest::Pattern;
using tktest::RunShell;

class ZipReaderTest : public tktest::ZipSandbox {
 protected:
  std::string ReadAll(const std::string& relative) { return ReadLinuxFile(relative); }

  std::string FileBytes(const std::string& relative) {
    return tktest::ReadWholeLinuxFile(Linux(relative));
  }

  // An archive written with the zip library directly, one stored entry whose
  // declared size and CRC are given, so the reader's checks can be met.
  void WriteDeclaredEntry(const std::string& relative, const std::string& name,
                          const std::string& data, uint64_t declared_size, uint32_t crc) {
    zipFile zip = zipOpen64(Linux(relative).c_str(), APPEND_STATUS_CREATE);
    // An ASSERT macro returns from the function it stands in, so a helper using it must return
    // void, and a failure here ends the helper but not the calling test.
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info{};
    // The last three arguments are level 0, raw 1 and zip64 1. Raw mode makes the library take the
    // bytes as they are and leave size and CRC to the closing call; zip64 leaves room in the
    // header for a 64-bit size.
    ASSERT_EQ(zipOpenNewFileInZip2_64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0,
                                      0, 1, 1),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    // Writes the caller's size and CRC into the headers unchecked. The compressed size is still
    // counted by the library, so "tiny" declared as 150 MiB has 4 stored bytes behind it.
    ASSERT_EQ(zipCloseFileInZipRaw64(zip, declared_size, crc), ZIP_OK);
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  }

  // An archive of stored entries (no compression), written with the zip
  // library directly.
  void WriteStoredEntries(const std::string& relative,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
    zipFile zip = zipOpen64(Linux(relative).c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
      zip_fileinfo info{};
      ASSERT_EQ(
          zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0),
          ZIP_OK);
      ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
      // Unlike the raw close above, this one records the size and CRC the library worked out while
      // writing, so these entries are sound.
      ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  }

  static uint32_t Crc(const std::string& data) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  }
};

// An archive made by Info-ZIP's zip, as peers make them.
TEST_F(ZipReaderTest, FetchesEveryEntryOfANameInArchiveOrder) {
  std::filesystem::create_directories(Linux("src/x"));
  std::filesystem::create_directories(Linux("src/y"));
  WriteLinuxFile("src/x/manifest.json", "{\"x\":1}");
  WriteLinuxFile("src/y/MANIFEST.JSON", "{\"y\":2}");
  WriteLinuxFile("src/manifest.sig", "signature");
  // The order of the names on the command line is the order of the entries, which the buffer
  // checks below rely on.
  const auto zipped = RunShell("cd '" + Linux("src") +
                               "' && zip -q -X ../manifest.zip x/manifest.json y/MANIFEST.JSON "
                               "manifest.sig");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  const std::string archive = FileBytes("manifest.zip");

  std::vector<std::shared_ptr<Buffer>> from_buffer;
  ASSERT_EQ(CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), u"manifest.json",
                                                  from_buffer),
            kStatusSuccess);
  // The comparison ignores case and looks at the last path component, so x/manifest.json and
  // y/MANIFEST.JSON both match while manifest.sig does not.
  ASSERT_EQ(from_buffer.size(), 2u);
  EXPECT_EQ(from_buffer[0]->View(), "{\"x\":1}");
  EXPECT_EQ(from_buffer[1]->View(), "{\"y\":2}");

  std::vector<std::shared_ptr<Buffer>> from_file;
  ASSERT_EQ(CompressLib::ExtractEntriesFromFile(Win("manifest.zip"), u"Manifest.Sig", from_file),
            kStatusSuccess);
  ASSERT_EQ(from_file.size(), 1u);
  EXPECT_EQ(from_file[0]->View(), "signature");

  // A name that is only a suffix of the file names, or a directory part,
  // matches nothing and leaves the output alone.
  for (const char16_t* name : {u"anifest.json", u"json", u"x", u"x/manifest.json"}) {
    // Starting from a filled vector shows that a failed fetch leaves the caller's entries in
    // place; an empty one could not tell that from clearing.
    std::vector<std::shared_ptr<Buffer>> out = from_file;
    EXPECT_EQ(CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(), name, out),
              kStatusInvalidFile);
    EXPECT_EQ(out, from_file);
  }
}

TEST_F(ZipReaderTest, ReadsArchivesTheWriterMade) {
  // The settings are given to a free function and not to the writer, so they are put back to the
  // defaults once the archive is closed.
  CompressLib::SetArchiveSettings(CompressLib::ArchiveSettings{""});
  const std::string big = Pattern(1500000);
  CompressLib::ZipWriter writer;
  ASSERT_EQ(writer.Open(Win("own.zip")), kStatusSuccess);
  ASSERT_EQ(writer.AddBuffer(big.data(), big.size(), "deep/dir/data.bin"), kStatusSuccess);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  CompressLib::SetArchiveSettings(CompressLib::ArchiveSettings{});
  std::vector<std::shared_ptr<Buffer>> out;
  // The wanted name has no directory part and another case than the stored deep/dir/data.bin, and
  // still has to match.
  ASSERT_EQ(CompressLib::ExtractEntriesFromFile(Win("own.zip"), u"DATA.BIN", out), kStatusSuccess);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->View(), big);

  // An archive without entries has nothing to fetch.
  ASSERT_EQ(writer.Open(Win("none.zip")), kStatusSuccess);
  ASSERT_EQ(writer.Close(nullptr), kStatusSuccess);
  EXPECT_EQ(CompressLib::ExtractEntriesFromFile(Win("none.zip"), u"a", out), kStatusInvalidFile);
  // The one element is left from the fetch above: the output is replaced only when a fetch
  // succeeds.
  EXPECT_EQ(out.size(), 1u);
}

TEST_F(ZipReaderTest, EntriesAboveTheMemoryLimitAreSkipped) {
  const uint64_t limit = CompressLib::kMaxEntryReadSize;
  // One byte over the limit is enough to be skipped. The entry is never opened, so the false CRC
  // of 0 plays no part, and the walk ends with nothing found, which gives kStatusInvalidFile and
  // not a decompression failure.
  WriteDeclaredEntry("huge.zip", "dir/big.bin", "tiny", limit + 1, 0);
  std::vector<std::shared_ptr<Buffer>> out;
  EXPECT_EQ(CompressLib::ExtractEntriesFromFile(Win("huge.zip"), u"big.bin", out),
            kStatusInvalidFile);
  EXPECT_TRUE(out.empty());
}

// The largest block of storage a buffer gave back since the last reset.
std::atomic<size_t> g_largest_freed{0};
// Keeps a running maximum without a lock. When the exchange fails, `seen` is reloaded with the
// stored value: with 100 stored and a capacity of 300, a concurrent store of 500 makes the
// exchange fail, `seen` becomes 500 and the loop ends with the larger value kept.
void NoteFreed(const uint8_t*, size_t capacity) {
  size_t seen = g_largest_freed.load();
  while (capacity > seen && !g_largest_freed.compare_exchange_weak(seen, capacity)) {
  }
}

// An entry that declares far more than it holds (as a damaged archive may,
// up to the memory limit) fails as it always did, without storage made for
// the declared size first; an entry that holds what it declares, over
// several growths of its storage, is read whole.
TEST_F(ZipReaderTest, AnEntryIsReadIntoStorageThatGrowsWithItsBytes) {
  const std::string tiny = "tiny";
  const uint64_t declared = 150ull * 1024 * 1024;
  // Above the limit the entry would be skipped before any storage was made, and the test would
  // show nothing about growth.
  ASSERT_LT(declared, CompressLib::kMaxEntryReadSize);
  // The CRC is right for the 4 bytes held, so the declared size is the one thing wrong with the
  // entry.
  WriteDeclaredEntry("liar.zip", "a.txt", tiny, declared, Crc(tiny));
  // Storage starts at 65536 bytes and doubles up to the declared size. If Reserve gives just what
  // is asked, the steps for this entry are 65536, 131072, 262144 and then 300001 instead of
  // 524288.
  const std::string whole = Pattern(300001, 3);
  WriteDeclaredEntry("whole.zip", "a.txt", whole, whole.size(), Crc(whole));
  Buffer::TEST_SetFreeObserver(&NoteFreed);
  g_largest_freed = 0;
  std::vector<std::shared_ptr<Buffer>> out;
  // The first request is for 65536 bytes of storage; the read returns the 4 bytes there are, the
  // next one returns none, and the fetch fails long before 150 MiB is reached.
  EXPECT_EQ(CompressLib::ExtractEntriesFromFile(Win("liar.zip"), u"a.txt", out),
            kStatusFailureDecompressingPayload);
  const std::string liar = FileBytes("liar.zip");
  EXPECT_EQ(CompressLib::ExtractEntriesFromBuffer(liar.data(), liar.size(), u"a.txt", out),
            kStatusFailureDecompressingPayload);
  EXPECT_TRUE(out.empty());
  // The bound leaves room for a few doublings of the first 64 KiB but is far below the declared
  // 150 MiB.
  EXPECT_LE(g_largest_freed.load(), 1024u * 1024u) << "storage made for the declared size";
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "file" : "memory");
    const std::string archive = FileBytes("whole.zip");
    out.clear();
    ASSERT_EQ(from_file ? CompressLib::ExtractEntriesFromFile(Win("whole.zip"), u"a.txt", out)
                        : CompressLib::ExtractEntriesFromBuffer(archive.data(), archive.size(),
                                                                u"a.txt", out),
              kStatusSuccess);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->View(), whole);
  }
  // The observer is set on the class, so it would go on being called for buffers freed by later
  // tests.
  Buffer::TEST_SetFreeObserver(nullptr);
}

// The archive file is read through a buffer of 64 KiB: an archive several
// times that size, read backwards from its end and then entry by entry,
// gives every entry's bytes, and a cut anywhere fails as the same cut in
// memory does.
TEST_F(ZipReaderTest, ArchivesLargerThanTheReadBufferAreReadWhole) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (unsigned i = 0; i < 9; ++i) {
    // Sizes run from 40000 to 112000 bytes, so some entries fit in one 64 KiB read buffer and
    // others span it. Together they hold 684000 bytes, well over the 262144 asserted below.
    entries.emplace_back("dir/e" + std::to_string(i) + ".bin", Pattern(40000 + 9000 * i, i + 1));
  }
  entries.emplace_back("dir/last.txt", "the last entry");
  WriteStoredEntries("big.zip", entries);
  const std::string archive = FileBytes("big.zip");
  ASSERT_GT(archive.size(), 4u * 65536u);
  ASSERT_EQ(CompressLib::ExtractArchive(Win("big.zip"), Win("out")), kStatusSuccess);
  for (const auto& [name, data] : entries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadAll("out/" + name), data);
    std::vector<std::shared_ptr<Buffer>> out;
    const std::string file_name = name.substr(name.rfind('/') + 1);
    // Widening char by char is right here because the names are plain ASCII.
    const std::u16string wide(file_name.begin(), file_name.end());
    ASSERT_EQ(CompressLib::ExtractEntriesFromFile(Win("big.zip"), wide, out), kStatusSuccess);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->View(), data);
  }
  // Cut inside an entry's data, inside the central directory, and before
  // the end record.
  for (const size_t cut : {archive.size() / 2, archive.size() - 200, archive.size() - 10}) {
    SCOPED_TRACE(cut);
    WriteLinuxFile("cut.zip", archive.substr(0, cut));
    std::vector<std::shared_ptr<Buffer>> from_file;
    std::vector<std::shared_ptr<Buffer>> from_memory;
    // The two statuses are not compared with each other: an archive that cannot be opened gives
    // kStatusInvalidFile from a file and kStatusFailureDecompressingPayload from memory.
    const NimboStatus file_status =
        CompressLib::ExtractEntriesFromFile(Win("cut.zip"), u"last.txt", from_file);
    const NimboStatus memory_status =
        CompressLib::ExtractEntriesFromBuffer(archive.data(), cut, u"last.txt", from_memory);
    EXPECT_NE(file_status, kStatusSuccess);
    EXPECT_NE(memory_status, kStatusSuccess);
    EXPECT_NE(CompressLib::ExtractArchive(Win("cut.zip"), Win("cut_out")), kStatusSuccess);
  }
}

TEST_F(ZipReaderTest, DamagedEntriesAndArchivesFail) {
  const std::string data = "some stored data";
  // Declares 26 bytes for the 16 held, with the right CRC, so the read runs dry before the
  // declared size is reached.
  WriteDeclaredEntry("short.zip", "a.txt", data, data.size() + 10, Crc(data));
  // One flipped bit in the CRC. The size is right, so the bytes are all read and the mismatch
  // shows up when the entry is closed.
  WriteDeclaredEntry("crc.zip", "a.txt", data, data.size(), Crc(data) ^ 1);
  WriteDeclaredEntry("good.zip", "a.txt", data, data.size(), Crc(data));
  // good.zip serves as ordinary file content here. What it holds does not matter, since the
  // encrypted flag is rejected before the entry is opened.
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("good.zip"), Win("locked.zip"), u"a.txt", 6, false,
                                 "quibrel", nullptr, false, &kNoObserver),
            kStatusSuccess);
  struct Case {
    const char* archive;
    NimboStatus status;
  } cases[] = {
      {"short.zip", kStatusFailureDecompressingPayload},
      {"crc.zip", kStatusFailureDecompressingPayload},
      {"locked.zip", kStatusFailureDecompressingPayload},  // encrypted: no password here
      {"missing.zip", kStatusInvalidFile},
      {"good.zip", kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::vector<std::shared_ptr<Buffer>> out;
    EXPECT_EQ(CompressLib::ExtractEntriesFromFile(Win(c.archive), u"a.txt", out), c.status);
    EXPECT_EQ(out.size(), c.status == kStatusSuccess ? 1u : 0u);
  }
  std::vector<std::shared_ptr<Buffer>> out;
  // Begins with the signature of a local file header but has no end record, which is what the
  // library looks for first, so opening fails.
  const std::string junk = "PK\x03\x04 definitely not an archive";
  EXPECT_EQ(CompressLib::ExtractEntriesFromBuffer(junk.data(), junk.size(), u"a.txt", out),
            kStatusFailureDecompressingPayload);
  // A null pointer with a length and a valid pointer with length 0 are both turned away before the
  // library is called.
  EXPECT_EQ(CompressLib::ExtractEntriesFromBuffer(nullptr, 10, u"a.txt", out),
            kStatusInvalidParameter);
  EXPECT_EQ(CompressLib::ExtractEntriesFromBuffer(junk.data(), 0, u"a.txt", out),
            kStatusInvalidParameter);
}

// ZipFile stores names as given, which lets the test put climbing and absolute names into an
// archive. On extraction a ".." with nothing before it is dropped, and so is the empty part before
// a leading slash. For a/./b/../c.txt the components go a, then a and b, then a again, then a and
// c.txt.
TEST_F(ZipReaderTest, ExtractArchiveKeepsEveryEntryInsideTheDestination) {
  WriteLinuxFile("payload.txt", "payload");
  struct Entry {
    const char16_t* name;
    const char* lands_at;  // below the destination
  } entries[] = {
      {u"run.ps1", "run.ps1"},
      {u"lib\\helper.ps1", "lib/helper.ps1"},
      {u"../../escape.txt", "escape.txt"},
      {u"/abs/file.txt", "abs/file.txt"},
      {u"a/./b/../c.txt", "a/c.txt"},
      {u"..\\..\\win-escape.txt", "win-escape.txt"},
  };
  bool append = false;
  for (const Entry& e : entries) {
    ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("payload.txt"), Win("script.zip"), e.name, 6,
                                   append, nullptr, nullptr, false, &kNoObserver),
              kStatusSuccess);
    // The first call creates the archive and the following ones add to it.
    append = true;
  }
  // The destination is two levels deep, so that "../../escape.txt" taken literally would land in
  // the sandbox root, and with one step held back in work; both places are checked below.
  ASSERT_EQ(CompressLib::ExtractArchive(Win("script.zip"), Win("work\\out")), kStatusSuccess);
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.lands_at);
    EXPECT_EQ(ReadAll(std::string("work/out/") + e.lands_at), "payload");
  }
  EXPECT_FALSE(std::filesystem::exists(Linux("escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(Linux("work/escape.txt")));
}

// The first two archives open but hold an entry that is refused, one for its encrypted flag and
// one for the ':' in its name. The other two cannot be opened, hence the different status.
TEST_F(ZipReaderTest, ExtractArchiveFailures) {
  WriteLinuxFile("payload.txt", "payload");
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("payload.txt"), Win("locked.zip"), u"a.txt", 6, false,
                                 "quibrel", nullptr, false, &kNoObserver),
            kStatusSuccess);
  ASSERT_EQ(CompressLib::ZipFile(nullptr, Win("payload.txt"), Win("stream.zip"), u"a.txt:hidden", 6,
                                 false, nullptr, nullptr, false, &kNoObserver),
            kStatusSuccess);
  WriteLinuxFile("junk.zip", "not an archive at all");
  struct Case {
    const char* archive;
    NimboStatus status;
  } cases[] = {
      {"locked.zip", kStatusFailureDecompressingPayload},
      {"stream.zip", kStatusFailureDecompressingPayload},
      {"junk.zip", kStatusInvalidFile},
      {"missing.zip", kStatusInvalidFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    EXPECT_EQ(CompressLib::ExtractArchive(Win(c.archive), Win("dest")), c.status);
  }
  // Both refusals come before the output file is created, so not even an empty a.txt may be left.
  EXPECT_FALSE(std::filesystem::exists(Linux("dest/a.txt")));
}

TEST_F(ZipReaderTest, ExtractArchiveCreatesDirectoryEntries) {
  std::filesystem::create_directories(Linux("tree/empty"));
  std::filesystem::create_directories(Linux("tree/sub"));
  WriteLinuxFile("tree/sub/f.txt", "in sub");
  // With -r zip also stores the directories themselves, under names ending in '/'. That is how the
  // empty one gets into the archive; sub has an entry of its own too, so its directory already
  // exists when f.txt is extracted.
  const auto zipped = RunShell("cd '" + Linux("tree") + "' && zip -q -r ../tree.zip empty sub");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.output;
  ASSERT_EQ(CompressLib::ExtractArchive(Win("tree.zip"), Win("x")), kStatusSuccess);
  EXPECT_TRUE(std::filesystem::is_directory(Linux("x/empty")));
  EXPECT_EQ(ReadAll("x/sub/f.txt"), "in sub");
}

}  // namespace
