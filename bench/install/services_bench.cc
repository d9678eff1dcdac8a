// The service layer's paths: creating and starting the agent's services
// through the emulated service control manager, one status query, and the
// Security Center monitor's wake-ups while the product is registered.
//
// Targets: create and start the services <= 2 s; a status query <= 50 us;
// no turn of the monitor (a task of the shared timer) between reports while
// registered.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/containment/security_center/os_integration.h"
#include "install/services/elam_install.h"
#include "install/services/service_registration.h"
#include "install/services/service_settings.h"
#include "platform/install_layout.h"
#include "platform/security/service_manager.h"
#include "policy/sections/config_sections.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/services/security_center.h"
#include "winemu/system/services/service_manager.h"

namespace {

// One temporary sandbox for the whole program, with the agent program and
// the early-launch driver file where the install table puts them (the
// install makes the early-launch service where protected processes exist).
void EnsureSandbox() {
  static bool made = false;
  if (made) return;
  made = true;
  std::string root = (std::filesystem::temp_directory_path() / "tk-bench-services-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return;
  winemu::SetSandboxRoot(root);
  InstallLib::InitializeInstallConfiguration();
  for (const InstallLib::InstallFile& file : InstallLib::InstallFiles) {
    if ((file.architectures & InstallLib::HostArchitecture) == 0 || file.targetPath.empty() ||
        (file.targetName != Util::kEndpointProgramName && file.targetName != Util::kElamFileName)) {
      continue;
    }
    std::string path;
    if (!winemu::DosPathToLinux(file.targetPath, &path)) continue;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "program";
  }
}

void BM_CreateAndStartServices(benchmark::State& state) {
  EnsureSandbox();
  for (auto _ : state) {
    if (Util::InstallServices(false) != kStatusSuccess || Util::StartServices() != kStatusSuccess) {
      state.SkipWithError("install or start failed");
      break;
    }
    state.PauseTiming();
    Util::UninstallOutcome outcome;
    (void)Util::UninstallServices(outcome);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CreateAndStartServices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryStatus(benchmark::State& state) {
  EnsureSandbox();
  const StringLib::Unicode name(u"TkBenchQuery");
  Service::ServiceConfig config;
  config.serviceName = name;
  config.displayName = name;
  config.binaryPath = StringLib::Unicode(u"C:\\bench.exe");
  config.serviceType = winemu::SERVICE_WIN32_OWN_PROCESS;
  (void)Service::CreateServiceFromConfig(config, false);
  (void)Service::StartServiceAndWait(name);
  winemu::SERVICE_STATUS_PROCESS status;
  for (auto _ : state) {
    if (Service::QueryStatusByName(name, status) != kStatusSuccess) {
      state.SkipWithError("query failed");
      break;
    }
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_QueryStatus)->Unit(benchmark::kMicrosecond);

// Each iteration leaves the registered monitor alone for 200 ms; the
// counter is the status reports made meanwhile (each report is one wake-up).
void BM_WscMonitorWhileRegistered(benchmark::State& state) {
  EnsureSandbox();
  winemu::ResetSecurityCenter();
  OSIntegration::TEST_Reset();
  auto section = std::make_shared<PolicyConfig::OsIntegrationSection>();
  section->antivirusRegistration = true;
  PolicyConfig::ArtifactMap artifacts;
  Quorvel::QuorvelMap response;
  (void)OSIntegration::OnConfiguration(section, artifacts, response);
  while (!winemu::GetSecurityCenterState().registered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it settle into its sleep
  uint64_t wakeups = 0;
  for (auto _ : state) {
    const uint32_t before = winemu::GetSecurityCenterState().updateCalls;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wakeups += winemu::GetSecurityCenterState().updateCalls - before;
  }
  state.counters["wakeups"] = static_cast<double>(wakeups);
  OSIntegration::TEST_Reset();
}
BENCHMARK(BM_WscMonitorWhileRegistered)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
