// As root, over the in-process driver host's live feeds and the real
// driver link: a PE carrying a signature's marker that a process writes in
// a watched directory gives one alert ("creation"); an injected creation of
// it is refused and alerted ("execution"); a real exec of a Linux program
// from the watched directory is allowed without a score.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Kernel/DriverHost/files/file_road.h"
#include "Kernel/DriverHost/frame_socket.h"
#include "Kernel/DriverHost/injection/injection_frames.h"
#include "core/time/platform_time.h"
#include "driverlink/driver_link_test_util.h"
#include "protections/filescore/file_score_test_util.h"
#include "protections/filescore/kernel_handlers.h"
#include "protections/filescore/process_scan.h"
#include "protections/filescore/process_verdict.h"
#include "testing/runtime_host_double.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/seqpacket_client.h"

namespace FileScore {
namespace {

class DriverRoadLiveTest : public tktest::DriverLinkFixture, protected FileScoreHarness {
 protected:
  // The signature engine is the process's, made once (with its handles)
  // before the sandbox counts the handles a test leaves open.
  static void SetUpTestSuite() { ASSERT_EQ(YaraLib::CreateEngine(), kStatusSuccess); }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the exec and file feeds need root (fanotify)";
    std::string tmpl = (fs::temp_directory_path() / "tk-road-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    watched_ = tmpl;
    DriverLinkFixture::SetUp();
    if (HasFatalFailure()) return;
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.fileWrite = true;
    kernel.syncImageLoad = true;
    (void)DriverLinkFixture::Configure(kernel);
    // The feature's database opens on the real clock (its retries sleep).
    winemu::SetClock(nullptr);
    StartFeature();
    winemu::SetClock(&clock_.clock());
    if (HasFatalFailure()) return;
    Policy setup;
    setup.mode = "prevent";
    setup.quarantine = false;
    setup.onWriteScan = true;
    FileScoreHarness::Configure(setup);
    ASSERT_TRUE(FileCallbackRegistered());
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    winemu::SetClock(nullptr);
    StopFeature();
    winemu::SetClock(&clock_.clock());
    DriverLinkFixture::TearDown();
    std::error_code ignored;
    fs::remove_all(watched_, ignored);
  }
  driverhost::HostOptions HostOptionsForTest() override {
    driverhost::HostOptions options;
    options.enumerate_running_processes = false;
    options.exec_watch_directories = {watched_};
    options.live_file_events = true;
    options.file_watch_directories = {watched_};
    return options;
  }

  // Writes `bytes` to `name` in the watched directory from a child process
  // (the service's own writes are not reported).
  void WriteFromChild(const std::string& name, const std::string& bytes) {
    const std::string path = watched_ + "/" + name;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls after the fork of a threaded process.
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        _exit(2);
      }
      close(fd);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Runs the operations on the in-process host; the first one's status.
  kernelemu::NTSTATUS Run(const std::vector<driverhost::FileOperationRequest>& operations) {
    kernelemu::NTSTATUS first = kernelemu::STATUS_SUCCESS;
    for (size_t i = 0; i < operations.size(); ++i) {
      const kernelemu::NTSTATUS status = host_.InjectFileOperation(operations[i]);
      if (i == 0) first = status;
    }
    return first;
  }
  static WString NativePath(const std::string& file) {
    WString native;
    EXPECT_TRUE(winemu::DosPathToDevicePath(winemu::DrivePathOfLinuxPath(file), &native));
    return native;
  }
  // Raises an image load of `file` into `pid` (an open for execution).
  kernelemu::NTSTATUS InjectExecuteOpen(uint64_t pid, const std::string& file) {
    return Run(driverhost::ImageLoadOperations(pid, NativePath(file), ++handles_));
  }
  // The alert's event categories as JSON.
  static std::string Categories(const Quorvel::QuorvelMap& alert) {
    Quorvel::QuorvelMap event;
    if (alert.GetMapByPath("event", event) != kStatusSuccess) return "";
    Quorvel::QuorvelMap only;
    (void)only.CopyFrom(event);
    const std::string json = only.ToJsonString();
    const size_t at = json.find("\"category\"");
    return at == std::string::npos ? "" : json.substr(at, json.find(']', at) - at + 1);
  }
  // The driver asks again for every image's load from now on.
  void StartNewVerdictEpoch() {
    scoreHost_->UseDriverCommand(true);  // the driver command itself
    ASSERT_EQ(ClearCaches(), kStatusSuccess);
  }

