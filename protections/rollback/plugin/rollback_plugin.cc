// The rollback feature: plugin, configuration and the alert's request.
#include "protections/rollback/plugin/rollback_plugin.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/logging/unit_trace.h"
#include "events/cache/process_cache.h"
#include "platform/install_layout.h"
#include "platform/process/process_control.h"
#include "policy/apply/policy_response.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/qa_section.h"
#include "protections/rollback/process_rollback.h"
#include "protections/rollback/registry/registry_rollback.h"
#include "protections/rollback/registry/registry_rollback_config.h"
#include "protections/rollback/rollback_manager.h"
#include "protections/rollback/rollback_utils.h"
#include "protections/rollback/usn_stamp_history.h"
#include "protections/rollback/volume_restore.h"
#include "rules/common_schema/orx_utilities.h"
#include "rules/engine/responses/rollback_executor.h"
#include "winemu/base/clock.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/volumes/change_journal.h"
#include "winemu/processes/process_control.h"
#include "winemu/processes/processes.h"
#include "winemu/system/info/system_info.h"

namespace Rollback {
namespace {

constexpr char kUnit[] = "Rollback";
constexpr size_t kMaxFileResponses = 100;
constexpr uint64_t kRegistryLimit = 100;

// A mode's settings as configured, with the exclusions the feature adds.
struct ModeConfig {
  RollbackConfig settings;
  std::shared_ptr<Quorvel::QuorvelMap> fileExclude;
};

struct State {
  std::mutex lock;  // the state lock
  std::shared_ptr<UsnStampHistory> usnHistory;
  std::shared_ptr<RollbackManager> snapshotManager;
  std::shared_ptr<RollbackRegistry::CTimeChangeBroadcast> timeChange;
  std::weak_ptr<RollbackRegistry::CTimeChangeBroadcast> timeChangeWeak;
  std::shared_ptr<RollbackRegistry::CRegistryRollback> diagnosticRegistry;
  std::shared_ptr<RollbackRegistry::CRegistryRollback> productionRegistry;
  std::shared_ptr<const ModeConfig> diagnosticConfig;
  std::shared_ptr<const ModeConfig> productionConfig;
  std::atomic<bool> diagnosticEnabled{false};
  std::atomic<bool> productionEnabled{false};
  std::atomic<bool> shuttingDown{false};
  std::timed_mutex execution;  // the rollback execution lock
  Environment environment;
};

State& GetState() {
  static State* state = new State;
  return *state;
}

Environment CurrentEnvironment() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.environment;
}

void ResetState() {
  State& s = GetState();
  std::shared_ptr<const ModeConfig> diagnostic_config, production_config;
  std::shared_ptr<RollbackRegistry::CTimeChangeBroadcast> time_change;
  std::shared_ptr<RollbackRegistry::CRegistryRollback> diagnostic_registry, production_registry;
  std::shared_ptr<UsnStampHistory> usn_history;
  std::shared_ptr<RollbackManager> snapshot_manager;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    diagnostic_config = std::move(s.diagnosticConfig);
    production_config = std::move(s.productionConfig);
    time_change = std::move(s.timeChange);
    diagnostic_registry = std::move(s.diagnosticRegistry);
    production_registry = std::move(s.productionRegistry);
    usn_history = std::move(s.usnHistory);
    snapshot_manager = std::move(s.snapshotManager);
    s.diagnosticEnabled.store(false, std::memory_order_release);
    s.productionEnabled.store(false, std::memory_order_release);
  }
  // What was dropped ends here, outside the state lock, in the same order
  // (a request that still holds a member keeps it until it ends).
  diagnostic_config.reset();
  production_config.reset();
  time_change.reset();
  diagnostic_registry.reset();
  production_registry.reset();
  usn_history.reset();
  snapshot_manager.reset();
}

bool TestRollback() { return QA::Published().testRollback.load(); }

int64_t WindowSeconds() {
  return TestRollback() ? kTestRollbackWindowSeconds : kRollbackWindowSeconds;
}

