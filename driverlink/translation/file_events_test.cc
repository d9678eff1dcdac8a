// The file, registry and pipe event builders against bodies laid out by the
// wire header, and the content sample read from real files in the test's
// own C: drive: the fields of each operation, the drive-letter form of a
// renamed file's old name, the call stack found where the layout pins its
// frame count, the registry data cut to its field, the pipe modes, and the
// sample's two shapes (head bytes; whole file or both ends with entropy).
#include "driverlink/translation/file_events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>

#include "Kernel/WinDriver/wire/wire.h"
#include "driverlink/translation/entry_body.h"
#include "driverlink/translation/events_intake.h"
#include "platform/process/process_image_paths.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/sandbox_fixture.h"
#include "winemu/security/security.h"
#include "winemu/security/security_sddl.h"

namespace {

constexpr uint64_t kKernelTime = 133000000000000000ull;

template <typename Body>
Kernel::KernelQueueEntry EntryOf(const Body& body, uint32_t kind) {
  Kernel::KernelQueueEntry entry;
  entry.kind = kind;
  entry.kernelTime = kKernelTime;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&body);
  // An entry holds the body from the end of its head.
  entry.payload.assign(bytes + sizeof(wire::BodyHead),
                       bytes + sizeof(wire::BodyHead) + Kernel::PayloadSize(kind));
  return entry;
}

template <size_t N>
void PutText(char16_t (&field)[N], const std::u16string& text) {
  ASSERT_LT(text.size(), N);
  std::memcpy(field, text.data(), text.size() * 2);
}

std::unique_ptr<wire::FileBody> FileBody(uint32_t operation, const std::u16string& path) {
  auto body = std::make_unique<wire::FileBody>();
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_LOCAL_FILE;
  body->process_id = 4242;
  body->parent_process_id = 4100;
  body->thread_id = 77;
  body->operation = operation;
  body->sequence_number = 991;
  PutText(body->file_name, path);
  return body;
}

std::shared_ptr<FileEvent> BuildFile(const wire::FileBody& body, std::vector<uint8_t> sample = {}) {
  Kernel::KernelQueueEntry entry = EntryOf(body, Kernel::kEntryFile);
  entry.contentSample = std::move(sample);
  std::shared_ptr<FileEvent> event;
  EXPECT_EQ(Kernel::BuildFileEvent(entry, event), kStatusSuccess);
  return event;
}

class FileEventBuilderTest : public tktest::SandboxFixture {
 protected:
  void TearDown() override {
    Kernel::SetFileEntropyEnabled(false);
    VolumeDeviceInfoCache::SetInstance(nullptr);
    SandboxFixture::TearDown();
  }
};

TEST_F(FileEventBuilderTest, EachOperationCarriesItsOwnFields) {
  // Created: the five create parameters, IsCreate, opcode 0.
  auto created = FileBody(wire::kFileCreated, u"C:\\Docs\\report.txt");
  created->desired_access = 0x120116;
  created->share_access = 3;
  created->create_options = 0x60;
  created->create_disposition = 2;
  created->file_attributes = 0x80;
  std::shared_ptr<FileEvent> event = BuildFile(*created);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetOpcode(), 0);
  EXPECT_TRUE(event->GetIsCreate());
  // The five parameters have no readers of their own; they are present.
  EXPECT_TRUE(event->HasDesiredAccess());
  EXPECT_TRUE(event->HasShareAccess());
  EXPECT_TRUE(event->HasCreateOptions());
  EXPECT_TRUE(event->HasCreateDisposition());
  EXPECT_TRUE(event->HasFileAttributes());
  EXPECT_EQ(event->GetFilePath(), u"C:\\Docs\\report.txt");
  EXPECT_EQ(event->GetFileName(), u"report.txt");
  EXPECT_EQ(event->GetPid(), 4242u);
  EXPECT_EQ(event->GetParentPid(), 4100u);
  EXPECT_EQ(event->GetTid(), 77u);
  EXPECT_EQ(event->GetMonotonicId(), 991u);
  EXPECT_EQ(event->GetTimestamp(), kKernelTime);
  EXPECT_FALSE(event->HasOldFilePath());
  EXPECT_FALSE(event->HasAccessMatchId());

  // Modified: no create parameters.
  event = BuildFile(*FileBody(wire::kFileModified, u"C:\\Docs\\report.txt"));
  EXPECT_EQ(event->GetOpcode(), 1);
  EXPECT_FALSE(event->HasIsCreate());
  EXPECT_FALSE(event->HasDesiredAccess());

  // Watched open: the pattern values in memory order, and the outcome.
  struct Open {
    int32_t status;
    const char* outcome;
  };
  for (const Open& c : {Open{0, "success"}, Open{-1073741790, "failure"}}) {
    auto open = FileBody(wire::kFileWatchedOpen, u"C:\\Secrets\\keys.db");
    open->create_result = static_cast<uint32_t>(c.status);
    open->pattern[0] = 0x0807060504030201ull;
    open->pattern[1] = 0x100f0e0d0c0b0a09ull;
    event = BuildFile(*open);
    EXPECT_EQ(event->GetOpcode(), 5);
    EXPECT_TRUE(event->HasAccessMatchId());
    EXPECT_EQ(event->GetEventOutcome(), c.outcome);
  }

  // An operation the builder does not know: an event without an opcode.
  event = BuildFile(*FileBody(7, u"C:\\Docs\\odd.bin"));
  EXPECT_FALSE(event->HasOpcode());
  EXPECT_EQ(event->GetFileName(), u"odd.bin");
}

