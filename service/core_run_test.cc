// The core run with the program's own plugin table, and the built program
// run as a child and stopped the way a service manager stops it.
#include "service/core_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "comms/comms_plugin.h"
#include "core/caches/block_pool.h"
#include "core/logging/log_capture_test_util.h"
#include "fileinfo/yara/yara_engine.h"
#include "foundation/storage/vault_config.h"
#include "foundation/storage/vault_lib.h"
#include "host/containment/isolation/host_isolation.h"
#include "host/limits/utilization_limits.h"
#include "platform/install_layout.h"
#include "policy/apply/apply_test_util.h"
#include "policy/apply/signed_policy.h"
#include "policy/interfaces/policy_host.h"
#include "policy/interfaces/policy_outputs.h"
#include "service/plugin_table.h"
#include "service/policy_host.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "service/service_comms_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/security/tokens.h"

namespace {

std::vector<std::string> g_test_calls;

const char* ExtraName() { return "zzExtra"; }
// Whether the signature engine existed once the features had started.
bool g_saw_signature_engine = false;
NimboStatus ExtraStart() {
  g_test_calls.push_back("start");
  g_saw_signature_engine = YaraLib::GetEngine() != nullptr;
  return kStatusSuccess;
}
void ExtraStop() { g_test_calls.push_back("stop"); }
// Whether the policy manager reached the program's host while the plugins
// started.
bool g_saw_service_policy_host = false;
const char* HostCheckName() { return "zzHostCheck"; }
NimboStatus HostCheckStart() {
  g_saw_service_policy_host =
      dynamic_cast<EndpointCore::ServicePolicyHost*>(Policy::Host().get()) != nullptr;
  return kStatusSuccess;
}
void HostCheckStop() {}
// A protection feature that makes the process's YARA engine as it starts.
const char* YaraUserName() { return "zzYaraUser"; }
NimboStatus YaraUserStart() { return YaraLib::CreateEngine(); }
void YaraUserStop() {}
const char* FailingName() { return "failing"; }
NimboStatus FailingStart() { return kStatusNotImplemented; }

// The plugin names of the "Unloading plugin: " lines, in order.
std::vector<std::string> UnloadOrder(const tktest::LogCapture& log) {
  std::vector<std::string> names;
  const std::string marker = "Unloading plugin: ";
  for (const auto& line : log.lines()) {
    const size_t at = line.text.find(marker);
    if (at != std::string::npos) names.push_back(line.text.substr(at + marker.size()));
  }
  return names;
}

class CoreRunTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    SandboxFixture::SetUp();
    g_test_calls.clear();
    VaultConfig::ResetForTesting();
    Vault::ResetForTesting();
    EndpointCore::SetStopObjectForTesting(&stop_);
  }
  void TearDown() override {
    EndpointCore::SetStopObjectForTesting(nullptr);
    winemu::SetProcessAdministratorForTesting(std::nullopt);
    SandboxFixture::TearDown();
  }
  Mutex::WakeableWait stop_;
};

