// The file event source against the driver host over the real sockets:
// file reports of every operation become file documents with their paths,
// actions and process, and so do operations raised through the driver's
// minifilter by the host; a failed start withdraws its registration and a stop
// removes its handler, so restarts neither double events nor leave disabled
// handlers behind. The enrichment on its own: trusted processes, fields the
// event keeps, the download origin of a Zone.Identifier stream, and the
// device facts of USB volumes. A process that modifies more files than its
// path set holds is reported once per path and set and never silenced. The
// policy response warns while the driver host of the service watches no file
// system.
#include "events/sources/files/file_event_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "Kernel/DriverHost/files/file_road.h"
#include "core/time/cron.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "driverlink/translation/events_intake.h"
#include "events/sources/driver_source_test_util.h"
#include "events/sources/enrichment_test_util.h"
#include "events/sources/process/process_event_source.h"
#include "platform/files/zone_identifier.h"
#include "platform/volume/volume_device_info_cache.h"
#include "testing/wait_for.h"
#include "winemu/files/file_api.h"
#include "winemu/ipc/filter_port.h"
#include "winemu/system/services/driver_service.h"

namespace {

using Events::SourceMask;
using Events::Sources::FileEventSource;
using Events::Sources::ProcessEventSource;
using Events::Sources::ProcessRuntime;

std::unique_ptr<wire::FileBody> FileReport(uint32_t operation, const std::u16string& path,
                                           uint32_t pid = tktest::kWriterPid) {
  auto body = std::make_unique<wire::FileBody>();
  std::memset(body.get(), 0, sizeof *body);
  body->head.type = wire::ASYNC_LOCAL_FILE;
  body->head.time_stamp = winemu::GetSystemTimeAsFileTime();
  body->process_id = pid;
  body->parent_process_id = 4100;
  body->operation = operation;
  tktest::PutWireText(body->file_name, path);
  return body;
}

class FileEventSourceTest : public tktest::DriverSourceFixture {
 protected:
  FileEventSource Source() { return FileEventSource(state_); }
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(Source(), word, report);
  }
  NimboStatus ConfigureFile(Events::SourceStateReport& report) {
    return ConfigureSource(SourceMask(Events::kSourceFile), report);
  }
};

TEST_F(FileEventSourceTest, FileReportsBecomeDocumentsWithPathActionAndProcess) {
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);
  EXPECT_FALSE(Source().IsStopped());
  EXPECT_TRUE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_LOCAL_FILE));

  struct Case {
    uint32_t operation;
    const char16_t* path;
    const char* name;
  };
  const Case cases[] = {
      {wire::kFileCreated, u"C:\\Work\\created-one.txt", "created-one.txt"},
      {wire::kFileModified, u"C:\\Work\\modified-one.txt", "modified-one.txt"},
      {wire::kFileRenamed, u"C:\\Work\\renamed-one.txt", "renamed-one.txt"},
      {wire::kFileDeleted, u"C:\\Work\\deleted-one.txt", "deleted-one.txt"},
  };
  for (const Case& c : cases) {
    auto body = FileReport(c.operation, c.path);
    if (c.operation == wire::kFileRenamed)
      tktest::PutWireText(body->second_name, u"C:\\Work\\old.txt");
    SendFromDriver(*body);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(WaitForDocuments(std::string("\"name\":\"") + c.name + "\"", 1), 1u);
    const std::string document = DocumentWith(std::string("\"name\":\"") + c.name + "\"");
    EXPECT_NE(document.find("\"category\":[\"file\"]"), std::string::npos) << document;
    EXPECT_NE(document.find("C:\\\\Work\\\\" + std::string(c.name)), std::string::npos) << document;
    EXPECT_NE(document.find("\"pid\":4242"), std::string::npos) << document;
    // The process facts come from the cache.
    EXPECT_NE(document.find("writer.exe"), std::string::npos) << document;
  }
  const auto action = [&](const char* name) {
    const std::string document = DocumentWith(std::string("\"name\":\"") + name + "\"");
    const size_t at = document.find("\"action\":[\"");
    return at == std::string::npos
               ? std::string()
               : document.substr(at + 11, document.find('"', at + 11) - at - 11);
  };
  EXPECT_EQ(action("created-one.txt"), "creation");
  EXPECT_EQ(action("modified-one.txt"), "modification");
  EXPECT_EQ(action("renamed-one.txt"), "rename");
  EXPECT_EQ(action("deleted-one.txt"), "deletion");
  EXPECT_NE(DocumentWith("renamed-one.txt").find("old.txt"), std::string::npos);

  // Stopped: reports go nowhere and the handler is gone.
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  EXPECT_TRUE(Source().IsStopped());
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_LOCAL_FILE));
}

