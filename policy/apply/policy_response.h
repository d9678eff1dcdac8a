// The policy response document: the answer of every policy apply. For each
// of a fixed set of actions (load the configuration, download artifacts,
// connect to the kernel driver, configure each feature...) it records whether
// the action succeeded, was unsupported, ended with a warning or failed, and
// with what message; it maps the actions onto the protection configurations
// that depend on them, gives each configuration its status and the policy its
// overall status, and carries the identity of the applied policy.
//
// Callers: the policy manager (parse, section reading, the apply workflow)
// and every feature's configuration callback record outcomes with
// SetActionResult / SetActionResultFromStatus into the working response map
// they are handed; the apply workflow finishes the document once with
// FinalizePolicyResponse; the status page reads statuses back with
// GetActionStatus.
//
// Thread-safety: none of its own. Every operation works on caller-owned
// Quorvel maps; the response map is touched only by the thread that applies
// the policy (under the policy manager's apply lock). No state is kept here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"

// The response map. Entries after finalization: "actions" (vector of
// {"message", "status", "name"} maps), "response" ({"configurations": ...,
// "diagnostic": ...}, each configuration {"concerned_actions": [...],
// "status": ...}), the identity strings "name", "id", "version",
// "endpoint_policy_version", the overall "status", and whatever else the
// apply put into its working map.
using PolicyResponse = Quorvel::QuorvelMap;