// The registry half of one mode's rollback: the keys written in the window
// (nanoseconds) before the reference time, a dry run for the diagnostic
// mode, the changed keys appended to `keys`.
class KeysOfMode final : public RegistryRestore {
 public:
  KeysOfMode(RollbackRegistry::CRegistryRollback& registry, int64_t window, bool dry_run,
             std::vector<RollbackRegistry::SKeyChangeDescriptor>& keys)
      : registry_(registry), window_(window), dryRun_(dry_run), keys_(keys) {}

  NimboStatus Restore(const WString& snapshot_device, uint64_t reference_time) override {
    return registry_.Rollback(snapshot_device, reference_time, window_, dryRun_, kRegistryLimit,
                              keys_);
  }

 private:
  RollbackRegistry::CRegistryRollback& registry_;
  const int64_t window_;
  const bool dryRun_;
  std::vector<RollbackRegistry::SKeyChangeDescriptor>& keys_;
};

std::string NowText(int64_t seconds) {
  timespec time{};
  time.tv_sec = seconds;
  return OrxUtilities::FormatTimestamp(time);
}

int64_t NowSeconds() {
  return static_cast<int64_t>((winemu::GetSystemTimeAsFileTime() - winemu::kFileTimeUnixEpoch) /
                              10000000);
}

