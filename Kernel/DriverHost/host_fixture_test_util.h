// The base of the host's tier-2 test fixtures: a sandbox root, the kernel
// state reset with no live processes showing, a manual clock, the host and a
// scripted service that connects to it. A fixture starts the host with its
// own options; the tear-down disconnects the service, stops the host and
// shows live processes again. Tests only.
#pragma once

#include <gtest/gtest.h>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/DriverHost/host_test_util.h"
#include "Kernel/KernelEmu/kernel_objects.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "Kernel/WinDriver/wire/frames.h"
#include "Kernel/WinDriver/wire/wire.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace tktest {

class HostFixture : public SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    kernelemu::ResetKernelState();
    kernelemu::ClearInjectedProcesses();
    kernelemu::SetLiveProcessesVisible(false);
  }
  void TearDown() override {
    service_.Disconnect();
    host_.Stop();
    kernelemu::SetLiveProcessesVisible(true);
    SandboxFixture::TearDown();
  }
  // Opens the control device, shakes hands and connects the port.
  void ConnectService(wire::PortConnectContext context = {}) {
    ASSERT_TRUE(service_.OpenDevice(host_.DeviceSocketPath()));
    ASSERT_EQ(service_.Handshake(), 0);
    ASSERT_EQ(service_.ConnectPort(host_.PortSocketPath(), context), 0);
  }

  winemu::ScopedManualClock clock_;
  driverhost::DriverHost host_;
  ScriptedService service_;
};

}  // namespace tktest
