// A driver host in this process with the service's kernel feature connected
// to it for process messages, in a temporary sandbox of its own: the rig of
// the benchmarks that drive the driver link (driver_link_bench,
// credential_access_bench).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "Kernel/DriverHost/driver_host.h"
#include "Kernel/KernelEmu/kernel_process.h"
#include "core/time/cron.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_feature.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/ipc/filter_port.h"

namespace tkbench {

class ConnectedHost {
 public:
  // `name` names the sandbox: /tmp/tk-<name>-XXXXXX; `adjust` may change
  // the host's options (a network namespace, say) before it starts.
  explicit ConnectedHost(const std::string& name,
                         const std::function<void(driverhost::HostOptions&)>& adjust = {}) {
    std::string dir = "/tmp/tk-" + name + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return;
    root_ = dir;
    winemu::SetSandboxRoot(root_);
    (void)Cron::Initialize();
    (void)Cron::GetInstance()->Start();
    kernelemu::SetLiveProcessesVisible(false);
    driverhost::HostOptions options;
    options.run_directory = root_;
    options.enumerate_running_processes = false;
    if (adjust) adjust(options);
    if (host_.Start(options) != 0) return;
    winemu::SetKernelObjectDirectory(root_);
    PolicyKernel::KernelSettings settings;
    settings.connect = true;
    settings.process = true;
    Quorvel::QuorvelMap response;
    (void)Highreed::ConfigureKernel(&settings, response);
    ok_ = CompletionPort::Connected();
  }
  ~ConnectedHost() {
    Highreed::Stop();
    host_.Stop();
    Cron::Teardown();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  ConnectedHost(const ConnectedHost&) = delete;
  ConnectedHost& operator=(const ConnectedHost&) = delete;

  bool ok() const { return ok_; }
  driverhost::DriverHost& host() { return host_; }

 private:
  std::string root_;
  driverhost::DriverHost host_;
  bool ok_ = false;
};

}  // namespace tkbench
