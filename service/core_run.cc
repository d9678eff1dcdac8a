// The core run and its cron jobs.
#include "service/core_run.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_comms.h"
#include "agent/signed_document.h"
#include "core/caches/block_pool.h"
#include "core/logging/logging.h"
#include "core/time/cron.h"
#include "core/time/platform_time.h"
#include "core/time/time_lib.h"
#include "events/cache/process_cache.h"
#include "fileinfo/yara/yara_engine.h"
#include "foundation/storage/vault_config.h"
#include "host/containment/isolation/host_isolation.h"
#include "install/installer/resource_protection.h"
#include "platform/generic_utils.h"
#include "platform/process/own_programs.h"
#include "platform/security/service_protection.h"
#include "policy/apply/stored_policy.h"
#include "policy/interfaces/policy_host.h"
#include "policy/policy_config.h"
#include "rules/alerts/builder/process_templates.h"
#include "rules/common_schema/document_skeletons.h"
#include "service/commands/local_commands.h"
#include "service/crash/crash_handling.h"
#include "service/library_hosts.h"
#include "service/mitigations.h"
#include "service/plugin_table.h"
#include "service/policy_host.h"
#include "winemu/base/clock.h"
#include "winemu/processes/modules/process_mitigations.h"
#include "winemu/processes/processes.h"
#include "winemu/security/security_services.h"

namespace {

constexpr uint32_t kMainWaitMilliseconds = 60000;
constexpr int32_t kClockCheckPeriod = 1;
constexpr int32_t kOptimizeHeapPeriod = 60;
constexpr int32_t kTrimWorkingSetPeriod = 600;
constexpr int32_t kTrimAfterReleasePeriod = 5;
// What the heap's blocks in use must have shrunk by since their peak for the
// check of every kTrimAfterReleasePeriod seconds to trim at once.
constexpr size_t kReleasedBeforeTrim = size_t{16} << 20;
constexpr int64_t kClockJumpSeconds = 5;

// The clock job's last observed time in seconds since 1970; 0 before the
// first run.
std::atomic<int64_t> g_last_clock_seconds{0};

int64_t NowSeconds() {
  const uint64_t file_time = winemu::GetSystemTimeAsFileTime();
  return static_cast<int64_t>((file_time - winemu::kFileTimeUnixEpoch) / 10000000);
}

std::string SecondsText(int64_t seconds) {
  return TimeLib::FileTimeValueToIsoText(static_cast<uint64_t>(seconds) * 10000000 +
                                         winemu::kFileTimeUnixEpoch);
}

void ReleaseHeapResources() {
  // The block pool first: what its depots kept unused since the last run
  // goes back to the heap, which the trim then gives to the system.
  (void)BlockPool::Trim();
  winemu::HEAP_OPTIMIZE_RESOURCES_INFORMATION request{1, 0};
  (void)winemu::HeapSetInformation(nullptr, winemu::HeapOptimizeResources, &request,
                                   sizeof(request));
}

// Reads the stored endpoint configuration; the run goes on with an empty
// document when it cannot.
void LoadEndpointConfiguration(Quorvel::QuorvelMap& document) {
  std::string text;
  std::string timestamp;
  NimboStatus status = VaultConfig::ReadConfigFromVault(text, timestamp);
  if (status == kStatusSuccess) {
    status = document.FromJson(text, 1);
    if (status != kStatusSuccess) TK_LOG(kLogError, "Failed to load Vodazere config");
  }
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to load/parse endpoint config from vault");
    document = Quorvel::QuorvelMap();
  }
}

