// Tier-1: the file road through the filter manager: what the open path
// follows, what the change tracking marks, and which reports the last
// close makes, with their names, kinds, processes and forms.
#include <functional>

#include "Kernel/WinDriver/file_road_test_util.h"
#include "Kernel/WinDriver/file_tracking.h"
#include "Kernel/WinDriver/name_patterns.h"

namespace {

using namespace kernelemu;
using namespace windriver;
using tktest::FileRoadFixture;
using tktest::OpenFacts;
using tktest::TestHandle;

class FileRoadTest : public FileRoadFixture {};

OpenFacts CreateNew(uint32_t share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  OpenFacts facts;
  facts.share = share;
  facts.disposition = FILE_CREATE;
  facts.result = FILE_CREATED;
  return facts;
}

TEST_F(FileRoadTest, LastCloseReportsWhatHappenedToTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::string content;  // empty: the file does not exist before
    OpenFacts open;
    bool write;
    std::vector<uint32_t> kinds;
    uint32_t type;
  };
  OpenFacts delete_on_close;
  delete_on_close.access = DELETE;
  delete_on_close.options = FILE_DELETE_ON_CLOSE;
  OpenFacts overwrite;
  overwrite.disposition = FILE_OVERWRITE_IF;
  overwrite.result = FILE_OVERWRITTEN;
  const Case cases[] = {
      {"existing text file written",
       "a.txt",
       "hello",
       {},
       true,
       {wire::kFileModified},
       wire::SYNC_LOCAL_FILE},
      {"existing plain data file written", "b.dat", std::string(100, 'd'), {}, true, {}, 0},
      {"new executable written",
       "c.exe",
       "",
       CreateNew(),
       true,
       {wire::kFileCreated},
       wire::SYNC_LOCAL_FILE},
      {"text file deleted on close",
       "d.txt",
       "bye",
       delete_on_close,
       false,
       {wire::kFileDeleted},
       wire::SYNC_LOCAL_FILE},
      {"text file overwritten",
       "e.txt",
       "old",
       overwrite,
       true,
       {wire::kFileOverwritten},
       wire::SYNC_LOCAL_FILE},
      {"new file through an exclusive handle",
       "f.txt",
       "",
       CreateNew(0),
       true,
       {wire::kFileCreated},
       wire::ASYNC_LOCAL_FILE},
      {"existing text file only opened", "g.txt", "x", {}, false, {}, 0},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) WriteLinuxFile(c.file, c.content);
    TestHandle handle;
    ASSERT_EQ(Open(handle, c.file, 100, c.open), STATUS_SUCCESS) << c.name;
    if (c.write) Write(handle, 100);
    Close(handle, 100);
    const auto reports = Reports();
    EXPECT_EQ(Kinds(reports), c.kinds) << c.name;
    for (const auto& r : reports) {
      EXPECT_EQ(r.head.type, c.type) << c.name;
      EXPECT_EQ(Field(r.file_name), u"T:\\" + std::u16string(c.file.begin(), c.file.end()))
          << c.name;
      EXPECT_EQ(r.process_id, 100u) << c.name;
      EXPECT_EQ(r.parent_process_id, 4u) << c.name;
      EXPECT_EQ(r.thread_id, 101u) << c.name;
      EXPECT_EQ(r.session_id, 1u) << c.name;
      EXPECT_EQ(r.desired_access, c.open.access) << c.name;
      EXPECT_EQ(r.share_access, c.open.share) << c.name;
    }
  }
  EXPECT_EQ(LiveHandleContexts(), 0u) << "every handle context was released";
}

TEST_F(FileRoadTest, ModifiedOnceForEachNewWriter) {
  WriteLinuxFile("notes.txt", "v1");
  TestHandle first;
  ASSERT_EQ(Open(first, "notes.txt", 100), STATUS_SUCCESS);
  Write(first, 100);
  Close(first, 100);
  EXPECT_EQ(Kinds(Reports()), std::vector<uint32_t>{wire::kFileModified});

  TestHandle again;
  ASSERT_EQ(Open(again, "notes.txt", 100), STATUS_SUCCESS);
  Write(again, 100);
  Close(again, 100);
  EXPECT_TRUE(Reports().empty()) << "the same writer again marks nothing";

  TestHandle other;
  ASSERT_EQ(Open(other, "notes.txt", 200), STATUS_SUCCESS);
  Write(other, 200);
  Close(other, 200);
  const auto reports = Reports();
  ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileModified});
  EXPECT_EQ(reports[0].process_id, 200u);
}