TEST_F(CoreRunTest, StopBeforeTheWaitRunsAndShutsDownTheWholeTable) {
  tktest::LogCapture log(kLogDebug);
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.latePlugins.push_back({&ExtraName, &ExtraStart, &ExtraStop, nullptr});
  stop_.RequestStop();
  HostIsolation::TEST_Reset();
  EXPECT_EQ(RunEndpoint(settings), kStatusSuccess);
  EXPECT_EQ(g_test_calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(log.Count(kLogInfo, "Starting Vodazere main execution"), 1u);
  // The features made the signature engine; the stop destroyed it.
  EXPECT_TRUE(g_saw_signature_engine);
  EXPECT_EQ(YaraLib::GetEngine(), nullptr);
  // Every feature had started.
  EXPECT_TRUE(HostIsolation::IsStartupComplete());
  EXPECT_EQ(UnloadOrder(log), (std::vector<std::string>{"policy",
                                                        "agentComms",
                                                        "alerts",
                                                        "cloudServices",
                                                        "comms",
                                                        "credentialProtection",
                                                        "deviceControl",
                                                        "documentLogging",
                                                        "endUserNotification",
                                                        "endpointDiagnostics",
                                                        "events",
                                                        "fileCache",
                                                        "fileScore",
                                                        "firewallAntiTamper",
                                                        "hostIsolation",
                                                        "impactMonitor",
                                                        "kernel",
                                                        "memoryProtection",
                                                        "metadata",
                                                        "osintegration",
                                                        "qa",
                                                        "ransomware",
                                                        "responseActions",
                                                        "rollback",
                                                        "rulesEngine",
                                                        "serviceComms",
                                                        "utilizationLimits",
                                                        "zzExtra",
                                                        "logging"}));
  // A host without a configuration gets the default document stored.
  std::string stored;
  ASSERT_EQ(VaultConfig::ReadConfig(stored), kStatusSuccess);
  EXPECT_EQ(stored, VaultConfig::DefaultDocument());
}

// A local run writes its documents to the local file output while no
// policy names an output: here the policy response of a signed stored
// policy without an output section.
TEST_F(CoreRunTest, LocalRunDeliversThePolicyResponseToItsFileOutput) {
  tktest::Signer signer;
  SignedPolicy::SetVerificationKey(signer.PublicKeyDer());
  auto artifacts = std::make_shared<tktest::FakeManager>();
  artifacts->InstallBoth();
  const auto previous_artifacts = PolicyConfig::GetInstance().artifacts_manager();
  PolicyConfig::GetInstance().SetArtifactsManager(artifacts);
  AgentComms::agentConnected.store(true);
  Quorvel::QuorvelMap policy = tktest::LoadFixture("default_policy.json");
  ASSERT_EQ(policy.Remove("output"), kStatusSuccess);
  signer.SignPolicy(policy, tktest::SignedData(false));
  const std::string text = policy.ToJsonString();
  ASSERT_EQ(VaultConfig::StoreConfig(text.data(), text.size()), kStatusSuccess);
  PolicyComms::SetLocalRunOutput(Comms::DefaultLocalRunOutputPath());
  std::string output;
  ASSERT_TRUE(winemu::DosPathToLinux(Comms::DefaultLocalRunOutputPath(), &output));

  NimboStatus status = kStatusInvalidInput;
  // The apply stops at the first feature this program lacks; the kernel and
  // event features come before it, and the host's running processes enter
  // the process cache (whose handles the end of the run closes again).
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.skipAbsentFeatures = false;
  std::thread run([&] { status = RunEndpoint(settings); });
  std::string written;
  for (int i = 0; i < 600 && written.find("\"endpoint.policy\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(output);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  stop_.RequestStop();
  run.join();
  // The apply reaches the CPU limit, whose job holds the process for good.
  JobRestrictions::TEST_Reset();
  PolicyComms::SetLocalRunOutput(WString());
  PolicyConfig::GetInstance().SetArtifactsManager(previous_artifacts);
  AgentComms::agentConnected.store(false);
  SignedPolicy::SetVerificationKey({});
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_NE(written.find("\"endpoint.policy\""), std::string::npos) << written;
}

// The run connects the policy manager to the program (its uninstall
// protection, memory trim and service protection) and lets go at its end.
TEST_F(CoreRunTest, TheRunInstallsTheProgramsPolicyHostForItsLength) {
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.latePlugins.push_back({&HostCheckName, &HostCheckStart, &HostCheckStop, nullptr});
  g_saw_service_policy_host = false;
  stop_.RequestStop();
  EXPECT_EQ(RunEndpoint(settings), kStatusSuccess);
  EXPECT_TRUE(g_saw_service_policy_host);
  EXPECT_EQ(dynamic_cast<EndpointCore::ServicePolicyHost*>(Policy::Host().get()), nullptr);
}

// The YARA engine is made before the first feature starts.
bool g_engine_at_first_start = false;
const char* EngineCheckName() { return "aaEngineCheck"; }
NimboStatus EngineCheckStart() {
  g_engine_at_first_start = YaraLib::GetEngine() != nullptr;
  return kStatusSuccess;
}
void EngineCheckStop() {}

TEST_F(CoreRunTest, TheYaraEngineIsReadyBeforeTheFirstFeatureStarts) {
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.corePlugins.insert(settings.corePlugins.begin(),
                              {&EngineCheckName, &EngineCheckStart, &EngineCheckStop, nullptr});
  g_engine_at_first_start = false;
  stop_.RequestStop();
  EXPECT_EQ(RunEndpoint(settings), kStatusSuccess);
  EXPECT_TRUE(g_engine_at_first_start);
  EXPECT_EQ(YaraLib::GetEngine(), nullptr);
}

TEST_F(CoreRunTest, TheRunsEndFreesTheYaraEngineItsFeaturesMade) {
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.latePlugins.push_back({&YaraUserName, &YaraUserStart, &YaraUserStop, nullptr});
  stop_.RequestStop();
  EXPECT_EQ(RunEndpoint(settings), kStatusSuccess);
  EXPECT_EQ(YaraLib::GetEngine(), nullptr);
}

TEST_F(CoreRunTest, FailingPluginEndsTheRunAndStopsWhatWasLoaded) {
  tktest::LogCapture log(kLogDebug);
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.corePlugins.push_back({&ExtraName, &ExtraStart, &ExtraStop, nullptr});
  settings.corePlugins.push_back({&FailingName, &FailingStart, &ExtraStop, nullptr});
  HostIsolation::TEST_Reset();
  EXPECT_EQ(RunEndpoint(settings), kStatusUnexpectedFailure);
  EXPECT_FALSE(HostIsolation::IsStartupComplete());
  EXPECT_EQ(log.Count(kLogError, "Failed to load failing"), 1u);
  EXPECT_EQ(log.Count(kLogInfo, "Starting Vodazere main execution"), 0u);
  EXPECT_EQ(g_test_calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(UnloadOrder(log), (std::vector<std::string>{"policy",
                                                        "alerts",
                                                        "cloudServices",
                                                        "comms",
                                                        "credentialProtection",
                                                        "deviceControl",
                                                        "documentLogging",
                                                        "endUserNotification",
                                                        "endpointDiagnostics",
                                                        "events",
                                                        "fileCache",
                                                        "fileScore",
                                                        "firewallAntiTamper",
                                                        "hostIsolation",
                                                        "impactMonitor",
                                                        "kernel",
                                                        "memoryProtection",
                                                        "metadata",
                                                        "osintegration",
                                                        "qa",
                                                        "ransomware",
                                                        "rollback",
                                                        "rulesEngine",
                                                        "utilizationLimits",
                                                        "zzExtra",
                                                        "logging"}));
}

TEST_F(CoreRunTest, WithoutAdministratorNothingStarts) {
  tktest::LogCapture log(kLogDebug);
  winemu::SetProcessAdministratorForTesting(false);
  CoreRunSettings settings = DefaultCoreRunSettings();
  settings.corePlugins.insert(settings.corePlugins.begin(),
                              {&ExtraName, &ExtraStart, &ExtraStop, nullptr});
  stop_.RequestStop();
  EXPECT_EQ(RunEndpoint(settings), kStatusNotPermitted);
  EXPECT_TRUE(g_test_calls.empty());
  EXPECT_EQ(log.Count(kLogError, "This program must be run with administrator privileges"), 1u);
}

// The heap job of the cron gives back the blocks the event road's pool kept
// unused through a whole period: a burst's blocks are gone two runs later.
TEST(MemoryTrimCronJobTest, TheHeapJobGivesBackWhatThePoolKeptUnused) {
  if (!BlockPool::kPooling) GTEST_SKIP() << "the pool is off under AddressSanitizer";
  constexpr size_t kSize = 5000;
  std::vector<void*> blocks;
  std::thread allocating([&] {
    for (size_t i = 0; i < 4 * BlockPool::kMagazineBlocks; ++i) {
      blocks.push_back(BlockPool::Allocate(kSize));
    }
  });
  allocating.join();
  std::thread freeing([&] {
    for (void* block : blocks) BlockPool::Free(block, kSize);
  });
  freeing.join();
  ASSERT_GT(BlockPool::DepotBlocksForTesting(kSize), 0u);
  MemoryTrimCronJob::OptimizeHeap(nullptr);
  MemoryTrimCronJob::OptimizeHeap(nullptr);
  EXPECT_EQ(BlockPool::DepotBlocksForTesting(kSize), 0u);
}

// The check after a release trims once the heap's blocks in use fell 16 MiB
// below their peak since the last such trim: at the end of a burst, not
// while it grows or on small changes.
TEST(MemoryTrimCronJobTest, TheCheckTrimsOnceABurstsMemoryIsFreed) {
  constexpr size_t kMiB = size_t{1} << 20;
  const struct {
    const char* name;
    std::vector<size_t> allocated;  // MiB in use at each check
    std::vector<bool> trims;
  } cases[] = {
      {"idle", {60, 61, 60, 59}, {false, false, false, false}},
      {"a burst and its end",
       {60, 200, 250, 240, 230, 120, 118},
       {false, false, false, false, true, true, false}},
      {"freed in steps", {60, 100, 90, 84, 70, 69}, {false, false, false, true, false, false}},
      {"growth after a trim", {250, 100, 140, 120}, {false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t peak = 0;
    for (size_t i = 0; i < c.allocated.size(); ++i) {
      EXPECT_EQ(MemoryTrimCronJob::ShouldTrimAfterRelease(c.allocated[i] * kMiB, peak), c.trims[i])
          << "check " << i;
    }
  }
}

// ---- The built program ------------------------------------------------------

class ProgramTest : public tktest::SandboxFixture {};

// Reads the child's standard error until `marker` shows up or the child's
// output ends; gives what was read.
std::string ReadUntil(int fd, const std::string& marker, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Starts the built program's run in the sandbox with its standard error on
// a pipe; the child's pid, and the pipe's reading end in `err`.
pid_t StartRun(const std::string& root, int& err) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a killed test
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("TARNVIK_SANDBOX_ROOT", root.c_str(), 1);
    // The console shows notices and above by default; the start's info
    // line is asked for, as a person following the run would.
    ::execl(TK_ENDPOINT_PROGRAM, TK_ENDPOINT_PROGRAM, "run", "--log", "stderr", "--log-level",
            "info", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  err = fds[0];
  return child;
}

TEST_F(ProgramTest, RunStopsCleanlyOnSigterm) {
  // A client that connected to the command channel and stays silent holds
  // up neither other commands nor the stop (the shutdown enforcer, at 90 s,
  // is not needed).
  struct Case {
    const char* what;
    bool silent_client;
  } cases[] = {{"no client", false}, {"a silent client connected", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int err = -1;
    const pid_t child = StartRun(root_, err);
    ASSERT_GT(child, 0);
    std::string output =
        ReadUntil(err, "Starting Vodazere main execution", std::chrono::seconds(60));
    ASSERT_NE(output.find("Starting Vodazere main execution"), std::string::npos) << output;
    int silent = -1;
    if (c.silent_client) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((silent = tktest::ConnectSilently()) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_GE(silent, 0) << "the command channel never listened";
      // Answered although the silent client came first.
      NimboStatus command_status = kStatusUndefinedError;
      std::string reply;
      EXPECT_EQ(
          ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), 20000,
                                       ServiceComms::kCommandHealthCheck,
                                       std::string("\x01\x00\x00\x00", 4), command_status, reply),
          kStatusSuccess);
      EXPECT_EQ(command_status, kStatusSuccess);
    }
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    output += ReadUntil(err, "\x01never", std::chrono::seconds(60));  // to the end of output
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(err);
    if (silent >= 0) ::close(silent);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("Exiting due to signal"), std::string::npos) << output;
    EXPECT_NE(output.find("Hard shutdown enforcer not needed"), std::string::npos) << output;
  }
}

// A second run while one runs stops first thing, saying that one is running
// and its pid, and leaves the first's state alone: the audit-policy state
// file (which a second run's start-up recovery would settle and remove) is
// as the first left it, and the first still answers.
TEST_F(ProgramTest, ASecondRunStopsBeforeTouchingTheFirstsState) {
  int first_err = -1;
  const pid_t first = StartRun(root_, first_err);
  ASSERT_GT(first, 0);
  std::string output =
      ReadUntil(first_err, "Starting Vodazere main execution", std::chrono::seconds(60));
  ASSERT_NE(output.find("Starting Vodazere main execution"), std::string::npos) << output;

  // A record as the first run's audit-policy manager keeps it.
  const std::string state_file = "audit_policy_state.json";
  WString state_dir = InstallLib::GetStateDirectoryPath();
  std::string linux_state;
  ASSERT_TRUE(winemu::DosPathToLinux(state_dir, &linux_state));
  const std::string record =
      R"({"schema_version":1,"original_policies":[],"applied_subcategories":[]})";
  {
    std::ofstream out(linux_state + "/" + state_file);
    out << record;
  }

  int second_err = -1;
  const pid_t second = StartRun(root_, second_err);
  ASSERT_GT(second, 0);
  const std::string refusal = ReadUntil(second_err, "\x01never", std::chrono::seconds(60));
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ::close(second_err);
  ASSERT_TRUE(WIFEXITED(status)) << refusal;
  EXPECT_EQ(WEXITSTATUS(status), 35) << refusal;
  EXPECT_NE(refusal.find("already running (pid " + std::to_string(first) + ")"), std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("Loading plugin"), std::string::npos) << refusal;
  std::ifstream in(linux_state + "/" + state_file);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, record) << "the second run touched the first's audit-policy state";

  NimboStatus command_status = kStatusUndefinedError;
  std::string reply;
  EXPECT_EQ(ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(), 20000,
                                         ServiceComms::kCommandHealthCheck,
                                         std::string("\x01\x00\x00\x00", 4), command_status, reply),
            kStatusSuccess);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  output += ReadUntil(first_err, "\x01never", std::chrono::seconds(60));
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ::close(first_err);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

}  // namespace