TEST_F(FileEventSourceTest, RestartsNeitherDoubleEventsNorLeaveHandlersBehind) {
  Events::SourceStateReport report;
  std::vector<KernelComms::HandlerId> handlers;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(ConfigureFile(report), kStatusSuccess);
    // A second pass while running registers nothing more.
    ASSERT_EQ(ConfigureFile(report), kStatusSuccess);
    handlers.push_back(ProcessRuntime().kernel.fileHandler);
    ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  }
  for (const KernelComms::HandlerId& id : handlers) {
    EXPECT_EQ(
        KernelComms::SyncKernelMessageManager::SetHandlerEnabled(wire::SYNC_LOCAL_FILE, id, false),
        kStatusNotFound);
  }
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);
  tktest::DispatchWatch watch;
  SendFromDriver(*FileReport(wire::kFileDeleted, u"C:\\Work\\once.txt"));
  // Messages reach the source on several threads: the first is queued
  // before the marker is sent, so once the marker is out, a doubled report
  // of the first file would be out too.
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_LOCAL_FILE, 1));
  SendFromDriver(*FileReport(wire::kFileDeleted, u"C:\\Work\\marker.txt"));
  EXPECT_EQ(WaitForDocuments("marker.txt", 1), 1u);
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "once.txt"), 1u);
}

TEST_F(FileEventSourceTest, AFailedStartWithdrawsItsRegistrationAndTheNextStartWorks) {
  Events::SourceStateReport report;
  // The process source runs; then the synchronous manager goes away, so the
  // file source's handler cannot be registered.
  ASSERT_EQ(ConfigureSource(SourceMask(Events::kSourceProcess), report), kStatusSuccess);
  KernelComms::SyncKernelMessageManager::Destroy();
  const uint64_t word = SourceMask(Events::kSourceFile) | SourceMask(Events::kSourceProcess);
  report.effectiveWord = word;
  Events::SourceSettings settings;
  settings.requestedWord = word;
  EXPECT_EQ(Source().Configure(settings, report), kStatusFailedToCreateAnEvent);
  EXPECT_EQ(report.message, FileEventSource::kStartFailureText);
  EXPECT_EQ(report.effectiveWord, SourceMask(Events::kSourceProcess));
  EXPECT_TRUE(Source().IsStopped());
  EXPECT_FALSE(ProcessRuntime().kernel.fileRegistered.load());

  // The manager is back; the next start registers once.
  ASSERT_EQ(KernelComms::SyncKernelMessageManager::Initialize(), kStatusSuccess);
  Events::SourceStateReport again;
  again.effectiveWord = word;
  ASSERT_EQ(Source().Configure(settings, again), kStatusSuccess);
  EXPECT_TRUE(again.message.empty());
  // Deletions: repeated modifications of one path would be dropped anyway.
  tktest::DispatchWatch watch;
  SendFromDriver(*FileReport(wire::kFileDeleted, u"C:\\Work\\after-failure.txt"));
  ASSERT_TRUE(watch.WaitFor(wire::ASYNC_LOCAL_FILE, 1));
  SendFromDriver(*FileReport(wire::kFileDeleted, u"C:\\Work\\after-marker.txt"));
  EXPECT_EQ(WaitForDocuments("after-marker.txt", 1), 1u);
  // A registration left behind by the failed start would double it.
  EXPECT_EQ(tktest::CountContaining(output_->Lines(), "after-failure.txt"), 1u);
}

// The enrichment on its own, with records made here.
class FileEnrichmentTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    PlatformFile::GetZoneIdentifierFailureCache().Clear();
    cached_ = Events::Cache::ProcessCacheType::Create();
    cached_->SetPid(700);
    cached_->SetUserName(u"cached-user");
    cached_->SetUserSid("S-1-5-21-1");
    cached_->SetProcessPath(u"C:\\Apps\\tool.exe");
    cached_->SetProcessName(u"tool.exe");
    cached_->SetUniquePid("u-700");
  }
  void TearDown() override {
    context_.SetFlag(Events::kFlagFileOriginInfo, false);
    VolumeDeviceInfoCache::SetInstance(nullptr);
    SandboxFixture::TearDown();
  }

  std::shared_ptr<FileEvent> Event(const WString& path, bool create = false) {
    auto event = std::make_shared<FileEvent>();
    event->SetPid(700);
    event->SetFilePath(path);
    event->SetOpcode(create ? 0 : 1);
    if (create) event->SetIsCreate(true);
    return event;
  }

  Events::EventsPluginState state_;
  Events::EventsContext& context_ = state_.context;
  tktest::StandInProcessCache cache_;
  Events::CachedProcess cached_;
};

