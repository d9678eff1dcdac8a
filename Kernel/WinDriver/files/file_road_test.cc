// Tier-1: the file road through the filter manager: what the open path
// follows, what the change tracking marks, and which reports the last
// close makes, with their names, kinds, processes and forms.
#include <functional>

#include "Kernel/WinDriver/files/file_road_test_util.h"
#include "Kernel/WinDriver/files/file_tracking.h"
#include "Kernel/WinDriver/port/name_patterns.h"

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
      EXPECT_EQ(r.user_sid[0], 1) << c.name << ": the opener's user SID";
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

// A file's creation (or overwrite) report is no report of a modification:
// the creator's later rewrite in another open is one, and only its repeats
// stay silent.
TEST_F(FileRoadTest, TheCreatorsLaterRewriteIsAModification) {
  OpenFacts overwrite;
  overwrite.disposition = FILE_OVERWRITE_IF;
  overwrite.result = FILE_OVERWRITTEN;
  WriteLinuxFile("kept.txt", "old");
  const struct {
    const char* file;
    OpenFacts first;
    uint32_t first_kind;
  } cases[] = {
      {"made.txt", CreateNew(), wire::kFileCreated},
      {"kept.txt", overwrite, wire::kFileOverwritten},
  };
  for (const auto& c : cases) {
    TestHandle made;
    ASSERT_EQ(Open(made, c.file, 100, c.first), STATUS_SUCCESS) << c.file;
    Write(made, 100);
    Close(made, 100);
    EXPECT_EQ(Kinds(Reports()), std::vector<uint32_t>{c.first_kind}) << c.file;
    for (int round = 0; round < 3; ++round) {
      TestHandle rewrite;
      ASSERT_EQ(Open(rewrite, c.file, 100), STATUS_SUCCESS) << c.file;
      Write(rewrite, 100);
      Close(rewrite, 100);
      const auto reports = Reports();
      if (round == 0) {
        ASSERT_EQ(Kinds(reports), std::vector<uint32_t>{wire::kFileModified}) << c.file;
        EXPECT_EQ(reports[0].process_id, 100u) << c.file;
      } else {
        EXPECT_TRUE(reports.empty()) << c.file << ": the same writer again, round " << round;
      }
    }
  }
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
  const uint64_t a = 0x1111, b = 0x2222;
  const auto record = tktest::PatternChain({{u"*\\SECRET\\*", a, b}});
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

namespace {

using namespace kernelemu;
using namespace windriver;
using tktest::OpenFacts;
using tktest::TestHandle;

class ExecuteOpenTest : public tktest::FileRoadFixture {
 protected:
  void SetUp() override {
    FileRoadFixture::SetUp();
    g_settings.SyncImageLoadEvents = 1;
    WriteLinuxFile("tool.exe", "MZ tool");
    ClearCachedSigningLevels();
  }
  // Opens tool.exe for execution only; gives the create status and
  // whether the service was asked.
  std::pair<NTSTATUS, bool> ExecuteOpen(uint64_t pid = 100) {
    const size_t before = sink_.WaitForMessages(0).size();
    OpenFacts facts;
    facts.access = FILE_EXECUTE | FILE_READ_DATA;
    TestHandle handle;
    const NTSTATUS status = Open(handle, "tool.exe", pid, facts);
    const auto messages = sink_.WaitForMessages(0);
    bool asked = false;
    for (size_t i = before; i < messages.size(); ++i) {
      wire::ProcessBody body;
      std::memcpy(&body, messages[i].data(), sizeof body);
      if (body.head.type == wire::SYNC_PROCESS && body.image_variant == 1) {
        asked = true;
        EXPECT_EQ(body.image_subkind, 2u);
        EXPECT_EQ(body.process_id, pid);
        EXPECT_EQ(std::u16string(body.image_path), u"T:\\tool.exe");
      }
    }
    if (handle.file != nullptr) {
      const bool cancelled = handle.file->cancelled;
      Close(handle, pid);
      EXPECT_EQ(cancelled, status == STATUS_VIRUS_INFECTED);
    }
    return {status, asked};
  }
  NTSTATUS NewEpoch() {
    clock_->Advance(10);
    auto command = tktest::CommandBuffer(0x14);
    return Command(command);
  }
};

TEST_F(ExecuteOpenTest, AskedOncePerEpochUntilTheFileIsWritten) {
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, false)) << "no epoch yet";
  ASSERT_EQ(NewEpoch(), STATUS_SUCCESS);
  sink_.Answer({0, 0, 3});
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true));
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, false)) << "kept until the next epoch";
  TestHandle writer;
  ASSERT_EQ(Open(writer, "tool.exe", 200), STATUS_SUCCESS);
  Write(writer, 200);
  Close(writer, 200);
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true)) << "a write clears the verdict";
  ASSERT_EQ(NewEpoch(), STATUS_SUCCESS);
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true)) << "a new epoch asks again";
}

TEST_F(ExecuteOpenTest, ARefusalCancelsTheOpenAndASignedFileIsNotAsked) {
  ASSERT_EQ(NewEpoch(), STATUS_SUCCESS);
  sink_.Answer({0, 0, 2});
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_VIRUS_INFECTED, true));
  sink_.Answer({0, 0, 0});
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true));
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true)) << "0 keeps nothing";
  SetCachedSigningLevel(Nt("tool.exe"), 0x2, 12);
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, false));
  SetCachedSigningLevel(Nt("tool.exe"), 0x2, 4);
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true)) << "a level that vouches for less";
  sink_.Answer({0, 0, 2}, STATUS_TIMEOUT);
  EXPECT_EQ(ExecuteOpen(), std::make_pair(STATUS_SUCCESS, true)) << "a time-out allows";
}

