#include "policy/sections/operation/qa_section.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "foundation/http/proxy.h"
#include "platform/files/file.h"
#include "platform/hashing/file_cache_ea.h"
#include "platform/hashing/platform_hash.h"
#include "platform/install_layout.h"
#include "policy/apply/stored_policy.h"
#include "policy/internal/secret_text.h"
#include "policy/lists/policy_lists.h"
#include "policy/policy_getters.h"
#include "policy/settings/global_config.h"
#include "winemu/base/clock.h"
#include "winemu/base/hex_digit.h"
#include "winemu/files/file_api.h"

namespace {

constexpr const char* kKeyPrefix = "advanced.qa.";

// In reading order.
constexpr const char* kValueKeys[] = {
    "cred",
    "abort",
    "hang_shutdown",
    "disable_user_trust_checks",
    "logging",
    "force_user_action_popup",
    "prune_flushed_document_logs",
    "small_document_rollover_size",
    "test_file_ea_cache",
    "test_rollback",
    "display_popups_on_service_desktop",
    "simulate_driver_not_loaded",
    "live_dump_request_completion_delay_ms",
    "kernel_live_dump_return_status",
    "hang_fanotify_sync_path",
    "ignore_fanotify_defaults",
    "report_failure_from_nscontext_revert",
    "reapply_policy_timeout",
    "override_running_process_scan_delay_seconds",
    "override_running_process_scan_stagger_ms",
    "override_running_process_scan_pid",
    "staged_artifacts_rollout_api_url",
    "staged_artifacts_rollout_api_tls_certificate",
    "telemetry_url",
    "telemetry_tls_certificate",
    "staged_artifacts_rollout_allow_manifest_config_override",
    "get_file_entry_open_delay_ms",
    "get_file_delay_path_filter",
    "get_file_simulate_permission_denied_prefix",
};

}  // namespace

PolicyConfig::QaSection::~QaSection() {
  auto cred = values.find("cred");
  if (cred != values.end()) PolicySecrets::Wipe(cred->second);
}

NimboStatus PolicyConfig::QaSection::Read(const Quorvel::QuorvelMap& policy,
                                          Quorvel::QuorvelMap& response, PolicyState&,
                                          ArtifactMap&) {
  auto old_cred = values.find("cred");
  if (old_cred != values.end()) PolicySecrets::Wipe(old_cred->second);
  values.clear();
  proxyLookupOverride.clear();

  for (const char* key : kValueKeys) {
    std::string text;
    if (PolicyMetadata::GetWindowsString(policy, response, std::string(kKeyPrefix) + key, text,
                                         false) == kStatusSuccess) {
      values[key] = std::move(text);
    }
    PolicySecrets::Wipe(text);
  }

  Quorvel::QuorvelMap overrides;
  if (PolicyMetadata::GetWindowsMap(policy, response, "advanced.qa.proxy_lookup_override",
                                    overrides, false) == kStatusSuccess) {
    std::vector<std::string> keys;
    if (overrides.GetKeys(keys) == kStatusSuccess) {
      for (const std::string& key : keys) {
        uint64_t size = 0;
        if (overrides.GetVectorSize(key, size) != kStatusSuccess || size == 0) continue;
        std::vector<std::string> names;
        for (uint64_t index = 0; index < size; ++index) {
          std::string name;
          if (overrides.GetStringAt(key, index, name) == kStatusSuccess) {
            names.push_back(std::move(name));
          }
        }
        proxyLookupOverride[key] = std::move(names);
      }
    }
  }
  return kStatusSuccess;
}