// Everything after the rights check up to the main wait; the caller cleans
// up on every path.
NimboStatus StartAndWait(const CoreRunSettings& settings, EndpointCore::PluginMap& plugins,
                         Quorvel::QuorvelMap& configuration) {
  LoadEndpointConfiguration(configuration);
  // Policies and actions are verified with the key the stored policy names.
  std::vector<uint8_t> verification_key;
  std::vector<std::string> token_hashes;
  if (InstallLib::LoadVerificationKey(verification_key, token_hashes) == kStatusSuccess) {
    AgentComms::SetVerificationKey(std::move(verification_key));
  }
  std::srand(
      static_cast<unsigned>(winemu::GetCurrentProcessId() + static_cast<uint64_t>(NowSeconds())));
  (void)Mitigations::HardenProcess(configuration);

  NimboStatus status = Cron::Initialize();
  if (status == kStatusSuccess) status = Cron::GetInstance()->Start();
  if (status == kStatusSuccess) status = MemoryTrimCronJob::Register();
  if (status == kStatusSuccess) {
    status = Cron::GetInstance()->AddJob(&Entry::CheckSystemClock, nullptr, kClockCheckPeriod);
  }
  if (status != kStatusSuccess) return status;
  // The protection features share one YARA engine, ready before any loads.
  status = YaraLib::CreateEngine();
  if (status != kStatusSuccess) return status;

  // The resume window and the CPU sampler ask the program's features.
  EndpointCore::InstallLibraryHosts();
  PlatformTime::RegisterResumeNotification();
  Exception::InstallUnhandledExceptionFilter();
  // Outgoing documents get their common base (agent, host, data stream).
  Orx::InstallDocumentSkeletons();
  // The driver's trust flags are decided on documents of the process, its
  // parent and its user.
  TemplateEvents::InstallTrustDocumentTemplate();
  // The policy apply checks the uninstall protection, trims the memory and
  // asks the service's protection through the program.
  (void)Policy::UseHost(std::make_shared<EndpointCore::ServicePolicyHost>());

  status = EndpointCore::LoadPlugins(plugins, settings.corePlugins);
  if (status != kStatusSuccess) return status;

  status = LocalCommands::RegisterLocalCommandHandlers();
  if (status != kStatusSuccess) return status;
  // A protected, installed service labels its own resources; a console run
  // of a program that no service names has none. The service manager says
  // whether the service is installed: its key alone is not the service (a
  // console run's rollback keeps its records below it). A console run asks
  // without a word when there is none.
  bool installed = false;
  if (Service::IsProcessProtected()) {
    winemu::SC_HANDLE manager =
        winemu::OpenSCManagerW(nullptr, nullptr, winemu::SC_MANAGER_CONNECT);
    winemu::SC_HANDLE service =
        manager != nullptr
            ? winemu::OpenServiceW(manager, u"TarnvikEndpoint", winemu::SERVICE_QUERY_STATUS)
            : nullptr;
    installed = service != nullptr;
    if (service != nullptr) (void)winemu::CloseServiceHandle(service);
    if (manager != nullptr) (void)winemu::CloseServiceHandle(manager);
  }
  if (installed) {
    const NimboStatus labelled = Util::ProtectInstallResources();
    if (labelled != kStatusSuccess && labelled != kStatusNotSupported) {
      TK_LOG(kLogWarning, "Unable to protect installation resources: %s",
             NimboStatusToString(labelled));
    }
  }

  status = EndpointCore::LoadPlugins(plugins, settings.latePlugins);
  if (status != kStatusSuccess) return status;
  if (settings.skipAbsentFeatures) {
    (void)EndpointCore::RegisterAbsentFeatureCallbacks(PolicyConfig::GetInstance());
  }

  if (!winemu::SetProcessWorkingSetSize(winemu::GetCurrentProcess(), static_cast<size_t>(-1),
                                        static_cast<size_t>(-1))) {
    TK_LOG(kLogWarning, "Failed to reduce the working set size");
  }

  // The management-agent connection thread, once its feature is loaded.
  if (plugins.entries().count(AgentComms::PluginName()) != 0) {
    LocalCommands::SetFeatureRunning(LocalCommands::Feature::kAgentLink, true);
    // The local management agent is one of the agent's own programs.
    AgentComms::RegisterPluginCallback("ownPrograms", [](int32_t pid) {
      if (pid > 0) (void)OwnPrograms::AddProcess(static_cast<uint32_t>(pid));
    });
    status = AgentComms::StartConnectionThread();
    if (status != kStatusSuccess) {
      TK_LOG(kLogError, "Unable to start the agent connection thread (%s)",
             NimboStatusToString(status));
    }
  }

  HostIsolation::MarkStartupComplete();

  status = PolicyConfig::GetInstance().stored().ApplyPolicyFromVault(nullptr);
  if (status != kStatusSuccess) {
    TK_LOG(kLogInfo, "Failed to apply initial policy from on disk configuration (%s)",
           NimboStatusToString(status));
  }
  TK_LOG(kLogInfo, "Starting Vodazere main execution");

  Mutex::WakeableWait& stop = EndpointCore::StopObject();
  while (!stop.IsStopRequested()) (void)stop.WaitMilliseconds(kMainWaitMilliseconds);

  EndpointCore::Shutdown(plugins);
  return kStatusSuccess;
}

}  // namespace

CoreRunSettings DefaultCoreRunSettings() {
  return CoreRunSettings{EndpointCore::CorePlugins(), EndpointCore::LatePlugins()};
}