// The system volume, "\\?\" and the drive of the Windows directory, unless
// the environment names one.
NimboStatus FindSystemVolume(Environment& env) {
  if (!env.systemVolume.empty()) return kStatusSuccess;
  constexpr winemu::DWORD kChars = 261;
  char16_t directory[kChars] = {};
  const winemu::DWORD length = winemu::GetWindowsDirectoryW(directory, kChars);
  if (length == 0 || length >= kChars) {
    TK_UNIT_LOG(kUnit, kLogDebug, "GetWindowsDirectoryW failed: %u", winemu::GetLastError());
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  const char16_t drive = directory[0];
  const bool letter = (drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z');
  if (length < 2 || !letter || directory[1] != u':') {
    return TK_UNIT_FAIL(kUnit, kStatusFailureInAnExternalSoftwareComponent);
  }
  env.systemVolume = WString(u"\\\\?\\") + drive + u":";
  return kStatusSuccess;
}

NimboStatus AddExclusions(ModeConfig& mode, const Environment& env) {
  WString install = env.installDirectory;
  if (install.empty()) install = InstallLib::InstallDirectory;
  if (!install.empty()) {
    TK_RETURN_IF_ERROR(RollbackUtils::AddDirectoryExclusion(*mode.fileExclude, install));
  }
  WString quarantine = env.quarantineDirectory;
  if (quarantine.empty()) {
    const WString name = InstallLib::GetQuarantineFolderName();
    if (!name.empty()) {
      const size_t colon = env.systemVolume.find(u':');
      quarantine = colon == WString::npos
                       ? WString()
                       : env.systemVolume.substr(colon - 1, 2) + u"\\" + name + u"\\";
    }
  }
  if (!quarantine.empty()) {
    TK_RETURN_IF_ERROR(RollbackUtils::AddDirectoryExclusion(*mode.fileExclude, quarantine));
  }
  // The registry's store is a database file of the system volume that is
  // always open: the registry rollback restores it key by key, and a file
  // rollback never writes it back whole.
  const size_t colon = env.systemVolume.find(u':');
  if (colon != WString::npos && colon > 0) {
    TK_RETURN_IF_ERROR(RollbackUtils::AddDirectoryExclusion(
        *mode.fileExclude,
        env.systemVolume.substr(colon - 1, 2) + u"\\Windows\\System32\\config\\"));
  }
  return kStatusSuccess;
}

NimboStatus MakeRegistry(const ModeConfig& mode, bool production, const Environment& env,
                         const std::shared_ptr<RollbackRegistry::CTimeChangeBroadcast>& broadcast,
                         std::shared_ptr<RollbackRegistry::CRegistryRollback>& out) {
  RollbackRegistry::KeyPatterns exclude_keys, include_keys;
  RollbackRegistry::ValuePatternLists exclude_values, include_values;
  TK_RETURN_IF_ERROR(BuildRegistryFilters(mode.settings.registryExcludeFilters.get(),
                                          mode.settings.registryIncludeFilters.get(), exclude_keys,
                                          include_keys, exclude_values, include_values));
  WString cache = env.cacheDirectory;
  if (cache.empty()) cache = InstallLib::GetCacheDirectory();
  if (!cache.empty() && cache.back() != u'\\') cache.push_back(u'\\');
  auto store = std::make_unique<RollbackRegistry::SqliteKeysMetadataStore>(
      cache + (production ? u"rollback_production.db" : u"rollback_diagnostic.db"));
  TK_RETURN_IF_ERROR(store->GetStatus());
  out = std::make_shared<RollbackRegistry::CRegistryRollback>(
      env.systemVolume, std::move(exclude_keys), std::move(include_keys), std::move(exclude_values),
      std::move(include_values), std::move(store), broadcast);
  return out->GetStatus();
}

void Report(Quorvel::QuorvelMap& response, const PolicyConfig::RollbackSection& section, bool ok) {
  const auto one = [&](Response::Action action, bool on, const char* off_text,
                       const char* fail_text, const char* on_text) {
    if (!on) {
      Response::SetActionResult(response, action, off_text, Response::kActionSuccess);
    } else if (!ok) {
      Response::SetActionResult(response, action, fail_text, Response::kActionWarning);
    } else {
      Response::SetActionResult(response, action, on_text, Response::kActionSuccess);
    }
  };
  one(Response::kConfigureDiagnosticRollback, section.diagnostic.enabled,
      "Diagnostic rollback is disabled", "Failed to enable diagnostic rollback",
      "Diagnostic rollback is enabled");
  one(Response::kConfigureRollback, section.production.enabled, "Rollback is disabled",
      "Failed to enable rollback", "Rollback is enabled");
}

// ---- Process rollback ------------------------------------------------------

ProcessRollbackRecord RecordOf(const Events::Cache::ProcessCacheType& p) {
  ProcessRollbackRecord r;
  if (p.HasProcessName()) r.name = winemu::Utf16ToUtf8(p.GetProcessName());
  if (p.HasCreationTime()) r.creationTime = p.GetCreationTime();
  if (p.HasPid()) r.pid = p.GetPid();
  if (p.HasUserName()) r.userName = winemu::Utf16ToUtf8(p.GetUserName());
  if (p.HasCreationPerformanceCounter()) {
    r.creationCounter = static_cast<int64_t>(p.GetCreationPerformanceCounter());
  }
  if (p.HasUserSid()) r.userSid = p.GetUserSid();
  if (p.HasProcessPath()) r.executable = winemu::Utf16ToUtf8(p.GetProcessPath());
  if (p.HasProcessSignatureSigner()) r.signer = winemu::Utf16ToUtf8(p.GetProcessSignatureSigner());
  if (p.HasProcessSignatureStatus()) {
    r.signatureStatus = winemu::Utf16ToUtf8(p.GetProcessSignatureStatus());
  }
  return r;
}

// A missing document leaves the list empty; so does an empty one, which is
// what the section reader keeps for a filter the policy does not give (a
// list load refuses a document without entries, and the whole request
// failed on a policy without process exclusions).
NimboStatus CompileList(const std::shared_ptr<Quorvel::QuorvelMap>& document,
                        const std::string& name, FilterLib::FilterList& list) {
  if (!document || document->IsEmpty()) return kStatusSuccess;
  return list.Load(*document, name);
}

}  // namespace

NimboStatus CacheProcessHost::RunningProcesses(std::vector<Events::Cache::ProcessCachePtr>& out) {
  return Events::Cache::ProcessCache::Instance().GetAllProcesses(out, false);
}

NimboStatus CacheProcessHost::Terminate(const Events::Cache::ProcessCachePtr& p) {
  const uint64_t created = p->GetCreationTime();
  if (created <= winemu::kFileTimeUnixEpoch) {
    TK_UNIT_LOG(kUnit, kLogWarning, "Refusing to kill pid %llu without a valid creation time",
                static_cast<unsigned long long>(p->GetPid()));
    return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  }
  const uint64_t seconds = (created - winemu::kFileTimeUnixEpoch) / 10000000;
  return PlatformProcesses::TerminateProcessByPid(
      p->GetPid(), seconds, static_cast<uint32_t>(winemu::STATUS_VIRUS_INFECTED),
      StringLib::Unicode(WStringView(p->GetProcessName())));
}

namespace {

NimboStatus RollbackProcesses(const Events::Cache::ProcessCachePtr& process,
                              Quorvel::QuorvelMap& alert, bool production, const ModeConfig* mode,
                              const Environment& env) {
  if (mode == nullptr || !mode->settings.processRollbackEnabled) return kStatusSuccess;
  const int64_t frequency = winemu::QueryPerformanceFrequency();
  if (frequency <= 0) {
    TK_UNIT_TRACE_SYSTEM_ERROR(kUnit, kStatusExternalFailure, 0);
    return kStatusExternalFailure;
  }
  if (!process) return TK_UNIT_FAIL(kUnit, kStatusInvalidType);
  const ProcessRollbackRecord trigger = RecordOf(*process);
  if (trigger.userName) {
    std::string upper = *trigger.userName;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "SYSTEM") return kStatusSuccess;
  }
  FilterLib::FilterList allow, block;
  TK_RETURN_IF_ERROR(CompileList(mode->settings.processIncludeFilters,
                                 production ? "Production Rollback Process Allowlist"
                                            : "Diagnostic Rollback Process Allowlist",
                                 allow));
  TK_RETURN_IF_ERROR(CompileList(mode->settings.processExcludeFilters,
                                 production ? "Production Rollback Process Blocklist"
                                            : "Diagnostic Rollback Process Blocklist",
                                 block));
  const std::shared_ptr<ProcessRollbackHost> processes =
      env.processes ? env.processes : std::make_shared<CacheProcessHost>();
  std::vector<Events::Cache::ProcessCachePtr> all;
  TK_RETURN_IF_ERROR(processes->RunningProcesses(all));
  const int64_t now = NowSeconds();
  std::vector<ProcessRollbackRecord> records;
  for (const auto& p : all) {
    ProcessRollbackRecord r = p ? RecordOf(*p) : ProcessRollbackRecord{};
    if (p && r.pid) {
      const winemu::HANDLE h =
          winemu::OpenProcess(winemu::PROCESS_QUERY_LIMITED_INFORMATION, false, *r.pid);
      bool critical = false;
      // A process the system cannot tell about is never ended.
      r.critical = h == nullptr || !winemu::IsProcessCritical(h, &critical) || critical;
      if (h != nullptr) winemu::CloseHandle(h);
    }
    records.push_back(std::move(r));
  }
  std::vector<size_t> chosen;
  TK_RETURN_IF_ERROR(
      ChooseRollbackProcesses(trigger, records, frequency, WindowSeconds(), allow, block, chosen));
  NimboStatus last = kStatusSuccess;
  for (size_t index : chosen) {
    NimboStatus status = kStatusSuccess;
    if (production) {
      status = processes->Terminate(all[index]);
      if (status != kStatusSuccess) last = status;
    }
    Quorvel::QuorvelMap process_path, action, entry;
    (void)process_path.SetString("path", records[index].executable.value_or(""));
    (void)action.SetMap("process", process_path);
    (void)action.SetString("action", "process_rollback");
    (void)entry.SetMap("action", action);
    (void)entry.SetString("message", production ? "Successful production process rollback"
                                                : "Successful process rollback simulation");
    (void)entry.SetValue("result", Quorvel::MakeS64(status));
    (void)entry.SetString("@timestamp", NowText(now));
    (void)alert.EnsureVector("Responses");
    (void)alert.AppendMap("Responses", entry);
  }
  return last;
}

void AppendFileResponses(Quorvel::QuorvelMap& alert, const std::vector<SRevertedFile>& files,
                         bool production, int64_t request_time) {
  const size_t count = std::min(files.size(), kMaxFileResponses);
  for (size_t i = 0; i < count; ++i) {
    const SRevertedFile& f = files[i];
    Quorvel::QuorvelMap file, source, action, entry;
    (void)file.SetStringFromWide("path", f.path);
    (void)file.SetValue("reason", Quorvel::MakeU64(f.reason));
    RollbackUtils::AppendFileAttributes(f.attributes, file);
    (void)source.SetStringFromWide("path", f.sourcePath);
    RollbackUtils::AppendFileAttributes(f.sourceAttributes, source);
    (void)action.SetMap("file", file);
    (void)action.SetMap("source", source);
    (void)action.SetString("action", "file_rollback");
    (void)entry.SetMap("action", action);
    (void)entry.SetString("message", production ? "Successful production rollback"
                                                : "Successful rollback simulation");
    (void)entry.SetValue("result", Quorvel::MakeS64(0));
    (void)entry.SetString("@timestamp", NowText(request_time));
    (void)alert.AppendMap("Responses", entry);
  }
}

// What the rules engine's rollback action asks: the plugin's own rollback.
class PluginAlertRollback final : public AlertRollback {
 public:
  NimboStatus RollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                               const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                               bool production) override {
    return RunRollbackForAlert(process, alert, production);
  }
};

}  // namespace