TEST_F(FileEnrichmentTest, TrustedProcessesAreDroppedAndEventFieldsAreKept) {
  auto event = Event(u"C:\\Docs\\a.txt");
  event->SetUserName(u"own-user");
  ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), event, cached_), kStatusSuccess);
  EXPECT_EQ(event->GetUserName(), u"own-user");
  EXPECT_EQ(event->GetUserSid(), "S-1-5-21-1");
  EXPECT_EQ(event->GetProcessName(), u"tool.exe");
  EXPECT_EQ(event->GetUniquePid(), "u-700");

  // Not cached: nothing copied, still categorised.
  auto lone = Event(u"C:\\Docs\\b.txt");
  ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), lone, nullptr), kStatusSuccess);
  EXPECT_FALSE(lone->HasUserName());
  EXPECT_FALSE(lone->HasProcessName());

  // Trusted: dropped and untouched.
  cached_->SetTrusted(true);
  auto trusted = Event(u"C:\\Docs\\c.txt");
  EXPECT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), trusted, cached_),
            kStatusProcessIsTrusted);
  EXPECT_FALSE(trusted->HasUserName());
  EXPECT_FALSE(trusted->HasProcessName());
  EXPECT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), nullptr, cached_),
            kStatusUnexpectedFailure);
}

// The image a file message's trust check takes for its writer: a live
// entry's path; none for a pid the cache does not know or has retired. The
// translation asks it of the events intake the process source installs.
TEST_F(FileEnrichmentTest, TheTrustCheckTakesTheWritersImageFromLiveEntriesOnly) {
  (void)cache_.Add(710, u"C:\\Apps\\writer.exe");
  (void)cache_.Add(711, u"C:\\Apps\\ended.exe");
  ASSERT_EQ(cache_.cache().RetireProcess(711), kStatusSuccess);
  struct Case {
    uint32_t pid;
    bool known;
    WString image;
  } cases[] = {{710, true, u"C:\\Apps\\writer.exe"}, {711, false, u""}, {712, false, u""}};
  ProcessEventSource::InstallIntake(state_, cache_.cache());
  Kernel::EventsIntake* const intake = Kernel::InstalledEventsIntake();
  ASSERT_NE(intake, nullptr);
  for (const Case& c : cases) {
    WString image;
    EXPECT_EQ(FileEventSource::CachedProcessImage(cache_.cache(), c.pid, image), c.known) << c.pid;
    EXPECT_EQ(image, c.image) << c.pid;
    WString asked;
    EXPECT_EQ(intake->ProcessImageOf(c.pid, asked), c.known) << c.pid;
    EXPECT_EQ(asked, c.image) << c.pid;
  }
  Kernel::SetEventsIntake(nullptr);
}

TEST_F(FileEnrichmentTest, TheEffectiveProcessSignatureAndCallStackAreFilled) {
  ProcessEventSource::ResetSignatureRecencyForTesting();
  Events::CachedProcess owner = cache_.Add(710, u"C:\\Apps\\impersonated.exe", 5);
  owner->SetProcessName(u"impersonated.exe");
  tktest::GiveToken(*owner, 0x88, 2);
  cached_->SetProcessPath(u"C:\\Apps\\file-signature-probe.exe");
  std::vector<WString> asked;
  tktest::SignEveryImage(state_, u"Probe Signer", asked);

  auto event = Event(u"C:\\Docs\\effective.txt");
  tktest::GiveToken(*event, 0x88, 2);
  event->SetStackCapture(tktest::MixedStack());
  ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), event, cached_), kStatusSuccess);
  EXPECT_EQ(event->GetEffectiveProcessPid(), 710u);
  EXPECT_EQ(event->GetEffectiveProcessProcessName(), u"impersonated.exe");
  EXPECT_EQ(event->GetEffectiveProcessUniquePid(), "test-710-5");
  EXPECT_EQ(asked, std::vector<WString>{u"C:\\Apps\\file-signature-probe.exe"});
  EXPECT_TRUE(event->GetProcessSignatureExists());
  EXPECT_EQ(event->GetProcessSignatureSigner(), u"Probe Signer");
  tktest::ExpectMixedStackFields(*event);

  // An unknown token and no raw stack: the rest of the enrichment stands.
  auto stranger = Event(u"C:\\Docs\\stranger.txt");
  tktest::GiveToken(*stranger, 0x99, 2);
  stranger->SetProcessSignatureExists(false);
  ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), stranger, cached_),
            kStatusSuccess);
  EXPECT_FALSE(stranger->HasEffectiveProcessPid());
  EXPECT_FALSE(stranger->HasCallStack());
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(stranger->GetProcessName(), u"tool.exe");
  EXPECT_TRUE(stranger->HasEventCategory());
}