  std::string watched_;
  uint32_t handles_ = 0;
};

TEST_F(DriverRoadLiveTest, AWrittenMarkedPeIsAlertedAndItsCreationRefused) {
  WriteFromChild("name.exe", image_ + kMarker);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Text(*Sent()[0], "event.action"), "creation");
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");

  WString native;
  ASSERT_TRUE(
      winemu::DosPathToDevicePath(winemu::DrivePathOfLinuxPath(watched_ + "/name.exe"), &native));
  kernelemu::ProcessFacts facts;
  facts.process_id = 7100;
  facts.create_time = winemu::GetSystemTimeAsFileTime();
  facts.image_path = native;
  kernelemu::CreateNotice notice;
  notice.parent_process_id = 4;
  notice.image_file_name = facts.image_path;
  notice.command_line = u"name.exe";
  EXPECT_NE(host_.InjectProcessCreate(facts, notice), kernelemu::STATUS_SUCCESS);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 2; }));
  EXPECT_EQ(Text(*Sent()[1], "event.action"), "execution");
  // The driver host the link reached is never ended by a conviction.
  ASSERT_GT(winemu::LastConnectedServerPid(), 0);
  EXPECT_TRUE(
      ProcessScan::IsProtectedProcess(static_cast<uint64_t>(winemu::LastConnectedServerPid())));
}

// The scoring thread's temporary copy of a convicted file, written by the
// service's process into a watched directory, is no new file of the
// host's: the file is alerted once, naming the copy, and only the file a
// process writes next is scored after it.
TEST_F(DriverRoadLiveTest, TheServicesTemporaryCopyInAWatchedDirectoryIsNotScoredAgain) {
  const std::string temp = watched_ + "/temp";
  fs::create_directories(temp);
  const WString temp_path = winemu::DrivePathOfLinuxPath(temp);
  winemu::SetEnvironmentVariableW(u"TMP", &temp_path);
  const uint64_t before = GetState().scored.load();
  WriteFromChild("name.exe", image_ + kMarker);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  WString copy_wide;
  ASSERT_EQ(Sent()[0]->GetWideStringByPath("file.Ext.temp_file_path", copy_wide), kStatusSuccess);
  std::string copy;
  ASSERT_TRUE(winemu::DosPathToLinux(copy_wide, &copy)) << winemu::Utf16ToUtf8(copy_wide);
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(temp));
  EXPECT_EQ(Text(*Sent()[0], "file.path"),
            winemu::Utf16ToUtf8(winemu::DrivePathOfLinuxPath(watched_ + "/name.exe")));
  EXPECT_TRUE(tktest::WaitFor([&] { return !fs::exists(copy); }));
  // Written after the copy was: a report of the copy would be scored first.
  WriteFromChild("next.exe", image_ + kMarker);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 2; }));
  winemu::SetEnvironmentVariableW(u"TMP", nullptr);
  EXPECT_EQ(Text(*Sent()[1], "file.path"),
            winemu::Utf16ToUtf8(winemu::DrivePathOfLinuxPath(watched_ + "/next.exe")));
  EXPECT_TRUE(tktest::WaitFor([&] { return GetState().scored.load() >= before + 2; }));
  EXPECT_EQ(GetState().scored.load(), before + 2);
}