NimboStatus RollbackOfPid(uint64_t pid, const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                          bool production) {
  // The process may have ended before its alert (a fast writer often
  // has): its retired entry still names it and its user.
  Events::Cache::ProcessCachePtr process;
  TK_RETURN_IF_ERROR(Events::Cache::ProcessCache::Instance().GetProcess(
      static_cast<uint32_t>(pid), process, Events::Cache::kIncludeRetired));
  return RunRollbackForAlert(process, alert, production);
}

const char* Name() { return "rollback"; }

// Tests only (see the header).
void SetEnvironment(const Environment& environment) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.environment = environment;
}

bool ProductionEnabled() { return GetState().productionEnabled.load(std::memory_order_acquire); }
bool DiagnosticEnabled() { return GetState().diagnosticEnabled.load(std::memory_order_acquire); }

NimboStatus Start() {
  const NimboStatus status = PolicyConfig::GetInstance().KeepConfigCallback("rollback", &Configure);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogError, "Failed to register configuration callback for %s: %d",
                "rollback", static_cast<int>(status));
    ShutDown();
    return status;
  }
  TK_UNIT_LOG(kUnit, kLogInfo, "Registered configuration callback for %s", "rollback");
  (void)UseAlertRollback(std::make_shared<PluginAlertRollback>());
  return kStatusSuccess;
}

