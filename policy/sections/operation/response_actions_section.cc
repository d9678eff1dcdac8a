// The "responseActions" section reader: the management server's file API,
// the action time-out, the concurrency and queue limits of each kind of
// action and the get-file collection limits. Most values have a default in
// the global configuration, an override in the Windows policy and a cap in
// the global configuration.

#include <cstdint>
#include <limits>
#include <string>

#include "core/logging/logging.h"
#include "foundation/http/tls_config.h"
#include "policy/apply/policy_response.h"
#include "policy/policy_getters.h"
#include "policy/sections/config_sections.h"
#include "policy/sections/operation/response_actions_settings.h"
#include "policy/settings/management_server_settings.h"

namespace PolicyResponseActions {
namespace {

constexpr const char* kGetFileGlobalPrefix = "global.windows.response_actions.get_file.";
constexpr const char* kGetFileWindowsPrefix =
    "inputs[0].policy.windows.advanced.response_actions.get_file.";

// The positive decimal number of `text` (no sign, no leading zero, digits
// only), saturated at `max`; false for any other text.
bool ParsePositive(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text[0] == '0') return false;
  uint64_t value = 0;
  bool saturated = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (!saturated && value > (max - digit) / 10) saturated = true;
    if (!saturated) value = value * 10 + digit;
  }
  out = saturated ? max : value;
  return true;
}

template <typename T>
void ReadPositive(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                  const std::string& key, T& value) {
  std::string text;
  if (PolicyMetadata::GetString(policy, response, key, text) != kStatusSuccess) return;
  uint64_t parsed = 0;
  if (ParsePositive(text, std::numeric_limits<T>::max(), parsed)) {
    value = static_cast<T>(parsed);
    return;
  }
  const std::string message = key + ": " + text + " is not a positive number, using " +
                              std::to_string(static_cast<unsigned long long>(value));
  TK_LOG(kLogWarning, "%s", message.c_str());
  Response::SetActionResult(response, Response::kLoadConfig, message, Response::kActionWarning);
}

// `read` is ReadPositiveU64 or ReadPositiveU32, by the limit's width.
template <typename T>
T ReadGetFileLimit(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                   const std::string& name, T def, T max,
                   void (*read)(const Quorvel::QuorvelMap&, Quorvel::QuorvelMap&,
                                const std::string&, T&)) {
  T value = def;
  read(policy, response, std::string(kGetFileGlobalPrefix) + "default_" + name, value);
  read(policy, response, std::string(kGetFileWindowsPrefix) + name, value);
  T cap = max;
  read(policy, response, std::string(kGetFileGlobalPrefix) + "max_" + name, cap);
  if (cap < value) {
    TK_LOG(kLogInfo, "response_actions.get_file.%s %llu exceeds %llu, limiting to %llu",
           name.c_str(), static_cast<unsigned long long>(value),
           static_cast<unsigned long long>(cap), static_cast<unsigned long long>(cap));
    value = cap;
  }
  return value;
}

}  // namespace

void ReadPositiveU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, uint64_t& value) {
  ReadPositive(policy, response, key, value);
}

void ReadPositiveU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const std::string& key, uint32_t& value) {
  ReadPositive(policy, response, key, value);
}

uint64_t ReadGetFileLimitU64(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& name, uint64_t def, uint64_t max) {
  return ReadGetFileLimit<uint64_t>(policy, response, name, def, max, &ReadPositiveU64);
}

uint32_t ReadGetFileLimitU32(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                             const std::string& name) {
  return ReadGetFileLimit<uint32_t>(policy, response, name, 32, 64, &ReadPositiveU32);
}

}  // namespace PolicyResponseActions