// As a user makes one right after the feature started: a shell writes the
// fixture and then the marker into one file through one redirection (the
// writes come from two processes, cat and the shell), within the quiet
// period after a resume. The file is alerted (its marker comes last, so
// only the whole file matches).
TEST_F(DriverRoadLiveTest, AFileAShellWritesRightAfterStartIsAlerted) {
  tktest::ScopedRuntimeHost runtime_host;
  runtime_host->resume_grace = true;
  (void)PlatformTime::OnPowerNotification(nullptr, PlatformTime::kPowerResumeAutomatic, nullptr);
  const std::string fixture = watched_ + "/../" + fs::path(watched_).filename().string() + ".src";
  std::ofstream(fixture, std::ios::binary) << image_;
  const std::string target = watched_ + "/name.exe";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "{ cat \"$1\"; printf %s \"$2\"; } > \"$3\"", "sh",
          fixture.c_str(), kMarker.c_str(), target.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const bool alerted = tktest::WaitFor([&] { return !Sent().empty(); });
  PlatformTime::ResetResumeStateForTesting();
  std::error_code ignored;
  fs::remove(fixture, ignored);
  ASSERT_TRUE(alerted);
  EXPECT_EQ(Text(*Sent()[0], "event.action"), "creation");
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");
  EXPECT_EQ(Text(*Sent()[0], "file.path"),
            winemu::Utf16ToUtf8(winemu::DrivePathOfLinuxPath(target)));
}

// A library's load (its image opened for execution by a process) is
// decided on the driver's road: a clean one maps, a convicted one is refused
// (the open fails as infected) and alerted as a load.
TEST_F(DriverRoadLiveTest, TheLoadOfAConvictedLibraryIsRefusedAndAlerted) {
  StartNewVerdictEpoch();
  if (HasFatalFailure()) return;
  const std::string clean = watched_ + "/clean.dll";
  const std::string marked = watched_ + "/marked.dll";
  std::ofstream(clean, std::ios::binary) << image_;
  std::ofstream(marked, std::ios::binary) << image_ << kMarker;
  const uint64_t asked = VerdictRequests();
  EXPECT_EQ(InjectExecuteOpen(7300, clean), kernelemu::STATUS_SUCCESS);
  EXPECT_GT(VerdictRequests(), asked) << "the load was asked for";
  EXPECT_EQ(InjectExecuteOpen(7300, marked), kernelemu::STATUS_VIRUS_INFECTED);
  ASSERT_TRUE(tktest::WaitFor([&] { return Sent().size() == 1; }));
  EXPECT_EQ(Text(*Sent()[0], "event.action"), "load");
  EXPECT_TRUE(Categories(*Sent()[0]).find("\"library\"") != std::string::npos)
      << Categories(*Sent()[0]);
  EXPECT_EQ(Text(*Sent()[0], "event.code"), "malicious_file");
  EXPECT_EQ(Text(*Sent()[0], "event.outcome"), "success");
}