TEST_F(FileRoadTest, RenamesAreReportedWithBothNames) {
  struct Case {
    std::string from, to;
    uint32_t class_bits;
  };
  const Case cases[] = {
      {"a.txt", "a.exe", kClassExecutable},
      {"a.dat", "b.dat", 0},
  };
  for (const Case& c : cases) {
    WriteLinuxFile(c.from, std::string(100, 'z'));
    OpenFacts facts;
    facts.access = DELETE;
    TestHandle handle;
    ASSERT_EQ(Open(handle, c.from, 100, facts), STATUS_SUCCESS);
    Rename(handle, 200, c.to);
    Close(handle, 100);
    const auto reports = Reports();
    ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileRenamed}) << c.to;
    EXPECT_EQ(reports[0].head.type, wire::ASYNC_LOCAL_FILE);
    EXPECT_EQ(reports[0].process_id, 200u) << "the renaming process";
    EXPECT_EQ(Field(reports[0].file_name), u"T:\\" + std::u16string(c.to.begin(), c.to.end()));
    EXPECT_EQ(Field(reports[0].second_name),
              u"T:\\" + std::u16string(c.from.begin(), c.from.end()));
    EXPECT_EQ(reports[0].extension_class & kClassExecutable, c.class_bits) << c.to;
  }
  ASSERT_TRUE(DetachVolume(tktest::kTestVolume));
  EXPECT_EQ(LiveStreamContexts(), 0u) << "the volume took its cached streams along";
}

TEST_F(FileRoadTest, ExclusiveOpensAreClassifiedAndDeletionsReportedAtOpen) {
  // An exclusive delete-on-close open reports the deletion at once, whatever
  // the extension.
  WriteLinuxFile("gone.dat", std::string(100, 'q'));
  OpenFacts gone;
  gone.access = DELETE;
  gone.share = 0;
  gone.options = FILE_DELETE_ON_CLOSE;
  TestHandle handle;
  ASSERT_EQ(Open(handle, "gone.dat", 100, gone), STATUS_SUCCESS);
  auto reports = Reports();
  ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileDeleted});
  EXPECT_EQ(reports[0].head.type, wire::SYNC_LOCAL_FILE);
  Close(handle, 100);
  EXPECT_TRUE(Reports().empty()) << "reported once, at open";

  // A data file holding an executable image is classified by its content.
  WriteLinuxFile("image.dat", "MZ" + std::string(200, '\0'));
  OpenFacts exclusive;
  exclusive.share = 0;
  TestHandle image;
  ASSERT_EQ(Open(image, "image.dat", 100, exclusive), STATUS_SUCCESS);
  Write(image, 100);
  Close(image, 100);
  reports = Reports();
  ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileModified});
  EXPECT_EQ(reports[0].head.type, wire::ASYNC_LOCAL_FILE) << "after the file system's cleanup";
  EXPECT_NE(reports[0].extension_class & kClassExecutable, 0u);
}

TEST_F(FileRoadTest, MutedProcessesAndTheAgentAreNeverReported) {
  WriteLinuxFile("quiet.txt", "q");
  ASSERT_EQ(g_process_table.SetFlags(200, kProcessNoFileReports), STATUS_SUCCESS);
  g_port.agent_process_id = 100;
  for (uint64_t pid : {100u, 200u}) {
    TestHandle handle;
    ASSERT_EQ(Open(handle, "quiet.txt", pid, CreateNew()), STATUS_SUCCESS);
    Write(handle, pid);
    Close(handle, pid);
  }
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(LiveHandleContexts(), 0u) << "nothing was followed";
}