namespace Response {

// The actions a policy response reports. The value is stable: it is the
// action's position in the response vocabulary.
enum Action : int32_t {
  kLoadConfig = 0,
  kWorkflow = 1,
  kDownloadGlobalArtifacts = 2,
  kDownloadUserArtifacts = 3,
  kAgentConnectivity = 4,
  kConfigureOutput = 5,
  kConfigureMalware = 6,
  kConfigureDiagnosticMalware = 7,
  kDetectProcessEvents = 8,
  kDetectNetworkEvents = 9,
  kDetectFileWriteEvents = 10,
  kConnectKernel = 11,
  kConfigureKernel = 12,
  kDetectRegistryEvents = 13,
  kDetectFileOpenEvents = 14,
  kDetectSyncImageLoadEvents = 15,
  kDetectAsyncImageLoadEvents = 16,
  kDetectSyncDriverLoadEvents = 17,
  kDetectThreadEvents = 18,
  kDetectFileAccessEvents = 19,
  kDetectRegistryAccessEvents = 20,
  kDetectProcessHandleEvents = 21,
  kConfigureCallstacks = 22,
  kConfigureProcessEtwLogging = 23,
  kConfigureProcessCreationFlagLogging = 24,
  kConfigureDevDrivesHardening = 25,
  kConfigureFileEvents = 26,
  kConfigureNetworkEvents = 27,
  kConfigureProcessEvents = 28,
  kConfigureDnsEvents = 29,
  kConfigureImageloadEvents = 30,
  kConfigureSecurityEvents = 31,
  kConfigureRegistryEvents = 32,
  kConfigureDiagnosticPipeEvents = 33,
  kConfigureThreatIntelligenceApiEvents = 34,
  kConfigureKernelApiEvents = 35,
  kConfigureKeyboardApiEvents = 36,
  kConfigureTcpipApiEvents = 37,
  kConfigureWinhttpApiEvents = 38,
  kConfigureWininetApiEvents = 39,
  kConfigureWmiApiEvents = 40,
  kConfigureAttackSurfaceApiEvents = 41,
  kConfigureAmsiApiEvents = 42,
  kConfigureLdapClientApiEvents = 43,
  kConfigureDiagnosticEventtracingApiEvents = 44,
  kConfigureDiagnosticThreadpoolApiEvents = 45,
  kConfigureHttpEvents = 46,
  kConfigureIcmpEvents = 47,
  kConfigureUdpEvents = 48,
  kConfigureVolumeDeviceEvents = 49,
  kConfigureLogging = 50,
  kConfigureUserNotification = 51,
  kConfigureRansomware = 52,
  kConfigureDiagnosticRansomware = 53,
  kConfigureDeviceControl = 54,
  kConfigureDiagnosticMemoryThreat = 55,
  kConfigureMemoryThreat = 56,
  kConfigureAntivirusRegistration = 57,
  kConfigureMaliciousBehavior = 58,
  kConfigureDiagnosticMaliciousBehavior = 59,
  kConfigureHostIsolation = 60,
  kConfigureAlerts = 61,
  kConfigureDiagnosticRollback = 62,
  kConfigureRollback = 63,
  kConfigureCredentialHardening = 64,
  kConfigureFirewallAntiTamper = 65,
  kConfigureResponseActions = 66,
  kConfigureYaraRuleLoading = 67,
};
// Number of actions (0 .. kActionCount - 1).
inline constexpr int32_t kActionCount = 68;

// The outcome of an action, ordered by severity: a higher value is worse and
// wins when an action is answered more than once.
enum ActionStatus : int32_t {
  kActionUnknown = 0,  // no valid status
  kActionSuccess = 1,
  kActionUnsupported = 2,
  kActionWarning = 3,
  kActionFailure = 4,
};

// What finalization keeps per action: its parsed status and whether some
// configuration lists it.
struct ActionResult {
  ActionStatus status = kActionUnknown;
  bool mapped = false;
};
using ActionResultMap = std::map<Action, ActionResult>;

// The action's name in the document ("load_config" ...). Any value outside
// 0..67 logs "Unknown action %d" (error) and gives "unknown_action".
std::string ActionToString(Action action);

// "success", "unsupported", "warning", "failure"; any other value (0
// included) gives "unknown" (with a trace line).
std::string ActionStatusToString(ActionStatus status);

// Exact, case-sensitive inverse of ActionStatusToString for the four valid
// texts; anything else (the empty text and "unknown" included) logs "Invalid
// action status: %s" (error) and gives kActionUnknown.
ActionStatus ActionStatusFromString(const std::string& text);

// The response status that answers a NimboStatus: 0 success; -10000 and
// below warning; kStatusNotSupported ("Not supported") unsupported; anything else failure.
ActionStatus ActionStatusFromNimbo(NimboStatus status);

// Records one action's outcome in response["actions"]. Every entry bearing
// the action's name is updated: a lower status never replaces a higher one
// (the entry is kept and an info line says so); two failures join their
// messages ("first. second"); otherwise message and status are replaced.
// Without such an entry a new {"message", "status", "name"} map is appended
// (the vector is created when absent). Always writes the info line "Policy
// action %s: %s - %s". May be called any number of times per action.
void SetActionResult(PolicyResponse& response, Action action, const std::string& message,
                     ActionStatus status);

// A warning of the action that keeps the warnings before it: when the
// action already holds a warning, its message becomes "<earlier>; <message>".
// A failure already there stays, as SetActionResult keeps it.
void AddActionWarning(PolicyResponse& response, Action action, const std::string& message);

// SetActionResult with the status mapped by ActionStatusFromNimbo.
void SetActionResultFromStatus(PolicyResponse& response, Action action, const std::string& message,
                               NimboStatus status);

// The "status" text of the first "actions" entry named after the action; the
// empty text when "actions" is absent or not a vector, no entry matches, or
// the status cannot be read as text.
std::string GetActionStatus(const PolicyResponse& response, Action action);

// Completes the response once all callbacks of an apply have returned:
// merges the working map into the response (its entries replace equal
// keys), gives every action without a result a "No action taken" warning,
// lists the actions of each protection configuration under "response"
// ("configurations" for production, "diagnostic" for diagnostic ones) with
// each configuration's status, computes the overall status (the worst status
// of the actions listed by production configurations, optional unsupported
// ones aside; unsupported overall counts as success) and stores it as
// "status" with the identity strings.
// `overall` receives the overall status; it becomes kActionFailure when any
// step failed, while the document keeps the computed "status". Returns 0;
// kStatusInvalidOrUnpermittedStateEncountered when some action had no result;
// kStatusUnexpectedFailure when an action is listed by no configuration; or the status of a failing
// document step. Later steps run after a failure.
NimboStatus FinalizePolicyResponse(PolicyResponse& response, ActionStatus& overall,
                                   const std::string& name, const std::string& id,
                                   const std::string& endpoint_policy_version,
                                   const std::string& version, const Quorvel::QuorvelMap& working);

// ---- Steps of the finalization (exposed for their log lines and tests) ----

// One ActionResult per action 0..67 (an action without an entry first gets
// the "No action taken" warning). kStatusInvalidOrUnpermittedStateEncountered when any action had
// no result, else the last status-read failure, else 0.
NimboStatus CollectActionStatuses(PolicyResponse& response, ActionResultMap& results);

// Walks the configuration table in order; kStatusUnexpectedFailure when some collected action
// ended up listed by no configuration.
NimboStatus MapConfigurations(PolicyResponse& response, ActionResultMap& results,
                              ActionStatus& overall);

// Raises `current` to `candidate` when that is worse; a kActionUnknown
// candidate makes `current` a failure and returns true (a missing status).
// Names may be null (then nothing is logged).
bool RaiseStatus(ActionStatus& current, ActionStatus candidate, const char* configuration,
                 const char* action);

}  // namespace Response