TEST_F(FileEnrichmentTest, TheOriginIsReadOnlyFromTheCreationOfTheZoneStream) {
  WriteLinuxFile("setup.exe", "payload");
  const WString stream = u"C:\\setup.exe:Zone.Identifier";
  const std::string text =
      "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=https://example.test/page\r\n"
      "HostUrl=https://example.test/setup.exe\r\n";
  winemu::HANDLE h = winemu::CreateFileW(stream.c_str(), winemu::GENERIC_WRITE, 0, nullptr,
                                         winemu::CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, winemu::INVALID_HANDLE_VALUE);
  winemu::DWORD written = 0;
  ASSERT_TRUE(winemu::WriteFile(h, text.data(), static_cast<winemu::DWORD>(text.size()), &written,
                                nullptr));
  winemu::CloseHandle(h);

  struct Case {
    const char* name;
    bool option;
    WString path;
    bool create;
    bool filled;
  };
  const Case cases[] = {
      {"creation of the stream", true, stream, true, true},
      {"option off", false, stream, true, false},
      {"the downloaded file itself", true, u"C:\\setup.exe", true, false},
      {"a write to the stream", true, stream, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context_.SetFlag(Events::kFlagFileOriginInfo, c.option);
    auto event = Event(c.path, c.create);
    ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), event, cached_), kStatusSuccess);
    EXPECT_EQ(event->HasZoneId(), c.filled);
    EXPECT_EQ(event->HasHostUrl(), c.filled);
    if (c.filled) {
      EXPECT_EQ(event->GetZoneId(), 3);
      EXPECT_EQ(event->GetReferrerUrl(), "https://example.test/page");
      EXPECT_EQ(event->GetHostUrl(), "https://example.test/setup.exe");
    }
  }
}

TEST_F(FileEnrichmentTest, OnlyUsbAndFileBackedVolumesGiveDeviceFacts) {
  auto volumes = std::make_shared<VolumeDeviceInfoCache>();
  struct Volume {
    const char16_t* nt;
    const char16_t* dos;
    uint32_t bus;
  };
  for (const Volume& v : {Volume{u"\\Device\\HarddiskVolume7", u"E:", 7},
                          Volume{u"\\Device\\HarddiskVolume8", u"F:", 15},
                          Volume{u"\\Device\\HarddiskVolume9", u"G:", 17}}) {
    ASSERT_EQ(volumes->AddOrUpdateVolume(v.nt, v.dos, u"", u"Acme", u"Stick", u"SN-1", v.bus, 2,
                                         true, true, true, 7, u"", u"", u""),
              kStatusSuccess);
  }
  VolumeDeviceInfoCache::SetInstance(volumes);
  struct Case {
    const char16_t* path;
    bool device;
  };
  for (const Case& c : {Case{u"E:\\copy.doc", true}, Case{u"F:\\image\\x.bin", true},
                        Case{u"G:\\nvme.txt", false}, Case{u"Q:\\unknown.txt", false}}) {
    auto event = Event(c.path);
    ASSERT_EQ(FileEventSource::EnrichEvent(state_, cache_.cache(), event, cached_), kStatusSuccess);
    EXPECT_EQ(event->HasDeviceBusType(), c.device) << winemu::Utf16ToUtf8(c.path);
    EXPECT_EQ(event->HasDeviceVendorId(), c.device);
    if (c.device) {
      EXPECT_EQ(event->GetDeviceVendorId(), u"Acme");
      EXPECT_EQ(event->GetDeviceSerialNumber(), u"SN-1");
      EXPECT_FALSE(event->GetDeviceDosName().empty());
    }
  }
}

}  // namespace