// A driver's load: the system opens for execution a driver file that a
// process still running wrote. The load is decided as the writer's (its
// effective process), and a convicted driver is refused and alerted as a
// driver load.
TEST_F(DriverRoadLiveTest, TheLoadOfAConvictedDriverIsRefusedAndAlertedWithItsWriter) {
  StartNewVerdictEpoch();
  if (HasFatalFailure()) return;
  // The writer: a process the driver knows, running an image that is not
  // there (allowed unscored).
  kernelemu::ProcessFacts facts;
  facts.process_id = 7400;
  facts.create_time = winemu::GetSystemTimeAsFileTime();
  facts.image_path = u"\\Device\\HarddiskVolume1\\Windows\\installer.exe";
  kernelemu::CreateNotice notice;
  notice.parent_process_id = 4;
  notice.image_file_name = facts.image_path;
  notice.command_line = u"installer.exe";
  ASSERT_EQ(host_.InjectProcessCreate(facts, notice), kernelemu::STATUS_SUCCESS);
  const std::string driver = watched_ + "/marked.sys";
  std::ofstream(driver, std::ios::binary) << image_ << kMarker;
  // Over the host's injection socket, as tarnvik-inject-process raises
  // them: the writer creates the file (the driver records it as the
  // creator), then the system opens it for execution.
  const int fd = driverhost::ConnectSeqPacket(host_.InjectionSocketPath());
  ASSERT_GE(fd, 0);
  driverhost::FrameSocket socket(fd);
  auto send = [&](const std::vector<driverhost::FileOperationRequest>& operations) {
    int32_t first = -1;
    for (size_t i = 0; i < operations.size(); ++i) {
      int32_t status = -1;
      EXPECT_TRUE(driverhost::CallInjection(socket, wire::kInjectFileOperation,
                                            driverhost::EncodeFileOperation(operations[i]),
                                            &status));
      if (i == 0) first = status;
    }
    return first;
  };
  ASSERT_EQ(send(driverhost::FileCreationOperations(facts.process_id, NativePath(driver), 1)), 0);
  EXPECT_EQ(send(driverhost::ImageLoadOperations(4, NativePath(driver), 2)),
            static_cast<int32_t>(kernelemu::STATUS_VIRUS_INFECTED));
  std::shared_ptr<Quorvel::QuorvelMap> load;
  ASSERT_TRUE(tktest::WaitFor([&] {
    for (const auto& alert : Sent()) {
      if (Text(*alert, "event.action") == "load") load = alert;
    }
    return load != nullptr;
  }));
  EXPECT_TRUE(Categories(*load).find("\"driver\"") != std::string::npos) << Categories(*load);
  uint64_t effective = 0;
  ASSERT_EQ(load->GetU64ByPath("Effective_process.pid", effective), kStatusSuccess)
      << load->ToJsonString();
  EXPECT_EQ(effective, facts.process_id);
}

// The driver link reconnects with a new manager: the feature's cron job
// gives it the handlers again, and a creation is decided as before.
TEST_F(DriverRoadLiveTest, HandlersComeBackAfterTheDriverLinkReconnects) {
  Highreed::Stop();
  Highreed::State().stopping = false;
  PolicyKernel::KernelSettings kernel = Connected();
  kernel.fileWrite = true;
  (void)DriverLinkFixture::Configure(kernel);
  ASSERT_TRUE(KernelComms::SyncKernelMessageManager::Exists());
  EXPECT_FALSE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_PROCESS));
  EXPECT_EQ(EnsureKernelHandlers(), kStatusSuccess);
  EXPECT_TRUE(KernelComms::SyncKernelMessageManager::IsTypeReady(wire::SYNC_PROCESS));
  const std::string file = watched_ + "/again.exe";
  std::ofstream(file, std::ios::binary) << image_ << kMarker;
  WString native;
  ASSERT_TRUE(winemu::DosPathToDevicePath(winemu::DrivePathOfLinuxPath(file), &native));
  kernelemu::ProcessFacts facts;
  facts.process_id = 7200;
  facts.create_time = winemu::GetSystemTimeAsFileTime();
  facts.image_path = native;
  kernelemu::CreateNotice notice;
  notice.parent_process_id = 4;
  notice.image_file_name = facts.image_path;
  notice.command_line = u"again.exe";
  EXPECT_NE(host_.InjectProcessCreate(facts, notice), kernelemu::STATUS_SUCCESS);
  ASSERT_TRUE(tktest::WaitFor([&] { return !Sent().empty(); }));
  EXPECT_EQ(Text(*Sent().back(), "event.action"), "execution");
}

TEST_F(DriverRoadLiveTest, AnElfExecIsAllowedUnscored) {
  const std::string program = watched_ + "/live-true";
  fs::copy_file("/bin/true", program);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  const uint64_t before = GetState().classified.load();
  const uint64_t asked = VerdictRequests();
  // Run by a grandchild: the driver link answers a child of the service
  // itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execl(program.c_str(), "live-true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int inner = 0;
    if (grandchild < 0 || waitpid(grandchild, &inner, 0) != grandchild) _exit(126);
    _exit(WIFEXITED(inner) ? WEXITSTATUS(inner) : 125);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(GetState().classified.load(), before);
  EXPECT_GT(VerdictRequests(), asked);
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace FileScore