namespace QA {
namespace {

struct Working {
  bool activated = false;
  bool hangShutdown = false;
  bool pruneFlushedDocumentLogs = true;
  bool smallDocumentRolloverSize = false;
  bool displayPopupsOnServiceDesktop = false;
  bool simulateDriverNotLoaded = false;
  uint32_t kernelLiveDumpReturnStatus = 0;
  uint32_t liveDumpRequestCompletionDelayMs = 0;
  uint32_t reapplyPolicyTimeoutSeconds = 0;
  bool stagedArtifactsRolloutAllowManifestConfigOverride = false;
  int64_t scanDelaySeconds = -1;
  int64_t scanStaggerMs = -1;
  uint64_t scanPid = 0;
  bool testRollback = false;
  bool disableUserTrustChecks = false;
  std::string stagedArtifactsRolloutApiUrl;
  std::string stagedArtifactsRolloutApiTlsCertificate;
  std::string telemetryUrl;
  std::string telemetryTlsCertificate;
};

std::mutex& CredentialLock() {
  static std::mutex lock;
  return lock;
}

std::string& CredentialSetting() {
  static std::string digest(kDefaultCredentialDigest);
  return digest;
}

struct ProxyType {
  const char* name;
  uint64_t number;
};
constexpr ProxyType kProxyTypes[] = {
    {"maristo", 1},        {"output", 2},    {"global_artifacts", 3},
    {"user_artifacts", 4}, {"quillmark", 5}, {"reputation", 6},
};

bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether the credential text hashes to the credential digest setting.
bool CredentialMatches(const std::string& credential) {
  std::shared_ptr<HashContext> hash = PlatformHash::Create(HashKind::Sha256);
  if (!hash) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return false;
  }
  std::string hex;
  if (PlatformHash::Update(*hash, credential.data(), static_cast<uint32_t>(credential.size())) !=
          kStatusSuccess ||
      PlatformHash::FinishAsHex(*hash, hex) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusExternalFailure);
    return false;
  }
  return hex == CredentialDigest();
}

const std::string* Find(const PolicyConfig::QaSection& section, const char* key) {
  auto it = section.values.find(key);
  return it == section.values.end() ? nullptr : &it->second;
}

// A number of the policy, or the default (logged) when it holds none or one
// out of range.
template <typename T>
bool ReadNumber(const std::string& text, const char* key, int base, uint64_t max, T& out) {
  std::optional<uint64_t> value = ParseUnsigned(text, base, max);
  if (!value) {
    TK_LOG(kLogWarning, "QA %s: ignoring value '%s'", key, text.c_str());
    return false;
  }
  out = static_cast<T>(*value);
  return true;
}

void AbortHook(const std::string& text) {
  TK_LOG(kLogInfo, "QA abort: %s", text.c_str());
  if (!IsTrue(text)) return;
  const WString mark = InstallLib::GetCacheDirectory() + u"\\doNotAbort";
  std::string mark_utf8;
  (void)StringLib::WideToUtf8(mark, mark_utf8);
  if (winemu::GetFileAttributesW(mark.c_str()) != winemu::INVALID_FILE_ATTRIBUTES) {
    TK_LOG(kLogDebug, "Not aborting since a mark file exists: %s", mark_utf8.c_str());
    return;
  }
  if (Vantrell::File::WriteWholeFile(mark, Buffer()) != kStatusSuccess) {
    // Without the mark the hook would end every start of the service.
    TK_LOG(kLogError, "Not aborting since the mark file cannot be written: %s", mark_utf8.c_str());
    return;
  }
  std::_Exit(EXIT_FAILURE);
}

void LoggingHook() {
  TK_LOG(kLogTrace, "_qa_logging_trace");
  TK_LOG(kLogDebug, "_qa_logging_debug");
  TK_LOG(kLogInfo, "_qa_logging_info");
  TK_LOG(kLogNotice, "_qa_logging_notice");
  TK_LOG(kLogWarning, "_qa_logging_warning");
  TK_LOG(kLogError, "_qa_logging_error");
  TK_LOG(kLogCritical, "_qa_logging_critical");
  TK_LOG(kLogAlert, "_qa_logging_alert");
  TK_LOG(kLogEmergency, "_qa_logging_emergency");
}

