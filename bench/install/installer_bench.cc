// The installer: an install of the build's resources zip into a fresh
// sandbox with the agent service left running, an upgrade (the installed
// program's own kept-state uninstall, run as a child, then the install), an
// uninstall, and the uninstall-token check against 100 listed digests.
//
//   taskset -c 2 build/bench/installer_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "install/installer/install_flow.h"
#include "install/installer/protection_settings.h"
#include "install/installer/protection_test_util.h"
#include "platform/install_layout.h"
#include "platform/security/service_protection.h"
#include "service/entry/entry.h"
#include "service/entry/install_commands.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/system/services/service_manager.h"

namespace {

// A fresh sandbox drive holding the build's zip; removed at the end.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tk-install-XXXXXX").string();
    root_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    winemu::SetSandboxRoot(root_);
    winemu::ResetServiceManager();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    Service::TEST_ResetProcessProtected();
    InstallLib::InitializeInstallConfiguration();
    for (const char* dir : {"/Windows/System32/Drivers", "/Windows/Sysnative/Drivers"}) {
      std::filesystem::create_directories(root_ + dir);
    }
    std::filesystem::copy_file(TK_RESOURCES_ZIP, root_ + "/resources.zip");
    (void)InstallLib::UseHost(InstallCommands::ProgramInstallHost());
  }
  ~Sandbox() {
    winemu::ResetServiceManager();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !root_.empty(); }

 private:
  std::string root_;
};

constexpr char16_t kZip[] = u"C:\\resources.zip";

void BM_InstallFromZip(benchmark::State& state) {
  std::optional<Sandbox> sandbox;
  for (auto _ : state) {
    state.PauseTiming();
    sandbox.reset();
    sandbox.emplace();
    state.ResumeTiming();
    if (InstallLib::Install(kZip, WString(), false, false) != kStatusSuccess) {
      state.SkipWithError("install failed");
      break;
    }
  }
}
BENCHMARK(BM_InstallFromZip)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Upgrade(benchmark::State& state) {
  std::optional<Sandbox> sandbox;
  for (auto _ : state) {
    state.PauseTiming();
    sandbox.reset();
    sandbox.emplace();
    if (InstallLib::Install(kZip, WString(), false, false) != kStatusSuccess) {
      state.SkipWithError("install failed");
      break;
    }
    state.ResumeTiming();
    const NimboStatus status = InstallLib::Upgrade(kZip, false, false);
    if (status != kStatusSuccess) {
      state.SkipWithError(NimboStatusToString(status));
      break;
    }
  }
}
BENCHMARK(BM_Upgrade)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Uninstall(benchmark::State& state) {
  std::optional<Sandbox> sandbox;
  for (auto _ : state) {
    state.PauseTiming();
    sandbox.reset();
    sandbox.emplace();
    if (InstallLib::Install(kZip, WString(), false, false) != kStatusSuccess) {
      state.SkipWithError("install failed");
      break;
    }
    state.ResumeTiming();
    if (InstallLib::Uninstall(false) != kStatusSuccess) {
      state.SkipWithError("uninstall failed");
      break;
    }
  }
}
BENCHMARK(BM_Uninstall)->Unit(benchmark::kMillisecond)->Iterations(5);

// The last of 100 listed tokens, against a stored policy whose signed
// section lists their digests.
void BM_TokenCheck100(benchmark::State& state) {
  Sandbox sandbox;
  tktest::PolicySigner signer;
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back("token-" + std::to_string(i) + "!secret");
  tktest::StoredPolicyOptions options;
  options.tokens = tokens;
  const std::string text = tktest::SignedPolicyText(signer, options);
  if (VaultConfig::StoreConfig(text.data(), text.size()) != kStatusSuccess) {
    state.SkipWithError("store failed");
    return;
  }
  for (auto _ : state) {
    if (!InstallLib::ValidateUninstallToken(tokens.back(), "")) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_TokenCheck100)->Unit(benchmark::kMicrosecond);

// The token against the 100 digests alone, once the settings are read.
void BM_TokenMatch100(benchmark::State& state) {
  Sandbox sandbox;
  tktest::PolicySigner signer;
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) tokens.push_back("token-" + std::to_string(i) + "!secret");
  tktest::StoredPolicyOptions options;
  options.tokens = tokens;
  const std::string text = tktest::SignedPolicyText(signer, options);
  std::vector<uint8_t> key;
  std::vector<std::string> hashes;
  if (VaultConfig::StoreConfig(text.data(), text.size()) != kStatusSuccess ||
      !InstallLib::LoadProtectionSettings(key, hashes) || hashes.size() != 100) {
    state.SkipWithError("no settings");
    return;
  }
  const std::string token = "wrong!token," + tokens.back();
  for (auto _ : state) {
    if (!InstallLib::MatchUninstallToken(token, hashes)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_TokenMatch100)->Unit(benchmark::kMicrosecond);

}  // namespace

// TK_BENCH_LOG=1 shows the installer's log on standard error.
int main(int argc, char** argv) {
  if (std::getenv("TK_BENCH_LOG") != nullptr) {
    (void)Logging::ApplyCommandLineOptions(u"stderr", "info");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
