#include "winemu/files/volumes/change_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/sandbox_fixture.h"
#include "testing/wait_for.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace winemu {
namespace {

struct ReadBack {
  uint64_t inode = 0;
  uint64_t generation = 0;
  uint64_t parentInode = 0;
  uint32_t reason = 0;
  std::string name;
  USN usn = 0;
};

// The journal of C:, live: each test starts it on its own sandbox.
class ChangeJournalTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a file-system fanotify watch needs root";
    SandboxFixture::SetUp();
    std::filesystem::create_directories(root_ + "/Users/Public");
    ASSERT_TRUE(StartChangeJournal('C')) << GetLastError();
    root_handle_ = CreateFileW(u"C:\\", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(root_handle_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Query(&start_));
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    if (root_handle_ != INVALID_HANDLE_VALUE) CloseHandle(root_handle_);
    StopChangeJournal('C');
    SandboxFixture::TearDown();
  }

  bool Query(USN_JOURNAL_DATA_V1* data) {
    DWORD returned = 0;
    return DeviceIoControl(root_handle_, FSCTL_QUERY_USN_JOURNAL, nullptr, 0, data, sizeof(*data),
                           &returned, nullptr) &&
           returned == sizeof(*data);
  }

  // Every record from `from` on, in a small buffer so that reads continue.
  std::vector<ReadBack> ReadAll(USN from, uint16_t max_version = 3, DWORD* error = nullptr) {
    std::vector<ReadBack> out;
    READ_USN_JOURNAL_DATA_V1 request;
    request.StartUsn = from;
    request.ReasonMask = 0xFFFFFFFF;
    request.UsnJournalID = start_.UsnJournalID;
    request.MinMajorVersion = 2;
    request.MaxMajorVersion = max_version;
    std::vector<uint8_t> buffer(512);
    for (;;) {
      DWORD returned = 0;
      if (!DeviceIoControl(root_handle_, FSCTL_READ_USN_JOURNAL, &request, sizeof(request),
                           buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
        if (error) *error = GetLastError();
        return out;
      }
      if (returned <= 8) return out;
      for (size_t at = 8; at < returned;) {
        uint32_t length = 0;
        uint16_t version = 0;
        std::memcpy(&length, &buffer[at], 4);
        std::memcpy(&version, &buffer[at + 4], 2);
        ReadBack r;
        if (version == 3) {
          USN_RECORD_V3 h;
          std::memcpy(&h, &buffer[at], offsetof(USN_RECORD_V3, FileName));
          std::memcpy(&r.inode, h.FileReferenceNumber, 8);
          std::memcpy(&r.generation, h.FileReferenceNumber + 8, 8);
          std::memcpy(&r.parentInode, h.ParentFileReferenceNumber, 8);
          r.reason = h.Reason;
          r.usn = h.Usn;
          r.name = Utf16ToUtf8(
              std::u16string_view(reinterpret_cast<const char16_t*>(&buffer[at + h.FileNameOffset]),
                                  h.FileNameLength / 2));
        } else {
          EXPECT_EQ(version, 2);
          USN_RECORD_V2 h;
          std::memcpy(&h, &buffer[at], offsetof(USN_RECORD_V2, FileName));
          r.inode = h.FileReferenceNumber;
          r.parentInode = h.ParentFileReferenceNumber;
          r.reason = h.Reason;
          r.usn = h.Usn;
          r.name = Utf16ToUtf8(
              std::u16string_view(reinterpret_cast<const char16_t*>(&buffer[at + h.FileNameOffset]),
                                  h.FileNameLength / 2));
        }
        out.push_back(r);
        at += length;
      }
      std::memcpy(&request.StartUsn, buffer.data(), 8);
    }
  }

  uint64_t InodeOf(const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(lstat((root_ + "/" + relative).c_str(), &st), 0) << relative;
    return st.st_ino;
  }

  // The reasons of every record of `name` whose file is `inode`.
  static uint32_t ReasonsOf(const std::vector<ReadBack>& records, const std::string& name,
                            uint64_t inode) {
    uint32_t reasons = 0;
    for (const auto& r : records) {
      if (r.name == name && r.inode == inode) reasons |= r.reason;
    }
    return reasons;
  }

  HANDLE root_handle_ = INVALID_HANDLE_VALUE;
  USN_JOURNAL_DATA_V1 start_;
};

TEST_F(ChangeJournalTest, LiveChangesComeBackWithTheirIdsAndReasons) {
  const std::string dir = root_ + "/Users/Public";
  std::ofstream(dir + "/a.txt") << "one";
  const uint64_t a = InodeOf("Users/Public/a.txt");
  { std::ofstream(dir + "/a.txt", std::ios::app) << "two"; }
  ASSERT_EQ(rename((dir + "/a.txt").c_str(), (dir + "/b.txt").c_str()), 0);
  ASSERT_EQ(link((dir + "/b.txt").c_str(), (dir + "/c.txt").c_str()), 0);
  std::ofstream(dir + "/gone.txt") << "x";
  const uint64_t gone = InodeOf("Users/Public/gone.txt");
  ASSERT_EQ(unlink((dir + "/gone.txt").c_str()), 0);
  std::filesystem::create_directories(dir + "/new/deeper");
  std::ofstream(dir + "/new/deeper/inner.txt") << "in";
  const uint64_t inner = InodeOf("Users/Public/new/deeper/inner.txt");
  HANDLE stream = CreateFileW(u"C:\\Users\\Public\\b.txt:tag", GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(stream, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(stream, "s", 1, &written, nullptr));
  CloseHandle(stream);
  // Outside the volume: never journaled.
  const std::string outside = root_ + "-outside.txt";
  std::ofstream(outside) << "o";
  ASSERT_TRUE(SyncChangeJournal('C', 30000));
  std::filesystem::remove(outside);

  const auto records = ReadAll(start_.NextUsn);
  ASSERT_FALSE(records.empty());
  const uint64_t public_dir = InodeOf("Users/Public");
  for (size_t i = 1; i < records.size(); ++i) EXPECT_GT(records[i].usn, records[i - 1].usn);
  for (const auto& r : records) EXPECT_NE(r.name, std::filesystem::path(outside).filename());

  EXPECT_TRUE(ReasonsOf(records, "a.txt", a) & USN_REASON_FILE_CREATE);
  EXPECT_TRUE(ReasonsOf(records, "a.txt", a) & USN_REASON_DATA_OVERWRITE);
  EXPECT_TRUE(ReasonsOf(records, "a.txt", a) & USN_REASON_CLOSE);
  EXPECT_EQ(ReasonsOf(records, "a.txt", a) & USN_REASON_RENAME_OLD_NAME,
            USN_REASON_RENAME_OLD_NAME);
  EXPECT_TRUE(ReasonsOf(records, "b.txt", a) & USN_REASON_RENAME_NEW_NAME);
  EXPECT_TRUE(ReasonsOf(records, "c.txt", a) & USN_REASON_HARD_LINK_CHANGE);
  EXPECT_FALSE(ReasonsOf(records, "c.txt", a) & USN_REASON_FILE_CREATE);
  EXPECT_TRUE(ReasonsOf(records, "gone.txt", gone) & USN_REASON_FILE_CREATE);
  EXPECT_TRUE(ReasonsOf(records, "gone.txt", gone) & USN_REASON_FILE_DELETE);
  // A file in a directory made after the start is journaled too.
  EXPECT_TRUE(ReasonsOf(records, "inner.txt", inner) & USN_REASON_FILE_CREATE);
  // The stream's change belongs to its file.
  EXPECT_TRUE(ReasonsOf(records, "b.txt", a) & USN_REASON_STREAM_CHANGE);
  for (const auto& r : records) {
    EXPECT_NE(r.name.find(".tarnvik-streams"), 0u);
    if (r.name == "a.txt") {
      EXPECT_EQ(r.parentInode, public_dir);
      EXPECT_NE(r.generation, 0u) << "the id carries the generation";
    }
  }

  // Version 2 records carry the inode alone; the USNs are the same.
  const auto v2 = ReadAll(start_.NextUsn, 2);
  ASSERT_EQ(v2.size(), records.size());
  for (size_t i = 0; i < v2.size(); ++i) {
    EXPECT_EQ(v2[i].inode, records[i].inode);
    EXPECT_EQ(v2[i].usn, records[i].usn);
  }
}

// Many new files, some with names beyond ASCII: each has one create record
// under its own name and none is taken for a link of another; a second name
// of one of them is a link. The records come in without a sync too.
TEST_F(ChangeJournalTest, ABurstOfNewFilesKeepsEveryNameAndTellsLinksApart) {
  const std::string dir = root_ + "/Users/Public";
  std::vector<std::string> names = {"Grüße.txt", "日本語.txt", "a-\xF0\x9F\x93\x84.txt"};
  for (int i = 0; i < 3000; ++i) names.push_back("n" + std::to_string(i) + ".txt");
  for (const auto& name : names) std::ofstream(dir + "/" + name) << "x";
  ASSERT_EQ(link((dir + "/n7.txt").c_str(), (dir + "/n7-link.txt").c_str()), 0);

  // Without a sync the watch still takes the burst in, after a moment.
  std::vector<ReadBack> records;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    records = ReadAll(start_.NextUsn);
    bool seen = false;
    for (const auto& r : records) seen = seen || r.name == "n7-link.txt";
    if (seen || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::map<std::string, uint32_t> reasons;
  for (const auto& r : records) reasons[r.name] |= r.reason;
  for (const auto& name : names) {
    ASSERT_TRUE(reasons.count(name)) << name;
    EXPECT_TRUE(reasons[name] & USN_REASON_FILE_CREATE) << name;
    EXPECT_FALSE(reasons[name] & USN_REASON_HARD_LINK_CHANGE) << name;
  }
  EXPECT_TRUE(reasons["n7-link.txt"] & USN_REASON_HARD_LINK_CHANGE);
  EXPECT_FALSE(reasons["n7-link.txt"] & USN_REASON_FILE_CREATE);
}

// A query answers once the watch has taken in what was queued: a change
// made before it is read back at once, without a sync.
TEST_F(ChangeJournalTest, AChangeBeforeAQueryIsInTheJournalItDescribes) {
  std::ofstream(root_ + "/Users/Public/queried.txt") << "q";
  USN_JOURNAL_DATA_V1 now;
  ASSERT_TRUE(Query(&now));
  const uint64_t inode = InodeOf("Users/Public/queried.txt");
  const auto records = ReadAll(start_.NextUsn);
  bool created = false;
  for (const auto& r : records) {
    EXPECT_LT(r.usn, now.NextUsn);
    created = created ||
              (r.name == "queried.txt" && r.inode == inode && (r.reason & USN_REASON_FILE_CREATE));
  }
  EXPECT_TRUE(created);
}

// A query with nothing queued is answered without waking the watch (the
// rollback samples the position of an idle volume every second); one right
// after a change still holds that change, at every try.
TEST_F(ChangeJournalTest, AQueryOfAQuietVolumeLeavesTheWatchAsleepAndMissesNoChange) {
  const uint64_t before = ChangeJournalQuickSyncsForTesting('C');
  USN_JOURNAL_DATA_V1 now;
  // Other processes' events on this file system may be queued at any one
  // query: some query finds the queue empty.
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return Query(&now) && ChangeJournalQuickSyncsForTesting('C') > before; }));
  USN from = now.NextUsn;
  for (int i = 0; i < 20; ++i) {
    const std::string name = "quiet-" + std::to_string(i) + ".txt";
    std::ofstream(root_ + "/Users/Public/" + name) << i;
    ASSERT_TRUE(Query(&now));
    bool created = false;
    for (const auto& r : ReadAll(from)) {
      created = created || (r.name == name && (r.reason & USN_REASON_FILE_CREATE));
    }
    EXPECT_TRUE(created) << name;
    from = now.NextUsn;
  }
}