// Evaluates the present keys into the working state; true when the reload
// interval was given.
bool Evaluate(const PolicyConfig::QaSection& section, Working& state) {
  const std::string* v = nullptr;
  bool interval_given = false;
  if ((v = Find(section, "abort"))) AbortHook(*v);
  if ((v = Find(section, "disable_user_trust_checks"))) {
    TK_LOG(kLogInfo, "QA disable user trust checks: %s", v->c_str());
    state.disableUserTrustChecks = IsTrue(*v);
  }
  if ((v = Find(section, "hang_shutdown"))) {
    TK_LOG(kLogInfo, "QA hang shutdown: %s", v->c_str());
    state.hangShutdown = IsTrue(*v);
  }
  if ((v = Find(section, "logging")) && IsTrue(*v)) LoggingHook();
  if ((v = Find(section, "force_user_action_popup"))) {
    TK_LOG(kLogInfo, "Force user action popup: %s", v->c_str());
  }
  if ((v = Find(section, "prune_flushed_document_logs"))) {
    TK_LOG(kLogInfo, "Prune flushed document logs: %s", v->c_str());
    state.pruneFlushedDocumentLogs = IsTrue(*v);
  }
  if ((v = Find(section, "small_document_rollover_size"))) {
    TK_LOG(kLogInfo, "Use smaller document logging rollover size: %s", v->c_str());
    state.smallDocumentRolloverSize = IsTrue(*v);
  }
  if ((v = Find(section, "test_file_ea_cache"))) {
    TK_LOG(kLogInfo, "Test file EA cache: %s", v->c_str());
    if (IsTrue(*v)) {
      TK_LOG(kLogInfo, "File EA cache self-test result: %s",
             NimboStatusToString(FileCacheEa::SelfTest()));
    }
  }
  if ((v = Find(section, "test_rollback"))) state.testRollback = IsTrue(*v);
  if ((v = Find(section, "hang_fanotify_sync_path"))) {
    TK_LOG(kLogInfo, "Hang fanotify sync path: %s", v->c_str());
  }
  if ((v = Find(section, "ignore_fanotify_defaults"))) {
    TK_LOG(kLogInfo, "Ignore fanotify default filesystems: %s", v->c_str());
  }
  if ((v = Find(section, "reapply_policy_timeout")) &&
      ReadNumber(*v, "reapply_policy_timeout", 10, UINT32_MAX, state.reapplyPolicyTimeoutSeconds)) {
    TK_LOG(kLogInfo, "Reducing policy reapply on failure timeout to %u seconds",
           state.reapplyPolicyTimeoutSeconds);
    interval_given = true;
  }
  // The scan overrides are signed holders: a value above INT64_MAX would
  // read as "no override" or a negative delay.
  if ((v = Find(section, "override_running_process_scan_delay_seconds")) &&
      ReadNumber(*v, "override_running_process_scan_delay_seconds", 10, INT64_MAX,
                 state.scanDelaySeconds)) {
    TK_LOG(kLogInfo, "Overriding running process scan delay to %llu seconds",
           static_cast<unsigned long long>(state.scanDelaySeconds));
  }
  if ((v = Find(section, "override_running_process_scan_stagger_ms")) &&
      ReadNumber(*v, "override_running_process_scan_stagger_ms", 10, INT64_MAX,
                 state.scanStaggerMs)) {
    TK_LOG(kLogInfo, "Overriding running process scan stagger to %llu ms",
           static_cast<unsigned long long>(state.scanStaggerMs));
  }
  if ((v = Find(section, "override_running_process_scan_pid")) &&
      ReadNumber(*v, "override_running_process_scan_pid", 10, UINT64_MAX, state.scanPid)) {
    TK_LOG(kLogInfo, "Overriding running process scan to pid %llu",
           static_cast<unsigned long long>(state.scanPid));
  }
  if ((v = Find(section, "staged_artifacts_rollout_api_url"))) {
    TK_LOG(kLogInfo, "Overriding staged artifacts rollout API url: %s", v->c_str());
    state.stagedArtifactsRolloutApiUrl = *v;
  }
  if ((v = Find(section, "staged_artifacts_rollout_api_tls_certificate"))) {
    TK_LOG(kLogInfo, "Using QA staged artifacts rollout API tls certificate");
    state.stagedArtifactsRolloutApiTlsCertificate = *v;
  }
  if ((v = Find(section, "telemetry_url"))) {
    TK_LOG(kLogInfo, "Overriding telemetry url: %s", v->c_str());
    state.telemetryUrl = *v;
  }
  if ((v = Find(section, "telemetry_tls_certificate"))) {
    TK_LOG(kLogInfo, "Using QA telemetry tls certificate");
    state.telemetryTlsCertificate = *v;
  }
  if ((v = Find(section, "staged_artifacts_rollout_allow_manifest_config_override"))) {
    state.stagedArtifactsRolloutAllowManifestConfigOverride = IsTrue(*v);
    TK_LOG(kLogInfo, "Staged artifacts rollout allow manifest config override %s", v->c_str());
  }

  // The get-file trio is published at once.
  uint32_t delay_ms = 0;
  if ((v = Find(section, "get_file_entry_open_delay_ms"))) {
    delay_ms = static_cast<uint32_t>(ParseUnsigned(*v, 10, UINT32_MAX).value_or(0));
    TK_LOG(kLogInfo, "Delaying each get-file entry open by %u ms", delay_ms);
  }
  std::string filter;
  if ((v = Find(section, "get_file_delay_path_filter"))) {
    filter = *v;
    TK_LOG(kLogInfo, "get-file entry delays apply to paths containing '%s'", filter.c_str());
  }
  std::string denied;
  if ((v = Find(section, "get_file_simulate_permission_denied_prefix"))) {
    denied = *v;
    TK_LOG(kLogInfo, "get-file reports entries under '%s' as denied", denied.c_str());
  }
  QaState& published = Published();
  published.getFileEntryOpenDelayMs.store(delay_ms);
  {
    std::unique_lock<std::shared_mutex> hold(published.get_file_lock);
    published.getFileDelayPathFilter = std::move(filter);
    published.getFileSimulatePermissionDeniedPrefix = std::move(denied);
  }

  if ((v = Find(section, "report_failure_from_nscontext_revert"))) {
    TK_LOG(kLogInfo, "Report failure from NsContext::Revert: %s", v->c_str());
  }
  for (const auto& [type, names] : section.proxyLookupOverride) {
    const ProxyType* known = nullptr;
    for (const ProxyType& candidate : kProxyTypes) {
      if (type == candidate.name) known = &candidate;
    }
    if (!known) {
      TK_LOG(kLogWarning, "QA proxy_lookup_override: unknown config type '%s'", type.c_str());
      continue;
    }
    TK_LOG(kLogInfo, "QA proxy_lookup_override: overriding '%s'", type.c_str());
    Proxy::Instance().SetLookupTableOverride(known->number, names);
  }
  if ((v = Find(section, "display_popups_on_service_desktop"))) {
    TK_LOG(kLogInfo, "Force popup to show on the service desktop: %s", v->c_str());
    state.displayPopupsOnServiceDesktop = IsTrue(*v);
  }
  if ((v = Find(section, "simulate_driver_not_loaded"))) {
    TK_LOG(kLogInfo, "Simulating kernel driver unavailability: %s", v->c_str());
    state.simulateDriverNotLoaded = IsTrue(*v);
  }
  if ((v = Find(section, "live_dump_request_completion_delay_ms")) &&
      ReadNumber(*v, "live_dump_request_completion_delay_ms", 10, UINT32_MAX,
                 state.liveDumpRequestCompletionDelayMs)) {
    TK_LOG(kLogInfo, "Delaying live-dump request completion by %u ms",
           state.liveDumpRequestCompletionDelayMs);
  }
  if ((v = Find(section, "kernel_live_dump_return_status")) &&
      ReadNumber(*v, "kernel_live_dump_return_status", 0, UINT32_MAX,
                 state.kernelLiveDumpReturnStatus)) {
    TK_LOG(kLogInfo, "Overriding driver live kernel dump return status with 0x%08x",
           state.kernelLiveDumpReturnStatus);
  }
  return interval_given;
}