// End to end without root: operations raised through the driver's own
// minifilter (file reports switched on by the kernel configuration) become
// documents of the right action, path and process.
TEST_F(FileEventSourceTest, OperationsThroughTheDriversFilterBecomeDocuments) {
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);
  // The file system's side: the files exist under C:.
  for (const char* name : {"road-made.txt", "road-new.txt", "road-doomed.txt"}) {
    WriteLinuxFile(name, "first bytes");
  }
  const std::u16string volume = u"\\Device\\HarddiskVolume3\\";
  uint32_t handle = 0;
  const auto op = [&](uint32_t operation) {
    driverhost::FileOperationRequest r;
    r.op.operation = operation;
    r.op.handle_id = handle;
    r.op.process_id = tktest::kWriterPid;
    r.op.thread_id = tktest::kWriterPid + 1;
    return r;
  };
  using Sequence = std::vector<driverhost::FileOperationRequest>;
  struct Case {
    const char* name;
    const char* action;
    std::function<Sequence()> operations;
  };
  const Case cases[] = {
      {"road-made.txt", "creation",
       [&] {
         auto create = op(wire::kFileOpCreate);
         create.name = volume + u"road-made.txt";
         create.op.desired_access = kernelemu::FILE_WRITE_DATA;
         create.op.create_disposition = kernelemu::FILE_CREATE;
         create.op.fs_information = kernelemu::FILE_CREATED;
         auto write = op(wire::kFileOpWrite);
         write.op.write_length = 11;
         write.op.fs_information = 11;
         return Sequence{create, write, op(wire::kFileOpCleanup), op(wire::kFileOpClose)};
       }},
      {"road-new.txt", "rename",
       [&] {
         auto create = op(wire::kFileOpCreate);
         create.name = volume + u"road-old.txt";
         create.op.desired_access = kernelemu::DELETE;
         create.op.create_disposition = kernelemu::FILE_OPEN;
         create.op.fs_information = kernelemu::FILE_OPENED;
         auto rename = op(wire::kFileOpSetInformation);
         rename.op.information_class = kernelemu::FileRenameInformation;
         rename.target = volume + u"road-new.txt";
         return Sequence{create, rename, op(wire::kFileOpCleanup), op(wire::kFileOpClose)};
       }},
      {"road-doomed.txt", "deletion",
       [&] {
         auto create = op(wire::kFileOpCreate);
         create.name = volume + u"road-doomed.txt";
         create.op.desired_access = kernelemu::DELETE;
         create.op.create_options = kernelemu::FILE_DELETE_ON_CLOSE;
         create.op.create_disposition = kernelemu::FILE_OPEN;
         create.op.fs_information = kernelemu::FILE_OPENED;
         auto cleanup = op(wire::kFileOpCleanup);
         cleanup.op.flags = wire::kFileOpDeletePending;
         return Sequence{create, cleanup, op(wire::kFileOpClose)};
       }},
  };
  for (const Case& c : cases) {
    ++handle;
    for (const auto& request : c.operations()) {
      EXPECT_EQ(host_.InjectFileOperation(request), kernelemu::STATUS_SUCCESS)
          << c.name << " " << request.op.operation;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("\"action\":[\"") + c.action + "\"]";
    const std::string name = std::string("\"name\":\"") + c.name + "\"";
    ASSERT_EQ(WaitForDocuments(name, 1), 1u);
    const std::string document = DocumentWith(name);
    EXPECT_NE(document.find(marker), std::string::npos) << document;
    EXPECT_NE(document.find("C:\\\\" + std::string(c.name)), std::string::npos) << document;
    EXPECT_NE(document.find("\"pid\":4242"), std::string::npos) << document;
    EXPECT_NE(document.find("writer.exe"), std::string::npos) << document;
  }
  EXPECT_NE(DocumentWith("road-new.txt").find("road-old.txt"), std::string::npos);
}

// The host's live feed: real file operations of a process in a watched
// directory become file documents (as root, where fanotify reports file
// ids on the test's file system).
class LiveFileEventsTest : public FileEventSourceTest {
 protected:
  void RestartHost() override {
    host_.Stop();
    watched_ = root_ + "/watched";
    ASSERT_EQ(mkdir(watched_.c_str(), 0755), 0);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = true;
    options.file_watch_directories = {watched_};
    options.live_bpf_events = bpf_;
    std::string reason;
    kernelemu::ResetKernelState();
    windriver::ResetCommandState();
    if (host_.Start(options, &reason) != kernelemu::STATUS_SUCCESS) {
      GTEST_SKIP() << "no live file feed here: " << reason;
    }
  }
  std::string watched_;
  bool bpf_ = false;  // the host's eBPF feed beside the file feed
};

