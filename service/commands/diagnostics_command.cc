// The diagnostics (id 7) and write-metrics (id 9) commands and the inspect
// command, which reads the stored configuration without the channel.
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "core/logging/logging.h"
#include "core/time/time_lib.h"
#include "document/buffer.h"
#include "document/yaml/yaml_lib.h"
#include "foundation/storage/vault_config.h"
#include "platform/files/file.h"
#include "platform/install_layout.h"
#include "platform/security/security_descriptor.h"
#include "service/commands/local_commands.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "winemu/base/clock.h"
#include "winemu/files/file_api.h"
#include "winemu/files/find_files.h"

namespace ServiceComms {
namespace {

constexpr char16_t kArchivePrefix[] = u"endpoint-diagnostics-";
constexpr char16_t kMetricsFileName[] = u"TarnvikEndpointMetrics.json";
constexpr char kRedacted[] = "<REDACTED>";

// Only one archive is built at a time.
std::mutex g_generation_lock;

void RemoveOldArchives(const WString& cache_directory) {
  winemu::WIN32_FIND_DATAW data;
  const WString pattern = cache_directory + kArchivePrefix + u"*";
  winemu::HANDLE find = winemu::FindFirstFileW(pattern.c_str(), &data);
  if (!winemu::IsValidHandleValue(find)) return;
  do {
    const WString name(data.cFileName);
    if (name.rfind(kArchivePrefix, 0) == 0) {
      (void)winemu::DeleteFileW((cache_directory + name).c_str());
    }
  } while (winemu::FindNextFileW(find, &data));
  winemu::FindClose(find);
}

// Keys whose string values are secrets in the endpoint configuration.
bool IsSensitiveKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  for (const char* word : {"password", "passphrase", "secret", "api_key", "apikey", "token",
                           "private_key", "credential", "certificate_key"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "key";
}

}  // namespace

NimboStatus HandleDiagnostics(const std::string& request, std::string& reply) {
  reply.clear();
  const uint8_t flag = request.empty() ? 0 : static_cast<uint8_t>(request[0]);
  const LocalCommands::Services services = LocalCommands::GetServices();
  NimboStatus status = kStatusNotImplemented;  // no bundle writer in this build
  WString path;
  if (services.writeDiagnosticsBundle) {
    std::lock_guard<std::mutex> hold(g_generation_lock);
    const WString cache = InstallLib::GetCacheDirectory();
    RemoveOldArchives(cache);
    std::string stamp = TimeLib::FileTimeValueToIsoText(winemu::GetSystemTimeAsFileTime());
    for (char& c : stamp) {
      if (c == ':' || c == '.') c = '-';
    }
    path = cache + kArchivePrefix + winemu::Utf8ToUtf16(stamp) + u".zip";
    status = services.writeDiagnosticsBundle(path, flag);
    if (status == kStatusSuccess) status = PlatformFile::GrantSystemFullAccess(path, false);
    if (status != kStatusSuccess) (void)Vantrell::File::DeleteFile(path);
  }
  if (status == kStatusSuccess) {
    reply = winemu::Utf16ToUtf8(path);
    std::printf("Diagnostics archive file written to %s\n", reply.c_str());
    std::fflush(stdout);
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Unable to generate diagnostics archive file");
  return status;
}

NimboStatus SendDiagnosticsCommand(uint8_t collection_flag) {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), LocalCommands::kDiagnosticsTimeoutMs,
      kCommandDiagnostics, std::string(1, static_cast<char>(collection_flag)), command_status,
      reply);
  if (sent != kStatusSuccess) {
    std::printf(
        "Failure sending Vodazere diagnostics message. Send status: %s. Command Status: %s\n",
        NimboStatusToString(sent), NimboStatusToString(command_status));
    std::fflush(stdout);
    // The failed request is the command's outcome, not a success.
    return sent;
  }
  if (command_status != kStatusSuccess) {
    // The service answered, so it runs: say why it made no archive.
    std::printf("The endpoint could not create the diagnostics output: %s\n\n",
                NimboStatusToString(command_status));
    std::fflush(stdout);
    return command_status;
  }
  std::printf("Created endpoint diagnostics output located at %s\n\n", reply.c_str());
  std::printf("***** WARNING *****\n");
  std::printf("Created archive may contain plain text credentials.\n");
  std::printf("Ensure that files in archive are redacted before sharing.\n");
  std::printf("*******************\n\n");
  std::fflush(stdout);
  return kStatusSuccess;
}

NimboStatus HandleWriteMetrics(const std::string& /*request*/, std::string& reply) {
  reply.clear();
  const LocalCommands::Services services = LocalCommands::GetServices();
  Quorvel::QuorvelMap document;
  if (services.buildMetricsDocument) {
    const NimboStatus built = services.buildMetricsDocument(document);
    if (built != kStatusSuccess) {
      TK_TRACE_CLEANUP(built);
      return built;
    }
  }
  if (document.IsEmpty()) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  const WString path = EndpointDiagnostics::MetricsDocumentPath();
  (void)winemu::DeleteFileW(path.c_str());
  std::string text;
  if (document.ToJson(text) != kStatusSuccess) {
    TK_TRACE_CLEANUP(kStatusInvalidFormat);
    text.clear();
  }
  return Vantrell::File::WriteWholeFile(path, Buffer(text));
}

NimboStatus InspectConfiguration() {
  std::string text;
  std::string timestamp;
  NimboStatus status = VaultConfig::ReadConfigFromVault(text, timestamp);
  Quorvel::QuorvelMap configuration;
  if (status == kStatusSuccess) status = configuration.FromJson(text, 1);
  Quorvel::QuorvelMap redacted;
  if (status == kStatusSuccess)
    status = redacted.AssignRedacted(configuration, &IsSensitiveKey, kRedacted);
  std::string json;
  std::string yaml;
  if (status == kStatusSuccess) status = redacted.ToJson(json);
  if (status == kStatusSuccess) status = YamlLib::JsonTextToYaml(json.data(), json.size(), yaml);
  if (status != kStatusSuccess) {
    std::printf("Failure reading endpoint configuration: %s\n", NimboStatusToString(status));
    std::fflush(stdout);
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::printf("%s\n", yaml.c_str());
  std::printf("\"@timestamp\": %s\n", timestamp.c_str());
  std::fflush(stdout);
  return kStatusSuccess;
}

}  // namespace ServiceComms

namespace EndpointDiagnostics {

WString MetricsDocumentPath() {
  return InstallLib::GetCacheDirectory() + ServiceComms::kMetricsFileName;
}

NimboStatus RequestMetricsDocument() {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), LocalCommands::kWriteMetricsTimeoutMs,
      ServiceComms::kCommandWriteMetrics, std::string(), command_status, reply);
  if (sent != kStatusSuccess || command_status != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failure requesting the metrics document. Send status: %s. Command Status: %s",
           NimboStatusToString(sent), NimboStatusToString(command_status));
    return sent != kStatusSuccess ? sent : command_status;
  }
  return kStatusSuccess;
}

}  // namespace EndpointDiagnostics