NimboStatus RunEndpoint() { return RunEndpoint(DefaultCoreRunSettings()); }

NimboStatus RunEndpoint(const CoreRunSettings& settings) {
  if (!GenericUtils::IsAdministratorsMember()) {
    TK_LOG(kLogError, "This program must be run with administrator privileges");
    TK_TRACE_CLEANUP(kStatusNotPermitted);
    return kStatusNotPermitted;
  }

  // The service's executable (and the command line, the same program) is
  // one of the agent's own programs.
  (void)OwnPrograms::AddSelf();
  EndpointCore::PluginMap plugins;
  auto configuration = std::make_unique<Quorvel::QuorvelMap>();
  const NimboStatus status = StartAndWait(settings, plugins, *configuration);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);

  // Clean-up, on every path.
  PolicyConfig::GetInstance().set_apply_state(PolicyConfig::kApplyShutdown);
  MemoryTrimCronJob::Unregister();
  if (Cron* cron = Cron::GetInstance()) cron->RemoveJob(&Entry::CheckSystemClock);
  Cron::Teardown();
  Exception::RemoveUnhandledExceptionFilter();
  configuration.reset();
  // Stops what a failed start-up left loaded; finds nothing after an
  // orderly shutdown.
  EndpointCore::Shutdown(plugins);
  // No feature scans any more: the signature engine goes, with every rule
  // set it compiled (only now: after a failed start-up the features it left
  // loaded may scan until the shutdown above).
  YaraLib::DestroyEngine();
  (void)Policy::UseHost(nullptr);
  // With every feature stopped nothing enriches a process any more: the
  // process cache lets go of the process handles its live entries keep.
  Events::Cache::ProcessCache::Instance().ReleaseProcessHandles();
  return status;
}

namespace Entry {

void CheckSystemClock(void* /*context*/) {
  const int64_t now = NowSeconds();
  const int64_t previous = g_last_clock_seconds.exchange(now);
  if (previous == 0) return;
  if (now < previous) {
    TK_LOG(kLogWarning, "The system clock went backwards (previous time=%s, now=%s)",
           SecondsText(previous).c_str(), SecondsText(now).c_str());
  } else if (now - previous > kClockJumpSeconds) {
    TK_LOG(kLogDebug,
           "The system clock advanced more than 5 seconds in an expected 1 second window "
           "(previous time=%s, now=%s)",
           SecondsText(previous).c_str(), SecondsText(now).c_str());
  }
}

}  // namespace Entry

namespace MemoryTrimCronJob {

NimboStatus Register() {
  Cron* cron = Cron::GetInstance();
  if (cron == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  NimboStatus status = cron->AddJob(&OptimizeHeap, nullptr, kOptimizeHeapPeriod);
  if (status == kStatusSuccess)
    status = cron->AddJob(&TrimWorkingSet, nullptr, kTrimWorkingSetPeriod);
  if (status == kStatusSuccess) {
    status = cron->AddJob(&TrimAfterRelease, nullptr, kTrimAfterReleasePeriod);
  }
  return status;
}

void Unregister() {
  Cron* cron = Cron::GetInstance();
  if (cron == nullptr) return;
  cron->RemoveJob(&OptimizeHeap);
  cron->RemoveJob(&TrimWorkingSet);
  cron->RemoveJob(&TrimAfterRelease);
}

namespace {
// The most the heap's blocks in use held since the last trim (the cron's
// thread only).
size_t g_allocated_peak = 0;
}  // namespace

bool ShouldTrimAfterRelease(size_t allocated, size_t& peak) {
  if (allocated > peak) peak = allocated;
  if (peak - allocated < kReleasedBeforeTrim) return false;
  peak = allocated;
  return true;
}

void TrimAfterRelease(void* /*context*/) {
  winemu::HEAP_SUMMARY summary{};
  summary.cb = sizeof(summary);
  if (!winemu::HeapSummary(nullptr, 0, &summary)) return;
  // A burst (an exec flood) frees what it held when it ends, and later what
  // its caches kept (processes retired a while): the heap keeps that memory
  // for reuse, resident, until a trim hands its pages back. Trimmed once
  // that much was freed, not at the next minute's trim.
  if (ShouldTrimAfterRelease(summary.cbAllocated, g_allocated_peak)) ReleaseHeapResources();
}

void OptimizeHeap(void* /*context*/) { ReleaseHeapResources(); }

void TrimWorkingSet(void* /*context*/) {
  ReleaseHeapResources();
  (void)winemu::EmptyWorkingSet(winemu::GetCurrentProcess());
}

}  // namespace MemoryTrimCronJob