TEST_F(LiveFileEventsTest, RealCreatesWritesRenamesAndDeletesBecomeFileDocuments) {
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);

  const std::string created = watched_ + "/live-created.txt";
  const std::string renamed = watched_ + "/live-renamed.txt";
  const std::string doomed = watched_ + "/live-doomed.txt";
  // One writer process, which does nothing but the file operations.
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    int fd = open(created.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "first bytes\n", 12) != 12) _exit(1);
    close(fd);
    if (rename(created.c_str(), renamed.c_str()) != 0) _exit(2);
    fd = open(doomed.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) _exit(3);
    close(fd);
    if (unlink(doomed.c_str()) != 0) _exit(4);
    _exit(0);
  }
  int exit_status = 0;
  ASSERT_EQ(waitpid(writer, &exit_status, 0), writer);
  ASSERT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  // The writer's start is not reported in this test: entering it releases
  // its events, which wait for their process.
  ASSERT_EQ(Events::Sources::ProcessEventSource::EnterProcess(
                state_, cache_.cache(),
                tktest::MakeProcessEvent(static_cast<uint32_t>(writer), 1,
                                         u"C:\\Tools\\file-writer.exe")),
            kStatusSuccess);

  const std::string pid = "\"pid\":" + std::to_string(writer);
  struct Expected {
    const char* name;
    const char* action;
  };
  for (const Expected& e :
       {Expected{"live-created.txt", "creation"}, Expected{"live-renamed.txt", "rename"},
        Expected{"live-doomed.txt", "deletion"}}) {
    SCOPED_TRACE(e.name);
    const std::string marker = std::string("\"action\":[\"") + e.action + "\"]";
    std::string found;
    (void)tktest::WaitFor(
        [&] {
          for (const std::string& line : output_->Lines()) {
            if (line.find(e.name) != std::string::npos && line.find(marker) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        {std::chrono::seconds(30), std::chrono::milliseconds(5), [this] { clock_->Advance(25); }});
    ASSERT_FALSE(found.empty()) << "no " << e.action << " of " << e.name;
    EXPECT_NE(found.find(pid), std::string::npos) << found;
    EXPECT_NE(found.find("file-writer.exe"), std::string::npos) << found;
    EXPECT_NE(found.find("\\\\watched\\\\"), std::string::npos) << found;
    if (std::string(e.action) == "rename") {
      // The name before the rename.
      EXPECT_NE(found.find("live-created.txt"), std::string::npos) << found;
    }
  }
}

// The host's file feed with its eBPF feed, as the agent runs them.
class LiveOverwriteTest : public LiveFileEventsTest {
 protected:
  LiveOverwriteTest() { bpf_ = true; }
};

// A process that made a file and later opens it again with "w" (O_TRUNC:
// the file's content replaced, as a Windows open of an existing file with
// CREATE_ALWAYS replaces it) gives an overwrite document after the creation,
// whatever the file's name: a ".csv" is of no class the driver follows, so
// its rewrites in place ("r+", "a") are no modification, but its overwrite
// is reported. From the real writes of a real process to the documents.
TEST_F(LiveOverwriteTest, TheCreatorsRewriteWithTruncationGivesAnOverwriteDocument) {
  if (!host_.bpf_feed().watches_truncations()) {
    GTEST_SKIP() << "the eBPF feed sees no truncating opens here: " << host_.live_feed_note();
  }
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);

  const std::string path = watched_ + "/ledger.csv";
  int go[2];
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  // The writer does nothing but its file operations (each open of its own,
  // as the writer of the script makes them).
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(go[1]);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "a,b\n", 4) != 4) _exit(1);
    close(fd);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(2);
    const int modes[] = {O_RDWR, O_CREAT | O_WRONLY | O_TRUNC, O_CREAT | O_WRONLY | O_APPEND};
    for (const int mode : modes) {
      fd = open(path.c_str(), mode, 0644);
      if (fd < 0 || write(fd, "c,d\n", 4) != 4) _exit(3);
      close(fd);
    }
    _exit(0);
  }
  close(go[0]);
  // Entering the writer releases its events, which wait for their process.
  ASSERT_EQ(
      ProcessEventSource::EnterProcess(state_, cache_.cache(),
                                       tktest::MakeProcessEvent(static_cast<uint32_t>(writer), 1,
                                                                u"C:\\Tools\\ledger-writer.exe")),
      kStatusSuccess);
  const auto document_of = [&](const std::string& action) {
    const std::string marker = "\"action\":[\"" + action + "\"]";
    std::string found;
    (void)tktest::WaitFor(
        [&] {
          for (const std::string& line : output_->Lines()) {
            if (line.find("ledger.csv") != std::string::npos &&
                line.find(marker) != std::string::npos) {
              found = line;
              return true;
            }
          }
          return false;
        },
        {std::chrono::seconds(30), std::chrono::milliseconds(5), [this] { clock_->Advance(25); }});
    return found;
  };
  // The rewrites start once the creation was read: they are not one event
  // with it.
  const std::string created = document_of("creation");
  (void)!write(go[1], "g", 1);
  close(go[1]);
  int exit_status = 0;
  ASSERT_EQ(waitpid(writer, &exit_status, 0), writer);
  ASSERT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
  ASSERT_FALSE(created.empty()) << "no creation of ledger.csv";
  const std::string overwritten = document_of("overwrite");
  ASSERT_FALSE(overwritten.empty()) << "the creator's rewrite with truncation was not reported";
  const std::string pid = "\"pid\":" + std::to_string(writer);
  EXPECT_NE(overwritten.find(pid), std::string::npos) << overwritten;
  EXPECT_NE(overwritten.find("ledger-writer.exe"), std::string::npos) << overwritten;
  EXPECT_NE(overwritten.find("\\\\watched\\\\ledger.csv"), std::string::npos) << overwritten;
}