TEST_F(FileEventBuilderTest, ARenameCarriesTheOldNameInItsDriveLetterForm) {
  auto volumes = std::make_shared<VolumeDeviceInfoCache>();
  ASSERT_EQ(volumes->AddOrUpdateVolume(u"\\Device\\HarddiskVolume3", u"C:", u"", u"", u"", u"", 0,
                                       0, false, false, false, 0, u"", u"", u""),
            kStatusSuccess);
  VolumeDeviceInfoCache::SetInstance(volumes);
  auto body = FileBody(wire::kFileRenamed, u"C:\\Docs\\new-name.txt");
  PutText(body->second_name, u"\\Device\\HarddiskVolume3\\Docs\\old-name.txt");
  std::shared_ptr<FileEvent> event = BuildFile(*body);
  EXPECT_EQ(event->GetOpcode(), 3);
  EXPECT_EQ(event->GetOldFilePath(), u"C:\\Docs\\old-name.txt");
  EXPECT_EQ(event->GetOldFileName(), u"old-name.txt");
  // The new path stays as the driver sent it.
  EXPECT_EQ(event->GetFilePath(), u"C:\\Docs\\new-name.txt");
}

TEST_F(FileEventBuilderTest, UserTokenAndCallStackComeFromTheirPinnedOffsets) {
  auto body = FileBody(wire::kFileModified, u"C:\\Docs\\a.txt");
  winemu::PSID sid = nullptr;
  ASSERT_TRUE(winemu::ConvertStringSidToSidW(u"S-1-5-18", &sid));
  ASSERT_LE(winemu::GetLengthSid(sid), sizeof body->user_sid);
  std::memcpy(body->user_sid, sid, winemu::GetLengthSid(sid));
  winemu::LocalFree(sid);
  body->token_id = {0x11, 0x22};
  std::shared_ptr<FileEvent> event = BuildFile(*body);
  EXPECT_EQ(event->GetUserSid(), "S-1-5-18");
  EXPECT_EQ(event->GetTokenProcUniqueLow(), 0x11);
  EXPECT_EQ(event->GetTokenProcUniqueHigh(), 0x22);
  // No frames: no stack, even with a byte set where a reader that took the
  // frame count's body offset for its payload offset would look.
  reinterpret_cast<uint8_t*>(
      body.get())[offsetof(wire::FileBody, call_stack) +
                  offsetof(wire::CallStackRecord, frame_count) + sizeof(wire::BodyHead)] = 5;
  EXPECT_FALSE(BuildFile(*body)->HasStackCapture());
  body->call_stack.frame_count = 2;
  body->call_stack.frames[0].allocation_base_high = 0x7FF81234;
  body->call_stack.frames[0].offset = 0x1234;
  body->call_stack.frames[0].frame_flags = wire::kFrameImage;
  body->call_stack.process_id = 4321;
  event = BuildFile(*body);
  ASSERT_TRUE(event->HasStackCapture());
  const CapturedCallStack stack = event->GetStackCapture();
  ASSERT_EQ(stack.frames.size(), 2u);
  EXPECT_EQ(stack.frames[0].address, 0x7FF812341234u);
  EXPECT_TRUE(stack.frames[0].image);
  EXPECT_EQ(stack.processId, 4321u);
}