void Publish(const Working& state) {
  QaState& published = Published();
  published.hangShutdown.store(state.hangShutdown);
  published.pruneFlushedDocumentLogs.store(state.pruneFlushedDocumentLogs);
  published.smallDocumentRolloverSize.store(state.smallDocumentRolloverSize);
  published.displayPopupsOnServiceDesktop.store(state.displayPopupsOnServiceDesktop);
  published.simulateDriverNotLoaded.store(state.simulateDriverNotLoaded);
  published.kernelLiveDumpReturnStatus.store(state.kernelLiveDumpReturnStatus);
  published.liveDumpRequestCompletionDelayMs.store(state.liveDumpRequestCompletionDelayMs);
  published.reapplyPolicyTimeoutSeconds.store(state.reapplyPolicyTimeoutSeconds);
  published.stagedArtifactsRolloutAllowManifestConfigOverride.store(
      state.stagedArtifactsRolloutAllowManifestConfigOverride);
  published.runningProcessScanDelaySeconds.store(state.scanDelaySeconds);
  published.runningProcessScanStaggerMs.store(state.scanStaggerMs);
  published.runningProcessScanPid.store(state.scanPid);
  published.testRollback.store(state.testRollback);
  {
    std::unique_lock<std::shared_mutex> hold(published.endpoint_lock);
    published.stagedArtifactsRolloutApiUrl = state.stagedArtifactsRolloutApiUrl;
    published.stagedArtifactsRolloutApiTlsCertificate =
        state.stagedArtifactsRolloutApiTlsCertificate;
    published.telemetryUrl = state.telemetryUrl;
    published.telemetryTlsCertificate = state.telemetryTlsCertificate;
  }
  Trust::SetUserTrustChecksDisabled(state.disableUserTrustChecks);
  if (PolicyReload::IntervalOverrideSeconds() != state.reapplyPolicyTimeoutSeconds) {
    PolicyReload::SetIntervalOverrideSeconds(state.reapplyPolicyTimeoutSeconds);
    // The reload check takes up the new interval at once.
    PolicyConfig::GetInstance().stored().WakeReloadThread();
  }
  published.activated.store(state.activated);
  (void)GlobalConfig::SetQaActivatedProbe(&IsActivated);
}