// Runs `work` in a child process that does nothing else; its pid, or -1
// when the child failed.
pid_t RunWriter(const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) _exit(work() ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return child;
}

// Opens the file `name`, creating it, or appending to it with `append`, and
// writes a line.
bool WriteLine(const std::string& name, bool append) {
  const int fd = append ? open(name.c_str(), O_WRONLY | O_APPEND)
                        : open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || write(fd, "a line\n", 7) != 7) return false;
  close(fd);
  return true;
}

TEST_F(LiveFileEventsTest, AProcessModifyingMoreFilesThanItsSetHoldsIsReportedOncePerPath) {
  // A small limit: the flooder passes it twice within the kernel-message
  // queue; the limit itself is the translation's (1000 paths).
  Kernel::ModifiedPathSet& paths = ProcessRuntime().kernel.modifiedPaths;
  constexpr int kLimit = 8;
  constexpr int kFlood = 20;
  constexpr int kQuiet = 3;
  paths.SetLimit(kLimit);
  struct Restore {
    Kernel::ModifiedPathSet& paths;
    ~Restore() { paths.SetLimit(Kernel::ModifiedPathSet::kLimit); }
  } restore{paths};
  const uint64_t refills_before = paths.Refills();

  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)Configure(kernel);
  Events::SourceStateReport report;
  ASSERT_EQ(ConfigureFile(report), kStatusSuccess);

  const auto name = [&](const char* prefix, int i) {
    return watched_ + "/" + prefix + std::to_string(i) + ".txt";
  };
  // Writes `times` lines to every file of a prefix in turn, each through an
  // open of its own, in a process of its own. The names are made before the
  // fork: the child of this many-threaded process allocates nothing (an
  // allocator lock another thread held at the fork would stay held there).
  const auto writer = [&](const char* prefix, int count, bool append, int times) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) files.push_back(name(prefix, i));
    return RunWriter([&files, append, times] {
      for (const std::string& file : files) {
        for (int t = 0; t < times; ++t) {
          if (!WriteLine(file, append)) return false;
        }
      }
      return true;
    });
  };
  const auto enter = [&](pid_t pid, const char16_t* image) {
    ASSERT_EQ(
        ProcessEventSource::EnterProcess(
            state_, cache_.cache(), tktest::MakeProcessEvent(static_cast<uint32_t>(pid), 1, image)),
        kStatusSuccess);
  };
  const std::string creation = "\"action\":[\"creation\"]";
  const std::string modification = "\"action\":[\"modification\"]";
  // The documents of `action` whose line holds `part`.
  const auto count = [&](const std::string& part, const std::string& action) {
    size_t found = 0;
    for (const std::string& line : output_->Lines()) {
      if (line.find(part) != std::string::npos && line.find(action) != std::string::npos) {
        ++found;
      }
    }
    return found;
  };
  const tktest::WaitBound wait{std::chrono::seconds(30), std::chrono::milliseconds(5),
                               [this] { clock_->Advance(25); }};

  // The files exist before they are modified (a write that follows its
  // creation at once reaches the feed as part of the creation).
  const pid_t creator = writer("flood-", kFlood, false, 1);
  ASSERT_GT(creator, 0);
  const pid_t quiet_creator = writer("quiet-", kQuiet, false, 1);
  ASSERT_GT(quiet_creator, 0);
  enter(creator, u"C:\\Tools\\creator.exe");
  enter(quiet_creator, u"C:\\Tools\\creator.exe");
  ASSERT_TRUE(tktest::WaitFor(
      [&] { return count("flood-", creation) == kFlood && count("quiet-", creation) == kQuiet; },
      wait))
      << count("flood-", creation) << " and " << count("quiet-", creation) << " creations";

  // The flooder modifies each of its files three times over, past the
  // limit twice; the quiet process modifies each of its own once.
  const pid_t flooder = writer("flood-", kFlood, true, 3);
  ASSERT_GT(flooder, 0);
  const pid_t quiet = writer("quiet-", kQuiet, true, 1);
  ASSERT_GT(quiet, 0);
  enter(flooder, u"C:\\Tools\\flooder.exe");
  enter(quiet, u"C:\\Tools\\quiet.exe");
  ASSERT_TRUE(tktest::WaitFor(
      [&] {
        return count("flood-", modification) == kFlood && count("quiet-", modification) == kQuiet;
      },
      wait))
      << "flood modifications " << count("flood-", modification) << " of " << kFlood
      << ", quiet modifications " << count("quiet-", modification) << " of " << kQuiet;
  // Once per path: its repeats were dropped; the files past the limit too.
  for (int i = 0; i < kFlood; ++i) {
    EXPECT_EQ(count("flood-" + std::to_string(i) + ".txt", modification), 1u) << "flood-" << i;
  }
  EXPECT_EQ(paths.Refills() - refills_before, static_cast<uint64_t>((kFlood - 1) / kLimit));
  const std::string last = "flood-" + std::to_string(kFlood - 1) + ".txt";
  bool flooders = false;
  for (const std::string& line : output_->Lines()) {
    flooders |= line.find(last) != std::string::npos &&
                line.find(modification) != std::string::npos &&
                line.find("flooder.exe") != std::string::npos;
  }
  EXPECT_TRUE(flooders) << "the last file, past the limit, is reported as the flooder's";
  EXPECT_NE(DocumentWith("quiet.exe").find(modification), std::string::npos);
}