TEST_F(FileRoadTest, AFailedReportIsMadeAgainAtTheNextClose) {
  WriteLinuxFile("retry.txt", "r");
  sink_.Answer({}, STATUS_PORT_DISCONNECTED);
  TestHandle first;
  ASSERT_EQ(Open(first, "retry.txt", 100), STATUS_SUCCESS);
  Write(first, 100);
  Close(first, 100);
  EXPECT_EQ(Kinds(Reports()), std::vector<uint32_t>{wire::kFileModified}) << "attempted";
  sink_.Answer({});
  TestHandle second;
  OpenFacts read_write;
  read_write.access = FILE_WRITE_DATA | FILE_READ_DATA;
  ASSERT_EQ(Open(second, "retry.txt", 100, read_write), STATUS_SUCCESS);
  Close(second, 100);
  EXPECT_EQ(Kinds(Reports()), std::vector<uint32_t>{wire::kFileModified})
      << "the file stays modified until a report reaches the service";
  TestHandle third;
  ASSERT_EQ(Open(third, "retry.txt", 100, read_write), STATUS_SUCCESS);
  Close(third, 100);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FileRoadTest, LongNamesAreCutAndKeyed) {
  std::string dir;
  for (int i = 0; i < 7; ++i) {
    dir += (i ? "/" : "") + std::string(200, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdir((root_ + "/" + dir).c_str(), 0700), 0);
  }
  const std::string file = dir + "/long.txt";
  TestHandle handle;
  ASSERT_EQ(Open(handle, file, 100, CreateNew()), STATUS_SUCCESS);
  Close(handle, 100);
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file_name_truncated, 1u);
  EXPECT_EQ(reports[0].file_name_full_length, (3 + file.size()) * 2);
  EXPECT_NE(reports[0].file_name_key, 0u);
}

TEST_F(FileRoadTest, WatchedOpensMatchThePatternList) {
  g_settings.FileAccessEvents = 1;
  std::vector<uint8_t> record(22 + 2 * 10, 0);
  const std::u16string pattern = u"*\\SECRET\\*";
  const uint64_t a = 0x1111, b = 0x2222;
  const uint16_t length = static_cast<uint16_t>(pattern.size() * 2);
  std::memcpy(record.data() + 4, &a, 8);
  std::memcpy(record.data() + 12, &b, 8);
  std::memcpy(record.data() + 20, &length, 2);
  std::memcpy(record.data() + 22, pattern.data(), length);
  record.resize(22 + length);
  auto command = tktest::CommandBuffer(SetFileAccessPaths, record);
  ASSERT_EQ(Command(command), STATUS_SUCCESS);
  ASSERT_EQ(::mkdir((root_ + "/secret").c_str(), 0700), 0);
  WriteLinuxFile("secret/key.pem", "k");
  WriteLinuxFile("open.pem", "k");
  OpenFacts read;
  read.access = FILE_READ_DATA;
  for (const std::string& file : {std::string("secret/key.pem"), std::string("open.pem")}) {
    TestHandle handle;
    ASSERT_EQ(Open(handle, file, 100, read), STATUS_SUCCESS);
    Close(handle, 100);
  }
  const auto reports = Reports();
  ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileWatchedOpen});
  EXPECT_EQ(reports[0].head.type, wire::ASYNC_LOCAL_FILE);
  EXPECT_EQ(reports[0].extension_class, kClassWatchedOpen);
  EXPECT_EQ(reports[0].pattern[0], a);
  EXPECT_EQ(reports[0].pattern[1], b);
  EXPECT_EQ(Field(reports[0].file_name), u"T:\\secret\\key.pem");
  EXPECT_EQ(LiveHandleContexts(), 0u) << "a read-only open is not followed further";
}

TEST_F(FileRoadTest, ReportsOffOrWithoutClientSendNothing) {
  WriteLinuxFile("off.txt", "o");
  g_settings.FileEventsMode = 0;
  TestHandle handle;
  ASSERT_EQ(Open(handle, "off.txt", 100, CreateNew()), STATUS_SUCCESS);
  Write(handle, 100);
  Close(handle, 100);
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