namespace {

using Section = PolicyConfig::ResponseActionsSection;

// One concurrency setting: a global default, a Windows-policy override and a
// global cap.
struct ConcurrencySetting {
  uint32_t Section::*field;
  const char* defaultKey;
  const char* overrideKey;
  const char* maxKey;
  uint32_t maxIfAbsent;
};

// One global switch read between the concurrency settings.
struct SwitchSetting {
  bool Section::*field;
  const char* key;
};

struct Step {
  const ConcurrencySetting* setting;
  const SwitchSetting* toggle;
};

constexpr ConcurrencySetting kGetFileUploads = {
    &Section::getFileMaxParallelUploads, "response_actions.get_file.default_parallel_uploads",
    "advanced.response_actions.get_file.max_parallel_uploads",
    "response_actions.get_file.max_parallel_uploads", 10};
constexpr ConcurrencySetting kGetFileUploadStreams = {
    &Section::getFileUploadStreamsCount, "response_actions.get_file.default_upload_streams_count",
    "advanced.response_actions.get_file.upload_streams_count",
    "response_actions.get_file.max_upload_streams_count", 8};
constexpr ConcurrencySetting kUploadDownloadStreams = {
    &Section::uploadDownloadStreamsCount, "response_actions.upload.default_download_streams_count",
    "advanced.response_actions.upload.download_streams_count",
    "response_actions.upload.max_download_streams_count", 8};
constexpr ConcurrencySetting kUploadParallelDownloads = {
    &Section::uploadMaxParallelDownloads, "response_actions.upload.default_parallel_downloads",
    "advanced.response_actions.upload.max_parallel_downloads",
    "response_actions.upload.max_parallel_downloads", 10};
constexpr ConcurrencySetting kRunscriptDownloadStreams = {
    &Section::runscriptDownloadStreamsCount,
    "response_actions.runscript.default_download_streams_count",
    "advanced.response_actions.runscript.download_streams_count",
    "response_actions.runscript.max_download_streams_count", 8};
constexpr ConcurrencySetting kRunscriptParallelDownloads = {
    &Section::runscriptMaxParallelDownloads,
    "response_actions.runscript.default_parallel_downloads",
    "advanced.response_actions.runscript.max_parallel_downloads",
    "response_actions.runscript.max_parallel_downloads", 10};
constexpr SwitchSetting kUploadNoRanges = {&Section::uploadDoNotUseHttpRangesV1,
                                           "response_actions.upload.do_not_use_http_ranges_v1"};
constexpr SwitchSetting kRunscriptNoRanges = {
    &Section::runscriptDoNotUseHttpRangesV1,
    "response_actions.runscript.do_not_use_http_ranges_v1"};

constexpr Step kSteps[] = {
    {&kGetFileUploads, nullptr},          {&kGetFileUploadStreams, nullptr},
    {&kUploadDownloadStreams, nullptr},   {nullptr, &kUploadNoRanges},
    {&kUploadParallelDownloads, nullptr}, {&kRunscriptDownloadStreams, nullptr},
    {nullptr, &kRunscriptNoRanges},       {&kRunscriptParallelDownloads, nullptr},
};

// The setting's name in its cap line: the override key without "advanced.".
const char* CapName(const ConcurrencySetting& setting) {
  return setting.overrideKey + sizeof("advanced.") - 1;
}

void ReadConcurrency(const Quorvel::QuorvelMap& policy, Quorvel::QuorvelMap& response,
                     const ConcurrencySetting& setting, uint32_t& value) {
  value = 1;
  (void)PolicyMetadata::GetGlobalU32(policy, response, setting.defaultKey, value);
  (void)PolicyMetadata::GetWindowsU32(policy, response, setting.overrideKey, value);
  uint32_t max = setting.maxIfAbsent;
  (void)PolicyMetadata::GetGlobalU32(policy, response, setting.maxKey, max);
  if (max < value) {
    TK_LOG(kLogInfo, "%s %u exceeds %u, limiting to %u", CapName(setting), value, max, max);
    value = max;
  }
  if (value == 0) value = 1;
}

struct PendingSetting {
  uint32_t Section::*field;
  const char* key;
};

constexpr PendingSetting kPending[] = {
    {&Section::getFileMaxPendingActions, "response_actions.get_file.max_pending_actions"},
    {&Section::executeMaxPendingActions, "response_actions.execute.max_pending_actions"},
    {&Section::memorydumpMaxPendingActions, "response_actions.memorydump.max_pending_actions"},
    {&Section::uploadMaxPendingActions, "response_actions.upload.max_pending_actions"},
    {&Section::runscriptMaxPendingActions, "response_actions.runscript.max_pending_actions"},
    {&Section::scanMaxPendingActions, "response_actions.scan.max_pending_actions"},
};

}  // namespace

NimboStatus PolicyConfig::ResponseActionsSection::Read(const Quorvel::QuorvelMap& policy,
                                                       Quorvel::QuorvelMap& response, PolicyState&,
                                                       ArtifactMap&) {
  // Without the management server's settings the section is unusable; the
  // rest is still read so the record is complete.
  const NimboStatus result = PolicyMaristoConfig::ReadMaristoConfig(maristo, policy, response);
  if (result != kStatusSuccess) TK_TRACE_SET(result);

  actionTimeoutSeconds = 1814400;
  (void)PolicyMetadata::GetGlobalU64(policy, response, "response_actions.action_timeout_seconds",
                                     actionTimeoutSeconds);

  for (const Step& step : kSteps) {
    if (step.setting != nullptr) {
      ReadConcurrency(policy, response, *step.setting, this->*(step.setting->field));
    } else {
      bool& toggle = this->*(step.toggle->field);
      toggle = false;
      (void)PolicyMetadata::GetGlobalBool(policy, response, step.toggle->key, toggle);
    }
  }

  getFileFileCountLimit = PolicyResponseActions::ReadGetFileLimitU64(
      policy, response, "file_count_limit", 10000, 65000);
  getFileTotalBytesLimit = PolicyResponseActions::ReadGetFileLimitU64(
      policy, response, "total_bytes_limit", 21474836480ull, 34359738368ull);
  getFileDepthLimit = PolicyResponseActions::ReadGetFileLimitU32(policy, response, "depth_limit");

  for (const PendingSetting& pending : kPending) {
    uint32_t& count = this->*(pending.field);
    count = 10;
    (void)PolicyMetadata::GetGlobalU32(policy, response, pending.key, count);
  }

  TK_LOG(kLogInfo, "Read maristo Upload API config:");
  for (size_t i = 0; i < maristo.hosts.size(); ++i) {
    TK_LOG(kLogInfo, "    Base URL[%zu] : %s", i, maristo.hosts[i].c_str());
  }
  TK_LOG(kLogInfo, "    API Key Set   : %s", maristo.accessApiKey.empty() ? "false" : "true");
  TK_LOG(kLogInfo, "    TLS           :");
  for (const std::string& line : TlsConfig::Describe(maristo.tls)) {
    TK_LOG(kLogInfo, "       %s", line.c_str());
  }
  return result;
}