TEST_F(ExecuteOpenTest, OnlyUnprotectedRequestorsOfMediumIntegrityAreAskedAndTheRestCounted) {
  ASSERT_EQ(NewEpoch(), STATUS_SUCCESS);
  struct Case {
    uint64_t pid;
    bool injected;
    uint32_t integrity;
    uint8_t protection;  // signer << 4 | type
    bool asked;
    int low_integrity;
    int protected_;
  };
  const Case cases[] = {
      {300, true, 0x2000, 0x00, true, 0, 0},   // medium
      {301, true, 0x1000, 0x00, false, 1, 0},  // low
      {302, true, 0x4000, 0x02, false, 0, 1},  // fully protected
      {303, true, 0x4000, 0x21, false, 0, 1},  // light, signer 2
      {304, true, 0x4000, 0x41, false, 0, 1},  // light, signer 4
      {305, true, 0x4000, 0x31, true, 0, 0},   // light, anti-malware signer
      {306, true, 0x4000, 0x11, true, 0, 0},   // light, signer 1
      {307, false, 0, 0, true, 0, 0},          // cannot be queried
      {4, false, 0, 0, true, 0, 0},            // the System process
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    if (c.injected) {
      ProcessFacts facts;
      facts.process_id = c.pid;
      facts.create_time = 9000 + c.pid;
      facts.integrity_level = c.integrity;
      facts.protection = c.protection;
      InjectProcess(facts);
    }
    const FileOpenCounters before = ReadFileOpenCounters();
    sink_.Answer({0, 0, 0});
    EXPECT_EQ(ExecuteOpen(c.pid), std::make_pair(STATUS_SUCCESS, c.asked));
    const FileOpenCounters after = ReadFileOpenCounters();
    EXPECT_EQ(after.rejected_low_integrity - before.rejected_low_integrity, c.low_integrity);
    EXPECT_EQ(after.rejected_protected - before.rejected_protected, c.protected_);
  }
  const FileOpenCounters before = ReadFileOpenCounters();
  SetCachedSigningLevel(Nt("tool.exe"), 0x2, 8);
  EXPECT_EQ(ExecuteOpen(300), std::make_pair(STATUS_SUCCESS, false));
  EXPECT_EQ(ReadFileOpenCounters().signed_skips - before.signed_skips, 1u);
}

}  // namespace

namespace {

using namespace kernelemu;
using namespace windriver;

class PipeReportTest : public tktest::FileRoadFixture {};

TEST_F(PipeReportTest, PipeAndMailslotCreatesAreReportedWithTheirStatus) {
  for (const char16_t* device : {u"\\Device\\NamedPipe", u"\\Device\\Mailslot"}) {
    VolumeFacts facts;
    facts.device_name = device;
    facts.has_disk_device = false;
    ASSERT_EQ(AttachVolume(facts), STATUS_SUCCESS);
  }
  struct Case {
    const char* name;
    uint32_t major;
    std::u16string path;
    NTSTATUS status;
    uint32_t pipe_type;
    uint32_t kind;
    uint8_t remote;
  };
  const Case cases[] = {
      {"named pipe", IRP_MJ_CREATE_NAMED_PIPE, u"\\Device\\NamedPipe\\agent-talk", STATUS_SUCCESS,
       0x0, 1, 1},
      {"local-only pipe that failed", IRP_MJ_CREATE_NAMED_PIPE, u"\\Device\\NamedPipe\\busy",
       STATUS_ACCESS_DENIED, 0x2, 1, 0},
      {"mailslot", IRP_MJ_CREATE_MAILSLOT, u"\\Device\\Mailslot\\box", STATUS_SUCCESS, 0, 2, 0},
  };
  auto raise = [&](const Case& c) {
    auto file = MakeFileObject(c.path);
    CallbackData data;
    data.major = c.major;
    data.requestor_process_id = 100;
    data.requestor_thread_id = 101;
    data.file_object = file.get();
    data.create.desired_access = GENERIC_READ;
    data.pipe.type = c.pipe_type;
    data.pipe.read_mode = 1;
    (void)RaiseOperation(data, c.status, 0);
    CloseFileObject(file.get());
  };
  raise(cases[0]);
  ExFlushWorkQueue();
  EXPECT_EQ(sink_.WaitForMessages(0).size(), 0u) << "pipe events are off";
  g_settings.PipeEvents = 1;
  for (const Case& c : cases) {
    const size_t before = sink_.WaitForMessages(0).size();
    raise(c);
    ExFlushWorkQueue();
    const auto messages = sink_.WaitForMessages(before + 1);
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    wire::PipeBody body;
    std::memcpy(&body, messages.back().data(), sizeof body);
    EXPECT_EQ(body.head.type, wire::ASYNC_PIPE) << c.name;
    EXPECT_EQ(body.kind, c.kind) << c.name;
    EXPECT_EQ(body.create_status, c.status) << c.name;
    EXPECT_EQ(body.process_id, 100u) << c.name;
    EXPECT_EQ(body.parent_process_id, 4u) << c.name;
    EXPECT_EQ(body.session_id, 1u) << c.name;
    EXPECT_EQ(body.remote_clients, c.remote) << c.name;
    EXPECT_EQ(body.read_mode, c.kind == 1 ? 1u : 0u) << c.name;
    EXPECT_EQ(std::u16string(body.name), c.path) << c.name;
  }
}

}  // namespace