void PreShutdown() { GetState().shuttingDown.store(true, std::memory_order_release); }

void ShutDown() {
  State& s = GetState();
  const bool locked = s.execution.try_lock_for(std::chrono::seconds(30));
  if (!locked) {
    TK_UNIT_LOG(kUnit, kLogWarning,
                "Failed to acquire rollback execution lock in ShutDown; proceeding with shutdown "
                "anyway, rollback may be unsuccessful");
  }
  ResetState();
  if (locked) s.execution.unlock();
}

NimboStatus Configure(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                      PolicyConfig::ArtifactMap& /*artifacts*/, Quorvel::QuorvelMap& response) {
  State& s = GetState();
  Environment env = CurrentEnvironment();
  std::shared_ptr<RollbackRegistry::CTimeChangeBroadcast> broadcast;
  std::shared_ptr<UsnStampHistory> history;
  std::shared_ptr<RollbackManager> manager;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    broadcast = s.timeChange ? s.timeChange : s.timeChangeWeak.lock();
    history = s.usnHistory;
    manager = s.snapshotManager;
  }
  const auto* section = dynamic_cast<const PolicyConfig::RollbackSection*>(settings.get());
  if (section == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusInvalidParameter);
    ResetState();
    return kStatusSuccess;
  }
  NimboStatus status = kStatusSuccess;
  std::shared_ptr<const ModeConfig> modes[2];
  std::shared_ptr<RollbackRegistry::CRegistryRollback> registries[2];
  bool new_history = false, new_manager = false;
  if (section->anyModeEnabled) {
    status = FindSystemVolume(env);
    if (status == kStatusSuccess &&
        ((section->diagnostic.enabled && section->diagnostic.registryRollbackEnabled) ||
         (section->production.enabled && section->production.registryRollbackEnabled))) {
      if (!broadcast) {
        broadcast = std::make_shared<RollbackRegistry::CTimeChangeBroadcast>();
        status = broadcast->GetStatus();
      }
    }
    const RollbackConfig* configs[2] = {&section->diagnostic, &section->production};
    for (int m = 0; m < 2 && status == kStatusSuccess; ++m) {
      if (!configs[m]->enabled) continue;
      auto mode = std::make_shared<ModeConfig>();
      mode->settings = *configs[m];
      mode->fileExclude = std::make_shared<Quorvel::QuorvelMap>();
      if (configs[m]->fileExcludeFilters) {
        status = mode->fileExclude->CopyFrom(*configs[m]->fileExcludeFilters);
      }
      if (status == kStatusSuccess) status = AddExclusions(*mode, env);
      if (status == kStatusSuccess && configs[m]->registryRollbackEnabled && broadcast) {
        status = MakeRegistry(*mode, m == 1, env, broadcast, registries[m]);
      }
      modes[m] = mode;
    }
    if (status == kStatusSuccess) {
      if (!registries[0] && !registries[1]) broadcast.reset();
      // The system volume's change journal runs from the first enabling
      // policy on (a running one is kept).
      const size_t colon = env.systemVolume.find(u':');
      if (colon == WString::npos || colon == 0 ||
          !winemu::StartChangeJournal(static_cast<char>(env.systemVolume[colon - 1]))) {
        TK_UNIT_LOG(kUnit, kLogDebug, "The change journal of %S did not start: %u",
                    env.systemVolume.c_str(), winemu::GetLastError());
      }
      if (!history) {
        history = std::make_shared<UsnStampHistory>(
            env.systemVolume, TestRollback() ? kTestUsnRetentionSeconds : kUsnRetentionSeconds);
        new_history = true;
      }
      if (!manager) {
        manager = std::make_shared<RollbackManager>(env.systemVolume, env.serviceKeyPath,
                                                    env.snapshotPeriodSeconds);
        new_manager = true;
        if (!manager->Running()) status = kStatusFailedToInitialize;
      }
    }
  }
  if (status != kStatusSuccess) {
    TK_UNIT_TRACE_CLEANUP(kUnit, status);
    registries[0].reset();
    registries[1].reset();
    ResetState();
  } else if (section->anyModeEnabled) {
    std::lock_guard<std::mutex> hold(s.lock);
    s.diagnosticConfig = modes[0];
    s.productionConfig = modes[1];
    s.timeChange = broadcast;
    s.timeChangeWeak = broadcast;
    s.diagnosticRegistry = registries[0];
    s.productionRegistry = registries[1];
    if (new_history) s.usnHistory = history;
    if (new_manager) s.snapshotManager = manager;
    s.diagnosticEnabled.store(section->diagnostic.enabled, std::memory_order_release);
    s.productionEnabled.store(section->production.enabled, std::memory_order_release);
  } else {
    ResetState();
  }
  Report(response, *section, status == kStatusSuccess);
  return kStatusSuccess;
}