std::string Locked(const std::shared_mutex& lock, const std::string& text) {
  std::shared_lock<std::shared_mutex> hold(const_cast<std::shared_mutex&>(lock));
  return text;
}

}  // namespace

NimboStatus SetCredentialDigest(std::string_view hex_digest) {
  if (!hex_digest.empty() && (hex_digest.size() != 64 || !IsLowerHex(hex_digest))) {
    TK_TRACE_CLEANUP(kStatusInvalidParameter);
    return kStatusInvalidParameter;
  }
  std::lock_guard<std::mutex> hold(CredentialLock());
  CredentialSetting() =
      hex_digest.empty() ? std::string(kDefaultCredentialDigest) : std::string(hex_digest);
  return kStatusSuccess;
}

std::string CredentialDigest() {
  std::lock_guard<std::mutex> hold(CredentialLock());
  return CredentialSetting();
}

QaState& Published() {
  static QaState state;
  return state;
}

std::string GetStagedArtifactsRolloutApiUrl() {
  return Locked(Published().endpoint_lock, Published().stagedArtifactsRolloutApiUrl);
}
std::string GetStagedArtifactsRolloutApiTlsCertificate() {
  return Locked(Published().endpoint_lock, Published().stagedArtifactsRolloutApiTlsCertificate);
}
std::string GetTelemetryUrl() {
  return Locked(Published().endpoint_lock, Published().telemetryUrl);
}
std::string GetTelemetryTlsCertificate() {
  return Locked(Published().endpoint_lock, Published().telemetryTlsCertificate);
}
std::string GetGetFileDelayPathFilter() {
  return Locked(Published().get_file_lock, Published().getFileDelayPathFilter);
}
std::string GetGetFileSimulatePermissionDeniedPrefix() {
  return Locked(Published().get_file_lock, Published().getFileSimulatePermissionDeniedPrefix);
}

bool IsActivated() { return Published().activated.load(); }

bool IsTrue(std::string_view text) {
  static constexpr std::string_view kWords[] = {"true", "on", "enabled", "yes"};
  for (std::string_view word : kWords) {
    if (word.size() != text.size()) continue;
    bool same = true;
    for (size_t i = 0; i < word.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == word[i];
    }
    if (same) return true;
  }
  return false;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, int base, uint64_t max) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (base == 0) {
    base = 10;
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (i < text.size() && text[i] == '0') {
      base = 8;
    }
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size(); ++i, ++digits) {
    const char c = text[i];
    const int digit = winemu::HexDigitValue(c);
    if (digit < 0 || digit >= base) break;
    if (value > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (digits == 0) return std::nullopt;
  return value;
}

NimboStatus ApplyConfiguration(std::shared_ptr<const PolicyConfig::ConfigSection> settings,
                               PolicyConfig::ArtifactMap&, Quorvel::QuorvelMap&) {
  Working state;
  bool interval_given = false;
  const auto* section = dynamic_cast<const PolicyConfig::QaSection*>(settings.get());
  if (!section) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  } else if (const std::string* cred = Find(*section, "cred")) {
    if (!CredentialMatches(*cred)) {
      TK_LOG(kLogError, "Incorrect qa credential");
    } else {
      state.activated = true;
      TK_LOG(kLogInfo, "QA activated");
      interval_given = Evaluate(*section, state);
    }
  }
  if (state.activated || IsActivated()) Publish(state);
  // The reload check reads the interval at its next turn; it has no
  // wake-only entry point to take the new interval at once.
  (void)interval_given;
  return kStatusSuccess;
}

const char* Name() { return "qa"; }

NimboStatus Start() {
  const NimboStatus status =
      PolicyConfig::GetInstance().RegisterConfigCallback("qa", &ApplyConfiguration);
  if (status != kStatusSuccess) {
    TK_LOG(kLogError, "Failed to register configuration callback for %s: %d", "qa",
           static_cast<int>(status));
    TK_TRACE_CLEANUP(status);
    Stop();
    return status;
  }
  TK_LOG(kLogInfo, "Registered configuration callback for %s", "qa");
  return kStatusSuccess;
}

void Stop() {
  if (!Published().hangShutdown.load()) return;
  TK_LOG(kLogInfo, "Hanging shutdown for testing");
  for (;;) winemu::Sleep(1000);
}

}  // namespace QA