// A file of `size` bytes whose byte i is i mod 251, in the sandbox's C:.
std::u16string MakeFile(const std::string& root, const std::string& name, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  std::ofstream(root + "/" + name, std::ios::binary) << bytes;
  return u"C:\\" + std::u16string(name.begin(), name.end());
}

TEST_F(FileEventBuilderTest, TheContentSampleHasTheHeadOrWithEntropyBothEnds) {
  const std::u16string big = MakeFile(root_, "big.bin", 20000);
  struct Case {
    const char* name;
    bool entropy;
    uint32_t operation;
    std::u16string path;
    size_t sample;  // bytes expected
    int64_t size;   // the payload's size afterwards
    bool bySystem = false;
  };
  const Case cases[] = {
      {"created, head only", false, wire::kFileCreated, big, 16, 20000},
      {"created, both ends", true, wire::kFileCreated, big, 8192, 20000},
      {"created by SYSTEM is not read", false, wire::kFileCreated, big, 0, -1, true},
      {"created by SYSTEM with entropy", true, wire::kFileCreated, big, 8192, 20000, true},
      {"modified without entropy is not read", false, wire::kFileModified, big, 0, -1},
      {"modified with entropy", true, wire::kFileModified, big, 8192, 20000},
      {"deleted is never read", true, wire::kFileDeleted, big, 0, -1},
      {"small file whole", true, wire::kFileCreated, MakeFile(root_, "small.bin", 100), 100, 100},
      {"empty file", true, wire::kFileCreated, MakeFile(root_, "empty.bin", 0), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel::SetFileEntropyEnabled(c.entropy);
    auto body = FileBody(c.operation, c.path);
    if (c.bySystem) {
      winemu::PSID sid = nullptr;
      ASSERT_TRUE(winemu::ConvertStringSidToSidW(u"S-1-5-18", &sid));
      std::memcpy(body->user_sid, sid, winemu::GetLengthSid(sid));
      winemu::LocalFree(sid);
    }
    Kernel::KernelQueueEntry entry = EntryOf(*body, Kernel::kEntryFile);
    EXPECT_EQ(Kernel::ReadFileContentSample(entry, true), kStatusSuccess);
    ASSERT_EQ(entry.contentSample.size(), c.sample);
    const int64_t size =
        static_cast<int64_t>(Kernel::EntryBody<wire::FileBody>(entry.payload).file_size);
    EXPECT_EQ(size, c.size);
    if (c.sample == 8192) {
      // Bytes 0..4095, then 15904..19999.
      EXPECT_EQ(entry.contentSample[4095], 4095 % 251);
      EXPECT_EQ(entry.contentSample[4096], 15904 % 251);
      EXPECT_EQ(entry.contentSample[8191], 19999 % 251);
    }
    std::shared_ptr<FileEvent> event;
    ASSERT_EQ(Kernel::BuildFileEvent(entry, event), kStatusSuccess);
    EXPECT_EQ(event->GetFileSize(), c.size);
    if (c.sample == 0) {
      EXPECT_FALSE(event->HasFileData());
    } else {
      EXPECT_EQ(event->GetFileData().size(), 2 * std::min<size_t>(16, c.sample));
      EXPECT_EQ(event->GetFileData().substr(0, 8), "00010203");
    }
    EXPECT_EQ(event->HasFileEntropy(), c.entropy);
    if (c.entropy && c.sample > 0) {
      EXPECT_GT(event->GetFileEntropy(), 6.0);
    }
  }
}

TEST_F(FileEventBuilderTest, SamplingFailuresLeaveTheEventToBeBuilt) {
  Kernel::SetFileEntropyEnabled(false);
  MakeFile(root_, "there.bin", 32);
  Kernel::KernelQueueEntry entry;
  std::shared_ptr<FileEvent> event;
  // A missing file (or folder) is not sampled, from either thread, and its
  // size stays as the driver sent it; a file that is there is sampled
  // under any name the open resolves.
  struct Case {
    const char16_t* path;
    bool asynchronous;
    NimboStatus status;
  };
  const Case cases[] = {
      {u"C:\\nowhere\\gone.bin", false, kStatusNotFound},
      {u"C:\\nowhere\\gone.bin", true, kStatusNotFound},
      {u"C:\\gone.bin", true, kStatusNotFound},
      {u"C:\\nowhere\\..\\gone.bin", true, kStatusNotFound},
      {u"C:\\there.bin", true, kStatusSuccess},
      {u"C:\\nowhere\\..\\there.bin", false, kStatusSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winemu::Utf16ToUtf8(c.path));
    auto body = FileBody(wire::kFileCreated, c.path);
    body->file_size = 77;
    entry = EntryOf(*body, Kernel::kEntryFile);
    EXPECT_EQ(Kernel::ReadFileContentSample(entry, c.asynchronous), c.status);
    const int64_t size =
        static_cast<int64_t>(Kernel::EntryBody<wire::FileBody>(entry.payload).file_size);
    EXPECT_EQ(size, c.status == kStatusSuccess ? 32 : 77);
    EXPECT_EQ(entry.contentSample.size(), c.status == kStatusSuccess ? 16u : 0u);
    EXPECT_EQ(Kernel::BuildFileEvent(entry, event), kStatusSuccess);
    EXPECT_EQ(event->HasFileData(), c.status == kStatusSuccess);
  }
  // An unknown operation is refused by the reader.
  auto odd = FileBody(7, u"C:\\big.bin");
  entry = EntryOf(*odd, Kernel::kEntryFile);
  EXPECT_EQ(Kernel::ReadFileContentSample(entry, true), kStatusUnexpectedFailure);
  // A payload of the wrong size builds nothing.
  entry.payload.resize(100);
  EXPECT_EQ(Kernel::BuildFileEvent(entry, event), kStatusInvalidInput);
  EXPECT_FALSE(event);
}

std::unique_ptr<wire::RegistryBody> RegistryBody(uint32_t kind, const std::u16string& key) {
  auto body = std::make_unique<wire::RegistryBody>();
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_REGISTRY;
  body->process_id = 5150;
  body->kind = kind;
  PutText(body->key_path, key);
  body->key_path_length_copy = static_cast<uint32_t>(key.size() * 2);
  return body;
}

TEST(RegistryEventBuilder, DataIsCutToItsFieldAndQueriesCarryTheirPattern) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t length;
    int32_t status;
    uint64_t kept;        // BytesWrittenCount afterwards
    const char* outcome;  // nullptr: none
  };
  const Case cases[] = {
      {"value write of 5000 bytes", wire::kRegistryValueSet, 5000, 0, 2048, nullptr},
      {"value write of 4 bytes", wire::kRegistryValueSet, 4, 0, 4, nullptr},
      {"value write of nothing", wire::kRegistryValueSet, 0, 0, 0, nullptr},
      {"value query", wire::kRegistryValueQuery, 0, 0, 0, "success"},
      {"failed key save", wire::kRegistryKeySave, 0, -1073741790, 0, "failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = RegistryBody(c.kind, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor");
    body->value_type = 4;
    body->data_length = c.length;
    for (size_t i = 0; i < sizeof body->data; ++i) body->data[i] = static_cast<uint8_t>(i);
    body->pattern[0] = 0xaa;
    body->operation_status = c.status;
    std::shared_ptr<RegistryEvent> event;
    ASSERT_EQ(Kernel::BuildRegistryEvent(EntryOf(*body, Kernel::kEntryRegistry), event),
              kStatusSuccess);
    EXPECT_EQ(event->GetOpcode(), static_cast<int32_t>(c.kind));
    EXPECT_EQ(event->GetPid(), 5150u);
    EXPECT_EQ(event->GetKeyPath(), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Vendor");
    EXPECT_EQ(event->GetKeyType(), 4u);
    EXPECT_EQ(event->GetBytesWrittenCount(), c.kept);
    EXPECT_EQ(event->HasBytesWritten(), c.kept != 0);
    if (c.kept != 0) {
      const Buffer data = event->GetBytesWritten();
      ASSERT_EQ(data.Size(), c.kept);
      EXPECT_EQ(data.Data()[c.kept - 1], static_cast<uint8_t>(c.kept - 1));
    }
    EXPECT_EQ(event->HasDriverDataHex(), c.outcome != nullptr);
    if (c.outcome != nullptr) {
      EXPECT_EQ(event->GetEventOutcome(), c.outcome);
      EXPECT_EQ(event->GetDriverDataHex(), "aa000000000000000000000000000000");
    }
    EXPECT_EQ(event->GetTimestamp(), kKernelTime);
  }
  // An empty key path is a corrupted message.
  std::shared_ptr<RegistryEvent> event;
  EXPECT_EQ(
      Kernel::BuildRegistryEvent(
          EntryOf(*RegistryBody(wire::kRegistryValueSet, u""), Kernel::kEntryRegistry), event),
      kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_FALSE(event);
}

TEST(RegistryEventBuilder, TheCallStackIsReadWhereTheLayoutPinsItsFrameCount) {
  auto body = RegistryBody(wire::kRegistryValueSet, u"\\REGISTRY\\USER\\S-1-5-18\\Run");
  std::shared_ptr<RegistryEvent> event;
  ASSERT_EQ(Kernel::BuildRegistryEvent(EntryOf(*body, Kernel::kEntryRegistry), event),
            kStatusSuccess);
  EXPECT_FALSE(event->HasStackCapture());
  body->call_stack.frame_count = 1;
  ASSERT_EQ(Kernel::BuildRegistryEvent(EntryOf(*body, Kernel::kEntryRegistry), event),
            kStatusSuccess);
  EXPECT_EQ(event->GetStackCapture().frames.size(), 1u);
}

std::unique_ptr<wire::PipeBody> PipeBody(uint32_t kind, uint32_t operation) {
  auto body = std::make_unique<wire::PipeBody>();
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_PIPE;
  body->process_id = 6001;
  body->parent_process_id = 6000;
  body->thread_id = 9;
  body->kind = kind;
  body->desired_access = 0x12019f;
  body->operation = operation;
  PutText(body->name, u"\\Device\\NamedPipe\\work-pipe");
  return body;
}

TEST(PipeEventBuilder, NamedPipesCarryTheirModesAndMailslotsDoNot) {
  struct Case {
    const char* name;
    uint32_t kind;
    uint32_t pipeType;
    uint32_t readMode;
    uint8_t remote;
    const char16_t* type;
    const char16_t* pipeMode;  // nullptr: unset
    const char16_t* readText;
  };
  const Case cases[] = {
      {"byte pipe", 1, 0, 0, 0, u"NamedPipe", u"Byte", u"Byte"},
      {"message pipe read as messages", 1, 1, 1, 1, u"NamedPipe", u"Message", u"Message"},
      {"odd read mode", 1, 1, 7, 0, u"NamedPipe", u"Message", u"Unknown"},
      {"mailslot", 2, 1, 1, 1, u"Mailslot", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = PipeBody(c.kind, 1);
    body->pipe_type = c.pipeType;
    body->read_mode = c.readMode;
    body->remote_clients = c.remote;
    body->create_status = -5;
    std::shared_ptr<FileEvent> event;
    ASSERT_EQ(Kernel::BuildPipeEvent(EntryOf(*body, Kernel::kEntryPipe), event), kStatusSuccess);
    EXPECT_EQ(event->GetPipeType(), c.type);
    EXPECT_EQ(event->GetOperation(), u"Create");
    EXPECT_EQ(event->GetOpcode(), 0);
    EXPECT_TRUE(event->GetIsCreate());
    EXPECT_TRUE(event->HasDesiredAccess());
    EXPECT_EQ(event->GetFilePath(), u"\\Device\\NamedPipe\\work-pipe");
    EXPECT_EQ(event->GetEventOutcome(), "failure");
    EXPECT_EQ(event->GetPid(), 6001u);
    EXPECT_EQ(event->GetParentPid(), 6000u);
    EXPECT_EQ(event->GetTid(), 9u);
    EXPECT_EQ(event->HasPipeMode(), c.pipeMode != nullptr);
    EXPECT_EQ(event->HasReadMode(), c.readText != nullptr);
    EXPECT_EQ(event->HasIsRemote(), c.kind == 1);
    if (c.pipeMode != nullptr) {
      EXPECT_EQ(event->GetPipeMode(), c.pipeMode);
    }
    if (c.readText != nullptr) {
      EXPECT_EQ(event->GetReadMode(), c.readText);
    }
    if (c.kind == 1) {
      EXPECT_EQ(event->GetIsRemote(), c.remote != 0);
    }
  }
  // Only creations of the two kinds become events.
  std::shared_ptr<FileEvent> event;
  EXPECT_EQ(Kernel::BuildPipeEvent(EntryOf(*PipeBody(1, 2), Kernel::kEntryPipe), event),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_EQ(Kernel::BuildPipeEvent(EntryOf(*PipeBody(3, 1), Kernel::kEntryPipe), event),
            kStatusAnInvalidOrCorruptedEventWasFound);
  EXPECT_FALSE(event);
}

}  // namespace

namespace {

// No process can have this id (above the largest pid_max).
constexpr uint32_t kCachedPid = 0x7FFFFFF0;

// An intake that knows the image of kCachedPid only.
class CachedImageIntake final : public Kernel::EventsIntake {
 public:
  void Enqueue(std::shared_ptr<Event> event) override { (void)event; }
  bool ProcessImageOf(uint32_t pid, WString& image) override {
    if (pid != kCachedPid) return false;
    image = u"C:\\Tools\\cached.exe";
    return true;
  }
};

// The trust document's process: the installed intake's image (no process
// on the host has the pid), else the system's; without an intake, a pid the
// system does not know has none.
TEST(FileTrustDocument, TheProcessImageComesFromTheInstalledIntakeElseFromTheSystem) {
  WString own;
  ASSERT_EQ(PlatformProcesses::GetProcessImagePathByPid(static_cast<uint32_t>(getpid()), own),
            kStatusSuccess);
  struct Case {
    const char* name;
    Kernel::EventsIntake* intake;
    uint32_t pid;
    WString executable;  // empty: none in the document
    WString process_name;
  };
  CachedImageIntake cached;
  const Case cases[] = {
      {"cached", &cached, kCachedPid, u"C:\\Tools\\cached.exe", u"cached.exe"},
      {"not cached: the system's", &cached, static_cast<uint32_t>(getpid()), own, u""},
      {"no intake, unknown pid", nullptr, kCachedPid, u"", u""},
  };
  for (const Case& c : cases) {
    Kernel::SetEventsIntake(c.intake);
    Quorvel::QuorvelMap document;
    ASSERT_EQ(Kernel::BuildTrustDocument(document, c.pid, u"C:\\data\\file.txt"), kStatusSuccess)
        << c.name;
    WString executable;
    const NimboStatus has = document.GetWideStringByPath("process.executable", executable);
    if (c.executable.empty()) {
      EXPECT_NE(has, kStatusSuccess) << c.name;
    } else {
      ASSERT_EQ(has, kStatusSuccess) << c.name;
      EXPECT_EQ(executable, c.executable) << c.name;
    }
    if (!c.process_name.empty()) {
      WString name;
      ASSERT_EQ(document.GetWideStringByPath("process.name", name), kStatusSuccess) << c.name;
      EXPECT_EQ(name, c.process_name) << c.name;
    }
    WString path;
    ASSERT_EQ(document.GetWideStringByPath("file.path", path), kStatusSuccess) << c.name;
    EXPECT_EQ(path, u"C:\\data\\file.txt") << c.name;
  }
  Kernel::SetEventsIntake(nullptr);
}

}  // namespace
