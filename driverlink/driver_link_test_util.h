// The tier-2 fixture of the driver link: the driver host library in this
// process, serving its real port and control-device sockets in a fresh run
// directory; the service side reaches it only through the Windows layer's
// filter library and device calls. The manual clock drives every time
// limit (the driver's 10-second wait, the manager's deadlines); the cron
// runs for the time-out sweeper, which the tests also call directly after
// moving the clock. A decision handler for process creations stands in for
// the features that decide them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/port/commands.h"
#include "Kernel/WinDriver/port/port.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/driver_state.h"
#include "driverlink/kernel_feature.h"
#include "driverlink/sync_message_manager.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/detection/kernel_settings.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"
#include "winemu/ipc/filter_port.h"

namespace tktest {

// A decision handler for process creations: blocks images whose name holds
// "blocked"; one whose name holds "slow" waits until the test opens the gate.
struct CreationDecider {
  std::mutex lock;
  std::condition_variable cv;
  bool gateOpen = false;
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};

  static std::u16string ImageOf(const uint8_t* body) {
    const auto* process = reinterpret_cast<const wire::ProcessBody*>(body);
    return std::u16string(process->image_path);
  }
  static NimboStatus Decide(void* context, KernelComms::SyncMessageArgs* args, void** /*out*/) {
    auto* self = static_cast<CreationDecider*>(context);
    ++self->calls;
    const std::u16string image = ImageOf(args->message);
    if (image.find(u"slow") != std::u16string::npos) {
      std::unique_lock guard(self->lock);
      ++self->inside;
      self->cv.notify_all();
      self->cv.wait(guard, [&] { return self->gateOpen; });
    }
    args->verdict = image.find(u"blocked") != std::u16string::npos ? 0 : 1;
    return kStatusSuccess;
  }
  // Waits (bounded) until `count` calls wait at the gate.
  bool WaitInside(int count) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, std::chrono::seconds(60), [&] { return inside.load() == count; });
  }
  void Open() {
    std::lock_guard guard(lock);
    gateOpen = true;
    cv.notify_all();
  }
};

class DriverLinkFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    ASSERT_EQ(Cron::Initialize(), kStatusSuccess);
    ASSERT_EQ(Cron::GetInstance()->Start(), kStatusSuccess);
    // A fresh feature: an earlier test's stop left it stopping.
    Highreed::State().stopping = false;
    StartHost();
  }
  void TearDown() override {
    Highreed::Stop();
    host_.Stop();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(true);
    Cron::Teardown();
    winemu::SetKernelObjectDirectory("");
    SandboxFixture::TearDown();
  }

  void StartHost() {
    kernelemu::ResetKernelState();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(false);
    windriver::ResetCommandState();
    driverhost::HostOptions options = HostOptionsForTest();
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    options.live_volumes = LiveVolumes();
    options.volume_rescan_ms = 20;
    options.loop_image_directories = {root_};
    kernelemu::NTSTATUS started = host_.Start(options, &host_error_);
    if (started != kernelemu::STATUS_SUCCESS && options.live_volumes) {
      // No live volumes here (the test skips, reading host_error_): the
      // host runs without them so the rest of the fixture stands.
      options.live_volumes = false;
      started = host_.Start(options);
    } else {
      host_error_.clear();
    }
    ASSERT_EQ(started, kernelemu::STATUS_SUCCESS);
    winemu::SetKernelObjectDirectory(root_);
  }
  // Fixtures whose host watches the machine's own block devices and mounts
  // say so (root only).
  virtual bool LiveVolumes() const { return false; }

  // The host's options (the run directory is the sandbox's); a fixture
  // that needs a live feed turns it on here.
  virtual driverhost::HostOptions HostOptionsForTest() {
    driverhost::HostOptions options;
    options.enumerate_running_processes = false;
    return options;
  }

  // Applies a "kernel" section and returns the policy response.
  Quorvel::QuorvelMap Configure(const PolicyKernel::KernelSettings& settings) {
    Quorvel::QuorvelMap response;
    EXPECT_EQ(Highreed::ConfigureKernel(&settings, response), kStatusSuccess);
    return response;
  }
  static PolicyKernel::KernelSettings Connected(bool process = true) {
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = process;
    return settings;
  }

  // A process creation raised through the driver's callback on its own
  // thread; the result is the driver's creation status.
  std::future<kernelemu::NTSTATUS> CreateAsync(uint64_t pid, const std::u16string& image) {
    return std::async(std::launch::async, [this, pid, image] {
      kernelemu::ProcessFacts facts;
      facts.process_id = pid;
      facts.create_time = winemu::GetSystemTimeAsFileTime();
      facts.image_path = u"\\Device\\HarddiskVolume3\\" + image;
      kernelemu::CreateNotice notice;
      notice.parent_process_id = 4;
      notice.image_file_name = facts.image_path;
      notice.command_line = image + u" -x";
      return host_.InjectProcessCreate(facts, notice);
    });
  }

  // Registers `decider` (enabled) for process creations, as a feature
  // registers its decision handler; a `quick` one has the creations
  // decided on the reader that reads them.
  static void RegisterCreationDecider(CreationDecider* decider, KernelComms::HandlerId* id,
                                      bool quick = false) {
    KernelComms::SyncHandlerDescription description;
    description.type = wire::SYNC_PROCESS;
    description.context = decider;
    description.preCallback = &CreationDecider::Decide;
    description.enabled = true;
    description.quick = quick;
    description.name = quick ? "quick" : "fileScore";
    ASSERT_EQ(KernelComms::SyncKernelMessageManager::RegisterHandler(wire::SYNC_PROCESS,
                                                                     &description, id),
              kStatusSuccess);
  }

  winemu::ScopedManualClock clock_;
  driverhost::DriverHost host_;
  std::string host_error_;  // why a host with live volumes could not start
};

}  // namespace tktest
