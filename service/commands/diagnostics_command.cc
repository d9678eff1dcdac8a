// The diagnostics (id 7) and write-metrics (id 9) commands and the inspect
// command, which reads the stored configuration without the channel.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "foundation/storage/vault_config.h"
#include "install/diagnostics/config_redaction.h"
#include "install/diagnostics/diagnostics_bundle.h"
#include "platform/files/file.h"
#include "policy/internal/secret_text.h"
#include "service/commands/local_commands.h"
#include "service/service_comms.h"
#include "service/service_comms_lib.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"
#include "winemu/files/volumes/volumes.h"

namespace ServiceComms {
namespace {

// The archive's path as this host names it (the reply carries the agent's
// own path; a path no volume maps stays as it is).
std::string HostPathOf(const std::string& agent_path) {
  std::string host_path;
  if (winemu::DosPathToLinux(winemu::Utf8ToUtf16(agent_path), &host_path)) return host_path;
  return agent_path;
}

// Prints a line every ten seconds while the service collects, so that a
// person knows the command still works; stops at the end of its scope.
class ProgressLines {
 public:
  ProgressLines()
      : thread_([this] {
          std::unique_lock<std::mutex> hold(lock_);
          int waited = 0;
          // The wait gives false only when ten seconds pass with done_ still unset, so a
          // collection of 25 seconds prints at 10 and 20 and then ends at once. The predicate also
          // covers spurious wake-ups and a done_ that was set before the thread first waited.
          while (!wake_.wait_for(hold, std::chrono::seconds(10), [this] { return done_; })) {
            waited += 10;
            std::printf("  still collecting (%d s)\n", waited);
            std::fflush(stdout);
          }
        }) {}
  // The flag changes under the lock, so the change cannot fall between the thread's check and its
  // wait and be missed. The join ensures that no progress line is printed after the scope has
  // ended.
  ~ProgressLines() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last, so that the lock, the condition variable and the flag exist before the thread
  // that uses them starts.
  std::thread thread_;
};

}  // namespace

NimboStatus HandleDiagnostics(const std::string& request, std::string& reply) {
  reply.clear();
  // The body is one raw byte, not JSON; an empty body counts as no flags. The cast keeps values
  // above 127 intact where char is signed.
  const uint8_t flags = request.empty() ? 0 : static_cast<uint8_t>(request[0]);
  WString path;
  const NimboStatus status = LocalCommands::CurrentFeatures()->WriteDiagnosticsArchive(path, flags);
  if (status == kStatusSuccess) {
    // The reply is the bare path as UTF-8 text, in the agent's own form. Each side translates it
    // to a host path only for printing.
    reply = winemu::Utf16ToUtf8(path);
    std::printf("Diagnostics archive file written to %s\n", HostPathOf(reply).c_str());
    std::fflush(stdout);
    return kStatusSuccess;
  }
  TK_LOG(kLogError, "Unable to generate diagnostics archive file");
  return status;
}

NimboStatus SendDiagnosticsCommand(uint8_t collection_flag) {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  // Bit 0 of the flag adds the CPU profile to the message. The limit shown comes from the time-out
  // itself: 60000 ms / 1000 gives 60 s.
  std::printf(
      "Collecting logs, metrics, the policy response and the redacted configuration%s "
      "(up to %u s)\n",
      (collection_flag & 1) != 0 ? " and a CPU profile" : "",
      LocalCommands::kDiagnosticsTimeoutMs / 1000);
  std::fflush(stdout);
  NimboStatus sent = kStatusSuccess;
  {
    // Lives only as long as the request, so its thread has ended before any of the result messages
    // below is printed.
    ProgressLines progress;
    // The string is built with an explicit length, so flag 0 still sends a body of one zero byte
    // and not an empty one.
    sent = ServiceCommsLib::SendCommand(ServiceCommsLib::GetPipeNameFilePath(),
                                        LocalCommands::kDiagnosticsTimeoutMs, kCommandDiagnostics,
                                        std::string(1, static_cast<char>(collection_flag)),
                                        command_status, reply);
  }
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
  // The archive holds no secret: the configuration is redacted and the
  // logs never carry one, so no warning follows.
  std::printf("Created endpoint diagnostics output located at %s\n\n", HostPathOf(reply).c_str());
  std::fflush(stdout);
  return kStatusSuccess;
}

NimboStatus HandleWriteMetrics(const std::string& /*request*/, std::string& reply) {
  reply.clear();
  Quorvel::QuorvelMap document;
  const NimboStatus built = LocalCommands::CurrentFeatures()->BuildMetricsDocument(document);
  if (built != kStatusSuccess) {
    TK_TRACE_CLEANUP(built);
    return built;
  }
  // An implementation without the metadata feature leaves the document empty. That gives "not
  // found" and leaves any earlier file in place.
  if (document.IsEmpty()) {
    TK_TRACE_CLEANUP(kStatusNotFound);
    return kStatusNotFound;
  }
  // The old file is removed before the new text is made, so a failed write does not leave outdated
  // metrics that look current. The result of the removal is ignored, since there may be no file
  // yet.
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
  std::string yaml;
  if (status == kStatusSuccess) {
    // The stored text is wiped as soon as the redacted copy exists, and only that copy is printed.
    // An empty copy is treated as a failure, so the command never shows a blank configuration as
    // if it were the real one.
    EndpointDiagnostics::RedactConfigYaml(yaml, text);
    PolicySecrets::Wipe(text);
    if (yaml.empty()) status = kStatusInvalidFormat;
  }
  if (status != kStatusSuccess) {
    std::printf("Failure reading endpoint configuration: %s\n", NimboStatusToString(status));
    std::fflush(stdout);
    TK_TRACE_CLEANUP(status);
    return status;
  }
  std::printf("%s\n", yaml.c_str());
  // Printed as one more YAML entry after the configuration. The key is quoted because a plain YAML
  // scalar cannot begin with "@".
  std::printf("\"@timestamp\": %s\n", timestamp.c_str());
  std::fflush(stdout);
  return kStatusSuccess;
}

}  // namespace ServiceComms

namespace EndpointDiagnostics {

// The reply is not used: HandleWriteMetrics clears it and puts the document into a file, so the
// statuses are the only answer.
NimboStatus RequestMetricsDocument() {
  NimboStatus command_status = kStatusSuccess;
  std::string reply;
  const NimboStatus sent = ServiceCommsLib::SendCommand(
      ServiceCommsLib::GetPipeNameFilePath(), LocalCommands::kWriteMetricsTimeoutMs,
      ServiceComms::kCommandWriteMetrics, std::string(), command_status, reply);
  if (sent != kStatusSuccess || command_status != kStatusSuccess) {
    TK_LOG(kLogError,
           "Failure sending Vodazere write metrics document command. Send status: %s. Command "
           "Status: %s",
           NimboStatusToString(sent), NimboStatusToString(command_status));
    // The send status goes first, because after a failed send the command status may still hold
    // its initial success and would hide the failure.
    return sent != kStatusSuccess ? sent : command_status;
  }
  TK_LOG(kLogInfo, "Successfully sent write metrics document command to Vodazere.");
  return kStatusSuccess;
}

}  // namespace EndpointDiagnostics