TEST_F(ChangeJournalTest, AGapStartsANewJournalThatRefusesTheOldId) {
  std::ofstream(root_ + "/Users/Public/before.txt") << "b";
  ASSERT_TRUE(SyncChangeJournal('C', 30000));
  ASSERT_FALSE(ReadAll(start_.NextUsn).empty());

  RestartChangeJournalForTesting('C');
  USN_JOURNAL_DATA_V1 after;
  ASSERT_TRUE(Query(&after));
  EXPECT_NE(after.UsnJournalID, start_.UsnJournalID);
  EXPECT_GE(after.FirstUsn, start_.NextUsn);
  DWORD error = 0;
  EXPECT_TRUE(ReadAll(start_.NextUsn, 3, &error).empty());
  EXPECT_EQ(error, ERROR_JOURNAL_ENTRY_DELETED);

  // The new journal goes on with later changes only.
  std::ofstream(root_ + "/Users/Public/after.txt") << "a";
  ASSERT_TRUE(SyncChangeJournal('C', 30000));
  start_ = after;
  const auto records = ReadAll(after.FirstUsn);
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_NE(r.name, "before.txt");
}

TEST_F(ChangeJournalTest, BadRequestsAreRefused) {
  READ_USN_JOURNAL_DATA_V1 request;
  request.UsnJournalID = start_.UsnJournalID;
  request.ReasonMask = 0xFFFFFFFF;
  request.MinMajorVersion = 4;
  request.MaxMajorVersion = 4;
  uint8_t out[256];
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(root_handle_, FSCTL_READ_USN_JOURNAL, &request, sizeof(request), out,
                               sizeof(out), &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(DeviceIoControl(root_handle_, FSCTL_READ_USN_JOURNAL, &request, 40, out, sizeof(out),
                               &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A record that does not fit a small output is no silent end.
  std::ofstream(root_ + "/Users/Public/x.txt") << "x";
  ASSERT_TRUE(SyncChangeJournal('C', 30000));
  request.MinMajorVersion = 2;
  request.MaxMajorVersion = 3;
  request.StartUsn = start_.NextUsn;
  EXPECT_FALSE(DeviceIoControl(root_handle_, FSCTL_READ_USN_JOURNAL, &request, sizeof(request), out,
                               16, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

}  // namespace
}  // namespace winemu