// The driver host as the service's own child, as `make run` starts it
// (its live feeds off, so the watch it is given costs nothing here): the
// policy response of file events says whether any file system is watched.
class FileWatchResponseTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    Highreed::State().stopping = false;
    const std::string run_directory = root_ + "/driver-run";
    ASSERT_EQ(mkdir(run_directory.c_str(), 0700), 0);
    winemu::SetDriverServiceImage(
        Highreed::kDriverServiceName,
        {TK_DRIVER_HOST_PATH,
         run_directory,
         {"--no-enumerate", "--no-process-events", "--no-file-events", "--no-volume-events",
          "--no-network-events", "--no-registry-events"}});
  }
  void TearDown() override {
    Events::SourceStateReport report;
    (void)FileEventSource(state_).Configure(Events::SourceSettings{}, report);
    Highreed::Stop();
    Cron::Teardown();
    winemu::SetKernelObjectDirectory("");
    SandboxFixture::TearDown();
  }
  // The kernel section with file writes and `places`, then the file
  // source's entry of the report.
  Events::SourceStateEntry ConfigureWith(const std::vector<std::string>& places) {
    PolicyKernel::KernelSettings kernel;
    kernel.connect = true;
    kernel.fileWrite = true;
    kernel.fileWatchPaths = places;
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Highreed::ConfigureKernel(&kernel, response), kStatusSuccess);
    EXPECT_TRUE(Highreed::State().connected.load());
    Events::SourceSettings settings;
    settings.requestedWord = SourceMask(Events::kSourceFile);
    Events::SourceStateReport report;
    report.effectiveWord = settings.requestedWord;
    EXPECT_EQ(FileEventSource(state_).Configure(settings, report), kStatusSuccess);
    return report.entries[Events::kSourceFile];
  }

  Events::EventsPluginState state_;
};

TEST_F(FileWatchResponseTest, TheResponseWarnsWhileTheServicesHostWatchesNoFileSystem) {
  Events::SourceStateEntry entry = ConfigureWith({});
  EXPECT_EQ(entry.status, kStatusPartialEventingFailure);
  EXPECT_EQ(entry.text,
            "the driver host watches no file system: the policy names no place to watch");
  if (geteuid() != 0) {
    // Only root may watch a file system: the warning stays, with the reason.
    entry = ConfigureWith({root_});
    EXPECT_EQ(entry.status, kStatusPartialEventingFailure);
    EXPECT_NE(entry.text.find("root"), std::string::npos) << entry.text;
    return;
  }
  entry = ConfigureWith({root_});
  EXPECT_EQ(entry.status, kStatusSuccess);
  EXPECT_EQ(entry.text, "");
}