NimboStatus RunRollbackForAlert(const Events::Cache::ProcessCachePtr& process,
                                const std::shared_ptr<Quorvel::QuorvelMap>& alert,
                                bool production) {
  State& s = GetState();
  const int64_t request_time = NowSeconds();
  if (s.shuttingDown.load(std::memory_order_acquire)) return kStatusShuttingDown;
  std::unique_lock<std::timed_mutex> running(s.execution, std::defer_lock);
  if (!running.try_lock_for(std::chrono::seconds(60))) {
    TK_UNIT_LOG(kUnit, kLogError,
                "Failed to acquire rollback execution lock within timeout, skipping rollback");
    return kStatusResponseOrResultIsPending;
  }
  std::shared_ptr<UsnStampHistory> history;
  std::shared_ptr<RollbackManager> manager;
  std::shared_ptr<RollbackRegistry::CRegistryRollback> registry;
  std::shared_ptr<const ModeConfig> mode;
  Environment env;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    history = s.usnHistory;
    manager = s.snapshotManager;
    registry = production ? s.productionRegistry : s.diagnosticRegistry;
    mode = production ? s.productionConfig : s.diagnosticConfig;
    env = s.environment;
  }
  if (!manager || !manager->Running()) return kStatusSuccess;
  if (s.shuttingDown.load(std::memory_order_acquire)) return kStatusShuttingDown;
  if (!alert) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  (void)RollbackProcesses(process, *alert, production, mode.get(), env);
  if (!mode || !mode->settings.enabled) return kStatusFeatureIsDisabled;
  FilterLib::FilterList block, allow;
  TK_RETURN_IF_ERROR(CompileList(
      mode->fileExclude,
      production ? "Production Rollback Blocklist" : "Diagnostic Rollback Blocklist", block));
  TK_RETURN_IF_ERROR(CompileList(
      mode->settings.fileIncludeFilters,
      production ? "Production Rollback Allowlist" : "Diagnostic Rollback Allowlist", allow));
  std::vector<SRevertedFile> files;
  std::unique_ptr<FileRevertAction> action;
  if (production) {
    action = std::make_unique<ProductionFileRevert>(block, allow, &files);
  } else {
    action = std::make_unique<DiagnosticFileRevert>(block, allow, &files);
  }
  std::vector<RollbackRegistry::SKeyChangeDescriptor> keys;
  std::optional<KeysOfMode> registry_restore;
  if (registry) {
    registry_restore.emplace(*registry, WindowSeconds() * 1000000000LL, !production, keys);
  }
  (void)alert->EnsureVector("Responses");
  if (!history) return TK_UNIT_FAIL(kUnit, kStatusObjectIsNotInitialized);
  uint64_t journal_id = 0;
  int64_t start_usn = 0;
  TK_RETURN_IF_ERROR(history->OldestWithinRetention(journal_id, start_usn));
  if (start_usn == INT64_MAX) return TK_UNIT_FAIL(kUnit, kStatusInvalidParameter);
  SRollbackResultSummary summary;
  const NimboStatus status =
      manager->Rollback(journal_id, start_usn, action.get(), summary,
                        registry_restore ? &*registry_restore : nullptr, production ? 1 : 0);
  TK_UNIT_LOG(kUnit, kLogDebug, "Rollback result summary:");
  TK_UNIT_LOG(kUnit, kLogDebug, "    UsnEndReached: %u", summary.UsnEndReached ? 1u : 0u);
  TK_UNIT_LOG(kUnit, kLogDebug, "    RevertEndReached: %u", summary.RevertEndReached ? 1u : 0u);
  TK_UNIT_LOG(kUnit, kLogDebug, "    LastEnumeratedUsn: %llx",
              static_cast<unsigned long long>(summary.LastEnumeratedUsn));
  TK_UNIT_LOG(kUnit, kLogDebug, "    UsnEnumeratedCount: %llu",
              static_cast<unsigned long long>(summary.UsnEnumeratedCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    UsnProcessedCount: %llu",
              static_cast<unsigned long long>(summary.UsnProcessedCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    UsnUnknownVerCount: %llu",
              static_cast<unsigned long long>(summary.UsnUnknownVerCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    FilesToRevertCount: %llu",
              static_cast<unsigned long long>(summary.FilesToRevertCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    RevertSuccessCount: %llu",
              static_cast<unsigned long long>(summary.RevertSuccessCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    RevertFailureCount: %llu",
              static_cast<unsigned long long>(summary.RevertFailureCount));
  TK_UNIT_LOG(kUnit, kLogDebug, "    RevertSkippedCount: %llu",
              static_cast<unsigned long long>(summary.RevertSkippedCount));
  AppendFileResponses(*alert, files, production, request_time);
  AppendRegistryRollbackResponses(*alert, keys, production, request_time);
  if (status != kStatusSuccess) {
    TK_UNIT_LOG(kUnit, kLogDebug, "Rollback completed with one or more errors");
  }
  return kStatusSuccess;
}

}  // namespace Rollback
