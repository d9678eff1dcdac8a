/*
 * Tests the journal reader at three levels. Hand-built byte buffers go through WalkUsnRecords to
 * check bounds, counters and both record layouts; prepared entries go through the merge to check
 * grouping and order; and a live journal in the sandbox runs query, read and merge in sequence.
 * The live tests need root and are skipped otherwise. The crafted tests touch no volume, so they
 * can place each length, offset and USN exactly.
 */
#include "protections/rollback/usn_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "protections/rollback/file_entry_merger.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/file_api.h"

namespace RollbackVolume {
namespace {

using Rollback::SRollbackResultSummary;
using Rollback::SUsnFileEntry;

// One read's output built record by record: the 8-byte next USN, then
// records in the published layouts, each field placed by its offset.
class Output {
 public:
  explicit Output(int64_t next = 0) : bytes_(8, 0) { std::memcpy(bytes_.data(), &next, 8); }

  // A version 2 or 3 record of `id` at `usn`; `name` in UTF-16. The length
  // and name fields may be overridden to craft broken records.
  Output& Record(uint16_t version, uint64_t id, int64_t usn, uint32_t reason,
                 const std::u16string& name = u"f.txt", int64_t length = -1, int name_length = -1) {
    // Versions above 3 borrow the version 3 layout; the walk steps over them by the header alone.
    const bool v3 = version >= 3;
    const size_t fixed = v3 ? 76 : 60;
    // Rounds the record up to a multiple of 8. The name "f.txt" takes 10 bytes, so version 2 gives
    // 60 + 10 = 70, rounded to 72, and version 3 gives 86, rounded to 88.
    const size_t natural = (fixed + name.size() * 2 + 7) & ~size_t{7};
    std::vector<uint8_t> r(natural, 0);
    // An overridden length changes only the field; the natural number of bytes is still appended.
    // A test can thus state a wrong length while the bytes behind it are really there.
    const uint32_t len =
        length < 0 ? static_cast<uint32_t>(natural) : static_cast<uint32_t>(length);
    Put(r, 0, len);
    Put(r, 4, version);
    if (v3) {
      Put(r, 8, id);
      // The complement makes the two halves differ for any id, so a copy of only one half, or of
      // the same half twice, is noticed.
      Put(r, 16, ~id);  // the upper half of a 128-bit id
      Put(r, 40, usn);
      Put(r, 56, reason);
      // The cast matters: Put writes as many bytes as its argument's type has, and a plain int
      // would run over the neighbouring offset field.
      Put(r, 72, static_cast<uint16_t>(name_length < 0 ? name.size() * 2 : name_length));
      Put(r, 74, static_cast<uint16_t>(fixed));
    } else {
      Put(r, 8, id);
      Put(r, 24, usn);
      Put(r, 40, reason);
      Put(r, 56, static_cast<uint16_t>(name_length < 0 ? name.size() * 2 : name_length));
      Put(r, 58, static_cast<uint16_t>(fixed));
    }
    std::memcpy(r.data() + fixed, name.data(), name.size() * 2);
    bytes_.insert(bytes_.end(), r.begin(), r.end());
    return *this;
  }
  // Drops the last `n` bytes (a record cut short).
  Output& Truncate(size_t n) {
    // Cuts from the end of the whole output, so the last record keeps its stated length but loses
    // bytes.
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  template <typename T>
  static void Put(std::vector<uint8_t>& r, size_t at, T value) {
    std::memcpy(r.data() + at, &value, sizeof(value));
  }
  std::vector<uint8_t> bytes_;
};

// One crafted output with its window and everything the walk should report. The counters and the
// last USN are expected values of the summary, which starts at zero in each case.
struct WalkCase {
  const char* what;
  Output output;
  int64_t start;
  int64_t end;
  WalkEnd result;
  std::vector<uint64_t> ids;  // low 64 bits of the entries, in order
  uint64_t enumerated;
  uint64_t processed;
  uint64_t unknown;
  bool endReached;
  int64_t lastUsn;
};

// Each malformed row is meant to trip one particular check. Two 72-byte version 2 records cut by 4
// leave 68 bytes for the second, so its length runs past the data while the first entry stays. The
// stated lengths 56 and 72 fit inside the 64 and 80 bytes present, so only the minimums of 62 and
// 78 refuse them. The length of 4 is below the 8-byte header and is refused before the version is
// looked at.
TEST(UsnRecordWalkTest, CraftedBuffers) {
  const std::vector<WalkCase> cases = {
      {"v2 and v3 records in the window",
       Output().Record(2, 7, 100, 1).Record(3, 8, 200, 2),
       100,
       1000,
       WalkEnd::kGoOn,
       {7, 8},
       2,
       2,
       0,
       false,
       200},
      {"records before the start are counted, not kept",
       Output().Record(2, 1, 50, 1).Record(2, 2, 150, 1),
       100,
       1000,
       WalkEnd::kGoOn,
       {2},
       2,
       1,
       0,
       false,
       150},
      {"the record at the end stamp ends the walk uncounted",
       Output().Record(3, 1, 100, 1).Record(3, 2, 500, 1).Record(3, 3, 600, 1),
       100,
       500,
       WalkEnd::kEndReached,
       {1},
       1,
       1,
       0,
       true,
       500},
      {"start equal to end: nothing kept",
       Output().Record(3, 1, 500, 1),
       500,
       500,
       WalkEnd::kEndReached,
       {},
       0,
       0,
       0,
       true,
       500},
      {"a v4 record is counted and stepped over whatever its USN",
       Output().Record(4, 9, 9999, 1).Record(2, 3, 120, 1),
       100,
       1000,
       WalkEnd::kGoOn,
       {3},
       2,
       1,
       1,
       false,
       120},
      {"a record running past the bytes ends the walk, earlier entries stay",
       Output().Record(2, 1, 100, 1).Record(2, 2, 110, 1).Truncate(4),
       100,
       1000,
       WalkEnd::kMalformed,
       {1},
       1,
       1,
       0,
       false,
       100},
      {"a header cut short",
       Output().Record(3, 1, 100, 1).Truncate(77),
       0,
       1000,
       WalkEnd::kMalformed,
       {},
       0,
       0,
       0,
       false,
       0},
      {"a name past its record's length",
       Output().Record(3, 1, 100, 1).Record(3, 2, 110, 1, u"ab", -1, 200),
       100,
       1000,
       WalkEnd::kMalformed,
       {1},
       1,
       1,
       0,
       false,
       100},
      {"a v2 length below the smallest valid one",
       Output().Record(2, 1, 100, 1, u"", 56),
       0,
       1000,
       WalkEnd::kMalformed,
       {},
       0,
       0,
       0,
       false,
       0},
      {"a v3 length below the smallest valid one",
       Output().Record(3, 1, 100, 1, u"", 72),
       0,
       1000,
       WalkEnd::kMalformed,
       {},
       0,
       0,
       0,
       false,
       0},
      {"a length below the header never loops",
       Output().Record(4, 1, 100, 1, u"", 4),
       0,
       1000,
       WalkEnd::kMalformed,
       {},
       0,
       0,
       0,
       false,
       0},
      {"only the next USN", Output(), 0, 1000, WalkEnd::kGoOn, {}, 0, 0, 0, false, 0},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh summary and list for each case, because the walk adds to whatever it is given.
    SRollbackResultSummary summary;
    std::vector<SUsnFileEntry> entries;
    EXPECT_EQ(WalkUsnRecords(c.output.bytes().data(), c.output.bytes().size(), c.start, c.end,
                             summary, entries),
              c.result);
    // Must be an ASSERT: the loop below indexes the expected ids by the number of entries.
    ASSERT_EQ(entries.size(), c.ids.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      uint64_t low = 0;
      std::memcpy(&low, entries[i].descriptor.FileId, 8);
      EXPECT_EQ(low, c.ids[i]);
      // 24 is the full descriptor: 4 bytes of size, 4 of type and 16 of id.
      EXPECT_EQ(entries[i].descriptor.dwSize, 24u);
    }
    EXPECT_EQ(summary.UsnEnumeratedCount, c.enumerated);
    EXPECT_EQ(summary.UsnProcessedCount, c.processed);
    EXPECT_EQ(summary.UsnUnknownVerCount, c.unknown);
    EXPECT_EQ(summary.UsnEndReached, c.endReached);
    EXPECT_EQ(summary.LastEnumeratedUsn, c.lastUsn);
  }
}

TEST(UsnRecordWalkTest, EntriesCarryTheIdFormOfTheirVersion) {
  Output output;
  // Both USNs, 10 and 20, lie inside the window from 0 to 100, so each record gives an entry.
  output.Record(2, 0x1122334455667788ull, 10, 0x100).Record(3, 0x0102030405060708ull, 20, 0x200);
  SRollbackResultSummary summary;
  std::vector<SUsnFileEntry> entries;
  ASSERT_EQ(WalkUsnRecords(output.bytes().data(), output.bytes().size(), 0, 100, summary, entries),
            WalkEnd::kGoOn);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].descriptor.Type, winemu::FileIdType);
  EXPECT_EQ(entries[0].reason, 0x100u);
  // Starts at a nonzero value, so the zero expected below must really come from the descriptor.
  uint64_t upper = 1;
  std::memcpy(&upper, entries[0].descriptor.FileId + 8, 8);
  EXPECT_EQ(upper, 0u) << "a v2 id has no upper half";
  EXPECT_EQ(entries[1].descriptor.Type, winemu::ExtendedFileIdType);
  EXPECT_EQ(entries[1].reason, 0x200u);
  std::memcpy(&upper, entries[1].descriptor.FileId + 8, 8);
  EXPECT_EQ(upper, ~0x0102030405060708ull);
}

// Two calls with the same id and type give byte-identical descriptors, which is what the merge
// groups by. The id fills the lower 8 bytes only, and the size field keeps its initial value in
// every entry.
SUsnFileEntry EntryOf(uint64_t id, uint32_t reason, uint32_t type = winemu::ExtendedFileIdType) {
  SUsnFileEntry e;
  e.descriptor.Type = type;
  std::memcpy(e.descriptor.FileId, &id, 8);
  e.reason = reason;
  return e;
}

TEST(FileEntryMergeTest, OneEntryPerFileInFirstChangeOrderWithAllReasons) {
  // File 5 appears three times with other files in between, so its reasons must be gathered across
  // gaps: 0x1 | 0x2 | 0x80000000 is 0x80000003. It keeps the first place because its first change
  // came first. Id 6 appears under two types and must stay two files, which makes four in all.
  std::vector<SUsnFileEntry> entries = {EntryOf(5, 0x1), EntryOf(6, 0x100), EntryOf(5, 0x2),
                                        EntryOf(7, 0x200), EntryOf(5, 0x80000000),
                                        // the same id bytes under another type: another file
                                        EntryOf(6, 0x4, winemu::FileIdType)};
  SRollbackResultSummary summary;
  const auto files = MergeFileEntries(entries, summary);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(summary.FilesToRevertCount, 4u);
  EXPECT_TRUE(summary.RevertEndReached);
  EXPECT_EQ(files[0].reason, 0x80000003u);
  EXPECT_EQ(files[1].reason, 0x100u);
  EXPECT_EQ(files[2].reason, 0x200u);
  EXPECT_EQ(files[3].reason, 0x4u);
  EXPECT_EQ(files[3].descriptor.Type, winemu::FileIdType);
}

// Uses the merger directly to put 50000 distinct files through it. The first pass adds them all,
// and the next two must find each one again after the growth, without duplicates or lost order.
TEST(FileEntryMergeTest, ManyFilesSurviveTheTableGrowing) {
  Rollback::FileEntryMerger merger;
  constexpr uint64_t kFiles = 50000;
  for (int pass = 0; pass < 3; ++pass) {
    // Ids that are multiples of 4096 share twelve zero low bits, a hard pattern for a lookup that
    // relies on the low bits. The passes add reasons 1, 2 and 4, so every file ends with 7.
    for (uint64_t i = 0; i < kFiles; ++i) merger.Add(EntryOf(i * 4096, 1u << pass));
  }
  const auto files = merger.Take();
  ASSERT_EQ(files.size(), kFiles);
  for (uint64_t i = 0; i < kFiles; ++i) {
    uint64_t id = 0;
    std::memcpy(&id, files[i].descriptor.FileId, 8);
    ASSERT_EQ(id, i * 4096);
    ASSERT_EQ(files[i].reason, 7u);
  }
}

// The reading loop over the live journal of the sandbox's volume.
class UsnReadTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    // The skip returns before the sandbox is set up or the journal started.
    if (geteuid() != 0) GTEST_SKIP() << "the live change journal needs root";
    SandboxFixture::SetUp();
    ASSERT_TRUE(winemu::StartChangeJournal('C'));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a skip in SetUp, so the same check keeps it from
    // tearing down a sandbox that was never set up.
    if (geteuid() != 0) return;
    // Undone in reverse order: the journal stops while the sandbox it was started on still exists.
    winemu::StopChangeJournal('C');
    SandboxFixture::TearDown();
  }
};

