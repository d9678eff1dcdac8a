// The commands of the local command channel: the service-side handlers the
// core run registers with the command server (service_comms.h) and the
// client commands the process entry runs in the command-line process, one
// function per command taking what the parsed command line gives it.
//
// Handlers run on dispatch threads, concurrently with each other; clients
// run on the command-line process's main thread and print to standard
// output. The features some commands ask (the agent link, the response
// actions, the metadata and metrics producer, the diagnostics bundle) are
// reached through LocalCommands::Features; a feature that is not running
// fails its command with kStatusNotImplemented ("Not implemented"), never
// reporting a success it did not have.
//
// Thread-safety: everything may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "winemu/base/wstring.h"

namespace LocalCommands {

// Client time-outs in milliseconds.
inline constexpr uint32_t kStopTimeoutMs = 5000;
inline constexpr uint32_t kSendMetadataTimeoutMs = 5000;
inline constexpr uint32_t kWriteMetricsTimeoutMs = 5000;
inline constexpr uint32_t kTestOutputTimeoutMs = 5000;
inline constexpr uint32_t kDiagnosticsTimeoutMs = 60000;
inline constexpr uint32_t kStatusTimeoutMs = 30000;
inline constexpr uint32_t kQaStatusTimeoutMs = 35000;
inline constexpr uint32_t kHealthCheckTimeoutMs = 60000;
inline constexpr uint32_t kActionsTimeoutMs = 30000;

// One response action as the response-action framework lists it.
struct ActionSummary {
  std::string id;
  std::string state;
  std::string comment;
  std::string type;
};

// What the commands ask of the features outside this folder. The program's
// implementation (ProgramFeatures) answers for the features the core run
// started (SetFeatureRunning); a test uses its own, installed with
// UseFeatures. An implementation may be called from any thread at once.
class Features {
 public:
  virtual ~Features() = default;
  // The management-agent link: whether it is connected (false without it),
  // and the agent's pid (false without the link: no pid was ever recorded).
  virtual bool AgentConnected() = 0;
  virtual bool AgentPid(uint32_t& pid) = 0;
  // The response-action framework; kStatusNotImplemented without it.
  [[nodiscard]] virtual NimboStatus ListActions(std::vector<ActionSummary>& out) = 0;
  [[nodiscard]] virtual NimboStatus CancelAction(const std::string& id) = 0;
  // The metadata feature: an off-schedule metadata document
  // (kStatusNotImplemented without it), and the metrics document with its
  // metrics and the performance counters (left empty without it).
  [[nodiscard]] virtual NimboStatus SendMetadataOffSchedule() = 0;
  [[nodiscard]] virtual NimboStatus BuildMetricsDocument(Quorvel::QuorvelMap& document) = 0;
  // Cancels the management server's back-off (the output back-off is the
  // output pipeline's own).
  virtual void ClearManagementBackoff() = 0;
  // The diagnostics bundle: builds an archive in the cache directory and
  // gives its path; kStatusNotImplemented without the bundle.
  [[nodiscard]] virtual NimboStatus WriteDiagnosticsArchive(WString& archive_path,
                                                            uint8_t collection_flags) = 0;
};

// The features of the program's core run that the commands reach.
enum class Feature { kAgentLink, kResponseActions, kMetadata, kDiagnostics };
// Marks a feature started or stopped (its plugin's start and stop); the
// program's implementation answers for a started feature only.
void SetFeatureRunning(Feature feature, bool running);

// The program's implementation. Seam only tests drive: the program reaches
// it through CurrentFeatures.
Features& ProgramFeatures();
// The implementation in use (the program's until another is installed).
std::shared_ptr<Features> CurrentFeatures();
// Replaces the implementation in use (null: the program's); returns the
// previous one.
std::shared_ptr<Features> UseFeatures(std::shared_ptr<Features> features);

// Registers the handlers of ids 1, 4, 3, 8, 12 (critical) and 7, 11, 9, 10,
// 13 in that order (1 and 3 are in service/crash/memory_dump.h). A critical failure
// logs "Failed to register critical ServiceComms handler: %u" and gives
// kStatusServiceCommsCallbackRegistrationFailed; a further failure logs "Failed to register
// ServiceComms handler: %u" and the registration goes on.
[[nodiscard]] NimboStatus RegisterLocalCommandHandlers();

// The product's revision identifier: 40 lower-case hexadecimal digits.
const char* BuildCommit();

}  // namespace LocalCommands

namespace ServiceComms {

// ---- Status and health check (ids 11, 12) -----------------------------------
NimboStatus HandleStatus(const std::string& request, std::string& reply);
NimboStatus HandleHealthCheck(const std::string& request, std::string& reply);
// The status command: prints in output mode 0 (human), 1 (full) or 2
// (json); a non-empty QA text goes as the request body.
NimboStatus ShowStatus(int output_mode, const std::string& qa_text);
// 0 when the service answers version 1; kStatusUnreachable when it cannot be reached.
NimboStatus SendHealthCheck();

// ---- QA commands on the status channel --------------------------------------
NimboStatus HandleQaCommand(std::string request, Quorvel::QuorvelMap& reply);
NimboStatus QaWaitForPolicyResponse(const Quorvel::QuorvelMap& request, Quorvel::QuorvelMap& reply);

// ---- Stop, test output, send metadata (ids 4, 10, 8) ------------------------
NimboStatus HandleStop(const std::string& request, std::string& reply);
void CancelOutputBackoffForUninstall();
// The stop command's request; the failure of the request when it fails.
NimboStatus SendStopCommand(const std::string& token, const std::string& resource);
NimboStatus HandleTestOutput(const std::string& request, std::string& reply);
// The service's proxy state (Proxy::Serialize text) into `proxy_description`.
NimboStatus SendTestOutputCommand(std::string& proxy_description);
NimboStatus HandleSendMetadata(const std::string& request, std::string& reply);
NimboStatus SendMetadataCommand();

// ---- Actions (id 13) --------------------------------------------------------
NimboStatus HandleActions(const std::string& request, std::string& reply);
NimboStatus RunActionsCommand(const std::string& action_id_to_cancel, unsigned output_mode);

// ---- Diagnostics, metrics, inspect (ids 7, 9) -------------------------------
NimboStatus HandleDiagnostics(const std::string& request, std::string& reply);
NimboStatus SendDiagnosticsCommand(uint8_t collection_flag);
NimboStatus HandleWriteMetrics(const std::string& request, std::string& reply);
NimboStatus InspectConfiguration();

}  // namespace ServiceComms

namespace EndpointDiagnostics {
// Asks the service to write "TarnvikEndpointMetrics.json" (id 9, 5000 ms);
// the outcome is logged and returned.
NimboStatus RequestMetricsDocument();
}  // namespace EndpointDiagnostics
