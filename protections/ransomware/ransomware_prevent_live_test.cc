// As root, over the driver host's live file feed and the real kill: in
// "prevent" mode a process that overwrites files with random bytes and
// renames them is ended by SIGKILL and a "files-encrypted" prevention alert
// is sent; a process that writes the canary the fixture script planted is
// dumped, ended, and its dump archived.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "events/plugin/event_callbacks.h"
#include "events/sources/driver_source_test_util.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/canaries.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_dump.h"
#include "protections/ransomware/ransomware_plugin.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/verdict_actions.h"
#include "testing/ransomware_fixture.h"
#include "testing/wait_for.h"

namespace {

using Events::Sources::FileEventSource;
namespace fs = std::filesystem;

class RansomwarePreventLiveTest : public tktest::DriverSourceFixture {
 protected:
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(FileEventSource(state_), word, report);
  }
  void RestartHost() override {
    host_.Stop();
    watched_ = root_ + "/watched";
    canary_dir_ = root_ + "/Users/Default/Documents/tarnvik-canary";
    fs::create_directories(watched_);
    fs::create_directories(canary_dir_);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = true;
    options.file_watch_directories = {watched_, canary_dir_};
    std::string reason;
    kernelemu::ResetKernelState();
    windriver::ResetCommandState();
    if (host_.Start(options, &reason) != kernelemu::STATUS_SUCCESS) {
      GTEST_SKIP() << "no live file feed here: " << reason;
    }
  }
  void TearDown() override {
    RansomwareActions::ResetHooks();
    Ransomware::SetVerdictSink(nullptr);
    Ransomware::SetCanarySink(nullptr);
    RansomwareMemoryDump::SetDumpDirectoryForTesting(u"");
    tktest::DriverSourceFixture::TearDown();
  }

  // Starts the protection in prevention with the fixture script; sent
  // alerts are kept.
  void StartPrevention(bool canary) {
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.fileWrite = true;
    (void)Configure(kernel);
    Events::SourceStateReport report;
    ASSERT_EQ(ConfigureSource(Events::SourceMask(Events::kSourceFile), report), kStatusSuccess);
    state_.subscribers = &Events::Callbacks::Registry();
    Canaries::InstallCanarySink();
    RansomwareActions::InstallVerdictSink();
    RansomwareActions::Hooks hooks;
    hooks.send = [this](const std::shared_ptr<Quorvel::QuorvelMap>& alert) {
      std::lock_guard<std::mutex> hold(lock_);
      sent_.push_back(alert);
    };
    RansomwareActions::SetHooks(hooks);
    RansomwareMemoryDump::SetDumpDirectoryForTesting(u"C:\\dumps");
    artifacts_[Ransomware::kProductionArtifact] = Buffer(tktest::RansomwareFixtureArtifact());
    artifacts_[Ransomware::kDiagnosticArtifact] = Buffer(tktest::RansomwareFixtureArtifact());
    auto section = std::make_shared<PolicyConfig::RansomwareSection>();
    section->production.mode = "prevent";
    section->production.mbr = false;
    section->production.canary = canary;
    section->production.dumpProcess = canary;
    section->diagnostic.mode = "off";
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Ransomware::OnConfiguration(section, artifacts_, response), kStatusSuccess);
    ASSERT_TRUE(tktest::WaitFor([] {
      Mutex::SrwSharedGuard hold(Ransomware::State().config_lock);
      return Ransomware::State().subscribed;
    }));
  }
  void StopProtection() {
    auto section = std::make_shared<PolicyConfig::RansomwareSection>();
    section->production.mode = "off";
    section->diagnostic.mode = "off";
    Quorvel::QuorvelMap response;
    ASSERT_EQ(Ransomware::OnConfiguration(section, artifacts_, response), kStatusSuccess);
    state_.subscribers = nullptr;
  }
  void Enter(pid_t pid, const char16_t* image) {
    ProcessFunctions::InsertRunning(static_cast<uint32_t>(pid));
    ASSERT_EQ(
        Events::Sources::ProcessEventSource::EnterProcess(
            state_, cache_.cache(), tktest::MakeProcessEvent(static_cast<uint32_t>(pid), 1, image)),
        kStatusSuccess);
  }
  // Waits, pumping the clock, until the child has ended; its wait status.
  int WaitForEnd(pid_t pid) {
    int status = -1;
    const bool ended = tktest::WaitFor(
        [&] { return waitpid(pid, &status, WNOHANG) == pid; },
        {std::chrono::seconds(60), std::chrono::milliseconds(2), [this] { clock_->Advance(1); }});
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return status;
  }
  std::string SentText(const char* path) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string out;
    if (!sent_.empty()) (void)sent_.back()->GetStringByPath(path, out);
    return out;
  }

  std::string watched_;
  std::string canary_dir_;
  PolicyConfig::ArtifactMap artifacts_;
  std::mutex lock_;
  std::vector<std::shared_ptr<Quorvel::QuorvelMap>> sent_;
};

TEST_F(RansomwarePreventLiveTest, AnEncryptingWriterIsKilled) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  StartPrevention(false);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    std::mt19937 random(7);
    char data[4096];
    for (int i = 0; i < 100000; ++i) {
      for (char& c : data) c = static_cast<char>(random());
      const std::string path = watched_ + "/file-" + std::to_string(i) + ".docx";
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, data, sizeof data) != static_cast<ssize_t>(sizeof data)) _exit(2);
      close(fd);
      (void)rename(path.c_str(), (path + ".locked").c_str());
      usleep(2000);
    }
    _exit(0);
  }
  Enter(writer, u"C:\\Tools\\encryptor.exe");
  const int status = WaitForEnd(writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(tktest::WaitFor([&] { return !SentText("event.action").empty(); }));
  EXPECT_EQ(SentText("event.action"), "files-encrypted");
  EXPECT_EQ(SentText("message"), "Ransomware Prevention Alert");
  EXPECT_EQ(SentText("event.outcome"), "success");
  StopProtection();
}

TEST_F(RansomwarePreventLiveTest, WritingTheCanaryDumpsAndKills) {
  if (geteuid() != 0) GTEST_SKIP() << "the live file feed needs root";
  StartPrevention(true);
  const std::string canary = canary_dir_ + "/quarterly-report.docx";
  ASSERT_TRUE(fs::exists(canary));
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(go[1]);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(3);
    const int fd = open(canary.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, "gone", 4) != 4) _exit(2);
    close(fd);
    for (;;) pause();
  }
  close(go[0]);
  Enter(writer, u"C:\\Tools\\canary-writer.exe");
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  const int status = WaitForEnd(writer);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ASSERT_TRUE(tktest::WaitFor([&] { return !SentText("event.action").empty(); }));
  EXPECT_EQ(SentText("event.action"), "canary-activity");
  ASSERT_TRUE(tktest::WaitFor([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_ + "/dumps", ec)) {
      if (entry.path().extension() == ".zip") return true;
    }
    return false;
  }));
  StopProtection();
  // The rewritten canary is not the protection's to delete.
  EXPECT_TRUE(fs::exists(canary));
}

}  // namespace
