// The rig of the live prevention tests and benchmarks (tests only): the
// driver host in this process with its live file feed on two directories
// of the sandbox ("watched" and the Documents directory where the fixture
// script plants its canary), the events queue and both file and process
// sources, and ransomware protection started in "prevent" with the fixture
// script, its verdict and canary seams filled and its sent alerts kept.
// Needs root (the live feed); a host without it skips.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "events/plugin/event_callbacks.h"
#include "events/sources/driver_source_test_util.h"
#include "policy/sections/config_sections.h"
#include "protections/ransomware/canaries.h"
#include "protections/ransomware/process_records.h"
#include "protections/ransomware/ransomware_dump.h"
#include "protections/ransomware/ransomware_plugin.h"
#include "protections/ransomware/ransomware_state.h"
#include "protections/ransomware/verdict_actions.h"
#include "protections/ransomware/verdict_actions_test_util.h"
#include "testing/exec_roads.h"
#include "testing/ransomware_fixture.h"
#include "testing/wait_for.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"

namespace tktest {

class RansomwarePreventLiveRig : public DriverSourceFixture {
 protected:
  // The queue thread reads the subscribers from its start on: they are in
  // place before it starts and stay until it has stopped.
  void SetUp() override {
    state_.subscribers = &Events::Callbacks::Registry();
    DriverSourceFixture::SetUp();
  }
  NimboStatus ConfigureSource(uint64_t word, Events::SourceStateReport& report) override {
    return ConfigureWith(Events::Sources::FileEventSource(state_), word, report);
  }
  void RestartHost() override {
    host_.Stop();
    // A payload that its real exec reports writes where the agents other
    // developers run on this host watch no files (they watch /tmp, where
    // the sandbox lies, and would end it before this rig's verdict).
    watched_ = LiveProcesses() ? "/dev/shm/tk-ransomware-live-" + std::to_string(getpid()) + "-" +
                                     std::filesystem::path(root_).filename().string()
                               : root_ + "/watched";
    canary_dir_ = root_ + "/Users/Default/Documents/tarnvik-canary";
    std::filesystem::create_directories(watched_);
    std::filesystem::create_directories(canary_dir_);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_file_events = true;
    options.file_watch_directories = {watched_, canary_dir_};
    if (LiveProcesses()) {
      // Every exec of the host from the eBPF feed, the wrappers' (copies
      // in a directory of their own) held by the exec watch, as the
      // kernel feature watches /usr/bin.
      tools_ = root_ + "/tools";
      roads_ = tktest::ExecRoadsThrough(tools_);
      options.live_process_events = true;
      options.live_bpf_events = true;
      options.exec_watch_directories = {tools_};
    }
    std::string reason;
    kernelemu::ResetKernelState();
    windriver::ResetCommandState();
    if (LiveProcesses()) kernelemu::SetLiveProcessesVisible(true);
    if (host_.Start(options, &reason) != kernelemu::STATUS_SUCCESS) {
      GTEST_SKIP() << "no live file feed here: " << reason;
    }
  }
  void TearDown() override {
    // The protection stops before the hooks that keep into this fixture go.
    if (started_) StopProtection();
    if (LiveProcesses() && !watched_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(watched_, error);
    }
    hostScope_.reset();
    Ransomware::SetVerdictSink(nullptr);
    Ransomware::SetCanarySink(nullptr);
    RansomwareMemoryDump::SetDumpDirectoryForTesting(u"");
    tktest::DriverSourceFixture::TearDown();
  }

  // Whether the host reports the live processes of the machine (root): a
  // fixture's processes then come from their real execs, never entered by
  // hand.
  virtual bool LiveProcesses() const { return false; }

  // Starts the protection in prevention with the fixture script; sent
  // alerts are kept.
  void StartPrevention(bool canary) {
    PolicyKernel::KernelSettings kernel = Connected();
    kernel.fileWrite = true;
    (void)Configure(kernel);
    Events::SourceStateReport report;
    ASSERT_EQ(ConfigureSource(Events::SourceMask(Events::kSourceFile), report), kStatusSuccess);
    Canaries::InstallCanarySink();
    RansomwareActions::InstallVerdictSink();
    hostScope_ = std::make_unique<tktest::RansomwareHostScope>(actionHost_);
    RansomwareMemoryDump::SetDumpDirectoryForTesting(u"C:\\dumps");
    for (const auto& [identifier, text] : tktest::RansomwareFixtureArtifacts()) {
      artifacts_[identifier] = Buffer(text);
    }
    auto section = std::make_shared<PolicyConfig::RansomwareSection>();
    section->production.mode = "prevent";
    section->production.mbr = false;
    section->production.canary = canary;
    section->production.dumpProcess = canary;
    section->diagnostic.mode = "off";
    Quorvel::QuorvelMap response;
    started_ = true;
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
    started_ = false;
    ASSERT_EQ(Ransomware::OnConfiguration(section, artifacts_, response), kStatusSuccess);
  }
  // Enters a started child by hand, with its real creation time: the
  // host's pids come round again (a pid_max of 32768 is common, and the
  // suites start processes fast), and a later child given the pid of one
  // entered before must not be taken for that ended process.
  void Enter(pid_t pid, const char16_t* image) {
    ProcessFunctions::InsertRunning(static_cast<uint32_t>(pid));
    auto event = tktest::MakeProcessEvent(static_cast<uint32_t>(pid), 1, image);
    const uint64_t created = CreationTimeOf(pid);
    created_[pid] = created;
    if (created != 0) event->SetCreationTime(created);
    ASSERT_EQ(Events::Sources::ProcessEventSource::EnterProcess(state_, cache_.cache(), event),
              kStatusSuccess);
  }
  // The system's creation time of a running process; 0 when it cannot be read.
  static uint64_t CreationTimeOf(pid_t pid) {
    winemu::ScopedHandle process(winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION,
                                                     false, static_cast<winemu::DWORD>(pid)));
    uint64_t created = 0;
    uint64_t ended = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
    if (!process || !winemu::GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) {
      return 0;
    }
    return created;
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
    const auto sent = actionHost_->Sent();
    std::string out;
    if (!sent.empty()) (void)sent.back()->GetStringByPath(path, out);
    return out;
  }

  bool started_ = false;
  // Each entered child's creation time (0: not read), which its end carries too.
  std::map<pid_t, uint64_t> created_;
  std::string watched_;
  std::string tools_;  // the wrappers' copies, with live processes
  std::vector<ExecRoad> roads_;
  std::string canary_dir_;
  PolicyConfig::ArtifactMap artifacts_;
  // Ransomware protection's host: the alerts sent are kept.
  std::shared_ptr<RecordingRansomwareHost> actionHost_ =
      std::make_shared<RecordingRansomwareHost>();
  std::unique_ptr<RansomwareHostScope> hostScope_;
};

}  // namespace tktest