TEST_F(UsnReadTest, ReadsTheWindowAcrossManyReadsAndStopsWithoutProgress) {
  // The stamp taken before the writes is the start of the window, so earlier journal activity
  // stays out of it.
  winemu::USN_JOURNAL_DATA_V1 before;
  ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", before), kStatusSuccess);
  // Enough records for several 4096-byte reads.
  for (int i = 0; i < 120; ++i) WriteLinuxFile("file-" + std::to_string(i) + ".txt", "x");
  // The second stamp may be taken only when the writes have reached the journal; otherwise the
  // window could close before the last files.
  ASSERT_TRUE(winemu::SyncChangeJournal('C', 30000));
  winemu::USN_JOURNAL_DATA_V1 after;
  ASSERT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", after), kStatusSuccess);
  // The two stamps can be compared only if they come from the same journal.
  ASSERT_EQ(after.UsnJournalID, before.UsnJournalID);
  ASSERT_GT(after.NextUsn, before.NextUsn);

  // The reader neither opens nor closes its volume, so the handle is owned here and closed at the
  // end of the test.
  winemu::HANDLE volume = winemu::CreateFileW(
      u"\\\\?\\C:", winemu::GENERIC_READ | winemu::GENERIC_WRITE,
      winemu::FILE_SHARE_READ | winemu::FILE_SHARE_WRITE | winemu::FILE_SHARE_DELETE, nullptr,
      winemu::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, winemu::INVALID_HANDLE_VALUE);
  // The end stamp is the next USN: nothing reaches it yet, and the reader
  // ends when a read brings nothing new instead of asking forever.
  SRollbackResultSummary summary;
  const auto entries =
      ReadUsnRecords(volume, before.UsnJournalID, before.NextUsn, after.NextUsn, summary);
  // The kernel folds a file's queued events into one, so each file gives
  // at least one record; 120 of them need several 4096-byte reads.
  EXPECT_GE(entries.size(), 120u);
  // A rough size check at about 100 bytes a record: a version 3 record for "file-0.txt" takes 96
  // and one for "file-119.txt" takes 104. At 120 records that is some 12000 bytes, well above one
  // 4096-byte buffer, so the loop must have continued from a next USN at least once.
  EXPECT_GT(summary.UsnEnumeratedCount * 100, 4096u);
  // Every processed record gives one entry, across all reads.
  EXPECT_EQ(summary.UsnProcessedCount, entries.size());
  EXPECT_FALSE(summary.UsnEndReached);

  SRollbackResultSummary merged;
  const auto files = MergeFileEntries(entries, merged);
  // However many records each file produced, the merge must bring them down to exactly one per
  // file.
  EXPECT_EQ(files.size(), 120u);
  for (const auto& file : files) {
    // The create reason may stand only in a file's first record; it survives because the merge ORs
    // the reasons.
    EXPECT_TRUE(file.reason & winemu::USN_REASON_FILE_CREATE);
    EXPECT_EQ(file.descriptor.Type, winemu::ExtendedFileIdType);
  }

  // Another journal's id reads nothing.
  SRollbackResultSummary other;
  // Flipping one bit makes an id that is not this journal's. The read fails, and the failure shows
  // as an empty list, not as a status.
  EXPECT_TRUE(ReadUsnRecords(volume, before.UsnJournalID ^ 1, before.NextUsn, after.NextUsn, other)
                  .empty());
  winemu::CloseHandle(volume);
}

// Covers both failures of the query in turn: a drive that cannot be opened, then a volume that
// opens but whose journal has been stopped, so that the control call fails.
TEST_F(UsnReadTest, AQueryOfAVolumeWithoutAJournalFails) {
  winemu::USN_JOURNAL_DATA_V1 data;
  EXPECT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\Q:", data), kStatusFailureToOpenFile);
  winemu::StopChangeJournal('C');
  EXPECT_EQ(RollbackUsnUtils::QueryUsnJournal(u"\\\\?\\C:", data), kStatusAnIoctlCallFailed);
}

}  // namespace
}  // namespace RollbackVolume
